#pragma once
// A loopback TCP port for a server that a test starts a little later (the console binary,
// nginx). It is free when picked and lies below the kernel's ephemeral range, so nothing the
// system hands out meanwhile (a listener on port 0 in a test running beside this one, the
// local end of any outgoing connection) can take it; only another caller picking the same
// one of thousands of ports at about the same moment could.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace vost::testing {

namespace ports_detail {

// Binds a socket to 127.0.0.1:port (any port when 0) and gives the port bound, or 0.
inline int bind_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  int bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    bound = ntohs(sa.sin_port);
  ::close(fd);
  return bound;
}

}  // namespace ports_detail

inline int free_loopback_port() {
  int ephemeral = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral;
  const int high = (ephemeral > 0 ? ephemeral : 32768) - 1;
  const int low = std::max(10000, high - 12000);
  if (high - low >= 1000) {
    static thread_local std::mt19937 gen(std::random_device{}());
    std::uniform_int_distribution<int> pick(low, high);
    for (int attempt = 0; attempt < 100; ++attempt)
      if (int port = ports_detail::bind_loopback(pick(gen)); port != 0) return port;
  }
  return ports_detail::bind_loopback(0);  // no room below the ephemeral range
}

}  // namespace vost::testing
