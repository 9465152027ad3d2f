/*
 * Encodes NV12 frames to H.264 with FFmpeg's h264_vaapi. A frame is fitted to the stream size,
 * uploaded to a VA-API surface and sent to the codec; drainPackets() then pairs each packet with
 * the context queued for its frame and routes it as CMAF data or as a transport-stream access
 * unit. A rate change replaces the codec but keeps the device and the surface pool. The codec, the
 * scaler and the queue of contexts are shared by these steps without a lock, so the calls must not
 * overlap.
 */
#include "engine/H264EncoderVT.h"

#include <algorithm>
#include <deque>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include "KSTNCommon/KSTNLog.h"
#include "engine/FFmpegHandles.h"
#include "engine/FrameProcessing.h"
#include "engine/H264AnnexB.h"

namespace kst {

namespace {

// x264's default, so both encoders space key frames alike when the alias sets none.
constexpr int kDefaultKeyFrameInterval = 250;

// What must be known about a frame again when its packet comes out. Only pts travels through the
// codec, so it serves as the key.
struct FrameContext {
  int64_t pts;
  int64_t captureTimeNSec;
  bool isNewHLSSegment;
  uint64_t minBytes = 0;  // padded with filler up to this size (a joining reader's key frame)
};

AVBufferRefPtr openDevice(const std::string& device) {
  AVBufferRef* ref = nullptr;
  if (av_hwdevice_ctx_create(&ref, AV_HWDEVICE_TYPE_VAAPI,
                             device.empty() ? nullptr : device.c_str(), nullptr, 0) < 0) {
    return nullptr;
  }
  return AVBufferRefPtr(ref);
}

// The pool's size and NV12 layout must agree with the codec opened on it and with the software
// frames that encodeFrameWithPixelBuffer() uploads.
AVBufferRefPtr makeFrames(AVBufferRef* device, int width, int height) {
  AVBufferRefPtr frames(av_hwframe_ctx_alloc(device));
  if (!frames) return nullptr;
  auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
  fc->format = AV_PIX_FMT_VAAPI;
  fc->sw_format = AV_PIX_FMT_NV12;
  fc->width = width;
  fc->height = height;
  fc->initial_pool_size = 8;
  if (av_hwframe_ctx_init(frames.get()) < 0) return nullptr;
  return frames;
}

// An open h264_vaapi encoder; rates in bytes per second (0: the encoder's choice).
AVCodecContextPtr openCodec(AVBufferRef* frames, int width, int height, uint32_t fps,
                            uint32_t keyInterval, const DataRateSettings* rates) {
  const AVCodec* codec = avcodec_find_encoder_by_name("h264_vaapi");
  // A device or pool that could not be made arrives here as null, so open() can pass its result on
  // unchecked.
  if (!codec || !frames) return nullptr;
  AVCodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return nullptr;
  ctx->width = width;
  ctx->height = height;
  ctx->time_base = {1, 1'000'000'000};  // presentation times in ns
  ctx->framerate = {static_cast<int>(std::max(fps, 1u)), 1};
  ctx->pix_fmt = AV_PIX_FMT_VAAPI;
  ctx->profile = FF_PROFILE_H264_HIGH;
  ctx->max_b_frames = 0;  // frames leave in presentation order
  // Full-range BT.601 pictures, as the software encoder signals them too.
  ctx->color_range = AVCOL_RANGE_JPEG;
  ctx->colorspace = AVCOL_SPC_SMPTE170M;
  ctx->color_primaries = AVCOL_PRI_BT709;
  ctx->color_trc = AVCOL_TRC_BT709;
  ctx->gop_size = keyInterval > 0 ? static_cast<int>(keyInterval) : kDefaultKeyFrameInterval;
  if (rates) {
    // A maximum of 0 falls back to 1,500,000 bytes, or 12,000,000 bits, per second. logDataRate()
    // repeats this default, so change both together.
    const uint64_t maxBytes = rates->maxBytesPerSecond ? rates->maxBytesPerSecond : 1'500'000;
    ctx->bit_rate = static_cast<int64_t>(averageBytesPerSecond(*rates) * 8);
    ctx->rc_max_rate = static_cast<int64_t>(maxBytes * 8);
    ctx->rc_buffer_size =
        static_cast<int>(std::min<uint64_t>(maxBytes * 8, INT32_MAX));  // one second
  }
  // The codec gets a reference of its own and releases it when it is freed.
  ctx->hw_frames_ctx = av_buffer_ref(frames);
  av_opt_set_int(ctx->priv_data, "aud", 0, 0);  // we write our own delimiter
  // A real-time session: each frame comes out before the next goes in (the
  // default lets two frames in flight, a frame of delay).
  av_opt_set_int(ctx->priv_data, "async_depth", 1, 0);
  if (avcodec_open2(ctx.get(), codec, nullptr) < 0) return nullptr;
  return ctx;
}

}  // namespace

// Spreads the minimum rate over periods of one second. With a minimum of 300,000 bytes at 30
// frames per second the share of a frame is 10,000: a frame of 4,000 gets 6,000 of filler, one of
// 25,000 gets none. Once 295,000 are delivered the share is the remaining 5,000, and a frame of
// 4,000 gets 1,000.
uint64_t fillerBytesForFrameOfSize(DataRateControlPeriod& period, const DataRateSettings& rates,
                                   bool tvPlaying, uint32_t framesPerSecond, uint64_t size,
                                   int64_t pts) {
  // A start time of 0 means no period has begun. A frame a full second or more after the start
  // opens a new one, and no surplus or shortfall is carried over.
  if (period.startTime == 0 || pts - period.startTime > 999'999'999) period = {pts, 0};
  const uint64_t minimum =
      tvPlaying ? rates.minBytesPerSecond : rates.minBytesPerSecondWhenNotPlaying;
  uint64_t filler = 0;
  if (framesPerSecond > 0 && size + period.deliveredBytes < minimum) {
    const uint64_t share = std::min(minimum / framesPerSecond, minimum - period.deliveredBytes);
    filler = share >= size ? share - size : 0;
  }
  period.deliveredBytes += size + filler;
  return filler;
}

struct H264EncoderVT::Impl {
  std::string device;
  AVBufferRefPtr deviceRef;
  AVBufferRefPtr frames;
  AVCodecContextPtr codec;
  AVPacketPtr packet{av_packet_alloc()};
  // Contexts of frames the codec has accepted but not yet returned, in the order sent.
  std::deque<FrameContext> pending;
  // The latest parameter sets seen; they stay when the codec is reopened or a key frame comes
  // without them.
  std::vector<uint8_t> sps, pps;
  LetterboxScaler scaler;
};

H264EncoderVT::H264EncoderVT(const VideoSettings& videoSettings, H264EncoderSession session)
    : H264Encoder(std::move(session)),
      videoSettings_(videoSettings),
      currentDataRateSettings_(videoSettings.dataRateVT),
      impl_(std::make_unique<Impl>()) {}

H264EncoderVT::~H264EncoderVT() {
  // H264Encoder::stopOperation() raises the flag that makes didCompressFrame() drop the packets
  // flushed by stop(). The flush still asks the host for the device kind, so the host must be
  // alive here.
  stopOperation();
  stop();
}

// Finds out by really opening an encoder, at 1920x1080 and 30 frames per second without rate
// limits; everything opened is released on return.
bool H264EncoderVT::isHWAcceleratedEncoderAvailable(const std::string& device) {
  bool available = false;
  if (AVBufferRefPtr dev = openDevice(device)) {
    AVBufferRefPtr frames = makeFrames(dev.get(), 1920, 1080);
    available = openCodec(frames.get(), 1920, 1080, 30, 0, nullptr) != nullptr;
  }
  KSTNLogf(LogSender::forClass("H264EncoderVT"), "isHWAcceleratedEncoderAvailable = %d",
           available ? 1 : 0);
  return available;
}

void H264EncoderVT::logSupportedEncoders() {
  std::string list;
  void* it = nullptr;
  // Walks the codecs built into libavcodec, so a name in the list does not mean that the hardware
  // can run it.
  while (const AVCodec* c = av_codec_iterate(&it)) {
    if (c->id != AV_CODEC_ID_H264 || !av_codec_is_encoder(c)) continue;
    list += list.empty() ? "" : ", ";
    list += c->name;
  }
  KSTNLogf(LogSender::forClass("H264EncoderVT"), "Supported VT encoders: %s", list.c_str());
}

std::unique_ptr<H264EncoderVT> H264EncoderVT::create(const VideoSettings& videoSettings,
                                                     bool hwAccelerated, H264EncoderSession session,
                                                     const std::string& device) {
  (void)hwAccelerated;
  std::unique_ptr<H264EncoderVT> encoder(new H264EncoderVT(videoSettings, std::move(session)));
  // Must be set before open(), which reads it to choose the device.
  encoder->impl_->device = device;
  if (!encoder->open()) {
    KSTNLog(encoder.get(), "H264EncoderVT ERROR: Unable to create a compression session");
    logSupportedEncoders();
    return nullptr;
  }
  encoder->isHWAccelerated_ = true;
  KSTNLogf(encoder.get(),
           "Created a %s VT H264 encoder for width = %d, height = %d maxKeyFrameInterval = %d",
           "HW", videoSettings.width, videoSettings.height, videoSettings.maxKeyFrameInterval);
  encoder->logDataRate();  // opened with these rates already
  return encoder;
}

// Makes only what is not there yet, except for the codec, which is new each time. The picture size
// comes from videoSettings_, so the pool kept from an earlier call still fits.
bool H264EncoderVT::open() {
  Impl& s = *impl_;
  const int w = static_cast<int>(videoSettings_.width), h = static_cast<int>(videoSettings_.height);
  if (!s.deviceRef) s.deviceRef = openDevice(s.device);
  if (s.deviceRef && !s.frames) s.frames = makeFrames(s.deviceRef.get(), w, h);
  s.codec = openCodec(s.frames.get(), w, h, videoSettings_.framesPerSecond,
                      videoSettings_.maxKeyFrameInterval, &currentDataRateSettings_);
  return s.codec != nullptr;
}

void H264EncoderVT::setDataRateSettings(const DataRateSettings& settings) {
  // Stored first because both the log line and the reopened codec read the rates from here.
  currentDataRateSettings_ = settings;
  updateEncodingSessionDataRate();
}

void H264EncoderVT::updateEncodingSessionDataRate() {
  logDataRate();
  // The open encoder keeps its rate: flush it and open one with the new rates.
  if (impl_->codec) {
    // A null frame starts the flush: the codec hands out what it still holds and then takes no
    // more input, so it has to be replaced.
    avcodec_send_frame(impl_->codec.get(), nullptr);
    drainPackets();
    impl_->codec.reset();
    // Contexts left after the flush belong to frames that gave no packet; they must not be matched
    // with packets of the new codec.
    impl_->pending.clear();
    if (!open()) KSTNLog(this, "H264EncoderVT ERROR: Unable to create a compression session");
  }
}

void H264EncoderVT::logDataRate() {
  const DataRateSettings& r = currentDataRateSettings_;
  const uint64_t average = averageBytesPerSecond(r);
  const uint64_t maxBytes = r.maxBytesPerSecond ? r.maxBytesPerSecond : 1'500'000;
  KSTNLogf(this,
           "Update the H264 encoder data rate: MAX %llu Byte/sec (%.2f MB/sec), AVERAGE = %llu "
           "Bit/sec (%.2f MB/sec), "
           "MIN = %zu Byte/sec (%.2f MB/sec), MIN WhenNotPlaying = %zu Byte/sec (%.2f MB/sec)",
           static_cast<unsigned long long>(maxBytes), maxBytes / 1e6,
           static_cast<unsigned long long>(average) * 8, average / 1e6,
           static_cast<size_t>(r.minBytesPerSecond), r.minBytesPerSecond / 1e6,
           static_cast<size_t>(r.minBytesPerSecondWhenNotPlaying),
           r.minBytesPerSecondWhenNotPlaying / 1e6);
}

// Can be called repeatedly, as the flush is skipped without a codec. Later frames then fail for
// want of one, and setDataRateSettings() reopens only a codec that is still open.
void H264EncoderVT::stop() {
  Impl& s = *impl_;
  if (s.codec) {
    avcodec_send_frame(s.codec.get(), nullptr);
    drainPackets();
  }
  s.codec.reset();
  s.frames.reset();
  s.deviceRef.reset();
  s.pending.clear();
}

void H264EncoderVT::encodeFrameWithPixelBuffer(const PixelBufferRef& buffer, int64_t captureTimeNs,
                                               bool isNewHLSSegment) {
  if (terminateOperation() || !buffer || !session_.clock) return;
  Impl& s = *impl_;
  const int64_t pts = session_.clock->presentationTime(captureTimeNs);
  const KeyFramePlan plan = planNextFrame();
  const bool forceKeyFrame = plan.keyFrame || isNewHLSSegment;

  // Stands for the failures that set no code themselves: no codec, no fitted picture or no memory
  // for the frames.
  int status = AVERROR(EINVAL);
  if (s.codec) {
    const PixelBuffer* frame = s.scaler.fit(*buffer, s.codec->width, s.codec->height);
    AVFramePtr sw(av_frame_alloc()), hw(av_frame_alloc());
    if (frame && sw && hw) {
      sw->format = AV_PIX_FMT_NV12;
      sw->width = frame->width();
      sw->height = frame->height();
      // NV12 has two planes, luma and interleaved chroma. The software frame only borrows them, so
      // freeing it leaves the pixel buffer alone.
      for (int i = 0; i < 2; ++i) {
        sw->data[i] = const_cast<uint8_t*>(frame->plane(i));  // read only by the upload
        sw->linesize[i] = frame->bytesPerRow(i);
      }
      // Takes a surface from the pool; it goes back once this frame and the codec have both let go
      // of it.
      status = av_hwframe_get_buffer(s.frames.get(), hw.get(), 0);
      if (status >= 0) status = av_hwframe_transfer_data(hw.get(), sw.get(), 0);
      if (status >= 0) {
        hw->pts = pts;
        if (forceKeyFrame) hw->pict_type = AV_PICTURE_TYPE_I;
        status = avcodec_send_frame(s.codec.get(), hw.get());
      }
    }
  }
  if (status < 0) {
    KSTNLogf(this, "H264EncoderVT ERROR: Frame encoding failed with code %d, skip a frame", status);
    // The eleventh failure in a row stops the encoder; one success in between starts the count
    // again.
    if (++nFailedFramesInRow_ > 10) {
      KSTNLogf(this, "H264 frame encoding failed %d times in a row, stop the encoder",
               nFailedFramesInRow_);
      stop();
    }
    return;
  }
  nFailedFramesInRow_ = 0;
  // Queued only after the codec took the frame, and before draining, because its packet may come
  // out at once.
  s.pending.push_back({pts, captureTimeNs, isNewHLSSegment, plan.minBytes});
  drainPackets();
}

void H264EncoderVT::drainPackets() {
  Impl& s = *impl_;
  if (!s.codec) return;
  AVPacket* pkt = s.packet.get();
  // Ends when the codec wants more input or, after a flush, has nothing left.
  while (avcodec_receive_packet(s.codec.get(), pkt) == 0) {
    // The frame's own context: frames leave in order, none is reordered.
    FrameContext context{pkt->pts, 0, false, 0};
    // Also discards contexts of earlier frames that gave no packet: with 100 and 133 pending, a
    // packet at 133 removes both and keeps the second.
    while (!s.pending.empty() && s.pending.front().pts <= pkt->pts) {
      context = s.pending.front();
      s.pending.pop_front();
    }
    const bool isKeyFrame = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
    std::span<const uint8_t> data(pkt->data, static_cast<size_t>(pkt->size));
    // Needed on the CMAF path too, where the stored sets become the extradata.
    const PacketUnits frame = takeParameterSets(data, s.sps, s.pps);
    if (session_.host && session_.host->isCurrentDeviceCMAF()) {
      std::vector<uint8_t> extradata;
      for (const auto* ps : {&s.sps, &s.pps}) {
        extradata.insert(extradata.end(), {0, 0, 0, 1});
        extradata.insert(extradata.end(), ps->begin(), ps->end());
      }
      // The CMAF muxer gets the whole packet, not the split units, and as a copy because the
      // packet is released below.
      didCompressFrame(SharedBytes::copyOf(data), context.captureTimeNSec, context.pts,
                       SharedBytes::adopt(std::move(extradata)), isKeyFrame);
    } else {
      // A key frame carries the sets again, so they count towards its size and reduce the filler.
      const uint64_t parameterBytes = isKeyFrame ? s.sps.size() + s.pps.size() : 0;
      const bool playing = session_.host && session_.host->transportState() == 1;
      const uint64_t filler = fillerBytesForFrameOfSize(currentPeriod_, currentDataRateSettings_,
                                                        playing, videoSettings_.framesPerSecond,
                                                        parameterBytes + frame.bytes, context.pts);
      std::vector<uint8_t> accessUnit =
          assembleTransportStreamAccessUnit(s.sps, s.pps, frame.units, isKeyFrame, filler);
      didCompressFrame(std::move(accessUnit), context.minBytes, context.captureTimeNSec,
                       context.pts, context.isNewHLSSegment, isKeyFrame);
    }
    // The spans in frame.units end with the packet; by now both paths have copied what they need.
    av_packet_unref(pkt);
  }
}

}  // namespace kst
