// Peers for SSDP tests inside test namespaces: a plain UDP socket (a fake
// device or a fake control point), a machine that answers searches sent to
// its own address, and a packet capture on one interface.
#pragma once

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "KSTNDLNA/UPnP/PLT_SsdpMessage.h"
#include "platform/Clock.h"

namespace kst::upnp::test {

// A plain UDP peer: a fake device or a fake control point.
class UdpPeer {
 public:
  explicit UdpPeer(uint16_t port = 0, const char* joinOn = nullptr) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (joinOn) {
      ip_mreq m{};
      inet_pton(AF_INET, kSsdpGroupAddress, &m.imr_multiaddr);
      inet_pton(AF_INET, joinOn, &m.imr_interface);
      setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
  }
  ~UdpPeer() { close(fd_); }

  struct Datagram {
    std::string payload;
    std::string from;
    uint16_t fromPort = 0;
    int ttl = -1;
  };

  std::optional<Datagram> receive(int timeoutMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    char buf[9000];
    char control[256];
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd_, &msg, 0);
    if (n < 0) return std::nullopt;
    Datagram d;
    d.payload.assign(buf, static_cast<size_t>(n));
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    d.from = ip;
    d.fromPort = ntohs(from.sin_port);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
        std::memcpy(&d.ttl, CMSG_DATA(c), sizeof(int));
    return d;
  }

  void sendTo(const std::string& payload, const std::string& host, uint16_t port,
              const char* via = nullptr) {
    if (via) {
      in_addr a{};
      inet_pton(AF_INET, via, &a);
      setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &to.sin_addr);
    sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
};

// A machine's SSDP port on an address of its own (bound there, so that its
// answers come from it): each search sent to it is answered, to the
// search's own address and port, with its TV's current location for the
// search's ST; none while it has no TV to name.
class AnsweringMachine {
 public:
  explicit AnsweringMachine(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kSsdpPort);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~AnsweringMachine() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  AnsweringMachine(const AnsweringMachine&) = delete;
  AnsweringMachine& operator=(const AnsweringMachine&) = delete;

  bool ok() const { return bound_; }
  // The TV it names from now on, for `maxAgeSec`; an empty `uuid` leaves
  // searches unanswered.
  void answerWith(const std::string& uuid, const std::string& location, int64_t maxAgeSec = 1800) {
    std::lock_guard lock(mutex_);
    uuid_ = uuid;
    location_ = location;
    maxAgeSec_ = maxAgeSec;
  }
  // Answers the last search it read, now, naming `uuid` at `location`
  // (whatever answerWith says); false when none came yet. The answer is in
  // the searching socket's queue when this returns.
  bool answerLast(const std::string& uuid, const std::string& location) {
    std::string reply;
    sockaddr_in to{};
    {
      std::lock_guard lock(mutex_);
      if (searches_.empty()) return false;
      reply = replyLocked(typeOf(searches_.back()), uuid, location);
      to = lastFrom_;
    }
    return sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(reply.size());
  }
  size_t searches() {
    std::lock_guard lock(mutex_);
    return searches_.size();
  }
  std::string lastSearch() {
    std::lock_guard lock(mutex_);
    return searches_.empty() ? std::string() : searches_.back();
  }
  // When each search came (Clock::system), oldest first.
  std::vector<int64_t> searchTimes() {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[9000];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::string search(buf, static_cast<size_t>(n));
      const std::string type = typeOf(search);
      std::string reply;
      {
        std::lock_guard lock(mutex_);
        if (!uuid_.empty() && !type.empty()) reply = replyLocked(type, uuid_, location_);
        searches_.push_back(std::move(search));
        lastFrom_ = from;
        times_.push_back(Clock::system().nowNs());
      }
      if (!reply.empty())
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  static std::string typeOf(const std::string& search) {
    const size_t st = search.find("\r\nST: ");
    return st == std::string::npos ? ""
                                   : search.substr(st + 6, search.find("\r\n", st + 6) - st - 6);
  }
  std::string replyLocked(const std::string& type, const std::string& uuid,
                          const std::string& location) const {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=" + std::to_string(maxAgeSec_) +
           "\r\nEXT:\r\nLOCATION: " + location + "\r\nST: " + type + "\r\nUSN: uuid:" + uuid +
           "::" + type + "\r\n\r\n";
  }

  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string uuid_, location_;
  int64_t maxAgeSec_ = 1800;
  std::vector<std::string> searches_;
  sockaddr_in lastFrom_{};
  std::vector<int64_t> times_;
  std::thread thread_;
};

// Every IPv4 UDP or TCP packet seen on one interface, in and out, as a
// capture on that interface shows it.
class PacketCapture {
 public:
  struct Packet {
    int protocol;
    int ttl;
    uint16_t srcPort, dstPort;
    std::string dst;
    std::string payload;
  };

  explicit PacketCapture(const char* interface) {
    // ETH_P_ALL: outgoing packets reach only taps of every protocol.
    fd_ = socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_ALL);
    a.sll_ifindex = static_cast<int>(if_nametoindex(interface));
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~PacketCapture() { close(fd_); }

  // Packets read until the interface was quiet for `quietMs`.
  std::vector<Packet> drain(int quietMs = 300) {
    std::vector<Packet> out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, quietMs) <= 0) return out;
      unsigned char buf[9000];
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (from.sll_protocol != htons(ETH_P_IP) ||
          n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr)))
        continue;
      const auto* ip = reinterpret_cast<const iphdr*>(buf);
      const size_t ihl = ip->ihl * 4u;
      size_t headerBytes = 0;
      Packet pk{ip->protocol, ip->ttl, 0, 0, {}, {}};
      if (ip->protocol == IPPROTO_UDP) {
        const auto* udp = reinterpret_cast<const udphdr*>(buf + ihl);
        pk.srcPort = ntohs(udp->source);
        pk.dstPort = ntohs(udp->dest);
        headerBytes = ihl + sizeof(udphdr);
      } else if (ip->protocol == IPPROTO_TCP && n >= static_cast<ssize_t>(ihl + sizeof(tcphdr))) {
        const auto* tcp = reinterpret_cast<const tcphdr*>(buf + ihl);
        pk.srcPort = ntohs(tcp->source);
        pk.dstPort = ntohs(tcp->dest);
        headerBytes = ihl + tcp->doff * 4u;
      } else {
        continue;
      }
      if (headerBytes > static_cast<size_t>(n)) continue;
      char dst[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &ip->daddr, dst, sizeof dst);
      pk.dst = dst;
      pk.payload.assign(reinterpret_cast<const char*>(buf) + headerBytes,
                        static_cast<size_t>(n) - headerBytes);
      out.push_back(std::move(pk));
    }
  }

 private:
  int fd_ = -1;
};

// The SSDP packets (UDP to or from port 1900) of a capture.
inline std::vector<PacketCapture::Packet> SsdpPackets(
    const std::vector<PacketCapture::Packet>& all) {
  std::vector<PacketCapture::Packet> out;
  for (const auto& p : all)
    if (p.protocol == IPPROTO_UDP && (p.srcPort == 1900 || p.dstPort == 1900)) out.push_back(p);
  return out;
}

}  // namespace kst::upnp::test
