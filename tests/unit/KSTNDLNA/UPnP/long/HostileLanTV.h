// The user's TV of the control point's flood and claim tests: gmediarender
// in the renderer namespace of a kHostileLan run, started, and moved to
// another address as a new DHCP lease would move it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/Commands.h"
#include "support/Gmediarender.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"

namespace kst::upnp::test {

inline constexpr int kTVPort = 49494;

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

}  // namespace kst::upnp::test
