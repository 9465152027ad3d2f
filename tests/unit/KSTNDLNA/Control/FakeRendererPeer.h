// The scripted fake_renderer (tests/support/fake_renderer) in the renderer
// namespace (10.77.0.2) for library_host to find and drive from the control
// namespace; the fake's own lines say what reached it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "RendererHostPeers.h"

namespace kst::test {

class FakeRenderer {
 public:
  explicit FakeRenderer(nlohmann::json script) {
    const auto dir = freshDirectory("fake");
    script["address"] = kRendererAddress;
    script.emplace("friendlyName", "Fake TV");
    script.emplace("modelName", "Rygel");
    std::ofstream(dir / "script.json") << script.dump();
    out_ = dir / "out.txt";
    pid_ =
        SpawnInRendererNamespace(std::string(KST_FAKE_RENDERER_PATH) + " " +
                                 (dir / "script.json").string() + " > " + out_.string() + " 2>&1");
  }
  ~FakeRenderer() { stop(); }
  // SIGTERM: the fake says byebye on its way out.
  void stop() {
    if (pid_ > 0) StopProcess(pid_, 3000);
    pid_ = -1;
  }
  // Generous: a loaded machine takes long to spawn it in its namespace.
  bool started() const {
    return pid_ > 0 && waitUntil([&] { return output().find("listening") != std::string::npos; },
                                 60 * kNsPerSec, 20 * kNsPerMs);
  }
  std::string output() const { return readTextFile(out_); }
  // The requests for one action, as "seq=… t_ms=… args" lines.
  std::vector<std::string> requests(const std::string& action) const {
    std::vector<std::string> out;
    std::istringstream lines(output());
    const std::string prefix = "action " + action + " ";
    for (std::string line; std::getline(lines, line);)
      if (line.rfind(prefix, 0) == 0) out.push_back(line.substr(prefix.size()));
    return out;
  }
  size_t count(const std::string& action) const { return requests(action).size(); }
  // When the request came, in milliseconds since the fake started: for gaps
  // between requests. Two requests may share a millisecond.
  static int64_t timeMs(const std::string& request) {
    return std::stoll(request.substr(request.find("t_ms=") + 5));
  }
  // Where the request stands among all the fake answered (from 1): for which
  // came first.
  static uint64_t seq(const std::string& request) {
    return std::stoull(request.substr(request.find("seq=") + 4));
  }

 private:
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

// A UUID of this process's own for the n-th fake.
inline std::string fakeRendererUUID(int n) {
  return "f0e1d2c3-0000-4000-8000-" + std::to_string(100000 + n * 1000 + getpid() % 1000);
}

// Root, ip, and the renderer network ready.
inline bool prepareFakeRendererNetwork() {
  return getuid() == 0 && runCommand({"sh", "-c", "command -v ip"}, Stderr::kDiscard).status == 0 &&
         prepareRendererNetwork();
}

}  // namespace kst::test
