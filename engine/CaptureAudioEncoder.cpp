/*
 * Turns interleaved 16-bit PCM of any accepted rate and channel count into timestamped AAC packets
 * on a gapless timeline. Input passes through the resampler into a FIFO, which is emptied in whole
 * encoder frames, and each finished packet goes to the output callback on the calling thread. The
 * timeline is a start time plus a count of samples, so push and fillSilenceUntil insert silence or
 * trim input to keep that count in step with the capture times. Nothing here locks, so calls on
 * one encoder must not overlap.
 */
#include "engine/CaptureAudioEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <vector>

#include "engine/FFmpegHandles.h"

namespace kst {
namespace {

// Input that lands within this of where the timeline expects it is taken as it comes.
constexpr int64_t kJitterNs = 40 * 1'000'000;

std::string avError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

}  // namespace

// The two counters run at different rates and must not be mixed: inputSamples locates the end of
// the input, encodedSamples stamps the frames sent to the encoder.
struct CaptureAudioEncoder::Impl {
  AVCodecContextPtr codec;
  SwrContextPtr swr;
  AVAudioFifoPtr fifo;
  AVFramePtr frame;
  AVPacketPtr packet;
  Output output;
  uint32_t inputRate = 0;
  uint32_t inputChannels = 0;
  int64_t startNs = 0;
  int64_t inputSamples = 0;    // placed on the timeline, at the input rate
  int64_t encodedSamples = 0;  // sent to the encoder, at 44.1 kHz
  std::vector<int16_t> zeros;
  std::vector<uint8_t*> converted;

  // Computed from the total count instead of summed buffer durations, so rounding never
  // accumulates. At 48,000 Hz, 480 samples put the end 10 ms after the start. create rejects a
  // zero rate, which keeps the division valid.
  int64_t endNs() const { return startNs + inputSamples * 1'000'000'000 / inputRate; }

  // Appends frames at the current end of the timeline, where one frame is one sample for each
  // channel; aligning them in time is the caller's job.
  void place(const int16_t* pcm, size_t frames) {
    if (frames == 0) return;
    inputSamples += static_cast<int64_t>(frames);
    // This is an upper bound that includes samples held back inside the resampler. The conversion
    // may return fewer, so only its actual result is written to the FIFO.
    const int outMax = swr_get_out_samples(swr.get(), static_cast<int>(frames));
    if (outMax <= 0) return;
    uint8_t** planes = nullptr;
    int lineSize = 0;
    if (av_samples_alloc_array_and_samples(&planes, &lineSize, static_cast<int>(kChannels), outMax,
                                           AV_SAMPLE_FMT_FLTP, 0) < 0) {
      return;
    }
    const auto* in = reinterpret_cast<const uint8_t*>(pcm);
    const int out = swr_convert(swr.get(), planes, outMax, &in, static_cast<int>(frames));
    if (out > 0) av_audio_fifo_write(fifo.get(), reinterpret_cast<void**>(planes), out);
    // The samples of all planes share one block that starts at planes[0]. It must be freed before
    // the pointer array through which it is reached.
    av_freep(&planes[0]);
    av_freep(&planes);
    drain();
  }

  // The encoder takes frames of exactly frame_size samples, so a smaller remainder waits in the
  // FIFO for later input.
  void drain() {
    const int frameSize = codec->frame_size;
    while (av_audio_fifo_size(fifo.get()) >= frameSize) {
      // The encoder may still hold a reference to the previous frame's data, so each round drops
      // ours and gets a new buffer instead of overwriting the old one.
      av_frame_unref(frame.get());
      frame->nb_samples = frameSize;
      frame->format = codec->sample_fmt;
      frame->sample_rate = codec->sample_rate;
      av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
      if (av_frame_get_buffer(frame.get(), 0) < 0) return;
      av_audio_fifo_read(fifo.get(), reinterpret_cast<void**>(frame->data), frameSize);
      frame->pts = encodedSamples;
      encodedSamples += frameSize;
      if (avcodec_send_frame(codec.get(), frame.get()) < 0) return;
      // One frame in does not mean one packet out: the encoder may ask for more input first, which
      // ends this loop with a non-zero result.
      while (avcodec_receive_packet(codec.get(), packet.get()) == 0) {
        auto buffer = std::make_shared<AACSampleBuffer>();
        // The bytes are copied because the packet is unreferenced and reused. A packet time of
        // 1024 becomes the start time plus 23,219,954 ns.
        buffer->data.assign(packet->data, packet->data + packet->size);
        // Packet times are in samples and already account for the encoder's priming delay.
        buffer->presentationTimeNs = startNs + packet->pts * 1'000'000'000 / kSampleRate;
        buffer->durationNs =
            static_cast<int64_t>(packet->duration > 0 ? packet->duration : frameSize) *
            1'000'000'000 / kSampleRate;
        av_packet_unref(packet.get());
        output(std::move(buffer));
      }
    }
  }

  // Feeds zeros through place in pieces no larger than the prepared block, so silence advances the
  // timeline just as sound does. At 48,000 Hz, 100 ms is 4,800 frames, placed as five pieces of
  // 960.
  void silence(int64_t frames) {
    while (frames > 0) {
      const size_t n = static_cast<size_t>(
          std::min<int64_t>(frames, static_cast<int64_t>(zeros.size() / inputChannels)));
      place(zeros.data(), n);
      frames -= static_cast<int64_t>(n);
    }
  }
};

Result<std::unique_ptr<CaptureAudioEncoder>> CaptureAudioEncoder::create(uint32_t inputRate,
                                                                         uint32_t inputChannels,
                                                                         int64_t startNs,
                                                                         Output output) {
  const Error failed{"CaptureAudioEncoder", 1, "cannot open the AAC encoder"};
  if (inputRate == 0 || inputChannels == 0 || inputChannels > 8)
    return Error{"CaptureAudioEncoder", 2, "bad input format"};
  auto impl = std::make_unique<Impl>();
  impl->output = std::move(output);
  impl->inputRate = inputRate;
  impl->inputChannels = inputChannels;
  impl->startNs = startNs;
  const AVCodec* aac = avcodec_find_encoder_by_name("aac");
  if (!aac) return failed;
  impl->codec.reset(avcodec_alloc_context3(aac));
  if (!impl->codec) return failed;
  AVCodecContext* c = impl->codec.get();
  c->sample_rate = static_cast<int>(kSampleRate);
  c->sample_fmt = AV_SAMPLE_FMT_FLTP;
  c->bit_rate = kBitRate;
  c->profile = FF_PROFILE_AAC_LOW;
  // One tick is one output sample, which lets encodedSamples serve directly as the frame time.
  c->time_base = AVRational{1, static_cast<int>(kSampleRate)};
  av_channel_layout_default(&c->ch_layout, static_cast<int>(kChannels));
  if (int err = avcodec_open2(c, aac, nullptr); err < 0) {
    return Error{failed.domain, failed.code, failed.message + ": " + avError(err)};
  }
  // Format, rate and layout conversion in one step; only what differs costs anything.
  AVChannelLayout inLayout;
  av_channel_layout_default(&inLayout, static_cast<int>(inputChannels));
  SwrContext* swr = nullptr;
  const int allocated =
      swr_alloc_set_opts2(&swr, &c->ch_layout, AV_SAMPLE_FMT_FLTP, c->sample_rate, &inLayout,
                          AV_SAMPLE_FMT_S16, static_cast<int>(inputRate), 0, nullptr);
  // Ownership is taken before the check, so a failed swr_init still frees the context. The
  // allocation result is tested first because swr is null if that step failed.
  impl->swr.reset(swr);
  if (allocated < 0 || swr_init(swr) < 0)
    return Error{"CaptureAudioEncoder", 3, "cannot set up the resampler"};
  // frame_size is known only once the codec is open, so this cannot move above avcodec_open2. The
  // size is a starting capacity; writes enlarge the FIFO when needed.
  impl->fifo.reset(
      av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, static_cast<int>(kChannels), c->frame_size * 4));
  impl->frame.reset(av_frame_alloc());
  impl->packet.reset(av_packet_alloc());
  if (!impl->fifo || !impl->frame || !impl->packet) return failed;
  impl->zeros.assign(static_cast<size_t>(inputRate / 50) * inputChannels, 0);  // 20 ms
  return std::unique_ptr<CaptureAudioEncoder>(new CaptureAudioEncoder(std::move(impl)));
}

CaptureAudioEncoder::CaptureAudioEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CaptureAudioEncoder::~CaptureAudioEncoder() = default;

// Counts all input placed so far, silence included, even samples that have not yet come out as
// packets.
int64_t CaptureAudioEncoder::timelineEndNs() const { return impl_->endNs(); }

// Gaps of up to 40 ms either way are ignored and the samples simply appended. With the timeline at
// 100 ms and 48,000 Hz input, a buffer stamped 200 ms is preceded by 4,800 silent frames, while
// one stamped 50 ms loses its first 2,400 frames, or is dropped whole if it has no more than that.
void CaptureAudioEncoder::push(const int16_t* pcm, size_t frames, int64_t firstSampleNs) {
  Impl& m = *impl_;
  const int64_t gapNs = firstSampleNs - m.endNs();
  if (gapNs > kJitterNs) {
    m.silence(gapNs * m.inputRate / 1'000'000'000);
  } else if (gapNs < -kJitterNs) {
    // Already covered (by silence or a late report): keep only what is new.
    const auto skip = static_cast<size_t>(-gapNs * m.inputRate / 1'000'000'000);
    if (skip >= frames) return;
    // The samples are interleaved, so skipping a frame moves the pointer by one value per channel.
    pcm += skip * m.inputChannels;
    frames -= skip;
  }
  m.place(pcm, frames);
}

// Applies no jitter tolerance: any positive gap is filled, rounded down to whole frames, and a
// time already covered does nothing. Sound that arrives later for the filled span is trimmed by
// push if it overlaps by more than 40 ms.
void CaptureAudioEncoder::fillSilenceUntil(int64_t untilNs) {
  Impl& m = *impl_;
  const int64_t gapNs = untilNs - m.endNs();
  if (gapNs > 0) m.silence(gapNs * m.inputRate / 1'000'000'000);
}

}  // namespace kst
