// Ports of a local address that nothing listens on, for tests whose
// datagrams name closed ports, so a connection there is refused at once.
// They lie below the range the kernel hands to sockets that bind port 0, so
// no server a test starts later (a TV restarting "on a new port") takes one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace kst::test {

// Up to `n` ports of `address` (fewer when too few are free), from the one
// below the kernel's ephemeral range downwards, each free at the call.
inline std::vector<unsigned short> ClosedPorts(const std::string& address, size_t n) {
  int ephemeralLow = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &ephemeralLow) != 1) ephemeralLow = 32768;
    std::fclose(f);
  }
  std::vector<unsigned short> ports;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return ports;
  for (int port = ephemeralLow - 1; port >= 1024 && ports.size() < n; --port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sa.sin_port = htons(static_cast<unsigned short>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
      ports.push_back(static_cast<unsigned short>(port));
    ::close(fd);
  }
  return ports;
}

}  // namespace kst::test
