// The user's TV of the control point's flood and claim tests: gmediarender
// in the renderer namespace of a kHostileLan run, started, switched off,
// moved to another address as a new DHCP lease would move it, and where the
// control point lists it.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "KSTNDLNA/UPnP/PLT_CtrlPoint.h"
#include "support/Commands.h"
#include "support/Gmediarender.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"
#include "unit/KSTNDLNA/UPnP/CtrlPointTestDevices.h"

namespace kst::upnp::test {

inline constexpr int kTVPort = 49494;

inline std::string tvLocation(const std::string& address = kst::test::kRendererAddress,
                              int port = kTVPort) {
  return "http://" + address + ":" + std::to_string(port) + "/description.xml";
}

// gmediarender as the user's TV on `port`, once ready; -1 (a failure added)
// when it did not get ready.
inline pid_t StartTV(const std::string& uuid, int port = kTVPort) {
  const auto log = kst::test::testHome() / ("tv-" + uuid + "-" + std::to_string(port) + ".log");
  const pid_t pid = kst::test::SpawnInRendererNamespace(
      "gmediarender -f 'Smart TV' -I rn0 -p " + std::to_string(port) + " -u " + uuid +
      " --gstout-videopipe 'fakesink sync=true' --gstout-audiopipe 'fakesink sync=true' 2>" +
      kst::test::shellQuote(log.string()));
  if (pid > 0 && !kst::test::WaitUntilGmediarenderReady(log)) {
    ADD_FAILURE() << "gmediarender did not get ready";
    kst::test::StopProcess(pid);
    return -1;
  }
  return pid;
}

// Re-addresses the TV's interface as a new DHCP lease would (its multicast
// route goes with its last address).
inline bool MoveTV(const std::string& address) {
  const std::string ns = kst::test::RendererNamespace();
  return kst::test::RunInNamespace(ns,
                                   {"ip", "addr", "flush", "dev", kst::test::kRendererInterface}) &&
         kst::test::RunInNamespace(
             ns, {"ip", "addr", "add", address + "/16", "dev", kst::test::kRendererInterface}) &&
         kst::test::RunInNamespace(
             ns, {"ip", "route", "add", "224.0.0.0/4", "dev", kst::test::kRendererInterface});
}

// The TV's power cut: gone without a byebye.
inline void SwitchOff(pid_t tv) {
  kill(-tv, SIGKILL);
  waitpid(tv, nullptr, 0);
}

// The description URL of the listed root device that is or embeds `uuid`;
// empty when none is listed.
inline std::string ListedLocation(PLT_CtrlPoint& cp, const std::string& uuid) {
  PLT_DeviceDataReference root;
  if (cp.FindDevice(uuid, root, true) != NPT_SUCCESS) return {};
  return root->GetDescriptionUrl();
}

// Ready for the listeners and listed at `location`.
inline bool ListedAt(ListeningControlPoint& control, const std::string& uuid,
                     const std::string& location) {
  return control.Ready(uuid) && ListedLocation(*control.cp, uuid) == location;
}

inline long long MsSince(int64_t startNs) {
  return static_cast<long long>((Clock::system().nowNs() - startNs) / kNsPerMs);
}

inline const char* Listed(bool listed) { return listed ? "listed" : "not listed"; }

}  // namespace kst::upnp::test
