// tcpdump in the namespace we are in, its text to a file; for tests that
// check what goes out on the wire of a private network.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/Commands.h"
#include "support/TestEnvironment.h"

namespace kst::test {

class PacketCapture {
 public:
  // `args` follow "tcpdump -n -l" (the interface, "-A", filters …).
  explicit PacketCapture(const std::vector<std::string>& args) {
    file_ = freshDirectory("capture") / "tcpdump.txt";
    std::vector<std::string> argv{"tcpdump", "-n", "-l"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = startProcess(argv, file_.string());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && !ready_ && std::chrono::steady_clock::now() < deadline) {
      ready_ = text().find("listening on") != std::string::npos;
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~PacketCapture() { stop(); }
  PacketCapture(const PacketCapture&) = delete;
  PacketCapture& operator=(const PacketCapture&) = delete;

  bool ready() const { return ready_; }
  void stop() {
    if (pid_ > 0) StopProcess(pid_, 2000);
    pid_ = -1;
  }
  std::string text() const {
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // One entry per packet: its time-of-day line, then (with -A) its contents.
  std::vector<std::string> packets() const {
    std::vector<std::string> out;
    std::istringstream lines(text());
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::string line; std::getline(lines, line);) {
      if (line.size() > 9 && digit(line[0]) && digit(line[1]) && line[2] == ':' && digit(line[3]) &&
          line[5] == ':' && line[8] == '.')
        out.push_back(line);
      else if (!out.empty())
        out.back() += "\n" + line;
    }
    return out;
  }

 private:
  std::filesystem::path file_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace kst::test
