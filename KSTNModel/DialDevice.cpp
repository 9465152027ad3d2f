/*
 * Builds a DIAL device from a renderer device: the URL is parsed from its location, the
 * description fields are copied through the setters, and the alias is derived from them. The URL,
 * application URL, application name and delegate are read and replaced under dialMutex_ and handed
 * out as copies, so a later setter does not change what a caller holds.
 */
#include "KSTNModel/DialDevice.h"
#include "KSTNModel/KSTNRendererAliases.h"

#include <boost/url/parse.hpp>

namespace kst {
namespace {

// The text as a URL in its absolute form; none when it does not parse as one.
std::optional<std::string> parsedURL(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // parse_uri requires a scheme, so a relative reference gives none. Its result only views the
  // text, hence the string built from it below.
  auto url = boost::urls::parse_uri(*text);
  if (!url) return std::nullopt;
  return std::string(url->buffer());
}

}  // namespace

DialDevice::DialDevice(const KSTNRendererDevice& device, std::weak_ptr<DialDeviceDelegate> delegate,
                       std::string dialAppName)
    : delegate_(std::move(delegate)) {
  url_ = parsedURL(device.location());
  setLocation(device.location());
  setFriendlyName(device.friendlyName());
  setModelName(device.modelName());
  setModelNumber(device.modelNumber());
  setModelDescription(device.modelDescription());
  setModelURL(device.modelURL());
  setManufacturer(device.manufacturer());
  setManufacturerURL(device.manufacturerURL());
  setUuid(device.uuid());
  appUrl_ = device.applicationURL();
  dialAppName_ = std::move(dialAppName);
  // Comes after the setters because it reads the model name and manufacturer they store.
  assignAlias();
}

void DialDevice::assignAlias() {
  const String m = modelName();
  // The manufacturer must match exactly, while "AFT" may stand anywhere in the model name, in
  // capitals. Without a model name the alias is kDial.
  const bool fireTV = manufacturer() == "Amazon" && m && m->find("AFT") != std::string::npos;
  setAlias(std::string(fireTV ? aliases::kFireTVDial : aliases::kDial));
}

DialDevice::String DialDevice::ipAddress() const { return hostOfURL(url()); }

nlohmann::json DialDevice::descriptionDict() const {
  return {{"url", nullToString(url())},
          {"isActiveDialDevice", isActiveDialDevice() ? "yes" : "no"},
          {"super", KSTNRendererDevice::descriptionDict()}};
}

DialDevice::String DialDevice::url() const {
  std::lock_guard lock(dialMutex_);
  return url_;
}

void DialDevice::setUrl(String value) {
  // The value is stored as given; the constructor's parsing is not repeated here.
  std::lock_guard lock(dialMutex_);
  url_ = std::move(value);
}

DialDevice::String DialDevice::appUrl() const {
  std::lock_guard lock(dialMutex_);
  return appUrl_;
}

void DialDevice::setAppUrl(String value) {
  std::lock_guard lock(dialMutex_);
  appUrl_ = std::move(value);
}

std::string DialDevice::dialAppName() const {
  std::lock_guard lock(dialMutex_);
  return dialAppName_;
}

void DialDevice::setDialAppName(std::string value) {
  std::lock_guard lock(dialMutex_);
  dialAppName_ = std::move(value);
}

std::weak_ptr<DialDeviceDelegate> DialDevice::delegate() const {
  std::lock_guard lock(dialMutex_);
  return delegate_;
}

void DialDevice::setDelegate(std::weak_ptr<DialDeviceDelegate> delegate) {
  std::lock_guard lock(dialMutex_);
  delegate_ = std::move(delegate);
}

}  // namespace kst
