// SOAP actions through the control point against a scripted renderer on
// loopback: the request on the wire, and answers and faults as the
// listeners hear them.
#include <gtest/gtest.h>

#include "ControlTestRenderer.h"

namespace kst::upnp {
namespace {

using test::ControlPointLoopbackTest;
using test::SoapEnvelope;
using test::SoapFault;
using test::UPnPErrorDetail;

// Runs actions through cp_ against the scripted renderer_ and reads the results from listener_. A
// test creates an action, sets its arguments and invokes it. A successful return from InvokeAction
// only means the request was taken on, so the tests then wait on listener_ for the outcome before
// they check it. What the renderer received is read back separately, from its recorded POSTs.
class ActionInvokeTest : public ControlPointLoopbackTest {
 protected:
  // Uses EXPECT because gtest's ASSERT macros can't return from a function that yields a value. A
  // failed creation therefore still returns, and callers check the pointer before using it.
  std::shared_ptr<PLT_Action> Create(const char* type, const char* name) {
    std::shared_ptr<PLT_Action> action;
    EXPECT_EQ(cp_->CreateAction(device_, type, name, action), NPT_SUCCESS);
    return action;
  }
};

// Also the namespace an answer's element must carry: the row answering in "urn:other" ends in
// NPT_FAILURE.
constexpr const char* kAVT = "urn:schemas-upnp-org:service:AVTransport:1";

TEST_F(ActionInvokeTest, CreationFailures) {
  std::shared_ptr<PLT_Action> action;
  EXPECT_EQ(cp_->CreateAction(nullptr, kAVT, "Play", action), NPT_ERROR_INVALID_PARAMETERS);
  EXPECT_EQ(cp_->CreateAction(device_, kAVT, "Record", action), NPT_FAILURE);
  EXPECT_EQ(cp_->CreateAction(device_, "urn:schemas-upnp-org:service:Printer:1", "Play", action),
            NPT_FAILURE);
  // A record the control point does not list has no root to bind to.
  auto stranger = test::ScriptedRendererRecord("stranger");
  ASSERT_TRUE(stranger);
  EXPECT_EQ(cp_->CreateAction(stranger, kAVT, "Play", action), NPT_ERROR_NO_SUCH_ITEM);
  // The same pointer went through all four failed calls, so this shows that none of them left an
  // action behind.
  EXPECT_FALSE(action);
  PLT_ActionDesc* desc = nullptr;
  EXPECT_EQ(cp_->FindActionDesc(device_, kAVT, "Play", desc), NPT_SUCCESS);
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(desc->GetName(), "Play");
}

TEST_F(ActionInvokeTest, PlayRequestOnTheWire) {
  renderer_.Script(
      "POST /control/AVTransport",
      {200, {}, SoapEnvelope("<u:PlayResponse xmlns:u=\"" + std::string(kAVT) + "\"/>")});
  auto play = Create(kAVT, "Play");
  ASSERT_TRUE(play);
  // Set in the reverse of the order expected in the body, where InstanceID comes before Speed: the
  // order of these calls must not decide the order on the wire.
  ASSERT_EQ(play->SetArgumentValue("Speed", "1"), NPT_SUCCESS);
  ASSERT_EQ(play->SetArgumentValue("InstanceID", "0"), NPT_SUCCESS);
  // Only its address matters: it goes in as user data and must come back unchanged with the
  // outcome.
  int tag = 0;
  ASSERT_EQ(cp_->InvokeAction(play, &tag), NPT_SUCCESS);
  ASSERT_TRUE(listener_.WaitForOutcomes(1));
  const auto outcome = listener_.Outcomes().at(0);
  EXPECT_EQ(outcome.result, NPT_SUCCESS);
  EXPECT_EQ(outcome.action, "Play");
  EXPECT_EQ(outcome.userData, &tag);

  const auto posts = renderer_.Requests("POST");
  // Exactly one POST, which also guards the posts[0] reads below.
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].target, "/control/AVTransport");
  // The double quotes are part of the header's value.
  EXPECT_EQ(posts[0].header("SOAPAction"), "\"urn:schemas-upnp-org:service:AVTransport:1#Play\"");
  EXPECT_EQ(posts[0].header("Content-Type"), "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(posts[0].header("User-Agent"), "Kestrovia");
  EXPECT_NE(posts[0].body.find("<InstanceID>0</InstanceID><Speed>1</Speed>"), std::string::npos)
      << posts[0].body;
}

TEST_F(ActionInvokeTest, AnswersAndFaultsReachTheListeners) {
  const std::string ns = " xmlns:u=\"" + std::string(kAVT) + "\"";
  const std::string outputs =
      "<CurrentTransportState>PLAYING</CurrentTransportState>"
      "<CurrentTransportStatus>OK</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>";
  // status and body are what the renderer answers; result, code and description are what the
  // listener must hear. A code of 0 means no fault code was reported. A fault detail without
  // errorCode gives 501, while an unreadable one such as "abc" gives 0.
  struct Row {
    const char* name;
    int status;
    std::string body;
    NPT_Result result;
    int code;
    std::string description;
  } rows[] = {
      {"answer", 200,
       SoapEnvelope("<u:GetTransportInfoResponse" + ns + ">" + outputs +
                    "</u:GetTransportInfoResponse>"),
       NPT_SUCCESS, 0, ""},
      {"answer element in lower case", 200,
       SoapEnvelope("<u:gettransportinforesponse" + ns + ">" + outputs +
                    "</u:gettransportinforesponse>"),
       NPT_SUCCESS, 0, ""},
      {"answer in another namespace", 200,
       SoapEnvelope("<u:GetTransportInfoResponse xmlns:u=\"urn:other\">" + outputs +
                    "</u:GetTransportInfoResponse>"),
       NPT_FAILURE, 0, ""},
      {"no encodingStyle", 200,
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
       "<u:GetTransportInfoResponse" +
           ns + ">" + outputs + "</u:GetTransportInfoResponse></s:Body></s:Envelope>",
       NPT_FAILURE, 0, ""},
      {"fault 701 with status 500", 500,
       SoapFault(UPnPErrorDetail("<errorCode>701</errorCode>"
                                 "<errorDescription>Transition not available</errorDescription>")),
       NPT_FAILURE, 701, "Transition not available"},
      {"fault code with a leading blank", 500,
       SoapFault(UPnPErrorDetail("<errorCode> 718</errorCode>")), NPT_FAILURE, 718, ""},
      {"fault without errorCode", 500,
       SoapFault(UPnPErrorDetail("<errorDescription>Action failed</errorDescription>")),
       NPT_FAILURE, 501, "Action failed"},
      {"fault code abc", 500, SoapFault(UPnPErrorDetail("<errorCode>abc</errorCode>")), NPT_FAILURE,
       0, ""},
      {"fault without detail", 500, SoapFault(""), NPT_FAILURE, 0, ""},
      {"HTML error page", 500, "<html><body>Internal error</body></html>", NPT_FAILURE, 0, ""},
      {"empty body", 200, "", NPT_FAILURE, 0, ""},
      {"missing output", 200,
       SoapEnvelope("<u:GetTransportInfoResponse" + ns +
                    "><CurrentSpeed>1</CurrentSpeed></u:GetTransportInfoResponse>"),
       NPT_ERROR_INVALID_PARAMETERS, 0, ""},
  };
  // Outcomes pile up across the rows, so the third row waits for three and back() is then its own.
  // This holds only while each invocation yields one outcome.
  size_t heard = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    renderer_.Script("POST /control/AVTransport", {row.status, {}, row.body});
    auto action = Create(kAVT, "GetTransportInfo");
    ASSERT_TRUE(action);
    ASSERT_EQ(action->SetArgumentValue("InstanceID", "0"), NPT_SUCCESS);
    // Succeeds for the failing rows too, since their failure arrives only with the outcome.
    ASSERT_EQ(cp_->InvokeAction(action), NPT_SUCCESS);
    ASSERT_TRUE(listener_.WaitForOutcomes(++heard));
    const auto outcome = listener_.Outcomes().back();
    EXPECT_EQ(outcome.result, row.result);
    EXPECT_EQ(outcome.errorCode, row.code);
    EXPECT_EQ(outcome.errorDescription, row.description);
  }
}

TEST_F(ActionInvokeTest, TransportFailuresAndStoppedControlPoint) {
  // The renderer went away: the request's failure reaches the listeners.
  auto stop = Create(kAVT, "Stop");
  ASSERT_TRUE(stop);
  PLT_Service* avt = Service("AVTransport");
  ASSERT_NE(avt, nullptr);
  // Changed after the action was created, yet the invocation goes by the new URL: the renderer has
  // no POST at the end.
  avt->SetControlURL("http://127.0.0.1:9/control");
  ASSERT_EQ(cp_->InvokeAction(stop), NPT_SUCCESS);
  ASSERT_TRUE(listener_.WaitForOutcomes(1, 10000));
  // Any failure will do; errorCode stays 0 because no SOAP fault was answered.
  EXPECT_NE(listener_.Outcomes()[0].result, NPT_SUCCESS);
  EXPECT_EQ(listener_.Outcomes()[0].errorCode, 0);

  ASSERT_EQ(cp_->Stop(*listen_), NPT_SUCCESS);
  // Refused in the return value itself, so there is no outcome to wait for.
  EXPECT_EQ(cp_->InvokeAction(stop), NPT_ERROR_INVALID_STATE);
  EXPECT_TRUE(renderer_.Requests("POST").empty());
}

}  // namespace
}  // namespace kst::upnp
