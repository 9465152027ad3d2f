/*
 * Runs the relay script as a child process and deals with it through files in a fresh directory:
 * options go on its command line, later messages are appended to a commands file, and answers are
 * read from its log and stream files. The constructor waits for the log to name the port; if that
 * does not come, port_ stays 0 and running() is false. Each query reads the log again from the
 * start, so it sees whatever has been written by then.
 */
#include "support/RelayPeer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "support/Commands.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst::test {

namespace {

std::string script() { return std::string(KST_TEST_SOURCE_DIR) + "/tests/support/relay_peer.py"; }

// A file that does not exist yet reads as empty, so the waits can poll before the script has
// written anything.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

const RelayCertificates& RelayCertificates::get() {
  // Made at the first call. A failure is reported in the test that made that call.
  static const RelayCertificates made = [] {
    RelayCertificates c{freshDirectory("relay-certs")};
    const auto r = runCommand({"/usr/bin/python3", script(), "--make-certs", c.dir.string()});
    if (r.status != 0) ADD_FAILURE() << "relay_peer.py could not make certificates";
    return c;
  }();
  return made;
}

RelayPeer::RelayPeer(Options options) : dir_(freshDirectory("relay-peer")) {
  std::vector<std::string> argv = {"/usr/bin/python3", script(),
                                   "--script",         options.script.dump(),
                                   "--commands",       (dir_ / "commands").string(),
                                   "--port",           std::to_string(options.port)};
  if (options.reassemble) argv.insert(argv.end(), {"--out", (dir_ / "streams").string()});
  if (options.certificate.empty()) {
    argv.push_back("--plain");
  } else {
    const auto& certs = RelayCertificates::get();
    argv.insert(argv.end(), {"--cert", certs.cert(options.certificate), "--key",
                             certs.key(options.certificate)});
  }
  pid_ = startProcess(argv, (dir_ / "log").string());
  if (pid_ <= 0) return;
  waitUntil([&] { return log().find("PORT ") != std::string::npos; }, kPeerStartNs, 20 * kNsPerMs);
  const auto text = log();
  const auto at = text.find("PORT ");
  // "PORT 40123" is cut after its five leading characters, and stoi stops at the line's end.
  if (at != std::string::npos) port_ = static_cast<unsigned short>(std::stoi(text.substr(at + 5)));
}

RelayPeer::~RelayPeer() {
  if (pid_ > 0) StopProcess(pid_);
}

std::string RelayPeer::endpoint() const {
  return "wss://localhost:" + std::to_string(port_) + "/relay";
}

// dump() without an indent escapes line breaks, so each message takes exactly one line.
void RelayPeer::send(const nlohmann::json& message) {
  std::ofstream out(dir_ / "commands", std::ios::app);
  out << message.dump() << "\n";
}

std::string RelayPeer::log() const { return readFile(dir_ / "log"); }

std::vector<nlohmann::json> RelayPeer::messages() const {
  std::vector<nlohmann::json> all;
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("MSG ", 0) != 0) continue;
    // With exceptions off, bad JSON comes back discarded. A line caught half written is skipped
    // now and found whole by a later call.
    auto value = nlohmann::json::parse(line.substr(4), nullptr, false);
    if (!value.is_discarded()) all.push_back(std::move(value));
  }
  return all;
}

size_t RelayPeer::opens() const {
  size_t n = 0;
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);) n += line == "OPEN";
  return n;
}

std::string RelayPeer::stream(const std::string& peer) const {
  return readFile(dir_ / "streams" / (peer + ".bin"));
}

// `pred` is called again and again, each time with all messages since the start, so it must not
// add up between calls.
bool RelayPeer::waitForMessages(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
                                int timeoutMs) const {
  return waitUntil([&] { return pred(messages()); }, int64_t{timeoutMs} * kNsPerMs, 10 * kNsPerMs);
}

bool RelayPeer::waitForLog(const std::string& text, int timeoutMs) const {
  return waitUntil([&] { return log().find(text) != std::string::npos; },
                   int64_t{timeoutMs} * kNsPerMs, 10 * kNsPerMs);
}

// The negative pid signals the process group, the second call the process itself. Clearing pid_
// keeps the destructor from stopping it again; port_ stays, so endpoint() still names the dead
// relay.
void RelayPeer::kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace kst::test
