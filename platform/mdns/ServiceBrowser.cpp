/*
 * Browses for DNS-SD services through Avahi and turns a found one into a textual address, marked
 * as a direct neighbour or not. Avahi's thread calls onBrowse and onResolve, which copy what they
 * are given and post it through deliver, so the caller's callbacks run on the executor. In the
 * other direction, resolve and its time-out take the poll's lock before they touch resolves_. The
 * caller holds a small owner object; tasks that start after the implementation is destroyed find
 * their weak pointer empty and do nothing.
 */
#include "platform/mdns/ServiceBrowser.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <map>
#include <mutex>

namespace kst::mdns {
namespace {

struct PollDeleter {
  void operator()(AvahiThreadedPoll* p) const { avahi_threaded_poll_free(p); }
};

bool inSubnet(const uint8_t* address, const uint8_t* base, const uint8_t* mask, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if ((address[i] & mask[i]) != (base[i] & mask[i])) return false;
  return true;
}

// Everything Avahi's thread touches lives here, guarded by the poll's lock;
// tasks posted to the executor hold it weakly, so a late one finds it gone.
class BrowserImpl final : public ServiceBrowser, public std::enable_shared_from_this<BrowserImpl> {
 public:
  BrowserImpl(Callbacks callbacks, Executor& executor)
      : callbacks_(std::move(callbacks)), executor_(executor) {}

  ~BrowserImpl() override { shutdown(); }

  // Builds poll, client and browser before the thread starts, so nothing here needs the lock. A
  // failure returns at once and leaves what was already made to shutdown, which the destructor
  // runs.
  bool start(const std::string& type, const std::string& domain, std::string* error) {
    poll_.reset(avahi_threaded_poll_new());
    if (!poll_) return fail(error, "cannot create the Avahi poll");
    int code = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_.get()), AvahiClientFlags(0),
                               &BrowserImpl::onClient, this, &code);
    if (!client_) return fail(error, std::string("Avahi: ") + avahi_strerror(code));
    browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                         domain.empty() ? nullptr : domain.c_str(),
                                         AvahiLookupFlags(0), &BrowserImpl::onBrowse, this);
    if (!browser_)
      return fail(error, std::string("Avahi: ") + avahi_strerror(avahi_client_errno(client_)));
    if (avahi_threaded_poll_start(poll_.get()) < 0)
      return fail(error, "cannot start Avahi's thread");
    running_ = true;
    return true;
  }

  void resolve(const ServiceKey& key, int64_t timeoutNs, ResolveCallback done) override {
    if (!poll_) return;
    uint64_t id = 0;
    {
      // Held from the creation of the resolver to its entry in resolves_: otherwise Avahi's thread
      // could report before the entry exists, and onResolve would drop the answer.
      Lock lock(*this);
      // The time-out names the resolution by number, not by pointer, since a freed resolver's
      // address may be used again by a later one.
      id = ++lastResolve_;
      AvahiServiceResolver* r =
          avahi_service_resolver_new(client_, key.interfaceIndex, key.protocol, key.name.c_str(),
                                     key.type.c_str(), key.domain.c_str(), AVAHI_PROTO_UNSPEC,
                                     AvahiLookupFlags(0), &BrowserImpl::onResolve, this);
      if (!r) return;
      resolves_[r] = Pending{id, key, std::move(done)};
    }
    std::weak_ptr<BrowserImpl> weak = shared_from_this();
    // The time-out is not cancelled when an answer comes first; expire then finds no entry with
    // this id and does nothing.
    executor_.postAfter(timeoutNs, [weak, id] {
      if (auto self = weak.lock()) self->expire(id);
    });
  }

 private:
  struct Pending {
    uint64_t id = 0;
    ServiceKey key;
    ResolveCallback done;
  };

  // The poll's lock, for calls from the executor (Avahi's own callbacks run
  // with it held and never take it).
  struct Lock {
    // The choice is kept in held_, so the destructor unlocks exactly when the constructor locked.
    explicit Lock(BrowserImpl& b) : b_(b), held_(b.running_) {
      if (held_) avahi_threaded_poll_lock(b_.poll_.get());
    }
    ~Lock() {
      if (held_) avahi_threaded_poll_unlock(b_.poll_.get());
    }
    BrowserImpl& b_;
    bool held_;
  };

  static bool fail(std::string* error, std::string why) {
    if (error) *error = std::move(why);
    return false;
  }

  // Stops the thread first, after which no Avahi callback can run and the rest needs no lock.
  // Resolvers and browser go before the client, because avahi_client_free frees whatever still
  // belongs to it and would leave these pointers dangling; the client goes before the poll it was
  // created on. The null checks let this also clean up after a start that failed halfway.
  void shutdown() {
    if (!poll_) return;
    if (running_) avahi_threaded_poll_stop(poll_.get());
    running_ = false;
    for (auto& [r, pending] : resolves_) avahi_service_resolver_free(r);
    resolves_.clear();
    if (browser_) avahi_service_browser_free(browser_);
    browser_ = nullptr;
    if (client_) avahi_client_free(client_);
    client_ = nullptr;
    poll_.reset();
  }

  // Drops a resolution that is still pending; its `done` is destroyed uncalled. The map is keyed
  // by resolver, so finding the number takes a walk.
  void expire(uint64_t id) {
    Lock lock(*this);
    for (auto it = resolves_.begin(); it != resolves_.end(); ++it) {
      if (it->second.id != id) continue;
      avahi_service_resolver_free(it->first);
      resolves_.erase(it);
      return;
    }
  }

  // `f` must own all it uses, as it may run after the Avahi callback has returned. The strong
  // pointer taken in the task keeps the object alive while `f` runs.
  template <class F>
  void deliver(F f) {
    std::weak_ptr<BrowserImpl> weak = weak_from_this();
    executor_.post([weak, f = std::move(f)] {
      if (auto self = weak.lock()) f(*self);
    });
  }

  static void onClient(AvahiClient*, AvahiClientState, void*) {}

  static void onBrowse(::AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                       AvahiBrowserEvent event, const char* name, const char* type,
                       const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<BrowserImpl*>(userdata);
    if (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE) return;
    // Avahi's strings last only for this callback, so the key takes copies.
    ServiceKey key{interface, protocol, name ? name : "", type ? type : "", domain ? domain : ""};
    const bool found = event == AVAHI_BROWSER_NEW;
    self->deliver([key, found](BrowserImpl& b) {
      const auto& cb = found ? b.callbacks_.found : b.callbacks_.removed;
      if (cb) cb(key);
    });
  }

  static void onResolve(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol,
                        AvahiResolverEvent event, const char*, const char*, const char*,
                        const char* hostName, const AvahiAddress* a, uint16_t port,
                        AvahiStringList*, AvahiLookupResultFlags, void* userdata) {
    auto* self = static_cast<BrowserImpl*>(userdata);
    auto it = self->resolves_.find(r);
    if (it == self->resolves_.end()) return;
    // Moved out first, since erase destroys the entry together with its `done`.
    Pending pending = std::move(it->second);
    self->resolves_.erase(it);
    avahi_service_resolver_free(r);
    // One report per resolution: a failure or a later change reports nothing.
    if (event != AVAHI_RESOLVER_FOUND || !a) return;

    ResolvedService result;
    result.key = pending.key;
    result.hostName = hostName ? hostName : "";
    result.port = port;
    char text[INET6_ADDRSTRLEN] = {0};
    if (a->proto == AVAHI_PROTO_INET) {
      result.family = AF_INET;
      if (!inet_ntop(AF_INET, &a->data.ipv4.address, text, sizeof text)) return;
      result.address = text;
    } else if (a->proto == AVAHI_PROTO_INET6) {
      result.family = AF_INET6;
      if (!inet_ntop(AF_INET6, a->data.ipv6.address, text, sizeof text)) return;
      result.address = text;
    } else {
      return;
    }
    // Must come before the scope is appended: inet_pton does not accept a "%eth0" suffix, and
    // IsOnLink would answer false.
    result.onLink = IsOnLink(result.address, result.family, interface);
    // Tests for fe80::/10: febf passes (bf & c0 is 80), fec0 does not (c0 & c0 is c0).
    const bool linkLocal6 = result.family == AF_INET6 && a->data.ipv6.address[0] == 0xfe &&
                            (a->data.ipv6.address[1] & 0xc0) == 0x80;
    char ifName[IF_NAMESIZE] = {0};
    if (linkLocal6 && if_indextoname(static_cast<unsigned>(interface), ifName))
      result.address += std::string("%") + ifName;
    self->deliver([result, done = std::move(pending.done)](BrowserImpl&) {
      if (done) done(result);
    });
  }

  Callbacks callbacks_;
  Executor& executor_;
  std::unique_ptr<AvahiThreadedPoll, PollDeleter> poll_;
  AvahiClient* client_ = nullptr;
  AvahiServiceBrowser* browser_ = nullptr;
  // Pending resolutions by the handle Avahi passes to onResolve; whoever removes an entry also
  // frees its resolver.
  std::map<AvahiServiceResolver*, Pending> resolves_;
  uint64_t lastResolve_ = 0;
  bool running_ = false;
};

}  // namespace

std::unique_ptr<ServiceBrowser> ServiceBrowser::browse(const std::string& type,
                                                       const std::string& domain,
                                                       Callbacks callbacks, Executor& executor,
                                                       std::string* error) {
  // Shared before start, because deliver needs weak_from_this as soon as Avahi's thread runs.
  auto browser = std::make_shared<BrowserImpl>(std::move(callbacks), executor);
  if (!browser->start(type, domain, error)) return nullptr;
  // Owned through a unique_ptr by the caller; posted tasks hold it weakly.
  struct Owner final : ServiceBrowser {
    explicit Owner(std::shared_ptr<BrowserImpl> b) : b_(std::move(b)) {}
    void resolve(const ServiceKey& key, int64_t timeoutNs, ResolveCallback done) override {
      b_->resolve(key, timeoutNs, std::move(done));
    }
    std::shared_ptr<BrowserImpl> b_;
  };
  return std::make_unique<Owner>(std::move(browser));
}

// Link-local IPv6 is answered before the interface is looked up, so it holds for an unknown index
// too. For other addresses a failed look-up gives false.
bool IsOnLink(const std::string& address, int family, int interfaceIndex) {
  uint8_t wanted[16] = {0};
  if (inet_pton(family, address.c_str(), wanted) != 1) return false;
  if (family == AF_INET6 && wanted[0] == 0xfe && (wanted[1] & 0xc0) == 0x80) return true;
  char ifName[IF_NAMESIZE] = {0};
  // A negative index, such as ServiceKey's default of -1, names no interface; the look-up also
  // fails for one that has since gone.
  if (interfaceIndex < 0 || !if_indextoname(static_cast<unsigned>(interfaceIndex), ifName))
    return false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool onLink = false;
  // An interface may hold several addresses; one matching subnet is enough and ends the loop.
  for (ifaddrs* i = list; i && !onLink; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask || std::strcmp(i->ifa_name, ifName) != 0) continue;
    if (i->ifa_addr->sa_family != family) continue;
    if (family == AF_INET) {
      const auto* base = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
      onLink = inSubnet(wanted, reinterpret_cast<const uint8_t*>(&base->sin_addr),
                        reinterpret_cast<const uint8_t*>(&mask->sin_addr), 4);
    } else {
      const auto* base = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      const auto* mask = reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask);
      onLink = inSubnet(wanted, base->sin6_addr.s6_addr, mask->sin6_addr.s6_addr, 16);
    }
  }
  freeifaddrs(list);
  return onLink;
}

}  // namespace kst::mdns
