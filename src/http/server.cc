#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.h"
#include "base/select.h"

namespace varnok::http {

using base::Error;
using Steady = std::chrono::steady_clock;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// RFC 7230 token characters (method and header names).
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated header value holds `token`.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (EqualFold(TrimSpace(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return {};
  }
}

std::string HTTPDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

int Millis(Steady::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  if (ms > 1000 * 1000 * 1000) return 1000 * 1000 * 1000;
  // Round up so that a wait never ends just before its deadline.
  return static_cast<int>(ms) + 1;
}

void CloseFD(int fd) {
  if (fd >= 0) ::close(fd);
}

constexpr auto kIdleYieldGrace = std::chrono::milliseconds(250);

// Why a connection stops being served.
enum class ReadResult { kOK, kEOF, kTimeout, kClosing, kError };

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return std::nullopt;
      }
      unsigned v = 0;
      std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      out += static_cast<char>(v);
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::string Request::QueryValue(std::string_view key) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    size_t eq = pair.find('=');
    auto k = PercentDecode(pair.substr(0, eq), true);
    if (k && *k == key) {
      if (eq == std::string_view::npos) return "";
      auto v = PercentDecode(pair.substr(eq + 1), true);
      return v ? *v : "";
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return "";
}

void Response::SetHeader(std::string name, std::string value) {
  for (auto& h : headers) {
    if (EqualFold(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::Error(int code, std::string_view text) {
  status = code;
  SetHeader("Content-Type", "text/plain; charset=utf-8");
  SetHeader("X-Content-Type-Options", "nosniff");
  body = std::string(text) + "\n";
}

// ---------------------------------------------------------------------------

// Cancels the context of a request whose client closed its side of the
// connection while the handler runs (Go's request context does the same).
// One thread per server polls the sockets of the requests in progress.
class DisconnectWatcher {
 public:
  DisconnectWatcher() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { run(); });
  }
  ~DisconnectWatcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake();
    thread_.join();
    CloseFD(wake_);
  }

  // Watches `fd` until the returned id is removed. The caller keeps `fd`
  // open until then.
  uint64_t Add(int fd, base::CancelFunc cancel) {
    uint64_t id;
    {
      std::lock_guard lock(mu_);
      id = ++next_;
      watched_[id] = Entry{fd, std::move(cancel)};
    }
    wake();
    return id;
  }
  void Remove(uint64_t id) {
    {
      std::lock_guard lock(mu_);
      watched_.erase(id);
    }
    wake();
  }

 private:
  struct Entry {
    int fd;
    base::CancelFunc cancel;
  };

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }

  void run() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    for (;;) {
      fds.assign(1, pollfd{wake_, POLLIN, 0});
      ids.assign(1, 0);
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        for (const auto& [id, e] : watched_) {
          fds.push_back(pollfd{e.fd, POLLRDHUP, 0});
          ids.push_back(id);
        }
      }
      // Waits for a change of the watched set or a hang-up; a socket that
      // was closed in between is reported as POLLNVAL and dropped at the
      // next round, which its Remove (made before the close) starts.
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) {
        uint64_t v;
        [[maybe_unused]] ssize_t n = ::read(wake_, &v, sizeof v);
      }
      std::vector<base::CancelFunc> fire;
      {
        std::lock_guard lock(mu_);
        for (size_t i = 1; i < fds.size(); ++i) {
          if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
          auto it = watched_.find(ids[i]);
          if (it == watched_.end()) continue;
          fire.push_back(std::move(it->second.cancel));
          watched_.erase(it);
        }
      }
      for (auto& cancel : fire) cancel();
    }
  }

  int wake_;
  std::mutex mu_;
  bool stop_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, Entry> watched_;
  std::thread thread_;
};

struct Route {
  std::string path;
  Handler handler;
  bool prefix;
};

struct Server::Impl {
  explicit Impl(ServerOptions o)
      : opts(std::move(o)),
        closingFD(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        pendingFD(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (opts.workers == 0) opts.workers = 1;
    if (opts.maxQueuedConns == 0) opts.maxQueuedConns = 1;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    baseCtx = ctx;
    cancelBase = cancel;
  }
  ~Impl() {
    CloseFD(listenFD);
    CloseFD(closingFD);
    CloseFD(pendingFD);
  }

  // --- listening -------------------------------------------------------------
  Error listen();
  void acceptLoop();

  // --- connections -----------------------------------------------------------
  void startThreads();
  void worker();
  void serveConn(int fd);
  void closeConn(int fd);
  // Fills `in` with more bytes before `deadline`; `watchClosing` also ends
  // the wait when the server shuts down.
  ReadResult readMore(int fd, std::string& in, Steady::time_point deadline, bool watchClosing);
  // Waits for the first byte of the next request on a kept-alive
  // connection; gives up early when the server shuts down or when a waiting
  // connection needs this worker.
  ReadResult awaitNextRequest(int fd, Steady::time_point deadline);
  bool writeAll(int fd, std::string_view data);
  void writeError(int fd, int code);
  bool othersWaiting();  // REQUIRES: mu held
  void markDrained();    // REQUIRES: mu held
  const Route* route(std::string_view path) const;

  ServerOptions opts;
  std::vector<Route> routes;

  std::mutex listenMu;
  int listenFD = -1;
  std::atomic<int> port{0};
  base::Chan<std::monostate> ready{0};
  base::Chan<std::monostate> drained{0};

  int closingFD;  // written once at shutdown and never drained
  int pendingFD;  // readable while connections wait for a worker

  base::ContextPtr baseCtx;
  base::CancelFunc cancelBase;

  std::mutex mu;
  std::condition_variable workAvailable;
  std::condition_variable spaceAvailable;
  std::deque<int> queue;           // accepted, waiting for a worker
  std::unordered_map<int, bool> open;  // connections held by workers
  bool closing = false;
  bool stopWorkers = false;
  bool serving = false;            // the accept loop runs
  bool threadsStarted = false;
  size_t busy = 0;                 // workers holding a connection
  size_t idleWorkers = 0;          // workers waiting for a connection
  size_t reserved = 0;             // workers giving a connection up for the queue
  bool drainedClosed = false;

  std::mutex joinMu;
  std::vector<std::thread> workers;
  std::unique_ptr<DisconnectWatcher> watcher;
};

Error Server::Impl::listen() {
  std::lock_guard lock(listenMu);
  if (listenFD >= 0) return {};
  {
    std::lock_guard l(mu);
    if (closing) return kErrServerClosed;
  }
  const std::string& addr = opts.address;
  size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? "" : addr.substr(0, colon);
  std::string portText = colon == std::string::npos ? addr : addr.substr(colon + 1);
  int portNum = -1;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), portNum);
  if (ec != std::errc() || p != portText.data() + portText.size() || portNum < 0 || portNum > 65535 ||
      colon == std::string::npos) {
    return base::Errorf("listen tcp: address {}: invalid port", portText);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  if (host.empty()) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_addr = in6addr_any;
    a6->sin6_port = htons(static_cast<uint16_t>(portNum));
    len = sizeof *a6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
      family = AF_INET;
      a4->sin_family = AF_INET;
      a4->sin_port = htons(static_cast<uint16_t>(portNum));
      len = sizeof *a4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(static_cast<uint16_t>(portNum));
      len = sizeof *a6;
    } else {
      return base::Errorf("listen tcp: lookup {}: no such host", host);
    }
  }

  auto fail = [&](const char* op, int fd, int err) {
    CloseFD(fd);
    return Error(fmt::format("listen tcp {}: {}: {}", addr, op, Error::FromErrno(err).message()),
                 Error::FromErrno(err));
  };
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && host.empty() && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 on this host: all IPv4 interfaces.
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    ss = {};
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(static_cast<uint16_t>(portNum));
    len = sizeof *a4;
    family = AF_INET;
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return fail("socket", -1, errno);
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind", fd, errno);
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen", fd, errno);

  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  port = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                          : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  listenFD = fd;
  return {};
}

void Server::Impl::startThreads() {
  std::lock_guard lock(joinMu);
  {
    std::lock_guard l(mu);
    if (threadsStarted) return;
    threadsStarted = true;
  }
  watcher = std::make_unique<DisconnectWatcher>();
  for (size_t i = 0; i < opts.workers; ++i) workers.emplace_back([this] { worker(); });
}

void Server::Impl::acceptLoop() {
  for (;;) {
    {
      // Back-pressure: while the queue is full, leave new connections in
      // the kernel's backlog.
      std::unique_lock lock(mu);
      spaceAvailable.wait(lock, [&] { return closing || queue.size() < opts.maxQueuedConns; });
      if (closing) break;
    }
    pollfd fds[2] = {{listenFD, POLLIN, 0}, {closingFD, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::Error().Err(Error::FromErrno(errno)).Msg("http: poll failed");
      break;
    }
    if (fds[1].revents & POLLIN) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED) continue;
      // Out of descriptors or memory: wait a little instead of spinning,
      // as Go's server does; shutdown still ends the wait.
      log::Error().Err(Error::FromErrno(err)).Msg("http: Accept error");
      pollfd c{closingFD, POLLIN, 0};
      ::poll(&c, 1, 100);
      continue;
    }
    int nodelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    std::lock_guard lock(mu);
    if (closing) {
      CloseFD(fd);
      break;
    }
    if (queue.empty()) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(pendingFD, &one, sizeof one);
    }
    queue.push_back(fd);
    workAvailable.notify_one();
  }
  std::lock_guard lock(mu);
  // Connections accepted but never served are closed unanswered.
  for (int fd : queue) CloseFD(fd);
  queue.clear();
  serving = false;
  markDrained();
}

bool Server::Impl::othersWaiting() { return queue.size() > idleWorkers + reserved; }

void Server::Impl::markDrained() {
  if (closing && !serving && queue.empty() && busy == 0 && !drainedClosed) {
    drainedClosed = true;
    drained.Close();
  }
}

void Server::Impl::worker() {
  for (;;) {
    int fd;
    {
      std::unique_lock lock(mu);
      ++idleWorkers;
      workAvailable.wait(lock, [&] { return stopWorkers || !queue.empty(); });
      --idleWorkers;
      if (queue.empty()) return;  // stopWorkers
      fd = queue.front();
      queue.pop_front();
      if (reserved > 0) --reserved;
      if (queue.empty()) {
        uint64_t v;
        [[maybe_unused]] ssize_t n = ::read(pendingFD, &v, sizeof v);
      }
      open[fd] = true;
      ++busy;
      spaceAvailable.notify_one();
    }
    serveConn(fd);
    std::lock_guard lock(mu);
    --busy;
    markDrained();
  }
}

void Server::Impl::closeConn(int fd) {
  std::lock_guard lock(mu);
  // Closed under the lock so that a forced shutdown never touches a
  // descriptor number that was already reused.
  open.erase(fd);
  ::shutdown(fd, SHUT_WR);
  CloseFD(fd);
}

ReadResult Server::Impl::readMore(int fd, std::string& in, Steady::time_point deadline, bool watchClosing) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {closingFD, POLLIN, 0}};
    int n = ::poll(fds, watchClosing ? 2 : 1, Millis(deadline - Steady::now()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadResult::kError;
    }
    if (watchClosing && (fds[1].revents & POLLIN)) return ReadResult::kClosing;
    if (n == 0) {
      if (Steady::now() >= deadline) return ReadResult::kTimeout;
      continue;
    }
    char buf[16 * 1024];
    ssize_t got = ::recv(fd, buf, sizeof buf, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadResult::kError;
    }
    if (got == 0) return ReadResult::kEOF;
    in.append(buf, static_cast<size_t>(got));
    return ReadResult::kOK;
  }
}

ReadResult Server::Impl::awaitNextRequest(int fd, Steady::time_point deadline) {
  // A client usually sends its next request right after a response; giving
  // the connection up within that moment would race with the request (the
  // client would see a reset). So waiting connections are considered only
  // once this one has been idle for a short grace period.
  const Steady::time_point yieldAfter = Steady::now() + kIdleYieldGrace;
  for (;;) {
    bool mayYield = Steady::now() >= yieldAfter;
    Steady::time_point until = mayYield ? deadline : std::min(deadline, yieldAfter);
    pollfd fds[3] = {{fd, POLLIN, 0}, {closingFD, POLLIN, 0}, {pendingFD, POLLIN, 0}};
    int n = ::poll(fds, mayYield ? 3 : 2, Millis(until - Steady::now()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadResult::kError;
    }
    if (fds[1].revents & POLLIN) return ReadResult::kClosing;
    if (fds[0].revents) return ReadResult::kOK;
    if (mayYield && (fds[2].revents & POLLIN)) {
      std::lock_guard lock(mu);
      if (othersWaiting()) {
        ++reserved;
        return ReadResult::kClosing;
      }
      // A free worker is about to take it; the flag drops as soon as the
      // queue is empty, so this wait goes on.
    }
    if (Steady::now() >= deadline) return ReadResult::kTimeout;
  }
}

bool Server::Impl::writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, Millis(opts.stallTimeout));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;  // no progress within the stall limit
      continue;
    }
    return false;
  }
  return true;
}

void Server::Impl::writeError(int fd, int code) {
  std::string text = fmt::format("{} {}", code, StatusText(code));
  writeAll(fd, fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                           text, text));
}

const Route* Server::Impl::route(std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& r : routes) {
    if (!r.prefix && r.path == path) return &r;
    if (r.prefix && path.starts_with(r.path) && (!best || r.path.size() > best->path.size())) best = &r;
  }
  return best;
}

namespace {

// Splits "METHOD SP target SP HTTP/1.x".
bool ParseRequestLine(std::string_view line, Request& req, int& minor) {
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) return false;
  if (version == "HTTP/1.1") {
    minor = 1;
  } else if (version == "HTTP/1.0") {
    minor = 0;
  } else {
    return false;
  }
  req.method = method;
  req.target = target;
  std::string_view t = target;
  if (t.starts_with("http://") || t.starts_with("https://")) {
    size_t slash = t.find('/', t.find("//") + 2);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  if (t != "*" && !t.starts_with("/")) return false;
  size_t q = t.find('?');
  auto path = PercentDecode(t.substr(0, q), false);
  if (!path) return false;
  req.path = std::move(*path);
  if (q != std::string_view::npos) req.query = t.substr(q + 1);
  return true;
}

}  // namespace

void Server::Impl::serveConn(int fd) {
  std::string in;  // received and not yet consumed
  bool first = true;
  bool keepAlive = true;
  while (keepAlive) {
    Steady::time_point start = Steady::now();
    if (in.empty()) {
      if (!first) {
        ReadResult r = awaitNextRequest(fd, start + opts.idleTimeout);
        if (r != ReadResult::kOK) break;
        start = Steady::now();
      }
    }
    first = false;

    // Request line and headers: all of them within the header time limit.
    const Steady::time_point headerDeadline = start + opts.readHeaderTimeout;
    size_t end = std::string::npos, scanned = 0;
    size_t sepLen = 0;
    bool tooLarge = false;
    ReadResult rr = ReadResult::kOK;
    for (;;) {
      // Leading empty lines before a request are ignored, as Go does.
      while (in.starts_with("\r\n")) in.erase(0, 2);
      while (in.starts_with("\n")) in.erase(0, 1);
      size_t from = scanned > 3 ? scanned - 3 : 0;
      size_t crlf = in.find("\n\r\n", from);
      size_t lf = in.find("\n\n", from);
      if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
        end = crlf, sepLen = 3;
      } else if (lf != std::string::npos) {
        end = lf, sepLen = 2;
      }
      if (end != std::string::npos) break;
      scanned = in.size();
      if (in.size() > opts.maxHeaderBytes) {
        tooLarge = true;
        break;
      }
      rr = readMore(fd, in, headerDeadline, true);
      if (rr != ReadResult::kOK) break;
    }
    if (tooLarge || (end != std::string::npos && end + 1 > opts.maxHeaderBytes)) {
      writeError(fd, 431);
      break;
    }
    if (end == std::string::npos) break;  // closed, timed out or shutting down
    std::string head = in.substr(0, end + 1);
    in.erase(0, end + sepLen);

    Request req;
    int minor = 1;
    std::vector<std::string_view> lines;
    {
      std::string_view h = head;
      while (!h.empty()) {
        size_t nl = h.find('\n');
        std::string_view line = h.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        h.remove_prefix(nl + 1);
      }
    }
    bool bad = lines.empty() || !ParseRequestLine(lines[0], req, minor);
    for (size_t i = 1; !bad && i < lines.size(); ++i) {
      std::string_view line = lines[i];
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
        bad = true;
        break;
      }
      req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
    }
    if (bad) {
      writeError(fd, 400);
      break;
    }

    // Framing of the body.
    auto te = req.Header("Transfer-Encoding");
    bool chunked = false;
    long long contentLength = 0;
    if (te) {
      if (!EqualFold(*te, "chunked")) {
        writeError(fd, 501);
        break;
      }
      chunked = true;
    } else {
      std::optional<std::string> cl;
      for (const auto& [k, v] : req.headers) {
        if (!EqualFold(k, "Content-Length")) continue;
        if (cl && *cl != v) bad = true;
        cl = v;
      }
      if (cl) {
        auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), contentLength);
        if (ec != std::errc() || p != cl->data() + cl->size() || contentLength < 0 || cl->empty()) bad = true;
      }
    }
    if (bad) {
      writeError(fd, 400);
      break;
    }
    if (!chunked && static_cast<unsigned long long>(contentLength) > opts.maxBodyBytes) {
      // Refused before reading: the client learns it at once, and nothing
      // of the body is held.
      writeError(fd, 413);
      break;
    }
    if (auto expect = req.Header("Expect")) {
      if (!EqualFold(*expect, "100-continue")) {
        writeError(fd, 417);
        break;
      }
      if (minor == 1 && in.empty() && (chunked || contentLength > 0) &&
          !writeAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
        break;
      }
    }

    // The body, each read bounded by the stall limit.
    auto readFor = [&](size_t need) {
      while (in.size() < need) {
        if (readMore(fd, in, Steady::now() + opts.stallTimeout, false) != ReadResult::kOK) return false;
      }
      return true;
    };
    auto readLine = [&](std::string& line) {
      for (;;) {
        size_t nl = in.find('\n');
        if (nl != std::string::npos) {
          line = in.substr(0, nl);
          in.erase(0, nl + 1);
          if (line.ends_with('\r')) line.pop_back();
          return true;
        }
        if (in.size() > 4096) return false;
        if (readMore(fd, in, Steady::now() + opts.stallTimeout, false) != ReadResult::kOK) return false;
      }
    };
    int status = 0;
    if (chunked) {
      for (;;) {
        std::string line;
        if (!readLine(line)) {
          status = 400;
          break;
        }
        std::string_view sz = line;
        sz = sz.substr(0, sz.find(';'));
        sz = TrimSpace(sz);
        unsigned long long n = 0;
        auto [p, ec] = std::from_chars(sz.data(), sz.data() + sz.size(), n, 16);
        if (sz.empty() || ec != std::errc() || p != sz.data() + sz.size()) {
          status = 400;
          break;
        }
        if (n > opts.maxBodyBytes || req.body.size() + n > opts.maxBodyBytes) {
          status = 413;
          break;
        }
        if (n == 0) {
          // Trailer lines up to the empty one.
          for (;;) {
            if (!readLine(line)) {
              status = 400;
              break;
            }
            if (line.empty()) break;
          }
          break;
        }
        if (!readFor(n + 2)) {
          status = 400;
          break;
        }
        req.body.append(in, 0, n);
        in.erase(0, n);
        if (in.starts_with("\r\n")) {
          in.erase(0, 2);
        } else if (in.starts_with("\n")) {
          in.erase(0, 1);
        } else {
          status = 400;
          break;
        }
      }
    } else if (contentLength > 0) {
      if (!readFor(static_cast<size_t>(contentLength))) break;
      req.body = in.substr(0, static_cast<size_t>(contentLength));
      in.erase(0, static_cast<size_t>(contentLength));
    }
    if (status != 0) {
      writeError(fd, status);
      break;
    }

    auto conn = req.Header("Connection");
    if (minor == 0) {
      keepAlive = conn && HasToken(*conn, "keep-alive");
    } else {
      keepAlive = !(conn && HasToken(*conn, "close"));
    }

    // The handler, with a context that ends when the client hangs up.
    {
      sockaddr_storage peer{};
      socklen_t plen = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) == 0) {
        char ip[INET6_ADDRSTRLEN] = {};
        int pport = 0;
        if (peer.ss_family == AF_INET) {
          auto* a = reinterpret_cast<sockaddr_in*>(&peer);
          ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
          pport = ntohs(a->sin_port);
          req.remoteAddr = fmt::format("{}:{}", ip, pport);
        } else {
          auto* a = reinterpret_cast<sockaddr_in6*>(&peer);
          ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
          pport = ntohs(a->sin6_port);
          req.remoteAddr = fmt::format("[{}]:{}", ip, pport);
        }
      }
    }
    auto [ctx, cancel] = base::WithCancel(baseCtx);
    req.ctx = ctx;
    Response res;
    const Route* r = route(req.path);
    if (!r) {
      res.Error(404, "404 page not found");
    } else {
      uint64_t watch = watcher->Add(fd, cancel);
      try {
        r->handler(req, res);
      } catch (const std::exception& e) {
        log::Error().Str("error", e.what()).Msgf("http: panic serving {}", req.remoteAddr);
        res = Response{};
        res.status = 500;
        keepAlive = false;
      }
      watcher->Remove(watch);
    }
    cancel();

    {
      std::lock_guard lock(mu);
      if (closing) keepAlive = false;
      if (keepAlive && othersWaiting()) {
        // Others wait for a worker: this connection yields after the
        // response, and its client reconnects.
        ++reserved;
        keepAlive = false;
      }
    }
    for (const auto& [k, v] : res.headers) {
      if (EqualFold(k, "Connection") && HasToken(v, "close")) keepAlive = false;
    }
    std::string out = fmt::format("HTTP/1.{} {} {}\r\n", minor, res.status, StatusText(res.status).empty()
                                                                         ? fmt::format("status code {}", res.status)
                                                                         : std::string(StatusText(res.status)));
    bool hasType = false;
    for (const auto& [k, v] : res.headers) {
      if (EqualFold(k, "Content-Length") || EqualFold(k, "Connection") || EqualFold(k, "Date")) continue;
      if (EqualFold(k, "Content-Type")) hasType = true;
      out += fmt::format("{}: {}\r\n", k, v);
    }
    if (!hasType && !res.body.empty()) out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += fmt::format("Date: {}\r\n", HTTPDate());
    bool bodyAllowed = res.status >= 200 && res.status != 204 && res.status != 304;
    if (bodyAllowed) out += fmt::format("Content-Length: {}\r\n", res.body.size());
    if (!keepAlive) {
      out += "Connection: close\r\n";
    } else if (minor == 0) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    if (bodyAllowed && req.method != "HEAD") out += res.body;
    if (!writeAll(fd, out)) break;
  }
  closeConn(fd);
}

// ---------------------------------------------------------------------------

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Server::~Server() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.closing = true;
    s.stopWorkers = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(s.closingFD, &one, sizeof one);
    // Requests still in progress are cut off: their reads and writes fail
    // and their contexts end.
    for (const auto& entry : s.open) ::shutdown(entry.first, SHUT_RDWR);
    s.workAvailable.notify_all();
    s.spaceAvailable.notify_all();
  }
  s.cancelBase();
  if (!s.ready.Closed()) s.ready.Close();
  std::lock_guard lock(s.joinMu);
  for (auto& t : s.workers) t.join();
  s.workers.clear();
  s.watcher.reset();
}

void Server::Handle(std::string path, Handler handler, bool prefix) {
  impl_->routes.push_back(Route{std::move(path), std::move(handler), prefix});
}

Error Server::Listen() {
  Error err = impl_->listen();
  if (!impl_->ready.Closed()) impl_->ready.Close();
  return err;
}

Error Server::Serve() {
  Impl& s = *impl_;
  if (Error err = Listen()) return err;
  {
    std::lock_guard lock(s.mu);
    if (s.closing) return kErrServerClosed;
    s.serving = true;
  }
  s.startThreads();
  s.acceptLoop();
  return kErrServerClosed;
}

Error Server::Shutdown(const base::ContextPtr& ctx) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (!s.closing) {
      s.closing = true;
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(s.closingFD, &one, sizeof one);
      s.spaceAvailable.notify_all();
    }
    s.markDrained();
  }
  if (!s.ready.Closed()) s.ready.Close();
  Error err;
  base::Select()
      .Recv(s.drained, [](std::optional<std::monostate>) {})
      .Done(ctx, [&] { err = ctx->Err(); })
      .Wait();
  if (err) return err;
  {
    std::lock_guard lock(s.listenMu);
    CloseFD(s.listenFD);
    s.listenFD = -1;
  }
  // Nothing is in progress any more: the workers can go.
  {
    std::lock_guard lock(s.mu);
    s.stopWorkers = true;
    s.workAvailable.notify_all();
  }
  std::lock_guard lock(s.joinMu);
  for (auto& t : s.workers) t.join();
  s.workers.clear();
  s.watcher.reset();
  return {};
}

int Server::Port() const { return impl_->port.load(); }

base::Chan<std::monostate>& Server::Ready() { return impl_->ready; }

}  // namespace varnok::http
