/*
 * Records 16-bit samples from a named PulseAudio source and hands them to a handler with the host
 * time of their first sample. start connects a main loop of its own, opens the stream and polls
 * until it is ready; from then on the loop thread drives onRead. The callbacks hold a raw pointer
 * to the Impl, whose heap address stays the same when its ownership moves into the recorder.
 * Teardown detaches them under the loop lock before anything they use is destroyed.
 */
#include "platform/pulse/PulseRecorder.h"

#include <thread>

#include "platform/Clock.h"
#include "platform/pulse/PulseConnection.h"
#include "platform/pulse/PulseInternal.h"

namespace kst::pulse {

struct PulseRecorder::Impl {
  // Declared first, so destroyed last: the handlers below go while the loop thread still runs,
  // which is why the destructor must detach the callbacks first.
  PulseLoop pulse;
  pa_stream* stream = nullptr;
  pa_sample_spec spec{};
  DataHandler handler;
  std::function<void()> onOverflow;

  ~Impl() {
    if (stream) {
      PulseLock lock(pulse.loop);
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_overflow_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    // PulseLoop's destructor then stops the loop thread.
  }

  // Runs on the loop thread with its lock held, so a slow handler delays everything else on this
  // loop.
  static void onRead(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    const size_t frameBytes = pa_frame_size(&self->spec);
    // Several fragments may be queued at one call, so it reads until peek reports zero bytes.
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      if (data) {
        // The latency is the age of the oldest unread sample, the one peek returned first.
        pa_usec_t latencyUs = 0;
        int negative = 0;
        int64_t ageNs = 0;
        if (pa_stream_get_latency(s, &latencyUs, &negative) == 0) {
          // A "negative" latency is the estimate's interpolation error: a sample we
          // hold was never recorded in the future.
          ageNs = negative ? 0 : static_cast<int64_t>(latencyUs) * 1000;
        } else {
          // With no timing information yet, the fragment is taken to have just ended, so its first
          // sample is as old as the fragment is long: 3840 bytes of 48 kHz stereo give 20 ms.
          ageNs = static_cast<int64_t>(pa_bytes_to_usec(bytes, &self->spec)) * 1000;
        }
        // The samples belong to the stream and are valid only until the drop below; a handler that
        // keeps them must copy them. The count is in frames, not samples: 3840 bytes of stereo
        // make 960.
        self->handler(static_cast<const int16_t*>(data), bytes / frameBytes, hostTimeNs() - ageNs);
      }
      // A hole (no data) is dropped; the receiver sees the gap in the times.
      pa_stream_drop(s);
    }
  }
};

Result<std::unique_ptr<PulseRecorder>> PulseRecorder::start(const std::string& applicationName,
                                                            const std::string& source,
                                                            uint32_t sampleRate, uint8_t channels,
                                                            DataHandler handler,
                                                            std::function<void()> onOverflow) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->onOverflow = std::move(onOverflow);
  impl->spec = {PA_SAMPLE_S16LE, sampleRate, channels};
  // Checked before connecting, so a bad rate or channel count costs no server contact.
  if (!pa_sample_spec_valid(&impl->spec)) {
    return Error{PulseConnection::kErrorDomain, PA_ERR_INVALID, "invalid recording format"};
  }
  if (auto r = impl->pulse.connect(applicationName, 2000); !r) return r.error();

  // Declared after impl, so on an early return the lock is released before the Impl's destructor
  // takes it again and frees the loop.
  PulseLock lock(impl->pulse.loop);
  impl->stream = pa_stream_new(impl->pulse.context, "capture", &impl->spec, nullptr);
  if (!impl->stream) return impl->pulse.error("cannot create a record stream");
  pa_stream_set_state_callback(
      impl->stream,
      [](pa_stream*, void* ml) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0);
      },
      impl->pulse.loop);
  // Set before the stream connects, so no early fragment is missed. The handler can therefore run
  // before start has returned.
  pa_stream_set_read_callback(impl->stream, &Impl::onRead, impl.get());
  // Registered only when there is something to call, as invoking an empty std::function throws.
  if (impl->onOverflow) {
    pa_stream_set_overflow_callback(
        impl->stream, [](pa_stream*, void* self) { static_cast<Impl*>(self)->onOverflow(); },
        impl.get());
  }
  // 20 ms fragments: small enough for the 1024-sample AAC frames to flow evenly.
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  // At 48 kHz stereo, 20 ms is 960 frames of 4 bytes, or 3840 bytes.
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20'000, &impl->spec));
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  // Interpolation and automatic timing updates let onRead get a latency estimate without waiting
  // for a server round trip on the loop thread.
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa_stream_connect_record(impl->stream, source.c_str(), &attr, flags) < 0) {
    return impl->pulse.error("cannot record from \"" + source + "\"");
  }
  // A separate allowance from the connection's 2000 ms, so start can take about four seconds
  // before it gives up.
  const int64_t deadline = hostTimeNs() + 2 * kNsPerSec;
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(impl->stream);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state))
      return impl->pulse.error("cannot record from \"" + source + "\"");
    if (hostTimeNs() > deadline) {
      return Error{PulseConnection::kErrorDomain, PA_ERR_TIMEOUT,
                   "the record stream did not start in time"};
    }
    // Released during the sleep so that the loop thread can move the stream towards ready.
    pa_threaded_mainloop_unlock(impl->pulse.loop);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pa_threaded_mainloop_lock(impl->pulse.loop);
  }
  return std::unique_ptr<PulseRecorder>(new PulseRecorder(std::move(impl)));
}

PulseRecorder::PulseRecorder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PulseRecorder::~PulseRecorder() = default;

uint32_t PulseRecorder::sampleRate() const { return impl_->spec.rate; }
uint8_t PulseRecorder::channels() const { return impl_->spec.channels; }

}  // namespace kst::pulse
