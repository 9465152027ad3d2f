// A real mirroring session of the X display and the PulseAudio sound to a
// test TV, without the application: the engine with the real capture, the
// streaming server, and a stand-in for renderer control behind the casting
// library's façade. Its play request publishes the live stream and hands the
// URL to the owner (who starts a client or prints it); at the first pull it
// reports the TV playing, as a TV would.
//
// With a renderer name the stand-in goes: the casting library itself starts
// on the given interface, finds the renderer of that friendly name, and its
// renderer control plays the stream on it. The library starts once per
// process, so such a session is the process's only one.
//
// Used by the mirror_session tool and the end-to-end tests. Create, start and
// destroy it on one thread that is not the main queue's.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "KSTNModel/KSTNRendererAliases.h"
#include "engine/H264Encoder.h"
#include "platform/Result.h"

namespace kst {

class KSTNRendererDevice;
class MirroringEngine;

class MirrorSession {
 public:
  struct Options {
    // The TV's address.
    std::string address = "127.0.0.1";
    // The address the stream URLs name, where the TV reaches us; empty: `address`.
    std::string serverAddress;
    std::string alias = std::string(aliases::kSamsungTV);
    // A TV device of the owner's (a relay player, say): the current device in
    // place of a record made of `address` and `alias`, which it then ignores;
    // whether it takes CMAF follows the library's rule, not `cmaf`.
    std::shared_ptr<KSTNRendererDevice> tv;
    // A TV whose receiver app takes CMAF: the stream is "/spiegel?chunked=true".
    bool cmaf = false;
    // Whether the TV reports stopped when asked to stop (a client such as
    // ffmpeg never does; the engine then ends the stream on its own).
    bool confirmStop = true;
    // Told on the main queue, once, when the stream is published.
    std::function<void(const std::string& url)> onServing;
    // Told on the main queue when the session asks the TV to stop.
    std::function<void()> onStopRequested;
    // Makes the hardware encoder in place of VA-API's: a machine without one
    // can still take the roads the engine keeps for hardware-encoded streams.
    std::function<std::unique_ptr<H264Encoder>(const VideoSettings&, H264EncoderSession)>
        makeHardwareEncoder;

    // ---- the real library ----
    // The friendly name of the renderer to find; empty: the stand-in TV.
    std::string renderer;
    // The network interface the library runs on.
    std::string interface;
    // A capability list (its data) for the library to start with, e.g. one
    // that maps a test renderer to a TV's alias; empty: the usual lists.
    std::string capabilities;
    // How long start() waits for the renderer to be listed.
    int64_t findTimeoutNs = 20'000'000'000;
    // Told on the main queue once the renderer is found and the device manager
    // lists it; `list` is "supported" or "other".
    std::function<void(const std::string& uuid, const std::string& alias, const std::string& list)>
        onRendererFound;
    // Told on the main queue of each change of the façade's transport state
    // and of the engine's state.
    std::function<void(int)> onTransportState;
    std::function<void(int)> onEngineState;
    // Told on the main queue when the façade's position moves to another whole second.
    std::function<void(int64_t)> onTrackPosition;
  };

  explicit MirrorSession(Options options);
  ~MirrorSession();
  MirrorSession(const MirrorSession&) = delete;
  MirrorSession& operator=(const MirrorSession&) = delete;

  // Starts the server and the session; an error when either cannot start.
  Result<void> start();
  // Asks the session to stop, as the user would.
  void stop();
  // Waits (real time) until the engine is idle; false on time-out.
  bool waitUntilIdle(int64_t timeoutNs);

  const std::shared_ptr<MirroringEngine>& engine() const;
  // Empty until the stream is published.
  std::string streamURL() const;
  // The port the server listens on (every IPv4 interface); 0 without one.
  uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kst
