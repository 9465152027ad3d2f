/*
 * Builds the calls to the device-directory service and supplies the base URL they go to. Each
 * factory creates a call from a method path and, where the method needs them, sets the parser,
 * HTTP method and parameters; the caller gets the call back and nothing is sent here. The base URL
 * is read from the settings each time it is asked for.
 */
#include "KSTNDLNA/Control/KSTNDLNAWebMethodCall.h"

#include "KSTNCommon/KSTNLog.h"
#include "platform/Settings.h"

namespace kst {

namespace {

template <class Parser>
KSTNWebMethodCall::ParserFactory parserOf() {
  return [] { return std::make_unique<Parser>(); };
}

}  // namespace

std::shared_ptr<KSTNDLNAWebMethodCall> KSTNDLNAWebMethodCall::addDeviceSDK(
    const KSTNRendererDeviceDescription& description) {
  auto call = std::make_shared<KSTNDLNAWebMethodCall>("DeviceDirectory/addDeviceSDK");
  call->setResponseParserClass(parserOf<KSTNPairResponseParser>());
  call->setHTTPMethod("POST");
  call->addParameterWithName("name", description.modelName());
  call->addParameterWithName("version", description.getModelNumber());
  call->addParameterWithName("type", description.deviceType());
  call->addParameterWithName("mfc", description.manufacturer());
  call->addParameterWithName("url", description.modelURL());
  call->addParameterWithName("desc", description.modelDescription());
  std::string caps;
  // The comma is added only once caps holds text, so formats a and b give "a,b" and an empty list
  // gives an empty value.
  for (const auto& format : description.supportedFormats())
    caps += (caps.empty() ? "" : ",") + format;
  call->addParameterWithName("caps", caps);
  // Added once per service under the same name, unlike the formats, which are joined into one
  // value.
  for (const auto& service : description.services()) call->addParameterWithName("srvcs", service);
  call->addParameterWithName("udn", description.uuid());
  return call;
}

std::shared_ptr<KSTNDLNAWebMethodCall> KSTNDLNAWebMethodCall::getRendererCapabilities() {
  auto call = std::make_shared<KSTNDLNAWebMethodCall>("UserDirectory/getPlistByVersion");
  call->setResponseParserClass(parserOf<WebMethodResponseParser>());
  call->addParameterWithName("version", std::string("9999"));
  return call;
}

std::shared_ptr<KSTNDLNAWebMethodCall> KSTNDLNAWebMethodCall::sendLog(const std::string& ignored) {
  (void)ignored;
  return std::make_shared<KSTNDLNAWebMethodCall>("");
}

std::optional<std::string> KSTNDLNAWebMethodCall::webServiceURL() const {
  const std::string url = Settings::standard().getString(kServiceURLKey);
  if (url.empty()) return std::nullopt;
  if (url.rfind("https://", 0) != 0) {
    KSTNLogf(this, "The directory service URL must be https: %s", url.c_str());
    return std::nullopt;
  }
  // One trailing slash is cut, so a base ending in "/api/" becomes one ending in "/api".
  return url.back() == '/' ? url.substr(0, url.size() - 1) : url;
}

}  // namespace kst
