// What a receiver plays: made once from a received media status (or by the
// caller for LOAD) and then shared as an immutable value, except contentID.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace kst {

class OCMediaInformation {
 public:
  OCMediaInformation(std::optional<std::string> contentID, int64_t streamType,
                     std::optional<std::string> contentType, nlohmann::json metadata,
                     double streamDuration, nlohmann::json customData)
      : contentID_(std::move(contentID)),
        streamType_(streamType),
        contentType_(std::move(contentType)),
        metadata_(std::move(metadata)),
        streamDuration_(streamDuration),
        customData_(std::move(customData)) {}

  std::optional<std::string> contentID() const {
    std::lock_guard lock(mutex_);
    return contentID_;
  }
  void setContentID(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    contentID_ = std::move(id);
  }
  int64_t streamType() const { return streamType_; }
  const std::optional<std::string>& contentType() const { return contentType_; }
  // null when none.
  const nlohmann::json& metadata() const { return metadata_; }
  double streamDuration() const { return streamDuration_; }
  const nlohmann::json& customData() const { return customData_; }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> contentID_;
  const int64_t streamType_;
  const std::optional<std::string> contentType_;
  const nlohmann::json metadata_;
  const double streamDuration_;
  const nlohmann::json customData_;
};

}  // namespace kst
