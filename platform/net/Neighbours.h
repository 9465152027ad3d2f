// The kernel's neighbour table: which link-layer address an IPv4 address on
// an attached network was last resolved to. One machine that speaks from
// many addresses shows one link-layer address for all of them.
//
// Thread-safe. The look-up never sends anything (it only reads what the
// kernel learnt); resolveLinkLayerAddress asks the kernel to learn.
// Cheap enough to ask per datagram: the table is kept (bounded) and read again
// over rtnetlink at most once a second, hits and misses alike, so an entry
// the kernel learns or changes is seen within about a second. It is the
// table of the network namespace of the thread that reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kst::net {

// "aa:bb:cc:dd:ee:ff" for a resolved entry; none when the kernel holds no
// usable entry (not yet resolved, failed, a routed host) or for anything but
// dotted-decimal IPv4.
std::optional<std::string> linkLayerAddressOf(std::string_view ipv4);

// A host that only multicasts to us is never resolved by the kernel, so its
// many addresses would count as many machines. This sends an empty datagram
// to the discard port (9) of an address on an attached network, which the
// kernel resolves first. At most once per address every kResolveAgainNs and
// kMaxResolvesPerSecond in all, so that a flood of addresses (or of forged
// sources) costs bounded traffic and leaves the kernel's neighbour table
// room (an address nobody owns holds an entry there for seconds, and the
// table is shared by every namespace: 1,024 entries by default); addresses
// asked `first` (a TV the caller knows, a sender heard again naming what it
// named before) have kMaxFirstResolvesPerSecond of their own. When more
// addresses want a second's places than a bound serves, a random sample of
// them is asked (AskRation: one draw an address a second, whatever it sends
// and whenever), so that neither the order nor the number of a flood's
// datagrams decides who is asked. An address on
// none of this namespace's networks (read at most once a second), one of
// its own and a malformed one cost nothing of those bounds and are never
// asked for; any other spends its place before the route look-up that
// tells whether it is a neighbour, so that a flood of new sources costs at
// most the bounds' netlink exchanges a second (rtnetlinkExchanges counts
// them). Answers whether the address is a neighbour that was asked for now
// or within kResolveAgainNs (the kernel may resolve it); false for one not
// drawn this second (`passedOver` then set), which draws again in a later
// second.
inline constexpr int64_t kResolveAgainNs = 10'000'000'000;
inline constexpr size_t kMaxResolvesPerSecond = 64;
inline constexpr size_t kMaxFirstResolvesPerSecond = 64;
bool resolveLinkLayerAddress(std::string_view ipv4, bool first = false, bool* passedOver = nullptr);

// linkLayerAddressOf as the kernel holds it now, asked for this one address
// (not the table read at most once a second); the kept table learns the
// answer. A few times a second at most per address, for a decision that
// waited for the kernel to resolve a sender. `resolving`, when given, is set
// to whether the kernel is still asking for the address (its entry is
// incomplete: no answer yet, and the kernel's requests not all sent).
std::optional<std::string> linkLayerAddressNow(std::string_view ipv4, bool* resolving = nullptr);

// Whether `ipv4` is off the link: no neighbour entry for it, and on none of
// this namespace's networks (read at most once a second), neither loopback
// nor one of its own addresses. Such a sender is reached through a router
// (or forged): it is no machine of the LAN. False for anything but
// dotted-decimal IPv4.
bool isOffLink(std::string_view ipv4);

// linkLayerAddressOf, asking for the address to be resolved where it is not
// known yet (the answer is then seen at a later look-up).
std::optional<std::string> linkLayerAddressResolving(std::string_view ipv4);

}  // namespace kst::net
