// The casting library's callbacks to its host (the mirroring engine).
//
// Every method is optional: the defaults answer "not implemented" so callers
// can tell, as the library requires, whether the host answered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/SharedBytes.h"

namespace kst {

class KSTNHTTPConnection;
class KSTNHTTPResponse;

// One CMAF fragment as the engine's pull hands it out; the four numbers are
// those of the muxer, the times in the video track's time scale.
struct CMAFFragment {
  static constexpr int64_t kInitSegmentFlag = 4;
  static constexpr int64_t kKeyFrameFlag = 1;

  std::string data;
  int64_t startCTS = 0;
  int64_t duration = 0;
  int64_t sequenceNumber = 0;
  int64_t flags = 0;
};

// Transport-stream bytes (shared with the muxer's buffer, not copied), and
// whether each 188-byte packet is to be sent as a 192-byte unit (4 zero bytes first).
using TSDataCompletion = std::function<void(SharedBytes data, bool convertTo192)>;
using CMAFFragmentCompletion = std::function<void(CMAFFragment fragment)>;

class KestroviaDelegate {
 public:
  virtual ~KestroviaDelegate() = default;

  // The library status changed (0 not started, 7 Wi-Fi lost, 8 starting, 9
  // running). False: not implemented.
  virtual bool kestroviaStatusChanged(int status) {
    (void)status;
    return false;
  }
  // Whether the library may pick a device by itself. None: not implemented.
  virtual std::optional<bool> automaticDevicePicker() { return std::nullopt; }
  // Playback of a URL is about to start. False: not implemented.
  virtual bool willStartPlayURL() { return false; }

  // Playback on the TV failed (6 while starting, 7 after it had started).
  virtual void playbackFailedWithError(int code) { (void)code; }
  // The renderer's transport status after each of its reports (0 none, 1
  // ERROR_OCCURRED, 2 STATUS_MEDIA_END, 3 "URI", 4 PREPARE).
  virtual void updateTransportStatus(int status) { (void)status; }
  // Our channel was installed on the Roku player of that UUID.
  virtual void rokuDeviceDidBecomeActive(const std::string& uuid) { (void)uuid; }

  // None: not implemented. true: the host showed the alert itself.
  virtual std::optional<bool> showSDKAlertForType(int type) {
    (void)type;
    return std::nullopt;
  }
  // False: not implemented.
  virtual bool alertFromSDK(const std::string& title, const std::string& message, int type) {
    (void)title, (void)message, (void)type;
    return false;
  }

  // The pulls of the streaming server, called on its connection threads.
  // Each blocks its caller until it can answer.

  // Transport-stream bytes, at most `length`; the completion runs before the
  // call returns. False: not implemented.
  virtual bool readDataOfLength(uint64_t length, const TSDataCompletion& completion) {
    (void)length, (void)completion;
    return false;
  }
  // The oldest CMAF fragment not yet handed out: the completion runs at once,
  // or later on another thread when the next fragment is ready. False: not
  // implemented.
  // Taken by value: an implementation keeps it for a later fragment.
  virtual bool readCMAFFragmentsOfMaxLength(
      uint64_t maxLength,
      CMAFFragmentCompletion completion) {  // NOLINT(performance-unnecessary-value-param)
    (void)maxLength, (void)completion;
    return false;
  }
  // One live HLS segment of about `durationSec` seconds, which the host
  // writes back as the segment's real duration. None: not implemented.
  virtual std::optional<SharedBytes> readDataSegmentOfDuration(double& durationSec) {
    (void)durationSec;
    return std::nullopt;
  }
  // The live HLS window left its start-up phase. False: not implemented.
  virtual bool HLSInitialClear() { return false; }
  // None: not implemented.
  virtual std::optional<bool> isIdle() { return std::nullopt; }
  // A TV opened the live stream anew. False: not implemented.
  virtual bool resetStream() { return false; }

  // Lets the host answer "/mirror" requests itself. None: not implemented.
  virtual std::optional<bool> willRespondWithResponse(const std::string& path) {
    (void)path;
    return std::nullopt;
  }
  virtual std::shared_ptr<KSTNHTTPResponse> responseForPath(
      const std::string& path, const std::shared_ptr<KSTNHTTPConnection>& connection,
      bool shouldResetPosition) {
    (void)path, (void)connection, (void)shouldResetPosition;
    return nullptr;
  }
};

// A source of whole transport-stream packets.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // `count` packets of 188 bytes; none when the source has none.
  virtual std::optional<std::string> nextTsPackets(uint64_t count) = 0;
};

// The host's delegate given at the library start; none before.
std::shared_ptr<KestroviaDelegate> libraryDelegate();
void setLibraryDelegate(std::weak_ptr<KestroviaDelegate> delegate);

}  // namespace kst
