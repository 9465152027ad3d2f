// The session's CMAF muxer: H.264 and AAC into fragmented MP4 in memory.
//
// FFmpeg's "mp4" muxer (empty_moov + frag_keyframe + default_base_moof) writes
// through a custom output; whole boxes are cut from it and kept as fragment
// records (at most 30) until the CMAF pull takes them one by one.
//
// Threads: every push and every FFmpeg call runs on "FFMpegMuxerInDataQueue";
// the record list and the one waiting consumer sit behind a mutex that pulls
// from the HTTP server's threads take. A waiting consumer is called on the
// input queue's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "KSTNCommon/KestroviaDelegate.h"
#include "engine/AudioManager.h"
#include "engine/AudioSample.h"
#include "engine/FFmpegHandles.h"
#include "engine/Mp4BoxScanner.h"
#include "engine/VideoPipelineHost.h"
#include "platform/EventLoop.h"

namespace kst {

class FFmpegMuxer : public CMAFVideoSink,
                    public CMAFAudioInput,
                    public std::enable_shared_from_this<FFmpegMuxer> {
 public:
  using FragmentBlock = std::function<void(const CMAFFragment&)>;

  static constexpr size_t kMaxConsumableFragments = 30;
  static constexpr int64_t kStreamMuxingDelayNs = 500'000'000;

  // width × height of the stream; delayMuxedStream for the software encoder
  // (muxing then runs 0.5 s behind capture, driven by audio). None when FFmpeg
  // cannot set up the muxer.
  static std::shared_ptr<FFmpegMuxer> create(int width, int height, bool delayMuxedStream,
                                             int32_t maxFragmentMs, int32_t minFragmentMs,
                                             Clock& clock = Clock::system());
  ~FFmpegMuxer() override;

  // One Annex B access unit; extradata is SPS and PPS with start codes. With
  // delayMuxedStream (the software encoder) the frame waits for audio 0.5 s
  // younger; otherwise (the hardware encoder) it is muxed at once, held only
  // weakly, and a key frame is forced when 1.6 s pass without one.
  void pushVideoFrame(SharedBytes data, int64_t captureTimeNs, int64_t ptsNs, SharedBytes extradata,
                      bool isKeyframe) override;
  bool takeForceKeyFrameOnce() override { return forceKeyFrameOnce_.exchange(false); }
  // One AAC frame with its 7-byte ADTS header; the format's magic cookie carries the
  // AudioSpecificConfig.
  void pushAudioDataChunk(SharedBytes chunk, int64_t captureTime, int64_t pts,
                          std::shared_ptr<const AudioFormatDescription> formatDescription) override;

  // Hands the oldest record to block, or keeps block as the one waiting consumer
  // (replacing, never calling, one that waited before).
  void returnFragmentsWithBlock(FragmentBlock block);

  bool forceKeyFrameOnce() const { return forceKeyFrameOnce_.load(); }
  void setForceKeyFrameOnce(bool on) { forceKeyFrameOnce_ = on; }

  // Ends a consumer still waiting with an empty fragment, then waits for the
  // input queue's task in progress and, there, frees the output's I/O context
  // and the audio filter. The format context and its streams stay until the
  // muxer goes; no trailer is written, and pushes still queued find no output.
  void finilizeFile();

  // Waits until every push made so far has been muxed (tests, stop).
  void drainInput() {
    inDataQueue_.sync([] {});
  }
  size_t consumableFragmentCount() const;

  // The AudioSpecificConfig inside an elementary-stream descriptor; none when
  // the descriptor is not one or is cut short.
  static std::optional<std::string> audioSpecificConfigFromCookie(std::string_view cookie);
  // An elementary-stream descriptor carrying `asc` (what the audio pipeline attaches).
  static std::string cookieForAudioSpecificConfig(std::string_view asc);

 private:
  FFmpegMuxer(bool delayMuxedStream, Clock& clock);
  bool setUp(int width, int height, int32_t maxFragmentMs, int32_t minFragmentMs);

  struct VideoFrame {
    SharedBytes data;
    int64_t captureTimeNs, ptsNs;
    SharedBytes extradata;
    bool isKeyframe;
  };
  struct AudioDataChunk {
    SharedBytes aacData;
    int64_t captureTimeNs, ptsNs;
    std::shared_ptr<const AudioFormatDescription> formatDescription;
  };

  void endWaitingConsumer();

  // Input queue only (or once it has stopped).
  void releaseOutput();
  void muxVideoFrame(const VideoFrame& frame);
  void muxAudioDataChunk(const AudioDataChunk& chunk);
  void muxDelayedFrames();
  void writeHeaderIfReady();
  void onInitSegment(std::string init);
  void onFragment(std::string fragment, size_t moofOffset, size_t moofSize);
  void publish(CMAFFragment record);
  static int writePacket(void* opaque, uint8_t* buf, int size);

  Clock& clock_;
  const bool delayed_;
  SerialQueue inDataQueue_;

  // The format context is declared first so it goes last: its `pb` points at io_.
  AVFormatContextPtr ofmt_;
  AVIOContextPtr io_;
  AVBSFContextPtr bsf_;
  std::string movOptions_;  // kept for the header write
  int64_t maxFragmentUs_ = 0, minFragmentUs_ = 0;

  bool isVideoExtraDataSet_ = false;
  bool isAudioExtraDataSet_ = false;
  bool headerWritten_ = false;
  bool headerFailed_ = false;
  bool waitForFirstKeyFrameAfterHeaderIsWritten_ = false;
  int64_t lastKeyFramePushedTime_ = 0;
  int64_t lastPts_ = -1;
  std::atomic<bool> forceKeyFrameOnce_{false};
  std::deque<VideoFrame> pendingVideoFrames_;  // oldest first
  std::deque<AudioDataChunk> pendingAudioFrames_;
  Mp4BoxScanner scanner_;
  std::string initSegment_;
  bool initPublished_ = false;

  mutable std::mutex outMutex_;
  std::deque<CMAFFragment> consumableFragmentData_;
  FragmentBlock returnBlock_;
};

}  // namespace kst
