// Whole transport-stream packets from a file that another process keeps
// writing, starting at its live end.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "KSTNCommon/KestroviaDelegate.h"

namespace kst {

class FileStreamSource : public StreamSource {
 public:
  explicit FileStreamSource(const std::filesystem::path& path);
  ~FileStreamSource() override;
  FileStreamSource(const FileStreamSource&) = delete;
  FileStreamSource& operator=(const FileStreamSource&) = delete;

  // Blocks until `count` whole packets are there; none when the file cannot
  // be read or stop() was called. Woken by the writer's writes (inotify), not
  // by polling.
  std::optional<std::string> nextTsPackets(uint64_t count) override;
  // Ends a wait in nextTsPackets() from another thread.
  void stop();

 private:
  bool readAvailable();
  // Blocks until the file changes or stop() is called.
  void waitForChange();

  int handle_ = -1;
  int changes_ = -1;  // inotify on the file; -1 when it could not be had
  int stopEvent_ = -1;
  std::string buffer_;
  bool firstTime_ = true;
  std::atomic<bool> stopped_{false};
};

}  // namespace kst
