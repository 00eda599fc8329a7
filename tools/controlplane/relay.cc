/*
 * Relays TCP connections over blocking sockets, with one thread for each. The acceptor pairs a
 * client with a new connection to the target port and starts Forward, which polls both sockets and
 * copies whatever arrives. Freeze and CloseFrozen only set atomic flags, which Forward reads on
 * its next pass. The destructor makes the eventfd that all these threads poll readable, then joins
 * the acceptor before the connection threads, so that no connection can be added meanwhile.
 */
#include "controlplane/relay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <mutex>
#include <thread>

namespace varnok::controlplane {

struct Relay::Impl {
  int listen_fd = -1;
  int wake_fd = -1;  // readable once the relay goes
  int target_port = 0;
  int port = 0;

  // Kept in a std::list because its thread holds a reference to it, and list elements stay in
  // place while others come and go.
  struct Conn {
    int client = -1, server = -1;
    std::atomic<bool> frozen{false};
    std::atomic<bool> closing{false};
    std::atomic<bool> done{false};  // the thread has closed both sockets
    std::thread thread;
  };
  mutable std::mutex mu;
  std::list<Conn> conns;  // guarded by mu
  size_t accepted = 0;    // guarded by mu
  std::thread acceptor;

  void Accept();
  void Forward(Conn& c);
};

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Copies what `from` has to `to`; false when `from` ended or either failed.
bool Pass(int from, int to) {
  char buf[16384];
  ssize_t n = ::read(from, buf, sizeof buf);
  // Zero means the end of the stream. An interrupted or empty read counts as success, so the
  // caller just polls again.
  if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
  // A write may take only a part: if 6000 of 10000 bytes go, the next turn sends 4000 from offset
  // 6000.
  for (ssize_t off = 0; off < n;) {
    ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += w;
  }
  return true;
}

}  // namespace

void Relay::Impl::Accept() {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(target_port);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    std::lock_guard lock(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      // The thread sets done as its last step, so this join hardly waits. Ended connections stay
      // listed until another one is accepted.
      if (it->done.load()) {
        it->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    Conn& c = conns.emplace_back();
    c.client = client;
    c.server = server;
    ++accepted;
    c.thread = std::thread([this, &c] { Forward(c); });
  }
}

void Relay::Impl::Forward(Conn& c) {
  for (;;) {
    if (c.closing.load()) break;
    // poll ignores a negative descriptor and reports no events for it, so a frozen connection
    // waits on wake_fd alone.
    const bool frozen = c.frozen.load();
    // A frozen connection reads nothing until it is closed or the relay goes.
    pollfd fds[3] = {{wake_fd, POLLIN, 0}, {frozen ? -1 : c.client, POLLIN, 0}, {frozen ? -1 : c.server, POLLIN, 0}};
    // Setting a flag does not wake poll; the 100 ms timeout is what lets an idle thread notice it.
    if (::poll(fds, 3, 100) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    // Freeze may have come while poll waited, so the flag is read again before any bytes pass.
    if (c.frozen.load()) continue;
    if (fds[1].revents != 0 && !Pass(c.client, c.server)) break;
    if (fds[2].revents != 0 && !Pass(c.server, c.client)) break;
  }
  ::close(c.client);
  ::close(c.server);
  c.done = true;
}

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<Relay>> Relay::Start(int target_port, int listen_port) {
  auto impl = std::make_unique<Impl>();
  impl->target_port = target_port;
  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return base::Err(base::Error::FromErrno(errno));
  int one = 1;
  ::setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(listen_port);
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl->listen_fd, 64) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(impl->listen_fd);
    return base::Err(base::Errorf("relay: listen on port {}: {}", listen_port, base::Error::FromErrno(e)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket, since with listen_port 0 the kernel chose the port.
  impl->port = ntohs(addr.sin_port);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->Accept(); });
  return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

Relay::~Relay() {
  // Nobody reads the eventfd, so this one write keeps it readable for every thread.
  uint64_t one = 1;
  (void)::write(impl_->wake_fd, &one, sizeof one);
  impl_->acceptor.join();
  std::list<Impl::Conn> conns;
  {
    std::lock_guard lock(impl_->mu);
    // Swapping lists does not move their elements, so the references held by running threads stay
    // valid.
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) c.thread.join();
  ::close(impl_->listen_fd);
  ::close(impl_->wake_fd);
}

int Relay::port() const { return impl_->port; }

size_t Relay::Freeze() {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (auto& c : impl_->conns) {
    if (!c.frozen.exchange(true)) ++n;
  }
  return n;
}

size_t Relay::CloseFrozen() {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (auto& c : impl_->conns) {
    // Only marks the connection; its own thread closes the sockets, possibly after this returns.
    // Ones marked earlier are not counted again.
    if (c.frozen.load() && !c.closing.exchange(true)) ++n;
  }
  return n;
}

size_t Relay::Accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

}  // namespace varnok::controlplane
