// The control point's control and eventing: SOAP actions, GENA
// subscriptions and the events that come back (see PLT_CtrlPoint.h).
#include <algorithm>

#include "KSTNDLNA/UPnP/PLT_Action.h"
#include "KSTNDLNA/UPnP/PLT_CtrlPoint.h"
#include "KSTNDLNA/UPnP/PLT_HttpServer.h"
#include "KSTNDLNA/UPnP/PltReaders.h"

namespace kst::upnp {
namespace {

// Guards text that a device supplies and that is later written into a request header. A CR or LF
// in it would end the header early and let the rest pass as further header lines, so such a value
// is refused whole and not cleaned up.
bool isHeaderSafe(std::string_view value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// "Second-<n>" or "Second-infinite" (any letter case): seconds, -1 for
// infinite; none for anything else.
std::optional<int64_t> ParseTimeout(std::string_view value) {
  // "Second-1800" gives 1800, and "second-INFINITE" gives -1. A plain "1800" lacks the prefix and
  // gives none.
  constexpr std::string_view kPrefix = "Second-";
  if (!NPT_StartsWithNoCase(value, kPrefix)) return std::nullopt;
  const std::string_view rest = value.substr(kPrefix.size());
  if (NPT_EqualsNoCase(rest, "infinite")) return -1;
  int64_t seconds = 0;
  // The sign is tested on the text as well as on the number: "-0" would parse to 0 and slip past
  // the check for negative values. Rejecting negatives also keeps -1 free to mean infinite.
  if (rest.empty() || NPT_ParseInteger64(rest, seconds, false) != NPT_SUCCESS || seconds < 0 ||
      rest.front() == '+' || rest.front() == '-')
    return std::nullopt;
  return seconds;
}

// The reverse of ParseTimeout: 1800 becomes "Second-1800", and a negative lease becomes
// "Second-infinite".
std::string TimeoutHeader(int64_t leaseSec) {
  return leaseSec < 0 ? "Second-infinite" : "Second-" + std::to_string(leaseSec);
}

}  // namespace

// ---- tasks ----

namespace {

// A request whose answer goes to the control point, as long as the control point lives.
template <class Forward>
std::shared_ptr<PLT_HttpClientTask> makeCtrlPointTask(NPT_HttpRequest request, size_t maxBodyBytes,
                                                      std::weak_ptr<PLT_CtrlPoint> ctrlPoint,
                                                      Forward forward) {
  // The caller sets the body limit, because a SOAP answer may be far larger than the answer to a
  // SUBSCRIBE.
  PLT_HttpClientOptions options;
  options.maxBodyBytes = maxBodyBytes;
  return std::make_shared<PLT_HttpClientTask>(
      std::move(request),
      [ctrlPoint = std::move(ctrlPoint), forward = std::move(forward)](
          NPT_Result result, const NPT_HttpRequest& request, const NPT_HttpRequestContext& context,
          const NPT_HttpResponse* response) {
        // The task holds the control point weakly, so a request under way does not keep it alive.
        // lock() then holds it for the length of the call; if it is already gone, the answer is
        // dropped and no listener hears of it.
        if (auto cp = ctrlPoint.lock()) forward(*cp, result, request, context, response);
      },
      options);
}

// GENA answers carry no body worth reading.
constexpr size_t kMaxSubscribeAnswerBytes = 64 * 1024;

// SUBSCRIBE or UNSUBSCRIBE for `service`; `root` keeps the service alive until the answer.
std::shared_ptr<PLT_CtrlPointSubscribeEventTask> makeSubscribeTask(
    NPT_HttpRequest request, std::weak_ptr<PLT_CtrlPoint> ctrlPoint, PLT_DeviceDataReference root,
    PLT_Service* service, void* userData) {
  // `service` is a bare pointer into the device tree that `root` owns. Capturing `root` by value
  // ties that tree's life to the task, so the pointer is still good when the answer arrives, even
  // if the control point has dropped the device by then.
  return makeCtrlPointTask(
      std::move(request), kMaxSubscribeAnswerBytes, std::move(ctrlPoint),
      [root = std::move(root), service, userData](
          PLT_CtrlPoint& cp, NPT_Result result, const NPT_HttpRequest& request,
          const NPT_HttpRequestContext& context, const NPT_HttpResponse* response) {
        cp.ProcessSubscribeResponse(result, request, context, response, service, userData);
      });
}

}  // namespace

// ---- actions ----

NPT_Result PLT_CtrlPoint::FindActionDesc(const PLT_DeviceDataReference& device,
                                         std::string_view serviceType, std::string_view actionName,
                                         PLT_ActionDesc*& actionDesc) {
  // This takes no lock itself; CreateAction calls it with the lock held. If the service is not
  // found, `actionDesc` is left untouched, while a service without that action sets it to null, so
  // callers must go by the result.
  if (!device) return NPT_ERROR_INVALID_PARAMETERS;
  PLT_Service* service = nullptr;
  if (NPT_FAILED(device->FindServiceByType(serviceType, service)) || !service) return NPT_FAILURE;
  actionDesc = service->FindActionDesc(actionName);
  return actionDesc ? NPT_SUCCESS : NPT_FAILURE;
}

// Builds an action ready for its arguments and for InvokeAction. `action` is set only on success.
NPT_Result PLT_CtrlPoint::CreateAction(const PLT_DeviceDataReference& device,
                                       std::string_view serviceType, std::string_view actionName,
                                       std::shared_ptr<PLT_Action>& action) {
  if (!device) return NPT_ERROR_INVALID_PARAMETERS;
  // The lock is taken again by methods called with it held, here and throughout this class
  // (Subscribe calls FindSubscriber, for one), so it has to be a recursive one.
  std::lock_guard lock(lock_);
  PLT_ActionDesc* desc = nullptr;
  if (NPT_Result r = FindActionDesc(device, serviceType, actionName, desc); NPT_FAILED(r)) return r;
  PLT_DeviceDataReference root;
  // The caller's handle may outlive the device's stay in the control point. Looking the UUID up
  // again makes the call fail for a device that is no longer known.
  if (NPT_Result r = FindDevice(device->GetUUID(), root, true); NPT_FAILED(r)) return r;
  action = std::make_shared<PLT_Action>(*desc, root);
  return NPT_SUCCESS;
}

// Success here means only that the request was queued. What became of the action is reported later
// through OnActionResponse, with the same `userData`.
NPT_Result PLT_CtrlPoint::InvokeAction(const std::shared_ptr<PLT_Action>& action, void* userData) {
  if (!started_) return NPT_ERROR_INVALID_STATE;
  if (!action) return NPT_ERROR_INVALID_PARAMETERS;
  NPT_HttpRequest request;
  if (NPT_Result r = action->FormatControlRequest(request); NPT_FAILED(r)) return r;
  auto manager = TaskManager();
  if (!manager) return NPT_ERROR_INVALID_STATE;
  // The callback shares ownership of the action, so the caller may let go of its own reference
  // while the request is under way.
  return manager->StartTask(makeCtrlPointTask(
      std::move(request), PLT_Action::kMaxSoapResponseBytes, weak_from_this(),
      [action, userData](PLT_CtrlPoint& cp, NPT_Result result, const NPT_HttpRequest& request,
                         const NPT_HttpRequestContext& context, const NPT_HttpResponse* response) {
        cp.ProcessActionResponse(result, request, context, response, action, userData);
      }));
}

// Works out one result for the listeners. A transport error is passed on as it is, an answer is
// judged by its SOAP body, and a success without an answer or without an action counts as a
// failure.
NPT_Result PLT_CtrlPoint::ProcessActionResponse(NPT_Result result, const NPT_HttpRequest& request,
                                                const NPT_HttpRequestContext& context,
                                                const NPT_HttpResponse* response,
                                                std::shared_ptr<PLT_Action> action,
                                                void* userData) {
  (void)request, (void)context;
  NPT_Result outcome = result;
  if (action) {
    // An action can be invoked more than once; without this, the error of an earlier call would
    // still show after a later one that went well.
    action->SetError(0, {});
    if (NPT_SUCCEEDED(result) && response)
      // The status is not looked at: a 500 carrying a SOAP fault is read as one.
      outcome = action->ProcessSoapResponse(response->body);
    else if (NPT_SUCCEEDED(result))
      outcome = NPT_FAILURE;
  } else if (NPT_SUCCEEDED(outcome)) {
    outcome = NPT_FAILURE;
  }
  std::lock_guard lock(lock_);
  // The loop runs over a copy, because a listener may add or remove listeners from inside its call
  // and the recursive lock would let it. A listener removed that way during the loop is still
  // called this once. The lock stays held, so a slow listener holds up other threads that need the
  // control point.
  auto listeners = listeners_;
  for (auto* listener : listeners) listener->OnActionResponse(outcome, action, userData);
  return outcome;
}

NPT_Result PLT_CtrlPoint::ParseFault(PLT_Action& action, pugi::xml_node fault) {
  return action.ParseFault(fault);
}

// ---- subscriptions ----

std::shared_ptr<PLT_EventSubscriber> PLT_CtrlPoint::FindSubscriber(
    const PLT_Service* service) const {
  // Services are matched by address, not by type or id, so two devices offering the same kind of
  // service keep separate subscriptions.
  std::lock_guard lock(lock_);
  for (const auto& s : subscribers_)
    if (s->GetService() == service) return s;
  return nullptr;
}

std::shared_ptr<PLT_EventSubscriber> PLT_CtrlPoint::FindSubscriberBySID(
    std::string_view sid) const {
  // Returns a shared reference, so the subscriber stays valid for the caller even if it is taken
  // off the list afterwards.
  std::lock_guard lock(lock_);
  for (const auto& s : subscribers_)
    if (NPT_EqualsNoCase(s->GetSID(), sid)) return s;
  return nullptr;
}

// Removing a service that has no subscription is harmless. The idle check runs in either case,
// which lets the failure paths use this as their common clean-up.
void PLT_CtrlPoint::RemoveSubscriber(const PLT_Service* service) {
  std::lock_guard lock(lock_);
  auto it = std::find_if(subscribers_.begin(), subscribers_.end(),
                         [&](const auto& s) { return s->GetService() == service; });
  if (it != subscribers_.end()) subscribers_.erase(it);
  StopEventServerIfIdle();
}

std::vector<std::shared_ptr<PLT_EventSubscriber>> PLT_CtrlPoint::GetSubscribers() const {
  // The list is a copy made under the lock, and its shared references stay valid after later
  // removals.
  std::lock_guard lock(lock_);
  return subscribers_;
}

size_t PLT_CtrlPoint::GetPendingEventNotificationCount() const {
  std::lock_guard lock(lock_);
  return pendingNotifications_.size();
}

uint16_t PLT_CtrlPoint::GetEventServerPort(std::string_view address) const {
  // 0 means that no event server is running.
  std::lock_guard lock(lock_);
  return eventServer_ ? eventServer_->GetPort(address) : 0;
}

void PLT_CtrlPoint::StopEventServerIfIdle() {
  std::lock_guard lock(lock_);
  // Servers whose thread has ended can go now: their destruction waits for nothing.
  std::erase_if(retiredEventServers_, [](const auto& server) { return server->IsFinished(); });
  // Idle means no subscription and also no SUBSCRIBE awaiting its answer. Without the second test
  // the server could be stopped between sending the request and receiving the device's first
  // event.
  if (!eventServer_ || !subscribers_.empty() || !subscribingHosts_.empty()) return;
  // Stop() does not wait: a request being handled may be waiting for our lock.
  eventServer_->Stop();
  // The move leaves `eventServer_` null, so the next Subscribe makes a new server. The stopped one
  // is parked, because destroying it here could mean waiting for its thread with the lock held.
  retiredEventServers_.push_back(std::move(eventServer_));
}

// Ends all eventing and returns once the server threads are done. The caller must not hold the
// lock either: a handler waiting for it could then never finish, and Wait() would not return.
void PLT_CtrlPoint::EndEventing() {
  std::vector<std::shared_ptr<PLT_HttpServer>> servers;
  {
    std::lock_guard lock(lock_);
    // Both lists have to be empty before the idle check, otherwise it would leave the current
    // server running and out of the list waited on below.
    subscribers_.clear();
    subscribingHosts_.clear();
    StopEventServerIfIdle();
    servers = std::move(retiredEventServers_);
  }
  // Without the lock: a handler still running may need it to finish.
  for (auto& server : servers) server->Wait();
}

// Does one of three things: with `cancel` it ends the subscription, with a subscription already
// present it renews it, and otherwise it starts a new one. The result tells only whether the
// request was queued; ProcessSubscribeResponse handles the answer.
NPT_Result PLT_CtrlPoint::Subscribe(PLT_Service* service, bool cancel, void* userData) {
  std::lock_guard lock(lock_);
  if (!started_) return NPT_ERROR_INVALID_STATE;
  if (!service || !service->GetDevice()) return NPT_ERROR_INVALID_PARAMETERS;
  if (!service->IsSubscribable()) return NPT_FAILURE;
  const NPT_HttpUrl target = service->GetAbsoluteEventSubURL();
  if (!target.IsValid()) return NPT_FAILURE;

  PLT_DeviceDataReference root;
  // Fetched for the task, which needs the owning reference to keep `service` alive. It fails when
  // the control point no longer knows the device.
  if (NPT_Result r = FindDevice(service->GetDevice()->GetUUID(), root, true); NPT_FAILED(r))
    return r;
  auto manager = TaskManager();
  if (!manager) return NPT_ERROR_INVALID_STATE;
  auto subscriber = FindSubscriber(service);

  NPT_HttpRequest request;
  if (cancel) {
    if (!subscriber) return NPT_FAILURE;
    request = NPT_HttpRequest("UNSUBSCRIBE", target);
    request.SetHeader("SID", subscriber->GetSID());
    // The subscription is dropped at once, without waiting for the device to answer, so it ends
    // here even if the UNSUBSCRIBE is lost. The SID has already been copied into the request, and
    // the local reference keeps the subscriber valid up to this point.
    std::erase(subscribers_, subscriber);
    StopEventServerIfIdle();
  } else if (subscriber) {
    // A renewal names the subscription by its SID and needs no call-back address, so the event
    // server is not touched on this path.
    auto renewal = RenewSubscriber(subscriber);
    if (!renewal) return NPT_FAILURE;
    return StartSubscribeTask(*manager, renewal);
  } else {
    // The call-back goes to the LAN address through which the device was
    // reached, and the event server listens there only.
    const std::string& local = service->GetDevice()->GetLocalIfaceIp();
    if (local.empty()) return NPT_FAILURE;
    // The server is made on the first subscription and shared by the later ones. Both handlers
    // hold the control point weakly: it owns the server, and a strong reference back would keep
    // the two alive for good.
    if (!eventServer_) {
      eventServer_ = std::make_shared<PLT_HttpServer>(
          [weak = weak_from_this()](const NPT_HttpRequest& req, const NPT_HttpRequestContext& ctx,
                                    NPT_HttpResponse& res) {
            auto cp = weak.lock();
            return cp ? cp->SetupResponse(req, ctx, res) : NPT_FAILURE;
          },
          [weak = weak_from_this()](const std::string& host) {
            auto cp = weak.lock();
            return cp && cp->IsEventSender(host);
          });
    }
    uint16_t port = 0;
    if (NPT_FAILED(eventServer_->Listen(local, port))) {
      // A server that was made just now and has no subscription would otherwise stay behind after
      // the failed Listen.
      StopEventServerIfIdle();
      return NPT_FAILURE;
    }
    // The path comes from CallbackPath, and ProcessEventNotification compares incoming events with
    // the same function's result. The two must stay in step, or each event would be refused.
    NPT_HttpUrl callback;
    callback.SetScheme("http");
    callback.SetHost(local);
    callback.SetPort(port);
    (void)callback.SetPathPlus(PLT_EventSubscriber::CallbackPath(*service));
    request = NPT_HttpRequest("SUBSCRIBE", target);
    // GENA asks for NT and CALLBACK in a first SUBSCRIBE and for SID in a renewal, never both. The
    // URL stands in angle brackets because the header may hold a list of them.
    request.SetHeader("NT", "upnp:event");
    request.SetHeader("CALLBACK", "<" + callback.ToString() + ">");
    request.SetHeader("TIMEOUT", TimeoutHeader(PLT_Constants::kDefaultSubscribeLeaseSec));
  }
  return StartSubscribeTask(
      *manager, makeSubscribeTask(std::move(request), weak_from_this(), root, service, userData));
}

NPT_Result PLT_CtrlPoint::StartSubscribeTask(
    PLT_TaskManager& manager, const std::shared_ptr<PLT_CtrlPointSubscribeEventTask>& task) {
  // The host is noted before the task starts, because a device may send its first event before its
  // answer to the SUBSCRIBE has been read. Noted later, that event would be refused as coming from
  // a stranger.
  std::lock_guard lock(lock_);
  const bool subscribing = task->GetRequest().method == "SUBSCRIBE";
  const std::string host = task->GetRequest().url.GetHost();
  // One entry is added per request, duplicates included. Two SUBSCRIBEs to the same host make two
  // entries, and each answer takes one away, so the host stays admitted until the second answer is
  // in.
  if (subscribing) subscribingHosts_.push_back(host);
  NPT_Result r = manager.StartTask(task);
  // No answer will come to remove the entry, so it is taken back here; left in place, it would
  // keep the event server from ever counting as idle.
  if (NPT_FAILED(r) && subscribing) ForgetSubscribingHost(host);
  return r;
}

// The event server asks this about a connecting host. It admits hosts with a SUBSCRIBE under way
// and hosts of devices already subscribed to; the finer check against the SID follows in
// ProcessHttpNotify.
bool PLT_CtrlPoint::IsEventSender(const std::string& host) const {
  std::lock_guard lock(lock_);
  if (std::find(subscribingHosts_.begin(), subscribingHosts_.end(), host) !=
      subscribingHosts_.end())
    return true;
  return std::any_of(subscribers_.begin(), subscribers_.end(), [&](const auto& subscriber) {
    return subscriber->GetRootDevice() &&
           subscriber->GetRootDevice()->GetURLBase().GetHost() == host;
  });
}

void PLT_CtrlPoint::ForgetSubscribingHost(const std::string& host) {
  std::lock_guard lock(lock_);
  // Erases a single entry, since other requests to the same host may still be open.
  if (auto it = std::find(subscribingHosts_.begin(), subscribingHosts_.end(), host);
      it != subscribingHosts_.end())
    subscribingHosts_.erase(it);
}

// Builds the renewal without sending it. Null means that the device is gone or the SID cannot go
// into a header; the subscriber itself stays on the list in either case.
std::shared_ptr<PLT_CtrlPointSubscribeEventTask> PLT_CtrlPoint::RenewSubscriber(
    const std::shared_ptr<PLT_EventSubscriber>& subscriber) {
  std::lock_guard lock(lock_);
  if (!subscriber) return nullptr;
  PLT_Service* service = subscriber->GetService();
  PLT_DeviceDataReference root;
  if (!service || !service->GetDevice() ||
      NPT_FAILED(FindDevice(service->GetDevice()->GetUUID(), root, true)))
    return nullptr;
  if (!isHeaderSafe(subscriber->GetSID())) return nullptr;
  NPT_HttpRequest request("SUBSCRIBE", service->GetAbsoluteEventSubURL());
  request.SetHeader("SID", subscriber->GetSID());
  request.SetHeader("TIMEOUT", TimeoutHeader(PLT_Constants::kDefaultSubscribeLeaseSec));
  return makeSubscribeTask(std::move(request), weak_from_this(), root, service, nullptr);
}

// The tasks are returned unstarted. They should go through StartSubscribeTask, because
// ProcessSubscribeResponse removes one host entry per SUBSCRIBE answer and would otherwise take
// away one that belongs to another request.
std::vector<std::shared_ptr<PLT_CtrlPointSubscribeEventTask>> PLT_CtrlPoint::CollectRenewals() {
  std::lock_guard lock(lock_);
  std::vector<std::shared_ptr<PLT_CtrlPointSubscribeEventTask>> tasks;
  const int64_t now = clock_.nowNs();
  for (const auto& subscriber : subscribers_) {
    // A subscription is due once the time left is shorter than the renewal margin. One that has
    // already run out passes this test too, so its renewal is still tried.
    if (now <= subscriber->GetExpirationTimeNs() - kRenewBeforeExpiryNs) continue;
    if (auto task = RenewSubscriber(subscriber)) tasks.push_back(std::move(task));
  }
  return tasks;
}

NPT_Result PLT_CtrlPoint::ProcessSubscribeResponse(NPT_Result result,
                                                   const NPT_HttpRequest& request,
                                                   const NPT_HttpRequestContext& context,
                                                   const NPT_HttpResponse* response,
                                                   PLT_Service* service, void* userData) {
  (void)context, (void)userData;
  std::lock_guard lock(lock_);
  const bool subscribing = NPT_EqualsNoCase(request.method, "SUBSCRIBE");
  // This comes first so that the entry goes whatever the outcome. On success the host is briefly
  // in neither list, but the lock is held until the subscriber is added, so IsEventSender cannot
  // see that gap.
  if (subscribing) ForgetSubscribingHost(request.url.GetHost());

  NPT_Result outcome = result;
  if (NPT_FAILED(result) || !response || response->status < 200 || response->status > 299) {
    // A transport error keeps its own code; an answer outside 200 to 299 becomes a plain failure.
    if (NPT_SUCCEEDED(outcome)) outcome = NPT_FAILURE;
  } else if (!subscribing) {
    outcome = NPT_SUCCESS;
  } else {
    const auto sid = response->GetHeader("SID");
    const auto timeoutText = response->GetHeader("TIMEOUT");
    const auto timeout = timeoutText ? ParseTimeout(*timeoutText) : std::nullopt;
    // The SID is checked here because renewals and the UNSUBSCRIBE send it back in a header. An
    // answer without a usable TIMEOUT is refused as well, since there would be no expiry to renew
    // by.
    if (!sid || sid->empty() || !isHeaderSafe(*sid) || !timeout) {
      outcome = NPT_ERROR_INVALID_SYNTAX;
    } else if (auto known = FindSubscriberBySID(*sid)) {
      // A known SID means that this answers a renewal: the lease restarts from now, and the
      // subscriber keeps its event key.
      known->SetTimeout(*timeout, clock_.nowNs());
      ProcessPendingEventNotifications();
      StopEventServerIfIdle();
      return NPT_SUCCESS;
    } else {
      PLT_DeviceDataReference root;
      if (service && service->GetDevice() &&
          NPT_SUCCEEDED(FindDevice(service->GetDevice()->GetUUID(), root, true))) {
        // The subscriber has to be on the list before the pending events are gone through, because
        // they find it there by its SID. This is how an event that overtook the answer gets
        // delivered.
        subscribers_.push_back(
            std::make_shared<PLT_EventSubscriber>(root, service, *sid, *timeout, clock_.nowNs()));
        ProcessPendingEventNotifications();
        return NPT_SUCCESS;
      }
      // The device left while the request was under way.
      outcome = NPT_FAILURE;
    }
  }
  // Failures and finished cancellations both end here. A failed renewal therefore ends the
  // subscription, and the event server may stop with it.
  RemoveSubscriber(service);
  return outcome;
}

// ---- events ----

NPT_Result PLT_CtrlPoint::SetupResponse(const NPT_HttpRequest& request,
                                        const NPT_HttpRequestContext& context,
                                        NPT_HttpResponse& response) {
  // The event server takes NOTIFY and nothing else; other methods get a 412. The result is still a
  // success, because an answer has been prepared.
  if (request.method == "NOTIFY") return ProcessHttpNotify(request, context, response);
  response.status = 412;
  return NPT_SUCCESS;
}

NPT_Result PLT_CtrlPoint::ProcessHttpNotify(const NPT_HttpRequest& request,
                                            const NPT_HttpRequestContext& context,
                                            NPT_HttpResponse& response) {
  std::lock_guard lock(lock_);
  // A refusal is told to the sender by the HTTP status, so the handler itself still succeeds. A
  // more exact status already set by Parse is kept; 412 replaces only the 200.
  auto refuse = [&] {
    if (response.status == 200) response.status = 412;
    return NPT_SUCCESS;
  };
  auto notification = PLT_EventNotification::Parse(request, response);
  if (!notification) return refuse();

  // Older events that now have their subscriber go first. If this newer one were applied before
  // them, its higher key would make them look out of order.
  ProcessPendingEventNotifications();

  auto subscriber = FindSubscriberBySID(notification->sid);
  if (!subscriber) {
    // Only a host we are subscribing to may have its event kept for later.
    if (std::find(subscribingHosts_.begin(), subscribingHosts_.end(), context.remoteAddress) ==
        subscribingHosts_.end())
      return refuse();
    // The sender is stored with the event because the SID cannot be checked yet.
    // ProcessPendingEventNotifications compares it with the device's host once the subscription is
    // known.
    notification->remoteAddress = context.remoteAddress;
    AddPendingEventNotification(std::move(notification));
    return NPT_SUCCESS;
  }
  // Events of a subscription come from its device's host only.
  if (subscriber->GetRootDevice()->GetURLBase().GetHost() != context.remoteAddress) return refuse();

  std::vector<PLT_StateVariable*> variables;
  if (NPT_FAILED(ProcessEventNotification(subscriber, *notification, variables))) return refuse();
  if (!variables.empty()) NotifyEvent(subscriber->GetService(), variables);
  return NPT_SUCCESS;
}

void PLT_CtrlPoint::NotifyEvent(PLT_Service* service, std::vector<PLT_StateVariable*>& variables) {
  std::lock_guard lock(lock_);
  auto listeners = listeners_;
  // The list belongs to the caller and is gone soon after the call, so a listener must copy what
  // it wants to keep.
  for (auto* listener : listeners) listener->OnEventNotify(service, &variables);
}

NPT_Result PLT_CtrlPoint::ProcessEventNotification(
    const std::shared_ptr<PLT_EventSubscriber>& subscriber,
    const PLT_EventNotification& notification, std::vector<PLT_StateVariable*>& variables) {
  PLT_Service* service = subscriber->GetService();
  if (!service) return NPT_FAILURE;
  // Ties the event to the service it was subscribed for: a valid SID sent to another service's
  // call-back path is refused.
  if (!NPT_EqualsNoCase(notification.requestUrl.GetPath(),
                        PLT_EventSubscriber::CallbackPath(*service)))
    return NPT_FAILURE;
  // Out of order (unsigned comparison; a key of 0 accepts anything).
  if (subscriber->GetEventKey() != 0 && notification.eventKey < subscriber->GetEventKey())
    return NPT_FAILURE;
  if (NPT_FAILED(PLT_ApplyEventBody(notification.body, *service, variables))) return NPT_FAILURE;
  // The key moves on only after the body was applied, so a malformed event does not cause the next
  // good one to be refused. What follows cannot refuse the event any more: the result of the
  // decomposition is ignored.
  subscriber->SetEventKey(notification.eventKey);
  (void)DecomposeLastChangeVar(variables);
  return NPT_SUCCESS;
}

NPT_Result PLT_CtrlPoint::DecomposeLastChangeVar(std::vector<PLT_StateVariable*>& variables) {
  return PLT_DecomposeLastChange(variables);
}

NPT_Result PLT_CtrlPoint::ProcessPendingEventNotifications() {
  std::lock_guard lock(lock_);
  // The count is fixed at the start, so each event is looked at once although unmatched ones go
  // back into the queue. With A, B and C waiting and a subscriber for B alone, A moves to the
  // back, B is delivered, C moves to the back, and A and C remain in their old order.
  for (size_t n = pendingNotifications_.size(); n > 0; --n) {
    auto notification = std::move(pendingNotifications_.front());
    pendingNotifications_.pop_front();
    auto subscriber = FindSubscriberBySID(notification->sid);
    if (!subscriber) {
      pendingNotifications_.push_back(std::move(notification));
      continue;
    }
    // Kept only from a host under subscription; it must be this one's device.
    if (subscriber->GetRootDevice()->GetURLBase().GetHost() != notification->remoteAddress)
      continue;
    std::vector<PLT_StateVariable*> variables;
    if (NPT_SUCCEEDED(ProcessEventNotification(subscriber, *notification, variables)) &&
        !variables.empty())
      NotifyEvent(subscriber->GetService(), variables);
  }
  return NPT_SUCCESS;
}

NPT_Result PLT_CtrlPoint::AddPendingEventNotification(
    std::unique_ptr<PLT_EventNotification> notification) {
  std::lock_guard lock(lock_);
  // The oldest events give way first. The limit keeps memory bounded when events keep coming for a
  // SID that never becomes known.
  while (pendingNotifications_.size() > kMaxPendingEventNotifications)
    pendingNotifications_.pop_front();
  pendingNotifications_.push_back(std::move(notification));
  return NPT_SUCCESS;
}

}  // namespace kst::upnp
