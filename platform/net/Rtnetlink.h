// One request to the kernel over rtnetlink and its answer, shared by the
// route and neighbour look-ups.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>

namespace kst::net {

// Sends `request` (its header's nlmsg_len bytes) and hands each message of
// the answer to `onMessage` until it returns false, the answer ends
// (NLMSG_DONE of a dump; the first read otherwise) or a read fails. False
// when the socket, the send or a read failed; a read waits at most a second.
bool rtnetlinkExchange(const nlmsghdr& request,
                       const std::function<bool(const nlmsghdr& message)>& onMessage);

// How many exchanges this process has begun (each a socket of its own), so
// that what a caller's bounds let the network cost can be counted.
uint64_t rtnetlinkExchanges();

}  // namespace kst::net
