#include "KSTNDLNA/UPnP/MachineSearches.h"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "KSTNDLNA/UPnP/NPT_HttpUrl.h"
#include "KSTNDLNA/UPnP/PLT_SsdpNetwork.h"
#include "platform/SecureRandom.h"
#include "platform/net/Neighbours.h"

namespace asio = boost::asio;
using asio::ip::udp;

namespace kst::upnp {

struct MachineSearches::Search {
  // The window runs from the datagram's turn.
  Search(asio::io_context& io, int64_t waitNs, int64_t windowNs)
      : socket(io), timer(io, std::chrono::nanoseconds(waitNs + windowNs)), turn(io) {}
  uint64_t id = 0;
  std::string address;
  udp::endpoint peer;
  std::string request;
  Handlers handlers;
  udp::socket socket;
  asio::steady_timer timer;
  asio::steady_timer turn;  // until the machine's turn, when it is not at once
  udp::endpoint from;
  // One byte more than a datagram may hold, so an oversize one is seen as such.
  std::array<char, kSsdpMaxDatagramBytes + 1> buffer{};
  size_t read = 0;
  std::set<std::string, std::less<>> locations;
  bool ended = false;  // on the io_context
};

std::shared_ptr<MachineSearches> MachineSearches::create(asio::io_context& io, Clock& clock,
                                                         Limits limits,
                                                         std::shared_ptr<MachineRates> rates) {
  if (!rates)
    rates = &clock == &Clock::system() ? MachineRates::app() : std::make_shared<MachineRates>();
  if (!limits.offLink) limits.offLink = &net::isOffLink;
  return std::shared_ptr<MachineSearches>(
      new MachineSearches(io, clock, std::move(limits), std::move(rates)));
}

MachineSearches::MachineSearches(asio::io_context& io, Clock& clock, Limits limits,
                                 std::shared_ptr<MachineRates> rates)
    : io_(io), clock_(clock), limits_(std::move(limits)), rates_(std::move(rates)) {}

MachineSearches::~MachineSearches() { stop(); }

std::string MachineSearches::request(std::string_view target) {
  // The group in HOST, as UPnP 1.0 devices expect of every search: some
  // ignore a search whose HOST names their own address.
  return BuildSsdpSearchRequest(target, kMx);
}

std::optional<MachineSearches::Answer> MachineSearches::readAnswer(std::string_view datagram,
                                                                   std::string_view address) {
  const auto message = ParseSsdpMessage(datagram);
  if (!message || message->isRequest || message->status != 200) return std::nullopt;
  const std::string* location = message->header("location");
  if (!location) return std::nullopt;
  const NPT_HttpUrl url(*location);
  if (!url.IsValid() || url.GetScheme() != "http" || url.GetHost() != address) return std::nullopt;
  Answer answer;
  answer.address = std::string(address);
  answer.location = *location;
  if (const std::string* st = message->header("st")) answer.st = *st;
  if (const std::string* usn = message->header("usn")) answer.usn = *usn;
  answer.leaseSec = LeaseFromCacheControl(message->header("cache-control"));
  return answer;
}

MachineSearches::Verdict MachineSearches::ask(std::string_view address, std::string_view machine,
                                              std::string_view target, Handlers handlers) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address_v4(std::string(address), ec);
  if (ec || ip.is_unspecified() || ip.is_multicast()) return Verdict::kInvalid;
  const std::string key = ip.to_string();
  // A sender beyond a router is no machine of the LAN: never sent a search.
  if (machine == MachineRates::kOffLinkMachine || limits_.offLink(key)) return Verdict::kOffLink;
  std::shared_ptr<Search> search;
  int64_t waitNs = 0;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return Verdict::kInvalid;
    if (addresses_.count(key)) return Verdict::kUnderWay;
    if (searches_.size() >= limits_.maxUnderWay) return Verdict::kFull;
    const int64_t now = clock_.nowNs();
    const auto at = rates_->takeSearch(machine, now);
    if (!at) return Verdict::kRateBound;
    waitNs = *at - now;
    search = std::make_shared<Search>(io_, waitNs, limits_.windowNs);
    search->id = ++lastId_;
    search->address = key;
    search->peer = udp::endpoint(ip, limits_.port);
    search->request = request(target);
    search->handlers = std::move(handlers);
    searches_.emplace(search->id, search);
    addresses_.insert(key);
  }
  std::weak_ptr<MachineSearches> weak = weak_from_this();
  auto send = [weak, search] {
    auto self = weak.lock();
    if (!self || search->ended || !self->isLive(*search)) return;
    boost::system::error_code error;
    search->socket.open(udp::v4(), error);
    // A fresh random port for each search, as the group searches pick theirs.
    const auto port =
        error ? std::nullopt : PickSearchPort(secureRandomUInt32, [&](uint16_t candidate) {
          boost::system::error_code bindError;
          search->socket.bind(udp::endpoint(asio::ip::address_v4::any(), candidate), bindError);
          return !bindError;
        });
    if (port) search->socket.send_to(asio::buffer(search->request), search->peer, 0, error);
    if (!port || error) {
      self->end(search);
      return;
    }
    self->receive(search);
    search->timer.async_wait([weak, search](const boost::system::error_code& timerError) {
      if (timerError == asio::error::operation_aborted) return;
      if (auto self = weak.lock()) self->end(search);
    });
  };
  if (waitNs <= 0) {
    asio::post(io_, std::move(send));
    return Verdict::kAsked;
  }
  // Its datagram waits for the machine's turn (the fetches and checks of
  // both searches take theirs from the same rate).
  asio::post(io_, [search, waitNs, send = std::move(send)]() mutable {
    if (search->ended) return;
    search->turn.expires_after(std::chrono::nanoseconds(waitNs));
    search->turn.async_wait([send = std::move(send)](const boost::system::error_code& error) {
      if (!error) send();
    });
  });
  return Verdict::kAsked;
}

void MachineSearches::receive(const std::shared_ptr<Search>& search) {
  std::weak_ptr<MachineSearches> weak = weak_from_this();
  search->socket.async_receive_from(
      asio::buffer(search->buffer), search->from,
      [weak, search](const boost::system::error_code& error, size_t bytes) {
        auto self = weak.lock();
        if (!self || search->ended) return;
        if (error == asio::error::operation_aborted) return;
        if (error) {
          self->end(search);
          return;
        }
        // Another host's datagram to this port (a forged source can only
        // guess it) is not read as an answer, but counts.
        ++search->read;
        if (bytes <= kSsdpMaxDatagramBytes &&
            search->from.address().to_string() == search->address &&
            search->locations.size() < self->limits_.maxLocations) {
          auto answer = readAnswer({search->buffer.data(), bytes}, search->address);
          if (answer && search->locations.insert(answer->location).second &&
              search->handlers.onAnswer && self->isLive(*search))
            search->handlers.onAnswer(*answer);
        }
        if (search->read >= self->limits_.maxAnswers ||
            search->locations.size() >= self->limits_.maxLocations) {
          self->end(search);
          return;
        }
        self->receive(search);
      });
}

void MachineSearches::end(const std::shared_ptr<Search>& search) {
  if (search->ended) return;
  search->ended = true;
  boost::system::error_code ignored;
  search->timer.cancel();
  search->socket.close(ignored);
  bool live;
  {
    std::lock_guard lock(mutex_);
    live = searches_.erase(search->id) > 0;
    if (live) addresses_.erase(search->address);
    live = live && !stopped_;
  }
  if (live && search->handlers.onEnd) search->handlers.onEnd(search->locations.size());
  // The handlers may hold their owner: dropped here, not with the last callback.
  search->handlers = {};
}

bool MachineSearches::isLive(const Search& search) const {
  // A stop takes its searches out, whatever start comes after it: what they
  // would send or hand back is the stopped run's.
  std::lock_guard lock(mutex_);
  return searches_.count(search.id) > 0;
}

void MachineSearches::stop() {
  std::map<uint64_t, std::shared_ptr<Search>> searches;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    searches.swap(searches_);
    addresses_.clear();
  }
  for (auto& entry : searches)
    asio::post(io_, [search = entry.second] {
      if (search->ended) return;
      search->ended = true;
      boost::system::error_code ignored;
      search->timer.cancel();
      search->turn.cancel();
      search->socket.close(ignored);
      search->handlers = {};
    });
}

void MachineSearches::start() {
  std::lock_guard lock(mutex_);
  stopped_ = false;
}

size_t MachineSearches::underWay() const {
  std::lock_guard lock(mutex_);
  return searches_.size();
}

}  // namespace kst::upnp
