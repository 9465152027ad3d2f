// Files outside the server's document root that one play hands to one TV:
// each is published alone under "/<40 hex>/<file name>", answers only the
// host it was published for, and is withdrawn at the next play or stop.
//
// Thread-safe: published and withdrawn on the main queue, looked up by the
// HTTP connections' threads.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Result.h"

namespace kst {

class KSTNPublishedFiles {
 public:
  static constexpr const char* kErrorDomain = "com.kestrovia.publishedfiles";

  static KSTNPublishedFiles& shared();

  // The path "/<ID>/<escaped name>" under which `path` (absolute, a regular
  // file, not itself a symbolic link) is served to `host`; replaces what was
  // published before. Its folders are resolved now: a link among them that
  // changes later makes the file unavailable.
  Result<std::string> publish(const std::filesystem::path& path, const std::string& host);
  void withdraw();

  // An open descriptor for a request path (query ignored) asked by
  // `peerHost`; -1 when nothing published matches. The file is opened
  // without following a symbolic link in its last component.
  int open(const std::string& uriPath, const std::string& peerHost) const;
  // The host a file is published for, if any.
  std::optional<std::string> host() const;

 private:
  struct Entry {
    std::string path;  // "/<ID>/<escaped name>"
    std::filesystem::path file;
    std::string host;
  };
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
};

}  // namespace kst
