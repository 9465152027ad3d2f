// A private network namespace for tests that talk to real peers (renderers,
// SSDP, mDNS) without touching the machine's own interfaces.
//
//   auto ns = NetNamespace::create("dmr");
//   if (!ns) GTEST_SKIP() << NetNamespace::lastError();
//   ns->spawn({"gmediarender", "-I", ns->peerInterface(), ...});
//   HttpClient::perform({.url = "http://" + ns->peerAddress() + ":49494/..."});
//
// The namespace is named "kst-<tag>-<pid>-<n>" and joined to the host by a
// veth pair on a /30 of 10.64.0.0/10 chosen from the pid, so tests running in
// parallel never share names or addresses. The namespace gets loopback (with
// multicast) and its veth end, and no default route. The destructor ends the
// processes started inside, removes the veth pair and deletes the namespace.
// Needs root (CAP_NET_ADMIN) and iproute2; create() fails otherwise.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kst::test {

class NetNamespace {
 public:
  // Null (with lastError()) when the namespace cannot be made here.
  static std::unique_ptr<NetNamespace> create(const std::string& tag);
  static const std::string& lastError();

  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  const std::string& name() const { return name_; }
  // The host's end of the veth pair and its address.
  const std::string& hostInterface() const { return hostIf_; }
  const std::string& hostAddress() const { return hostIp_; }
  // The namespace's end and its address.
  const std::string& peerInterface() const { return peerIf_; }
  const std::string& peerAddress() const { return peerIp_; }

  // Runs argv inside the namespace and waits; the exit status (-1 when it
  // could not run). Standard output goes to `output` when given.
  int run(const std::vector<std::string>& argv, std::string* output = nullptr) const;
  // Starts argv inside the namespace and returns its pid; its output goes to
  // `logFile` (or /dev/null). It is ended (SIGTERM, then SIGKILL) in the destructor.
  pid_t spawn(const std::vector<std::string>& argv, const std::string& logFile = {});
  // Ends one process started by spawn().
  void stop(pid_t pid);

  // Runs argv on the host (no shell) and waits; the exit status.
  static int runOnHost(const std::vector<std::string>& argv, std::string* output = nullptr);

 private:
  NetNamespace() = default;
  std::vector<std::string> inside(const std::vector<std::string>& argv) const;

  std::string name_;
  std::string hostIf_;
  std::string peerIf_;
  std::string hostIp_;
  std::string peerIp_;
  std::vector<pid_t> children_;
  bool created_ = false;
  bool linked_ = false;
};

}  // namespace kst::test
