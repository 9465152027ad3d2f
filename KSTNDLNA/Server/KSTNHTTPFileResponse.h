// Files served from the document root: the lookup that keeps every path
// inside the root, and the file responses.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "KSTNDLNA/Server/KSTNHTTPResponse.h"

namespace kst {

// The file at `relativePath` (already percent-decoded, "/"-separated) below
// `root`, opened one component at a time: ".." may not climb above the root
// and no symbolic link is followed, so nothing outside the root is reachable
// whatever the path or the links inside the root. A folder answers with its
// "index.html", else "index.htm". -1 when there is no such file.
int openFileBeneath(const std::filesystem::path& root, const std::string& relativePath);

// A regular file, read with pread from an open descriptor.
class HTTPFileResponse : public KSTNHTTPResponse {
 public:
  // Takes the descriptor; none when it is not a regular file.
  static std::shared_ptr<HTTPFileResponse> withDescriptor(int fd);
  static std::shared_ptr<HTTPFileResponse> withPath(const std::filesystem::path& path);
  ~HTTPFileResponse() override;

  uint64_t contentLength() override { return fileLength_; }
  uint64_t offset() override { return offset_; }
  void setOffset(uint64_t offset) override { offset_ = std::min(offset, fileLength_); }
  std::optional<SharedBytes> readDataOfLength(size_t length) override;
  bool isDone() override { return offset_ >= fileLength_; }

 protected:
  HTTPFileResponse(int fd, uint64_t fileLength) : fd_(fd), fileLength_(fileLength) {}
  int fd_;
  uint64_t fileLength_;
  uint64_t offset_ = 0;
};

// A file served from a fixed starting offset on: lengths and offsets count from there.
class KSTNHTTPFileResponse : public KSTNHTTPResponse {
 public:
  KSTNHTTPFileResponse(std::shared_ptr<HTTPFileResponse> file, uint64_t initialFileOffset);

  uint64_t contentLength() override;
  uint64_t offset() override;
  void setOffset(uint64_t offset) override;
  std::optional<SharedBytes> readDataOfLength(size_t length) override {
    return file_->readDataOfLength(length);
  }
  bool isDone() override { return file_->isDone(); }

 private:
  std::shared_ptr<HTTPFileResponse> file_;
  const uint64_t initialFileOffset_;
};

}  // namespace kst
