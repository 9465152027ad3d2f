// Scripted UPnP devices for the control point's tests: descriptions served
// from a loopback HTTP server, SSDP answers and announcements built as the
// device would send them, a listener that records what it hears, and a
// started control point heard by one.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KSTNDLNA/UPnP/PLT_CtrlPoint.h"
#include "KSTNDLNA/UPnP/PLT_SsdpMessage.h"
#include "KSTNDLNA/UPnP/PLT_UPnP.h"
#include "platform/Paths.h"
#include "support/LoopbackHttpServer.h"

namespace kst::upnp::test {

inline constexpr const char* kRendererType = "urn:schemas-upnp-org:device:MediaRenderer:1";

struct FakeService {
  std::string name;  // "AVTransport" …
  std::string scpdPath;
};

inline std::string ServiceXml(const FakeService& s) {
  return "<service><serviceType>urn:schemas-upnp-org:service:" + s.name +
         ":1</serviceType><serviceId>urn:upnp-org:serviceId:" + s.name + "</serviceId><SCPDURL>" +
         s.scpdPath + "</SCPDURL><controlURL>/control/" + s.name +
         "</controlURL><eventSubURL>/event/" + s.name + "</eventSubURL></service>";
}

inline std::string DeviceXml(const std::string& type, const std::string& udn,
                             const std::string& name, const std::vector<FakeService>& services,
                             const std::string& embedded = {},
                             const std::string& manufacturer = "Kestrovia Tests",
                             const std::string& model = "Fake") {
  std::string xml = "<device><deviceType>" + type + "</deviceType><friendlyName>" + name +
                    "</friendlyName><manufacturer>" + manufacturer + "</manufacturer><modelName>" +
                    model + "</modelName><UDN>" + udn + "</UDN>";
  if (!services.empty()) {
    xml += "<serviceList>";
    for (const auto& s : services) xml += ServiceXml(s);
    xml += "</serviceList>";
  }
  if (!embedded.empty()) xml += "<deviceList>" + embedded + "</deviceList>";
  return xml + "</device>";
}

inline std::string RootXml(const std::string& device) {
  return "<?xml version=\"1.0\"?>\n<root "
         "xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
         "<minor>0</minor></specVersion>" +
         device + "</root>";
}

// A service description with one action.
inline std::string ScpdXml(const std::string& action = "Stop") {
  return "<?xml version=\"1.0\"?>\n<scpd "
         "xmlns=\"urn:schemas-upnp-org:service-1-0\"><specVersion><major>1</major>"
         "<minor>0</minor></specVersion><actionList><action><name>" +
         action +
         "</name><argumentList><argument><name>InstanceID</name><direction>in</direction>"
         "<relatedStateVariable>A_ARG_TYPE_InstanceID</relatedStateVariable></argument></"
         "argumentList></action>"
         "</actionList><serviceStateTable><stateVariable "
         "sendEvents=\"no\"><name>A_ARG_TYPE_InstanceID</name>"
         "<dataType>ui4</dataType></stateVariable></serviceStateTable></scpd>";
}

inline const std::vector<FakeService> kRendererServices = {
    {"AVTransport", "/avt.xml"}, {"RenderingControl", "/rc.xml"}, {"ConnectionManager", "/cm.xml"}};

// A description as a device serves it.
inline kst::test::CannedResponse XmlAnswer(const std::string& body) {
  return {200, {{"Content-Type", "text/xml"}}, body};
}

// An HTTP server that answers each path with what the test scripted; on
// loopback unless given another address of ours.
class FakeDeviceServer {
 public:
  explicit FakeDeviceServer(const std::string& address = "127.0.0.1", unsigned short port = 0)
      : server_(
            [this](const kst::test::RecordedRequest& r) {
              std::lock_guard lock(mutex_);
              auto it = routes_.find(r.target);
              if (it == routes_.end()) return kst::test::CannedResponse{404, {}, "not found"};
              return it->second;
            },
            {.address = address, .port = port}) {}

  void Route(const std::string& path, kst::test::CannedResponse response) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(response);
  }
  void Route(const std::string& path, const std::string& body) { Route(path, XmlAnswer(body)); }
  // The three service descriptions of kRendererServices.
  void RouteRendererScpds() {
    for (const auto& s : kRendererServices) Route(s.scpdPath, ScpdXml());
  }

  std::string Url(const std::string& path) const { return server_.baseURL() + path; }
  unsigned short Port() const { return server_.port(); }
  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }
  std::vector<kst::test::RecordedRequest> Requests() const { return server_.requests(); }

 private:
  std::mutex mutex_;
  std::map<std::string, kst::test::CannedResponse> routes_;
  kst::test::LoopbackHttpServer server_;
};

inline SsdpMessage SearchAnswer(const std::string& st, const std::string& usn,
                                const std::string& location,
                                const std::string& cacheControl = "max-age=1800", bool ext = true,
                                int status = 200) {
  std::string text =
      "HTTP/1.1 " + std::to_string(status) + " OK\r\nCACHE-CONTROL: " + cacheControl + "\r\n";
  if (ext) text += "EXT:\r\n";
  text += "LOCATION: " + location + "\r\nST: " + st + "\r\nUSN: " + usn + "\r\n\r\n";
  return *ParseSsdpMessage(text);
}

inline SsdpMessage Notify(const std::string& nts, const std::string& nt, const std::string& usn,
                          const std::string& location,
                          const std::string& cacheControl = "max-age=1800",
                          const std::string& uri = "*", const std::string& protocol = "HTTP/1.1") {
  return *ParseSsdpMessage("NOTIFY " + uri + " " + protocol +
                           "\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: " + cacheControl +
                           "\r\nLOCATION: " + location + "\r\nNT: " + nt + "\r\nNTS: " + nts +
                           "\r\nUSN: " + usn + "\r\n\r\n");
}

// A root device's ssdp:alive as sent over the network.
inline std::string RootDeviceAlive(const std::string& uuid, const std::string& location) {
  return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
         "LOCATION: " +
         location + "\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\nUSN: uuid:" + uuid +
         "::upnp:rootdevice\r\n\r\n";
}

// An SSDP message's context as the listen task makes it for a sender on
// loopback (any 127.x.y.z address is ours, so each can play another host).
inline PLT_SsdpContext From(const std::string& sender) {
  PLT_SsdpContext c;
  c.localAddress = "127.0.0.1";
  c.remoteAddress = sender;
  c.remotePort = 1900;
  return c;
}

inline PLT_SsdpContext FromLoopback() { return From("127.0.0.1"); }

// A description answered one byte per second, as a hostile host would.
inline kst::test::CannedResponse Trickled(const std::string& body) {
  kst::test::CannedResponse r = XmlAnswer(body);
  r.trickleIntervalMs = 1000;
  return r;
}

// Records the listener calls, in order, as "+uuid" and "-uuid".
class RecordingListener : public PLT_CtrlPointListener {
 public:
  NPT_Result OnDeviceAdded(PLT_DeviceDataReference& device) override {
    std::lock_guard lock(mutex_);
    events_.push_back("+" + device->GetUUID());
    devices_.push_back(device);
    cv_.notify_all();
    return NPT_SUCCESS;
  }
  NPT_Result OnDeviceRemoved(PLT_DeviceDataReference& device) override {
    std::lock_guard lock(mutex_);
    events_.push_back("-" + device->GetUUID());
    cv_.notify_all();
    return NPT_SUCCESS;
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  PLT_DeviceDataReference LastAdded() const {
    std::lock_guard lock(mutex_);
    return devices_.empty() ? nullptr : devices_.back();
  }
  // Waits (real time) until `count` events were heard.
  bool WaitForEvents(size_t count, int ms = 5000) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms),
                        [&] { return events_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<PLT_DeviceDataReference> devices_;
};

// The resident set of this process, in bytes.
inline size_t ResidentBytes() {
  const std::string status = ::kst::paths::readFile("/proc/self/status").value_or("");
  const size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::stoul(status.substr(at + 6)) * 1024;
}

// A service description of one action and as many of the smallest legal
// state variables as keep it within `bytes`: what costs the most memory once
// parsed for the bytes a host sends.
inline std::string ScpdOfSmallestVariables(size_t bytes) {
  const std::string head =
      "<?xml version=\"1.0\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
      "<actionList><action><name>Stop</name></action></actionList><serviceStateTable>";
  const std::string tail = "</serviceStateTable></scpd>";
  std::string table;
  for (size_t i = 0;; ++i) {
    std::string v = "<stateVariable><name>V" + std::to_string(i) +
                    "</name><dataType>i1</dataType></stateVariable>";
    if (head.size() + table.size() + v.size() + tail.size() > bytes) break;
    table += v;
  }
  return head + table + tail;
}

// `count` services whose descriptions are at "/<prefix>/s<i>.xml".
inline std::vector<FakeService> NumberedServices(const std::string& prefix, size_t count) {
  std::vector<FakeService> list;
  for (size_t i = 0; i < count; ++i)
    list.push_back({"S" + std::to_string(i), "/" + prefix + "/s" + std::to_string(i) + ".xml"});
  return list;
}

// A renderer's description with `icons` empty icon entries before its services.
inline std::string DescriptionWithIcons(const std::string& uuid,
                                        const std::vector<FakeService>& services, size_t icons) {
  std::string device = DeviceXml(kRendererType, "uuid:" + uuid, uuid, services);
  if (icons > 0) {
    std::string list = "<iconList>";
    for (size_t i = 0; i < icons; ++i) list += "<icon></icon>";
    device.insert(device.find("<serviceList>"), list + "</iconList>");
  }
  return RootXml(device);
}

// A host (127.0.0.2 unless told) that serves hostile device descriptions at
// "/<uuid>.xml" and one service description at every other path, counting
// what it is asked for. Past kServedAtMost (or `servedAtMost`) service
// descriptions in all it closes without answering: a control point that
// would fetch them all (gigabytes once parsed) fails the test at that count
// instead.
class HostileHost {
 public:
  static constexpr size_t kServedAtMost = 24;

  explicit HostileHost(const std::string& address = "127.0.0.2",
                       size_t servedAtMost = kServedAtMost)
      : address_(address),
        server_(
            [this, servedAtMost](const ::kst::test::RecordedRequest& r) {
              std::lock_guard lock(mutex_);
              if (auto it = descriptions_.find(r.target); it != descriptions_.end()) {
                ++descriptionFetches_[r.target];
                return Shared(it->second);
              }
              if (++scpdFetches_ > servedAtMost) {
                ::kst::test::CannedResponse cut;
                cut.closeWithoutAnswer = true;
                return cut;
              }
              return Shared(scpd_);
            },
            {.address = address}) {}

  // A root device with `services` services (SCPDURL /<uuid>/s<i>.xml) and
  // `icons` empty icon entries; every service description is `scpd`.
  void Serve(const std::string& uuid, size_t services, std::string scpd, size_t icons = 0) {
    auto description = std::make_shared<const std::string>(
        DescriptionWithIcons(uuid, NumberedServices(uuid, services), icons));
    std::lock_guard lock(mutex_);
    descriptions_["/" + uuid + ".xml"] = std::move(description);
    scpd_ = std::make_shared<const std::string>(std::move(scpd));
  }
  size_t DescriptionBytes(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    return descriptions_["/" + uuid + ".xml"]->size();
  }
  // Its ssdp:alive for the device, as sent over the network.
  std::string Announcement(const std::string& uuid) const {
    return RootDeviceAlive(uuid, server_.baseURL() + "/" + uuid + ".xml");
  }
  // The same handed to the control point as the listen task hands it.
  NPT_Result Announce(PLT_CtrlPoint& cp, const std::string& uuid) {
    return cp.OnSsdpPacket(*ParseSsdpMessage(Announcement(uuid)), From(address_));
  }
  const std::string& Address() const { return address_; }
  size_t DescriptionFetches(const std::string& uuid) {
    std::lock_guard lock(mutex_);
    return descriptionFetches_["/" + uuid + ".xml"];
  }
  // Service descriptions asked for, of every device.
  size_t ScpdFetches() {
    std::lock_guard lock(mutex_);
    return scpdFetches_;
  }

 private:
  static ::kst::test::CannedResponse Shared(const std::shared_ptr<const std::string>& body) {
    ::kst::test::CannedResponse r = XmlAnswer({});
    r.sharedBody = body;
    return r;
  }

  std::string address_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const std::string>> descriptions_;
  std::map<std::string, size_t> descriptionFetches_;
  std::shared_ptr<const std::string> scpd_;
  size_t scpdFetches_ = 0;
  ::kst::test::LoopbackHttpServer server_;
};

// A service description with one action and `count` state variables whose
// names are `padding` bytes longer than "V<n>".
inline std::string ScpdWithVariables(size_t count, size_t padding = 0) {
  std::string table;
  table.reserve(count * (48 + padding));
  for (size_t i = 0; i < count; ++i)
    table += "<stateVariable><name>V" + std::to_string(i) + std::string(padding, 'p') +
             "</name></stateVariable>";
  return "<?xml version=\"1.0\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
         "<actionList><action><name>Stop</name></action></actionList><serviceStateTable>" +
         table + "</serviceStateTable></scpd>";
}

// Services of a heavy device, and the description each of them has: the
// smallest legal state variables, just under
// PLT_DeviceData::kMaxServiceDescriptionBytes for all of them together.
inline constexpr size_t kHeavyServices = 60;
inline std::string HeavyScpd() {
  return ScpdOfSmallestVariables(PLT_DeviceData::kMaxServiceDescriptionBytes / kHeavyServices - 30);
}

// The control point started on the control side, its devices heard by
// `listener`; stopped when it goes.
struct ListeningControlPoint {
  ListeningControlPoint() {
    cp->AddListener(&listener);
    started = upnp.AddCtrlPoint(cp) == NPT_SUCCESS && upnp.Start() == NPT_SUCCESS;
  }
  ~ListeningControlPoint() {
    EXPECT_EQ(upnp.Stop(), NPT_SUCCESS);
    cp->RemoveListener(&listener);
  }
  // The host of the listed device's description URL; empty when not listed.
  std::string ListedAt(const std::string& uuid) {
    PLT_DeviceDataReference device;
    if (cp->FindDevice(uuid, device) != NPT_SUCCESS) return {};
    return device->GetURLBase().GetHost();
  }
  // Heard by the listeners (ready) and in the list now.
  bool Ready(const std::string& uuid) {
    return Events("+" + uuid) > Events("-" + uuid) && !ListedAt(uuid).empty();
  }
  size_t Events(const std::string& event) const {
    const auto all = listener.Events();
    return static_cast<size_t>(std::count(all.begin(), all.end(), event));
  }
  RecordingListener listener;
  PLT_UPnP upnp;
  std::shared_ptr<PLT_CtrlPoint> cp = PLT_CtrlPoint::Create();
  bool started = false;
};

}  // namespace kst::upnp::test
