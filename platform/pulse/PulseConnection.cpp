/*
 * Wraps PulseAudio's asynchronous client API in blocking calls. A loop thread runs the context and
 * its callbacks; a caller takes the loop lock, starts an operation, and sleeps in waitOperation
 * until a callback signals. Answers travel through small structs on the caller's stack, which is
 * why no call returns while its operation could still write to them. Calls that only succeed or
 * fail share successCall, while the queries carry their own callback and copy what they need out
 * of the server's data.
 */
#include "platform/pulse/PulseConnection.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>

#include "platform/Clock.h"
#include "platform/pulse/PulseInternal.h"

namespace kst::pulse {

PulseLoop::~PulseLoop() {
  // connect may have failed at any step, so both the loop and the context can still be null here.
  if (!loop) return;
  if (context) {
    {
      PulseLock lock(loop);
      // Cleared before the disconnect, which would otherwise call back into the state handler.
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
  }
  // Stop joins the loop thread; nothing of ours runs on it afterwards.
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
}

Error PulseLoop::error(const std::string& what) const {
  // Without a context there is no error code to read, so the generic unknown code stands in.
  const int code = context ? pa_context_errno(context) : PA_ERR_UNKNOWN;
  return Error{PulseConnection::kErrorDomain, code, what + ": " + pa_strerror(code)};
}

bool PulseLoop::contextGood() const {
  // Good includes the states on the way to ready, not just ready itself. Callers hold the loop
  // lock, since the loop thread changes the state.
  return context && PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
}

Result<void> PulseLoop::connect(const std::string& applicationName, int64_t timeoutMs) {
  loop = pa_threaded_mainloop_new();
  if (!loop)
    return Error{PulseConnection::kErrorDomain, PA_ERR_INTERNAL, "cannot create a Pulse main loop"};
  pa_threaded_mainloop_set_name(loop, "kst-pulse");
  context = pa_context_new(pa_threaded_mainloop_get_api(loop), applicationName.c_str());
  if (!context)
    return Error{PulseConnection::kErrorDomain, PA_ERR_INTERNAL, "cannot create a Pulse context"};
  // The loop itself is the user data; the handler only wakes waiters, and they read the state for
  // themselves.
  pa_context_set_state_callback(
      context,
      [](pa_context*, void* ml) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0);
      },
      loop);
  // Context and callback are set up before the thread exists, so no lock is needed until here.
  // From here on every use of the context takes it.
  if (pa_threaded_mainloop_start(loop) < 0) {
    return Error{PulseConnection::kErrorDomain, PA_ERR_INTERNAL,
                 "cannot start the Pulse main loop"};
  }
  PulseLock lock(loop);
  // With NOAUTOSPAWN a missing server makes the connection fail instead of being launched.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return error("cannot connect to the PulseAudio server");
  }
  const int64_t deadline = hostTimeNs() + timeoutMs * kNsPerMs;
  for (;;) {
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) return {};
    if (!PA_CONTEXT_IS_GOOD(state)) return error("cannot connect to the PulseAudio server");
    // Checked after the state, so a connection that became ready during the last sleep still
    // succeeds even if the deadline has just passed.
    if (hostTimeNs() > deadline) {
      return Error{PulseConnection::kErrorDomain, PA_ERR_TIMEOUT,
                   "the PulseAudio server did not answer in time"};
    }
    // The state callback signals; the short sleep bounds the wait without a timer.
    pa_threaded_mainloop_unlock(loop);
    // Sleeping with the lock released lets the loop thread advance the connection; holding it
    // would stall the state until the timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    pa_threaded_mainloop_lock(loop);
  }
}

namespace {

// Waits, under the loop lock, for an operation; the context's state callback
// also wakes the wait, so a server that goes away ends it.
Result<void> waitOperation(PulseLoop& pulse, pa_operation* op, const std::string& what) {
  // A null operation means the request could not even be started; the context holds the reason.
  if (!op) return pulse.error(what);
  // A loop, because a signal wakes every waiter on this main loop, including those whose own
  // operation is still running.
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (!pulse.contextGood()) {
      // Cancelling keeps the callback from running later, when the caller's stack struct it writes
      // to is gone.
      pa_operation_cancel(op);
      pa_operation_unref(op);
      return pulse.error(what);
    }
    // The wait gives up the lock while asleep and holds it again on return. Callbacks run with the
    // lock held, so the waiter sees the operation's state only after the callback's dispatch is
    // over.
    pa_threaded_mainloop_wait(pulse.loop);
  }
  // A context that fails cancels its operations: only DONE is an answer.
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  if (!done || !pulse.contextGood()) return pulse.error(what);
  return {};
}

struct SuccessWait {
  pa_threaded_mainloop* loop;
  // Starts as false, so only a callback that reports success can turn it true.
  bool success = false;
};

void onSuccess(pa_context*, int success, void* userdata) {
  auto* w = static_cast<SuccessWait*>(userdata);
  w->success = success != 0;
  pa_threaded_mainloop_signal(w->loop, 0);
}

double averageVolume(const pa_cvolume& v) {
  // PA_VOLUME_NORM is 65536, so a raw average of 32768 gives 0.5.
  return static_cast<double>(pa_cvolume_avg(&v)) / PA_VOLUME_NORM;
}

// One server call that answers success or failure: started under the loop
// lock, waited for, a refusal turned into an error naming `what`.
template <class Start>
Result<void> successCall(PulseLoop& pulse, const std::string& what, Start start) {
  // Lives on this frame for the whole operation; waitOperation returns only once the operation has
  // ended or been cancelled.
  SuccessWait w{pulse.loop};
  PulseLock lock(pulse.loop);
  if (auto r = waitOperation(pulse, start(pulse.context, &w), what); !r) return r;
  // The server answered but refused; the context's error code tells why.
  if (!w.success) return pulse.error(what);
  return {};
}

}  // namespace

struct PulseConnection::Impl {
  PulseLoop pulse;
  Result<void> wait(pa_operation* op, const std::string& what) {
    return waitOperation(pulse, op, what);
  }
};

Result<std::unique_ptr<PulseConnection>> PulseConnection::connect(
    const std::string& applicationName, int64_t timeoutMs) {
  auto impl = std::make_unique<Impl>();
  // On failure the Impl goes out of scope here, and PulseLoop's destructor clears up however far
  // the connection got.
  if (auto r = impl->pulse.connect(applicationName, timeoutMs); !r) return r.error();
  return std::unique_ptr<PulseConnection>(new PulseConnection(std::move(impl)));
}

PulseConnection::PulseConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PulseConnection::~PulseConnection() = default;

bool PulseConnection::isConnected() const {
  PulseLock lock(impl_->pulse.loop);
  return impl_->pulse.contextGood();
}

Result<std::string> PulseConnection::defaultSinkName() {
  struct Wait {
    pa_threaded_mainloop* loop;
    std::string name;
  } w{impl_->pulse.loop, {}};
  PulseLock lock(w.loop);
  auto* op = pa_context_get_server_info(
      impl_->pulse.context,
      [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* w = static_cast<Wait*>(userdata);
        // The info is valid only during the callback, so the name is copied. If the server names
        // no default sink, the call succeeds with an empty string.
        if (info && info->default_sink_name) w->name = info->default_sink_name;
        pa_threaded_mainloop_signal(w->loop, 0);
      },
      &w);
  if (auto r = impl_->wait(op, "cannot read the server information"); !r) return r.error();
  return w.name;
}

Result<std::vector<SinkInfo>> PulseConnection::sinks() {
  struct Wait {
    pa_threaded_mainloop* loop;
    std::vector<SinkInfo> sinks;
  } w{impl_->pulse.loop, {}};
  PulseLock lock(w.loop);
  auto* op = pa_context_get_sink_info_list(
      impl_->pulse.context,
      [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* w = static_cast<Wait*>(userdata);
        // Called once per sink with eol 0, then a last time with eol nonzero and no sink. Only
        // that last call wakes the waiter.
        if (!eol && info) {
          SinkInfo s;
          s.index = info->index;
          s.name = info->name ? info->name : "";
          s.description = info->description ? info->description : "";
          s.monitorSource = info->monitor_source_name ? info->monitor_source_name : "";
          s.mute = info->mute != 0;
          s.volume = averageVolume(info->volume);
          w->sinks.push_back(std::move(s));
        }
        if (eol) pa_threaded_mainloop_signal(w->loop, 0);
      },
      &w);
  if (auto r = impl_->wait(op, "cannot list the sinks"); !r) return r.error();
  // A member of a local is not moved implicitly on return; without the move the whole list would
  // be copied.
  return std::move(w.sinks);
}

namespace {

pa_cvolume cvolumeOf(double volume) {
  // One channel: the server applies it to every channel of the device.
  pa_cvolume v;
  // Clamped to 0 to 150 % and rounded to raw units: 0.5 becomes 32768, while 2.0 is cut to 1.5 and
  // becomes 98304.
  const auto raw =
      static_cast<pa_volume_t>(std::lround(std::clamp(volume, 0.0, 1.5) * PA_VOLUME_NORM));
  pa_cvolume_set(&v, 1, raw);
  return v;
}

}  // namespace

Result<void> PulseConnection::setDefaultSink(const std::string& name) {
  return successCall(impl_->pulse, "cannot set the default sink to \"" + name + "\"",
                     [&](pa_context* c, SuccessWait* w) {
                       return pa_context_set_default_sink(c, name.c_str(), onSuccess, w);
                     });
}

Result<void> PulseConnection::setSinkMute(const std::string& name, bool mute) {
  return successCall(impl_->pulse, "cannot set the mute of \"" + name + "\"",
                     [&](pa_context* c, SuccessWait* w) {
                       return pa_context_set_sink_mute_by_name(c, name.c_str(), mute, onSuccess, w);
                     });
}

Result<void> PulseConnection::setSourceMute(const std::string& name, bool mute) {
  return successCall(
      impl_->pulse, "cannot set the mute of \"" + name + "\"", [&](pa_context* c, SuccessWait* w) {
        return pa_context_set_source_mute_by_name(c, name.c_str(), mute, onSuccess, w);
      });
}

Result<void> PulseConnection::setSinkVolume(const std::string& name, double volume) {
  const auto v = cvolumeOf(volume);
  return successCall(impl_->pulse, "cannot set the volume of \"" + name + "\"",
                     [&](pa_context* c, SuccessWait* w) {
                       return pa_context_set_sink_volume_by_name(c, name.c_str(), &v, onSuccess, w);
                     });
}

Result<void> PulseConnection::setSourceVolume(const std::string& name, double volume) {
  const auto v = cvolumeOf(volume);
  return successCall(impl_->pulse, "cannot set the volume of \"" + name + "\"",
                     [&](pa_context* c, SuccessWait* w) {
                       return pa_context_set_source_volume_by_name(c, name.c_str(), &v, onSuccess,
                                                                   w);
                     });
}

}  // namespace kst::pulse
