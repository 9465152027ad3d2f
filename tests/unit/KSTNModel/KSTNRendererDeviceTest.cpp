/*
 * Checks the device records of the renderer model: a plain record with its defaults and derived
 * fields, the DIAL record copied from one, the description read from a data source, and the list
 * that orders devices and holds a current index. Most tests build a new record, set one or two
 * inputs and compare the getters, often row by row from a table. The provider of the current
 * device is static, so the test that installs one must take it out again.
 */
#include <gtest/gtest.h>

#include "KSTNModel/DialDevice.h"
#include "KSTNModel/KSTNRendererDevice.h"
#include "KSTNModel/KSTNRendererDeviceDescription.h"
#include "KSTNModel/KSTNRendererDeviceList.h"
#include "support/TestEnvironment.h"

namespace kst {
namespace {

using Device = KSTNRendererDevice;

TEST(KSTNRendererDeviceTest, FreshRecordHasTheDefaults) {
  Device d;
  EXPECT_FALSE(d.friendlyName());
  EXPECT_FALSE(d.alias());
  // The vectors hold pointers, so this passes only if codecWithServerString hands out the same
  // object for the same string.
  EXPECT_EQ(d.supportedCodecs(),
            std::vector<const KSTNCodec*>{KSTNCodec::codecWithServerString("0/0/0")});
  EXPECT_EQ(d.resolution(), "");
  EXPECT_EQ(d.maxDLNAURLLength(), 5000);
  EXPECT_EQ(d.connectionPermissionState(), KSTNConnectionPermissionStateNotAsked);
  EXPECT_FALSE(d.supportsNativeHLS());
  EXPECT_FALSE(d.needsProxy());
  EXPECT_TRUE(d.isActive());
  EXPECT_FALSE(d.supportsNativePlayer());
  EXPECT_EQ(d.deviceType(), KSTNPlayerDevice::kDeviceTypeRenderer);
  EXPECT_EQ(d.mrType(), KSTNMediaRendererTypeDLNA);
  // An empty optional passes EXPECT_FALSE but does not equal false, so the comparison checks for a
  // given answer and not for a missing one.
  EXPECT_EQ(d.isIOSDevice(), false);
  EXPECT_EQ(d.matchesUUID("x"), false);  // answered: no uuid matches nothing
  // Optional operations the base record does not answer.
  EXPECT_FALSE(d.isConnected());
  EXPECT_FALSE(d.requestNativePlayerInstallation());

  // The stored flags are kept but the base getters do not read them.
  d.setIsActive(false);
  d.setMrType(7);
  EXPECT_TRUE(d.isActive());
  EXPECT_EQ(d.mrType(), KSTNMediaRendererTypeDLNA);
}

TEST(KSTNRendererDeviceTest, DesignatedInitialiserDerivesHostAndShortName) {
  // The arguments are friendly name, model name, model number, location, uuid and icon URL. The
  // host is cut out of the location, without port 7676 and the path.
  Device d("Living Room TV", "UE40ES6100", "1.0", "http://192.168.1.20:7676/dmr", "5b7c-11",
           "http://192.168.1.20/i.png");
  EXPECT_EQ(d.shortName(), "Living");
  EXPECT_EQ(d.name(), "Living Room TV");
  EXPECT_EQ(d.host(), "192.168.1.20");
  EXPECT_EQ(d.iconURL(), "http://192.168.1.20/i.png");
  EXPECT_TRUE(d.supportsNativeHLS());  // the stored part is set by this initialiser
  EXPECT_EQ(d.matchesUUID("5b7c-11"), true);
  // Differs from the stored uuid in the last character only, so a match on a common prefix would
  // fail here.
  EXPECT_EQ(d.matchesUUID("5b7c-12"), false);

  // The uuid iOS is the one input given, and it alone makes the record local and an iOS device.
  Device local(std::nullopt, std::nullopt, std::nullopt, std::nullopt, "iOS", std::nullopt);
  EXPECT_EQ(local.mrType(), KSTNMediaRendererTypeLocal);
  EXPECT_EQ(local.isIOSDevice(), true);
}

TEST(KSTNRendererDeviceTest, LocationAndFriendlyNameDeriveTheirFields) {
  struct {
    std::optional<std::string> location, host;
  } hosts[] = {
      {"http://10.0.0.5:49152/description.xml", "10.0.0.5"},
      {"https://tv.local/d.xml", "tv.local"},
      {"http://[fe80::1]:8080/d.xml", "fe80::1"},
      {"http://user:pw@10.1.1.1/", "10.1.1.1"},
      {"not a url", std::nullopt},
      {"file:///tmp/x", std::nullopt},  // no host
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : hosts) {
    Device d;
    // The old value tells two outcomes apart: a location without a host clears the field, while a
    // missing location leaves it as it was.
    d.setHost("stale");
    d.setLocation(c.location);
    EXPECT_EQ(d.host(), c.location ? c.host : std::optional<std::string>("stale"))
        << c.location.value_or("(none)");
  }
  // The short name is the text before the first white space, and a tab counts as well as a space.
  // A leading space therefore gives an empty short name, not the first word.
  struct {
    std::string name, shortName;
  } names[] = {{"Living Room TV", "Living"},
               {"Bravia", "Bravia"},
               {" Leading", ""},
               {"Tab\tSeparated", "Tab"},
               {"", ""}};
  for (const auto& c : names) {
    Device d;
    d.setFriendlyName(c.name);
    EXPECT_EQ(d.shortName(), c.shortName) << c.name;
  }
}

TEST(KSTNRendererDeviceTest, ProxyHlsAndUrlLengthRules) {
  // Tizen in productCap, in either letter case shown, goes before the alias and the stored flag:
  // no proxy, native HLS and the short URL limit of 255. The second row proves this for the flag,
  // which is stored as true and still answered as false.
  struct Case {
    std::optional<std::string> productCap, alias;
    // The two XBMC rows differ in this flag alone and return it unchanged, because no alias rule
    // applies to them. The TV aliases below FIRETVDIAL turn a stored false into true.
    bool storedProxy;
    bool needsProxy, nativeHLS;
    int32_t maxURL;
  } cases[] = {
      {"Tizen", "SamsungTV", false, false, true, 255},
      {"Resolution,TIZEN2.4", std::nullopt, true, false, true, 255},
      {std::nullopt, "FireTV", false, false, true, 5000},
      {std::nullopt, "FIRETVDIAL", true, false, false,
       5000},  // equality for HLS, containment for the proxy
      {std::nullopt, "SamsungTVNative", false, true, false, 5000},
      {std::nullopt, "sharptv", false, true, false, 5000},
      {"", "LGDLNATV", false, true, false, 5000},
      {std::nullopt, "XBMC", false, false, false, 5000},
      {std::nullopt, "XBMC", true, true, false, 5000},
      {std::nullopt, std::nullopt, false, false, false, 5000},
  };
  for (const auto& c : cases) {
    // Must be the default constructor: it leaves the stored HLS part off, so a true answer comes
    // from the rules. The longer constructor sets that part and would hide them.
    Device d;
    d.setProductCap(c.productCap);
    d.setAlias(c.alias);
    d.setNeedsProxy(c.storedProxy);
    const std::string label = c.productCap.value_or("-") + "/" + c.alias.value_or("-");
    EXPECT_EQ(d.needsProxy(), c.needsProxy) << label;
    EXPECT_EQ(d.supportsNativeHLS(), c.nativeHLS) << label;
    EXPECT_EQ(d.maxDLNAURLLength(), c.maxURL) << label;
  }
}

TEST(KSTNRendererDeviceTest, DescriptionDictOfAFreshAndAFilledRecord) {
  Device fresh;
  const auto d = fresh.descriptionDict();
  ASSERT_EQ(d.size(), 21u);
  for (const auto& [key, value] : d.items()) {
    // Flags and numbers are written as text too, so a reader of the dump has to convert them back.
    ASSERT_TRUE(value.is_string()) << key;
    if (key == "class") {
      EXPECT_EQ(value, "KSTNRendererDevice");
    } else if (key == "resolution") {
      EXPECT_EQ(value, "");
    } else if (key == "priority") {
      EXPECT_EQ(value, "0");
    } else if (key == "needsProxy" || key == "useRenderingControlService" ||
               key == "canControlVolume" || key == "canMute" || key == "hasReceivedServicesData") {
      EXPECT_EQ(value, "no") << key;
    } else {
      EXPECT_EQ(value, "nil") << key;
    }
  }
  // The record has setters for these three, but the dump leaves their keys out instead of writing
  // nil.
  for (const char* notWritten : {"manufacturerURL", "productCap", "applicationURL"})
    EXPECT_FALSE(d.contains(notWritten));

  Device filled("Den", "KD-55X", std::nullopt, "http://10.0.0.9/d.xml", "u1", std::nullopt);
  filled.setAlias("SonyTV");
  // The largest unsigned 64-bit value; formatted through a signed type it would come out as -1.
  filled.setPriority(18446744073709551615ull);
  filled.setCanMute(true);
  const auto f = filled.descriptionDict();
  // The dictionary is const, and operator[] of a const nlohmann object requires the key to exist,
  // so read only keys that the dump writes.
  EXPECT_EQ(f["host"], "10.0.0.9");
  EXPECT_EQ(f["name"], "Den");
  EXPECT_EQ(f["priority"], "18446744073709551615");
  EXPECT_EQ(f["needsProxy"], "yes");  // the rule's answer, not the stored flag
  EXPECT_EQ(f["canMute"], "yes");
  EXPECT_EQ(f["modelNumber"], "nil");

  // This text has its own conventions: a missing field is (null) and not nil, and the uuid and
  // location stand without quotes.
  EXPECT_EQ(filled.description(),
            "KSTNRendererDevice {friendlyName=\"Den\", modelName=\"KD-55X\", UUID=u1, "
            "location=http://10.0.0.9/d.xml, "
            "manufacturer=\"(null)\", manufacturerURL=\"(null)\", modelURL=\"(null)\"}");
}

TEST(KSTNRendererDeviceTest, NilPlaceholderRoundTrip) {
  EXPECT_EQ(Device::nullToString(std::nullopt), "nil");
  EXPECT_EQ(Device::nullToString("x"), "x");
  // The match is exact, so Nil stays ordinary text, whereas a field whose real text is nil reads
  // back as missing.
  EXPECT_EQ(Device::nilOrString("nil"), std::nullopt);
  EXPECT_EQ(Device::nilOrString("Nil"), "Nil");
  EXPECT_EQ(Device::nilOrString(std::nullopt), std::nullopt);
}

TEST(KSTNRendererDeviceTest, ConnectionPermissionStateIsObservable) {
  Device d;
  std::vector<std::pair<int32_t, int32_t>> seen;
  // The callback writes to seen through a reference; seen is declared before sub and so outlives
  // it.
  auto sub = d.connectionPermissionStateObservable().observe(
      [&](int32_t now, int32_t old) { seen.emplace_back(now, old); });
  d.setConnectionPermissionState(KSTNConnectionPermissionStateNotAllowed);
  d.setConnectionPermissionState(KSTNConnectionPermissionStateAllowed);
  // Each pair is the new value, then the old one: from NotAsked (4) to NotAllowed (1), then from
  // there to Allowed (0).
  EXPECT_EQ(seen, (std::vector<std::pair<int32_t, int32_t>>{{1, 4}, {0, 1}}));
}

TEST(KSTNRendererDeviceTest, CurrentDeviceComesFromTheInstalledProvider) {
  EXPECT_EQ(Device::currentDevice(), nullptr);
  auto device = std::make_shared<Device>();
  // The lambda holds its own shared pointer, so the provider keeps the device alive for as long as
  // it is installed.
  Device::setCurrentDeviceProvider([device] { return device; });
  EXPECT_EQ(Device::currentDevice(), device);
  // Without this reset, later tests in the same process would still be given this device.
  Device::setCurrentDeviceProvider(nullptr);
  EXPECT_EQ(Device::currentDevice(), nullptr);
}

// Counts every callback in one number, as the test only has to show that none arrives.
struct RecordingDelegate : DialDeviceDelegate {
  void dialDeviceDetected(const std::shared_ptr<DialDevice>&, bool) override { ++calls; }
  void dialDeviceDidBecomeActive(const std::shared_ptr<DialDevice>&) override { ++calls; }
  void dialDeviceRemoved(const std::shared_ptr<DialDevice>&) override { ++calls; }
  int calls = 0;
};

TEST(DialDeviceTest, CopiesTheSourceAndAssignsItsAlias) {
  // An Amazon device with AFT in its model name, at the start or further in, becomes FIRETVDIAL.
  // The manufacturer is compared with its letter case: amazon falls back to DIAL, as does a
  // missing manufacturer or model.
  struct {
    std::optional<std::string> manufacturer, modelName;
    const char* alias;
  } cases[] = {
      {"Amazon", "AFTMM", "FIRETVDIAL"}, {"Amazon", "Fire AFTSSS TV", "FIRETVDIAL"},
      {"amazon", "AFTMM", "DIAL"},       {"Amazon", "Echo Show", "DIAL"},
      {"Amazon", std::nullopt, "DIAL"},  {std::nullopt, std::nullopt, "DIAL"},
  };
  auto delegate = std::make_shared<RecordingDelegate>();
  for (const auto& c : cases) {
    Device source("Fire Stick", c.modelName, "2", "http://10.0.0.7:60000/upnp/dev/desc", "dial-1",
                  "http://i/icon.png");
    source.setManufacturer(c.manufacturer);
    source.setManufacturerURL("http://www.amazon.com");
    source.setModelURL("http://www.amazon.com/ft");
    source.setModelDescription("Fire TV");
    source.setApplicationURL("http://10.0.0.7:60000/apps/");
    DialDevice dial(source, delegate, "com.kestrovia.receiver");
    EXPECT_EQ(dial.alias(), c.alias)
        << c.manufacturer.value_or("-") << "/" << c.modelName.value_or("-");
    EXPECT_EQ(dial.mrType(), KSTNMediaRendererTypeReceiverApp);
    EXPECT_EQ(dial.isIOSDevice(), false);
    // Unlike the base getter, which answers true whatever is stored, this one follows
    // setIsActiveDialDevice and starts as false.
    EXPECT_FALSE(dial.isActive());
    // The source has an icon, but the copy does not take it over.
    EXPECT_FALSE(dial.iconURL());
    EXPECT_EQ(dial.url(), "http://10.0.0.7:60000/upnp/dev/desc");
    EXPECT_EQ(dial.ipAddress(), "10.0.0.7");
    EXPECT_EQ(dial.host(), "10.0.0.7");
    EXPECT_EQ(dial.appUrl(), "http://10.0.0.7:60000/apps/");
    EXPECT_EQ(dial.dialAppName(), "com.kestrovia.receiver");
    EXPECT_EQ(dial.uuid(), "dial-1");
    EXPECT_EQ(dial.modelURL(), "http://www.amazon.com/ft");
    EXPECT_EQ(dial.manufacturerURL(), "http://www.amazon.com");
    EXPECT_EQ(dial.modelDescription(), "Fire TV");
    // The device refers to its delegate weakly, so the owner has to keep the delegate alive; here
    // the test does.
    EXPECT_EQ(dial.delegate().lock(), delegate);
  }
  EXPECT_EQ(delegate->calls, 0);  // the device never calls its delegate

  Device source("TV", "M", std::nullopt, "http://10.0.0.8/d", "u", std::nullopt);
  DialDevice dial(source, {}, "app");
  dial.setIsActiveDialDevice(true);
  EXPECT_TRUE(dial.isActive());
  // The fields of the base record are nested under super, next to the two of the DIAL record. The
  // class name in there is still DialDevice, the real type of the object.
  const auto d = dial.descriptionDict();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d["url"], "http://10.0.0.8/d");
  EXPECT_EQ(d["isActiveDialDevice"], "yes");
  EXPECT_EQ(d["super"]["class"], "DialDevice");
  EXPECT_EQ(d["super"]["alias"], "DIAL");
  EXPECT_EQ(d["super"]["iconURL"], "nil");

  // No URL can be parsed from this location, so the dump writes the placeholder for url.
  Device noURL("TV", "M", std::nullopt, "::garbage::", "u", std::nullopt);
  EXPECT_EQ(DialDevice(noURL, {}, "app").descriptionDict()["url"], "nil");
}

class FakeDeviceData : public DeviceDataSource {
 public:
  std::string uuid() const override { return "4d696e69-444c-164e-9d41-b827eb"; }
  std::string deviceType() const override { return "urn:schemas-upnp-org:device:MediaRenderer:1"; }
  std::string friendlyName() const override { return "Caf\xC3\xA9 TV"; }
  std::string modelDescription() const override { return "renderer"; }
  std::string modelName() const override { return "gmediarender"; }
  std::string modelNumber() const override { return number; }
  std::string modelURL() const override { return "http://example.org/m"; }
  std::string manufacturer() const override { return "Kestrovia test"; }
  std::vector<std::string> serviceTypes() const override {
    return {"urn:schemas-upnp-org:service:ConnectionManager:1",
            "urn:schemas-upnp-org:service:AVTransport:1"};
  }
  std::string screenResolution() const override { return "*"; }
  std::string productCap() const override { return ""; }
  std::string dialApplicationURL() const override { return ""; }
  // Open to the test, which first leaves it empty to get the fallback 0 and then sets 7.
  std::string number = "";
};

TEST(KSTNRendererDeviceDescriptionTest, ReadsTheRecordAndKeepsServiceOrder) {
  FakeDeviceData data;
  KSTNRendererDeviceDescription description(data);
  EXPECT_EQ(description.uuid(), data.uuid());
  EXPECT_EQ(description.deviceType(), data.deviceType());
  EXPECT_EQ(description.friendlyName(), "Caf\xC3\xA9 TV");
  EXPECT_EQ(description.getModelNumber(), "0");  // empty model number
  EXPECT_EQ(description.services(), data.serviceTypes());
  EXPECT_TRUE(description.supportedFormats().empty());
  // The formats do not come from the data source: they start empty and are filled in afterwards.
  description.setSupportedFormats({"http-get:*:video/mp4:*"});
  EXPECT_EQ(description.supportedFormats(), std::vector<std::string>{"http-get:*:video/mp4:*"});
  data.number = "7";
  EXPECT_EQ(KSTNRendererDeviceDescription(data).getModelNumber(), "7");
}

// A null name leaves the friendly name missing, which the list treats in its own way, and not
// merely empty.
std::shared_ptr<Device> named(const char* name, const char* uuid, uint64_t priority = 0) {
  auto d = std::make_shared<Device>();
  if (name) d->setFriendlyName(name);
  d->setUuid(uuid);
  d->setPriority(priority);
  return d;
}

// Returns the order of the list as uuids. The stop flag is left alone, so the walk reaches the
// end.
std::vector<std::string> uuids(const KSTNRendererDeviceList& list) {
  std::vector<std::string> out;
  list.enumerateUsingBlock(
      [&](const auto& d, uint64_t, bool&) { out.push_back(d->uuid().value_or("?")); });
  return out;
}

// Higher priorities come first. Within one priority a new device passes those with its own name
// and stops before the first other name: Y/2 goes before X/1 to index 0, then Y/3 passes Y/2 and
// lands at 1.
TEST(KSTNRendererDeviceListTest, InsertsByPriorityThenBeforeTheFirstOtherName) {
  KSTNRendererDeviceList list;
  EXPECT_EQ(list.addDevice(named("X", "1")), 0);
  EXPECT_EQ(list.addDevice(named("Y", "2")), 0);
  EXPECT_EQ(list.addDevice(named("Y", "3")), 1);
  EXPECT_EQ(list.addDevice(named("Z", "4", 1)), 0);
  EXPECT_EQ(uuids(list), (std::vector<std::string>{"4", "2", "3", "1"}));
  // A missing name counts as the same as any: it goes past its whole group.
  EXPECT_EQ(list.addDevice(named(nullptr, "5")), 4);
  // Priorities compare unsigned.
  EXPECT_EQ(list.addDevice(named("W", "6", UINT64_MAX)), 0);
  EXPECT_EQ(list.count(), 6u);
}

TEST(KSTNRendererDeviceListTest, LookupsRemovalsAndTheCurrentIndex) {
  KSTNRendererDeviceList list;
  list.addDevice(named("A", "a"));
  list.addDevice(named("B", "b"));  // order: b, a
  EXPECT_EQ(list.indexOfDeviceWithUUID("a"), 1);
  EXPECT_EQ(list.indexOfDeviceWithUUID("zz"), -1);
  EXPECT_EQ(list.deviceAtIndex(-1), nullptr);
  EXPECT_EQ(list.deviceAtIndex(2), nullptr);
  EXPECT_EQ(list.deviceAtIndex(0)->uuid(), "b");

  // -1 stands for no current device.
  EXPECT_EQ(list.getCurrentDeviceIndex(), -1);
  EXPECT_FALSE(list.setCurrentDeviceIndex(-1));  // already current
  EXPECT_FALSE(list.setCurrentDeviceIndex(2));   // count
  EXPECT_FALSE(list.setCurrentDeviceIndex(-2));
  // The setters return true only when the index changes, so choosing the same device again or an
  // unknown uuid gives false.
  EXPECT_TRUE(list.setCurrentDeviceWithUUID("a"));
  EXPECT_EQ(list.getCurrentDeviceIndex(), 1);
  EXPECT_FALSE(list.setCurrentDeviceIndex(1));
  EXPECT_FALSE(list.setCurrentDeviceWithUUID("zz"));
  EXPECT_TRUE(list.setCurrentDevice(*list.deviceAtIndex(0)));
  // -1 is accepted here because a device was current; it is the one negative index that can be
  // set.
  EXPECT_TRUE(list.setCurrentDeviceIndex(-1));
  EXPECT_EQ(list.getCurrentDeviceIndex(), -1);

  list.setCurrentDeviceIndex(1);
  EXPECT_EQ(list.removeDeviceWithUUID("zz"), -1);
  // An index past the end is ignored and the list keeps both devices.
  list.removeDeviceAtIndex(5);
  EXPECT_EQ(list.count(), 2u);
  // Returns the index the device had, or -1 for an unknown uuid as above.
  EXPECT_EQ(list.removeDeviceWithUUID("b"), 0);
  EXPECT_EQ(list.getCurrentDeviceIndex(), 1);  // the list leaves the index to its owner
  EXPECT_EQ(uuids(list), std::vector<std::string>{"a"});

  int visited = 0;
  list.addDevice(named("C", "c"));
  list.enumerateUsingBlock([&](const auto&, uint64_t, bool& stop) {
    ++visited;
    stop = true;
  });
  EXPECT_EQ(visited, 1);
  // Clearing does reset the current index, in contrast to removing a single device.
  list.clear();
  EXPECT_EQ(list.count(), 0u);
  EXPECT_EQ(list.getCurrentDeviceIndex(), -1);
}

}  // namespace
}  // namespace kst
