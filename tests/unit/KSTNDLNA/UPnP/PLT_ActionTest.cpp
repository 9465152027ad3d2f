/*
 * These tests drive a PLT_Action from argument setting to SOAP request, and from SOAP answer back
 * to output values and error state. An action is reached through a described renderer: makeAction
 * looks up the service by type, then the action's description by name, and binds both to the
 * device. Request tests compare bytes or search the body, while answer tests wrap element strings
 * with small builders that nest into one envelope and pass it to ProcessSoapResponse. Tables carry
 * the edge cases, with a new action for each row so that no stored value or error crosses rows.
 */
#include "KSTNDLNA/UPnP/PLT_Action.h"

#include <gtest/gtest.h>

#include "KSTNDLNA/UPnP/PLT_DeviceData.h"
#include "UPnPTestData.h"

namespace kst::upnp {
namespace {

constexpr const char* kAVT = "urn:schemas-upnp-org:service:AVTransport:1";

// Gives null when the device has no service of that type or the service has no action of that
// name, so callers can assert on the result before using it. The action is built from the
// service's own description object, reached by raw pointer, and from a shared reference to the
// device.
std::shared_ptr<PLT_Action> makeAction(const PLT_DeviceDataReference& device,
                                       const char* serviceType, const char* name) {
  PLT_Service* service = nullptr;
  if (device->FindServiceByType(serviceType, service) != NPT_SUCCESS) return nullptr;
  PLT_ActionDesc* desc = service->FindActionDesc(name);
  if (!desc) return nullptr;
  return std::make_shared<PLT_Action>(*desc, device);
}

class PLT_ActionTest : public ::testing::Test {
 protected:
  // GoogleTest constructs the fixture anew for each test, so DescribedRenderer is called again
  // every time. A null reference is possible, hence the ASSERT_TRUE(device_) that comes first in
  // the tests.
  PLT_DeviceDataReference device_ = testdata::DescribedRenderer();
};

TEST_F(PLT_ActionTest, PlayRequestBytes) {
  ASSERT_TRUE(device_);
  auto play = makeAction(device_, kAVT, "Play");
  ASSERT_TRUE(play);
  // The media controller sets InstanceID last; the body keeps the SCPD order.
  ASSERT_EQ(play->SetArgumentValue("Speed", "1"), NPT_SUCCESS);
  ASSERT_EQ(play->SetArgumentValue("InstanceID", "0"), NPT_SUCCESS);

  NPT_HttpRequest request;
  ASSERT_EQ(play->FormatControlRequest(request), NPT_SUCCESS);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url.ToString(), "http://192.168.1.20:49152/control/avt");
  // The double quotes are part of the header's value: service type, '#', then action name, all
  // inside one quoted string.
  EXPECT_EQ(request.GetHeader("SOAPAction").value_or(""),
            "\"urn:schemas-upnp-org:service:AVTransport:1#Play\"");
  EXPECT_EQ(request.contentType, "text/xml; charset=\"utf-8\"");
  // Compared as a whole, so the line feed after the declaration, the attribute order and the
  // absence of white space between elements are all pinned. InstanceID precedes Speed here
  // although it was set second.
  EXPECT_EQ(request.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\""
            " s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
            "<s:Body>"
            "<u:Play xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
            "<InstanceID>0</InstanceID>"
            "<Speed>1</Speed>"
            "</u:Play>"
            "</s:Body>"
            "</s:Envelope>");
}

TEST_F(PLT_ActionTest, SetAVTransportURIWithDidlLiteBytes) {
  ASSERT_TRUE(device_);
  auto set = makeAction(device_, kAVT, "SetAVTransportURI");
  ASSERT_TRUE(set);
  // The metadata is itself XML and already carries its URL's ampersand as "&amp;". It is handed
  // over as plain text; escaping it for the envelope is the action's job.
  const std::string didl =
      "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><item id=\"0\" parentID=\"-1\" "
      "restricted=\"1\">"
      "<dc:title>Tom's \"Screen\"</dc:title><res protocolInfo=\"http-get:*:video/mpeg:*\">"
      "http://192.168.1.5:8080/mirror?a=1&amp;b=2</res></item></DIDL-Lite>";
  ASSERT_EQ(set->SetArgumentValue("CurrentURI", "http://192.168.1.5:8080/mirror?a=1&b=2"),
            NPT_SUCCESS);
  ASSERT_EQ(set->SetArgumentValue("CurrentURIMetaData", didl), NPT_SUCCESS);
  ASSERT_EQ(set->SetArgumentValue("InstanceID", "0"), NPT_SUCCESS);
  std::string body;
  ASSERT_EQ(set->FormatSoapRequest(body), NPT_SUCCESS);
  // Each argument is escaped exactly once, whatever it already contains. The raw "a=1&b=2" in
  // CurrentURI becomes "a=1&amp;b=2", while the "&amp;" inside the metadata becomes "&amp;amp;",
  // so that one round of unescaping at the renderer gives back the original DIDL-Lite text. Quotes
  // and the apostrophe in "Tom's" are escaped too.
  EXPECT_EQ(
      body,
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\""
      " s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
      "<u:SetAVTransportURI xmlns:u=\"urn:schemas-upnp-org:service:AVTransport:1\">"
      "<InstanceID>0</InstanceID>"
      "<CurrentURI>http://192.168.1.5:8080/mirror?a=1&amp;b=2</CurrentURI>"
      "<CurrentURIMetaData>&lt;DIDL-Lite "
      "xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; "
      "xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot;&gt;&lt;item id=&quot;0&quot; "
      "parentID=&quot;-1&quot; restricted=&quot;1&quot;&gt;&lt;dc:title&gt;Tom&apos;s "
      "&quot;Screen&quot;&lt;/dc:title&gt;&lt;res "
      "protocolInfo=&quot;http-get:*:video/mpeg:*&quot;&gt;"
      "http://192.168.1.5:8080/mirror?a=1&amp;amp;b=2&lt;/res&gt;&lt;/item&gt;&lt;/DIDL-Lite&gt;"
      "</CurrentURIMetaData>"
      "</u:SetAVTransportURI></s:Body></s:Envelope>");
}

TEST_F(PLT_ActionTest, MissingInputsTakeTheirDefault) {
  ASSERT_TRUE(device_);
  auto play = makeAction(device_, kAVT, "Play");
  ASSERT_EQ(play->SetArgumentValue("InstanceID", "0"), NPT_SUCCESS);
  std::string body;
  ASSERT_EQ(play->FormatSoapRequest(body), NPT_SUCCESS);
  // The two elements are searched as one string, which proves that the default is filled in at
  // Speed's own place, directly after InstanceID.
  EXPECT_NE(body.find("<InstanceID>0</InstanceID><Speed>1</Speed>"),
            std::string::npos);  // Speed's defaultValue
}

TEST_F(PLT_ActionTest, ArgumentValidation) {
  ASSERT_TRUE(device_);
  const char* kRC = "urn:schemas-upnp-org:service:RenderingControl:1";
  // Rows probe both sides of each limit: 100 passes and 101 fails, 4294967295 (2^32 - 1) passes
  // and one more fails. A number must be numeric to its end, so "5x" is refused rather than read
  // as 5. Booleans accept "1" and "false" but not "2".
  struct Row {
    const char* action;
    const char* argument;
    const char* value;
    NPT_Result expected;
  } rows[] = {
      {"SetVolume", "DesiredVolume", "100", NPT_SUCCESS},
      {"SetVolume", "DesiredVolume", "0", NPT_SUCCESS},
      {"SetVolume", "DesiredVolume", "101",
       NPT_ERROR_INVALID_PARAMETERS},  // allowedValueRange 0..100
      {"SetVolume", "DesiredVolume", "-1", NPT_ERROR_INVALID_PARAMETERS},
      {"SetVolume", "DesiredVolume", "5x", NPT_ERROR_INVALID_PARAMETERS},
      {"SetVolume", "InstanceID", "4294967295", NPT_SUCCESS},
      {"SetVolume", "InstanceID", "4294967296", NPT_ERROR_INVALID_PARAMETERS},  // beyond ui4
      {"SetVolume", "Channel", "Master", NPT_SUCCESS},
      {"SetVolume", "Channel", "master", NPT_ERROR_INVALID_PARAMETERS},  // allowed values are exact
      {"SetVolume", "Volume", "1", NPT_ERROR_INVALID_PARAMETERS},  // not an argument of the action
      {"SetMute", "DesiredMute", "1", NPT_SUCCESS},
      {"SetMute", "DesiredMute", "false", NPT_SUCCESS},
      {"SetMute", "DesiredMute", "2", NPT_ERROR_INVALID_PARAMETERS},
      {"GetVolume", "CurrentVolume", "anything", NPT_SUCCESS},  // outputs are taken as they come
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.action) + " " + row.argument + "=" + row.value);
    auto action = makeAction(device_, kRC, row.action);
    ASSERT_TRUE(action);
    EXPECT_EQ(action->SetArgumentValue(row.argument, row.value), row.expected);
    std::string stored;
    // A refused value must not be stored: reading the argument back succeeds exactly when setting
    // it did. This depends on the action being new, since an earlier accepted value would still be
    // readable.
    EXPECT_EQ(action->GetArgumentValue(row.argument, stored) == NPT_SUCCESS,
              row.expected == NPT_SUCCESS);
  }
}

// Builds an answer around a body. The tag is used for both the opening and the closing element, so
// a row can change its letter case and stay well formed. The attributes start with a blank because
// they are joined straight to the tag, and they have to declare the prefix "s", which Body uses as
// well.
std::string envelope(const std::string& body,
                     const std::string& envelopeAttrs =
                         " xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\""
                         " s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"",
                     const std::string& tag = "s:Envelope") {
  return "<?xml version=\"1.0\"?>\n<" + tag + envelopeAttrs + "><s:Body>" + body + "</s:Body></" +
         tag + ">";
}

// The response element binds the prefix "u" to the given namespace, so a row can vary the element
// name, the service version or the outputs separately. The defaults make a complete answer;
// leaving outputs out makes it NPT_ERROR_INVALID_PARAMETERS.
std::string transportInfo(const std::string& element = "u:GetTransportInfoResponse",
                          const std::string& ns = "urn:schemas-upnp-org:service:AVTransport:1",
                          const std::string& args =
                              "<CurrentTransportState>PLAYING</CurrentTransportState>"
                              "<CurrentTransportStatus>OK</CurrentTransportStatus>"
                              "<CurrentSpeed>1</CurrentSpeed>") {
  return "<" + element + " xmlns:u=\"" + ns + "\">" + args + "</" + element + ">";
}

// The detail is inserted as given, so a row can pass a malformed one, or an empty string for a
// fault with no detail element.
std::string fault(const std::string& detail) {
  return "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>" + detail +
         "</s:Fault>";
}

// The default namespace declared here also covers the inner elements. The "upnp_error" row does
// without it and its code 402 is still read.
std::string upnpError(const std::string& inner) {
  return "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">" + inner +
         "</UPnPError></detail>";
}

TEST_F(PLT_ActionTest, AnswersAndFaults) {
  ASSERT_TRUE(device_);
  const std::string soapNs = " xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"";
  // A failed row with errorCode 0 means that no usable code was found. The fault rows fix how the
  // number is read: leading white space is skipped and text after the digits ignored, so "\t716 x"
  // gives 716, while "abc" and 99999999999, too large for 32 bits, give 0. A missing errorCode
  // element is different: it gives 501 and keeps the description.
  struct Row {
    const char* name;
    std::string body;
    NPT_Result expected;
    int errorCode;
    std::string errorDescription;
  } rows[] = {
      {"plain answer", envelope(transportInfo()), NPT_SUCCESS, 0, ""},
      {"answer element in other letter case", envelope(transportInfo("u:gettransportinforesponse")),
       NPT_SUCCESS, 0, ""},
      {"Envelope in other letter case",
       envelope(transportInfo(),
                soapNs + " s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"",
                "s:ENVELOPE"),
       NPT_SUCCESS, 0, ""},
      {"argument names in other letter case",
       envelope(transportInfo(
           "u:GetTransportInfoResponse", kAVT,
           "<currenttransportstate>STOPPED</currenttransportstate>"
           "<CurrentTransportStatus>OK</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>"
           "<Unknown>x</Unknown>")),
       NPT_SUCCESS, 0, ""},
      {"answer in another namespace",
       envelope(transportInfo("u:GetTransportInfoResponse",
                              "urn:schemas-upnp-org:service:AVTransport:2")),
       NPT_FAILURE, 0, ""},
      {"answer without namespace", envelope("<GetTransportInfoResponse/>"), NPT_FAILURE, 0, ""},
      {"wrong answer element", envelope(transportInfo("u:PlayResponse")), NPT_FAILURE, 0, ""},
      {"missing encodingStyle", envelope(transportInfo(), soapNs), NPT_FAILURE, 0, ""},
      {"encodingStyle without namespace",
       envelope(transportInfo(),
                soapNs + " encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\""),
       NPT_FAILURE, 0, ""},
      {"another encodingStyle",
       envelope(transportInfo(), soapNs + " s:encodingStyle=\"urn:other\""), NPT_FAILURE, 0, ""},
      {"envelope in another namespace",
       envelope(transportInfo(),
                " xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\""
                " s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\""),
       NPT_FAILURE, 0, ""},
      {"missing output",
       envelope(
           transportInfo("u:GetTransportInfoResponse", kAVT, "<CurrentSpeed>1</CurrentSpeed>")),
       NPT_ERROR_INVALID_PARAMETERS, 0, ""},
      {"not XML", "<s:Envelope", NPT_FAILURE, 0, ""},
      {"HTML error page", "<html><body>500</body></html>", NPT_FAILURE, 0, ""},
      {"fault 701",
       envelope(
           fault(upnpError("<errorCode>701</errorCode><errorDescription>Transition not available"
                           "</errorDescription>"))),
       NPT_FAILURE, 701, "Transition not available"},
      {"fault code with a blank", envelope(fault(upnpError("<errorCode> 718</errorCode>"))),
       NPT_FAILURE, 718, ""},
      {"fault code followed by text", envelope(fault(upnpError("<errorCode>\t716 x</errorCode>"))),
       NPT_FAILURE, 716, ""},
      {"fault without errorCode",
       envelope(fault(upnpError("<errorDescription>d</errorDescription>"))), NPT_FAILURE, 501, "d"},
      {"fault with errorCode abc", envelope(fault(upnpError("<errorCode>abc</errorCode>"))),
       NPT_FAILURE, 0, ""},
      {"fault code beyond 32 bits",
       envelope(fault(upnpError("<errorCode>99999999999</errorCode>"))), NPT_FAILURE, 0, ""},
      {"fault with upnp_error",
       envelope(fault("<detail><upnp_error><errorCode>402</errorCode></upnp_error></detail>")),
       NPT_FAILURE, 402, ""},
      {"fault without detail", envelope(fault("")), NPT_FAILURE, 0, ""},
      {"fault whose detail is namespaced",
       envelope(fault("<s:detail><UPnPError><errorCode>701</errorCode></UPnPError></s:detail>")),
       NPT_FAILURE, 0, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto action = makeAction(device_, kAVT, "GetTransportInfo");
    ASSERT_TRUE(action);
    // Every answer starts from a clean error and no output values.
    action->SetError(5, "stale");
    ASSERT_EQ(action->ProcessSoapResponse(envelope(transportInfo())), NPT_SUCCESS);
    // Set again after the good answer, so that a row expecting 0 and an empty description proves
    // that the second ProcessSoapResponse call did the resetting.
    action->SetError(5, "stale");
    EXPECT_EQ(action->ProcessSoapResponse(row.body), row.expected);
    EXPECT_EQ(action->GetErrorCode(), row.errorCode);
    EXPECT_EQ(action->GetErrorDescription(), row.errorDescription);
    if (row.expected == NPT_SUCCESS) {
      std::string state;
      EXPECT_EQ(action->GetArgumentValue("CurrentTransportState", state), NPT_SUCCESS);
      // Both states are accepted because the row with argument names in another letter case
      // answers STOPPED, while the other successful rows answer PLAYING.
      EXPECT_TRUE(state == "PLAYING" || state == "STOPPED") << state;
    }
  }
}

TEST_F(PLT_ActionTest, TypedOutputReaders) {
  ASSERT_TRUE(device_);
  auto get = makeAction(device_, "urn:schemas-upnp-org:service:RenderingControl:1", "GetVolume");
  // The blank before 42 is deliberate: the answer is accepted with it, and the typed reader below
  // still gets the number 42.
  ASSERT_EQ(get->ProcessSoapResponse(envelope(
                "<u:GetVolumeResponse xmlns:u=\"urn:schemas-upnp-org:service:RenderingControl:1\">"
                "<CurrentVolume> 42</CurrentVolume></u:GetVolumeResponse>")),
            NPT_SUCCESS);
  uint32_t volume = 0;
  EXPECT_EQ(get->GetArgumentValue("CurrentVolume", volume), NPT_SUCCESS);
  EXPECT_EQ(volume, 42u);
  int32_t missing = 0;
  // Channel has no value in this action, and the signed reader reports that as an error instead of
  // passing off a zero as a reading.
  EXPECT_EQ(get->GetArgumentValue("Channel", missing), NPT_ERROR_NO_SUCH_ITEM);
}

TEST_F(PLT_ActionTest, OutlivesANewServiceDescription) {
  ASSERT_TRUE(device_);
  auto play = makeAction(device_, kAVT, "Play");
  ASSERT_EQ(play->SetArgumentValue("InstanceID", "0"), NPT_SUCCESS);
  // Replaces the description that the action was built from while the action is still in use.
  // Formatting afterwards needs the argument list and Speed's default, so the action has to keep
  // what it needs alive by itself. The first service has to be the AVTransport one for this to
  // test anything.
  ASSERT_EQ(device_->GetServices()[0]->SetSCPDXML(testdata::AVTransportScpd()), NPT_SUCCESS);
  std::string body;
  EXPECT_EQ(play->FormatSoapRequest(body),
            NPT_SUCCESS);  // ASan would report a dangling description
  EXPECT_NE(body.find("<Speed>1</Speed>"), std::string::npos);
}

TEST_F(PLT_ActionTest, NamesThatWouldBreakTheMarkupAreRefused) {
  PLT_DeviceDataReference device = testdata::DescribedRenderer();
  ASSERT_TRUE(device);
  PLT_Service* service = device->GetServices()[0].get();
  // The escaped name decodes to "Play><x". Loading the description succeeds; the refusal comes
  // later, from FormatSoapRequest, because the name would be written as an element name, where
  // escaping cannot help.
  ASSERT_EQ(service->SetSCPDXML(testdata::Scpd("<action><name>Play&gt;&lt;x</name></action>", "")),
            NPT_SUCCESS);
  auto action = std::make_shared<PLT_Action>(*service->GetActionDescs()[0], device);
  std::string body;
  EXPECT_EQ(action->FormatSoapRequest(body), NPT_ERROR_INVALID_PARAMETERS);
}

}  // namespace
}  // namespace kst::upnp
