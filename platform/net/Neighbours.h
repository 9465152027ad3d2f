// The kernel's neighbour table: which link-layer address an IPv4 address on
// an attached network was last resolved to. One machine that speaks from
// many addresses shows one link-layer address for all of them.
//
// Thread-safe; never sends anything (it only reads what the kernel learnt).
// Cheap enough to ask per datagram: the table is kept (bounded) and read again
// over rtnetlink at most once a second, hits and misses alike, so an entry
// the kernel learns or changes is seen within about a second. It is the
// table of the network namespace of the thread that reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kst::net {

// "aa:bb:cc:dd:ee:ff" for a resolved entry; none when the kernel holds no
// usable entry (not yet resolved, failed, a routed host) or for anything but
// dotted-decimal IPv4.
std::optional<std::string> linkLayerAddressOf(std::string_view ipv4);

}  // namespace kst::net
