// The playback task: makes one renderer play one media item. It prepares the
// URL the TV will fetch (direct, redirect-resolved, through the media proxy,
// through a stream context of the HTTP server, or a published local file),
// chooses an action sequence ("Stop", "Reset", "SetURI", "Play") for the
// renderer's present state and sends it action by action; failed actions are
// resent, the reset sequence is the fallback, and a few UPnP error codes get
// their own treatment. TVs driven by their own protocols get the URL through
// their family's finder instead of a UPnP "Play".
//
// Main queue only: every answer, follower result and context completion is
// posted there before it touches the task, and the delays between actions
// are MainQueue timers on the injectable clock, so the action list needs no
// lock. The task manager owns the task; completions hold it weakly.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Control/KSTNMediaRendererTask.h"
#include "KSTNDLNA/Server/KSTNRedirectFollower.h"
#include "platform/Executor.h"

namespace kst {

class KSTNHLSClientContext;
class KSTNHLSPlaylist;
class KSTNHLSStreamReader;
class KSTNMediaItem;
class KSTNPlaybackOptions;
class KSTNProxyContext;
class KSTNRendererDevice;
struct Notification;

class KSTNPlaybackTask : public KSTNMediaRendererTask, public RedirectFollowerDelegate {
 public:
  using ItemPtr = std::shared_ptr<KSTNMediaItem>;
  using OptionsPtr = std::shared_ptr<const KSTNPlaybackOptions>;

  static constexpr double kInitialDelaySec = 0.8;
  static constexpr double kProxyRestartDelaySec = 8.0;
  static constexpr double kNextActionDelaySec = 0.8;
  static constexpr double kSkipDelaySec = 0.1;
  static constexpr double kResendDelaySec = 1.0;
  static constexpr double kLGActionTimeoutSec = 5.0;
  static constexpr int64_t kMaxResends = 3;
  // A re-served HLS stream is given to the TV once a segment's bytes arrive;
  // none within this time, or none readable at all, fails the playback.
  static constexpr double kHLSReadableTimeoutSec = 20.0;

  static constexpr const char* kHLSFeatures =
      "DLNA.ORG_PN=HLS;DLNA.ORG_OP=10;DLNA.ORG_CI=1;DLNA.ORG_FLAGS="
      "01500000000000000000000000000000";
  static constexpr const char* kMP4Features =
      "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS="
      "01500000000000000000000000000000";
  static constexpr const char* kMP4AlternateFeatures =
      "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS="
      "01700000000000000000000000000000";
  static constexpr const char* kAACToshibaFeatures =
      "DLNA.ORG_PN=AAC_ISO_320;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000";
  static constexpr const char* kHLSContentType = "application/vnd.apple.mpegurl";

  static constexpr const char* kHLSDetectedNotification = "HLSSTreamingVideoDetected";
  static constexpr const char* kFoundURLNotification = "RedirectFollowerFoundURL";

  // `initWithMediaRenderer:andOptions:`; none options become the defaults.
  static std::shared_ptr<KSTNPlaybackTask> initWithMediaRenderer(
      const std::shared_ptr<KSTNMediaRenderer>& renderer, const OptionsPtr& options);
  // Makes this the task manager's playback task.
  static void installFactory();
  ~KSTNPlaybackTask() override;

  KSTNTaskType taskType() const override { return TaskTypePlayback; }
  void start() override;

  // ---- results ----
  void onStopResult() override;
  void onSetAVTransportURIResult() override;
  void onGetTransportInfoResult(const std::string& state, const std::string& status,
                                int64_t speed) override;
  void onPlayResult() override;

  // ---- time-outs and errors ----
  void startActionResponseTimer(double seconds) override;
  void actionResponseTimeout() override;
  void handleTimeout() override;
  void handleError(int32_t code, const std::string& description) override;
  void handleActionResponseError(int32_t code, const std::string& description) override;
  bool retryActionAfterErrorCode(int32_t code, const std::string& description);
  bool _startFallbackSequence();
  bool _continueOrStartFallbackSequence();

  // ---- the sending chain ----
  std::vector<std::string> _actionSequenceForCurrentState() const;
  void performFirstAction();
  void performNextActionAfterDelay(double seconds);
  void performCurrentActionOnMainThreadAfterDelay(double seconds);
  void performCurrentAction();
  void performAction(const std::string& action);
  // The URI and metadata "SetURI" sends (the URI rewritten, the main
  // resource's type and features settled); empty metadata with flag 0x2.
  std::pair<std::string, std::string> setURIArguments();
  void allActionsSent();
  void didReceiveNotification(const Notification& notification);
  void clearHLSContext();
  // Re-encodes each query value against the 21 reserved characters, inside
  // the query only.
  static std::string rewriteURI(const std::optional<std::string>& uri);

  // ---- the URL ----
  void playURL(const std::string& url, const std::optional<std::string>& contentType,
               const std::optional<std::string>& contentFeature);
  static std::string guessContentTypeFromUrl(const std::string& url);
  static bool isHLSURL(const std::string& url);
  // Whether a content type is one of the HLS playlist types (lower-cased first).
  static bool isHLSContentType(const std::string& contentType);
  void useProxy(int32_t transportState);
  void prepareHLSNativeProxy(const std::string& url);
  // Whole seconds of an ended media playlist; 0 for a live one, a master, or under a second.
  static int64_t nativeHLSDuration(const KSTNHLSPlaylist* playlist);
  void playProxiedHLS(const std::string& url);
  void playWhenReadable(const std::shared_ptr<KSTNHLSClientContext>& context,
                        const std::shared_ptr<KSTNHLSStreamReader>& reader, const std::string& uri);
  void redirectFollower(KSTNRedirectFollower& follower,
                        const std::string& foundDestinationURL) override;
  void redirectFollower(KSTNRedirectFollower& follower, const Error& failedWithError) override;

  // ---- properties ----
  const ItemPtr& mediaItem() const { return mediaItem_; }
  void setMediaItem(ItemPtr item) { mediaItem_ = std::move(item); }
  uint32_t flags() const { return flags_; }
  void setFlags(uint32_t flags) { flags_ = flags; }
  const std::string& currentAction() const { return currentAction_; }
  const std::optional<std::string>& hlsContextId() const { return hlsContextId_; }
  const OptionsPtr& playbackOptions() const { return playbackOptions_; }
  void setPlaybackOptions(OptionsPtr options) { playbackOptions_ = std::move(options); }
  // For tests and the log.
  const std::optional<std::string>& URI() const { return URI_; }
  std::vector<std::string> actionSequence() const {
    return {actionSequence_.begin(), actionSequence_.end()};
  }
  double initialDelay() const { return initialDelay_; }
  int64_t actionResendCounter() const { return actionResendCounter_; }
  bool fallbackSequenceRunning() const { return fallbackSequenceRunning_; }
  const std::optional<std::string>& rendererAlias() const { return rendererAlias_; }

 private:
  explicit KSTNPlaybackTask(const std::shared_ptr<KSTNMediaRenderer>& renderer);
  std::shared_ptr<KSTNPlaybackTask> self();
  void _prepareActionSequenceForCurrentState();
  // Reports through the base handler, error kind 5.
  void reportResponseError(int32_t code, const std::string& description);
  void fail(int32_t kind, const std::string& description);
  // The URL on our HTTP server for a path; none while it has no address.
  static std::optional<std::string> serverURLWithPath(const std::string& path);
  // A file URL or absolute path made a URL on our server; none after an error was reported.
  std::optional<std::string> publishLocalFile(const std::string& uri);
  void continueAfterURL();
  void startLiveStream(const std::string& uri);
  // The hand-off of the "Play" action for TVs driven by their own protocols;
  // false for a plain UPnP renderer.
  bool handOff();
  // The live stream on a stream context of its own under `route`, given to
  // `deliver` once the context is open.
  void handLiveStreamToDriver(const std::string& uri, const std::string& route,
                              const std::string& logText, const KSTNFamilyPlay::Deliver& deliver,
                              const std::string& contentType);
  // Runs `body` with the task on the main queue, unless the task is gone by then.
  template <class F>
  static void onMain(std::weak_ptr<KSTNMediaRendererTask> weak, F body);
  bool isLG() const;

  ItemPtr mediaItem_;
  std::optional<std::string> URI_;
  bool fallbackSequenceRunning_ = false;
  std::deque<std::string> actionSequence_;
  std::string currentAction_;
  int64_t actionResendCounter_ = 0;
  double initialDelay_ = kInitialDelaySec;
  uint32_t flags_ = 0;
  std::shared_ptr<KSTNProxyContext> proxyContext_;
  std::shared_ptr<KSTNRedirectFollower> follower_;
  std::optional<std::string> rendererAlias_;
  std::optional<std::string> hlsContextId_;
  OptionsPtr playbackOptions_;
  TimerHandle actionTimer_;
  TimerHandle readableTimer_;
  bool observing_ = false;
  bool localFile_ = false;
};

}  // namespace kst
