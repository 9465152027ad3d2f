// The UPnP layer against a real renderer: gmediarender in the renderer side of
// a private network, read and driven from the control side over the veth pair.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "KSTNDLNA/UPnP/PLT_Action.h"
#include "KSTNDLNA/UPnP/PLT_DeviceData.h"
#include "KSTNDLNA/UPnP/PLT_HttpClientTask.h"
#include "UPnPTestData.h"
#include "support/Gmediarender.h"
#include "support/PrivateNetwork.h"
#include "support/Skip.h"
#include "support/TestEnvironment.h"

namespace kst::upnp {
namespace {

constexpr int kRendererPort = 49494;  // inside the private namespace, so fixed is fine
constexpr const char* kAVT = "urn:schemas-upnp-org:service:AVTransport:1";
constexpr const char* kRC = "urn:schemas-upnp-org:service:RenderingControl:1";
constexpr const char* kCM = "urn:schemas-upnp-org:service:ConnectionManager:1";

// Runs one gmediarender process for the whole suite and checks the UPnP classes against it in two
// ways: by parsing the text it dumps, and by talking to it over HTTP. SetUpTestSuite fills the
// shared static state (network, dumps, ready flag) once, and each test then enters the control
// namespace for its own duration. FetchRenderer builds a described device, Create looks up one of
// its actions, and Invoke sends that action and reads the answer back into it. The renderer keeps
// its state between tests.
class Gmediarender : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ns_ = test::PrivateNetwork::create(test::Topology::kVethPair, "dmr");
    // With no network, ns_ stays null and the dumps stay empty; SetUp then skips each test instead
    // of failing it.
    if (!ns_) return;
    // This guard lives until the function returns, so the HTTP probe at its end also leaves from
    // the control side.
    test::EnterNamespace control(ns_->controlNamespace());
    // The dumps are produced inside the namespace too: gmediarender never
    // runs in the machine's own network.
    ns_->run({"gmediarender", "--dump-devicedesc"}, &dumps_[0]);
    ns_->run({"gmediarender", "--dump-transport-scpd"}, &dumps_[1]);
    ns_->run({"gmediarender", "--dump-control-scpd"}, &dumps_[2]);
    ns_->run({"gmediarender", "--dump-connmgr-scpd"}, &dumps_[3]);
    // The fakesink outputs discard what they are given, so no sound or video device is needed, and
    // sync=true keeps them to the clock. The log goes to stderr, which ends up in the file that
    // the readiness check below reads, so both paths must stay the same.
    ns_->spawn({"gmediarender", "-I", test::kRendererInterface, "-p", std::to_string(kRendererPort),
                "-f", "Kestrovia Test Renderer", "--gstout-videopipe", "fakesink sync=true",
                "--gstout-audiopipe", "fakesink sync=true", "--logfile", "stderr"},
               (test::testHome() / "gmediarender.log").string());
    // The order matters: the log is read only if the namespace was entered, and the URL is polled
    // only once the log shows the renderer ready. Any failure leaves ready_ false, which the HTTP
    // tests report themselves.
    ready_ = control.ok() &&
             test::WaitUntilGmediarenderReady(test::testHome() / "gmediarender.log") &&
             testdata::WaitUntilServing(DescriptionUrl());
  }
  // ns_ is static and would otherwise live until the process exits; resetting it ends the network
  // with the suite.
  static void TearDownTestSuite() { ns_.reset(); }

  void SetUp() override {
    if (!ns_) KST_SKIP() << "no network namespace: " << test::PrivateNetwork::lastError();
    // The test's own requests leave from the control side.
    control_ = std::make_unique<test::EnterNamespace>(ns_->controlNamespace());
    // A fatal failure in SetUp keeps the test body from running, so no request is sent from the
    // wrong namespace.
    ASSERT_TRUE(control_->ok());
  }
  // Also runs after a skipped SetUp, when control_ is still null; resetting an empty pointer does
  // nothing.
  void TearDown() override { control_.reset(); }

  static std::string DescriptionUrl() {
    return "http://" + std::string(test::kRendererAddress) + ":" + std::to_string(kRendererPort) +
           "/description.xml";
  }

  // The result tells only how the exchange went; the HTTP status stays in the response for the
  // caller to check. The context comes back with the connection's addresses, which SetDescription
  // takes to record the local interface.
  static NPT_Result Get(const NPT_HttpUrl& url, NPT_HttpResponse& response,
                        NPT_HttpRequestContext& context) {
    return PLT_HttpClientTask::Perform(NPT_HttpRequest("GET", url), "Kestrovia", {}, nullptr,
                                       response, context);
  }

  // Reads the renderer's description and every SCPD over HTTP, as the control point does.
  static PLT_DeviceDataReference FetchRenderer() {
    NPT_HttpResponse response;
    NPT_HttpRequestContext context;
    const NPT_HttpUrl url(DescriptionUrl());
    if (Get(url, response, context) != NPT_SUCCESS) return nullptr;
    PLT_DeviceDataReference device;
    if (PLT_DeviceData::SetDescription(device, 1800, url, response.body, context) != NPT_SUCCESS)
      return nullptr;
    // One service that cannot be fetched or parsed discards the whole device, so a non-null result
    // means each listed service accepted its SCPD.
    for (const auto& service : device->GetServices()) {
      NPT_HttpResponse scpd;
      if (Get(service->GetAbsoluteSCPDURL(), scpd, context) != NPT_SUCCESS || scpd.status != 200)
        return nullptr;
      if (service->SetSCPDXML(scpd.body) != NPT_SUCCESS) return nullptr;
    }
    return device;
  }

  // Sends an action and reads its answer, as the control point's invoke task does.
  static NPT_Result Invoke(PLT_Action& action) {
    NPT_HttpRequest request;
    if (NPT_Result r = action.FormatControlRequest(request); r != NPT_SUCCESS) return r;
    NPT_HttpResponse response;
    NPT_HttpRequestContext context;
    if (NPT_Result r =
            PLT_HttpClientTask::Perform(request, "Kestrovia", {}, nullptr, response, context);
        r != NPT_SUCCESS)
      return r;
    // The HTTP status is not looked at here: a SOAP fault arrives with an error status, and its
    // body must still be parsed for the action to receive the error code and description.
    return action.ProcessSoapResponse(response.body);
  }

  // Returns null both when the device lacks the service and when the service lacks the action.
  // Arguments start unset; the caller fills them in before Invoke.
  static std::shared_ptr<PLT_Action> Create(const PLT_DeviceDataReference& device, const char* type,
                                            const char* name) {
    PLT_Service* service = nullptr;
    if (device->FindServiceByType(type, service) != NPT_SUCCESS) return nullptr;
    PLT_ActionDesc* desc = service->FindActionDesc(name);
    return desc ? std::make_shared<PLT_Action>(*desc, device) : nullptr;
  }

  static inline std::unique_ptr<test::PrivateNetwork> ns_;
  // Indexed by position: 0 is the device description, 1 the AVTransport SCPD, 2 RenderingControl
  // and 3 ConnectionManager. The dump test relies on this order.
  static inline std::string dumps_[4];
  static inline bool ready_ = false;
  std::unique_ptr<test::EnterNamespace> control_;
};

// Needs the dumps but no answering server, so it does not look at ready_. The description is
// parsed first, because the services that take the SCPDs exist only after that.
TEST_F(Gmediarender, DumpedDescriptionsParseIntoTheRecord) {
  ASSERT_FALSE(dumps_[0].empty());
  NPT_HttpRequestContext context;
  // No connection was made, so the addresses a real request would have filled in are set by hand;
  // the local one is read back below as the interface address.
  context.remoteAddress = test::kRendererAddress;
  context.localAddress = test::kControlAddress;
  PLT_DeviceDataReference device;
  ASSERT_EQ(PLT_DeviceData::SetDescription(device, 1800, NPT_HttpUrl(DescriptionUrl()), dumps_[0],
                                           context),
            NPT_SUCCESS);
  const std::string base =
      "http://" + std::string(test::kRendererAddress) + ":" + std::to_string(kRendererPort);
  EXPECT_EQ(device->GetType(), "urn:schemas-upnp-org:device:MediaRenderer:1");
  EXPECT_EQ(device->GetUUID(), "GMediaRender-1_0-000-000-002");
  // The dump was made without -f, so this is the program's default name, not the one given to the
  // running renderer.
  EXPECT_EQ(device->GetFriendlyName(), "gmediarender");
  EXPECT_EQ(device->GetManufacturer(), "Ivo Clarysse, Henner Zeller");
  EXPECT_EQ(device->GetModelName(), "gmediarender");
  EXPECT_EQ(device->GetModelNumber(), "0.1");
  EXPECT_EQ(device->GetModelURL(), "http://github.com/hzeller/gmrender-resurrect");
  EXPECT_EQ(device->GetPresentationURL(), "");
  EXPECT_EQ(device->GetProductCap(), "");
  EXPECT_EQ(device->screenResolution(), "*");
  // The expected base is the description's URL without its last segment: /description.xml on port
  // 49494 leaves just the root "/".
  EXPECT_EQ(device->GetURLBase().ToString(), base + "/");
  EXPECT_EQ(device->GetLocalIfaceIp(), test::kControlAddress);
  ASSERT_EQ(device->GetIcons().size(), 2u);
  EXPECT_EQ(device->GetIcons()[0].width, 64);
  EXPECT_EQ(device->GetIcons()[1].depth, 24);
  EXPECT_EQ(device->GetIconUrl(), base + "/upnp/grender-128x128.png");
  // With 100 as the size, the 128-pixel icon is too large and the 64-pixel one is expected; the
  // call without arguments above expects the 128-pixel one.
  EXPECT_EQ(device->GetIconUrl("image/png", 100), base + "/upnp/grender-64x64.png");
  // Vector equality also checks the order: AVTransport, ConnectionManager, RenderingControl.
  EXPECT_EQ(device->serviceTypes(), (std::vector<std::string>{kAVT, kCM, kRC}));

  PLT_Service* avt = nullptr;
  PLT_Service* rc = nullptr;
  PLT_Service* cm = nullptr;
  ASSERT_EQ(device->FindServiceByType(kAVT, avt), NPT_SUCCESS);
  ASSERT_EQ(device->FindServiceByType(kRC, rc), NPT_SUCCESS);
  ASSERT_EQ(device->FindServiceByType(kCM, cm), NPT_SUCCESS);
  EXPECT_EQ(avt->GetAbsoluteControlURL().ToString(), base + "/upnp/control/rendertransport1");
  EXPECT_EQ(avt->GetServiceName(), "AVTransport");
  // Must come before SetSCPDXML: a service known only from the device description does not count
  // as described yet.
  EXPECT_FALSE(avt->IsDescribed());

  ASSERT_EQ(avt->SetSCPDXML(dumps_[1]), NPT_SUCCESS);
  ASSERT_EQ(rc->SetSCPDXML(dumps_[2]), NPT_SUCCESS);
  ASSERT_EQ(cm->SetSCPDXML(dumps_[3]), NPT_SUCCESS);
  EXPECT_TRUE(avt->IsDescribed() && rc->IsDescribed() && cm->IsDescribed());
  // These are exact counts of what the installed gmediarender declares, so a build with one more
  // action or variable fails here even if parsing is right.
  EXPECT_EQ(avt->GetActionDescs().size(), 12u);
  EXPECT_EQ(avt->GetStateVariables().size(), 30u);
  EXPECT_EQ(rc->GetActionDescs().size(), 21u);
  EXPECT_EQ(cm->GetActionDescs().size(), 4u);
  EXPECT_EQ(cm->GetStateVariables().size(), 10u);

  const PLT_StateVariable* state = avt->FindStateVariable("TransportState");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->GetDataType(), "string");
  // AVTransport reports state changes through LastChange rather than through each variable, so
  // this one is not evented while LastChange is, and the service is still subscribable.
  EXPECT_FALSE(state->IsSendingEvents());
  EXPECT_EQ(state->GetAllowedValues(),
            (std::vector<std::string>{"STOPPED", "PLAYING", "TRANSITIONING", "PAUSED_PLAYBACK",
                                      "PAUSED_RECORDING", "RECORDING", "NO_MEDIA_PRESENT"}));
  const PLT_StateVariable* volume = rc->FindStateVariable("Volume");
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(volume->GetDataType(), "ui2");
  // Fatal on purpose: the lines below dereference the optional.
  ASSERT_TRUE(volume->GetAllowedValueRange().has_value());
  EXPECT_EQ(volume->GetAllowedValueRange()->minValue, 0);
  EXPECT_EQ(volume->GetAllowedValueRange()->maxValue, 100);
  EXPECT_EQ(volume->GetAllowedValueRange()->step, 1);
  ASSERT_NE(avt->FindStateVariable("LastChange"), nullptr);
  EXPECT_TRUE(avt->FindStateVariable("LastChange")->IsSendingEvents());
  EXPECT_TRUE(avt->IsSubscribable());
  ASSERT_NE(cm->FindStateVariable("SinkProtocolInfo"), nullptr);
  EXPECT_TRUE(cm->FindStateVariable("SinkProtocolInfo")->IsSendingEvents());

  const PLT_ActionDesc* play = avt->FindActionDesc("Play");
  ASSERT_NE(play, nullptr);
  ASSERT_EQ(play->GetArgumentDescs().size(), 2u);
  EXPECT_EQ(play->GetArgumentDescs()[1].GetName(), "Speed");
  // Positions count from zero, so the second argument, Speed, has position 1.
  EXPECT_EQ(play->GetArgumentDescs()[1].GetPosition(), 1u);
  EXPECT_EQ(play->GetArgumentDescs()[1].GetDirection(), PLT_Direction::kIn);
  ASSERT_NE(play->GetArgumentDescs()[1].GetStateVariable(), nullptr);
  EXPECT_EQ(play->GetArgumentDescs()[1].GetStateVariable()->GetName(), "TransportPlaySpeed");
  const PLT_ActionDesc* getVolume = rc->FindActionDesc("GetVolume");
  ASSERT_NE(getVolume, nullptr);
  const PLT_ArgumentDesc* current = getVolume->GetArgumentDesc("CurrentVolume");
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->GetDirection(), PLT_Direction::kOut);
  // Compares pointers: the argument must refer to the very variable object that the service
  // returns for "Volume", not to an equal copy.
  EXPECT_EQ(current->GetStateVariable(), volume);
}

TEST_F(Gmediarender, DescriptionsFetchedOverHttpMatchTheDumps) {
  // Fails rather than skips: the network exists here, so a silent renderer is a real error.
  ASSERT_TRUE(ready_) << "gmediarender did not answer";
  PLT_DeviceDataReference device = FetchRenderer();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->GetFriendlyName(), "Kestrovia Test Renderer");
  EXPECT_EQ(device->GetType(), "urn:schemas-upnp-org:device:MediaRenderer:1");
  EXPECT_FALSE(device->GetUUID().empty());
  EXPECT_EQ(device->GetLocalIfaceIp(), test::kControlAddress);
  ASSERT_EQ(device->GetServices().size(), 3u);
  for (const auto& service : device->GetServices())
    EXPECT_TRUE(service->IsDescribed()) << service->GetServiceType();
  PLT_Service* rc = nullptr;
  // The version is given as "*", which must match the service declared with version 1.
  ASSERT_EQ(device->FindServiceByType("urn:schemas-upnp-org:service:RenderingControl:*", rc),
            NPT_SUCCESS);
  EXPECT_EQ(rc->GetActionDescs().size(), 21u);
}

TEST_F(Gmediarender, ActionsAreAnsweredByTheRenderer) {
  ASSERT_TRUE(ready_) << "gmediarender did not answer";
  PLT_DeviceDataReference device = FetchRenderer();
  ASSERT_TRUE(device);

  auto setVolume = Create(device, kRC, "SetVolume");
  ASSERT_TRUE(setVolume);
  // Arguments are set by name, so the calls need not follow the order in which the service
  // declares them.
  ASSERT_EQ(setVolume->SetArgumentValue("Channel", "Master"), NPT_SUCCESS);
  ASSERT_EQ(setVolume->SetArgumentValue("DesiredVolume", "37"), NPT_SUCCESS);
  ASSERT_EQ(setVolume->SetArgumentValue("InstanceID", "0"), NPT_SUCCESS);
  EXPECT_EQ(Invoke(*setVolume), NPT_SUCCESS);
  EXPECT_EQ(setVolume->GetErrorCode(), 0);

  auto getVolume = Create(device, kRC, "GetVolume");
  ASSERT_EQ(getVolume->SetArgumentValue("Channel", "Master"), NPT_SUCCESS);
  ASSERT_EQ(getVolume->SetArgumentValue("InstanceID", "0"), NPT_SUCCESS);
  ASSERT_EQ(Invoke(*getVolume), NPT_SUCCESS);
  // Reads the answer's text as a number. Starting from 0 makes a failed read show up as a mismatch
  // with the 37 set above.
  uint32_t volume = 0;
  EXPECT_EQ(getVolume->GetArgumentValue("CurrentVolume", volume), NPT_SUCCESS);
  EXPECT_EQ(volume, 37u);

  auto info = Create(device, kAVT, "GetTransportInfo");
  ASSERT_EQ(info->SetArgumentValue("InstanceID", "0"), NPT_SUCCESS);
  ASSERT_EQ(Invoke(*info), NPT_SUCCESS);
  std::string state;
  EXPECT_EQ(info->GetArgumentValue("CurrentTransportState", state), NPT_SUCCESS);
  // No media was ever set, and either state is an acceptable answer then.
  EXPECT_TRUE(state == "STOPPED" || state == "NO_MEDIA_PRESENT") << state;

  // Pause without media: the renderer answers with a SOAP fault.
  auto pause = Create(device, kAVT, "Pause");
  ASSERT_EQ(pause->SetArgumentValue("InstanceID", "0"), NPT_SUCCESS);
  EXPECT_EQ(Invoke(*pause), NPT_FAILURE);
  // The code and text show that the failure came from the renderer's answer and not from the
  // connection; 501 is UPnP's "Action Failed".
  EXPECT_EQ(pause->GetErrorCode(), 501);
  EXPECT_NE(pause->GetErrorDescription().find("PAUSE"), std::string::npos)
      << pause->GetErrorDescription();
}

}  // namespace
}  // namespace kst::upnp
