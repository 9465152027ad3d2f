// Readies a chosen video file for the current TV: checks it with the media
// converter, then hands it back as it is when the TV's own player opens its
// container, or remuxes it into the media folder first.
//
// prepare() returns at once; the work runs on one serial worker, one file at
// a time, and every callback is posted to the main queue (the worker never
// waits for it). A cancelled preparation stops its remux at the next packet,
// leaves no copy behind and ends with a cancelled result. stop() (quit)
// cancels everything, waits for the worker to end and delivers nothing more;
// a copy whose result had not been delivered yet is deleted.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "KSTNModel/KSTNFamilyTraits.h"

namespace kst {

class MediaConverter;
class SerialQueue;

class FilePreparer {
 public:
  // What the converter's check found; the duration in microseconds (0 when
  // no supported video stream was met).
  struct Check {
    bool isVideoFile = false, isSupported = false, is4K = false, hasAudio = false;
    int64_t durationUs = 0;
  };
  // Why a file cannot be played.
  enum class Failure { kUnreadable, kNotVideo, kNoPicture, kCodec, k4K, kConversion };
  struct Result {
    enum class Status { kReady, kFailed, kCancelled };
    Status status = Status::kFailed;
    // kReady: the file to play, the chosen one or its remuxed copy.
    std::string path;
    bool remuxed = false;
    Failure failure = Failure::kConversion;  // kFailed only
    Check check;
  };
  struct Request {
    std::string path;
    // Which containers the TV's own player opens.
    family::Containers containers = family::Containers::kMP4;
    bool supports4K = false;
    // The folder the copy goes to, asked on the worker only when a remux is
    // needed; empty: none, and the remux fails.
    std::function<std::filesystem::path()> mediaFolder;
  };
  struct Callbacks {
    // The check ran: the file is readable and its answers are known.
    std::function<void(const Check&)> checked;
    // A remux into this path begins (progress follows).
    std::function<void(const std::string& output)> remuxing;
    // 0 … 1, never decreasing.
    std::function<void(double)> progress;
    // Exactly once, last.
    std::function<void(const Result&)> done;
  };

  class Handle {
   public:
    Handle() = default;
    // Stops the preparation; done then reports kCancelled. Any thread.
    void cancel();
    bool valid() const { return job_ != nullptr; }

   private:
    friend class FilePreparer;
    struct Job;
    explicit Handle(std::shared_ptr<Job> job) : job_(std::move(job)) {}
    std::shared_ptr<Job> job_;
  };

  // Over `converter` (borrowed, outlives the preparer).
  explicit FilePreparer(MediaConverter& converter);
  ~FilePreparer();
  FilePreparer(const FilePreparer&) = delete;
  FilePreparer& operator=(const FilePreparer&) = delete;

  Handle prepare(Request request, Callbacks callbacks);
  void stop();

  // Whether a file of this extension (any case) plays unchanged on a TV
  // opening these containers.
  static bool playsWithoutRemux(const std::string& extension, family::Containers containers);

 private:
  struct Shared;
  void run(const std::shared_ptr<Handle::Job>& job);
  void check(const std::shared_ptr<Handle::Job>& job);
  void remuxIfNeeded(const std::shared_ptr<Handle::Job>& job, const Check& check);

  MediaConverter& converter_;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<SerialQueue> worker_;
};

}  // namespace kst
