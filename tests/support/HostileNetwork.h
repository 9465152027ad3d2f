// The hostile machine of a kHostileLan run (PrivateNetwork.h): many IPv4
// addresses on its one interface, and scripted UPnP devices served and
// announced from each of them (tests/support/hostile_devices.py, run inside
// the namespace). The same script plays a scripted renderer on the TV's side
// where a test needs a TV larger than gmediarender. SSDP datagrams with a
// forged source (an address nobody holds, one beyond a router, the TV's own)
// are written as raw frames from the hostile namespace
// (tests/support/forged_ssdp.py).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "support/MachineLock.h"

namespace kst::test {

// Adds HostileAddress(1 … count-1) to the hostile interface of `ns` (of this
// run when empty; HostileAddress(0) is there from the start); false when one
// could not be added.
bool AddHostileAddresses(int count, const std::string& ns = {});

// The first `count` hostile addresses.
std::vector<std::string> HostileAddresses(int count);

// The kernel's neighbour table is one for every network namespace (1,024
// entries by default, net.ipv4.neigh.default.gc_thresh3): a flood of forged
// sources on the control side's link leaves hundreds of entries the kernel
// is still resolving, and two such floods at once overflow it, so that the
// kernel can resolve no new neighbour, the TV included. A test running such
// a flood holds this machine-wide lock (a file lock) while it does; the
// constructor waits for it.
class LinkFloodLock : public MachineLock {
 public:
  LinkFloodLock() : MachineLock("/tmp/kst-link-flood.lock") {}
};

struct ScriptedDevices {
  std::vector<std::string> addresses;  // each speaks for `devices` root devices
  std::string ns;                      // the namespace it runs in (the hostile one when empty)
  std::string prefix = "hostile";      // UUIDs "<prefix>-<address index>-<device>"
  std::string uuid;                    // else every device is this one UUID (a copy of a TV)
  std::string name;                    // friendly name (the UUID when empty)
  int port = 8200;
  int devices = 1;
  int services = 3;
  int variables = 1;            // smallest legal state variables per service description
  int pad = 0;                  // bytes of comment in each device description
  double trickleSec = 0;        // a first description fetch takes this long
  double trickleLaterSec = -1;  // later ones (negative: as the first)
  double announceSec = 1;       // every device announced from its address this often
  double claimMs = 0;           // and at a new location (a new query) this often
};

// The script running; stopped when destroyed.
class HostileDevices {
 public:
  explicit HostileDevices(ScriptedDevices devices);
  ~HostileDevices();
  HostileDevices(const HostileDevices&) = delete;
  HostileDevices& operator=(const HostileDevices&) = delete;

  // Serving and announcing (its first counts written); false when it failed to start.
  bool ok() const { return pid_ > 0; }
  std::string uuid(int address, int device) const;
  std::string location(int address, int device) const;

  // What it was asked for so far (as of its last count, a few times a second).
  struct Counts {
    std::map<std::string, size_t> descriptions;  // by uuid
    size_t scpds = 0;
    size_t notifies = 0;
    size_t descriptionsInAll() const;
  };
  Counts counts() const;
  // Its output, for a failure's message.
  std::string log() const;

 private:
  ScriptedDevices devices_;
  std::string statsFile_;
  std::string logFile_;
  pid_t pid_ = -1;
};

// One announcement sent with a forged source address: an ssdp:alive of the
// root device (or of ForgedDatagrams' type) `uuid` at `location`, or its
// ssdp:byebye when `location` is empty. "{n}" in the location or the UUID
// becomes a count, a new location or UUID each time; "{port}" a port of
// ForgedDatagrams' range, the next each time. A source
// written "FIRST+COUNT" ("10.99.0.1+16000") is that many addresses from
// FIRST on, each of the message's datagrams from the next (cycling), and
// "{source}" in the UUID or location becomes the datagram's source.
struct ForgedMessage {
  std::string source;  // any IPv4 address: it is written into the datagram
  std::string uuid;
  std::string location;
};

struct ForgedDatagrams {
  std::vector<ForgedMessage> messages;  // sent in turn
  double perSecond = 20;                // datagrams a second, all messages together
  double seconds = 60;                  // it stops by itself after this long …
  long count = 0;                       // … or this many datagrams (0: no bound)
  std::string ns;                       // the hostile namespace of this run when empty
  std::string interface;                // written on (the hostile interface when empty)
  int firstPort = 50000;                // "{port}" cycles through these
  int lastPort = 59999;
  std::string type = "upnp:rootdevice";  // the NT each datagram announces
  bool twice = false;    // each datagram sent twice back to back (both count in perSecond)
  int maxAgeSec = 1800;  // the max-age each ssdp:alive gives
};

// The forging script running; stopped when destroyed (it stops by itself
// after its seconds or count).
class ForgedSsdp {
 public:
  explicit ForgedSsdp(const ForgedDatagrams& datagrams);
  ~ForgedSsdp();
  ForgedSsdp(const ForgedSsdp&) = delete;
  ForgedSsdp& operator=(const ForgedSsdp&) = delete;

  // Sending (its first count written); false when it failed to start.
  bool ok() const { return pid_ > 0; }
  // Datagrams sent so far (as of its last count, a few times a second).
  size_t sent() const;
  // Its output, for a failure's message.
  std::string log() const;

 private:
  std::string statsFile_;
  std::string logFile_;
  pid_t pid_ = -1;
};

// The UDP datagrams sent out of `interface` in `ns` (a device's
// announcements and its answers to searches) are lost on their way while
// its TCP goes on (`drop`), or go out again: its UDP is classed to a qdisc
// that drops all it is given, so the device's sends still succeed, as on a
// lossy network (a netfilter drop on the way out would fail them). False
// when tc failed.
bool DropOutgoingDatagrams(const std::string& ns, const std::string& interface, bool drop);

}  // namespace kst::test
