/*
 * Checks the relay helpers that need no socket or session: what is taken from the network, what is
 * sent, and how long a reconnect waits. Tests with several cases walk a table of inputs and
 * expected answers, and a failure prints the input it came from. Received text, hosts and
 * endpoints are refused by a false or empty result, which the tests read directly. No state passes
 * between the tests, so their order is free.
 */
#include "drivers/relay/OONMessages.h"

#include <gtest/gtest.h>

#include "drivers/relay/OONConnection.h"

namespace kst {
namespace {

TEST(OONMessagesTest, ReceivedTextIsBoundedInSizeAndDepth) {
  // Seventeen arrays, one inside the other; the row that wraps them in an object reaches depth 18
  // and is refused.
  const std::string deep = std::string(17, '[') + std::string(17, ']');
  // Brackets inside a string are text, not nesting, so forty of them still parse. The last row
  // puts an escaped quote before its brackets: a depth count that took it for the string's end
  // would refuse the text.
  const std::string deepButQuoted = R"({"a":")" + std::string(40, '[') + R"("})";
  struct Row {
    std::string text;
    bool parsed;
  } rows[] = {
      {R"({"PEER":{"connection":"c1","roles":["player"]},"SESSION_ID":"S1"})", true},
      {"not json", false},
      {"[1,2]", false},
      {"\"text\"", false},
      {"{\"a\":" + deep + "}", false},
      {deepButQuoted, true},
      {"{\"a\":\"" + std::string(oon::kMaxMessageBytes, 'x') + "\"}", false},
      {"{\"a\":\"\\\"[[[[[[[[[[[[[[[[[[[[\"}", true},
  };
  // One row is eight bytes over kMaxMessageBytes, so a failure prints just the first 80
  // characters.
  for (const auto& row : rows)
    EXPECT_EQ(oon::parseObject(row.text).has_value(), row.parsed) << row.text.substr(0, 80);
}

// Public addresses pass as well as private ones. The whole text must be four numbers: a trailing
// space or a missing part is refused, as are names and IPv6.
TEST(OONMessagesTest, PeerHostIsOnlyALiteralUnicastIPv4Address) {
  struct Row {
    const char* host;
    bool ok;
  } rows[] = {{"192.168.1.20", true}, {"10.0.0.5", true},         {"8.8.8.8", true},
              {"tv.example", false},  {"127.0.0.1", false},       {"0.0.0.0", false},
              {"224.0.0.251", false}, {"239.255.255.250", false}, {"255.255.255.255", false},
              {"::1", false},         {"fe80::1", false},         {"", false},
              {"192.168.1", false},   {"192.168.1.20 ", false},   {"0.1.2.3", false}};
  for (const auto& row : rows) EXPECT_EQ(oon::isAcceptablePeerHost(row.host), row.ok) << row.host;
}

// The number, the string "1" and true all count as one, but the string "true" does not. Null and
// an array answer false rather than throw.
TEST(OONMessagesTest, RotateOnDeviceIsExactlyOne) {
  using nlohmann::json;
  struct Row {
    json value;
    bool one;
  } rows[] = {{1, true},       {"1", true},   {true, true},          {1.0, true}, {2, false},
              {"true", false}, {0, false},    {false, false},        {"", false}, {json(), false},
              {"2", false},    {"-1", false}, {json::array(), false}};
  for (const auto& row : rows)
    EXPECT_EQ(oon::integerValueIsOne(row.value), row.one) << row.value.dump();
}

TEST(OONMessagesTest, OnlyWssEndpointsAreTaken) {
  struct Row {
    const char* url;
    bool ok;
    // Compared for accepted rows alone. Without a port the URL gets 443, without a path "/", and a
    // query stays in the target.
    const char* host;
    const char* port;
    const char* target;
  } rows[] = {
      {"wss://relay.example.com/ws", true, "relay.example.com", "443", "/ws"},
      {"wss://localhost:8443", true, "localhost", "8443", "/"},
      {"wss://relay.example.com/ws?x=1", true, "relay.example.com", "443", "/ws?x=1"},
      {"ws://relay.example.com/ws", false, "", "", ""},
      {"https://relay.example.com/", false, "", "", ""},
      {"wss:///nohost", false, "", "", ""},
      {"wss://user:pw@relay.example.com/", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& row : rows) {
    auto e = oon::parseEndpoint(row.url);
    ASSERT_EQ(e.has_value(), row.ok) << row.url;
    if (!e) continue;
    EXPECT_EQ(e->host, row.host);
    EXPECT_EQ(e->port, row.port);
    EXPECT_EQ(e->target, row.target);
  }
}

TEST(OONMessagesTest, ControlMessagesCarryANumericZeroSequence) {
  const auto m = oon::sendMessage("c1", "SEEK_95", "PLAYBACKCONTROL");
  // The JSON library sorts object keys by name, so the whole text can be compared. The zero is a
  // number, not "0".
  EXPECT_EQ(
      oon::compact(m),
      R"({"action":"send","content":"SEEK_95","contenttype":"PLAYBACKCONTROL","peer":"c1","sequencenumber":0})");
  EXPECT_EQ(oon::compact(oon::connectMessage("S1")),
            R"({"action":"connect","message":{"roles":["observer","sender"],"session":"S1"}})");
}

// Attempts count from 1 and the wait is 1000 ms doubled attempt - 1 times: the sixth gives 32000,
// the seventh would give 64000 and is held at 60000. Attempt 100 shows the cap holds where plain
// doubling would overflow 64 bits.
TEST(OONMessagesTest, ReconnectsBackOffFromOneSecondDoublingToAMinute) {
  const std::pair<int, int64_t> rows[] = {{1, 1000},  {2, 2000},  {3, 4000},
                                          {4, 8000},  {5, 16000}, {6, 32000},
                                          {7, 60000}, {8, 60000}, {100, 60000}};
  for (const auto& [attempt, ms] : rows)
    EXPECT_EQ(OONConnection::retryDelayMs(attempt), ms) << attempt;
}

}  // namespace
}  // namespace kst
