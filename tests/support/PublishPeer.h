// The HTTPS address-publishing service (tests/support/https_publish_peer.py)
// on 127.0.0.1, with a leaf certificate a test authority signed: a request
// that names `ca` verifies it. `requests()`: the targets it was asked for.
#pragma once

#include <sys/types.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "platform/Paths.h"
#include "support/Commands.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

namespace kst::test {

class PublishPeer {
 public:
  PublishPeer() {
    dir_ = freshDirectory("publish");
    log_ = dir_ / "requests";
    const auto made = runShell(
        "cd " + shellQuote(dir_.string()) +
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=KestroviaTestCA"
        " -keyout ca.key -out ca.pem 2>&1 && openssl req -newkey rsa:2048 -nodes -subj"
        " /CN=127.0.0.1 -keyout leaf.key -out leaf.csr 2>&1"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && openssl x509 -req -in leaf.csr"
        " -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile san.ext -out leaf.pem 2>&1");
    if (made.status != 0) return;
    pid_ = startProcess({"/usr/bin/python3",
                         std::string(KST_TEST_SOURCE_DIR) + "/tests/support/https_publish_peer.py",
                         (dir_ / "leaf.pem").string(), (dir_ / "leaf.key").string(),
                         (dir_ / "port").string(), log_.string()});
    // The port file is written whole once the service listens.
    std::string port;
    if (!waitUntil([&] { return !(port = read(dir_ / "port")).empty(); })) return;
    while (!port.empty() && std::isspace(static_cast<unsigned char>(port.back()))) port.pop_back();
    endpoint_ = "https://127.0.0.1:" + port;
  }
  ~PublishPeer() {
    if (pid_ > 0) StopProcess(pid_, 500);
  }
  PublishPeer(const PublishPeer&) = delete;
  PublishPeer& operator=(const PublishPeer&) = delete;

  // Empty when the service did not start.
  const std::string& endpoint() const { return endpoint_; }
  std::filesystem::path ca() const { return dir_ / "ca.pem"; }
  std::string requests() const { return read(log_); }

 private:
  static std::string read(const std::filesystem::path& file) {
    return paths::readFile(file, 1u << 20).value_or("");
  }

  std::filesystem::path dir_, log_;
  std::string endpoint_;
  pid_t pid_ = -1;
};

}  // namespace kst::test
