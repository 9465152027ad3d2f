// The discovery service's remembered renderers: later entries win, devices
// without a location are not kept, the list is capped and written to the
// settings store as it changes.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace kst
