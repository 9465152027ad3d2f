// The discovery service's remembered renderers: later entries win, devices
// without a location are not kept, the list is capped and written to the
// settings store as it changes.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "KSTNDLNA/Control/KSTNMediaControllerWrapper.h"
#include "KSTNDLNA/Control/KSTNUPnPServiceWrapper.h"
#include "platform/Settings.h"

namespace kst {
namespace {

TEST(RememberedDevices, LaterEntriesWinAndTheListIsCappedAndStored) {
  Settings::standard().remove(KSTNUPnPServiceWrapper::kKnownDevicesKey);
  KSTNUPnPServiceWrapper service;  // never started: nothing goes on the wire
  service.rememberUPnPDeviceWithUUID("u1", "http://10.0.0.1:1/a.xml", "M1", "First");
  service.rememberUPnPDeviceWithUUID("u1", "http://10.0.0.1:1/b.xml", "M2", "Second");
  service.rememberUPnPDeviceWithUUID("relay", std::nullopt, "M", "No location");
  service.rememberUPnPDeviceWithUUID(std::nullopt, "http://10.0.0.1:1/c.xml", "M", "No UUID");
  auto remembered = service.rememberedDevices();
  ASSERT_EQ(remembered.size(), 1u);
  EXPECT_EQ(remembered["u1"]["Location"], "http://10.0.0.1:1/b.xml");
  EXPECT_EQ(remembered["u1"]["ModelName"], "M2");
  EXPECT_EQ(remembered["u1"]["FriendlyName"], "Second");
  // Written as it changes, not only at a stop that may never come.
  auto stored = Settings::standard().object(KSTNUPnPServiceWrapper::kKnownDevicesKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["u1"]["Location"], "http://10.0.0.1:1/b.xml");

  for (size_t i = 0; i < KSTNUPnPServiceWrapper::kMaxRememberedDevices + 3; ++i)
    service.rememberUPnPDeviceWithUUID("n" + std::to_string(i),
                                       "http://10.0.0.2:1/" + std::to_string(i) + ".xml", "M", "N");
  remembered = service.rememberedDevices();
  EXPECT_EQ(remembered.size(), KSTNUPnPServiceWrapper::kMaxRememberedDevices);
  // The oldest went first: u1, then n0 to n2.
  EXPECT_FALSE(remembered.contains("u1"));
  EXPECT_FALSE(remembered.contains("n2"));
  EXPECT_TRUE(remembered.contains("n3"));
  EXPECT_EQ(Settings::standard().object(KSTNUPnPServiceWrapper::kKnownDevicesKey)->size(),
            KSTNUPnPServiceWrapper::kMaxRememberedDevices);
  Settings::standard().remove(KSTNUPnPServiceWrapper::kKnownDevicesKey);
}

TEST(RememberedDevices, AStoredListIsReadAtCreation) {
  Settings::standard().set(
      KSTNUPnPServiceWrapper::kKnownDevicesKey,
      {{"u9",
        {{"Location", "http://10.0.0.9:1/d.xml"}, {"ModelName", "M"}, {"FriendlyName", "TV"}}}});
  KSTNUPnPServiceWrapper service;
  EXPECT_EQ(service.rememberedDevices()["u9"]["Location"], "http://10.0.0.9:1/d.xml");
  Settings::standard().remove(KSTNUPnPServiceWrapper::kKnownDevicesKey);
}

// The TV is 10.0.0.1 (and 10.0.0.2 after a move: one link-layer address);
// a hostile machine is 10.0.0.66; 10.0.1.x are machines of one device each.
std::string machineOf(std::string_view ip) {
  static const std::map<std::string, std::string, std::less<>> machines = {
      {"10.0.0.1", "ll:02:00:00:00:00:7e"},
      {"10.0.0.2", "ll:02:00:00:00:00:7e"},
      {"10.0.0.66", "ll:02:00:00:00:00:66"}};
  if (auto it = machines.find(ip); it != machines.end()) return it->second;
  return std::string(ip);
}

TEST(RememberedDevices, TheTVsRecordKeepsItsMachineAndAnotherMachineCannotPushItOut) {
  Settings::standard().remove(KSTNUPnPServiceWrapper::kKnownDevicesKey);
  Settings::standard().set(KSTNMediaControllerWrapper::kLastSelectedDeviceUUIDKey, "tv");
  {
    KSTNUPnPServiceWrapper service(machineOf);
    service.rememberUPnPDeviceWithUUID("tv", "http://10.0.0.1:1/tv.xml", "M", "Living Room");
    service.rememberUPnPDeviceWithUUID("other", "http://10.0.1.1:1/d.xml", "M", "Kitchen");
    // A copy listed while the TV was off: the record stays the TV's.
    service.rememberUPnPDeviceWithUUID("tv", "http://10.0.0.66:1/tv.xml", "M", "Living Room");
    auto remembered = service.rememberedDevices();
    EXPECT_EQ(remembered["tv"]["Location"], "http://10.0.0.1:1/tv.xml");
    EXPECT_EQ(remembered["tv"]["Machine"], "ll:02:00:00:00:00:7e");
    // The TV itself at a new address follows.
    service.rememberUPnPDeviceWithUUID("tv", "http://10.0.0.2:1/tv.xml", "M", "Living Room");
    EXPECT_EQ(service.rememberedDevices()["tv"]["Location"], "http://10.0.0.2:1/tv.xml");
    // One machine listing device after device pushes out only its own.
    for (size_t i = 0; i < 2 * KSTNUPnPServiceWrapper::kMaxRememberedDevices; ++i)
      service.rememberUPnPDeviceWithUUID(
          "h" + std::to_string(i), "http://10.0.0.66:1/" + std::to_string(i) + ".xml", "M", "Copy");
    remembered = service.rememberedDevices();
    EXPECT_EQ(remembered.size(), KSTNUPnPServiceWrapper::kMaxRememberedDevices);
    EXPECT_TRUE(remembered.contains("tv"));
    EXPECT_TRUE(remembered.contains("other"));
    EXPECT_FALSE(remembered.contains("h0"));
    EXPECT_TRUE(remembered.contains("h127"));
  }
  // Across a restart of the app, with its machine.
  {
    KSTNUPnPServiceWrapper service(machineOf);
    EXPECT_EQ(service.rememberedDevices()["tv"]["Machine"], "ll:02:00:00:00:00:7e");
    service.rememberUPnPDeviceWithUUID("tv", "http://10.0.0.66:1/tv.xml", "M", "Living Room");
    EXPECT_EQ(service.rememberedDevices()["tv"]["Location"], "http://10.0.0.2:1/tv.xml");
  }
  // Machines of one record each: the oldest goes, the selected TV last.
  Settings::standard().remove(KSTNUPnPServiceWrapper::kKnownDevicesKey);
  KSTNUPnPServiceWrapper service(machineOf);
  service.rememberUPnPDeviceWithUUID("tv", "http://10.0.0.1:1/tv.xml", "M", "Living Room");
  for (size_t i = 0; i < KSTNUPnPServiceWrapper::kMaxRememberedDevices; ++i)
    service.rememberUPnPDeviceWithUUID("d" + std::to_string(i),
                                       "http://10.0.1." + std::to_string(i) + ":1/d.xml", "M", "D");
  const auto remembered = service.rememberedDevices();
  EXPECT_TRUE(remembered.contains("tv"));
  EXPECT_FALSE(remembered.contains("d0"));
  EXPECT_TRUE(remembered.contains("d1"));
  Settings::standard().remove(KSTNUPnPServiceWrapper::kKnownDevicesKey);
  Settings::standard().remove(KSTNMediaControllerWrapper::kLastSelectedDeviceUUIDKey);
}

TEST(RememberedDevices, StoredRecordsAreReadWithinTheBoundAndWithMachinesOfTheirLocationsOnly) {
  // Whatever the settings hold: a machine that is none of its record's
  // location is read as not known (and the TV proving its UUID again mends
  // the record), and the list is read within its bound, the selected TV kept.
  const std::string tvAt = "http://10.0.0.1:1/tv.xml";
  const auto tvRecord = [&](nlohmann::json machine) {
    nlohmann::json record = {{"Location", tvAt}, {"ModelName", "M"}, {"FriendlyName", "TV"}};
    if (!machine.is_null()) record["Machine"] = std::move(machine);
    return nlohmann::json{{"tv", std::move(record)}};
  };
  nlohmann::json many = nlohmann::json::object();
  for (int i = 0; i < 10'000; ++i)
    many["h" + std::to_string(i)] = {{"Location", "http://10.0.0.66:1/" + std::to_string(i)},
                                     {"Machine", "ll:02:00:00:00:00:66"}};
  many.update(tvRecord("ll:02:00:00:00:00:7e"));
  struct Case {
    const char* name;
    nlohmann::json stored;
    size_t records;
    std::optional<std::string> machine;  // the TV's, as read
  };
  const Case cases[] = {
      {"nothing", nlohmann::json::object(), 0, std::nullopt},
      {"not a list", "garbage", 0, std::nullopt},
      {"its link-layer address", tvRecord("ll:02:00:00:00:00:7e"), 1, "ll:02:00:00:00:00:7e"},
      {"its location's address", tvRecord("10.0.0.1"), 1, "10.0.0.1"},
      {"garbage", tvRecord("garbage"), 1, std::nullopt},
      {"not text", tvRecord(42), 1, std::nullopt},
      {"\"ll:\" alone", tvRecord("ll:"), 1, std::nullopt},
      {"another address", tvRecord("10.0.0.9"), 1, std::nullopt},
      {"its address with spaces", tvRecord(" 10.0.0.1 "), 1, std::nullopt},
      {"10,000 records", many, KSTNUPnPServiceWrapper::kMaxRememberedDevices,
       "ll:02:00:00:00:00:7e"},
  };
  Settings::standard().set(KSTNMediaControllerWrapper::kLastSelectedDeviceUUIDKey, "tv");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings::standard().set(KSTNUPnPServiceWrapper::kKnownDevicesKey, c.stored);
    KSTNUPnPServiceWrapper service(machineOf);
    auto remembered = service.rememberedDevices();
    EXPECT_EQ(remembered.size(), c.records);
    if (c.records == 0) continue;
    ASSERT_TRUE(remembered.contains("tv"));
    EXPECT_EQ(remembered["tv"].contains("Machine"), c.machine.has_value());
    if (c.machine) EXPECT_EQ(remembered["tv"]["Machine"], *c.machine);
    // The TV proves its UUID at its location again: its record follows.
    service.rememberUPnPDeviceWithUUID("tv", tvAt, "M", "TV");
    remembered = service.rememberedDevices();
    EXPECT_EQ(remembered["tv"]["Machine"], "ll:02:00:00:00:00:7e");
    EXPECT_LE(remembered.size(), KSTNUPnPServiceWrapper::kMaxRememberedDevices);
  }
  Settings::standard().remove(KSTNUPnPServiceWrapper::kKnownDevicesKey);
  Settings::standard().remove(KSTNMediaControllerWrapper::kLastSelectedDeviceUUIDKey);
}

}  // namespace
}  // namespace kst
