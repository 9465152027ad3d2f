// Calls of the maker's device-directory service. Its base URL is the setting
// "KSTNDirectoryServiceURL", empty by default (a call then ends at once with
// status 4); it must be https, since the calls carry device data.
#pragma once

#include <memory>
#include <string>

#include "KSTNCommon/KSTNWebMethodCall.h"
#include "KSTNModel/KSTNRendererDeviceDescription.h"

namespace kst {

class KSTNDLNAWebMethodCall : public KSTNWebMethodCall {
 public:
  static constexpr const char* kServiceURLKey = "KSTNDirectoryServiceURL";

  using KSTNWebMethodCall::KSTNWebMethodCall;

  static std::shared_ptr<KSTNDLNAWebMethodCall> addDeviceSDK(
      const KSTNRendererDeviceDescription& description);
  static std::shared_ptr<KSTNDLNAWebMethodCall> getRendererCapabilities();
  static std::shared_ptr<KSTNDLNAWebMethodCall> sendLog(const std::string& ignored);

  // The setting's URL when it is https; none otherwise.
  std::optional<std::string> webServiceURL() const override;
};

}  // namespace kst
