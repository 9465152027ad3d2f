/*
 * Drives one media item from its URI to a playing TV. start() chooses a list of actions, then
 * finds the URL the TV will fetch: a published local file, a resolved redirect, a proxy address or
 * an HLS context on our own server. Only when URI_ is set are the actions taken from
 * actionSequence_, one per delayed timer, each answer scheduling the next. Play goes to a family
 * driver or over UPnP, and the task finishes when the driver accepts it or the renderer reports
 * that it plays. Asynchronous steps return on the main queue and check isValid_ before going on.
 */
#include "KSTNDLNA/Control/KSTNPlaybackTask.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string_view>

#include <boost/url/parse.hpp>

#include "KSTNCommon/FeatureFlags.h"
#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNLogRedaction.h"
#include "KSTNCommon/KSTNNotifications.h"
#include "KSTNCommon/KSTNReachability.h"
#include "KSTNCommon/KSTNStringUtils.h"
#include "KSTNDLNA/Control/KSTNFamilyDriver.h"
#include "KSTNDLNA/Control/KSTNMediaRenderer.h"
#include "KSTNDLNA/Control/KSTNServiceManager.h"
#include "KSTNDLNA/Control/KSTNTaskManager.h"
#include "KSTNDLNA/Control/KestroviaPrivate.h"
#include "KSTNDLNA/Control/Kestrovia_DevicesAndMedia.h"
#include "KSTNDLNA/Server/KSTNHLSClient.h"
#include "KSTNDLNA/Server/KSTNHLSStreamReader.h"
#include "KSTNDLNA/Server/KSTNHTTPServer.h"
#include "KSTNDLNA/Server/KSTNProxyService.h"
#include "KSTNDLNA/Server/KSTNPublishedFiles.h"
#include "KSTNDLNA/Server/LiveStream.h"
#include "KSTNModel/KSTNFamilyTraits.h"
#include "KSTNModel/KSTNRendererCapabilitiesManager.h"
#include "KSTNModel/KSTNRendererSequences.h"
#include "KSTNModel/MediaItems/KSTNMediaItem.h"
#include "KSTNModel/MediaItems/KSTNMediaItemResource.h"
#include "KSTNModel/MediaItems/KSTNMediaRendererInfo.h"
#include "KSTNModel/MediaItems/KSTNPlaybackOptions.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/StringFormat.h"

namespace kst {

namespace {

// The error kinds handed to the task manager.
constexpr int32_t kKindStart = 1;
constexpr int32_t kKindUnreachable = 2;
constexpr const char* kUnreachable = "The requested content could not be reached.";
constexpr const char* kHLSExpression =
    ".*(application\\/vnd\\.apple\\.mpegurl|audio\\/mpegurl|application\\/x-mpegurl|audio\\/"
    "x-mpegurl).*";
// The characters re-encoded in query values: the 19 reserved ones, the double quote and the space.
constexpr std::string_view kQueryReserved = "!*'();:@&=+$,/?%#[]\" ";

int64_t toNs(double seconds) { return static_cast<int64_t>(std::llround(seconds * kNsPerSec)); }

// Gives the lower-cased text before the first colon, or nothing when a character there cannot
// belong to a scheme. "HTTP:" gives "http"; "/films/a:b.mp4" fails at its first slash and gives
// nothing, which start() takes as a local path.
std::string lowerScheme(const std::string& uri) {
  const size_t colon = uri.find(':');
  if (colon == std::string::npos || colon == 0) return {};
  for (size_t i = 0; i < colon; ++i) {
    const char c = uri[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  return toLowerASCII(uri.substr(0, colon));
}

// Only a numeric host is checked: a name would need a DNS look-up on the main queue.
bool hasNumericHTTPHost(const std::string& uri) {
  const std::string scheme = lowerScheme(uri);
  if (scheme != "http" && scheme != "https") return false;
  auto parsed = boost::urls::parse_uri(uri);
  // An IPv6 literal fails here just as a host name does, so neither gets the local flag in
  // start().
  return parsed && parsed->host_type() == boost::urls::host_type::ipv4;
}

// Works byte by byte: a space (0x20) becomes "%20", "&" (0x26) becomes "%26", and bytes outside
// the reserved set, UTF-8 ones included, pass unchanged. The percent sign is itself reserved, so
// the value must be decoded beforehand or "%20" would turn into "%2520".
std::string percentEncodeReserved(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    if (kQueryReserved.find(c) == std::string_view::npos) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// What the DIDL-Lite builder asks of the controller that sends the metadata.
class RendererInfo final : public KSTNMediaRendererInfo {
 public:
  // Keeps a plain reference: the renderer must outlive this object. setURIArguments makes it on
  // its stack while it holds a shared pointer to the renderer.
  explicit RendererInfo(const KSTNMediaRenderer& renderer) : renderer_(renderer) {}
  bool isWorkaroundEnabled(const std::string& workaround) const override {
    return renderer_.isWorkaroundEnabled(workaround);
  }
  std::optional<std::string> rendererAlias() const override {
    return renderer_.rendererDevice()->alias();
  }

 private:
  const KSTNMediaRenderer& renderer_;
};

}  // namespace

// ---- making ----

KSTNPlaybackTask::KSTNPlaybackTask(const std::shared_ptr<KSTNMediaRenderer>& renderer)
    : KSTNMediaRendererTask(renderer) {}

std::shared_ptr<KSTNPlaybackTask> KSTNPlaybackTask::initWithMediaRenderer(
    const std::shared_ptr<KSTNMediaRenderer>& renderer, const OptionsPtr& options) {
  std::shared_ptr<KSTNPlaybackTask> task(new KSTNPlaybackTask(renderer));
  // The other methods dereference playbackOptions_ without a check, so null options are replaced
  // here.
  task->playbackOptions_ = options ? options : KSTNPlaybackOptions::defaultOptions();
  return task;
}

void KSTNPlaybackTask::installFactory() {
  // Hands the task manager a way to make this kind of task. Item and flags are set before the task
  // is returned because start() reads both, and a task without an item ends with an error there.
  KSTNTaskManager::setPlaybackTaskFactory(
      [](const std::shared_ptr<KSTNMediaRenderer>& renderer, const KSTNTaskManager::ItemPtr& item,
         uint32_t flags, const KSTNTaskManager::OptionsPtr& options) -> KSTNTaskManager::TaskPtr {
        auto task = initWithMediaRenderer(renderer, options);
        task->setMediaItem(item);
        task->setFlags(flags);
        return task;
      });
}

// The observer is registered under this raw address, so it has to go before the address can be
// used again. The HLS context is not closed here: the task ends once the TV plays, while the TV
// may still be fetching from that context.
KSTNPlaybackTask::~KSTNPlaybackTask() {
  actionTimer_.cancel();
  readableTimer_.cancel();
  KSTNNotifications::UnregisterObserver(this);
  if (follower_) follower_->closeConnection();
}

std::shared_ptr<KSTNPlaybackTask> KSTNPlaybackTask::self() {
  return std::static_pointer_cast<KSTNPlaybackTask>(shared_from_this());
}

// Moves a callback from whatever thread it arrives on to the main queue, where the task's fields
// may be touched. A task that has gone by then drops the body; one that is still there is kept
// alive while the body runs. The cast is unchecked, so the weak pointer must refer to a playback
// task.
template <class F>
void KSTNPlaybackTask::onMain(std::weak_ptr<KSTNMediaRendererTask> weak, F body) {
  MainQueue::post([weak = std::move(weak), body = std::move(body)]() mutable {
    if (auto task = weak.lock()) body(static_cast<KSTNPlaybackTask&>(*task));
  });
}

// Compares the alias that start() looked up, so it is false before that. Where it is true,
// time-outs and most errors move on to the next action instead of ending the task.
bool KSTNPlaybackTask::isLG() const { return rendererAlias_ == aliases::kLGDLNATV; }

// Ends the task for a reason found on our side, hence the code 0. The pending action is cancelled
// first so that nothing is sent after the report.
void KSTNPlaybackTask::fail(int32_t kind, const std::string& description) {
  actionTimer_.cancel();
  reportError(kind, 0, description);
}

// ---- start ----

void KSTNPlaybackTask::start() {
  KSTNMediaRendererTask::start();
  auto renderer = mediaRenderer();
  if (!renderer) return;
  const auto device = renderer->rendererDevice();
  // Has to be known before anything can fail or time out, since isLG() and the metadata rules read
  // it.
  rendererAlias_ =
      KSTNRendererCapabilitiesManager::defaultManager().aliasForRendererDevice(*device);
  if (!mediaItem_) return fail(kKindStart, "Media Item is empty.");
  if (!mediaItem_->uri()) return fail(kKindStart, "Tried to play empty URI.");
  const std::string uri = *mediaItem_->uri();
  const auto main = mediaItem_->ensureMainResource();
  KSTNLog(this,
          strprintf("Starting playback of media item: (uri = %s, title = %s, duration = %ld, "
                    "filename = %s)",
                    redactedURL(uri).c_str(),
                    escapeControlCharacters(mediaItem_->title().value_or("(null)")).c_str(),
                    static_cast<long>(main->duration()),
                    escapeControlCharacters(mediaItem_->filename().value_or("(null)")).c_str()));
  // The sequence is fixed from the transport state as it is now, before the URL is resolved. Proxy
  // set-up, which runs later, looks at the transport state afresh.
  _prepareActionSequenceForCurrentState();
  initialDelay_ = kInitialDelaySec;
  if (hasNumericHTTPHost(uri) &&
      (KSTNReachability::isLocalNetworkURL(uri) || KSTNReachability::isLocalURL(uri)))
    flags_ |= KSTNPlaybackFlagLocal;
  if (renderer->isWorkaroundEnabled("CheckHTTPServerDLNASupport"))
    KSTNLog(this, "RWCheckHTTPServerDLNASupport");
  // Traces of the previous play are removed before a route is chosen; useProxy() sets the proxy
  // mark again when this item needs it.
  renderer->setUsingProxy(false);
  clearHLSContext();
  // What the previous play published goes now, whatever this one plays.
  KSTNPublishedFiles::shared().withdraw();

  std::string url = uri;
  const std::string scheme = lowerScheme(uri);
  // A bare path has no scheme and is handled like a file URL.
  if (scheme == "file" || scheme.empty()) {
    auto mapped = publishLocalFile(uri);
    if (!mapped) return;
    url = *mapped;
    localFile_ = true;
  }

  // A TV that is not driven over UPnP gets the URL straight away, without redirect, proxy or HLS
  // work. Its sequence is normally the single "Play" that handOff() passes to the family driver.
  const int32_t type = device->mrType();
  const bool upnp =
      type == KSTNMediaRendererTypeDLNA || (device->alias() == aliases::kLGTVNative &&
                                            !Kestrovia_DevicesAndMedia::doesSupportCMAF(device));
  if (!upnp) {
    URI_ = url;
    KSTNLog(this, "Not UpnP device ; Start action immediately");
    performNextActionAfterDelay(0);
    return;
  }
  if (LiveStream::isLiveStream(uri)) return startLiveStream(uri);
  if (localFile_) {
    // Our own server answers only the TV for this file: nothing to resolve.
    return playURL(url,
                   playbackOptions_->forcedContentType().value_or(
                       KSTNMediaItem::contentTypeForFilename(mediaItem_->filename())),
                   playbackOptions_->forcedDLNAFlags());
  }
  if (playbackOptions_->disableRedirectFollower())
    return playURL(url, playbackOptions_->forcedContentType(), playbackOptions_->forcedDLNAFlags());
  follower_ = KSTNRedirectFollower::initWithURL(url);
  // The aliasing constructor gives a pointer to the delegate base that shares ownership with the
  // task itself; a separate shared_ptr made from the raw pointer would delete the task a second
  // time.
  std::shared_ptr<RedirectFollowerDelegate> delegate(self(),
                                                     static_cast<RedirectFollowerDelegate*>(this));
  follower_->resolveWithDelegate(delegate, {});
}

// Turns a path or file URL into an address on our streaming server. A refusal has already been
// reported when nothing is returned, so the caller must simply stop.
std::optional<std::string> KSTNPlaybackTask::publishLocalFile(const std::string& uri) {
  const auto refuse = [this](const std::string& why) -> std::optional<std::string> {
    fail(kKindStart, "The file cannot be played|" + why);
    return std::nullopt;
  };
  std::string path = uri;
  if (lowerScheme(uri) == "file") {
    auto parsed = boost::urls::parse_uri(uri);
    if (!parsed || !(parsed->encoded_host().empty() || parsed->encoded_host() == "localhost"))
      return refuse("Only a file on this computer can be played.");
    path = parsed->path();
  }
  if (path.empty() || path.front() != '/')
    return refuse("Only a file given by its full path can be played.");
  auto server = KSTNServiceManager::defaultManager().httpServer();
  if (!server || !server->serverURL()) return refuse("The streaming server is not running.");
  // Asked without opening it: a FIFO's open would wait for a writer. The TV
  // is never handed what the server will not serve.
  std::error_code ec;
  const auto type = std::filesystem::status(path, ec).type();
  // Links are followed, so a link to a folder is refused as well. When the status query itself
  // fails, the path goes on and publish() supplies the message for the user.
  if (!ec && type != std::filesystem::file_type::regular)
    return refuse("Only a regular file can be played (not a folder, a pipe or a device).");
  // A file the server can already address needs no publishing. Any other is published for this
  // renderer's host, and the returned path is appended to the server's base URL.
  if (auto url = server->URLForLocalPath(path)) return url;
  auto renderer = mediaRenderer();
  auto published = KSTNPublishedFiles::shared().publish(
      path, renderer ? renderer->rendererDevice()->host().value_or("") : std::string());
  if (!published) return refuse(published.error().message + ".");
  KSTNLog(this, "Published " + escapeControlCharacters(path) + " for the TV");
  return *server->serverURL() + *published;
}

// Gives nothing when there is no server or it has no URL yet; the callers that wait for a stream
// treat that as unreachable content.
std::optional<std::string> KSTNPlaybackTask::serverURLWithPath(const std::string& path) {
  auto server = KSTNServiceManager::defaultManager().httpServer();
  auto base = server ? server->serverURL() : std::nullopt;
  if (!base) return std::nullopt;
  return *base + path;
}

// ---- choosing the sequence ----

std::vector<std::string> KSTNPlaybackTask::_actionSequenceForCurrentState() const {
  auto renderer = mediaRenderer();
  if (!renderer) return {};
  const auto device = renderer->rendererDevice();
  // A driver does its own stopping and loading, so a single Play is enough; performAction() turns
  // it into the hand-off.
  if (isPlayedByItsDriver(*device)) return {"Play"};
  const auto alias = device->alias();

  const auto& sequences = renderer->sequences();
  const auto state = renderer->state().transportState();
  const auto status = renderer->state().transportStatus();
  std::optional<KSTNRendererSequences::Sequence> sequence;
  // A requested reset or a transport in trouble overrides the normal choice. MediaEnd counts as
  // healthy, because a finished item is an ordinary point to start the next one.
  if ((flags_ & KSTNPlaybackFlagReset) ||
      (status != KSTNRendererTransportStatusOK && status != KSTNRendererTransportStatusMediaEnd)) {
    if (sequences) sequence = sequences->resetSequence();
  } else {
    // Identity: the renderer still reports the URI this controller last asked for.
    const auto& current = renderer->currentMediaItem();
    if (current == renderer->lastRequestedMediaItem() && sequences)
      sequence = sequences->sequenceForTransitionFromMediaItem(
          current ? current->mediaType() : 0, state, mediaItem_ ? mediaItem_->mediaType() : 0);
    // Comes after the table look-up on purpose: a family with this trait replaces whatever
    // transition was found.
    if (family::of(alias).setURIThenPlay) sequence = {"SetURI", "Play"};
    if (!sequence) {
      KSTNLog(this, "Will use the safest sequence.");
      if (sequences) sequence = sequences->defaultSequence();
    }
  }
  std::vector<std::string> out = sequence.value_or(KSTNRendererSequences::Sequence{});
  if (state == KSTNRendererTransportStateStopped ||
      state == KSTNRendererTransportStateNoMediaPresent) {
    KSTNLog(this, "Transport is stopped; will send Play action after action sequence");
    // A stopped transport needs an explicit start after the new URI: {"Reset", "SetURI"} becomes
    // {"Reset", "SetURI", "Play"}.
    out.emplace_back("Play");
    if (renderer->isWorkaroundEnabled("InitWithMp4") &&
        state == KSTNRendererTransportStateNoMediaPresent) {
      // Puts an extra SetURI in front for the empty first load: {"Reset", "SetURI", "Play"}
      // becomes {"SetURI", "Reset", "SetURI", "Play"}. performAction() recognises it by the number
      // of actions left.
      out.insert(out.begin(), "SetURI");
      KSTNLog(this, "ACTION SEQUENCE for ACRyan: " + descriptionsOfItemsInOneLine(out));
    }
    // Looks only at the front, after the insertion above, so a Stop that now stands behind the
    // extra SetURI stays.
    if (!out.empty() && renderer->isWorkaroundEnabled("DontStopWhenAlreadyStopped") &&
        out.front() == "Stop") {
      KSTNLog(this, "Omitting the initial Stop action, since the transport is already stopped");
      out.erase(out.begin());
    }
  }
  return out;
}

void KSTNPlaybackTask::_prepareActionSequenceForCurrentState() {
  const auto sequence = _actionSequenceForCurrentState();
  actionSequence_.assign(sequence.begin(), sequence.end());
  KSTNLog(this, "Using sequence: " + descriptionsOfItemsInOneLine(sequence));
}

// ---- sending ----

void KSTNPlaybackTask::performFirstAction() {
  KSTNLog(this, "Starting sequence");
  // The delay is the one set in start(), unless useProxy() replaced it after closing the proxy's
  // connections.
  performNextActionAfterDelay(initialDelay_);
}

// Takes one action off the queue and arms its timer; an empty queue means that sending is over.
// currentAction_ keeps the action after it has left the queue, which is what lets a retry send it
// again without disturbing the rest.
void KSTNPlaybackTask::performNextActionAfterDelay(double seconds) {
  if (actionSequence_.empty()) {
    allActionsSent();
    return;
  }
  currentAction_ = actionSequence_.front();
  // A Stop leaves the transport idle, so a Play is added behind what is still to come: {"Stop",
  // "SetURI"} leaves {"SetURI", "Play"}.
  if (currentAction_ == "Stop") actionSequence_.emplace_back("Play");
  actionSequence_.pop_front();
  performCurrentActionOnMainThreadAfterDelay(seconds);
}

void KSTNPlaybackTask::performCurrentActionOnMainThreadAfterDelay(double seconds) {
  // At most one delayed action may be pending. Without this, an error that arrives during a pause
  // could leave two timers running and send two actions.
  actionTimer_.cancel();
  std::weak_ptr<KSTNMediaRendererTask> weak = weak_from_this();
  actionTimer_ = MainQueue::postAfter(toNs(seconds), [weak] {
    if (auto task = weak.lock()) {
      auto& playback = static_cast<KSTNPlaybackTask&>(*task);
      // Cleared before the action runs, because running it can arm a new timer in the same field,
      // and clearing afterwards would lose that one.
      playback.actionTimer_ = TimerHandle();
      playback.performCurrentAction();
    }
  });
}

void KSTNPlaybackTask::performCurrentAction() {
  // A newer playback or a stop replaced this task while it waited: it ends
  // here instead of sending, or the queue would wait for it for ever.
  if (!isValid_) {
    handleTaskInvalid();
    return;
  }
  performAction(currentAction_);
}

void KSTNPlaybackTask::performAction(const std::string& action) {
  KSTNLog(this, "performAction " + action);
  auto renderer = mediaRenderer();
  if (!renderer) return;
  if (action == "SetURI") {
    // The count tells the inserted SetURI from the real one. In {"SetURI", "Reset", "SetURI",
    // "Play"} three actions remain after the first is taken, but only one after the second SetURI.
    if (renderer->isWorkaroundEnabled("InitWithMp4") &&
        renderer->state().transportState() == KSTNRendererTransportStateNoMediaPresent &&
        actionSequence_.size() == 3) {
      // The movie logo first; the registry offers none, so its URI and metadata are empty.
      renderer->setAVTransportURI(*this, "", "");
      KSTNLog(this, "SETAV MP4 for ACRyan");
      return;
    }
    // Recorded before sending: the next playback compares the renderer's current item with this
    // one when it chooses its sequence.
    renderer->setLastRequestedURI(URI_);
    renderer->setLastRequestedMediaItem(mediaItem_);
    const auto [uri, metadata] = setURIArguments();
    renderer->setAVTransportURI(*this, uri, metadata);
  } else if (action == "Stop") {
    ++taskState_;
    renderer->stop(*this);
  } else if (action == "Reset") {
    // Reset is a SetURI with empty arguments, so its answer arrives in onSetAVTransportURIResult()
    // and the sequence goes on from there.
    renderer->setAVTransportURI(*this, "", "");
  } else if (action == "Play") {
    // True means the hand-off has dealt with this Play, by success or by a reported error; sending
    // a UPnP Play as well would act on a task that has ended.
    if (!handOff()) renderer->play(*this);
  } else {
    fail(kKindStart, "Unknown action " + escapeControlCharacters(action));
  }
}

// Not a plain getter: it can change the main resource's content type and DLNA features, and URI_
// itself. It runs again when SetURI is resent.
std::pair<std::string, std::string> KSTNPlaybackTask::setURIArguments() {
  auto renderer = mediaRenderer();
  if (!renderer || !mediaItem_) return {URI_.value_or(""), ""};
  const auto main = mediaItem_->ensureMainResource();
  const std::string type = main->contentType().value_or(mediaItem_->guessedContentType());
  std::optional<std::string> mappedType, mappedFeatures;
  KSTNRendererCapabilitiesManager::defaultManager().getContentType(mappedType, mappedFeatures, type,
                                                                   *renderer->rendererDevice());
  // Type and features belong together, so a mapping that supplies only one of them is ignored.
  if (mappedType && mappedFeatures) {
    main->setContentType(mappedType);
    main->setDLNA_PN(mappedFeatures);
  }
  if ((flags_ & KSTNPlaybackFlagNoMetadata) || renderer->isWorkaroundEnabled("DontSendMetadata"))
    return {URI_.value_or(""), ""};
  if (rendererAlias_ == "WDTV") main->setDLNA_PN("*");
  // Stored back so that the URI sent and the one inside the metadata are the same string. This is
  // done only when metadata goes along; without it the URI is sent as it stands.
  URI_ = rewriteURI(URI_);
  RendererInfo info(*renderer);
  return {*URI_, mediaItem_->getDidlForURI(*URI_, &info)};
}

// ---- results ----

void KSTNPlaybackTask::onStopResult() {
  // The answered action's timer must stop before the pause, or it could fire while no answer is
  // due. The same holds for the SetURI answer below.
  stopActionResponseTimer();
  performNextActionAfterDelay(kNextActionDelaySec);
}

void KSTNPlaybackTask::onSetAVTransportURIResult() {
  stopActionResponseTimer();
  performNextActionAfterDelay(kNextActionDelaySec);
}

void KSTNPlaybackTask::onPlayResult() { allActionsSent(); }

// Ends the sending, not the task: from here it waits for a state notification. Several paths lead
// here (Play's answer, an empty queue, a text/plain item), so observing_ prevents a second
// registration.
void KSTNPlaybackTask::allActionsSent() {
  if (!observing_) {
    observing_ = true;
    std::weak_ptr<KSTNMediaRendererTask> weak = weak_from_this();
    KSTNNotifications::RegisterObserver(
        this, KSTNMediaRenderer::kDeviceStateChangedNotification, [weak](const Notification& n) {
          if (auto task = weak.lock())
            static_cast<KSTNPlaybackTask&>(*task).didReceiveNotification(n);
        });
  }
  actionsSent();
}

void KSTNPlaybackTask::didReceiveNotification(const Notification& notification) {
  // Finishing makes the manager let go of the task, so this reference keeps it alive to the end of
  // the method.
  auto keep = shared_from_this();
  if (!isValid_) {
    KSTNNotifications::UnregisterObserver(this);
    observing_ = false;
    handleTaskInvalid();
    return;
  }
  const auto* poster = notification.objectAs<std::shared_ptr<KSTNMediaRenderer>>();
  if (!poster || !*poster) return;
  auto& state = (*poster)->state();
  if (notification.name == KSTNMediaRenderer::kDeviceStateChangedNotification) {
    const auto transport = state.transportState();
    // Playing is the sign of success. With the picture workaround Stopped is accepted too,
    // otherwise the task would go on waiting on such a renderer.
    if (transport == KSTNRendererTransportStatePlaying ||
        (transport == KSTNRendererTransportStateStopped &&
         (*poster)->isWorkaroundEnabled("XBMCPictureDisplayBug"))) {
      KSTNNotifications::UnregisterObserver(this);
      observing_ = false;
      if (auto manager = taskManager()) manager->taskDidFinish(keep);
    }
  }
  // Checked even when the task has just finished above: after an error or the end of the media,
  // nobody needs the stream's context any more.
  const auto status = state.transportStatus();
  if (status == KSTNRendererTransportStatusErrorOccurred ||
      status == KSTNRendererTransportStatusMediaEnd)
    clearHLSContext();
}

// Can be called at any time, also twice: without an id it does nothing, and the id is dropped once
// its context is closed.
void KSTNPlaybackTask::clearHLSContext() {
  if (!hlsContextId_) return;
  KSTNHLSClient::sharedClient().closeContextWithID(*hlsContextId_);
  hlsContextId_.reset();
}

// Re-encodes the values of the query and leaves path, keys and fragment alone. For "/v?u=a/b#t"
// the question mark is at 2 and the hash at 8, so "u=a/b" is mapped and the result is
// "/v?u=a%2Fb#t".
std::string KSTNPlaybackTask::rewriteURI(const std::optional<std::string>& uri) {
  if (!uri) return {};
  const size_t question = uri->find('?');
  if (question == std::string::npos) return *uri;
  const size_t hash = uri->find('#', question);
  const size_t end = hash == std::string::npos ? uri->size() : hash;
  const std::string query =
      mapQueryValues(std::string_view(*uri).substr(question + 1, end - question - 1),
                     [](std::string_view rawValue) {
                       // The value as the URL gives it, then encoded: an escape
                       // already there stays one escape.
                       const std::string raw(rawValue);
                       return percentEncodeReserved(stringByURLDecoding(raw).value_or(raw));
                     });
  return uri->substr(0, question + 1) + query + uri->substr(end);
}

// ---- the URL ----

std::string KSTNPlaybackTask::guessContentTypeFromUrl(const std::string& url) {
  // Query and fragment are cut first, so "a.jpg?w=1" still counts as a picture. Everything else,
  // including a name without an extension, is taken as MP4 video.
  const std::string path = url.substr(0, url.find_first_of("?#"));
  const size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = last.rfind('.');
  return dot != std::string::npos && last.substr(dot + 1) == "jpg" ? "image/jpeg" : "video/mp4";
}

bool KSTNPlaybackTask::isHLSURL(const std::string& url) {
  return url.find("m3u8") != std::string::npos;
}

bool KSTNPlaybackTask::isHLSContentType(const std::string& contentType) {
  // The expression is written in lower case, so the type is lowered first; its open ends let
  // parameters through, as in "Application/X-MPEGURL; charset=utf-8". A search that gives no
  // result counts as no match.
  auto matched = regexSearch(kHLSExpression, toLowerASCII(contentType));
  return matched && *matched;
}

void KSTNPlaybackTask::redirectFollower(KSTNRedirectFollower& follower,
                                        const std::string& foundDestinationURL) {
  // Resolution takes time on the network, and another playback may have replaced this one
  // meanwhile. An invalid task must still end itself so the queue can go on.
  if (!isValid_) return handleTaskInvalid();
  playURL(foundDestinationURL, follower.contentType(), follower.dlnaContentFeaturesString());
}

void KSTNPlaybackTask::redirectFollower(KSTNRedirectFollower& follower,
                                        const Error& failedWithError) {
  (void)follower;
  KSTNLog(this, "Redirect resolution failed: " + escapeControlCharacters(failedWithError.message));
  if (!isValid_) return handleTaskInvalid();
  fail(kKindUnreachable, kUnreachable);
}

// All UPnP items except live streams meet here once their URL is known. It settles type and DLNA
// features on the main resource, then takes one of four routes: proxied HLS, native HLS, the media
// proxy or the URL itself. The two HLS routes start the sequence later from their own callbacks.
void KSTNPlaybackTask::playURL(const std::string& url,
                               const std::optional<std::string>& contentType,
                               const std::optional<std::string>& contentFeature) {
  auto renderer = mediaRenderer();
  if (!renderer) return;
  const auto device = renderer->rendererDevice();
  const auto main = mediaItem_->ensureMainResource();
  // A forced type wins over the one the caller found, and the guess from the URL is the last
  // resort.
  std::string type = playbackOptions_->forcedContentType().value_or(
      contentType.value_or(guessContentTypeFromUrl(url)));
  if (type == "video/MP2T") type = "video/vnd.dlna.mpeg-tts";
  main->setContentType(type);
  NotificationCenter::defaultCenter().post(Notification{kFoundURLNotification, url, {}});

  const bool hls = isHLSContentType(type);
  // The various HLS names are reduced to one here, because the tests below compare with that
  // constant exactly.
  if (hls) main->setContentType(std::string(kHLSContentType));
  const int32_t mrType = device->mrType();
  const auto alias = device->alias();
  const bool nativeHLS = renderer->supportsNativeHLS();
  // Our server repackages the stream only when the TV has no way of its own to play HLS and the
  // options do not force the native route.
  if (hls && mrType != KSTNMediaRendererTypeRoku && mrType != KSTNMediaRendererTypeReceiverApp &&
      !nativeHLS && !family::of(alias).ownHLSPlayer && !playbackOptions_->forceNativeHLS())
    return playProxiedHLS(url);
  if (equalsIgnoringCase(main->contentType().value_or(""), "text/plain")) {
    KSTNLog(this, "Not sending a text/plain item to the TV");
    // Nothing is sent for such an item. The task is marked invalid and starts observing, so the
    // next state notification ends it through handleTaskInvalid().
    setIsValid(false);
    allActionsSent();
    return;
  }
  const bool native =
      hls && nativeHLS && !family::of(alias).ownHLSPlayer &&
      (url.find("KSTNNoProxy") == std::string::npos || playbackOptions_->disableProxy());

  bool proxy = false;
  if (!native) {
    // A URL longer than the device accepts also goes through the proxy, which hands out an address
    // of its own in its place.
    proxy = device->needsProxy() || url.size() > static_cast<size_t>(device->maxDLNAURLLength());
    if (!nativeHLS && main->contentType() == kHLSContentType) proxy = true;
    const auto app = mediaItem_->appType();
    if ((app == KSTNAppTypeYouTube && renderer->isWorkaroundEnabled("AlwaysProxyYouTube")) ||
        (app == KSTNAppTypeShoutcast && renderer->isWorkaroundEnabled("AlwaysProxyShoutCast"))) {
      proxy = true;
      KSTNLog(this, "Proxy is required for playing media item from: " +
                        KSTNMediaItem::stringFromAppType(app));
    }
    // The proxy fetches the item's own URI: never a file of ours.
    if (playbackOptions_->disableProxy() || localFile_) proxy = false;
  }

  const std::string stored = main->contentType().value_or("");
  // Order decides here: features found with the content only fill an empty field, the rules by
  // content type then overwrite it, and forced flags come last and win over all of them.
  if (main->DLNA_PN().value_or("").empty() && contentFeature) main->setDLNA_PN(contentFeature);
  if (hasPrefix(stored, "video/mp4"))
    main->setDLNA_PN(std::string(renderer->isWorkaroundEnabled("AlternateContentFeaturesForMP4")
                                     ? kMP4AlternateFeatures
                                     : kMP4Features));
  else if (renderer->isWorkaroundEnabled("ToshibaSpecificContentFeatures") &&
           hasPrefix(stored, "audio/mp4"))
    main->setDLNA_PN(std::string(kAACToshibaFeatures));
  else if (stored == kHLSContentType)
    main->setDLNA_PN(std::string(kHLSFeatures));
  if (playbackOptions_->forcedDLNAFlags()) main->setDLNA_PN(playbackOptions_->forcedDLNAFlags());

  if (native) return prepareHLSNativeProxy(url);
  if (proxy && url.find("STNNoProxy") == std::string::npos) {
    useProxy(renderer->state().transportState());
    // useProxy() has no return value; an empty URI_ is its sign of failure.
    if (!URI_) return fail(kKindUnreachable, kUnreachable);
  } else {
    KSTNLog(this, "Not using Proxy for " +
                      escapeControlCharacters(device->friendlyName().value_or("(null)")));
    std::string direct = url;
    auto features = KestroviaPrivate::sharedInstance().features();
    if (renderer->isWorkaroundEnabled("NoHTTPS") && !(features && features->ROKU_SUPPORT()) &&
        hasPrefix(direct, "https"))
      direct = "http" + direct.substr(5);
    // With the NoHTTPS workaround the scheme has just lost its "s": substr(5) skips the five
    // letters of "https" and keeps everything from the colon on.
    URI_ = direct;
  }
  performFirstAction();
}

void KSTNPlaybackTask::useProxy(int32_t transportState) {
  auto renderer = mediaRenderer();
  if (!renderer) return;
  renderer->setUsingProxy(true);
  auto& proxy = KSTNProxyService::sharedInstance();
  // A renderer that is between states may still hold connections of the previous item. They are
  // closed, and the first action waits the restart delay instead of the usual one.
  if (renderer->isWorkaroundEnabled("RestartProxyOnTransitioning") &&
      transportState == KSTNRendererTransportStateTransitioning) {
    proxy.closeAllConnections();
    initialDelay_ = kProxyRestartDelaySec;
  }
  proxyContext_ = proxy.running() ? proxy.createContextForMediaItem(mediaItem_) : nullptr;
  if (!proxyContext_) {
    KSTNLog(this, "The media proxy is not running");
    // Clears any earlier address, so that playURL() reports the failure instead of sending a stale
    // one.
    URI_.reset();
    return;
  }
  proxyContext_->setRequestingRendererDevice(renderer->rendererDevice());
  URI_ = proxyContext_->proxyURL();
}

int64_t KSTNPlaybackTask::nativeHLSDuration(const KSTNHLSPlaylist* playlist) {
  // Our own parser's sum of the segments of an ended playlist (never a demuxer
  // that would follow the playlist's URIs); a live one has no duration.
  if (!playlist || !playlist->isEndlist()) return 0;
  // Whole seconds, cut and not rounded: 61.9 gives 61, and 0.8 gives 0, the same as unknown.
  const auto seconds = static_cast<int64_t>(std::trunc(playlist->totalDuration()));
  return seconds < 1 ? 0 : seconds;
}

void KSTNPlaybackTask::prepareHLSNativeProxy(const std::string& url) {
  auto renderer = mediaRenderer();
  if (!renderer) return;
  auto context =
      KSTNHLSClient::sharedClient().createContextWithPlaylistURL(url, renderer->rendererDevice());
  // Kept so that clearHLSContext() can close this context on an error, at the end of the media or
  // before the next start.
  hlsContextId_ = context->contextID();
  const auto main = mediaItem_->ensureMainResource();
  main->setDLNA_PN(std::string(kHLSFeatures));
  main->setIsHLSProxy(false);
  main->setContentType(std::string(kHLSContentType));
  // The callback belongs to the context's own opening, so it refers to the context weakly and does
  // not prolong its life.
  std::weak_ptr<KSTNHLSClientContext> weakContext = context;
  context->openNativeHLS([weak = weak_from_this(), weakContext](const std::optional<Error>& error) {
    onMain(weak, [weakContext, error](KSTNPlaybackTask& task) {
      auto ctx = weakContext.lock();
      if (!task.isValid()) return task.handleTaskInvalid();
      // A TV handed a playlist that could not be read would only show an error of its own.
      auto uri = ctx ? serverURLWithPath("/hls_native/" + ctx->contextID()) : std::nullopt;
      if (error || !uri) return task.fail(kKindUnreachable, kUnreachable);
      task.URI_ = uri;
      KSTNLog(&task, "natvive hls uri: " + redactedURL(*uri));
      // The duration has to be in place before the first action, since SetURI builds its metadata
      // from the item.
      task.mediaItem_->ensureMainResource()->setDuration(nativeHLSDuration(ctx->playlist().get()));
      task.performFirstAction();
    });
  });
}

void KSTNPlaybackTask::playProxiedHLS(const std::string& url) {
  auto renderer = mediaRenderer();
  if (!renderer) return;
  const auto device = renderer->rendererDevice();
  NotificationCenter::defaultCenter().post(
      Notification{kHLSDetectedNotification, mediaItem_->uri().value_or(""), {}});
  auto context = KSTNHLSClient::sharedClient().createContextWithPlaylistURL(url, device);
  context->setShouldResetForEachConnection(family::of(device->alias()).freshStreamPerConnection);
  hlsContextId_ = context->contextID();
  const auto main = mediaItem_->ensureMainResource();
  // The TV receives what our server produces, not the source playlist, so type and features are
  // taken from the context and replace what playURL() stored.
  main->setContentType(context->didlContentType());
  main->setDLNA_PN(context->protocolInfo());
  main->setIsHLSProxy(true);
  std::weak_ptr<KSTNHLSClientContext> weakContext = context;
  context->openWithCompletionBlock(
      [weak = weak_from_this(), weakContext](const std::optional<Error>& error) {
        onMain(weak, [weakContext, error](KSTNPlaybackTask& task) {
          auto ctx = weakContext.lock();
          if (!task.isValid()) return task.handleTaskInvalid();
          auto uri = ctx ? serverURLWithPath("/hls/" + ctx->contextID()) : std::nullopt;
          auto reader = ctx ? ctx->streamReader() : nullptr;
          if (error || !uri || !reader) return task.fail(kKindUnreachable, kUnreachable);
          KSTNLog(&task, "hls uri: " + redactedURL(*uri));
          // The waiter is registered before the buffering starts, so the reader's verdict and the
          // time limit are both covered from the first segment on.
          task.playWhenReadable(ctx, reader, *uri);
          reader->prebuffer();
        });
      });
}

void KSTNPlaybackTask::playWhenReadable(const std::shared_ptr<KSTNHLSClientContext>& context,
                                        const std::shared_ptr<KSTNHLSStreamReader>& reader,
                                        const std::string& uri) {
  // Main queue only: the reader's verdict and the time-out race, the first wins.
  auto decided = std::make_shared<bool>(false);
  std::weak_ptr<KSTNHLSClientContext> weakContext = context;
  auto decide = [weak = weak_from_this(), weakContext, decided,
                 uri](const std::optional<Error>& error) {
    onMain(weak, [weakContext, decided, uri, error](KSTNPlaybackTask& task) {
      // The timer and the reader hold separate copies of this closure but share one flag.
      // exchange() returns the old value: false for the first caller, which goes on, and true for
      // the second, which leaves.
      if (std::exchange(*decided, true)) return;
      task.readableTimer_.cancel();
      if (!task.isValid()) return task.handleTaskInvalid();
      auto ctx = weakContext.lock();
      if (error || !ctx) {
        KSTNLog(&task, "The stream cannot be played: " +
                           (error ? error->message : std::string("it was closed")));
        // The stream is of no use now, so its context is closed before the error is reported.
        task.clearHLSContext();
        return task.fail(kKindUnreachable, kUnreachable);
      }
      task.URI_ = uri;
      const auto playlist = ctx->playlist();
      task.mediaItem_->ensureMainResource()->setDuration(
          playlist ? static_cast<int64_t>(std::trunc(playlist->totalDuration())) : 0);
      task.performFirstAction();
    });
  };
  readableTimer_.cancel();
  readableTimer_ = MainQueue::postAfter(toNs(kHLSReadableTimeoutSec), [decide] {
    decide(Error{KSTNHLSClientContext::kErrorDomain, KSTNHLSClientContext::kErrorNoSegmentRead,
                 "No segment arrived in time"});
  });
  reader->whenReadable(decide);
}

void KSTNPlaybackTask::startLiveStream(const std::string& uri) {
  auto renderer = mediaRenderer();
  if (!renderer) return;
  const auto device = renderer->rendererDevice();
  NotificationCenter::defaultCenter().post(Notification{kHLSDetectedNotification, uri, {}});
  auto context = KSTNHLSClient::sharedClient().createContextWithPlaylistURL(uri, device);
  context->setShouldResetForEachConnection(family::of(device->alias()).freshStreamPerConnection);
  const std::string id = context->contextID();
  // Families with this trait skip the initial delay and get their first action immediately.
  const bool atOnce = family::of(device->alias()).liveAtOnce;
  // The address is built from the context id alone, so the outcome of the opening is not looked
  // at; here only an invalid task or a missing server URL stops the play.
  context->openWithCompletionBlock(
      [weak = weak_from_this(), id, atOnce](const std::optional<Error>&) {
        onMain(weak, [id, atOnce](KSTNPlaybackTask& task) {
          if (!task.isValid()) return task.handleTaskInvalid();
          auto uri = serverURLWithPath(LiveStream::tsPath(id));
          if (!uri) return task.fail(kKindUnreachable, kUnreachable);
          task.URI_ = uri;
          KSTNLog(&task, "hls uri: " + redactedURL(*uri));
          if (atOnce)
            task.performNextActionAfterDelay(0);
          else
            task.performFirstAction();
        });
      });
}

void KSTNPlaybackTask::handLiveStreamToDriver(const std::string& uri, const std::string& route,
                                              const std::string& logText,
                                              const KSTNFamilyPlay::Deliver& deliver,
                                              const std::string& contentType) {
  // Any context of the task is closed before the driver's own one is made. The new id travels in
  // the closure and is not stored in the task, which is about to finish.
  clearHLSContext();
  const auto device = mediaRenderer()->rendererDevice();
  auto context = KSTNHLSClient::sharedClient().createContextWithPlaylistURL(uri, device);
  const std::string id = context->contextID();
  // The task has ended by the time the context is open: the driver is called without it.
  context->openWithCompletionBlock(
      [contentType, route, logText, deliver, id](const std::optional<Error>&) {
        MainQueue::post([contentType, route, logText, deliver, id] {
          auto url = serverURLWithPath(route + id);
          // Without a server URL the driver is simply not called; the task can no longer report
          // anything.
          if (!url) return;
          KSTNLog(nullptr, logText + redactedURL(*url));
          deliver(*url, contentType);
        });
      });
}

// ---- hand-offs ----

bool KSTNPlaybackTask::handOff() {
  // Returns false only when this is an ordinary UPnP renderer that should get a Play action. In
  // the other cases the task has been ended here, either finished or with an error.
  const auto device = mediaRenderer()->rendererDevice();
  auto driver = KSTNFamilyDrivers::forDevice(*device);
  if (!driver && !isPlayedByItsDriver(*device)) return false;
  const auto finished = [this] {
    stopActionResponseTimer();
    if (auto manager = taskManager()) manager->taskDidFinish(shared_from_this());
  };
  // The route cannot run: the task ends with an error rather than hold the queue for ever.
  if (!URI_) {
    fail(kKindStart, "Tried to play empty URI.");
    return true;
  }
  if (!driver) {
    fail(kKindStart, "No driver plays this TV.");
    return true;
  }
  // Collects what the driver needs by value, plus callbacks for a live context, redirects and
  // logging. The type is the one settled on the main resource, or empty.
  KSTNFamilyPlay play;
  play.device = device;
  play.url = *URI_;
  play.contentType = mediaItem_->ensureMainResource()->contentType().value_or("");
  play.options = playbackOptions_;
  play.rendererAlias = rendererAlias_.value_or("");
  play.features = KestroviaPrivate::sharedInstance().features();
  play.liveContext = [this, uri = *URI_, contentType = play.contentType](
                         const std::string& route, const std::string& logText,
                         const KSTNFamilyPlay::Deliver& deliver) {
    handLiveStreamToDriver(uri, route, logText, deliver, contentType);
  };
  play.followRedirects = [this, uri = *URI_](const KSTNFamilyPlay::Deliver& deliver) {
    follower_ = KSTNRedirectFollower::initWithURL(uri);
    follower_->resolveWithBlock(
        [deliver](KSTNRedirectFollower& follower, const std::optional<std::string>& found) {
          if (found) deliver(*found, follower.contentType().value_or(""));
        },
        {});
  };
  play.log = [this](const std::string& text) { KSTNLog(this, text); };
  // The callbacks reach the task only while the driver's call runs.
  const auto error = driver->play(play);
  // A returned text is the driver's reason for refusing. No text means it accepted, and the task
  // finishes at once without waiting for a Playing notification.
  if (error) {
    fail(kKindStart, *error);
    return true;
  }
  finished();
  return true;
}

// ---- time-outs, errors, resends and the fallback ----

void KSTNPlaybackTask::startActionResponseTimer(double seconds) {
  // The caller's interval is replaced for this alias, and silence then leads to the next action
  // rather than to an error.
  KSTNMediaRendererTask::startActionResponseTimer(isLG() ? kLGActionTimeoutSec : seconds);
}

void KSTNPlaybackTask::actionResponseTimeout() {
  if (isLG()) return performNextActionAfterDelay(kSkipDelaySec);
  KSTNMediaRendererTask::actionResponseTimeout();
}

void KSTNPlaybackTask::handleTimeout() {
  if (isLG()) return;
  KSTNMediaRendererTask::handleTimeout();
}

void KSTNPlaybackTask::handleError(int32_t code, const std::string& description) {
  stopActionResponseTimer();
  // Skips ahead only while actions remain. With an empty queue the failed action is the last one,
  // so it takes the normal way through the resends below.
  if (isLG() && !actionSequence_.empty()) return performNextActionAfterDelay(kSkipDelaySec);
  // A TV that cannot reach the content will not reach it a second later either.
  if (code == 716) return handleActionResponseError(code, description);
  auto renderer = mediaRenderer();
  // The flag was raised when an earlier action used up its resends; while it stands, an error goes
  // directly to the final handling.
  if (renderer && renderer->isStopRetry()) {
    renderer->setIsRetryFlagSet(false);
    return handleActionResponseError(code, description);
  }
  if (!retryActionAfterErrorCode(code, description)) handleActionResponseError(code, description);
}

bool KSTNPlaybackTask::retryActionAfterErrorCode(int32_t code, const std::string& description) {
  auto renderer = mediaRenderer();
  // The count covers the whole task, not one action. If the limit were 2, the calls that read 0
  // and 1 would resend and the one that reads 2 would give up. Only the fallback sequence sets it
  // back.
  const int64_t made = actionResendCounter_++;
  if (made >= kMaxResends) {
    if (renderer) {
      renderer->setIsRetryFlagSet(false);
      renderer->setIsStopRetry(true);
    }
    return false;
  }
  if (renderer) {
    renderer->setIsRetryFlagSet(true);
    const auto device = renderer->rendererDevice();
    // A locked transport on this alias may be waiting for the user to allow the connection, so
    // observers are told on each such attempt while the resends go on.
    if (code == 705 && device->alias() == aliases::kSamsungTV) {
      UserInfo info{{"ErrorCode", 705},
                    {"DeviceFriendlyName",
                     device->friendlyName().value_or("Transport is locked,Allow connection")},
                    {"DeviceProductCap", device->productCap().value_or("")}};
      NotificationCenter::defaultCenter().post(Notification{
          KSTNTaskManager::kUnauthorizedNotification, shared_from_this(), std::move(info)});
      KSTNLog(this, "Received 705 - Transport is locked!!!");
    }
  }
  KSTNLog(this, strprintf("Error while sending action: %s; (%lu - %s) retrying... (%ld)",
                          currentAction_.c_str(), static_cast<unsigned long>(code),
                          escapeControlCharacters(description).c_str(),
                          static_cast<long>(actionResendCounter_)));
  // Sends currentAction_ again; the queue has not moved, so the sequence continues normally if
  // this attempt succeeds.
  performCurrentActionOnMainThreadAfterDelay(kResendDelaySec);
  return true;
}

void KSTNPlaybackTask::reportResponseError(int32_t code, const std::string& description) {
  // Reported means ended: no delayed action may follow.
  actionTimer_.cancel();
  KSTNMediaRendererTask::handleActionResponseError(code, description);
}

void KSTNPlaybackTask::handleActionResponseError(int32_t code, const std::string& description) {
  stopActionResponseTimer();
  // For this alias no response error is final: the next action is tried, and an empty queue ends
  // the sending.
  if (isLG()) return performNextActionAfterDelay(kSkipDelaySec);
  auto renderer = mediaRenderer();
  switch (code) {
    case 701:
      // 701 means the action does not fit the present transport state, so the next action may
      // still work. The error is reported only when the queue is empty and the fallback has been
      // used already.
      if (!_continueOrStartFallbackSequence()) reportResponseError(code, description);
      return;
    case 705:
      // When handleError() comes here its resends are spent, so the retry fails at once and the
      // fallback starts. That restores the resend allowance, and a further refusal during the
      // fallback is reported.
      if (retryActionAfterErrorCode(code, description) || _startFallbackSequence()) return;
      return reportResponseError(705,
                                 "Transport locked|The device cannot be controlled at this "
                                 "moment, try again later or restart the device");
    case 716:
      return reportResponseError(
          716,
          "Resource not found|Your device cannot reach the content. It maybe be because it's not "
          "capable of playing it or there are some network problems.");
    case 718:
      if (renderer && renderer->isWorkaroundEnabled("CurrentlyInUse")) {
        renderer->getTransportInfo(*this);
        // Calls the base on purpose: this class's own handleError() would lead back to this same
        // case.
        return KSTNMediaRendererTask::handleError(
            718,
            "Your WD TV is currently in use|Please press the STOP or HOME button on the WD TV "
            "Remote Control to stop the current playback to enable the use of Kestrovia.");
      }
      return reportResponseError(code, description);
    default:
      return reportResponseError(code, description);
  }
}

bool KSTNPlaybackTask::_startFallbackSequence() {
  // The fallback runs once per task; a second failure must reach the user instead of starting it
  // over.
  if (fallbackSequenceRunning_) return false;
  fallbackSequenceRunning_ = true;
  actionResendCounter_ = 0;
  auto renderer = mediaRenderer();
  const auto& sequences = renderer ? renderer->sequences() : nullptr;
  const auto reset = sequences
                         ? sequences->resetSequence().value_or(KSTNRendererSequences::Sequence{})
                         : KSTNRendererSequences::Sequence{};
  // Replaces whatever was left of the first sequence. Without a registered reset sequence the
  // queue becomes empty, and performFirstAction() goes directly to the end of the sending.
  actionSequence_.assign(reset.begin(), reset.end());
  KSTNLog(this, "Starting the fallback sequence: " + descriptionsOfItemsInOneLine(reset));
  performFirstAction();
  return true;
}

bool KSTNPlaybackTask::_continueOrStartFallbackSequence() {
  // Only a failure of the last action starts the fallback; earlier in the sequence the failed
  // action is skipped. Under isLG() an empty queue counts as sent.
  if (actionSequence_.empty() && !isLG()) return _startFallbackSequence();
  performNextActionAfterDelay(kSkipDelaySec);
  return true;
}

void KSTNPlaybackTask::onGetTransportInfoResult(const std::string& state, const std::string& status,
                                                int64_t speed) {
  (void)status, (void)speed;
  KSTNLog(this, "onGetTransportInfoResult: " + escapeControlCharacters(state));
  stopActionResponseTimer();
  // This answers the query made for error 718. Only a renderer that reports itself stopped is
  // given the empty URI; in any other state it is left alone.
  if (state != "STOPPED") return;
  // The logo item: the registry offers none, so its URI and metadata are empty.
  if (auto renderer = mediaRenderer()) renderer->setAVTransportURI(*this, "", "");
}

}  // namespace kst
