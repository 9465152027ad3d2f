/*
 * Runs Python scripts inside a network namespace to play a hostile machine, and reads back what
 * they did. Each script is started by a constructor, which then waits for the script's stats file
 * to appear; from then on that JSON file is the only channel back, parsed afresh at every query.
 * Its output goes to a log file beside it, and the destructor stops the process. A pid of -1
 * stands for "not running" throughout. The remaining functions change the namespace itself, by
 * giving it more addresses or by losing its outgoing UDP.
 */
#include "support/HostileNetwork.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/Paths.h"
#include "support/Commands.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst::test {
namespace {

// Shared by both script classes, so no two scripts of this process get the same file names: with
// pid 4242 the first may be "hostile-devices-4242-0" and the next "forged-ssdp-4242-1". The pid
// keeps test processes running side by side apart.
std::atomic<int> gScripts{0};

std::string join(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& item : list) out += (out.empty() ? "" : ",") + item;
  return out;
}

// Where its files go: the test's home, or (in a benchmark) the temporary folder.
std::filesystem::path filesFolder() {
  return testHome().empty() ? std::filesystem::temp_directory_path() : testHome();
}

}  // namespace

std::vector<std::string> HostileAddresses(int count) {
  std::vector<std::string> out;
  // A negative count cast straight to size_t would be a huge number and make reserve throw;
  // clamped to 0, it gives an empty list.
  out.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int n = 0; n < count; ++n) out.push_back(HostileAddress(n));
  return out;
}

bool AddHostileAddresses(int count, const std::string& name) {
  const std::string ns = name.empty() ? HostileNamespace() : name;
  if (ns.empty()) return false;
  // One "ip -batch" for all: hundreds of processes would take seconds.
  std::string batch;
  // Starts at 1 because address 0 is already on the interface; a count of 3 writes two lines.
  // Without -force, ip ends the batch at the first line that fails, so the addresses before it
  // stay.
  for (int n = 1; n < count; ++n)
    batch += "addr add " + HostileAddress(n) + "/16 dev " + kHostileInterface + "\n";
  const auto file = filesFolder() / ("hostile-addresses-" + std::to_string(getpid()) + ".batch");
  if (!paths::writeFileAtomically(file, batch)) return false;
  return RunInNamespace(ns, {"ip", "-batch", file.string()});
}

// The file names are set before anything can fail, so counts() and log() have a path to read even
// when no script was started. Each early return leaves pid_ at -1, which ok() reports as false.
HostileDevices::HostileDevices(ScriptedDevices devices) : devices_(std::move(devices)) {
  if (devices_.ns.empty()) devices_.ns = HostileNamespace();
  const std::string base = (filesFolder() / ("hostile-devices-" + std::to_string(getpid()) + "-" +
                                             std::to_string(gScripts++)))
                               .string();
  statsFile_ = base + ".json";
  logFile_ = base + ".log";
  if (devices_.ns.empty() || devices_.addresses.empty()) return;
  const std::string script = std::string(KST_TEST_SOURCE_DIR) + "/tests/support/hostile_devices.py";
  // "ip netns exec" enters the namespace and then becomes the given command, so stopping this
  // process stops the script itself. The arguments go as a list, with no shell to split or expand
  // them.
  std::vector<std::string> argv{"ip",
                                "netns",
                                "exec",
                                devices_.ns,
                                "python3",
                                script,
                                "--addresses",
                                join(devices_.addresses),
                                "--port",
                                std::to_string(devices_.port),
                                "--prefix",
                                devices_.prefix,
                                "--devices",
                                std::to_string(devices_.devices),
                                "--services",
                                std::to_string(devices_.services),
                                "--variables",
                                std::to_string(devices_.variables),
                                "--pad",
                                std::to_string(devices_.pad),
                                "--trickle",
                                std::to_string(devices_.trickleSec),
                                "--trickle-later",
                                std::to_string(devices_.trickleLaterSec),
                                "--announce",
                                std::to_string(devices_.announceSec),
                                "--claim",
                                std::to_string(devices_.claimMs),
                                "--stats",
                                statsFile_};
  if (!devices_.name.empty()) argv.insert(argv.end(), {"--name", devices_.name});
  if (!devices_.uuid.empty()) argv.insert(argv.end(), {"--uuid", devices_.uuid});
  pid_ = startProcess(argv, logFile_);
  // The stats file is the script's sign that it is ready, and its numbered name keeps an earlier
  // script of this process from giving that sign. After a time-out pid_ goes back to -1, so ok()
  // is false and the destructor does not stop the process again.
  if (pid_ > 0 && !waitUntil([&] { return std::filesystem::exists(statsFile_); }, kPeerStartNs,
                             50 * kNsPerMs)) {
    StopProcess(pid_);
    pid_ = -1;
  }
}

HostileDevices::~HostileDevices() {
  if (pid_ > 0) StopProcess(pid_, 2000);
}

// With the prefix "hostile", address 2 and device 0 give "hostile-2-0". A fixed UUID overrides
// this, and both indexes are then ignored.
std::string HostileDevices::uuid(int address, int device) const {
  if (!devices_.uuid.empty()) return devices_.uuid;
  return devices_.prefix + "-" + std::to_string(address) + "-" + std::to_string(device);
}

std::string HostileDevices::location(int address, int device) const {
  // at() throws for an index outside the address list; a negative one becomes a huge size_t and
  // throws as well.
  return "http://" + devices_.addresses.at(static_cast<size_t>(address)) + ":" +
         std::to_string(devices_.port) + "/" + uuid(address, device) + ".xml";
}

size_t HostileDevices::Counts::descriptionsInAll() const {
  size_t n = 0;
  for (const auto& [uuid, count] : descriptions) n += count;
  return n;
}

HostileDevices::Counts HostileDevices::counts() const {
  Counts out;
  // With exceptions off, a missing, empty or half-written file parses to a discarded value, which
  // is no object, so the counts come back as zeros instead of throwing. A zero can therefore also
  // mean that nothing was readable yet.
  const auto json = nlohmann::json::parse(paths::readFile(statsFile_).value_or(""), nullptr, false);
  if (!json.is_object()) return out;
  const auto descriptions = json.value("descriptions", nlohmann::json::object());
  for (const auto& [uuid, count] : descriptions.items())
    out.descriptions[uuid] = count.get<size_t>();
  out.scpds = json.value("scpds", size_t{0});
  out.notifies = json.value("notifies", size_t{0});
  return out;
}

std::string HostileDevices::log() const { return paths::readFile(logFile_).value_or(""); }

ForgedSsdp::ForgedSsdp(const ForgedDatagrams& datagrams) {
  const std::string ns = datagrams.ns.empty() ? HostileNamespace() : datagrams.ns;
  const std::string base = (filesFolder() / ("forged-ssdp-" + std::to_string(getpid()) + "-" +
                                             std::to_string(gScripts++)))
                               .string();
  statsFile_ = base + ".json";
  logFile_ = base + ".log";
  std::string lines;
  // One line per message, its fields separated by spaces, so no field may hold a space itself. A
  // message without a location gives a line of two fields instead of three.
  for (const auto& m : datagrams.messages)
    lines += m.source + " " + m.uuid + (m.location.empty() ? "" : " " + m.location) + "\n";
  // The messages must be on disk before the script starts, as it is handed only their path. With
  // no messages nothing is started, and ok() is false.
  if (ns.empty() || lines.empty() || !paths::writeFileAtomically(base + ".messages", lines)) return;
  const std::string script = std::string(KST_TEST_SOURCE_DIR) + "/tests/support/forged_ssdp.py";
  const std::string ports =
      std::to_string(datagrams.firstPort) + "-" + std::to_string(datagrams.lastPort);
  std::vector<std::string> argv = {
      "ip",          "netns",
      "exec",        ns,
      "python3",     script,
      "--messages",  base + ".messages",
      "--interface", datagrams.interface.empty() ? kHostileInterface : datagrams.interface,
      "--rate",      std::to_string(datagrams.perSecond),
      "--seconds",   std::to_string(datagrams.seconds),
      "--count",     std::to_string(datagrams.count),
      "--ports",     ports,
      "--type",      datagrams.type,
      "--max-age",   std::to_string(datagrams.maxAgeSec),
      "--stats",     statsFile_};
  if (datagrams.twice) argv.emplace_back("--twice");
  pid_ = startProcess(argv, logFile_);
  if (pid_ > 0 && !waitUntil([&] { return std::filesystem::exists(statsFile_); }, kPeerStartNs,
                             50 * kNsPerMs)) {
    StopProcess(pid_);
    pid_ = -1;
  }
}

ForgedSsdp::~ForgedSsdp() {
  if (pid_ > 0) StopProcess(pid_, 2000);
}

size_t ForgedSsdp::sent() const {
  const auto json = nlohmann::json::parse(paths::readFile(statsFile_).value_or(""), nullptr, false);
  return json.is_object() ? json.value("sent", size_t{0}) : 0;
}

std::string ForgedSsdp::log() const { return paths::readFile(logFile_).value_or(""); }

bool DropOutgoingDatagrams(const std::string& ns, const std::string& interface, bool drop) {
  // Splits the arguments at white space, so no single word, the interface name included, may
  // contain a space.
  const auto tc = [&](const std::string& args) {
    std::vector<std::string> argv{"ip", "netns", "exec", ns, "tc"};
    std::istringstream words(args);
    for (std::string word; words >> word;) argv.push_back(word);
    return runCommand(argv, Stderr::kDiscard).status == 0;
  };
  const std::string dev = "dev " + interface;
  // Deleting the root qdisc takes its classes, filters and the blackhole with it.
  if (!drop) return tc("qdisc del " + dev + " root");
  // Parents come before children, as tc refuses a class or filter whose parent is not there.
  // Traffic that no filter matches goes to class 1:1 (default 1); IP protocol 17, UDP, goes to 1:2
  // and its blackhole. The filters need different priorities because one priority holds filters of
  // one protocol only. The first failing step ends the chain and leaves the earlier ones in place;
  // adding a root again while this one stands fails too.
  return tc("qdisc add " + dev + " root handle 1: htb default 1") &&
         tc("class add " + dev + " parent 1: classid 1:1 htb rate 10gbit") &&
         tc("class add " + dev + " parent 1: classid 1:2 htb rate 10gbit") &&
         tc("qdisc add " + dev + " parent 1:2 handle 2: blackhole") &&
         tc("filter add " + dev +
            " parent 1: protocol ip prio 1 u32 match ip protocol 17 0xff flowid 1:2") &&
         tc("filter add " + dev +
            " parent 1: protocol ipv6 prio 2 u32 match ip6 protocol 17 0xff flowid 1:2");
}

}  // namespace kst::test
