/*
 * Takes one video file at a time through a check, an optional remux into a fresh MP4 and a final
 * result. prepare() wraps the request in a Job and queues run(), which goes on to check() and
 * remuxIfNeeded() on the worker; each step either ends the job through finish() or passes it on.
 * Results and progress travel back as closures posted to the main queue, and run only while Shared
 * is open. Shared also lists finished copies until their result is handed over, so that stop() can
 * delete the ones nobody received.
 */
#include "engine/FilePreparer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include "KSTNCommon/KSTNAppTools.h"
#include "engine/MediaConverter.h"
#include "platform/Clock.h"
#include "platform/EventLoop.h"
#include "platform/MainQueue.h"
#include "platform/SecureRandom.h"

namespace kst {
namespace {

void log(const std::string& line) { KSTNAppTools::log(line); }

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A regular file this process can open: a FIFO or a device would block the
// check, a folder is no video.
bool isReadableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Opening tests the access this process really has. O_NONBLOCK keeps the call from waiting
  // should the path have turned into a FIFO since the stat above.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void removeQuietly(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Without the dot and in its original case: "clip.MKV" gives "MKV", a name without an extension
// gives an empty string.
std::string extensionOf(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return ext;
}

}  // namespace

// Whether callbacks may still be delivered: stop() closes it.
struct FilePreparer::Shared {
  std::atomic<bool> open{true};
  std::mutex mutex;
  // Copies made whose result has not reached the main queue yet.
  std::vector<std::string> undelivered;

  void keepUntilDelivered(const std::string& copy) {
    std::lock_guard lock(mutex);
    undelivered.push_back(copy);
  }
  // The copy becomes the caller's, unless the preparer has stopped.
  bool handOver(const std::string& copy) {
    // The test and the erase share close()'s lock, so a copy has either left the list before
    // closing or is still there for removeUndelivered().
    std::lock_guard lock(mutex);
    if (!open.load()) return false;
    std::erase(undelivered, copy);
    return true;
  }
  void close() {
    std::lock_guard lock(mutex);
    open = false;
  }
  // Once the worker has ended: nobody will play or list these copies.
  void removeUndelivered() {
    std::lock_guard lock(mutex);
    for (const auto& copy : undelivered) removeQuietly(copy);
    undelivered.clear();
  }
};

// One preparation's state, shared by its Handle, the worker and the posted closures, so it lives
// until the last of them lets go. cancelled and converting are atomic because cancel() may come
// from another thread.
struct FilePreparer::Handle::Job : std::enable_shared_from_this<Job> {
  Request request;
  Callbacks callbacks;
  MediaConverter* converter = nullptr;
  std::shared_ptr<Shared> shared;
  std::atomic<bool> cancelled{false};
  // The converter is running this job's remux.
  std::atomic<bool> converting{false};
  // done has run (main queue only).
  bool finished = false;

  void abortConversionIfRunning() {
    // The converter is shared by all jobs: without the converting test, cancelling a job still in
    // the queue would abort another file's remux.
    if (converting.load() && converter->isConvertingMedia()) converter->abortOperation.set(true);
  }
  // Runs fn on the main queue unless the preparer has stopped by then.
  void deliver(std::function<void()> fn) {
    MainQueue::post([keep = shared, fn = std::move(fn)] {
      if (keep->open.load()) fn();
    });
  }
  void finish(Result result) {
    // Listed before the result is posted; otherwise a stop() in between would find no record of
    // the copy and leave it on disk.
    if (result.remuxed) shared->keepUntilDelivered(result.path);
    deliver([self = shared_from_this(), result = std::move(result)]() mutable {
      if (self->finished) return;
      if (result.remuxed && !self->shared->handOver(result.path)) return;
      self->finished = true;
      // A cancel that came after the worker finished still wins: the copy goes.
      if (self->cancelled.load() && result.status != Result::Status::kCancelled) {
        if (result.remuxed) removeQuietly(result.path);
        result = {Result::Status::kCancelled, {}, false, {}, result.check};
      }
      if (self->callbacks.done) self->callbacks.done(result);
    });
  }
  void fail(Failure why, const Check& check) {
    finish({Result::Status::kFailed, {}, false, why, check});
  }
  void finishCancelled(const Check& check) {
    finish({Result::Status::kCancelled, {}, false, {}, check});
  }
};

void FilePreparer::Handle::cancel() {
  if (!job_) return;
  // Set before the converter is looked at: a job not yet remuxing meets the flag at its next
  // check, a running one gets the abort.
  job_->cancelled = true;
  job_->abortConversionIfRunning();
}

FilePreparer::FilePreparer(MediaConverter& converter)
    : converter_(converter),
      shared_(std::make_shared<Shared>()),
      worker_(std::make_unique<SerialQueue>("kst-prepare")) {}

FilePreparer::~FilePreparer() { stop(); }

FilePreparer::Handle FilePreparer::prepare(Request request, Callbacks callbacks) {
  auto job = std::make_shared<Handle::Job>();
  job->request = std::move(request);
  job->callbacks = std::move(callbacks);
  job->converter = &converter_;
  job->shared = shared_;
  // After stop() the caller gets a valid handle, but the job is not queued and none of its
  // callbacks run.
  if (!shared_->open.load()) return Handle(job);
  worker_->post([this, job] { run(job); });
  return Handle(job);
}

void FilePreparer::stop() {
  // Closed first, so that the progress observer of a remux just starting sees it and raises the
  // abort flag again if the converter has cleared it.
  shared_->close();
  // A running remux stops at its next packet; pending jobs are dropped.
  if (converter_.isConvertingMedia()) converter_.abortOperation.set(true);
  worker_->stop();
  // A remux that finished just before left a copy whose result is now dropped.
  shared_->removeUndelivered();
}

void FilePreparer::run(const std::shared_ptr<Handle::Job>& job) {
  if (job->cancelled.load()) {
    job->finishCancelled({});
    return;
  }
  check(job);
}

void FilePreparer::check(const std::shared_ptr<Handle::Job>& job) {
  const std::string& path = job->request.path;
  Check answers;
  if (!isReadableFile(path)) {
    log("The file cannot be read: " + path);
    job->fail(Failure::kUnreadable, answers);
    return;
  }
  converter_.checkFile(path, answers.isVideoFile, answers.isSupported, answers.durationUs,
                       answers.is4K, answers.hasAudio);
  // Whole seconds, as the player shows them.
  const long long wholeSeconds = answers.durationUs / 1'000'000;
  char line[128];
  std::snprintf(line, sizeof line, "This video file duration: %lld.0 ffmpeg->duration: %lld",
                wholeSeconds, static_cast<long long>(answers.durationUs));
  log(line);
  job->deliver([job, answers] {
    if (!job->cancelled.load() && job->callbacks.checked) job->callbacks.checked(answers);
  });
  if (!answers.isVideoFile || !answers.isSupported) {
    // No video but sound gives kNoPicture, neither gives kNotVideo; an unsupported 4K video gives
    // k4K when the TV lacks 4K, and other unsupported video stays kCodec.
    Failure reason = Failure::kCodec;
    if (!answers.isVideoFile)
      reason = answers.hasAudio ? Failure::kNoPicture : Failure::kNotVideo;
    else if (answers.is4K && !job->request.supports4K)
      reason = Failure::k4K;
    job->fail(reason, answers);
    return;
  }
  log((answers.hasAudio
           ? "The video file is supported, has audio. Remux if necessary and play: "
           : "The video file is supported, has no audio. Force remuxing to inject silent audio, "
             "and play: ") +
      path);
  remuxIfNeeded(job, answers);
}

void FilePreparer::remuxIfNeeded(const std::shared_ptr<Handle::Job>& job, const Check& answers) {
  const std::string& path = job->request.path;
  if (job->cancelled.load()) {
    job->finishCancelled(answers);
    return;
  }
  // A file without sound gets a silent track, whatever its container.
  if (answers.hasAudio && playsWithoutRemux(extensionOf(path), job->request.containers)) {
    log("Playing the file directly, without remuxing: " + quoted(path));
    // remuxed is false here, which keeps the user's own file off the undelivered list and away
    // from the deletes in finish().
    job->finish({Result::Status::kReady, path, false, {}, answers});
    return;
  }

  const std::filesystem::path folder =
      job->request.mediaFolder ? job->request.mediaFolder() : std::filesystem::path();
  if (folder.empty()) {
    log("ERROR: failed to get the HTTP server root directory");
    job->fail(Failure::kConversion, answers);
    return;
  }
  const std::string output =
      (folder / ("media" + std::to_string(secureRandomUInt32()) + ".mp4")).string();
  log("Remuxing the file " + quoted(path) + " to " + quoted(output));
  job->deliver([job, output] {
    if (!job->cancelled.load() && job->callbacks.remuxing) job->callbacks.remuxing(output);
  });

  Subscription progress =
      converter_.currentProgress.observe([this, job](const double&, const double&) {
        // Cancelled: stop at the next packet (the converter clears the flag
        // as it begins, so it is set again here).
        if (job->cancelled.load() || !job->shared->open.load()) {
          converter_.abortOperation.set(true);
          return;
        }
        const double value = converter_.currentProgress.get();
        job->deliver([job, value] {
          if (!job->cancelled.load() && job->callbacks.progress) job->callbacks.progress(value);
        });
      });
  // Raised before the cancelled test below: a cancel that comes earlier is seen by that test, a
  // later one finds converting set and can reach the converter.
  job->converting = true;
  const int64_t started = Clock::system().nowNs();
  const bool succeeded = !job->cancelled.load() && converter_.remuxFileAtPath(path, output);
  job->converting = false;
  // Unsubscribed before the next job: this observer would otherwise report another file's progress
  // here, and abort that file if this job was cancelled.
  progress.reset();
  const double took = static_cast<double>(Clock::system().nowNs() - started) / kNsPerSec;
  char line[64];
  std::snprintf(line, sizeof line, "Media file conversion took %.2f sec", took);
  log(std::string(line) + " (" + quoted(path) + " to " + quoted(output) + ")");

  // The converter's flag covers stop(), the job's own a cancel that came before the remux began;
  // either one outranks a remux that succeeded.
  const bool aborted = converter_.abortOperation.get() || job->cancelled.load();
  if (aborted) {
    // Nobody will play or list this copy.
    if (succeeded) removeQuietly(output);
    job->finishCancelled(answers);
  } else if (succeeded) {
    job->finish({Result::Status::kReady, output, true, {}, answers});
  } else {
    job->fail(Failure::kConversion, answers);
  }
}

// Upper-cases the extension, then looks it up: "mkv" is true for Samsung and LG but not for kMP4,
// "rmvb" for LG alone, and "mp4" for all of them. An unlisted or empty extension gives false,
// which leads to a remux.
bool FilePreparer::playsWithoutRemux(const std::string& extension, family::Containers containers) {
  std::string ext = extension;
  // The unsigned char parameter matters: toupper is undefined for the negative values a plain char
  // can hold.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const bool samsung = containers == family::Containers::kSamsung;
  const bool lg = containers == family::Containers::kLG;
  if (ext == "MP4") return true;
  static const std::array<const char*, 12> kSamsungAndLG = {
      "3GP", "FLV", "AVI", "M2V", "M4V", "MKV", "MOV", "TS", "VOB", "WEBM", "WMV", "MPG"};
  static const std::array<const char*, 3> kLGOnly = {"DIVX", "RMVB", "TP"};
  const auto in = [&ext](const auto& list) {
    return std::any_of(list.begin(), list.end(), [&ext](const char* e) { return ext == e; });
  };
  if (in(kSamsungAndLG)) return samsung || lg;
  if (in(kLGOnly)) return lg;
  return false;
}

}  // namespace kst
