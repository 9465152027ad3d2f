/*
 * Device descriptions are assembled here as XML strings, read by PLT_DeviceData::SetDescription as
 * if fetched from a fixed URL and peer, and checked through the resulting record. The string
 * builders nest: identity and service fragments go into a device body, which description wraps in
 * a root element. Tables cover which descriptions are read or refused and how URLs, texts, leases
 * and icons come out. Further tests cover lookups across embedded devices, the bounds on nesting
 * and counts, and records constructed without a description.
 */
#include "KSTNDLNA/UPnP/PLT_DeviceData.h"

#include <gtest/gtest.h>

#include <functional>

namespace kst::upnp {
namespace {

// The path matters as much as the host: relative URLs resolve against "/dmr/" when the description
// has no usable URLBase. The host equals the peer address in fromPeer.
constexpr const char* kDescUrl = "http://192.168.1.20:49152/dmr/desc.xml";

// The root head goes in front of specVersion, which is where rows place URLBase. The attributes
// begin with a blank because they are joined straight to "<root". The XML declaration is exactly
// 21 characters long, and the document type row cuts it off by that number, so the two have to
// change together.
std::string description(
    const std::string& deviceBody, const std::string& rootHead = "",
    const std::string& rootAttrs = " xmlns=\"urn:schemas-upnp-org:device-1-0\"") {
  return "<?xml version=\"1.0\"?>\n<root" + rootAttrs + ">" + rootHead +
         "<specVersion><major>1</major><minor>0</minor></specVersion><device>" + deviceBody +
         "</device></root>";
}

// Holds the two elements a device cannot do without: the rows that leave out deviceType or UDN are
// refused. With the default, the record's UUID reads "ABC".
std::string identity(const std::string& udn = "uuid:ABC") {
  return "<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType><UDN>" + udn +
         "</UDN>";
}

// Every service gets the same relative SCPDURL and the same event URL, so services differ by type,
// control URL and id. An empty id makes the whole description be refused with
// NPT_ERROR_INVALID_PARAMETERS.
std::string service(const std::string& type, const std::string& control,
                    const std::string& id = "urn:upnp-org:serviceId:X") {
  return "<service><serviceType>" + type + "</serviceType><serviceId>" + id +
         "</serviceId><SCPDURL>scpd.xml</SCPDURL><controlURL>" + control +
         "</controlURL><eventSubURL>/ev</eventSubURL></service>";
}

// The remote address is what replaces a loopback host in URLBase and the host of absolute service
// URLs. The local address is reported back by GetLocalIfaceIp.
NPT_HttpRequestContext fromPeer() {
  NPT_HttpRequestContext context;
  context.remoteAddress = "192.168.1.20";
  context.localAddress = "192.168.1.5";
  return context;
}

struct Case {
  const char* name;
  std::string xml;
  NPT_Result expected;
  // Called when the description was read successfully; rows that expect a refusal leave it null.
  std::function<void(const PLT_DeviceData&)> check;
};

TEST(PLT_DeviceData, DescriptionsAsTheDeviceWritesThem) {
  const std::string longName(1023, 'a');
  const Case cases[] = {
      {"namespaced ProductCap and X_ScreenResolution",
       description(
           identity() +
           "<sec:ProductCap "
           "xmlns:sec=\"http://www.sec.co.kr/dlna\">Y2014,WebURIPlayable</sec:ProductCap>"
           "<dlna:X_ScreenResolution xmlns:dlna=\"urn:x\">1920x1080</dlna:X_ScreenResolution>"),
       NPT_SUCCESS,
       [](const PLT_DeviceData& d) {
         EXPECT_EQ(d.GetProductCap(), "Y2014,WebURIPlayable");
         EXPECT_EQ(d.GetScreenResolution(), "1920x1080");
         // Two readers of one field: they agree when the element is present and differ in the next
         // row, where it is missing.
         EXPECT_EQ(d.screenResolution(), "1920x1080");
       }},
      {"without ProductCap and X_ScreenResolution", description(identity()), NPT_SUCCESS,
       [](const PLT_DeviceData& d) {
         EXPECT_EQ(d.GetProductCap(), "");
         EXPECT_EQ(d.GetScreenResolution(), "");
         // The device model reads "*" for a missing resolution.
         EXPECT_EQ(d.screenResolution(), "*");
       }},
      {"uuid: prefix removed", description(identity("uuid:ABC")), NPT_SUCCESS,
       [](const PLT_DeviceData& d) { EXPECT_EQ(d.GetUUID(), "ABC"); }},
      {"UUID: prefix kept", description(identity("UUID:ABC")), NPT_SUCCESS,
       [](const PLT_DeviceData& d) { EXPECT_EQ(d.GetUUID(), "UUID:ABC"); }},
      {"URLBase 127.0.0.1 becomes the sender",
       description(identity(), "<URLBase>http://127.0.0.1:8080/base/x.xml</URLBase>"), NPT_SUCCESS,
       [](const PLT_DeviceData& d) {
         // The loopback host is replaced by the peer's address, port 8080 is kept, and the path is
         // cut after its last slash, so "/base/x.xml" becomes "/base/".
         EXPECT_EQ(d.GetURLBase().ToString(), "http://192.168.1.20:8080/base/");
       }},
      {"URLBase LocalHost becomes the sender",
       description(identity(), "<URLBase>http://LocalHost:7676/</URLBase>"), NPT_SUCCESS,
       [](const PLT_DeviceData& d) {
         // The name localhost is recognised in any letter case and treated like 127.0.0.1.
         EXPECT_EQ(d.GetURLBase().ToString(), "http://192.168.1.20:7676/");
       }},
      {"URLBase on the sender is used",
       description(identity(), "<URLBase>http://192.168.1.20:7676/a/</URLBase>"), NPT_SUCCESS,
       [](const PLT_DeviceData& d) {
         EXPECT_EQ(d.GetURLBase().ToString(), "http://192.168.1.20:7676/a/");
       }},
      {"URLBase naming another host is not used",
       description(identity(), "<URLBase>http://10.9.9.9:7676/evil/</URLBase>"), NPT_SUCCESS,
       [](const PLT_DeviceData& d) {
         // The foreign URLBase is dropped entirely, port and path included, and the base falls
         // back to the directory of the description URL.
         EXPECT_EQ(d.GetURLBase().ToString(), "http://192.168.1.20:49152/dmr/");
       }},
      {"relative and absolute service URLs",
       description(
           identity() + "<serviceList>" +
           service("urn:schemas-upnp-org:service:AVTransport:1", "upnp/control/AVT", "a") +
           service("urn:schemas-upnp-org:service:RenderingControl:1", "/upnp/control/RC", "b") +
           service("urn:schemas-upnp-org:service:ConnectionManager:1",
                   "http://10.9.9.9:1234/cm?x=1", "c") +
           service("urn:schemas-upnp-org:service:X:1", "\n   /upnp/control/my service\n ", "d") +
           "</serviceList>"),
       NPT_SUCCESS,
       [](const PLT_DeviceData& d) {
         ASSERT_EQ(d.GetServices().size(), 4u);
         // "upnp/control/AVT" has no leading slash and lands below "/dmr/", while the next one
         // starts with a slash and replaces the whole path.
         EXPECT_EQ(d.GetServices()[0]->GetAbsoluteControlURL().ToString(),
                   "http://192.168.1.20:49152/dmr/upnp/control/AVT");
         EXPECT_EQ(d.GetServices()[1]->GetAbsoluteControlURL().ToString(),
                   "http://192.168.1.20:49152/upnp/control/RC");
         // An absolute URL is kept, but only ever on the device's own address.
         EXPECT_EQ(d.GetServices()[2]->GetAbsoluteControlURL().ToString(),
                   "http://192.168.1.20:1234/cm?x=1");
         // The getter without "Absolute" returns the URL as the device wrote it; resolving does
         // not overwrite it.
         EXPECT_EQ(d.GetServices()[0]->GetControlURL(), "upnp/control/AVT");
         // Line breaks around a URL are dropped and blanks in it escaped.
         EXPECT_EQ(d.GetServices()[3]->GetAbsoluteControlURL().ToString(),
                   "http://192.168.1.20:49152/upnp/control/my%20service");
       }},
      {"texts cut at 1024 bytes on a character boundary",
       description(identity() + "<friendlyName>" + longName +
                   "\xC3\xA9xyz</friendlyName><modelName>" + std::string(2000, 'm') +
                   "</modelName>"),
       NPT_SUCCESS,
       [&](const PLT_DeviceData& d) {
         EXPECT_EQ(d.GetFriendlyName(), longName);  // the two-byte "é" would straddle byte 1024
         // Single-byte text fills the limit exactly: 2000 bytes become 1024. The name above stops
         // at 1023, because its next character needs bytes 1024 and 1025.
         EXPECT_EQ(d.GetModelName(), std::string(1024, 'm'));
       }},
      {"white space kept",
       description(identity() + "<friendlyName>  Living Room TV </friendlyName>"), NPT_SUCCESS,
       [](const PLT_DeviceData& d) { EXPECT_EQ(d.GetFriendlyName(), "  Living Room TV "); }},
      {"configId and lease",
       description(identity(), "", " xmlns=\"urn:schemas-upnp-org:device-1-0\" configId=\"77\""),
       NPT_SUCCESS,
       [](const PLT_DeviceData& d) {
         EXPECT_EQ(d.GetConfigId(), 77u);
         EXPECT_EQ(d.GetLeaseTime(), 1800);  // 5 s is below the floor
         EXPECT_EQ(d.GetLocalIfaceIp(), "192.168.1.5");
       }},
      {"an entity from the document type is not expanded",
       "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY x \"EXPANDED\">]>" +
           description(identity() + "<friendlyName>&x;</friendlyName>").substr(21),
       NPT_SUCCESS,
       [](const PLT_DeviceData& d) {
         EXPECT_EQ(d.GetFriendlyName().find("EXPANDED"), std::string::npos);
       }},
      {"root without namespace", description(identity(), "", ""), NPT_FAILURE, nullptr},
      {"root in another namespace",
       description(identity(), "", " xmlns=\"urn:schemas-upnp-org:device-2-0\""), NPT_FAILURE,
       nullptr},
      {"no deviceType", description("<UDN>uuid:1</UDN>"), NPT_FAILURE, nullptr},
      {"no UDN", description("<deviceType>t</deviceType>"), NPT_FAILURE, nullptr},
      {"no device", "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion/></root>",
       NPT_FAILURE, nullptr},
      {"service without id",
       description(identity() + "<serviceList>" + service("urn:x:service:Y:1", "/c", "") +
                   "</serviceList>"),
       NPT_ERROR_INVALID_PARAMETERS, nullptr},
      {"not XML", "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>",
       NPT_ERROR_INVALID_SYNTAX, nullptr},
      {"embedded device without UDN",
       description(identity() +
                   "<deviceList><device><deviceType>t</deviceType></device></deviceList>"),
       NPT_FAILURE, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PLT_DeviceDataReference device;
    // The lease of 5 seconds is passed for every row, and the configId row checks that it is
    // raised to 1800.
    NPT_Result r =
        PLT_DeviceData::SetDescription(device, 5, NPT_HttpUrl(kDescUrl), c.xml, fromPeer());
    EXPECT_EQ(r, c.expected);
    ASSERT_TRUE(device) << "the record stays in the reference whatever follows";
    // Refused descriptions leave a record too, but its contents are not checked, since reading
    // stopped at the error.
    if (c.check && r == NPT_SUCCESS) c.check(*device);
  }
}

TEST(PLT_DeviceData, FindServiceByTypeAnyVersionOwnServicesOnly) {
  const std::string xml =
      description(identity() + "<serviceList>" +
                  service("urn:schemas-upnp-org:service:ConnectionManager:2", "/cm", "cm") +
                  service("URN:Schemas-UPnP-Org:Service:AVTransport:3", "/avt", "avt") +
                  "</serviceList><deviceList><device>" + identity("uuid:child") + "<serviceList>" +
                  service("urn:schemas-upnp-org:service:RenderingControl:1", "/rc", "rc") +
                  "</serviceList></device></deviceList>");
  PLT_DeviceDataReference device;
  ASSERT_EQ(PLT_DeviceData::SetDescription(device, 1800, NPT_HttpUrl(kDescUrl), xml, fromPeer()),
            NPT_SUCCESS);

  PLT_Service* s = nullptr;
  // A "*" in place of the version matches any version, here 3, and letter case is ignored
  // throughout. A number has to match exactly: asking for ConnectionManager:1 does not find
  // version 2. RenderingControl is missed even with "*", because it belongs to the embedded device
  // and this lookup stays with the device's own services.
  EXPECT_EQ(device->FindServiceByType("urn:schemas-upnp-org:service:AVTransport:*", s),
            NPT_SUCCESS);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->GetServiceID(), "avt");
  EXPECT_EQ(device->FindServiceByType("urn:schemas-upnp-org:service:connectionmanager:2", s),
            NPT_SUCCESS);
  EXPECT_EQ(device->FindServiceByType("urn:schemas-upnp-org:service:ConnectionManager:1", s),
            NPT_ERROR_NO_SUCH_ITEM);
  EXPECT_EQ(device->FindServiceByType("urn:schemas-upnp-org:service:RenderingControl:*", s),
            NPT_ERROR_NO_SUCH_ITEM);

  ASSERT_EQ(device->GetEmbeddedDevices().size(), 1u);
  const auto& child = device->GetEmbeddedDevices()[0];
  EXPECT_EQ(child->GetParentUUID(), "ABC");
  PLT_DeviceDataReference found;
  // The embedded device is found by its UUID without the "uuid:" prefix and in any letter case,
  // and the result is the same object as in the list, not a copy.
  EXPECT_EQ(device->FindEmbeddedDevice("CHILD", found), NPT_SUCCESS);
  EXPECT_EQ(found, child);
  // The last argument decides whether embedded devices are searched. "/rc" is spelled exactly
  // right but belongs to the child, so it fails with false; "/RC" with true succeeds, which also
  // shows that case is ignored.
  EXPECT_EQ(device->FindServiceByControlURL("/rc", s, false), NPT_FAILURE);
  EXPECT_EQ(device->FindServiceByControlURL("/RC", s, true), NPT_SUCCESS);
  // The document says just "scpd.xml". The lookup matches its resolved form, given either as a
  // full URL or as a path from the root. The services share this URL, so the test checks the
  // result and not which service was found.
  EXPECT_EQ(device->FindServiceBySCPDURL("http://192.168.1.20:49152/dmr/scpd.xml", s), NPT_SUCCESS);
  EXPECT_EQ(device->FindServiceBySCPDURL("/dmr/scpd.xml", s), NPT_SUCCESS);
  // Types come back in document order and as written, odd letter case included, without those of
  // embedded devices.
  EXPECT_EQ(device->serviceTypes(),
            (std::vector<std::string>{"urn:schemas-upnp-org:service:ConnectionManager:2",
                                      "URN:Schemas-UPnP-Org:Service:AVTransport:3"}));
}

TEST(PLT_DeviceData, EmbeddedDevicesAreBoundedInDepth) {
  // Builds a chain, each device inside the one before: two levels give L0 holding L1. Opening tags
  // are appended and closing tags prepended, which keeps the document well formed. The root device
  // is not counted as a level.
  auto nested = [](unsigned levels) {
    std::string open, close;
    for (unsigned i = 0; i < levels; ++i) {
      open += "<deviceList><device>" + identity("uuid:L" + std::to_string(i));
      close = "</device></deviceList>" + close;
    }
    return description(identity() + open + close);
  };
  PLT_DeviceDataReference device;
  EXPECT_EQ(PLT_DeviceData::SetDescription(device, 1800, NPT_HttpUrl(kDescUrl),
                                           nested(PLT_DeviceData::kMaxEmbeddedDepth), fromPeer()),
            NPT_SUCCESS);
  device.reset();
  // One level too many refuses the whole description rather than cutting off the deepest device.
  EXPECT_NE(
      PLT_DeviceData::SetDescription(device, 1800, NPT_HttpUrl(kDescUrl),
                                     nested(PLT_DeviceData::kMaxEmbeddedDepth + 1), fromPeer()),
      NPT_SUCCESS);
}

// The bounds on services and embedded devices hold for a root device and
// its embedded devices together: at a bound the description is read, one
// beyond it is refused, naming the bound.
TEST(PLT_DeviceData, ServicesAndEmbeddedDevicesAreBoundedInAll) {
  // `services` spread over the root and `embedded` devices in its list.
  const auto described = [](size_t services, size_t embedded) {
    std::vector<std::string> lists(embedded + 1);
    for (size_t i = 0; i < services; ++i) {
      const std::string n = std::to_string(i);
      // Services are dealt out in turn, list 0 being the root's: 64 services over the root and
      // three embedded devices make 16 each. No single device comes near the bound, so a count
      // kept per device would let 65 pass. The number in type, control URL and id keeps the
      // services distinct.
      lists[i % lists.size()] +=
          service("urn:x:service:S" + n + ":1", "/c" + n, "urn:x:serviceId:S" + n);
    }
    const auto serviceList = [&](size_t d) {
      // A device without services gets no serviceList element at all. That happens in the rows
      // with three services and dozens of devices.
      return lists[d].empty() ? std::string() : "<serviceList>" + lists[d] + "</serviceList>";
    };
    std::string devices;
    // The embedded devices are siblings directly below the root, so the bound on depth does not
    // interfere with the bound on their number.
    for (size_t d = 1; d <= embedded; ++d)
      devices += "<device>" + identity("uuid:E" + std::to_string(d)) + serviceList(d) + "</device>";
    return description(identity() + serviceList(0) +
                       (devices.empty() ? "" : "<deviceList>" + devices + "</deviceList>"));
  };
  struct Row {
    const char* name;
    size_t services, embedded;
    const char* refusal;  // null: read
  } rows[] = {
      {"services at the bound", PLT_DeviceData::kMaxServices, 3, nullptr},
      {"one service more", PLT_DeviceData::kMaxServices + 1, 3, "more than 64 services"},
      {"four thousand services", 4000, 0, "more than 64 services"},
      {"embedded devices at the bound", 3, PLT_DeviceData::kMaxEmbeddedDevices, nullptr},
      {"one embedded device more", 3, PLT_DeviceData::kMaxEmbeddedDevices + 1,
       "more than 32 embedded devices"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PLT_DeviceDataReference device;
    std::string refusal;
    // The last argument receives the text that names the exceeded bound; the result code alone is
    // the same for both bounds.
    const NPT_Result result = PLT_DeviceData::SetDescription(device, 1800, NPT_HttpUrl(kDescUrl),
                                                             described(row.services, row.embedded),
                                                             fromPeer(), 0, &refusal);
    if (row.refusal) {
      EXPECT_EQ(result, NPT_ERROR_OUT_OF_RANGE);
      EXPECT_EQ(refusal, row.refusal);
      continue;
    }
    ASSERT_EQ(result, NPT_SUCCESS) << refusal;
    // Adding up the root and its direct children is enough, because the builder nests no deeper.
    // The sum shows that a description at the bound is read without losing a service.
    size_t services = device->GetServices().size();
    for (const auto& e : device->GetEmbeddedDevices()) services += e->GetServices().size();
    EXPECT_EQ(services, row.services);
    EXPECT_EQ(device->GetEmbeddedDevices().size(), row.embedded);
  }
}

TEST(PLT_DeviceData, IconUrlIsTheLargestThenDeepest) {
  // Writes one icon entry. In the first case's name, "120x32" stands for an icon of 120 by 120
  // with a depth of 32, not for a width and height.
  auto icon = [](int w, int h, int d, const std::string& url) {
    return "<icon><mimetype>image/png</mimetype><width>" + std::to_string(w) + "</width><height>" +
           std::to_string(h) + "</height><depth>" + std::to_string(d) + "</depth><url>" + url +
           "</url></icon>";
  };
  struct IconCase {
    const char* name;
    std::string icons;
    std::string expected;
  } cases[] = {
      {"48, 120x24, 120x32",
       icon(48, 48, 24, "/i48") + icon(120, 120, 24, "/i120") + icon(120, 120, 32, "i120d"),
       "http://192.168.1.20:49152/dmr/i120d"},
      {"only zero sizes", icon(0, 0, 0, "/a") + icon(0, 0, 0, "/b"), ""},
      {"unreadable numbers read as 0",
       "<icon><mimetype>image/png</mimetype><width>big</width><height>9</height><depth/><url>/x</"
       "url></icon>",
       ""},
      {"empty URL skipped", icon(200, 200, 24, "") + icon(64, 64, 24, "/i64"),
       "http://192.168.1.20:49152/i64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PLT_DeviceDataReference device;
    ASSERT_EQ(PLT_DeviceData::SetDescription(
                  device, 1800, NPT_HttpUrl(kDescUrl),
                  description(identity() + "<iconList>" + c.icons + "</iconList>"), fromPeer()),
              NPT_SUCCESS);
    EXPECT_EQ(device->GetIconUrl(), c.expected);
  }
}

TEST(PLT_DeviceData, ConstructionLeaseAndApplicationUrl) {
  PLT_DeviceData d(NPT_HttpUrl("http://10.0.0.2:8060/"), "", 9, "", "", 42);
  // A generated UUID has the usual text form of 36 characters, with the first hyphen after eight
  // digits. The last check of this test shows that another record for the same URL gets a
  // different one.
  EXPECT_EQ(d.GetUUID().size(), 36u);
  EXPECT_EQ(d.GetUUID()[8], '-');
  EXPECT_EQ(d.GetLeaseTime(), 1800);
  EXPECT_EQ(d.GetLeaseTimeLastUpdate(), 42);
  // The floor that turned the constructor's 9 into 1800 does not apply here: a lease of 10 is
  // stored as given, together with its update time.
  d.SetLeaseTime(10, 100);
  EXPECT_EQ(d.GetLeaseTime(), 10);
  EXPECT_EQ(d.GetLeaseTimeLastUpdate(), 100);
  EXPECT_EQ(d.dialApplicationURL(), "");
  PLT_DeviceDataReference ref =
      std::make_shared<PLT_DeviceData>(NPT_HttpUrl("http://10.0.0.2:8060/dd.xml"));
  EXPECT_EQ(PLT_DeviceData::SetApplicationUrl(ref, "http://10.0.0.2:8060/apps/"), NPT_SUCCESS);
  EXPECT_EQ(ref->GetApplicationUrl(), "http://10.0.0.2:8060/apps/");
  // Puts the given address in place of the host and keeps port and path.
  EXPECT_EQ(ref->GetDescriptionUrl("10.0.0.9"), "http://10.0.0.9:8060/dd.xml");
  PLT_DeviceData other(NPT_HttpUrl("http://10.0.0.2:8060/"));
  EXPECT_NE(other.GetUUID(), d.GetUUID());
}

}  // namespace
}  // namespace kst::upnp
