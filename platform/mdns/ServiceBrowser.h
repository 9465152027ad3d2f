// Browsing for a DNS-SD service type and resolving what is found, on the
// local mDNS daemon (Avahi). Every callback and time-out runs on the executor
// given at creation (the main queue in the library), never on Avahi's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Executor.h"

namespace kst::mdns {

// One service instance as the daemon reported it: the key to resolve it with.
struct ServiceKey {
  int interfaceIndex = -1;
  int protocol = -1;  // the mDNS transport it was seen on (Avahi's protocol)
  std::string name;   // instance name, e.g. "Living Room"
  std::string type;
  std::string domain;

  bool operator==(const ServiceKey&) const = default;
};

struct ResolvedService {
  ServiceKey key;
  std::string hostName;
  int family = 0;       // AF_INET or AF_INET6
  std::string address;  // textual; a link-local IPv6 address carries "%<interface>"
  uint16_t port = 0;    // host byte order
  // The address lies in a subnet of the interface it was seen on (link-local
  // IPv6 always does). Anything else is not a neighbour we may talk to.
  bool onLink = false;
};

class ServiceBrowser {
 public:
  struct Callbacks {
    std::function<void(const ServiceKey&)> found;
    std::function<void(const ServiceKey&)> removed;
  };
  using ResolveCallback = std::function<void(const ResolvedService&)>;

  // Browses `type` in `domain` ("" for the default domains). Null, with the
  // reason in `error`, when the daemon cannot be reached.
  static std::unique_ptr<ServiceBrowser> browse(const std::string& type, const std::string& domain,
                                                Callbacks callbacks, Executor& executor,
                                                std::string* error = nullptr);

  // Stops browsing and every resolution; no callback runs afterwards. Call it
  // on the executor's thread or any other thread except Avahi's.
  virtual ~ServiceBrowser() = default;

  // Resolves a found service once: `done` gets the first address the daemon
  // reports; nothing is reported when it fails or `timeoutNs` passes first.
  virtual void resolve(const ServiceKey& key, int64_t timeoutNs, ResolveCallback done) = 0;
};

// Whether `address` (textual IPv4 or IPv6, without scope) lies in a subnet of
// an address the interface `interfaceIndex` holds now; link-local IPv6 is
// always on-link.
bool IsOnLink(const std::string& address, int family, int interfaceIndex);

}  // namespace kst::mdns
