/*
 * Finds the IPv4 address this machine uses on its local network, keeps it current and announces
 * changes. start() runs one update on the caller's thread; a netlink watch and two timers then
 * repeat the work on the network thread. An update copies the stored addresses, runs
 * searchAddress() over the interfaces, stores a new result and hands back the notifications for
 * updateAddress() to send. updateMutex_ keeps whole updates apart, while mutex_ is held just for
 * short reads and writes of the stored strings. timers_ has no lock, so it is touched only in
 * handlers posted to the network context.
 */
#include "KSTNCommon/KSTNNetworking.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>

#include "KSTNCommon/KSTNLog.h"
#include "KSTNCommon/KSTNReachability.h"
#include "platform/NotificationCenter.h"
#include "platform/Settings.h"
#include "platform/StringFormat.h"
#include "platform/Thread.h"
#include "platform/net/Routes.h"
#include "platform/net/Wireless.h"

namespace kst {
namespace {

namespace asio = boost::asio;

bool hasPrefix(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
bool isSelfAssigned(const std::string& address) { return hasPrefix(address, "169.254"); }

struct NetworkThread {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
  std::mutex mutex;
  std::condition_variable published;
  std::optional<std::thread::id> id;

  // The members are built before this body runs, so the detached thread can use them at once. It
  // holds a bare this, which stays valid because the object is never deleted.
  NetworkThread() {
    KSTNLog(nullptr, "Starting the network thread");
    std::thread([this] {
      setCurrentThreadName(KSTNNetworking::kThreadName);
      {
        std::lock_guard lock(mutex);
        id = std::this_thread::get_id();
      }
      published.notify_all();
      KSTNLog(nullptr,
              std::string("Network Thread started (") + KSTNNetworking::kThreadLabel + ")");
      // The work guard keeps it running for the life of the process.
      for (;;) {
        // run() comes back if something stops the context, and would then return at once each
        // time; restart() clears that state.
        context.run();
        context.restart();
      }
    }).detach();
  }

  std::thread::id waitForId() {
    std::unique_lock lock(mutex);
    published.wait(lock, [&] { return id.has_value(); });
    return *id;
  }
};

NetworkThread& networkThreadState() {
  static auto* t = new NetworkThread;  // lives for the process
  return *t;
}

}  // namespace

struct KSTNNetworking::Timers {
  explicit Timers(asio::io_context& io) : addressCheck(io), informationLog(io) {}
  asio::steady_timer addressCheck, informationLog;
  // cancel() cannot recall a handler that is already queued with success, so the handlers test
  // this flag too.
  bool stopped = false;
};

KSTNNetworking& KSTNNetworking::instance() {
  static auto* n = new KSTNNetworking;  // never destroyed
  return *n;
}

KSTNNetworking::KSTNNetworking() : wifiReachability_(KSTNReachability::reachabilityForLocalWiFi()) {
  networkThreadState();
}

std::thread::id KSTNNetworking::networkThread() { return networkThreadState().waitForId(); }

asio::io_context& KSTNNetworking::networkRunLoop() {
  networkThreadState().waitForId();
  return networkThreadState().context;
}

// Does not wait for the thread's id: work posted early stays queued until the thread enters run().
asio::io_context& KSTNNetworking::networkContext() { return networkThreadState().context; }

// ---- the address search ----

std::vector<net::InterfaceAddress> KSTNNetworking::candidates(
    const std::vector<net::InterfaceAddress>& interfaces, const std::string& wanted,
    const std::optional<std::string>& defaultRoute) {
  auto qualifies = [](const net::InterfaceAddress& ia) {
    return ia.up && !ia.loopback && !ia.pointToPoint;
  };
  std::vector<std::string> order;
  auto addName = [&](const std::string& name) {
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  };
  // A wanted name that matches no interface gives an empty result, with no fall-back to the
  // others.
  if (!wanted.empty()) {
    addName(wanted);
  } else {
    // With eth0 and wlan0 listed and the default route on wlan0, the order is wlan0, eth0; the
    // second mention of wlan0 is dropped. The default-route interface is taken whatever its name,
    // so br0 can enter here but not through the prefixes below.
    if (defaultRoute) addName(*defaultRoute);
    for (const auto& ia : interfaces)
      if (hasPrefix(ia.name, "en") || hasPrefix(ia.name, "eth") || hasPrefix(ia.name, "wl"))
        addName(ia.name);
  }
  std::vector<net::InterfaceAddress> out;
  for (const auto& name : order)
    for (const auto& ia : interfaces)
      if (ia.name == name && qualifies(ia)) out.push_back(ia);
  return out;
}

KSTNNetworking::SearchResult KSTNNetworking::searchAddress(
    const std::vector<net::InterfaceAddress>& interfaces, const std::string& wanted,
    const std::optional<std::string>& defaultRoute, const std::optional<std::string>& stored,
    const std::function<std::optional<std::string>(const std::string&)>& ssid) {
  SearchResult r;
  for (const auto& c : candidates(interfaces, wanted, defaultRoute)) {
    // An address already stored is not logged again and costs no SSID query, which keeps the
    // one-second check quiet. With nothing stored, every address counts as different.
    if (c.ipv4 != stored) {
      auto name = ssid ? ssid(c.name) : std::nullopt;
      r.logLines.push_back(
          name ? strprintf("Found WiFi network interface %s with ip %s network SSID \"%s\"",
                           c.name.c_str(), c.ipv4.c_str(), name->c_str())
               : strprintf("Found Wired ethernet network interface \"%s\" with ip \"%s\"",
                           c.name.c_str(), c.ipv4.c_str()));
    }
    if (isSelfAssigned(c.ipv4)) {
      r.logLines.push_back(
          strprintf("Found WiFi network interface %s with self assigned ip %s. Skipping....",
                    c.name.c_str(), c.ipv4.c_str()));
      continue;
    }
    r.found = Candidate{c.name, c.ipv4};
    break;
  }
  for (const auto& ia : interfaces)
    if (ia.up && ia.pointToPoint && hasPrefix(ia.name, "pdp_")) {
      r.cellular = Candidate{ia.name, ia.ipv4};
      break;
    }
  return r;
}

const char* KSTNNetworking::physicalModeName(int mode) {
  switch (mode) {
    case 1:
      return "802.11a";
    case 2:
      return "802.11b";
    case 3:
      return "802.11g";
    case 4:
      return "802.11n";
    case 5:
      return "802.11ac";
    default:
      return "?unknown mode?";
  }
}

// ---- the address update ----

void KSTNNetworking::updateAddress(Delivery delivery) {
  std::vector<Notification> out;
  {
    std::lock_guard lock(updateMutex_);
    out = updateAddressLocked();
    // Posted in the order of the updates.
    if (delivery == Delivery::kMainQueue)
      for (auto& n : out) NotificationCenter::defaultCenter().post(std::move(n));
  }
  // Handlers run here with the lock released, so a slow one does not hold up an update on another
  // thread.
  if (delivery == Delivery::kHere)
    for (const auto& n : out) NotificationCenter::defaultCenter().deliver(n);
}

// The caller holds updateMutex_. The stored addresses are written nowhere else, so the snapshot
// stays true through the search even though mutex_ is released, and readers are not blocked while
// the system is queried.
std::vector<Notification> KSTNNetworking::updateAddressLocked() {
  std::optional<std::string> stored, storedCell;
  {
    std::lock_guard lock(mutex_);
    stored = wifiIPAddress_;
    storedCell = cellIPAdress_;
  }
  auto r =
      searchAddress(net::ipv4Interfaces(), Settings::standard().getString(kInterfaceSettingKey, ""),
                    net::defaultRouteInterface(), stored,
                    [this](const std::string& interface) { return fetchSSIDInfo(interface); });
  for (const auto& line : r.logLines) KSTNLog(this, line);
  if (r.cellular && r.cellular->address != storedCell) {
    KSTNLog(this, "Found cellular network with ip " + r.cellular->address);
    std::lock_guard lock(mutex_);
    cellIPAdress_ = r.cellular->address;
  }

  std::vector<Notification> out;
  if (r.found) {
    if (r.found->address != stored) {
      {
        std::lock_guard lock(mutex_);
        wifiIPAddress_ = r.found->address;
        interface_ = r.found->interface;
      }
      out.push_back({kAddressChangedNotification, this, {}});
    }
    setAvailability(true, out);
  } else {
    // The old address stays stored, so when the same one returns the comparison above sees no
    // change and setAvailability() has to report it.
    setAvailability(false, out);
  }
  return out;
}

// Reports only a flip, so repeated checks with the same outcome are silent, as is a first search
// that finds nothing. A first success gives the list address, address, availability; a lost
// address that comes back unchanged gives address, availability.
void KSTNNetworking::setAvailability(bool available, std::vector<Notification>& out) {
  if (available == wifiAvailable_) return;
  out.push_back({kAddressChangedNotification, this, {}});
  wifiAvailable_ = available;
  out.push_back({kAvailabilityChangedNotification, this, {}});
}

// ---- the information log ----

std::optional<std::string> KSTNNetworking::fetchSSIDInfo(const std::string& interface) {
  // An Internet reachability object gets either no flags or kReachable alone, so its status is
  // never kReachableDirect and this test means that a default route exists.
  if (KSTNReachability::reachabilityForInternetConnection()->currentReachabilityStatus() !=
      KSTNReachability::kReachableStatus)
    return std::nullopt;
  auto info = net::wirelessInfo(interface);
  if (!info || info->ssid.empty()) return std::nullopt;
  return info->ssid;
}

// Returns "not found", an empty string for the wired case, or the mode name. A missing interface
// name, no wireless data or a rate of 0 all lead to the wired case.
std::string KSTNNetworking::logNetworkInformation() {
  if (KSTNReachability::reachabilityForInternetConnection()->currentReachabilityStatus() !=
      KSTNReachability::kReachableStatus) {
    KSTNLog(this, "Connection not found");
    return "not found";
  }
  auto interface = interfaceName();
  auto wireless = interface ? net::wirelessInfo(*interface) : std::nullopt;
  if (!wireless || wireless->rateMbps == 0) {
    KSTNLog(this, "Found ethernet network interface ");
    logEthernetDetails();
    return "";
  }
  const char* mode = physicalModeName(wireless->phyMode);
  KSTNLogf(this,
           "Found WiFi network interface with transmission rate %d Mbps, physical mode \"%s\" "
           "SSID \"%s\"",
           wireless->rateMbps, mode, wireless->ssid.c_str());
  return mode;
}

void KSTNNetworking::logEthernetDetails() {
  for (const auto& c :
       candidates(net::ipv4Interfaces(), Settings::standard().getString(kInterfaceSettingKey, ""),
                  net::defaultRouteInterface())) {
    if (isSelfAssigned(c.ipv4)) {
      KSTNLogf(this,
               "Found Wired network interface %s with self assigned ipAddress %s. Skipping....",
               c.name.c_str(), c.ipv4.c_str());
      continue;
    }
    // Numeric only: a name look-up would send DNS traffic from the network
    // thread and could hold it for the resolver's time-outs.
    char host[NI_MAXHOST] = {0};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // If the text does not parse, sin_addr stays zero and the logged hostname is 0.0.0.0.
    if (auto a = net::parseIPv4(c.ipv4)) sa.sin_addr = *a;
    const int rc = getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host,
                               nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) KSTNLogf(this, "error in getnameinfo: %d\n", rc);
    KSTNLogf(this,
             "Found Wired ethernet network interface \"%s\" with ipAddress \"%s\" network "
             "hostname \"%s\"",
             c.name.c_str(), c.ipv4.c_str(), host);
    return;
  }
}

// ---- start and stop ----

void KSTNNetworking::start() {
  if (started_.exchange(true)) return;
  updateAddress(Delivery::kHere);
  logNetworkInformation();
  // Set before startNotifier(), which wraps the current handler; setting it later would replace
  // the wrapper and with it the change notification.
  wifiReachability_->setChangeHandler([this] { reachabilityChanged(); });
  wifiReachability_->startNotifier();
  armTimers();
}

void KSTNNetworking::stop() {
  // Clearing started_ first makes an armTimers() handler that is still queued return without
  // creating timers.
  if (!started_.exchange(false)) return;
  wifiReachability_->stopNotifier();
  asio::post(networkContext(), [this] {
    if (!timers_) return;
    timers_->stopped = true;
    timers_->addressCheck.cancel();
    timers_->informationLog.cancel();
    // Waiting handlers hold their own reference, so the timers outlive this reset until those
    // handlers have run; a later start() builds new ones.
    timers_.reset();
  });
}

void KSTNNetworking::armTimers() {
  asio::post(networkContext(), [this] {
    if (timers_ || !started_) return;
    timers_ = std::make_shared<Timers>(networkContext());
    // Each timer keeps its cadence from the previous deadline.
    auto arm = [](auto self, std::shared_ptr<Timers> t, asio::steady_timer& timer,
                  std::chrono::milliseconds interval, std::function<void()> tick) -> void {
      // A tick due at 1000 ms that runs until 3500 is followed at once by those for 2000 and 3000,
      // then by 4000 on time.
      timer.expires_at(timer.expiry() + interval);
      timer.async_wait([self, t, &timer, interval, tick](boost::system::error_code ec) {
        if (ec || t->stopped) return;
        tick();
        self(self, t, timer, interval, tick);
      });
    };
    // The base is now and arm() adds the interval, so the first ticks come after 1 s and 30 s;
    // start() has already done the first round.
    auto now = asio::steady_timer::clock_type::now();
    timers_->addressCheck.expires_at(now);
    timers_->informationLog.expires_at(now);
    arm(arm, timers_, timers_->addressCheck, std::chrono::milliseconds(kAddressCheckIntervalMs),
        [this] { updateAddress(Delivery::kMainQueue); });
    arm(arm, timers_, timers_->informationLog, std::chrono::milliseconds(kInformationLogIntervalMs),
        [this] { logNetworkInformation(); });
  });
}

void KSTNNetworking::reachabilityChanged() {
  updateAddress(Delivery::kMainQueue);
  logNetworkInformation();
}

// ---- queries ----

std::optional<std::string> KSTNNetworking::wifiIPAddress() {
  {
    std::lock_guard lock(mutex_);
    if (override_) return override_;
    if (wifiIPAddress_) return wifiIPAddress_;
  }
  // mutex_ is not recursive and the update takes it, hence the closed scope above. While no
  // address is stored, each call repeats the whole search on its own thread, and can still return
  // empty.
  updateAddress(Delivery::kMainQueue);
  logNetworkInformation();
  std::lock_guard lock(mutex_);
  return wifiIPAddress_;
}

std::optional<std::string> KSTNNetworking::interfaceName() const {
  std::lock_guard lock(mutex_);
  return interface_;
}

std::optional<std::string> KSTNNetworking::cellIPAdress() const {
  std::lock_guard lock(mutex_);
  return cellIPAdress_;
}

// Only wifiIPAddress() looks at the override: no notification is sent, and wifiAvailable() and
// interfaceName() keep reporting what the search found.
void KSTNNetworking::setAddressOverride(std::optional<std::string> address) {
  std::lock_guard lock(mutex_);
  override_ = std::move(address);
}

}  // namespace kst
