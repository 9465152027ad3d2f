/*
 * Turns encoded H.264 frames and AAC chunks into fragmented MP4 records that a consumer fetches
 * one at a time. Pushed data goes to the input queue, where it is muxed directly or, in delayed
 * mode, parked until it is old enough. FFmpeg's output comes back through writePacket into the
 * scanner, which cuts it into the init segment and the fragments to publish. After set-up the
 * FFmpeg contexts belong to that queue, while outMutex_ guards the finished records and the
 * waiting consumer. Nothing is written until both streams' extradata has arrived, and the media
 * then starts at a key frame.
 */
#include "engine/FFmpegMuxer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include <cstring>
#include <utility>

#include "KSTNCommon/KSTNLog.h"
#include "platform/StringFormat.h"

namespace kst {
namespace {

constexpr int kIOBufferBytes = 1 << 20;
constexpr int kAudioSampleRate = 44'100;
constexpr int64_t kKeyFrameCheckDelayNs = 1'600'000'000;
// Shorter than the check delay, so that the key frame which scheduled a check already counts as
// too old when the check runs.
constexpr int64_t kKeyFrameMaxGapNs = 1'500'000'000;

// Reads one descriptor header: tag and a length of 1 to 4 bytes of 7 bits.
bool readDescriptor(std::string_view s, size_t& at, uint8_t& tag, uint32_t& length) {
  if (at >= s.size()) return false;
  tag = uint8_t(s[at++]);
  length = 0;
  for (int i = 0; i < 4; ++i) {
    if (at >= s.size()) return false;
    const uint8_t b = uint8_t(s[at++]);
    // Each byte adds its low 7 bits and a clear top bit ends the length: 0x81 0x05 gives (1 << 7)
    // | 5 = 133. Padded forms work too: 0x80 0x80 0x80 0x22 gives 34.
    length = (length << 7) | (b & 0x7f);
    if (!(b & 0x80)) return true;
  }
  return true;
}

void setExtradata(AVCodecParameters* par, std::string_view bytes) {
  av_freep(&par->extradata);
  // FFmpeg's readers may read past the end of extradata, so the block carries zeroed padding that
  // extradata_size leaves out. It comes from FFmpeg's allocator because FFmpeg frees it with the
  // codec parameters.
  par->extradata = static_cast<uint8_t*>(av_mallocz(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  std::memcpy(par->extradata, bytes.data(), bytes.size());
  par->extradata_size = static_cast<int>(bytes.size());
}

}  // namespace

// Steps through the nested descriptors 3, 4 and 5 and returns the payload of the last. The
// fixed-size skips may run past the end of a short cookie; the bounds check at the start of the
// next readDescriptor catches that. An empty or broken cookie gives nullopt.
std::optional<std::string> FFmpegMuxer::audioSpecificConfigFromCookie(std::string_view cookie) {
  size_t at = 0;
  uint8_t tag;
  uint32_t length;
  if (!readDescriptor(cookie, at, tag, length)) return std::nullopt;
  at += tag == 3 ? 3 : 2;  // ES_ID and flags
  if (!readDescriptor(cookie, at, tag, length) || tag != 4) return std::nullopt;
  at += 13;  // objectTypeIndication, streamType, bufferSizeDB, maxBitrate, avgBitrate
  if (!readDescriptor(cookie, at, tag, length) || tag != 5) return std::nullopt;
  if (at > cookie.size() || length > cookie.size() - at) return std::nullopt;
  return std::string(cookie.substr(at, length));
}

// Builds from the inside out, because each descriptor begins with the size of its payload. For a
// 2-byte config, descriptor 5 takes 4 bytes, descriptor 4 has a payload of 13 + 4 = 17, and
// descriptor 3 one of 3 + 19 + 3 = 25, which makes 27 bytes in all. Sizes are written as a single
// length byte, so each payload must stay below 128 bytes.
std::string FFmpegMuxer::cookieForAudioSpecificConfig(std::string_view asc) {
  std::string dsi = std::string("\x05", 1) + char(asc.size()) + std::string(asc);
  // objectTypeIndication 0x40 (MPEG-4 audio), streamType 5 (audio) << 2 | 1, buffer and bit rates
  // 0.
  std::string dcd = std::string("\x40\x15\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 13) + dsi;
  dcd = std::string("\x04", 1) + char(dcd.size()) + dcd;
  std::string sl("\x06\x01\x02", 3);                           // SLConfigDescriptor, predefined 2
  std::string es = std::string("\x00\x00\x00", 3) + dcd + sl;  // ES_ID 0, no flags
  return std::string("\x03", 1) + char(es.size()) + es;
}

std::shared_ptr<FFmpegMuxer> FFmpegMuxer::create(int width, int height, bool delayMuxedStream,
                                                 int32_t maxFragmentMs, int32_t minFragmentMs,
                                                 Clock& clock) {
  // A shared_ptr must own the muxer before anything is pushed, since the push methods use
  // shared_from_this and weak_from_this. If setUp fails, the destructor frees whatever it had
  // allocated so far.
  std::shared_ptr<FFmpegMuxer> muxer(new FFmpegMuxer(delayMuxedStream, clock));
  if (!muxer->setUp(width, height, maxFragmentMs, minFragmentMs)) {
    KSTNLog(muxer.get(), "ERROR: CMAF muxer set-up failed");
    return nullptr;
  }
  return muxer;
}

FFmpegMuxer::FFmpegMuxer(bool delayMuxedStream, Clock& clock)
    : clock_(clock),
      delayed_(delayMuxedStream),
      inDataQueue_("FFMpegMuxerInDataQueue", clock),
      scanner_(
          [this](std::string init) { onInitSegment(std::move(init)); },
          [this](std::string f, size_t off, size_t size) { onFragment(std::move(f), off, size); }) {
}

FFmpegMuxer::~FFmpegMuxer() {
  // The queue stops first: its tasks use the FFmpeg contexts freed after it.
  inDataQueue_.stop();
  endWaitingConsumer();
  releaseOutput();
}

bool FFmpegMuxer::setUp(int width, int height, int32_t maxFragmentMs, int32_t minFragmentMs) {
  AVFormatContext* format = nullptr;
  if (avformat_alloc_output_context2(&format, nullptr, "mp4", nullptr) < 0 || !format) return false;
  ofmt_.reset(format);

  auto* ioBuffer = static_cast<uint8_t*>(av_malloc(kIOBufferBytes));
  if (!ioBuffer) return false;
  io_.reset(avio_alloc_context(ioBuffer, kIOBufferBytes, 1, this, nullptr,
                               &FFmpegMuxer::writePacket, nullptr));
  // Nothing owns the buffer until the I/O context exists, so this path frees it by hand; from then
  // on io_'s deleter does.
  if (!io_) {
    av_free(ioBuffer);
    return false;
  }
  // Bytes go straight to a callback and can't be rewritten, so the muxer has to work strictly
  // forwards.
  io_->seekable = 0;
  ofmt_->pb = io_.get();
  ofmt_->flags |= AVFMT_FLAG_CUSTOM_IO;

  // The order of creation counts: video becomes stream 0 and audio stream 1, the indexes that the
  // mux methods use.
  AVStream* video = avformat_new_stream(ofmt_.get(), nullptr);
  if (!video) return false;
  video->time_base = {1, 1'000'000};
  AVCodecParameters* vp = video->codecpar;
  vp->codec_type = AVMEDIA_TYPE_VIDEO;
  vp->codec_id = AV_CODEC_ID_H264;
  vp->width = width;
  vp->height = height;
  vp->format = AV_PIX_FMT_NV12;
  ofmt_->video_codec_id = AV_CODEC_ID_H264;

  // empty_moov writes the moov with the header, before any sample, which is why both extradata
  // must be known by then. default_base_moof makes sample offsets relative to the moof, so a
  // fragment stays valid when the init segment is put in front of it.
  av_opt_set(ofmt_->priv_data, "movflags", "empty_moov+frag_keyframe+default_base_moof", 0);
  // FFmpeg takes microseconds: 500 ms becomes 500,000. Widening before the multiplication avoids a
  // 32-bit overflow above 2,147,483 ms. Zero or a negative value leaves FFmpeg's default in place.
  maxFragmentUs_ = int64_t{maxFragmentMs} * 1000;
  minFragmentUs_ = int64_t{minFragmentMs} * 1000;
  if (maxFragmentUs_ > 0) av_opt_set_int(ofmt_->priv_data, "frag_duration", maxFragmentUs_, 0);
  if (minFragmentUs_ > 0) av_opt_set_int(ofmt_->priv_data, "min_frag_duration", minFragmentUs_, 0);

  AVStream* audio = avformat_new_stream(ofmt_.get(), nullptr);
  if (!audio) return false;
  audio->id = 1;
  audio->time_base = {1, kAudioSampleRate};
  AVCodecParameters* ap = audio->codecpar;
  ap->codec_type = AVMEDIA_TYPE_AUDIO;
  ap->codec_id = AV_CODEC_ID_AAC;
  ap->sample_rate = kAudioSampleRate;
  ap->format = AV_SAMPLE_FMT_S16;
  ap->frame_size = 1024;
  av_channel_layout_default(&ap->ch_layout, 2);
  ofmt_->audio_codec_id = AV_CODEC_ID_AAC;

  const AVBitStreamFilter* filter = av_bsf_get_by_name("aac_adtstoasc");
  AVBSFContext* bsf = nullptr;
  if (!filter || av_bsf_alloc(filter, &bsf) < 0) return false;
  bsf_.reset(bsf);
  avcodec_parameters_copy(bsf_->par_in, ap);
  bsf_->time_base_in = audio->time_base;
  return av_bsf_init(bsf_.get()) >= 0;
}

void FFmpegMuxer::finilizeFile() {
  endWaitingConsumer();
  // The output belongs to the input queue, which may be muxing right now (the
  // engine ends a session from its own thread): it goes there, after the task
  // in progress, and the tasks still queued find it gone.
  inDataQueue_.sync([this] { releaseOutput(); });
}

void FFmpegMuxer::endWaitingConsumer() {
  // A consumer still waiting would wait for ever: the stream ends with an empty answer.
  FragmentBlock waiting;
  {
    std::lock_guard lock(outMutex_);
    // Taking the block out under the lock means it is answered once, here or in publish, although
    // both finilizeFile and the destructor come through here.
    waiting = std::exchange(returnBlock_, nullptr);
  }
  if (waiting) waiting(CMAFFragment{});
}

void FFmpegMuxer::releaseOutput() {
  // ofmt_ outlives this call, so it must not keep pointing at the freed I/O context. The null io_
  // is what makes later mux tasks return at their first check, and a second call does no harm.
  if (ofmt_) ofmt_->pb = nullptr;
  io_.reset();
  bsf_.reset();
}

int FFmpegMuxer::writePacket(void* opaque, uint8_t* buf, int size) {
  auto* self = static_cast<FFmpegMuxer*>(opaque);
  if (!self) return 1;
  // Runs inside FFmpeg's write calls, so the scanner's callbacks run there too. A malformed box is
  // only logged: the bytes still count as written and FFmpeg sees no I/O error.
  if (!self->scanner_.append(std::string_view(reinterpret_cast<const char*>(buf), size_t(size))))
    KSTNLog(self, "ERROR: the MP4 muxer wrote a malformed box");
  return size;
}

void FFmpegMuxer::writeHeaderIfReady() {
  if (headerWritten_ || headerFailed_ || !isVideoExtraDataSet_ || !isAudioExtraDataSet_ || !io_)
    return;
  const int rc = avformat_write_header(ofmt_.get(), nullptr);
  if (rc < 0) {
    // A failed header is not tried again; headerWritten_ stays false, so later frames of both
    // streams are dropped.
    headerFailed_ = true;
    KSTNLogf(this, "ERROR: writing the CMAF header failed (%d)", rc);
    return;
  }
  headerWritten_ = true;
  waitForFirstKeyFrameAfterHeaderIsWritten_ = true;
  forceKeyFrameOnce_ = true;  // the encoder's next frame becomes a key frame
}

void FFmpegMuxer::pushVideoFrame(SharedBytes data, int64_t captureTimeNs, int64_t ptsNs,
                                 SharedBytes extradata, bool isKeyframe) {
  VideoFrame frame{std::move(data), captureTimeNs, ptsNs, std::move(extradata), isKeyframe};
  if (delayed_) {
    // The software path keeps the muxer alive until the frame is queued.
    inDataQueue_.post([self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->pendingVideoFrames_.push_back(std::move(frame));
    });
  } else {
    // The weak pointer keeps queued frames from prolonging the muxer's life: once its last owner
    // lets go, they are dropped.
    inDataQueue_.post([weak = weak_from_this(), frame = std::move(frame)] {
      if (auto self = weak.lock()) self->muxVideoFrame(frame);
    });
  }
}

void FFmpegMuxer::pushAudioDataChunk(
    SharedBytes chunk, int64_t captureTime, int64_t pts,
    std::shared_ptr<const AudioFormatDescription> formatDescription) {
  AudioDataChunk audio{std::move(chunk), captureTime, pts, std::move(formatDescription)};
  if (delayed_) {
    inDataQueue_.post([self = shared_from_this(), audio = std::move(audio)]() mutable {
      self->pendingAudioFrames_.push_back(std::move(audio));
      self->muxDelayedFrames();
    });
  } else {
    inDataQueue_.post([weak = weak_from_this(), audio = std::move(audio)] {
      if (auto self = weak.lock()) self->muxAudioDataChunk(audio);
    });
  }
}

void FFmpegMuxer::muxDelayedFrames() {
  // Muxing runs at least 0.5 s behind capture, driven by audio, in capture order.
  const int64_t now = clock_.nowNs();
  // Each loop stops at the first frame that is too young, so it relies on frames being queued in
  // capture order. With the 0.5 s delay, a frame captured at 10.0 s is muxed by the first audio
  // chunk handled at 10.5 s or later. Video goes first so that a key frame due in this pass can
  // open the stream for the audio due with it.
  while (!pendingVideoFrames_.empty() &&
         pendingVideoFrames_.front().captureTimeNs + kStreamMuxingDelayNs <= now) {
    muxVideoFrame(pendingVideoFrames_.front());
    pendingVideoFrames_.pop_front();
  }
  while (!pendingAudioFrames_.empty() &&
         pendingAudioFrames_.front().captureTimeNs + kStreamMuxingDelayNs <= now) {
    muxAudioDataChunk(pendingAudioFrames_.front());
    pendingAudioFrames_.pop_front();
  }
}

void FFmpegMuxer::muxVideoFrame(const VideoFrame& frame) {
  if (!ofmt_ || !io_) return;
  AVStream* video = ofmt_->streams[0];
  if (!isVideoExtraDataSet_ && !frame.extradata.empty()) {
    setExtradata(video->codecpar,
                 std::string_view(reinterpret_cast<const char*>(frame.extradata.data()),
                                  frame.extradata.size()));
    isVideoExtraDataSet_ = true;
    writeHeaderIfReady();
  }
  if (!headerWritten_) return;
  if (waitForFirstKeyFrameAfterHeaderIsWritten_) {
    // The stream must open with a frame that decodes on its own, so earlier frames are dropped.
    // Audio waits for the same flag.
    if (!frame.isKeyframe) return;
    waitForFirstKeyFrameAfterHeaderIsWritten_ = false;
  }
  if (frame.isKeyframe && !delayed_) {
    lastKeyFramePushedTime_ = clock_.nowNs();
    // A static screen makes no key frames: ask for one when 1.6 s pass without.
    inDataQueue_.postAfter(kKeyFrameCheckDelayNs, [weak = weak_from_this()] {
      auto self = weak.lock();
      // With a key frame at 0 s the check runs at 1.6 s. If another came at 1.0 s, 1.6 > 2.5 is
      // false and nothing is requested; that later frame has scheduled its own check. If none
      // came, 1.6 > 1.5 holds.
      if (self && self->clock_.nowNs() > self->lastKeyFramePushedTime_ + kKeyFrameMaxGapNs)
        self->forceKeyFrameOnce_ = true;
    });
  }
  AVPacketPtr pkt(av_packet_alloc());
  if (!pkt || av_new_packet(pkt.get(), static_cast<int>(frame.data.size())) < 0) return;
  std::memcpy(pkt->data, frame.data.data(), frame.data.size());
  pkt->stream_index = 0;
  if (frame.isKeyframe) pkt->flags |= AV_PKT_FLAG_KEY;
  const int64_t pts = frame.ptsNs / 1000;
  // Equal pts and dts mean that frames must arrive in display order, without B-frame reordering.
  pkt->pts = pkt->dts = pts;
  // The first packet has no predecessor to measure against.
  pkt->duration = lastPts_ < 0 ? 0 : pts - lastPts_;
  lastPts_ = pts;
  // avformat_write_header may replace a stream's time base, so the microsecond values are
  // converted to the one now in force.
  av_packet_rescale_ts(pkt.get(), AVRational{1, 1'000'000}, video->time_base);
  const int rc = av_interleaved_write_frame(ofmt_.get(), pkt.get());
  if (rc < 0) KSTNLogf(this, "WARNING: muxing a video frame failed (%d)", rc);
}

void FFmpegMuxer::muxAudioDataChunk(const AudioDataChunk& chunk) {
  if (!ofmt_ || !io_ || !bsf_ || ofmt_->nb_streams < 2) return;
  AVStream* audio = ofmt_->streams[1];
  if (!isAudioExtraDataSet_) {
    const auto& cookie =
        chunk.formatDescription ? chunk.formatDescription->magicCookie : std::vector<uint8_t>();
    // A chunk without a usable cookie leaves the flag unset, and the next chunk is tried. A chunk
    // that completes the header is itself dropped below, because the header makes both streams
    // wait for a key frame.
    if (auto asc = audioSpecificConfigFromCookie(
            std::string_view(reinterpret_cast<const char*>(cookie.data()), cookie.size()))) {
      setExtradata(audio->codecpar, *asc);
      isAudioExtraDataSet_ = true;
      writeHeaderIfReady();
    }
  }
  if (!headerWritten_ || waitForFirstKeyFrameAfterHeaderIsWritten_) return;
  AVPacketPtr in(av_packet_alloc());
  AVPacketPtr out(av_packet_alloc());
  if (in && out && av_new_packet(in.get(), static_cast<int>(chunk.aacData.size())) >= 0) {
    std::memcpy(in->data, chunk.aacData.data(), chunk.aacData.size());
    in->stream_index = 1;
    // Nanoseconds become sample counts: 500,000,000 ns gives 22,050. In 64-bit integers, ptsNs *
    // 44,100 would overflow after about 58 hours.
    in->pts = in->dts = int64_t(double(chunk.ptsNs) / 1e9 * kAudioSampleRate);
    // The filter strips the ADTS header, as MP4 stores bare AAC frames and keeps their
    // configuration in the header. One packet goes in and one comes out.
    if (av_bsf_send_packet(bsf_.get(), in.get()) >= 0 &&
        av_bsf_receive_packet(bsf_.get(), out.get()) >= 0) {
      out->stream_index = 1;
      // Every AAC frame decodes on its own: mark it a sync sample.
      out->flags |= AV_PKT_FLAG_KEY;
      av_packet_rescale_ts(out.get(), AVRational{1, kAudioSampleRate}, audio->time_base);
      const int rc = av_interleaved_write_frame(ofmt_.get(), out.get());
      if (rc < 0) KSTNLogf(this, "WARNING: muxing an audio frame failed (%d)", rc);
    }
  }
}

void FFmpegMuxer::onInitSegment(std::string init) { initSegment_ = std::move(init); }

void FFmpegMuxer::onFragment(std::string fragment, size_t moofOffset, size_t moofSize) {
  CMAFFragment record;
  // The moof is parsed before the init segment is inserted, which would shift moofOffset. If
  // parsing fails, the fragment is still published, without these fields.
  if (auto info = parseMoof(std::string_view(fragment).substr(moofOffset, moofSize), 1)) {
    record.sequenceNumber = info->sequenceNumber;
    record.startCTS = info->baseDecodeTime;
    record.duration = info->baseDecodeTime + info->duration;
    if (info->startsWithSyncSample) record.flags |= CMAFFragment::kKeyFrameFlag;
  }
  if (!initPublished_) {
    // The first record carries the init segment in front of the first fragment.
    fragment.insert(0, initSegment_);
    record.flags |= CMAFFragment::kInitSegmentFlag;
    initPublished_ = true;
  }
  record.data = std::move(fragment);
  publish(std::move(record));
}

void FFmpegMuxer::publish(CMAFFragment record) {
  FragmentBlock consumer;
  {
    std::lock_guard lock(outMutex_);
    // A consumer waits only after finding the list empty, so handing the record over directly
    // skips no older one. An empty record is held back from it because an empty answer means the
    // end of the stream.
    if (returnBlock_ && !record.data.empty()) {
      consumer = std::exchange(returnBlock_, nullptr);
    } else {
      consumableFragmentData_.push_back(std::move(record));
      while (consumableFragmentData_.size() > kMaxConsumableFragments) {
        const bool carriedInit =
            consumableFragmentData_.front().flags & CMAFFragment::kInitSegmentFlag;
        consumableFragmentData_.pop_front();
        if (carriedInit) {
          // Without the init segment nothing after it decodes: it moves on to the new oldest
          // record.
          auto& next = consumableFragmentData_.front();
          next.data.insert(0, initSegment_);
          next.flags |= CMAFFragment::kInitSegmentFlag;
        }
      }
      return;
    }
  }
  // A consumer was waiting: it takes the record at once, outside the lock.
  consumer(record);
}

void FFmpegMuxer::returnFragmentsWithBlock(FragmentBlock block) {
  CMAFFragment record;
  {
    std::lock_guard lock(outMutex_);
    if (consumableFragmentData_.empty()) {
      // There is room for one waiting block, so a consumer should ask again only after it has been
      // answered.
      returnBlock_ = std::move(block);
      return;
    }
    record = std::move(consumableFragmentData_.front());
    consumableFragmentData_.pop_front();
  }
  // Called after the lock is released, so the block may ask for the next fragment itself without
  // deadlocking on outMutex_.
  block(record);
}

size_t FFmpegMuxer::consumableFragmentCount() const {
  std::lock_guard lock(outMutex_);
  return consumableFragmentData_.size();
}

}  // namespace kst
