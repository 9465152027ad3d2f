/*
 * Asks nl80211 about one interface by name, through a generic netlink socket opened for the call
 * and freed on return. The interface query comes first and decides whether there is a result at
 * all; the station query can only add rate and mode. Both callbacks write into the same Collected,
 * and the station callback reads the frequency the interface callback left there, so the order of
 * the two requests matters.
 */
#include "platform/net/Wireless.h"

#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>

#include <memory>

namespace kst::net {
namespace {

struct SocketDeleter {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct MessageDeleter {
  void operator()(nl_msg* m) const { nlmsg_free(m); }
};

struct Collected {
  WirelessInfo info;
  // Kept outside the result: it only serves to tell the older modes apart in onStation.
  int frequencyMHz = 0;
  bool isWireless = false;
};

int onInterface(nl_msg* msg, void* arg) {
  auto* c = static_cast<Collected*>(arg);
  auto* header = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
  nlattr* tb[NL80211_ATTR_MAX + 1] = {};
  nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(header, 0), genlmsg_attrlen(header, 0), nullptr);
  c->isWireless = true;
  // An SSID is a counted run of bytes without a terminator, so it is copied by attribute length.
  if (tb[NL80211_ATTR_SSID])
    c->info.ssid.assign(static_cast<const char*>(nla_data(tb[NL80211_ATTR_SSID])),
                        static_cast<size_t>(nla_len(tb[NL80211_ATTR_SSID])));
  if (tb[NL80211_ATTR_WIPHY_FREQ])
    c->frequencyMHz = static_cast<int>(nla_get_u32(tb[NL80211_ATTR_WIPHY_FREQ]));
  return NL_SKIP;
}

int onStation(nl_msg* msg, void* arg) {
  auto* c = static_cast<Collected*>(arg);
  auto* header = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
  nlattr* tb[NL80211_ATTR_MAX + 1] = {};
  nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(header, 0), genlmsg_attrlen(header, 0), nullptr);
  if (!tb[NL80211_ATTR_STA_INFO]) return NL_SKIP;
  nlattr* station[NL80211_STA_INFO_MAX + 1] = {};
  // Without a transmit bitrate there is nothing to derive, so rate and mode keep their earlier
  // values.
  if (nla_parse_nested(station, NL80211_STA_INFO_MAX, tb[NL80211_ATTR_STA_INFO], nullptr) != 0 ||
      !station[NL80211_STA_INFO_TX_BITRATE])
    return NL_SKIP;
  nlattr* rate[NL80211_RATE_INFO_MAX + 1] = {};
  if (nla_parse_nested(rate, NL80211_RATE_INFO_MAX, station[NL80211_STA_INFO_TX_BITRATE],
                       nullptr) != 0)
    return NL_SKIP;
  // Both in units of 100 kbit/s.
  if (rate[NL80211_RATE_INFO_BITRATE32])
    c->info.rateMbps = static_cast<int>(nla_get_u32(rate[NL80211_RATE_INFO_BITRATE32]) / 10);
  else if (rate[NL80211_RATE_INFO_BITRATE])
    c->info.rateMbps = nla_get_u16(rate[NL80211_RATE_INFO_BITRATE]) / 10;
  // The newest kind of MCS index present names the mode. Without one, band and rate decide: 5180
  // MHz gives 1, 2437 MHz at 54 Mbps gives 3, and 2437 MHz at 11 Mbps gives 2. An unknown
  // frequency leaves 0.
  if (rate[NL80211_RATE_INFO_HE_MCS])
    c->info.phyMode = 6;
  else if (rate[NL80211_RATE_INFO_VHT_MCS])
    c->info.phyMode = 5;
  else if (rate[NL80211_RATE_INFO_MCS])
    c->info.phyMode = 4;
  else if (c->frequencyMHz >= 5000)
    c->info.phyMode = 1;
  else if (c->frequencyMHz > 0)
    c->info.phyMode = c->info.rateMbps > 11 ? 3 : 2;
  return NL_SKIP;
}

bool request(nl_sock* sock, int family, uint8_t command, int flags, unsigned index,
             nl_recvmsg_msg_cb_t callback, Collected* c) {
  std::unique_ptr<nl_msg, MessageDeleter> msg(nlmsg_alloc());
  if (!msg) return false;
  if (!genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, flags, command, 0))
    return false;
  nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, index);
  // Replaces the callback of the previous request, so each request on the shared socket has its
  // own parser.
  if (nl_socket_modify_cb(sock, NL_CB_VALID, NL_CB_CUSTOM, callback, c) < 0) return false;
  if (nl_send_auto(sock, msg.get()) < 0) return false;
  return nl_recvmsgs_default(sock) >= 0;
}

}  // namespace

std::optional<WirelessInfo> wirelessInfo(const std::string& interface) {
  const unsigned index = if_nametoindex(interface.c_str());
  if (index == 0) return std::nullopt;
  std::unique_ptr<nl_sock, SocketDeleter> sock(nl_socket_alloc());
  if (!sock || genl_connect(sock.get()) != 0) return std::nullopt;
  const int family = genl_ctrl_resolve(sock.get(), "nl80211");
  if (family < 0) return std::nullopt;
  Collected c;
  if (!request(sock.get(), family, NL80211_CMD_GET_INTERFACE, 0, index, onInterface, &c) ||
      !c.isWireless)
    return std::nullopt;
  // The outcome is ignored on purpose: if this request fails, the SSID is still returned, with
  // rate and mode left at 0.
  request(sock.get(), family, NL80211_CMD_GET_STATION, NLM_F_DUMP, index, onStation, &c);
  return c.info;
}

}  // namespace kst::net
