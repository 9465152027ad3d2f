// Asking one machine where its devices are. A datagram names a machine to
// ask, never a location to believe: where a search needs to know where a
// machine's devices are (a UUID holder whose known location failed, or
// whose address names another location of the UUID; a machine naming more
// locations than it can be asked), it sends that machine a standard
// M-SEARCH ("HOST: 239.255.255.250:1900", which UPnP 1.0 devices expect even
// sent to their own address; MAN "ssdp:discover", MX 1) from a fresh UDP
// socket on a random port to the machine's own address, port 1900, and
// reads for kWindowNs the answers that come from that address to that
// socket. No other host on a switched network sees that port, so such an
// answer outranks any datagram (the caller offers its location as
// answered). Each answer's LOCATION whose host is the machine's address is
// handed to the caller once.
//
// Bounds: maxUnderWay searches at once and one at a time to an address; a
// machine (the caller's key, DeviceAdmission::machineOf) is asked at most
// once a MachineRates::kSearchIntervalNs after a burst of
// MachineRates::kSearchBurst, and each search is a request in the
// machine's turns (sent when its turn comes): the machine's one record for
// the whole app, so that both searches' asks together keep these bounds; a
// search reads maxAnswers datagrams and hands back maxLocations locations
// at most, then ends. An off-link address (or the off-link senders' machine)
// is never asked.
//
// Threads: ask() and stop() from any thread; the sockets, timers and the
// handlers run on the io_context given (the network thread of the search
// that asks), never with a lock of this object held, so a handler may ask
// again. A handler already running when stop() returns may finish; no other
// is called after, and nothing asked before it is sent after it (a start
// that follows revives none of them). Created as a shared_ptr (its
// searches hold it weakly).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "KSTNDLNA/UPnP/MachineRates.h"
#include "KSTNDLNA/UPnP/PLT_SsdpMessage.h"
#include "platform/Clock.h"

namespace kst::upnp {

class MachineSearches : public std::enable_shared_from_this<MachineSearches> {
 public:
  // Answers to MX 1 come within a second; a loaded TV gets one more.
  static constexpr int64_t kWindowNs = 2 * kNsPerSec;
  static constexpr int kMx = 1;

  struct Limits {
    size_t maxUnderWay = 16;
    size_t maxAnswers = 32;
    size_t maxLocations = 8;
    int64_t windowNs = kWindowNs;
    uint16_t port = kSsdpPort;  // the asked machine's; tests give their peer's
    // Whether an address is off the link (the caller's test; net::isOffLink
    // when none is given).
    std::function<bool(std::string_view ipv4)> offLink;
  };

  // One answer whose LOCATION is on the asked machine.
  struct Answer {
    std::string address;   // the machine asked
    std::string location;  // as the answer gives it
    std::string st, usn;
    int64_t leaseSec = kDefaultLeaseSec;
  };
  struct Handlers {
    std::function<void(const Answer&)> onAnswer;
    // The search ended (window over, bounds reached, or its socket failed);
    // `locations`: how many answers were handed back.
    std::function<void(size_t locations)> onEnd;
  };

  enum class Verdict {
    kAsked,
    kUnderWay,   // a search of that address is under way
    kRateBound,  // the machine was asked as often as its rate allows
    kFull,       // maxUnderWay searches are under way
    kOffLink,    // the address is off the link: no machine to ask
    kInvalid,    // not an IPv4 address, or stopped
  };

  // The machines' turns are taken from `rates`; without it, the app's on
  // the system clock, else one of its own.
  static std::shared_ptr<MachineSearches> create(boost::asio::io_context& io, Clock& clock,
                                                 Limits limits,
                                                 std::shared_ptr<MachineRates> rates = {});
  static std::shared_ptr<MachineSearches> create(boost::asio::io_context& io, Clock& clock) {
    return create(io, clock, Limits{});
  }
  ~MachineSearches();

  // Asks `address` (on `machine`) for `target` (an ST: "upnp:rootdevice", a
  // service type). The handlers are kept only when kAsked.
  Verdict ask(std::string_view address, std::string_view machine, std::string_view target,
              Handlers handlers);
  // Ends every search (one asked and not sent yet is never sent); later
  // asks are refused until start().
  void stop();
  // Takes asks again after a stop.
  void start();
  size_t underWay() const;

  // The datagram sent, byte for byte.
  static std::string request(std::string_view target);
  // What an answer read from `address` gives: a 200 with a LOCATION that is
  // http on `address` itself; none otherwise.
  static std::optional<Answer> readAnswer(std::string_view datagram, std::string_view address);

 private:
  struct Search;
  MachineSearches(boost::asio::io_context& io, Clock& clock, Limits limits,
                  std::shared_ptr<MachineRates> rates);
  // Neither ended nor of a run a stop ended: its search is sent, its answers handed on.
  bool isLive(const Search& search) const;
  void receive(const std::shared_ptr<Search>& search);
  void end(const std::shared_ptr<Search>& search);

  boost::asio::io_context& io_;
  Clock& clock_;
  const Limits limits_;
  const std::shared_ptr<MachineRates> rates_;

  mutable std::mutex mutex_;
  bool stopped_ = false;
  uint64_t lastId_ = 0;
  std::map<uint64_t, std::shared_ptr<Search>> searches_;
  std::set<std::string, std::less<>> addresses_;  // under way
};

}  // namespace kst::upnp
