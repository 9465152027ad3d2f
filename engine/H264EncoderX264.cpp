#include "engine/H264EncoderX264.h"

#include <cstring>
#include <span>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "KSTNCommon/KSTNLog.h"
#include "KSTNModel/KSTNRendererAliases.h"
#include "engine/FrameProcessing.h"
#include "platform/FrameTrace.h"

namespace kst {

struct H264EncoderX264::Impl {
  x264_param_t parameters{};
  x264_t* encoder = nullptr;
  LetterboxScaler scaler;

  ~Impl() {
    if (encoder) x264_encoder_close(encoder);
  }
};

H264EncoderX264::H264EncoderX264(const VideoSettings& videoSettings, H264EncoderSession session)
    : H264Encoder(std::move(session)), videoSettings_(videoSettings) {
  initializeEncoder();
}

H264EncoderX264::~H264EncoderX264() { stopOperation(); }

bool H264EncoderX264::isOpen() const { return impl_ && impl_->encoder; }

void H264EncoderX264::initializeEncoder() {
  impl_ = std::make_unique<Impl>();
  x264_param_t& p = impl_->parameters;
  x264_param_default_preset(&p, "ultrafast", "zerolatency");
  p.i_log_level = X264_LOG_NONE;
  p.i_width = static_cast<int>(videoSettings_.width);
  p.i_height = static_cast<int>(videoSettings_.height);
  p.i_csp = X264_CSP_NV12;
  const bool samsung = session_.host && session_.host->currentDeviceAlias() == aliases::kSamsungTV;
  p.i_fps_num = samsung ? 10 : videoSettings_.framesPerSecond;
  p.i_fps_den = 1;
  // Picture times are presentation times in ns.
  p.i_timebase_num = 1;
  p.i_timebase_den = 1'000'000'000;
  const X264RateSettings& rate = videoSettings_.dataRateX264;
  if (rate.intraRefresh) {
    p.b_intra_refresh = 1;
    // The refresh runs once a second instead of once every 250 frames: a
    // reader whose first frames were lost (a probe that keeps nothing) shows
    // a clean picture within two seconds, not eight.
    if (videoSettings_.framesPerSecond > 0)
      p.i_keyint_max = static_cast<int>(videoSettings_.framesPerSecond);
  }
  p.b_aud = 1;
  p.b_repeat_headers = 1;
  p.b_cabac = 0;
  p.b_annexb = 1;
  // Capture's pictures are full-range BT.601 on sRGB-like screens: say so, or
  // TVs assume limited range (and BT.709 for HD) and shift the colours.
  p.vui.b_fullrange = 1;
  p.vui.i_colmatrix = 6;  // SMPTE 170M (BT.601)
  p.vui.i_colorprim = 1;  // BT.709
  p.vui.i_transfer = 1;   // BT.709
  if (rate.useCRF) {
    p.rc.i_rc_method = X264_RC_CRF;
    p.rc.f_rf_constant = 28.0f;
    p.rc.f_rf_constant_max = 35.0f;
  } else {
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_vbv_buffer_size = static_cast<int>(rate.vbvBufferSize);
    p.rc.i_bitrate =
        static_cast<int>(rate.vbvBufferSize * videoSettings_.framesPerSecond * rate.bitrateFactor);
    p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
    p.rc.b_filler = 1;
  }
  if (x264_param_apply_profile(&p, "main") == 0) impl_->encoder = x264_encoder_open(&p);
  if (!impl_->encoder) {
    KSTNLogf(this, "ERROR: Failed to create H264 encoder for the %d x %d stream!", p.i_width,
             p.i_height);
  }
}

void H264EncoderX264::encodeFrameWithPixelBuffer(const PixelBufferRef& buffer,
                                                 int64_t captureTimeNs, bool isNewHLSSegment) {
  if (terminateOperation() || !session_.clock || !isOpen() || !buffer) return;
  const PixelBuffer* frame = impl_->scaler.fit(*buffer, static_cast<int>(videoSettings_.width),
                                               static_cast<int>(videoSettings_.height));
  if (!frame || !frame->plane(0) || !frame->plane(1) ||
      frame->bytesPerRow(0) * frame->planeHeight(0) <= 0 ||
      frame->bytesPerRow(1) * frame->planeHeight(1) <= 0) {
    return;
  }

  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_NV12;
  in.img.i_plane = 2;
  for (int i = 0; i < 2; ++i) {
    in.img.i_stride[i] = frame->bytesPerRow(i);
    in.img.plane[i] = const_cast<uint8_t*>(frame->plane(i));  // x264 reads only
  }
  in.i_type = X264_TYPE_BREF;  // made P: the encoder has no B-frames
  const int64_t pts = session_.clock->presentationTime(captureTimeNs);
  in.i_pts = pts;
  const KeyFramePlan plan = planNextFrame();
  if (isNewHLSSegment || plan.keyFrame) in.i_type = X264_TYPE_KEYFRAME;

  x264_nal_t* nals = nullptr;
  int nalCount = 0;
  x264_picture_t out;
  const int size = x264_encoder_encode(impl_->encoder, &nals, &nalCount, &in, &out);
  frameTrace("encoded", captureTimeNs, size);
  if (size <= 0 || nalCount <= 0) return;
  // x264 lays the units of one frame out contiguously.
  const std::span<const uint8_t> payload(nals[0].p_payload, static_cast<size_t>(size));
  const bool isKeyframe = out.b_keyframe != 0;

  if (session_.host && session_.host->ffmpegMuxer()) {
    // Copied first: asking for the headers reuses the buffer the units are in.
    SharedBytes frame = SharedBytes::copyOf(payload);
    x264_nal_t* headers = nullptr;
    int headerCount = 0;
    std::vector<uint8_t> extradata;
    if (x264_encoder_headers(impl_->encoder, &headers, &headerCount) > 0) {
      for (int i = 0; i < headerCount; ++i) {
        if (headers[i].i_type == NAL_SPS || headers[i].i_type == NAL_PPS) {
          extradata.insert(extradata.end(), headers[i].p_payload,
                           headers[i].p_payload + headers[i].i_payload);
        }
      }
    }
    didCompressFrame(std::move(frame), captureTimeNs, pts, SharedBytes::adopt(std::move(extradata)),
                     isKeyframe);
  } else {
    didCompressFrame(std::vector<uint8_t>(payload.begin(), payload.end()), plan.minBytes,
                     captureTimeNs, pts, isNewHLSSegment, isKeyframe);
  }
}

}  // namespace kst
