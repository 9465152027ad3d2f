// Directory calls: built as the directory expects, and never sent without an
// https service URL.
#include "KSTNDLNA/Control/KSTNDLNAWebMethodCall.h"

#include <future>

#include <gtest/gtest.h>

#include "platform/EventLoop.h"
#include "platform/Settings.h"

namespace kst {
namespace {

TEST(KSTNDLNAWebMethodCallTest, WithoutAnHttpsServiceNothingIsSent) {
  SerialQueue queue("test-directory");
  // An empty setting and a plain http URL both have to leave webServiceURL() unset, and perform()
  // then has to report failure through the handler instead of dropping the call.
  for (const char* setting : {"", "http://directory.example:8042/axis2/services"}) {
    Settings::standard().set(KSTNDLNAWebMethodCall::kServiceURLKey, setting);
    auto call = KSTNDLNAWebMethodCall::getRendererCapabilities();
    EXPECT_FALSE(call->webServiceURL()) << setting;
    std::promise<int32_t> status;
    // Set before perform() so the completion cannot be missed. The promise keeps the status even
    // if the handler runs before get_future() is called below.
    call->setCompletionHandlerBlock([&](KSTNWebMethodCall& c) { status.set_value(c.status()); },
                                    &queue);
    call->perform();
    auto f = status.get_future();
    // ASSERT rather than EXPECT, because f.get() would block forever if the handler never ran.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get(), KSTNWebMethodCall::kStatusFailed);
  }
  // The trailing slash is dropped, so a path such as "/DeviceDirectory/addDeviceSDK" can be
  // appended without doubling it.
  Settings::standard().set(KSTNDLNAWebMethodCall::kServiceURLKey,
                           "https://directory.example/axis2/services/");
  EXPECT_EQ(KSTNDLNAWebMethodCall::getRendererCapabilities()->webServiceURL(),
            "https://directory.example/axis2/services");
  // Settings::standard() is shared by the whole process, so a key left here would reach later
  // tests.
  Settings::standard().remove(KSTNDLNAWebMethodCall::kServiceURLKey);
}

// The values hold a space, "&", "?" and "=" to exercise the escaping, and two service types to
// show how a list is sent.
struct Device : DeviceDataSource {
  std::string uuid() const override { return "u-1"; }
  std::string deviceType() const override { return "urn:MediaRenderer:1"; }
  std::string friendlyName() const override { return "TV"; }
  std::string modelDescription() const override { return "A & B"; }
  std::string modelName() const override { return "Model X"; }
  std::string modelNumber() const override { return ""; }
  std::string modelURL() const override { return "http://m/?a=1"; }
  std::string manufacturer() const override { return "Maker"; }
  std::vector<std::string> serviceTypes() const override { return {"AVT", "RC"}; }
  std::string screenResolution() const override { return ""; }
  std::string productCap() const override { return ""; }
  std::string dialApplicationURL() const override { return ""; }
};

TEST(KSTNDLNAWebMethodCallTest, AddDeviceSendsTheDescriptionAsAForm) {
  KSTNRendererDeviceDescription description{Device()};
  auto call = KSTNDLNAWebMethodCall::addDeviceSDK(description);
  // The base URL is passed in and perform() is not called, so this test needs no setting and sends
  // nothing.
  const auto request = call->requestWithURL("https://d/axis2/services");
  EXPECT_EQ(request.url, "https://d/axis2/services/DeviceDirectory/addDeviceSDK");
  EXPECT_EQ(request.method, "POST");
  // Space, "&" and "?" are escaped, while ":", "/" and "=" stay as they are; a raw "&" would end
  // desc after "A ". Each service type gets its own srvcs pair, in order. The name comes from
  // modelName(), not friendlyName().
  EXPECT_EQ(request.body,
            "name=Model%20X&version=0&type=urn:MediaRenderer:1&mfc=Maker&url=http://m/%3Fa=1"
            "&desc=A%20%26%20B&caps=&srvcs=AVT&srvcs=RC&udn=u-1");
  EXPECT_EQ(KSTNDLNAWebMethodCall::getRendererCapabilities()->requestWithURL("https://d").url,
            "https://d/UserDirectory/getPlistByVersion?version=9999");
}

}  // namespace
}  // namespace kst
