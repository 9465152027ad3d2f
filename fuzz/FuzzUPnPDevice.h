// A described device for the UPnP fuzz targets: one record with one
// AVTransport service whose description is `scpd` (the parse result goes to
// `parsed` when given).
#pragma once

#include <memory>
#include <string_view>

#include "KSTNDLNA/UPnP/PLT_DeviceData.h"

namespace kst::upnp::fuzz {

inline std::shared_ptr<PLT_DeviceData> DeviceWithAVTransport(std::string_view scpd,
                                                             NPT_Result* parsed = nullptr) {
  auto device =
      std::make_shared<PLT_DeviceData>(NPT_HttpUrl("http://192.168.1.20:49152/desc.xml"), "fuzz");
  auto service = std::make_unique<PLT_Service>(device.get(),
                                               "urn:schemas-upnp-org:service:AVTransport:1", "avt");
  service->SetSCPDURL("/scpd.xml");
  service->SetControlURL("/control");
  service->SetEventSubURL("/event");
  const NPT_Result result = service->SetSCPDXML(scpd);
  if (parsed) *parsed = result;
  (void)device->AddService(std::move(service));
  return device;
}

}  // namespace kst::upnp::fuzz
