// The receiver app on the TV: the app list and what it says about the app's
// installation, the store page with its polling, launching and closing.
#include "KSTNCommon/KSTNLog.h"
#include "drivers/lg/LGSSAPMessages.h"
#include "drivers/lg/LGTVWSDevice.h"
#include "drivers/receiverapp/WSServer.h"
#include "platform/MainQueue.h"

namespace kst {

// Asks the TV for its app list and turns the answer into installationState_, which decides whether
// the receiver app is launched or its store page opened. Fetches queue their completions, and one
// answer or timeout text flushes whatever is waiting; nullopt means that no connection came about.
// Operations that find the device unregistered connect first, or hook into the attempt under way,
// and then call themselves again, so each starts by testing connected_ and connecting_. Callbacks
// hold the device weakly: once it is gone they end without calling the caller's completion.
void LGTVWSDevice::fetchAPPListWithCompletion(TextBlock completion) {
  std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
  if (connected_) {
    sendText(ssap::appListRequest());
    {
      std::lock_guard lock(appListMutex_);
      // Completions are not matched to requests: the next flush hands the same text to everything
      // queued, so overlapping fetches can share one answer.
      gotAppListCBs_.push_back(std::move(completion));
    }
    // A timer stored before is replaced without being stopped: it still fires
    // and flushes whatever waits then.
    AppInstallationCheckTimer_ = MainQueue::postAfter(kAppListTimeoutNs, [weak] {
      if (auto self = weak.lock()) self->appInstallationCheckTimerTimedOut();
    });
    return;
  }
  // Retry step shared by both unconnected paths below. Success runs the whole fetch again, which
  // now should find connected_ set; failure reports nullopt, which callers tell apart from a text
  // without the app.
  const auto again = [weak, completion](bool success) {
    auto self = weak.lock();
    if (!self) return;
    if (success) {
      self->fetchAPPListWithCompletion(completion);
    } else if (completion) {
      completion(std::nullopt);
    }
  };
  if (connecting_) {
    // An attempt is already running, so no second one is started. The callback already stored runs
    // first and the retry after it, because the retry tests connected_ again.
    if (auto old = registeredCB_) {
      registeredCB_ = [old, again](bool success) {
        old(success);
        again(success);
      };
    } else {
      // Filling an empty registeredCB_ must not lose the default handling of the response, so the
      // wrapper performs it before retrying.
      registeredCB_ = [weak, again](bool success) {
        if (auto self = weak.lock()) self->defaultActionsAfterConnectingResponse(success);
        again(success);
      };
    }
    return;
  }
  connectApp([weak, again](bool success) {
    // Has to be set before the retry; otherwise the fetch would see an unconnected device and
    // connect once more.
    if (auto self = weak.lock(); self && success) self->connected_ = true;
    again(success);
  });
}

// Swapping the queue out under the lock means each completion is called once, and one added during
// the loop waits for the next flush. The checked flag is set after a timeout too, so it does not
// prove that a list arrived.
void LGTVWSDevice::flushAppListCompletions(const std::optional<std::string>& text) {
  std::vector<TextBlock> waiting;
  {
    std::lock_guard lock(appListMutex_);
    waiting.swap(gotAppListCBs_);
  }
  // Called outside the lock: a completion may fetch again.
  for (auto& cb : waiting) {
    if (cb) cb(text);
  }
  isNativeAppInstallOnDeviceChecked_ = true;
}

void LGTVWSDevice::appInstallationCheckTimerTimedOut() {
  KSTNLog(this, "appInstallationCheckTimerTimedOut");
  // Waiters receive a text here, not nullopt, so callers that only test for nullopt treat a
  // timeout like an answer that arrived.
  flushAppListCompletions(std::string(kAppCheckTimedOut));
  AppInstallationCheckTimer_.cancel();
  AppInstallationCheckTimer_ = {};
}

// Gives the result in two ways. With a known state and a registration, the completion runs before
// the return and both agree. Otherwise the list is fetched, and the completion carries the
// outcome.
bool LGTVWSDevice::isAppInstalledInDevice(const BoolBlock& completion) {
  // Not registered (a failed socket took the registration): the app list
  // pairs again on a new socket first.
  if (installationState_ == kUndetermined || !connected_) {
    std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
    fetchAPPListWithCompletion([weak, completion](const std::optional<std::string>& answer) {
      auto self = weak.lock();
      if (!self) return;
      bool found = false;
      // A failed connection reports false but leaves installationState_ as it was, since nothing
      // was learnt about the app.
      if (!answer) {
        KSTNLog(self.get(), "connection failed");
      } else if (answer->find(receiverAppId()) != std::string::npos && !receiverAppId().empty()) {
        self->installationState_ = kInstalled;
        KSTNLog(self.get(), "found the app");
        self->tellDelegateBecameActive();
        found = true;
      } else {
        KSTNLog(self.get(), "did not find the app");
        self->installationState_ = kNotInstalled;
      }
      if (completion) completion(found);
    });
    // This is the state known at the moment of return; the fetched answer may still be on its way
    // to the completion.
    return installationState_ == kInstalled;
  }
  KSTNLog(this, "executing completion for isAppInstalledInDevice");
  const bool installed = installationState_ == kInstalled;
  if (completion) completion(installed);
  return installed;
}

void LGTVWSDevice::launchAppStoreIfNotInstalled() {
  std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
  if (connected_) {
    fetchAPPListWithCompletion([weak](const std::optional<std::string>& answer) {
      auto self = weak.lock();
      if (!self) return;
      self->markInstalledFromAnswer(answer);
      // Only a definite kNotInstalled opens the store page; a state still undetermined after the
      // answer does nothing.
      if (self->installationState_ == kNotInstalled) self->launchAppStore();
    });
    return;
  }
  if (connecting_) {
    auto old = registeredCB_;
    // The rerun does not look at success: it goes through the connection tests afresh and picks
    // its branch from them.
    registeredCB_ = [weak, old](bool success) {
      if (old) {
        old(success);
      } else if (auto self = weak.lock()) {
        self->defaultActionsAfterConnectingResponse(success);
      }
      if (auto self = weak.lock()) self->launchAppStoreIfNotInstalled();
    };
    return;
  }
  connectApp([weak](bool success) {
    auto self = weak.lock();
    if (!self || !success) return;
    self->connected_ = true;
    self->launchAppStoreIfNotInstalled();
  });
}

// Connects first when needed and then runs again; a failed connection ends the request without a
// report. Once the store page is requested, polling watches for the installation.
void LGTVWSDevice::launchAppStore() {
  std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
  if (!connected_) {
    connectApp([weak](bool success) {
      auto self = weak.lock();
      if (!self || !success) return;
      self->connected_ = true;
      self->launchAppStore();
    });
    return;
  }
  const std::string text = ssap::storePageRequest(receiverAppId());
  KSTNLog(this, "launchAppStore string is " + text);
  sendText(text);
  pollToCheckAppInstallationStatus();
}

// Runs one round and schedules the next only after that round's answer, so rounds of one chain do
// not overlap. The chain ends when the app is found or the device is gone; there is no limit on
// the number of rounds.
void LGTVWSDevice::pollToCheckAppInstallationStatus() {
  KSTNLog(this, "pollToCheckAppInstallationStatus");
  std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
  fetchAPPListWithCompletion([weak](const std::optional<std::string>& answer) {
    auto self = weak.lock();
    if (!self) return;
    self->markInstalledFromAnswer(answer);
    if (self->installationState_ == kInstalled) return;
    MainQueue::postAfter(kInstallPollNs, [weak] {
      if (auto self = weak.lock()) self->pollToCheckAppInstallationStatus();
    });
  });
}

void LGTVWSDevice::launchAppWithCompletion(BoolBlock completion, const nlohmann::json& params) {
  if (installationState_ == kNotInstalled) {
    KSTNLog(this, "app not installed. Can not launch");
    if (completion) completion(false);
    return;
  }
  // Zero makes isAlive() report the app as dead until its next message, so hearing from an earlier
  // run cannot count for this launch.
  lastHearingTime_ = 0;
  {
    std::lock_guard lock(mutex_);
    // processMessage adopts a session id only while none is stored, so the old one must go before
    // the new run reports its own.
    sessionId_.reset();
  }
  // Not registered (a failed socket took the registration): the app list
  // pairs again on a new socket first.
  if (installationState_ == kUndetermined || !connected_) {
    std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
    fetchAPPListWithCompletion(
        [weak, completion, params](const std::optional<std::string>& answer) {
          auto self = weak.lock();
          if (!self) return;
          if (!answer) {
            // No registration (refused, or the socket ended): nothing was learnt
            // of the app, and there is nothing to launch it on.
            KSTNLog(self.get(), "connection failed");
            if (completion) completion(false);
            return;
          }
          const bool found = ssap::containsNoCase(*answer, receiverAppId());
          self->installationState_ = found ? kInstalled : kNotInstalled;
          // Second pass with the state now settled: kNotInstalled ends at the top with false,
          // kInstalled goes on to the launch request if the registration still holds.
          self->launchAppWithCompletion(completion, params);
        });
    return;
  }
  std::string error;
  const auto text = ssap::toJSon(ssap::launchRequest(receiverAppId(), params), &error);
  if (!text) {
    KSTNLog(this, "Got an error: " + error);
    return;
  }
  KSTNLog(this, "launchApp string is " + *text);
  connectedWithReceiverApp_ = false;
  sendText(*text);
  openedAppCB_ = std::move(completion);
}

// Launches with the address of the local WSServer and the TV's own host as parameters. The port is
// passed as text, and an unknown address becomes an empty string.
void LGTVWSDevice::launchAppWithCompletion(BoolBlock completion) {
  auto& server = WSServer::sharedInstance();
  const nlohmann::json params = {{"ip", server.ipadress().value_or("")},
                                 {"port", std::to_string(server.port())},
                                 {"tvIp", host().value_or("")}};
  launchAppWithCompletion(std::move(completion), params);
}

void LGTVWSDevice::closeAppWithCompletion(BoolBlock completion) {
  KSTNLog(this, "closeAppWithCompletion");
  if (socketOpened_) {
    sendObject(ssap::closeRequest(receiverAppId()));
    closedAppCB_ = std::move(completion);
    // Marked as not launched at once, without waiting for the TV's reply, so
    // playMediaOnReceiverApp stops sending LOAD to an app that is being closed.
    launchState_ = kNotLaunched;
    connectedWithReceiverApp_ = false;
    return;
  }
  KSTNLog(this, "socket is not opened");
  std::weak_ptr<LGTVWSDevice> weak = weak_from_this();
  openSocket([weak, completion](bool success) {
    auto self = weak.lock();
    if (!self) return;
    if (success) {
      self->closeAppWithCompletion(completion);
      return;
    }
    // A TV that refuses connections is asked again at a growing pace.
    self->reopenTimer_.cancel();
    // The old timer is cancelled first, so at most one retry is pending. The completion travels
    // with the retry and is not told of the refused attempt.
    self->reopenTimer_ = MainQueue::postAfter(self->nextReopenDelay(), [weak, completion] {
      if (auto self = weak.lock()) self->closeAppWithCompletion(completion);
    });
  });
}

}  // namespace kst
