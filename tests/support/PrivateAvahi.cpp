/*
 * Runs an avahi-daemon with a D-Bus system bus of its own on one side of a private test network.
 * start() writes both configurations into a fresh folder, launches the daemons through spawn() and
 * polls the bus through run() until the server reports that it is running. Both paths wrap
 * commands with onSide(), which points clients at the private bus, and choose the namespace by
 * side_. Pids from spawn() are kept in pids_, so the destructor ends the daemon and the clients
 * alike.
 */
#include "support/PrivateAvahi.h"

#include <algorithm>
#include <fstream>

#include "support/CastPeers.h"
#include "support/Commands.h"
#include "support/PrivateNetwork.h"
#include "support/TestEnvironment.h"

namespace kst::test {

namespace {

// Anyone on this private bus may own and call anything: only the test's own
// avahi-daemon and clients ever connect to it.
constexpr const char* kBusPolicy =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";

// Each search starts again at the beginning, so the value must not contain the key, or the loop
// would never end.
std::string replaced(std::string text, const std::string& key, const std::string& value) {
  for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

}  // namespace

// busAddress_ must be set before this is used. The leading exec replaces the shell, so the pid
// that spawn() keeps becomes the command's instead of that of a waiting shell.
std::string PrivateAvahi::onSide(const std::string& command) const {
  return "exec env DBUS_SYSTEM_BUS_ADDRESS=" + shellQuote(busAddress_) + " " + command;
}

std::unique_ptr<PrivateAvahi> PrivateAvahi::start(Side side, const std::string& interface,
                                                  std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return nullptr;
  };
  // Checked up front so that a missing tool gives a clear reason rather than a daemon that does
  // not come up.
  if (runShell("command -v avahi-daemon && command -v dbus-daemon && command -v unshare && "
               "command -v setpriv")
          .status != 0)
    return fail("avahi-daemon, dbus-daemon, unshare or setpriv is missing (scripts/setup)");
  if (side == Side::kRenderer && RendererNamespace().empty())
    return fail("no renderer namespace: run inside RunInPrivateNetwork(kVethPair)");

  const auto dir = freshDirectory(std::string("avahi-") + (side == Side::kControl ? "c" : "r"));
  std::unique_ptr<PrivateAvahi> avahi(new PrivateAvahi());
  avahi->side_ = side;
  const std::string socket = (dir / "bus.sock").string();
  avahi->busAddress_ = "unix:path=" + socket;
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before a daemon reads it; the same holds for avahi.conf below.
  std::ofstream(dir / "bus.conf") << replaced(kBusPolicy, "@SOCKET@", socket);
  std::ofstream(dir / "avahi.conf")
      << "[server]\nhost-name=kst-" << (side == Side::kControl ? "control" : "renderer")
      << "\nuse-ipv4=yes\nuse-ipv6=yes\nallow-interfaces=" << interface
      << "\nenable-dbus=yes\nratelimit-interval-usec=0\n"
         "[wide-area]\nenable-wide-area=no\n"
         "[publish]\npublish-hinfo=no\npublish-workstation=no\npublish-addresses=yes\n";

  // A private /run: the daemons' pid files and sockets stay theirs; the bus
  // socket lives in the test's folder so that clients outside reach it.
  // Each daemon dies with its parent (setpriv --pdeathsig): a test killed
  // outright must not leave an mDNS responder behind in its namespace.
  const std::string d = shellQuote(dir.string());
  // The single & puts the whole && list in the background, the mount included. Waiting for the
  // socket therefore also waits for the private /run, since the bus starts only after the mount.
  // The loop allows 200 tries of 0.02 s, about 4 s, and then goes on to avahi-daemon in either
  // case; a bus that is still missing shows up in the poll below.
  const std::string script =
      "mount -t tmpfs tmpfs /run && mkdir -p /run/dbus /run/avahi-daemon && "
      "setpriv --pdeathsig KILL dbus-daemon --config-file=" +
      d +
      "/bus.conf --nofork --nopidfile & "
      "for i in $(seq 1 200); do [ -S " +
      shellQuote(socket) +
      " ] && break; sleep 0.02; done; "
      "exec setpriv --pdeathsig KILL avahi-daemon -f " +
      d + "/avahi.conf --no-drop-root --no-chroot --no-rlimits";
  // The folder is already quoted inside the script, and the script is quoted again here, because
  // each nested shell strips one layer. The private propagation keeps the tmpfs on /run from
  // showing up outside this mount namespace.
  const std::string command = "unshare -m --propagation private /bin/sh -c " + shellQuote(script);
  // The redirection covers everything the script starts, so messages from both daemons end up in
  // the log that is quoted on failure.
  if (avahi->spawn(command + " > " + d + "/avahi.log 2>&1") <= 0) return fail("cannot start avahi");

  // Up when the daemon answers on its bus: Avahi.Server.GetState is 2 (running).
  const bool up = WaitFor(
      [&] {
        // A fresh string for each try. While the bus is not there yet, dbus-send fails and leaves
        // no reply in it, which simply means another try.
        std::string out;
        avahi->run(
            "dbus-send --system --print-reply --dest=org.freedesktop.Avahi / "
            "org.freedesktop.Avahi.Server.GetState",
            &out);
        return out.find("int32 2") != std::string::npos;
      },
      10000);
  if (!up) {
    std::ifstream log(dir / "avahi.log");
    std::string text((std::istreambuf_iterator<char>(log)), {});
    // Returning here destroys avahi, whose destructor stops what was started; the log has been
    // read into the message by then.
    return fail("avahi-daemon did not come up: " + text);
  }
  return avahi;
}

PrivateAvahi::~PrivateAvahi() {
  // Goes over a copy, because stop() erases from pids_ and would invalidate the loop's iterators.
  for (pid_t pid : std::vector<pid_t>(pids_)) stop(pid);
}

pid_t PrivateAvahi::spawn(const std::string& command) {
  // On the control side the command runs where the test itself runs, which is already the control
  // namespace. The renderer path goes through one more shell, hence the extra quoting.
  const pid_t pid = side_ == Side::kRenderer
                        ? SpawnInRendererNamespace("/bin/sh -c " + shellQuote(onSide(command)))
                        : startProcess({"/bin/sh", "-c", onSide(command)});
  if (pid > 0) pids_.push_back(pid);
  return pid;
}

void PrivateAvahi::stop(pid_t pid) {
  auto it = std::find(pids_.begin(), pids_.end(), pid);
  // A pid that spawn() did not record, or that was stopped before, is left alone, so calling this
  // twice is harmless.
  if (it == pids_.end()) return;
  pids_.erase(it);
  StopProcess(pid, 2000);
}

int PrivateAvahi::run(const std::string& command, std::string* output) {
  const std::string full = side_ == Side::kRenderer
                               ? "ip netns exec " + shellQuote(RendererNamespace()) +
                                     " /bin/sh -c " + shellQuote(onSide(command))
                               : "/bin/sh -c " + shellQuote(onSide(command));
  // Only standard output is captured, because the error stream is dropped. Unlike
  // NetNamespace::run(), the result replaces what the caller's string held.
  auto result = runShell(full + " 2>/dev/null");
  if (output) *output = result.output;
  return result.status;
}

}  // namespace kst::test
