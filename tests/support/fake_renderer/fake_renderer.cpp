// fake_renderer SCRIPT.json
//
// A scripted UPnP media renderer for the quirks a real renderer cannot show,
// grown from the control point tests' scripted devices. Run it in a test's
// own network namespace (PrivateNetwork::spawn); it announces itself over
// SSDP on the script's address, answers searches, serves its descriptions
// and answers each SOAP action by the script. One line per request:
//
//   action NAME seq=N t_ms=T ARG=VALUE …
//
// N counts the requests from 1 in the order the script's entries were taken
// for them: two requests in one millisecond still have an order.
//
// The script:
//   {"address": "10.77.0.2",
//    "uuid": "…", "friendlyName": "…", "manufacturer": "…", "modelName": "…",
//    "productCap": "…",                      (absent: no ProductCap element)
//    "volume": {"max": 100} | {"range": false} | null,  (null: no Volume variable)
//    "mute": true | false,                   (a Mute variable or none)
//    "state": {"TransportState": "STOPPED", "TransportStatus": "OK", "RelTime": "00:00:00",
//              "RelCount": "0", "TrackURI": "", "Volume": "20", "Mute": "0"},
//    "actions": {"NAME": [entry, …]},        (used in order, the last one repeats)
//    "byebyeAfterMs": N}                     (a byebye, then silence on SSDP)
// An entry: {"values": {"Out": "v"}} (a success; other outputs from the state),
// {"fault": 401, "description": "Unauthorized"}, {"delayMs": 500, …}, {"silence": true},
// {"close": true}; with "set": {"TransportState": …} the state texts change and with
// "then": {"NAME": [entry, …]} another action's entries are replaced. SetAVTransportURI's
// CurrentURI becomes the reported TrackURI.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "KSTNCommon/KSTNStringUtils.h"
#include "support/LoopbackHttpServer.h"
#include "unit/KSTNDLNA/UPnP/ControlTestRenderer.h"

namespace {

using kst::test::CannedResponse;
using kst::test::RecordedRequest;
using nlohmann::json;

// Set by the signal handler and read by the SSDP loop and by main's loops. Each of them wakes at
// least every 100 ms, so a stop needs no other wake-up.
std::atomic<bool> gStop{false};
// Keeps lines from connection threads and from main whole. soap() takes it while it holds the
// renderer's mutex_, so nothing that runs under gOut may ask for mutex_.
std::mutex gOut;

// Flushes after each line, because stdout into a pipe is fully buffered and a test reading it
// would otherwise wait for lines already written.
void printLine(const std::string& line) {
  std::lock_guard lock(gOut);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The HTTP side: answer() is the server's handler and may run on several connection threads at
// once. What requests change (state_, entries_, used_, requests_) is touched only under mutex_.
// script_ stays as the constructor left it, so the descriptions are built without the lock.
class Renderer {
 public:
  explicit Renderer(json script)
      : script_(std::move(script)),
        start_(std::chrono::steady_clock::now()),
        server_([this](const RecordedRequest& r) { return answer(r); },
                {.address = script_.value("address", std::string("127.0.0.1"))}) {
    // The server already listens: a request that came now waits for the script.
    std::lock_guard lock(mutex_);
    // Defaults come first and the script's "state" is laid over them key by key, so {"Volume":
    // "35"} changes that text alone. Every value must be a JSON string: get<std::string>() throws
    // on a bare number.
    state_ = {{"TransportState", "STOPPED"},
              {"TransportStatus", "OK"},
              {"RelTime", "00:00:00"},
              {"TrackDuration", "00:05:00"},
              {"RelCount", "0"},
              {"TrackURI", ""},
              {"Volume", "20"},
              {"Mute", "0"}};
    if (script_.contains("state"))
      for (auto& [k, v] : script_["state"].items()) state_[k] = v.get<std::string>();
    if (script_.contains("actions"))
      for (auto& [k, v] : script_["actions"].items()) entries_[k] = v;
  }

  // Used for the UDN in the description and for the USNs in SSDP, which must agree for a control
  // point to match an announcement with its device.
  std::string uuid() const { return script_.value("uuid", std::string("fake-renderer")); }
  std::string location() const { return server_.baseURL() + "/desc.xml"; }

 private:
  static CannedResponse xml(const std::string& body) {
    return CannedResponse{200, {{"Content-Type", "text/xml; charset=\"utf-8\""}}, body};
  }

  std::string description() const {
    std::string xml =
        "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion>"
        "<major>1</major><minor>0</minor></specVersion><device><deviceType>"
        "urn:schemas-upnp-org:device:MediaRenderer:1</deviceType><friendlyName>" +
        kst::xmlEscape(script_.value("friendlyName", std::string("Fake TV"))) +
        "</friendlyName><manufacturer>" +
        kst::xmlEscape(script_.value("manufacturer", std::string("Kestrovia Tests"))) +
        "</manufacturer><modelName>" +
        kst::xmlEscape(script_.value("modelName", std::string("Fake"))) +
        "</modelName><UDN>uuid:" + kst::xmlEscape(uuid()) + "</UDN>";
    if (script_.contains("productCap"))
      xml += "<ProductCap>" + kst::xmlEscape(script_["productCap"].get<std::string>()) +
             "</ProductCap>";
    xml += "<serviceList>";
    for (const char* s : {"AVTransport", "RenderingControl", "ConnectionManager"})
      xml += kst::upnp::test::RendererServiceXml(s);
    return xml + "</serviceList></device></root>";
  }

  std::string renderingControl() const {
    std::string variables = kst::upnp::test::EventedVariable("LastChange");
    // An absent "volume" still counts as having one; only an explicit null removes the variable.
    const bool hasVolume = !script_.contains("volume") || !script_["volume"].is_null();
    if (hasVolume) {
      variables += "<stateVariable sendEvents=\"no\"><name>Volume</name><dataType>ui2</dataType>";
      // An absent key becomes {}, which gives the range 0 to 100. {"max": 50} gives 0 to 50, and
      // {"range": false} keeps the variable but leaves out its allowedValueRange.
      const json volume = script_.value("volume", json::object());
      if (volume.value("range", true))
        variables += "<allowedValueRange><minimum>0</minimum><maximum>" +
                     std::to_string(volume.value("max", 100)) + "</maximum></allowedValueRange>";
      variables += "</stateVariable>";
    }
    if (script_.value("mute", true))
      variables +=
          "<stateVariable sendEvents=\"no\"><name>Mute</name><dataType>boolean</dataType>"
          "</stateVariable>";
    // Arguments of a missing variable relate to a string one of their own.
    std::map<std::string, std::string> related;
    if (hasVolume) related = {{"DesiredVolume", "Volume"}, {"CurrentVolume", "Volume"}};
    // The four actions are declared whatever the script removes: with a null volume SetVolume and
    // GetVolume are still listed, and only the missing variable tells the difference.
    return kst::upnp::test::ScpdOf({{"SetVolume", {"InstanceID", "Channel", "DesiredVolume"}, {}},
                                    {"GetVolume", {"InstanceID", "Channel"}, {"CurrentVolume"}},
                                    {"SetMute", {"InstanceID", "Channel", "DesiredMute"}, {}},
                                    {"GetMute", {"InstanceID", "Channel"}, {"CurrentMute"}}},
                                   variables, related);
  }

  // The outputs of a successful answer, from the state.
  std::vector<std::pair<std::string, std::string>> outputs(const std::string& action) {
    // The caller holds mutex_. Even the reads here need it, since operator[] on the map inserts a
    // key that is missing.
    if (action == "GetTransportInfo")
      return {{"CurrentTransportState", state_["TransportState"]},
              {"CurrentTransportStatus", state_["TransportStatus"]},
              {"CurrentSpeed", "1"}};
    // AbsTime repeats RelTime, so a script moves both with the one state text.
    if (action == "GetPositionInfo")
      return {{"Track", "1"},
              {"TrackDuration", state_["TrackDuration"]},
              {"TrackMetaData", ""},
              {"TrackURI", state_["TrackURI"]},
              {"RelTime", state_["RelTime"]},
              {"AbsTime", state_["RelTime"]},
              {"RelCount", state_["RelCount"]},
              {"AbsCount", "2147483647"}};
    if (action == "GetVolume") return {{"CurrentVolume", state_["Volume"]}};
    if (action == "GetMute") return {{"CurrentMute", state_["Mute"]}};
    if (action == "GetProtocolInfo")
      return {{"Source", ""}, {"Sink", "http-get:*:video/mp4:*,http-get:*:audio/mpeg:*"}};
    if (action == "GetCurrentTransportActions") return {{"Actions", "Play,Pause,Stop,Seek"}};
    if (action == "GetMediaInfo")
      return {{"NrTracks", "1"},
              {"MediaDuration", state_["TrackDuration"]},
              {"CurrentURI", state_["TrackURI"]},
              {"CurrentURIMetaData", ""},
              {"NextURI", ""},
              {"NextURIMetaData", ""},
              {"PlayMedium", "NETWORK"},
              {"RecordMedium", "NOT_IMPLEMENTED"},
              {"WriteStatus", "NOT_IMPLEMENTED"}};
    // Actions without outputs here, such as Play or SetVolume, and unknown ones answer with an
    // empty response element, unless the entry's "values" add something.
    return {};
  }

  // Works in three stages: read the action and its arguments, take the script's entry under the
  // lock, then wait and build the answer without holding it. The entry taken decides everything
  // about the answer, so requests that overlap cannot mix theirs up.
  CannedResponse soap(const RecordedRequest& r) {
    // The header looks like "urn:schemas-upnp-org:service:AVTransport:1#Play", quotes included.
    // The part before '#' becomes the service namespace of the response, and the part after it,
    // less the closing quote, the action name Play.
    const std::string soapAction = r.header("SOAPACTION");
    const size_t hash = soapAction.find('#');
    std::string service = soapAction.substr(soapAction.find_first_not_of('"'));
    service = service.substr(0, service.find('#'));
    std::string action = hash == std::string::npos ? "" : soapAction.substr(hash + 1);
    while (!action.empty() && action.back() == '"') action.pop_back();

    std::string args;
    pugi::xml_document doc;
    // A body that does not parse only leaves the arguments out of the line; the action, known from
    // the header, is still counted and answered.
    if (doc.load_buffer(r.body.data(), r.body.size())) {
      // The namespace prefix is the sender's choice ("s:Body", "SOAP-ENV:Body") and pugixml does
      // not resolve it, so the element is found by a part of its name. Without a Body the node is
      // null and the loop below has nothing to visit.
      pugi::xml_node body = doc.document_element().first_child();
      while (body && std::string(body.name()).find("Body") == std::string::npos)
        body = body.next_sibling();
      for (auto arg : body.first_child().children()) {
        args += std::string(" ") + arg.name() + "=" + arg.text().get();
        // As a renderer does, the URI set is the track it then reports.
        if (action == "SetAVTransportURI" && std::string(arg.name()) == "CurrentURI") {
          // Locked for this store alone, as the block below locks the same non-recursive mutex
          // again. The store comes before the entry is applied, so a "set" of TrackURI in the
          // entry wins over the URI sent.
          std::lock_guard lock(mutex_);
          state_["TrackURI"] = arg.text().get();
        }
      }
    }
    // An empty entry means a plain success with outputs from the state, which is what an action
    // the script does not mention gets.
    json entry = json::object();
    {
      // The line is written with the entry taken: its number is the order
      // in which the script answered, whichever connection's thread came first.
      std::lock_guard lock(mutex_);
      // Taken before any delay, so t_ms tells when the request was handled, not when its answer
      // left. It counts from the renderer's construction on a clock that never steps back.
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start_)
                          .count();
      printLine("action " + action + " seq=" + std::to_string(++requests_) +
                " t_ms=" + std::to_string(ms) + args);
      auto it = entries_.find(action);
      if (it != entries_.end() && it->second.is_array() && !it->second.empty()) {
        // With two entries the first call takes index 0, the second index 1, and the third min(2,
        // 1) = 1 again. The entry is copied, so its "then" may replace the list it came from.
        const size_t used = used_[action]++;
        entry = it->second[std::min(used, it->second.size() - 1)];
      }
      // Applied before the delay: another request that comes in while this one sleeps already sees
      // the new state. Faults, silences and closes change the state in the same way.
      if (entry.contains("set"))
        for (auto& [k, v] : entry["set"].items()) state_[k] = v.get<std::string>();
      if (entry.contains("then"))
        for (auto& [k, v] : entry["then"].items()) {
          // The count restarts with the new list; otherwise an action already called three times
          // would skip the first entries of its replacement.
          entries_[k] = v;
          used_[k] = 0;
        }
    }
    // Sleeps without the lock, so other connections are answered meanwhile. The delay precedes
    // whichever outcome follows, a closed connection included.
    if (entry.contains("delayMs"))
      std::this_thread::sleep_for(std::chrono::milliseconds(entry["delayMs"].get<int>()));
    CannedResponse res;
    // The outcomes are tried in a fixed order: silence, close, fault, success. An entry that holds
    // several of them gets the first.
    if (entry.value("silence", false)) {
      res.silent = true;
      return res;
    }
    if (entry.value("close", false)) {
      res.closeWithoutAnswer = true;
      return res;
    }
    // Left open at s:Body; the fault and the success each add their own content and the closing
    // tags.
    const std::string envelope =
        "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
        "envelope/\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
    // UPnP carries its error code inside the SOAP fault, so {"fault": 401} is an HTTP 500 with
    // errorCode 401, not an HTTP 401.
    if (entry.contains("fault")) {
      return CannedResponse{
          500,
          {{"Content-Type", "text/xml; charset=\"utf-8\""}},
          envelope +
              "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
              "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
              std::to_string(entry["fault"].get<int>()) + "</errorCode><errorDescription>" +
              kst::xmlEscape(entry.value("description", std::string())) +
              "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>"};
    }
    std::vector<std::pair<std::string, std::string>> values;
    {
      // Read only now, after the delay, so the answer reports the state as it is when sent, with
      // changes other requests made during the wait.
      std::lock_guard lock(mutex_);
      values = outputs(action);
    }
    if (entry.contains("values"))
      for (auto& [k, v] : entry["values"].items()) {
        // A scripted value replaces the output of that name in its place, and an unknown name goes
        // to the end. It holds for this answer only: {"CurrentVolume": "55"} leaves the Volume
        // text as it was.
        bool replaced = false;
        for (auto& [name, value] : values)
          if (name == k) value = v.get<std::string>(), replaced = true;
        if (!replaced) values.emplace_back(k, v.get<std::string>());
      }
    std::string body = envelope + "<u:" + action + "Response xmlns:u=\"" + service + "\">";
    for (const auto& [k, v] : values) body += "<" + k + ">" + kst::xmlEscape(v) + "</" + k + ">";
    body += "</u:" + action + "Response></s:Body></s:Envelope>";
    return xml(body);
  }

  // Control requests are told apart by their SOAPACTION header, not by the path: anything below
  // /control/ goes to soap(). A SUBSCRIBE falls through to the 412.
  CannedResponse answer(const RecordedRequest& r) {
    if (r.method == "GET") {
      if (r.target == "/desc.xml") return xml(description());
      if (r.target == "/scpd/AVTransport.xml") return xml(kst::upnp::test::AVTransportScpdFull());
      if (r.target == "/scpd/RenderingControl.xml") return xml(renderingControl());
      if (r.target == "/scpd/ConnectionManager.xml")
        return xml(kst::upnp::test::ConnectionManagerScpdFull());
      return CannedResponse{404};
    }
    if (r.method == "POST" && r.target.rfind("/control/", 0) == 0) return soap(r);
    return CannedResponse{412};  // no eventing
  }

  json script_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::map<std::string, std::string> state_;
  std::map<std::string, json> entries_;
  // How many entries of each action were taken since its list was last set; it may run past the
  // list's length.
  std::map<std::string, size_t> used_;
  uint64_t requests_ = 0;  // SOAP requests so far
  // Declared last on purpose: its handler uses the members above, so they must exist before it
  // starts to listen and outlive it on destruction.
  kst::test::LoopbackHttpServer server_;
};

// SSDP on the script's address: alive announcements every 2 s, answers to
// searches that name us, a byebye at the end.
class Ssdp {
 public:
  Ssdp(std::string address, std::string uuid, std::string location)
      : address_(std::move(address)), uuid_(std::move(uuid)), location_(std::move(location)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    // Must come before bind: it lets another SSDP socket that sets it too, such as a control
    // point's on the same host, share port 1900.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(1900);
    // Bound to every address, since a socket bound to the script's own would not be given the
    // searches sent to the multicast group.
    bind(fd_, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ip_mreq join{};
    inet_pton(AF_INET, "239.255.255.250", &join.imr_multiaddr);
    inet_pton(AF_INET, address_.c_str(), &join.imr_interface);
    setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
    // Sends multicast through the script's interface instead of the one the routing table picks,
    // which may be none in a namespace without a default route.
    in_addr out{};
    inet_pton(AF_INET, address_.c_str(), &out);
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    int ttl = 2;
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  }
  ~Ssdp() { close(fd_); }

  // Sends one datagram for each target, because a NOTIFY carries a single NT and USN pair.
  void notify(const char* nts) {
    for (const auto& [nt, usn] : targets())
      sendTo("239.255.255.250", 1900,
             "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=1800\r\n"
             "LOCATION: " +
                 location_ + "\r\nNT: " + nt + "\r\nNTS: " + nts +
                 "\r\nSERVER: Linux/6 UPnP/1.0 fake_renderer/1\r\nUSN: " + usn + "\r\n\r\n");
  }

  // Answers searches until `until` (steady clock) or a stop.
  void serve(std::chrono::steady_clock::time_point until) {
    while (!gStop && std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout bounds how late a stop or the deadline is noticed. A signal ends poll
      // with an error, which leads back to the loop's test as well.
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          recvfrom(fd_, buffer, sizeof buffer - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      const std::string message(buffer, static_cast<size_t>(n));
      // The group also carries announcements, our own among them; only searches are answered.
      if (message.rfind("M-SEARCH", 0) != 0) continue;
      std::string st;
      std::istringstream lines(message);
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 3 && (line.rfind("ST:", 0) == 0 || line.rfind("st:", 0) == 0)) {
          // "ST: ssdp:all" becomes "ssdp:all". A search without the header leaves st empty, which
          // matches no target.
          st = line.substr(3);
          st.erase(0, st.find_first_not_of(' '));
        }
      }
      char host[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
      // Answers go straight to the searcher's address and port, not to the group. "ssdp:all" gets
      // three of them, an exact target one.
      for (const auto& [nt, usn] : targets())
        if (st == "ssdp:all" || st == nt)
          sendTo(host, ntohs(from.sin_port),
                 "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " +
                     location_ + "\r\nSERVER: Linux/6 UPnP/1.0 fake_renderer/1\r\nST: " + nt +
                     "\r\nUSN: " + usn + "\r\n\r\n");
    }
  }

 private:
  // The three identities of a root device: the root device itself, its uuid and its device type.
  // The USN is the uuid joined to the target by "::", except for the bare uuid, which stands
  // alone.
  std::vector<std::pair<std::string, std::string>> targets() const {
    const std::string udn = "uuid:" + uuid_;
    const std::string type = "urn:schemas-upnp-org:device:MediaRenderer:1";
    return {{"upnp:rootdevice", udn + "::upnp:rootdevice"}, {udn, udn}, {type, udn + "::" + type}};
  }
  // The host must be a numeric IPv4 address; inet_pton looks up no names.
  void sendTo(const std::string& host, int port, const std::string& text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  std::string address_, uuid_, location_;
  int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_renderer SCRIPT.json\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  // Parsing without exceptions: a file that cannot be opened or read as JSON comes back discarded
  // and ends in the message below.
  json script = json::parse(in, nullptr, false);
  if (script.is_discarded() || !script.is_object()) {
    std::fprintf(stderr, "fake_renderer: %s is not a JSON object\n", argv[1]);
    return 2;
  }
  struct sigaction action {};
  // Only stores to an atomic, as little else may be done inside a signal handler.
  action.sa_handler = [](int) { gStop = true; };
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  // The renderer comes first because the announcements need the URL of its listening server. The
  // "listening" line comes after the SSDP socket has joined the group, so a test that waits for it
  // can search at once.
  Renderer renderer(script);
  const std::string address = script.value("address", std::string("127.0.0.1"));
  Ssdp ssdp(address, renderer.uuid(), renderer.location());
  printLine("listening location=" + renderer.location());
  const auto start = std::chrono::steady_clock::now();
  const auto byebyeAt = script.contains("byebyeAfterMs")
                            ? start + std::chrono::milliseconds(script["byebyeAfterMs"].get<int>())
                            : std::chrono::steady_clock::time_point::max();
  // One round announces, then answers searches for up to two seconds. With byebyeAfterMs 5000 the
  // announcements go out at about 0, 2 and 4 s, and the last round is cut short at 5 s.
  while (!gStop && std::chrono::steady_clock::now() < byebyeAt) {
    ssdp.notify("ssdp:alive");
    ssdp.serve(std::min(byebyeAt, std::chrono::steady_clock::now() + std::chrono::seconds(2)));
  }
  // Reached by the script's time or by a signal. In the first case the process stays and its HTTP
  // server goes on answering until a signal comes, like a device that left SSDP but still runs.
  ssdp.notify("ssdp:byebye");
  printLine("byebye");
  while (!gStop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return 0;
}
