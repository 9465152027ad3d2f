// Private X and sound servers for tests that capture: each test starts its own
// Xvfb (a free display number chosen by the server, no TCP) and its own
// PulseAudio (user mode, private runtime folder, null sinks, no network
// modules), and stops it when the object goes away.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/Commands.h"

namespace kst::test {

class XvfbServer {
 public:
  // Starts Xvfb with one screen of that size and resolution; sets $DISPLAY
  // for this process when setDisplayEnv.
  XvfbServer(int width = 1920, int height = 1080, int dpi = 96, bool setDisplayEnv = true);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool running() const { return pid_ > 0 && !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N"
  void stop();

 private:
  pid_t pid_ = -1;
  std::string name_;
  int reservedDisplay_ = -1;  // its lock file is ours until stop()
};

class PulseServer {
 public:
  struct Sink {
    std::string name;
    std::string description;
  };
  // Starts the server with these null sinks (the first is the default) and
  // sets $PULSE_SERVER for this process.
  explicit PulseServer(std::vector<Sink> sinks);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& serverAddress() const { return address_; }  // "unix:/…/native"
  // Runs pactl against this server.
  CommandResult pactl(const std::vector<std::string>& args) const;
  // Plays a steady tone into `sink` (module-sine), as the sound a session captures.
  bool playTone(const std::string& sink, int hz = 440) const;
  std::string defaultSink() const;
  // Ends the server at once (SIGKILL), as a crash would.
  void stop();

 private:
  pid_t pid_ = -1;
  std::filesystem::path dir_;
  std::string address_;
};

}  // namespace kst::test
