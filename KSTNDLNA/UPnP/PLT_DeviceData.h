// The record of one UPnP device as the control point learns it from its
// device description: identity, model fields, icons, services, embedded
// devices, the URLs to reach it and its lease. Our own implementation of the
// UPnP library's device-description record, with the screen resolution, the
// product capability and the DIAL application URL added.
//
// Shared through std::shared_ptr (PLT_DeviceDataReference). Filled once on the
// thread that received the description, before it is published; afterwards
// readers on any thread see it unchanged, except the lease and when its
// location last answered (atomic), and the application URL (set right after
// the parse, before publication).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KSTNDLNA/UPnP/NPT_HttpUrl.h"
#include "KSTNDLNA/UPnP/PLT_HttpClientTask.h"
#include "KSTNDLNA/UPnP/PLT_Service.h"
#include "KSTNDLNA/UPnP/PltConstants.h"
#include "KSTNDLNA/UPnP/PltResult.h"
#include "KSTNModel/DeviceDataSource.h"

namespace pugi {
class xml_node;
}

namespace kst::upnp {

class PLT_DeviceData;
using PLT_DeviceDataReference = std::shared_ptr<PLT_DeviceData>;

struct PLT_DeviceIcon {
  std::string mimetype;
  int32_t width = 0;
  int32_t height = 0;
  int32_t depth = 0;
  std::string url;  // as written: relative or absolute
};

class PLT_DeviceData : public DeviceDataSource {
 public:
  static constexpr std::string_view kDeviceNamespace = "urn:schemas-upnp-org:device-1-0";
  // Description texts are cut to this many bytes (on a character boundary).
  static constexpr size_t kMaxTextBytes = 1024;
  // Description bodies larger than this are refused before parsing.
  static constexpr size_t kMaxDescriptionBytes = 1u << 20;
  // Embedded devices nested deeper than this refuse the description.
  static constexpr unsigned kMaxEmbeddedDepth = 16;
  // Bounds on one root device, far above what renderers carry (gmediarender:
  // three services, no embedded device, 34 KB of service descriptions; rygel
  // alike): the root and its embedded devices together. Each service costs a
  // fetch and its description's parse, so a description within its own byte
  // and node bounds could still ask for gigabytes.
  static constexpr size_t kMaxServices = 64;
  static constexpr size_t kMaxEmbeddedDevices = 32;
  static constexpr size_t kMaxServiceDescriptionBytes = 1u << 20;

  // An empty UUID is replaced by a generated one; the URL base derives from
  // the description URL; the lease is set as of `nowNs` (0: now).
  explicit PLT_DeviceData(NPT_HttpUrl descriptionUrl = {}, std::string uuid = {},
                          int64_t leaseSec = PLT_Constants::kDefaultDeviceLeaseSec,
                          std::string deviceType = {}, std::string friendlyName = {},
                          int64_t nowNs = 0);
  ~PLT_DeviceData() override;
  PLT_DeviceData(const PLT_DeviceData&) = delete;
  PLT_DeviceData& operator=(const PLT_DeviceData&) = delete;

  // Parses a whole description into `device`, creating the record first when
  // the reference is empty (it stays there whatever follows). `context` gives
  // the peer's address (URLBase hosts "localhost"/"127.0.0.1" become it, and a
  // URLBase naming another host than the sender is not used) and the local
  // address. Results: 0; NPT_ERROR_INVALID_SYNTAX (not XML, or beyond the size,
  // depth or node limits); NPT_FAILURE (wrong root or namespace, no device,
  // no deviceType or UDN); NPT_ERROR_OUT_OF_RANGE beyond the embedded depth
  // or the bounds on services and embedded devices, which `refusal` then
  // names; a refused service's code.
  static NPT_Result SetDescription(PLT_DeviceDataReference& device, int64_t leaseSec,
                                   const NPT_HttpUrl& descriptionUrl, std::string_view description,
                                   const NPT_HttpRequestContext& context, int64_t nowNs = 0,
                                   std::string* refusal = nullptr);
  // Fills one record from one "device" element, recursively for embedded devices.
  static NPT_Result SetDescriptionDevice(PLT_DeviceDataReference& device,
                                         pugi::xml_node deviceElement,
                                         const NPT_HttpRequestContext& context);
  static NPT_Result SetApplicationUrl(PLT_DeviceDataReference& device, std::string_view url);
  void SetApplicationUrl(std::string_view url) { applicationUrl_ = std::string(url); }

  // ---- read access ----
  const std::string& GetUUID() const { return uuid_; }
  const std::string& GetParentUUID() const { return parentUuid_; }
  const std::string& GetType() const { return deviceType_; }
  const std::string& GetFriendlyName() const { return friendlyName_; }
  const std::string& GetManufacturer() const { return manufacturer_; }
  const std::string& GetManufacturerURL() const { return manufacturerUrl_; }
  const std::string& GetModelDescription() const { return modelDescription_; }
  const std::string& GetModelName() const { return modelName_; }
  const std::string& GetModelNumber() const { return modelNumber_; }
  const std::string& GetModelURL() const { return modelUrl_; }
  const std::string& GetSerialNumber() const { return serialNumber_; }
  const std::string& GetPresentationURL() const { return presentationUrl_; }
  // Empty when the description has none.
  const std::string& GetScreenResolution() const { return screenResolution_; }
  const std::string& GetProductCap() const { return productCap_; }
  const std::string& GetApplicationUrl() const { return applicationUrl_; }
  const std::string& GetLocalIfaceIp() const { return localIfaceIp_; }
  int64_t GetLeaseTime() const { return leaseSec_.load(); }
  int64_t GetLeaseTimeLastUpdate() const { return leaseLastUpdateNs_.load(); }
  // When its location last answered with its description (the fetch that
  // made the record, or a later check there), and the lease it had then.
  // Datagrams never set them.
  int64_t GetAnsweredNs() const { return answeredNs_.load(); }
  int64_t GetAnsweredLeaseTime() const { return answeredLeaseSec_.load(); }
  uint32_t GetConfigId() const { return configId_; }
  const std::vector<std::unique_ptr<PLT_Service>>& GetServices() const { return services_; }
  const std::vector<PLT_DeviceDataReference>& GetEmbeddedDevices() const { return embedded_; }
  const std::vector<PLT_DeviceIcon>& GetIcons() const { return icons_; }
  // What the record holds once parsed, in bytes: its texts and icons, its
  // services with what their descriptions declared, its embedded devices.
  size_t GetFootprint() const;

  // ---- URLs ----
  // The description URL as text; with `ipAddress`, that host instead.
  std::string GetDescriptionUrl(std::string_view ipAddress = {}) const;
  NPT_HttpUrl GetURLBase() const { return urlBase_; }
  // "http://…" texts are taken as they are, except that a host other than
  // the URL base's is replaced by the base's (the device's own address);
  // "/…" texts become the base's path; others are appended to the base's path.
  NPT_HttpUrl NormalizeURL(std::string_view url) const;
  // The largest icon within the given limits (empty mimetype, 0: no limit),
  // normalised; empty when none.
  std::string GetIconUrl(std::string_view mimetype = {}, int32_t maxSize = 0,
                         int32_t maxDepth = 0) const;

  // ---- changes ----
  // A lease under 10 s becomes 1800 s; `nowNs` 0 means now.
  NPT_Result SetLeaseTime(int64_t leaseSec, int64_t nowNs = 0);
  // Its location answered at `nowNs`, with the lease it has now.
  void SetAnswered(int64_t nowNs) {
    answeredLeaseSec_.store(leaseSec_.load());
    answeredNs_.store(nowNs);
  }
  NPT_Result SetURLBase(const NPT_HttpUrl& url);
  NPT_Result SetDescriptionUrl(const NPT_HttpUrl& url);
  NPT_Result AddService(std::unique_ptr<PLT_Service> service);
  // Hands the service to `removed` when given, else deletes it.
  NPT_Result RemoveService(PLT_Service* service, std::unique_ptr<PLT_Service>* removed = nullptr);
  NPT_Result AddEmbeddedDevice(const PLT_DeviceDataReference& device);
  NPT_Result RemoveEmbeddedDevice(const PLT_DeviceDataReference& device);
  void UpdateConfigId();

  // ---- look-ups ----
  NPT_Result FindEmbeddedDevice(std::string_view uuid, PLT_DeviceDataReference& device) const;
  NPT_Result FindEmbeddedDeviceByType(std::string_view type, PLT_DeviceDataReference& device) const;
  // Ignoring case; a trailing "*" matches any version. Own services only.
  NPT_Result FindServiceByType(std::string_view type, PLT_Service*& service) const;
  NPT_Result FindServiceById(std::string_view id, PLT_Service*& service) const;
  NPT_Result FindServiceByName(std::string_view name, PLT_Service*& service) const;
  NPT_Result FindServiceBySCPDURL(std::string_view url, PLT_Service*& service,
                                  bool recursive = false) const;
  NPT_Result FindServiceByControlURL(std::string_view url, PLT_Service*& service,
                                     bool recursive = false) const;
  NPT_Result FindServiceByEventSubURL(std::string_view url, PLT_Service*& service,
                                      bool recursive = false) const;

  // ---- DeviceDataSource (what the device model reads) ----
  std::string uuid() const override { return uuid_; }
  std::string deviceType() const override { return deviceType_; }
  std::string friendlyName() const override { return friendlyName_; }
  std::string modelDescription() const override { return modelDescription_; }
  std::string modelName() const override { return modelName_; }
  std::string modelNumber() const override { return modelNumber_; }
  std::string modelURL() const override { return modelUrl_; }
  std::string manufacturer() const override { return manufacturer_; }
  std::vector<std::string> serviceTypes() const override;
  // The model's reading: "*" when the description has none.
  std::string screenResolution() const override {
    return screenResolution_.empty() ? "*" : screenResolution_;
  }
  std::string productCap() const override { return productCap_; }
  std::string dialApplicationURL() const override { return applicationUrl_; }

 private:
  // What a description declared so far, root and embedded devices together.
  struct Tally {
    size_t services = 0;
    size_t embedded = 0;
    std::string* refusal = nullptr;
  };
  static NPT_Result SetDescriptionDevice(PLT_DeviceDataReference& device,
                                         pugi::xml_node deviceElement,
                                         const NPT_HttpRequestContext& context, unsigned depth,
                                         Tally& tally);
  enum class UrlKind { kScpd, kControl, kEventSub };
  NPT_Result FindServiceByUrl(UrlKind kind, std::string_view url, PLT_Service*& service,
                              bool recursive) const;

  std::string manufacturer_;
  std::string manufacturerUrl_;
  std::string modelDescription_;
  std::string modelName_;
  std::string modelNumber_;
  std::string modelUrl_;
  std::string serialNumber_;
  std::string presentationUrl_;
  std::string screenResolution_;
  std::string productCap_;
  std::string parentUuid_;
  std::string uuid_;
  NPT_HttpUrl descriptionUrl_;
  NPT_HttpUrl urlBase_;
  std::string deviceType_;
  std::string friendlyName_;
  std::atomic<int64_t> leaseSec_{0};
  std::atomic<int64_t> leaseLastUpdateNs_{0};
  std::atomic<int64_t> answeredNs_{0};
  std::atomic<int64_t> answeredLeaseSec_{0};
  std::vector<std::unique_ptr<PLT_Service>> services_;
  std::vector<PLT_DeviceDataReference> embedded_;
  std::vector<PLT_DeviceIcon> icons_;
  std::string localIfaceIp_;
  std::string applicationUrl_;
  uint32_t configId_ = 0;
  // The record's own texts and icons, counted once its description is read.
  size_t ownFootprint_ = 0;
};

}  // namespace kst::upnp
