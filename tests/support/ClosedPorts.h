// Ports of a local address that nothing listens on, for tests whose
// datagrams name closed ports: each is taken by a socket of its own, then
// let go, so a connection there is refused at once.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kst::test {

// Up to `n` ports of `address` (fewer when a bind fails).
inline std::vector<unsigned short> ClosedPorts(const std::string& address, size_t n) {
  std::vector<int> sockets;
  std::vector<unsigned short> ports;
  for (size_t i = 0; i < n; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) continue;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      ::close(fd);
      continue;
    }
    sockets.push_back(fd);
    ports.push_back(ntohs(sa.sin_port));
  }
  for (int fd : sockets) ::close(fd);
  return ports;
}

}  // namespace kst::test
