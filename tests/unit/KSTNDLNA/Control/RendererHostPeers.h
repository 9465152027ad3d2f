// What the tests of library_host against real renderers share: the host
// process and its lines, gmediarender in the renderer namespace, a packet
// capture on the control side and the SOAP actions read from it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Commands.h"
#include "support/DiscoveryPeers.h"
#include "support/PacketCapture.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst::test {

inline std::string readTextFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// library_host on en0 with --list, its lines in a file.
class LibraryHost {
 public:
  LibraryHost(const std::vector<std::string>& extra, const std::filesystem::path& state) {
    out_ = freshDirectory("host") / "out.txt";
    std::vector<std::string> argv{KST_LIBRARY_HOST_PATH, "--interface", "en0", "--list", "--state",
                                  state.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = startProcess(argv, out_.string());
  }
  ~LibraryHost() { stop(); }
  void stop() {
    if (pid_ > 0) StopProcess(pid_, 10'000);
    pid_ = -1;
  }
  std::string output() const { return readTextFile(out_); }
  bool waitForLine(const std::string& part, int ms) const {
    return waitUntil([&] { return output().find(part) != std::string::npos; },
                     int64_t{ms} * kNsPerMs, 20 * kNsPerMs);
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

// Root, the tools, and IPv6 off on both ends so only IPv4 SSDP runs.
inline bool prepareRendererNetwork() {
  if (getuid() != 0 || runCommand({"sh", "-c", "command -v gmediarender tcpdump ip"}).status != 0)
    return false;
  runCommand({"sysctl", "-qw", "net.ipv6.conf.en0.disable_ipv6=1"});
  runCommand({"ip", "netns", "exec", RendererNamespace(), "sysctl", "-qw",
              "net.ipv6.conf.rn0.disable_ipv6=1"});
  return true;
}

// One SOAP request seen on the wire: when and which action.
struct SoapAction {
  double timeSec = 0;  // seconds of the day, from tcpdump's time stamp
  std::string action;  // "GetTransportInfo" …
};

// The SOAP requests in a capture's packets, in order.
inline std::vector<SoapAction> soapActions(const std::vector<std::string>& packets) {
  std::vector<SoapAction> out;
  for (const auto& packet : packets) {
    std::istringstream lines(packet);
    std::string first;
    std::getline(lines, first);
    const double t = std::stod(first.substr(0, 2)) * 3600 + std::stod(first.substr(3, 2)) * 60 +
                     std::stod(first.substr(6, 9));
    for (std::string line; std::getline(lines, line);) {
      std::string lower = line;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.rfind("soapaction:", 0) != 0) continue;
      const size_t hash = line.find('#');
      if (hash == std::string::npos) continue;
      std::string action = line.substr(hash + 1);
      while (!action.empty() && (action.back() == '.' || action.back() == '\r' ||
                                 action.back() == '"' || action.back() == ' '))
        action.pop_back();
      out.push_back({t, action});
    }
  }
  return out;
}

// The SOAP actions sent to a renderer on port 49494, captured on en0.
class SoapWire : public PacketCapture {
 public:
  SoapWire() : PacketCapture({"-A", "-s", "0", "-i", "en0", "tcp port 49494"}) {}
  std::vector<SoapAction> actions() const { return soapActions(packets()); }
  bool waitFor(const std::function<bool(const std::vector<SoapAction>&)>& pred, int ms) const {
    return waitUntil([&] { return pred(actions()); }, int64_t{ms} * kNsPerMs, 50 * kNsPerMs);
  }
};

// "Action@seconds …", for failure messages.
inline std::string names(const std::vector<SoapAction>& actions) {
  std::string out;
  for (const auto& a : actions) out += a.action + "@" + std::to_string(a.timeSec) + " ";
  return out;
}

// The index of the first `action` from `from` on; actions.size() when none.
inline size_t indexOf(const std::vector<SoapAction>& actions, const std::string& action,
                      size_t from = 0) {
  for (size_t i = from; i < actions.size(); ++i)
    if (actions[i].action == action) return i;
  return actions.size();
}

// A SOAP action posted to the renderer with curl (as another control point would).
inline bool postSoap(const std::string& url, const std::string& service, const std::string& action,
                     const std::string& arguments) {
  const std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
      action + " xmlns:u=\"" + service + "\">" + arguments + "</u:" + action +
      "></s:Body></s:Envelope>";
  return runCommand({"curl", "-s", "-f", "-m", "10", "-X", "POST", "-H",
                     "Content-Type: text/xml; charset=\"utf-8\"", "-H",
                     "SOAPACTION: \"" + service + "#" + action + "\"", "--data-binary", body, url},
                    Stderr::kDiscard)
             .status == 0;
}

// The control URL of a service in a description, made absolute on base.
inline std::string controlURL(const std::string& description, const std::string& serviceType,
                              const std::string& base) {
  const size_t at = description.find(serviceType);
  if (at == std::string::npos) return {};
  const size_t open = description.find("<controlURL>", at);
  const size_t close = description.find("</controlURL>", open);
  if (open == std::string::npos || close == std::string::npos) return {};
  std::string path = description.substr(open + 12, close - open - 12);
  if (path.empty() || path.front() != '/') path = "/" + path;
  return base + path;
}

}  // namespace kst::test
