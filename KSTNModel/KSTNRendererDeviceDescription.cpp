/*
 * Copies the fields of a device-data record into members at construction, so the summary no longer
 * needs the record afterwards. The supported formats are not taken from it and start empty.
 */
#include "KSTNModel/KSTNRendererDeviceDescription.h"

namespace kst {

KSTNRendererDeviceDescription::KSTNRendererDeviceDescription(const DeviceDataSource& deviceData)
    : uuid_(deviceData.uuid()),
      deviceType_(deviceData.deviceType()),
      modelNumber_(deviceData.modelNumber()),
      modelDescription_(deviceData.modelDescription()),
      modelName_(deviceData.modelName()),
      modelURL_(deviceData.modelURL()),
      manufacturer_(deviceData.manufacturer()),
      friendlyName_(deviceData.friendlyName()),
      services_(deviceData.serviceTypes()) {}

}  // namespace kst
