// Runs a test body inside network namespaces that the test creates, so that
// SSDP, multicast and real peers never touch the machine's own interfaces.
//
//   TEST(SsdpSearch, Sends) {
//     if (!kst::test::RunInPrivateNetwork(kst::test::Topology::kVethPair)) return;
//     ...  // runs in the child, inside the control namespace
//   }
//
// The parent (the process ctest started) creates the namespaces with unique
// names (the parent's pid), runs this same test again in a child process
// inside them, reports the child's failure as its own, and removes the
// namespaces whatever happened. Namespaces left by a killed run are swept by
// the next one.
#pragma once

#include <string>

#include "support/Commands.h"  // StopProcess

namespace kst::test {

enum class Topology {
  // One namespace with loopback up and multicast routed on lo: our own
  // scripted devices and the control point talk over 127.0.0.1.
  kLoopback,
  // Two namespaces joined by a veth pair: the control side "en0" 10.77.0.1/24
  // (where the test runs), the renderer side "rn0" 10.77.0.2/24; multicast
  // routed on the veth, no default route.
  kVethPair,
};

inline constexpr const char* kControlAddress = "10.77.0.1";
inline constexpr const char* kRendererAddress = "10.77.0.2";

// True in the child: run the body. False in the parent, after the child ran
// (its failures are recorded) or when namespaces cannot be made here (the
// test is skipped).
bool RunInPrivateNetwork(Topology topology, int timeoutSec = 120);

// In the child of a kVethPair run: the renderer namespace's name, for
// `ip netns exec <name> …`. Empty elsewhere.
std::string RendererNamespace();

// Runs `command` with /bin/sh in the renderer namespace in the background;
// returns its pid (the shell exec's the command), or -1.
int SpawnInRendererNamespace(const std::string& command);

}  // namespace kst::test
