// Looks inside local video files and converts them for the current TV: the
// file check against the TV's codec rules, the remux into MP4 (streams copied,
// a silent AAC track added when no sound is copied) and a transcode.
//
// Every operation blocks its caller until done: run them off the main queue.
// A check may run on any thread at any time; conversions run one at a time (a
// second caller waits). `currentProgress` and `abortOperation` are told on
// the converting thread; `abortOperation` is the one field another thread
// writes during a conversion.
//
// Inputs are opened only when they are regular files, through the file
// protocol alone and by single-file demuxers alone: a playlist or list file
// never makes the converter read other files or the network.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Observable.h"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/avutil.h>
}

struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace kst {

class DMRManager;

// How a stream is described to the device manager's codec question.
enum DeviceCodec : int {
  kDeviceCodecNone = 0,
  kDeviceCodecH263 = 1,
  kDeviceCodecH264 = 2,
  kDeviceCodecH265 = 3,
  kDeviceCodecMPEG1 = 4,
  kDeviceCodecMPEG2 = 5,
  kDeviceCodecMPEG4 = 6,
  kDeviceCodecVP6 = 7,
  kDeviceCodecVP8 = 8,
  kDeviceCodecVP9 = 9,
  kDeviceCodecVC1 = 10,
  kDeviceCodecMSMPEG4V3 = 11,
  kDeviceCodecRV40 = 12,
  kDeviceCodecAAC = 13,
  kDeviceCodecMP3 = 14,
  kDeviceCodecAC3 = 15,
  kDeviceCodecMP2 = 16,
  kDeviceCodecPCM = 17,
  kDeviceCodecVorbis = 18,
  kDeviceCodecWMAV1 = 19,
  kDeviceCodecWMAV2 = 20,
  kDeviceCodecDTS = 21,
  kDeviceCodecFLAC = 22,
  kDeviceCodecSpeex = 23,
  kDeviceCodecCOOK = 24,
  kDeviceCodecAMR = 25,
};

// The number of a stream of `type` with codec `id`: video ids are looked up
// among the video rows only, audio ids among the audio rows only.
DeviceCodec deviceCodecFor(AVMediaType type, AVCodecID id);

// The largest picture any TV plays (8K UHD); larger streams are refused and
// never decoded while probing.
inline constexpr int kMaxVideoWidth = 7680;
inline constexpr int kMaxVideoHeight = 4320;

// Whether the current TV of `manager` (the process-wide manager when null)
// can play `stream`.
bool isStreamSupported(const AVStream* stream, const DMRManager* manager = nullptr);

class MediaConverter {
 public:
  // The one converter of the process, asking DMRManager::sharedInstance().
  static MediaConverter& sharedInstance();

  // A converter asking `manager` (borrowed, outlives the converter); null
  // means DMRManager::sharedInstance(), fetched on first need.
  explicit MediaConverter(const DMRManager* manager = nullptr);
  MediaConverter(const MediaConverter&) = delete;
  MediaConverter& operator=(const MediaConverter&) = delete;

  bool isConvertingMedia() const { return isConvertingMedia_.load(); }
  // A caller sets it to make a running conversion stop after its current packet.
  Observable<bool> abortOperation{false};
  // 0 at the start, never decreasing, at most 1; 1 when the packet loop ends,
  // 0 after a failure before it.
  Observable<double> currentProgress{0.0};

  // `duration` (microseconds) is written only when a supported video stream is met.
  void checkFile(const std::string& path, bool& isVideoFile, bool& isSupported, int64_t& duration,
                 bool& is4KContent, bool& hasAudioStream);

  // Copies the streams the TV plays into a new file at `toMP4AtPath` (its
  // name chooses the container), adding a silent AAC track when no sound is
  // copied. The file appears only whole, on true; on false nothing is left there.
  bool remuxFileAtPath(const std::string& path, const std::string& toMP4AtPath);

  // Appends the silent stereo AAC stream to `output`; `atIndex` is the
  // number of streams already there. Null on failure.
  AVStream* addSilentAudioStreamTo(AVFormatContext* output, int atIndex);

  // One picture of a file's first video stream, scaled to fit within
  // maxWidth × maxHeight, as packed RGB24 rows; empty when none can be made.
  // Opens the file as the check does; any thread.
  struct Thumbnail {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // width * 3 bytes a row
  };
  static Thumbnail thumbnailOfFile(const std::string& path, int maxWidth, int maxHeight);

  // Re-encodes video to H.264 (high) and audio to AAC, copying other streams.
  bool transcodeFileAtPath(const std::string& path, const std::string& toMP4AtPath);

 private:
  const DMRManager& manager() const;
  void beginConversion();
  void endConversion(double progress);
  void reportProgress(double value);
  enum class PacketOutcome { kCounted, kSkipped, kFailed };
  using PacketHandler = std::function<PacketOutcome(AVPacket*, const AVStream*)>;
  // Reads the input to its end, handing each packet to `handle` (which logs
  // its own failures) and stepping progress. False when a packet failed, the
  // user aborted, or the input was cut short.
  bool pumpPackets(AVFormatContext* in, AVPacket* packet, double frameTotal, const char* abortLine,
                   const PacketHandler& handle);

  const DMRManager* manager_;
  std::atomic<bool> isConvertingMedia_{false};
  std::mutex conversionMutex_;  // one conversion at a time
  double lastProgress_ = 0;     // guarded by conversionMutex_
};

}  // namespace kst
