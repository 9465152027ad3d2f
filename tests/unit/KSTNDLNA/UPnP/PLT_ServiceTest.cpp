/*
 * Checks how PLT_Service turns a service description in XML into actions, arguments and state
 * variables, and what can be looked up afterwards. Each description goes through SetSCPDXML, which
 * also ties arguments to the state variables they name. A successful load replaces the earlier
 * declarations, while a refused one leaves them alone. The tests of refusals therefore load the
 * AVTransport description first and take its three actions as the sign that it survived.
 */
#include "KSTNDLNA/UPnP/PLT_Service.h"

#include <gtest/gtest.h>

#include "KSTNDLNA/UPnP/PLT_DeviceData.h"
#include "UPnPTestData.h"

namespace kst::upnp {
namespace {

using testdata::Argument;
using testdata::Scpd;
using testdata::Variable;

// Follows one description from the unloaded service to its lookups: first the declarations and the
// links between them, then the values of the state variables.
TEST(PLT_Service, ServiceDescriptionDeclarations) {
  PLT_Service service(nullptr, "urn:schemas-upnp-org:service:AVTransport:1",
                      "urn:upnp-org:serviceId:AVTransport");
  EXPECT_EQ(service.GetServiceName(), "AVTransport");
  EXPECT_FALSE(service.IsDescribed());
  ASSERT_EQ(service.SetSCPDXML(testdata::AVTransportScpd()), NPT_SUCCESS);
  EXPECT_TRUE(service.IsDescribed());
  EXPECT_TRUE(service.IsSubscribable());
  ASSERT_EQ(service.GetActionDescs().size(), 3u);
  const PLT_ActionDesc* info = service.FindActionDesc("GetTransportInfo");
  ASSERT_NE(info, nullptr);
  // Compares addresses: the action points back at this very service object.
  EXPECT_EQ(info->GetService(), &service);
  ASSERT_EQ(info->GetArgumentDescs().size(), 4u);
  const PLT_ArgumentDesc& state = info->GetArgumentDescs()[1];
  EXPECT_EQ(state.GetName(), "CurrentTransportState");
  // Positions count from 0 in the order of the list, so index 1 has position 1.
  EXPECT_EQ(state.GetPosition(), 1u);
  EXPECT_EQ(state.GetDirection(), PLT_Direction::kOut);
  // Both sides are pointers, so the argument must refer to the entry in the service's own table,
  // not to an equal copy.
  EXPECT_EQ(state.GetStateVariable(), service.FindStateVariable("TransportState"));
  EXPECT_EQ(service.FindActionDesc("gettransportinfo"), nullptr);  // action names are exact

  std::string value;
  EXPECT_EQ(service.GetStateVariableValue("TransportPlaySpeed", value), NPT_SUCCESS);
  EXPECT_EQ(value, "1");  // the default value until an event sets one
  // Variable names match in any case, unlike the action names above: the value set as
  // "transportstate" is read back as "TransportState".
  EXPECT_EQ(service.SetStateVariable("transportstate", "PLAYING"), NPT_SUCCESS);
  EXPECT_EQ(service.GetStateVariableValue("TransportState", value), NPT_SUCCESS);
  EXPECT_EQ(value, "PLAYING");
  // An undeclared name is reported as a failure rather than as an empty value.
  EXPECT_EQ(service.GetStateVariableValue("Nope", value), NPT_FAILURE);
}

TEST(PLT_Service, MalformedServiceDescriptions) {
  // This argument relates to the variable "I", which okVariable declares, so the two together form
  // a complete description.
  const std::string okAction = "<action><name>Play</name><argumentList>" +
                               Argument("InstanceID", "in", "I") + "</argumentList></action>";
  const std::string okVariable = Variable("I", "ui4");
  struct Row {
    const char* name;
    std::string xml;
    NPT_Result expected;
    // The number of actions after the second load. 3 means the AVTransport description is still
    // there, and 0 or 1 that the row's own has replaced it. The size-cap row appends kMaxScpdBytes
    // spaces to a description that loads in the first row, so length alone makes it fail.
    size_t actions;
  } rows[] = {
      {"plain", Scpd(okAction, okVariable), NPT_SUCCESS, 1},
      {"without namespace",
       "<scpd><actionList>" + okAction + "</actionList><serviceStateTable>" + okVariable +
           "</serviceStateTable></scpd>",
       NPT_SUCCESS, 1},
      {"no actions", Scpd("", okVariable), NPT_SUCCESS, 0},
      {"related variable missing from the table",
       Scpd("<action><name>A</name><argumentList>" + Argument("X", "out", "Missing") +
                "</argumentList></action>",
            ""),
       NPT_SUCCESS, 1},
      {"direction in capitals",
       Scpd("<action><name>A</name><argumentList>" + Argument("X", "IN", "I") +
                "</argumentList></action>",
            okVariable),
       NPT_SUCCESS, 1},
      {"not XML", "<scpd><actionList>", NPT_ERROR_INVALID_SYNTAX, 3},
      {"other root", "<root xmlns=\"urn:schemas-upnp-org:service-1-0\"/>", NPT_ERROR_INVALID_FORMAT,
       3},
      {"action without name", Scpd("<action><argumentList/></action>", okVariable),
       NPT_ERROR_INVALID_FORMAT, 3},
      {"argument without direction",
       Scpd("<action><name>A</name><argumentList><argument><name>X</name></argument></"
            "argumentList></action>",
            ""),
       NPT_ERROR_INVALID_FORMAT, 3},
      {"argument with another direction",
       Scpd("<action><name>A</name><argumentList>" + Argument("X", "both", "I") +
                "</argumentList></action>",
            okVariable),
       NPT_ERROR_INVALID_FORMAT, 3},
      {"state variable without name",
       Scpd(okAction, "<stateVariable><dataType>ui4</dataType></stateVariable>"),
       NPT_ERROR_INVALID_FORMAT, 3},
      {"beyond the size cap",
       Scpd(okAction, okVariable) + std::string(PLT_Service::kMaxScpdBytes, ' '),
       NPT_ERROR_INVALID_SYNTAX, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new service for each row keeps one row's result from reaching the next.
    PLT_Service service(nullptr, "urn:x:service:Y:1", "id");
    // A description that fails leaves what the service had.
    ASSERT_EQ(service.SetSCPDXML(testdata::AVTransportScpd()), NPT_SUCCESS);
    EXPECT_EQ(service.SetSCPDXML(row.xml), row.expected);
    EXPECT_EQ(service.GetActionDescs().size(), row.actions);
  }
}

// A variable sends events when its declaration says nothing about them, and "YES" in capitals
// counts as yes. The service can be subscribed to only if some variable sends events.
TEST(PLT_Service, SendEventsAndTruth) {
  PLT_Service service(nullptr, "urn:x:service:Y:1", "id");
  ASSERT_EQ(service.SetSCPDXML(Scpd(
                "<action><name>A</name></action>",
                "<stateVariable><name>Default</name><dataType>string</dataType></stateVariable>" +
                    Variable("Quiet", "string") + Variable("Loud", "string", "", "YES"))),
            NPT_SUCCESS);
  EXPECT_TRUE(
      service.FindStateVariable("Default")->IsSendingEvents());  // the architecture's default
  EXPECT_FALSE(service.FindStateVariable("Quiet")->IsSendingEvents());
  EXPECT_TRUE(service.FindStateVariable("Loud")->IsSendingEvents());
  // The same service type with "Quiet" as its sole variable: with nothing to send events, it is
  // not subscribable.
  PLT_Service quiet(nullptr, "urn:x:service:Y:1", "id");
  ASSERT_EQ(quiet.SetSCPDXML(Scpd("<action><name>A</name></action>", Variable("Quiet", "string"))),
            NPT_SUCCESS);
  EXPECT_FALSE(quiet.IsSubscribable());

  // The accepted words match in any case, but the text is not trimmed: "1" is true and " 1" is
  // not. Anything else, such as "on" or an empty string, is false.
  for (const char* yes : {"1", "true", "TRUE", "Yes", "yes"})
    EXPECT_TRUE(PLT_Service::IsTrue(yes)) << yes;
  for (const char* no : {"0", "false", "no", "", " 1", "on"})
    EXPECT_FALSE(PLT_Service::IsTrue(no)) << no;
}

// What one service description may declare is bounded: at each bound it is
// read (variables found by name in any case, arguments tied to theirs); one
// beyond is refused, naming the bound, and the service keeps what it had.
TEST(PLT_Service, DeclarationsAreBounded) {
  // `actions` actions of `each` arguments (argument j of an action relates
  // to variable j), and `variables` state variables.
  const auto scpd = [](size_t actions, size_t each, size_t variables) {
    // With scpd(1, 2, 3) this gives action A0 with arguments X0 and X1 related to V0 and V1, and a
    // table of V0, V1 and V2.
    std::string actionList, table;
    for (size_t a = 0; a < actions; ++a) {
      actionList += "<action><name>A" + std::to_string(a) + "</name><argumentList>";
      for (size_t j = 0; j < each; ++j)
        actionList += Argument("X" + std::to_string(j), "in", "V" + std::to_string(j));
      actionList += "</argumentList></action>";
    }
    for (size_t v = 0; v < variables; ++v) table += Variable("V" + std::to_string(v), "string");
    return Scpd(actionList, table);
  };
  // 2048 / 256 = 8 arguments for each action, so the first row reaches both bounds exactly. The
  // last row has 255 actions of 9 arguments, 2295 in all: past the argument bound while still
  // below the action bound.
  const size_t each = PLT_Service::kMaxArguments / PLT_Service::kMaxActions;
  struct Row {
    const char* name;
    std::string xml;
    const char* refusal;  // null: read
  } rows[] = {
      {"every bound reached", scpd(PLT_Service::kMaxActions, each, PLT_Service::kMaxStateVariables),
       nullptr},
      {"one state variable more", scpd(1, 1, PLT_Service::kMaxStateVariables + 1),
       "more than 1024 state variables"},
      {"one action more", scpd(PLT_Service::kMaxActions + 1, 1, 1), "more than 256 actions"},
      {"one argument more", scpd(PLT_Service::kMaxActions - 1, each + 1, each + 1),
       "more than 2048 arguments"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PLT_Service service(nullptr, "urn:x:service:Y:1", "id");
    // Gives the service three actions to keep when the row's description is refused.
    ASSERT_EQ(service.SetSCPDXML(testdata::AVTransportScpd()), NPT_SUCCESS);
    std::string refusal;
    const NPT_Result result = service.SetSCPDXML(row.xml, &refusal);
    if (row.refusal) {
      EXPECT_EQ(result, NPT_ERROR_OUT_OF_RANGE);
      // The whole text is compared, so changing a bound also means changing the number written in
      // its row.
      EXPECT_EQ(refusal, row.refusal);
      EXPECT_EQ(service.GetActionDescs().size(), 3u);
      // The checks below hold just for the description that was read.
      continue;
    }
    ASSERT_EQ(result, NPT_SUCCESS) << refusal;
    EXPECT_EQ(service.GetActionDescs().size(), PLT_Service::kMaxActions);
    EXPECT_EQ(service.GetStateVariables().size(), PLT_Service::kMaxStateVariables);
    // Names count from 0, so V1023 is the last of the 1024 variables. Asking in lower case shows
    // that case is ignored in a full table too.
    const auto* last = service.FindStateVariable("v1023");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->GetName(), "V1023");
    const PLT_ActionDesc* action = service.FindActionDesc("A255");
    ASSERT_NE(action, nullptr);
    // The last action still has all its arguments, and its final one, X7, is tied to V7.
    ASSERT_EQ(action->GetArgumentDescs().size(), each);
    EXPECT_EQ(action->GetArgumentDescs().back().GetStateVariable(),
              service.FindStateVariable("V" + std::to_string(each - 1)));
  }
}

// A name declared twice (in another case too) is found as first declared.
TEST(PLT_Service, TheFirstDeclarationOfANameIsFound) {
  PLT_Service service(nullptr, "urn:x:service:Y:1", "id");
  // "Volume" is declared three times, once in lower case, each with its own data type, so the type
  // found tells which declaration won.
  ASSERT_EQ(service.SetSCPDXML(Scpd("<action><name>A</name><argumentList>" +
                                        Argument("X", "in", "Volume") + "</argumentList></action>",
                                    Variable("Volume", "ui2") + Variable("volume", "string") +
                                        Variable("Volume", "i4"))),
            NPT_SUCCESS);
  // "VOLUME" is spelled like none of the declarations, so no exact match can decide the choice;
  // the first one, of type ui2, must be returned.
  const PLT_StateVariable* found = service.FindStateVariable("VOLUME");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetDataType(), "ui2");
  // Tying an argument to its variable follows the same rule as the lookup, so both lead to the
  // same object.
  EXPECT_EQ(service.FindActionDesc("A")->GetArgumentDescs()[0].GetStateVariable(), found);
}

}  // namespace
}  // namespace kst::upnp
