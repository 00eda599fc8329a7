// A TCP relay on loopback in front of the control plane, for trying what a
// dead path does to the agent.
//
// Every connection accepted on `port()` is forwarded byte for byte to the
// target port. `Freeze` stops forwarding on every connection open at that
// moment, without closing it: nothing more passes either way, and neither
// side hears of it (what a NAT that forgot its mapping, a mobile link or a
// crashed middlebox does). Connections accepted later are relayed as usual.
//
// Threads: one accepting, one per connection; every method is safe from any
// thread. The destructor closes everything and joins them.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace varnok::controlplane {

class Relay {
 public:
  // Listens on 127.0.0.1:`listen_port` (0: an ephemeral port) and relays to
  // 127.0.0.1:`target_port`.
  static base::Result<std::unique_ptr<Relay>> Start(int target_port, int listen_port = 0);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const;
  // Freezes the connections open now; returns how many.
  size_t Freeze();
  // Closes the frozen connections (both sides hear of it at last); returns
  // how many.
  size_t CloseFrozen();
  // Connections accepted so far.
  size_t Accepted() const;

  struct Impl;

 private:
  explicit Relay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnok::controlplane
