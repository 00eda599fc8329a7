// Loopback ports for a test that hands a port to another process (the
// agent), which binds it itself.
//
// A port from bind(0), closed and handed on, comes from the kernel's
// ephemeral range, which every other bind(0) and every outgoing connection
// on the machine draws from: before the agent binds it, another test's
// connection or another test's bind(0) may take it, and the agent then
// fails to listen while the test talks to whoever holds the port. These
// ports are drawn at random below that range and are free on 127.0.0.1
// when drawn; nothing else on the machine picks ports there by itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <vector>

namespace varnok::testutil {

// `n` distinct loopback ports, each free when drawn (empty if none could
// be found, which a bounded number of draws makes all but impossible).
inline std::vector<int> FreePorts(size_t n) {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int first = std::min(10000, low / 2);
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(first, low - 1);
  std::vector<int> ports;
  for (int draw = 0; draw < 1000 && ports.size() < n; ++draw) {
    const int port = pick(rng);
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) ports.push_back(port);
  }
  if (ports.size() < n) ports.clear();
  return ports;
}

inline int FreePort() {
  std::vector<int> ports = FreePorts(1);
  return ports.empty() ? 0 : ports[0];
}

}  // namespace varnok::testutil
