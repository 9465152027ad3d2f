#include "platform/net/Rtnetlink.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

namespace kst::net {
namespace {

std::atomic<uint64_t> exchanges{0};

}  // namespace

uint64_t rtnetlinkExchanges() { return exchanges.load(std::memory_order_relaxed); }

bool rtnetlinkExchange(const nlmsghdr& request,
                       const std::function<bool(const nlmsghdr& message)>& onMessage) {
  exchanges.fetch_add(1, std::memory_order_relaxed);
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  // The kernel answers at once; the limit only guards against a lost answer.
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, request.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    ::close(fd);
    return false;
  }
  const bool dump = (request.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
  bool ok = true;
  alignas(nlmsghdr) char buffer[32768];
  for (bool more = true; more;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    more = dump;
    int remaining = static_cast<int>(n);
    // NLMSG_OK compares the header's unsigned length with this signed count
    // (signed so that NLMSG_NEXT cannot wrap it); clang warns inside the macro.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, remaining);
         h = NLMSG_NEXT(h, remaining)) {
#pragma GCC diagnostic pop
      if (h->nlmsg_type == NLMSG_DONE || !onMessage(*h)) {
        more = false;
        break;
      }
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace kst::net
