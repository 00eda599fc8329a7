#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.h"
#include "base/select.h"
#include "base/task.h"
#include "http/request_parser.h"

namespace varnok::http {

using base::Error;

namespace {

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

void CloseFD(int fd) {
  if (fd >= 0) ::close(fd);
}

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
//
// How connections are served. One event-loop thread owns every connection:
// it accepts, reads and parses requests, enforces the time limits and writes
// responses, all with non-blocking sockets under one epoll set. A complete
// request goes to the small pool of handler threads; the handler's response
// comes back to the loop, which writes it. So a connection costs a worker
// only while its handler runs: a client that connects and says nothing, or
// dribbles its request a byte at a time, holds a descriptor and a buffer,
// never a thread, and is closed when its time limit passes.
//
// Time limits are deadlines on the injected clock. The loop keeps one clock
// timer armed for the earliest deadline; when it fires it wakes the loop
// through an eventfd, and the loop closes what is due. Tests drive the
// limits with a ManualClock.
//
// Lock order: `mu` only; never held across a handler, a socket call that
// can block, or a clock call.

namespace {

// The loop's wake-up descriptor, shared with clock timers and workers that
// may still write to it after the loop has gone.
class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() { CloseFD(fd_); }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int fd() const { return fd_; }
  void Wake() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
  void Drain() const {
    uint64_t v;
    [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof v);
  }
  // Set by the deadline timer when it fires, so the loop arms the next one
  // even if the due time has not quite come on its own reading.
  std::atomic<bool> timerFired{false};

 private:
  int fd_;
};

constexpr uint64_t kListenID = 0;
constexpr uint64_t kWakeID = 1;
constexpr size_t kReadChunk = 16 * 1024;
constexpr base::Duration kAcceptRetry = base::Seconds(1);

std::string SockAddrText(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      // An IPv4 client of a dual-stack socket reads as IPv4, as Go writes it.
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], ip, sizeof ip);
      return fmt::format("{}:{}", ip, ntohs(a->sin6_port));
    }
    ::inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
  }
  return "";
}

}  // namespace

struct Route {
  std::string path;
  Handler handler;
  bool prefix;
};

// One client connection; owned and touched by the loop thread only.
struct Conn {
  enum class State {
    kIdle,      // no request under way: new, or kept alive between requests
    kReading,   // a request has begun; it must be complete by `deadline`
    kHandling,  // the request is with a handler
    kWriting,   // the response is being written, until `deadline`
  };

  uint64_t id = 0;
  int fd = -1;
  std::string localAddr, remoteAddr;
  State state = State::kIdle;
  // No request answered yet: the first one's limit runs from the
  // connection's start, so connecting and sending nothing is bounded by it.
  bool fresh = true;
  base::MonoTime deadline{};
  base::MonoTime idleDeadline{};  // once the response being written is out
  uint32_t events = 0;  // registered with epoll; 0 when not registered
  bool registered = false;

  std::string in;        // received and not yet consumed
  std::string out;       // to be written
  size_t outDone = 0;
  bool closeAfterWrite = false;
  bool peerClosed = false;  // the client closed its side (or reset)
  std::function<void(const Error&)> onWriteError;

  // The request being read.
  RequestParser parser{RequestLimits{}};
  bool isHead = false;
  base::CancelFunc cancel;  // of the request's context while it is handled
};

struct Server::Impl {
  Impl(ServerOptions o, base::Clock& c, base::ThreadStarter starter)
      : opts(std::move(o)), clock(c), waker(std::make_shared<Waker>()), pool(nullptr, std::move(starter)) {
    if (opts.workers == 0) opts.workers = 1;
    if (opts.maxConns == 0) opts.maxConns = 1;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    baseCtx = ctx;
    cancelBase = cancel;
  }
  ~Impl() {
    CloseFD(listenFD);
    CloseFD(epollFD);
  }

  // --- listening -------------------------------------------------------------
  Error listen();

  // --- the loop thread --------------------------------------------------------
  // Starts the workers, then the loop. An error when a thread cannot be
  // created; the threads that did start are ended and joined again.
  Error startThreads();
  void loop();
  void acceptAll();
  void onEvent(Conn& c, uint32_t ev);
  void readFrom(Conn& c);
  void dispatch(Conn& c);
  void finish(Conn& c, Response res);
  void startWrite(Conn& c);
  void flush(Conn& c);
  void afterWrite(Conn& c);
  void refuse(Conn& c, int code);
  void toIdle(Conn& c, base::MonoTime deadline);
  void setEvents(Conn& c, uint32_t events);
  void unregister(Conn& c);
  void closeConn(uint64_t id);
  void resumeAccepting();
  void expire(base::MonoTime now);
  void armTimer();
  void beginClosing();
  const Route* route(std::string_view path) const;

  // --- handler workers --------------------------------------------------------
  void worker();

  ServerOptions opts;
  base::Clock& clock;
  std::vector<Route> routes;
  std::shared_ptr<Waker> waker;

  std::mutex listenMu;
  int listenFD = -1;
  std::atomic<int> port{0};
  base::Chan<std::monostate> ready{0};
  base::Chan<std::monostate> stopped{0};  // closed once shutdown begins
  base::Chan<std::monostate> drained{0};  // closed once nothing is left

  base::ContextPtr baseCtx;
  base::CancelFunc cancelBase;

  // Loop-thread state.
  int epollFD = -1;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns;
  uint64_t nextID = 2;
  bool accepting = false;   // the listening socket is in the epoll set
  bool loopClosing = false; // the loop has seen `closing`
  std::optional<base::MonoTime> acceptRetry;  // accepting paused after an error
  std::unique_ptr<base::Timer> timer;
  std::optional<base::MonoTime> armedFor;

  struct Job {
    uint64_t conn;
    const Route* route;
    Request req;
  };
  struct Done {
    uint64_t conn;
    Response res;
  };

  std::mutex mu;
  // A token for the workers: offered with every new job, taken by one
  // waiting worker, which passes it on when it leaves jobs behind. A worker
  // re-checks `jobs` after every wake-up.
  base::Chan<std::monostate> workAvailable{1};
  std::deque<Job> jobs;      // complete requests waiting for a worker
  std::vector<Done> done;    // handled, waiting for the loop
  size_t inFlight = 0;       // requests given to workers and not yet back in the loop
  bool closing = false;      // Shutdown or the destructor began
  bool stopping = false;     // the destructor: drop everything
  bool threadsStarted = false;
  bool drainedClosed = false;

  // The loop and the workers; cancelled when the workers are to end.
  base::TaskGroup pool;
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
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && host.empty() && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 on this host: all IPv4 interfaces.
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    ss = {};
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = htons(static_cast<uint16_t>(portNum));
    len = sizeof *a4;
    family = AF_INET;
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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

Error Server::Impl::startThreads() {
  epollFD = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeID;
  ::epoll_ctl(epollFD, EPOLL_CTL_ADD, waker->fd(), &ev);
  ev.data.u64 = kListenID;
  if (::epoll_ctl(epollFD, EPOLL_CTL_ADD, listenFD, &ev) == 0) accepting = true;
  // The loop last: when a worker cannot start, no connection was taken yet.
  Error err;
  for (size_t i = 0; i < opts.workers && !err; ++i) err = pool.Spawn([this] { worker(); });
  if (!err) err = pool.Spawn([this] { loop(); });
  if (!err) return {};
  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  pool.Cancel();
  pool.Join();
  return err;
}

void Server::Impl::worker() {
  const base::ContextPtr& ended = pool.Context();
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu);
      while (!stopping && jobs.empty()) {
        lock.unlock();
        base::Select()
            .Recv(workAvailable, [](std::optional<std::monostate>) {})
            .Done(ended, [] {})
            .Wait();
        lock.lock();
        if (ended->Ended()) return;
      }
      if (stopping) return;  // requests not started are dropped with their connections
      job = std::move(jobs.front());
      jobs.pop_front();
      if (!jobs.empty()) workAvailable.TrySend(std::monostate{});
    }
    Response res;
    try {
      job.route->handler(job.req, res);
    } catch (const std::exception& e) {
      log::Error().Str("error", e.what()).Msgf("http: panic serving {}", job.req.remoteAddr);
      res = Response{};
      res.status = 500;
      res.SetHeader("Connection", "close");
    }
    {
      std::lock_guard lock(mu);
      done.push_back(Done{job.conn, std::move(res)});
    }
    waker->Wake();
  }
}

void Server::Impl::loop() {
  epoll_event events[64];
  bool closeIdle = false;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (stopping) break;
      if (closing && !loopClosing) {
        loopClosing = true;
        closeIdle = true;
      }
    }
    if (closeIdle) {
      closeIdle = false;
      beginClosing();
    }
    if (loopClosing) {
      std::lock_guard lock(mu);
      if (conns.empty() && inFlight == 0) {
        if (!drainedClosed) {
          drainedClosed = true;
          drained.Close();
        }
        break;
      }
    }
    armTimer();
    int n = ::epoll_wait(epollFD, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Error().Err(Error::FromErrno(errno)).Msg("http: poll failed");
      break;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kWakeID) {
        waker->Drain();
      } else if (id == kListenID) {
        if (!loopClosing) acceptAll();
      } else if (auto it = conns.find(id); it != conns.end()) {
        onEvent(*it->second, events[i].events);
      }
    }
    // Responses from the workers.
    std::vector<Done> answered;
    {
      std::lock_guard lock(mu);
      answered.swap(done);
    }
    for (Done& d : answered) {
      {
        std::lock_guard lock(mu);
        --inFlight;
      }
      auto it = conns.find(d.conn);
      if (it != conns.end()) finish(*it->second, std::move(d.res));
    }
    expire(clock.Monotonic());
  }
  // Whatever is left is cut off (the destructor's case, or a failed poll).
  loopClosing = true;
  std::vector<uint64_t> ids;
  for (const auto& [id, c] : conns) ids.push_back(id);
  for (uint64_t id : ids) closeConn(id);
  if (timer) timer->Stop();
  timer.reset();
  std::lock_guard lock(mu);
  if (!drainedClosed) {
    drainedClosed = true;
    drained.Close();
  }
}

void Server::Impl::beginClosing() {
  // Stop accepting; connections with no request under way go at once, as
  // do those still sending their request line and headers.
  ::epoll_ctl(epollFD, EPOLL_CTL_DEL, listenFD, nullptr);
  accepting = false;
  std::vector<uint64_t> ids;
  for (const auto& [id, c] : conns) {
    if (c->state == Conn::State::kIdle || (c->state == Conn::State::kReading && !c->parser.HeadDone())) ids.push_back(id);
  }
  for (uint64_t id : ids) closeConn(id);
}

void Server::Impl::acceptAll() {
  for (;;) {
    if (conns.size() >= opts.maxConns) {
      // Full: make room by closing the connection that has been idle the
      // longest; if every one has a request under way, leave the rest in
      // the kernel's backlog until one closes.
      Conn* oldest = nullptr;
      for (const auto& [id, c] : conns) {
        if (c->state == Conn::State::kIdle && (!oldest || c->deadline < oldest->deadline)) oldest = c.get();
      }
      if (!oldest) {
        ::epoll_ctl(epollFD, EPOLL_CTL_DEL, listenFD, nullptr);
        accepting = false;
        return;
      }
      closeConn(oldest->id);
    }
    int fd = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EINTR || err == ECONNABORTED) continue;
      // Out of descriptors or memory: pause accepting for a second (or
      // until a connection closes) instead of spinning on a listening
      // socket that stays readable.
      log::Error().Err(Error::FromErrno(err)).Msg("http: Accept error");
      ::epoll_ctl(epollFD, EPOLL_CTL_DEL, listenFD, nullptr);
      accepting = false;
      acceptRetry = clock.Monotonic() + kAcceptRetry;
      return;
    }
    int nodelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    auto c = std::make_unique<Conn>();
    c->parser = RequestParser(RequestLimits{opts.maxHeaderBytes, opts.maxBodyBytes});
    c->id = nextID++;
    c->fd = fd;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) c->remoteAddr = SockAddrText(ss);
    ss = {};
    len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) c->localAddr = SockAddrText(ss);
    Conn& ref = *c;
    conns.emplace(c->id, std::move(c));
    toIdle(ref, clock.Monotonic() + opts.readTimeout);
  }
}

void Server::Impl::setEvents(Conn& c, uint32_t events) {
  if (c.registered && c.events == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id;
  if (::epoll_ctl(epollFD, c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev) == 0) {
    c.registered = true;
    c.events = events;
  }
}

void Server::Impl::unregister(Conn& c) {
  if (!c.registered) return;
  ::epoll_ctl(epollFD, EPOLL_CTL_DEL, c.fd, nullptr);
  c.registered = false;
  c.events = 0;
}

void Server::Impl::closeConn(uint64_t id) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  Conn& c = *it->second;
  unregister(c);
  if (c.cancel) c.cancel();
  ::shutdown(c.fd, SHUT_WR);
  CloseFD(c.fd);
  conns.erase(it);
  // Room again for connections waiting in the backlog.
  resumeAccepting();
}

void Server::Impl::resumeAccepting() {
  if (accepting || loopClosing || listenFD < 0) return;
  acceptRetry.reset();
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenID;
  if (::epoll_ctl(epollFD, EPOLL_CTL_ADD, listenFD, &ev) == 0) accepting = true;
}

void Server::Impl::toIdle(Conn& c, base::MonoTime deadline) {
  c.state = Conn::State::kIdle;
  c.deadline = deadline;
  c.parser.Reset();
  c.isHead = false;
  c.onWriteError = nullptr;
  c.out.clear();
  c.outDone = 0;
  setEvents(c, EPOLLIN | EPOLLRDHUP);
  // Pipelined bytes already read start the next request at once.
  if (!c.in.empty()) readFrom(c);
}

void Server::Impl::onEvent(Conn& c, uint32_t ev) {
  switch (c.state) {
    case Conn::State::kIdle:
    case Conn::State::kReading:
      readFrom(c);
      return;
    case Conn::State::kHandling:
      // The client hung up (or reset) while its request is handled: the
      // request's context ends, as the handler may be waiting on the
      // client's behalf. The response is still tried afterwards.
      if (ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        c.peerClosed = true;
        if (c.cancel) c.cancel();
        unregister(c);
      }
      return;
    case Conn::State::kWriting:
      flush(c);
      return;
  }
}

void Server::Impl::readFrom(Conn& c) {
  const uint64_t id = c.id;
  for (;;) {
    // Bytes already buffered first: a pipelined request may be complete.
    if (!c.in.empty()) {
      if (c.state == Conn::State::kIdle) {
        // Leading empty lines before a request are ignored, as Go does.
        while (c.in.starts_with("\r\n")) c.in.erase(0, 2);
        while (c.in.starts_with("\n")) c.in.erase(0, 1);
        if (!c.in.empty()) {
          c.state = Conn::State::kReading;
          if (!c.fresh) c.deadline = clock.Monotonic() + opts.readTimeout;
        }
      }
      if (c.state == Conn::State::kReading) {
        int r = c.parser.Parse(c.in);
        if (c.parser.TakeContinue()) {
          // Best effort: a client that cannot take these few bytes now sends
          // its body anyway once its own wait ends.
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          [[maybe_unused]] ssize_t n = ::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (r == RequestParser::kComplete) {
          dispatch(c);
          return;
        }
        if (r > 0) {
          refuse(c, r);
          return;
        }
      }
    }
    if (c.peerClosed) {
      closeConn(id);
      return;
    }
    char buf[kReadChunk];
    ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      closeConn(id);
      return;
    }
    if (got == 0) {
      // The client closed its side: a request it completed first is still
      // served (with its context ended); anything partial is dropped.
      c.peerClosed = true;
      if (c.in.empty()) {
        closeConn(id);
        return;
      }
      continue;
    }
    c.in.append(buf, static_cast<size_t>(got));
  }
}

void Server::Impl::dispatch(Conn& c) {
  Request& req = c.parser.request();
  req.remoteAddr = c.remoteAddr;
  c.isHead = req.method == "HEAD";
  const Route* r = route(req.path);
  if (!r) {
    Response res;
    res.Error(404, "404 page not found");
    finish(c, std::move(res));
    return;
  }
  auto [ctx, cancel] = base::WithCancel(baseCtx);
  req.ctx = ctx;
  c.cancel = cancel;
  c.state = Conn::State::kHandling;
  if (c.peerClosed) {
    cancel();
    unregister(c);
  } else {
    // Only a hang-up is of interest now; further bytes wait in the kernel.
    setEvents(c, EPOLLRDHUP);
  }
  {
    std::lock_guard lock(mu);
    ++inFlight;
    jobs.push_back(Job{c.id, r, std::move(req)});
  }
  workAvailable.TrySend(std::monostate{});
}

void Server::Impl::finish(Conn& c, Response res) {
  c.fresh = false;
  if (c.cancel) {
    c.cancel();
    c.cancel = nullptr;
  }
  bool keepAlive = c.parser.keepAlive() && !c.peerClosed && !loopClosing;
  for (const auto& [k, v] : res.headers) {
    if (EqualFold(k, "Connection") && HasToken(v, "close")) keepAlive = false;
  }
  const int minor = c.parser.minor();
  std::string reason = StatusText(res.status).empty() ? fmt::format("status code {}", res.status)
                                                      : std::string(StatusText(res.status));
  std::string out = fmt::format("HTTP/1.{} {} {}\r\n", minor, res.status, reason);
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
  if (bodyAllowed && !c.isHead) out += res.body;
  c.out = std::move(out);
  c.outDone = 0;
  c.closeAfterWrite = !keepAlive;
  c.onWriteError = std::move(res.onWriteError);
  startWrite(c);
}

void Server::Impl::refuse(Conn& c, int code) {
  std::string text = fmt::format("{} {}", code, StatusText(code));
  c.out = fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", text,
                      text);
  c.outDone = 0;
  c.closeAfterWrite = true;
  c.onWriteError = nullptr;
  startWrite(c);
}

void Server::Impl::startWrite(Conn& c) {
  c.state = Conn::State::kWriting;
  base::MonoTime now = clock.Monotonic();
  c.deadline = now + opts.writeTimeout;
  // The idle limit that follows counts from here, before the client can
  // see the response (and, say, let time pass).
  c.idleDeadline = now + opts.idleTimeout;
  flush(c);
}

void Server::Impl::flush(Conn& c) {
  while (c.outDone < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.outDone, c.out.size() - c.outDone, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.outDone += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      setEvents(c, EPOLLOUT);
      return;
    }
    int err = errno;
    if (c.onWriteError) {
      c.onWriteError(base::Errorf("write tcp {}->{}: {}", c.localAddr, c.remoteAddr, Error::FromErrno(err)));
    }
    closeConn(c.id);
    return;
  }
  afterWrite(c);
}

void Server::Impl::afterWrite(Conn& c) {
  if (c.closeAfterWrite) {
    closeConn(c.id);
    return;
  }
  toIdle(c, c.idleDeadline);
}

void Server::Impl::expire(base::MonoTime now) {
  if (acceptRetry && *acceptRetry <= now) resumeAccepting();
  std::vector<uint64_t> due;
  for (const auto& [id, c] : conns) {
    if (c->state != Conn::State::kHandling && c->deadline <= now) due.push_back(id);
  }
  for (uint64_t id : due) {
    auto it = conns.find(id);
    if (it == conns.end()) continue;
    Conn& c = *it->second;
    // A request not read in time, or an idle connection, is closed without
    // an answer, as Go's server does; a response not taken in time is a
    // failed write.
    if (c.state == Conn::State::kWriting && c.onWriteError) {
      c.onWriteError(base::Errorf("write tcp {}->{}: i/o timeout", c.localAddr, c.remoteAddr));
    }
    closeConn(id);
  }
}

void Server::Impl::armTimer() {
  std::optional<base::MonoTime> earliest = acceptRetry;
  for (const auto& [id, c] : conns) {
    if (c->state == Conn::State::kHandling) continue;
    if (!earliest || c->deadline < *earliest) earliest = c->deadline;
  }
  bool fired = waker->timerFired.exchange(false);
  if (!fired && earliest == armedFor) return;
  if (timer) timer->Stop();
  timer.reset();
  armedFor = earliest;
  if (!earliest) return;
  base::MonoTime now = clock.Monotonic();
  if (*earliest <= now) {
    // Already due (time moved while the loop was busy): go round again.
    armedFor.reset();
    waker->timerFired = true;
    waker->Wake();
    return;
  }
  std::weak_ptr<Waker> w = waker;
  timer = clock.AfterFunc(*earliest - now, [w] {
    if (auto k = w.lock()) {
      k->timerFired = true;
      k->Wake();
    }
  });
}

const Route* Server::Impl::route(std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& r : routes) {
    if (!r.prefix && r.path == path) return &r;
    if (r.prefix && path.starts_with(r.path) && (!best || r.path.size() > best->path.size())) best = &r;
  }
  return best;
}

// ---------------------------------------------------------------------------

Server::Server(ServerOptions options, base::Clock& clock, base::ThreadStarter starter)
    : impl_(std::make_shared<Impl>(std::move(options), clock, std::move(starter))) {}

Server::~Server() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.closing = true;
    s.stopping = true;
  }
  // Requests still in progress are cut off: their contexts end, and the
  // loop closes every connection on its way out.
  s.cancelBase();
  s.waker->Wake();
  s.pool.Cancel();
  if (!s.ready.Closed()) s.ready.Close();
  if (!s.stopped.Closed()) s.stopped.Close();
  s.pool.Join();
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
    if (s.closing || s.threadsStarted) return kErrServerClosed;
    s.threadsStarted = true;
  }
  if (Error err = s.startThreads()) {
    // Refused: a Shutdown has nothing to wait for.
    std::lock_guard lock(s.mu);
    s.threadsStarted = false;
    return err;
  }
  // The loop serves on its own thread; this one returns once shutdown
  // begins, while requests in progress may still finish.
  base::Select().Recv(s.stopped, [](std::optional<std::monostate>) {}).Wait();
  return kErrServerClosed;
}

Error Server::Shutdown(const base::ContextPtr& ctx) {
  Impl& s = *impl_;
  bool started;
  {
    std::lock_guard lock(s.mu);
    s.closing = true;
    started = s.threadsStarted;
    if (!started && !s.drainedClosed) {
      s.drainedClosed = true;
      s.drained.Close();
    }
  }
  s.waker->Wake();
  if (!s.ready.Closed()) s.ready.Close();
  if (!s.stopped.Closed()) s.stopped.Close();
  Error err;
  base::Select()
      .Recv(s.drained, [](std::optional<std::monostate>) {})
      .Done(ctx, [&] { err = ctx->Err(); })
      .Wait();
  if (err) return err;
  // Nothing is in progress any more: the loop has ended; the workers go.
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
  }
  s.pool.Cancel();
  s.pool.Join();
  {
    std::lock_guard l(s.listenMu);
    CloseFD(s.listenFD);
    s.listenFD = -1;
  }
  return {};
}

int Server::Port() const { return impl_->port.load(); }

base::Chan<std::monostate>& Server::Ready() { return impl_->ready; }

}  // namespace varnok::http
