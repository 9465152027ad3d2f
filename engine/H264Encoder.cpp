/*
 * Picks the encoder and stands between it and the muxers. Before a frame is encoded,
 * planNextFrame() collects the muxers' key-frame requests; afterwards one didCompressFrame()
 * overload pads the access unit and queues it in the transport-stream muxer, while the other hands
 * the frame to the CMAF muxer. Once the encoder is terminated, both drop what they are given.
 */
#include "engine/H264Encoder.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "KSTNCommon/KSTNLog.h"
#include "engine/H264AnnexB.h"
#include "engine/H264EncoderVT.h"
#include "engine/H264EncoderX264.h"
#include "engine/MPEG2TSEncoder.h"

namespace kst {

std::unique_ptr<H264Encoder> H264Encoder::createEncoderWithVideoToolbox(
    bool videoToolbox, bool hwAccelerated, const VideoSettings& videoSettings,
    H264EncoderSession session, const std::string& device) {
  if (videoToolbox)
    return H264EncoderVT::create(videoSettings, hwAccelerated, std::move(session), device);
  return std::make_unique<H264EncoderX264>(videoSettings, std::move(session));
}

void H264Encoder::didCompressFrame(std::vector<uint8_t> accessUnit, uint64_t minBytes,
                                   int64_t captureTimeNs, int64_t ptsNs, bool isNewHLSSegment,
                                   bool isKeyFrame) {
  if (terminateOperation() || !session_.host) return;
  const std::shared_ptr<MPEG2TSEncoder> muxer = session_.host->mpeg2tsEncoder();
  if (!muxer) return;
  // Must come before the buffer is moved into SharedBytes below; taking the larger minimum lets
  // one filler unit serve both needs.
  padAccessUnitTo(std::max<uint64_t>(minBytes, muxer->promptDeliveryFrameBytes()), accessUnit);
  muxer->frameManager().pushVideoFrame(SharedBytes::adopt(std::move(accessUnit)), captureTimeNs,
                                       ptsNs, isNewHLSSegment, isKeyFrame);
  if (!session_.host->isCurrentDeviceHLS()) muxer->produceAvailablePackets(0);
}

void H264Encoder::didCompressFrame(SharedBytes bytes, int64_t captureTimeNs, int64_t ptsNs,
                                   SharedBytes extradata, bool isKeyframe) {
  if (terminateOperation() || !session_.host) return;
  CMAFVideoSink* muxer = session_.host->ffmpegMuxer();
  if (!muxer) {
    KSTNLogf(this, "ERROR: No muxer in %s", __func__);
    return;
  }
  muxer->pushVideoFrame(std::move(bytes), captureTimeNs, ptsNs, std::move(extradata), isKeyframe);
}

// Call once per frame, since taking a request uses it up. After a single join request at frame N
// the plans are {true, 65536} for N, {true, 0} for N+1 and {false, 0} for N+2.
H264Encoder::KeyFramePlan H264Encoder::planNextFrame() {
  if (!session_.host) return {};
  CMAFVideoSink* muxer = session_.host->ffmpegMuxer();
  const bool cmaf = muxer && muxer->takeForceKeyFrameOnce();
  const std::shared_ptr<MPEG2TSEncoder> ts = session_.host->mpeg2tsEncoder();
  if (ts && ts->takeKeyFrameRequest()) {
    // Set anew when another reader joins before the second key frame is made, so that reader gets
    // a full pair too.
    secondJoinKeyFrameDue_ = true;
    return {true, kJoinKeyFrameMinBytes};
  }
  const bool second = std::exchange(secondJoinKeyFrameDue_, false);
  return {cmaf || second, 0};
}

}  // namespace kst
