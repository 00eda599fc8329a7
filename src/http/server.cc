#include "http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <unordered_map>

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "base/log.h"
#include "base/mutex.h"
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
    case 408: return "Request Timeout";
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
// How connections are served. One thread runs a Boost.Asio io_context that
// owns every connection: it accepts, waits for a socket to be readable,
// reads one chunk and parses it, writes responses, and closes what is due.
// A complete request goes to the small pool of handler threads; the
// handler's response is posted back to the io_context, which writes it. So
// a connection costs a worker only while its handler runs.
//
// Every step is one completion handler queued on the io_context, never a
// call made inside another step: a write's completion that starts the next
// pipelined request returns before that request's own write completes, so
// the stack stays flat however many requests one send carries, and one
// client's bytes are read one chunk per turn, behind every other ready
// connection.
//
// Memory: a connection holds what it has received of its request's head
// (at most `maxHeaderBytes` and one chunk) and its body (at most
// `maxBodyBytes`), and gives both back once the request is answered. All
// connections together hold at most `maxBufferedBytes`: a body takes its
// room (its Content-Length, or the body limit for chunked framing) before
// it is read, and a connection that finds no room waits, unread, until
// another gives room back (its time limit still runs).
//
// A body that has room but does not use it (a client that sends all but
// its last byte, or a few bytes a second) would keep that room, and its
// connection, until its read limit. So a waiting connection starts
// `relieve`, which closes bodies under the rate floor, slowest first, until
// the waiting are served; when none is under it yet, one clock timer is
// armed for the earliest moment one may be, and the check runs again then.
// The floor counts from when the body was given room, not from its head,
// so a body that waited for room is not judged by time it could not use.
//
// Time limits are deadlines on the injected clock. Each connection has one
// clock timer, armed for its deadline and re-armed only when the deadline
// moves earlier; when it fires it posts a check to the io_context, which
// closes the connection if it is due (the check is queued like any other
// step, so it runs while other clients are busy) or arms the timer again.
// Tests drive the limits with a ManualClock.
//
// Lock order: `mu` only; never held across a handler, a socket call or a
// clock call.

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr size_t kReadChunk = 16 * 1024;
constexpr base::Duration kAcceptRetry = base::Seconds(1);
// A connection this new is not closed to make room for another.
constexpr base::Duration kNewcomerGrace = base::Seconds(1);
// A body that arrives slower than this (averaged since it was given room,
// after a grace of kNewcomerGrace), or that has brought nothing for that
// long, is the first to go when its room or its connection is wanted.
constexpr size_t kMinBodyRate = 16 * 1024;  // bytes per second

std::string EndpointText(const tcp::endpoint& e) {
  asio::ip::address a = e.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    // An IPv4 client of a dual-stack socket reads as IPv4, as Go writes it.
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), e.port());
  return fmt::format("{}:{}", a.to_string(), e.port());
}

// Clock timers post into the io_context through this, so a timer that
// fires while the server goes away finds nothing to post to.
struct Poster {
  base::Mutex mu;
  asio::io_context* io VARNOK_GUARDED_BY(mu) = nullptr;
  void Open(asio::io_context& to) VARNOK_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    io = &to;
  }
  template <typename F>
  void Post(F&& f) VARNOK_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    if (io) asio::post(*io, std::forward<F>(f));
  }
  void Close() VARNOK_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    io = nullptr;
  }
};

}  // namespace

struct Route {
  std::string path;
  Handler handler;
  bool prefix;
};

// One client connection; owned and touched by the io_context's thread only.
struct Conn {
  enum class State {
    kIdle,      // no request under way: new, or kept alive between requests
    kReading,   // a request has begun; it must be complete by `deadline`
    kHandling,  // the request is with a handler
    kWriting,   // the response is being written, until `deadline`
  };

  explicit Conn(asio::io_context& io) : sock(io) {}

  uint64_t id = 0;
  tcp::socket sock;
  std::string localAddr, remoteAddr;
  State state = State::kIdle;
  bool closed = false;
  // No request answered yet: the first one's limit runs from the
  // connection's start, so connecting and sending nothing is bounded by it.
  bool fresh = true;
  base::MonoTime deadline{};       // of the current state; none while handling
  base::MonoTime idleDeadline{};   // once the response being written is out
  base::MonoTime since{};          // the current state began (for eviction)
  std::unique_ptr<base::Timer> timer;
  std::optional<base::MonoTime> armedFor;

  bool waiting = false;        // a wait for readability (or a read) is outstanding
  bool moreToRead = false;     // the last read filled the buffer
  bool watching = false;       // a wait for a hang-up while handling is outstanding
  bool waitingForRoom = false; // in `Impl::roomWaiters`
  std::string in;              // received and not yet consumed
  std::string out;             // the response being written
  bool closeAfterWrite = false;
  bool peerClosed = false;     // the client closed its side (or reset)
  std::function<void(const Error&)> onWriteError;

  RequestParser parser{RequestLimits{}};
  size_t room = 0;     // the body's room taken from the shared budget
  size_t charged = 0;  // what this connection counts in `Impl::buffered`
  // The body's progress since it was given room, for the rate floor.
  base::MonoTime bodySince{};
  base::MonoTime bodyLast{};  // its latest byte (or bodySince)
  size_t bodyGot = 0;
  bool isHead = false;
  base::CancelFunc cancel;  // of the request's context while it is handled
};

using ConnPtr = std::shared_ptr<Conn>;

struct Server::Impl {
  Impl(ServerOptions o, base::Clock& c, base::ThreadStarter starter)
      : opts(std::move(o)), clock(c), acceptor(io), poster(std::make_shared<Poster>()),
        pool(nullptr, std::move(starter)) {
    if (opts.workers == 0) opts.workers = 1;
    if (opts.maxConns == 0) opts.maxConns = 1;
    // One request of the largest kind always fits.
    opts.maxBufferedBytes =
        std::max(opts.maxBufferedBytes, opts.maxBodyBytes + opts.maxHeaderBytes + 2 * kReadChunk);
    poster->Open(io);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    baseCtx = ctx;
    cancelBase = cancel;
  }
  ~Impl() {
    poster->Close();
    if (listenFD >= 0 && !acceptorOwnsFD) ::close(listenFD);
  }

  // --- listening -------------------------------------------------------------
  Error listen();

  // --- the io_context's thread -------------------------------------------------
  // Starts the workers, then the loop. An error when a thread cannot be
  // created; the threads that did start are ended and joined again.
  Error startThreads();
  void loop();
  void accept();
  void onAccepted(tcp::socket sock);
  bool makeRoomFor();
  bool pendingAccept();
  bool slowBody(const Conn& c, base::MonoTime now) const;
  ConnPtr slowestBody(base::MonoTime now) const;
  void dropSlowBody(const ConnPtr& c);
  void relieve();
  void pauseAccepting(bool atCap);
  void resumeAccepting();
  void waitReadable(const ConnPtr& c);
  void onReadable(const ConnPtr& c);
  void process(const ConnPtr& c);
  bool takeRoom(Conn& c);
  void recharge(Conn& c);
  void giveRoomBack();
  void watchHangUp(const ConnPtr& c);
  void dispatch(const ConnPtr& c);
  void finish(const ConnPtr& c, Response res);
  void refuse(const ConnPtr& c, int code);
  void startWrite(const ConnPtr& c);
  void afterWrite(const ConnPtr& c);
  void toIdle(const ConnPtr& c, base::MonoTime deadline);
  void setDeadline(const ConnPtr& c, base::MonoTime deadline);
  void arm(const ConnPtr& c, base::MonoTime at);
  void expire(uint64_t id);
  void closeConn(const ConnPtr& c);
  void beginClosing();
  void checkDrained();
  void closeAll();
  const Route* route(std::string_view path) const;

  // --- handler workers --------------------------------------------------------
  void worker();

  ServerOptions opts;
  base::Clock& clock;
  std::vector<Route> routes;

  // Declared before everything that holds its sockets and handlers, so it
  // is destroyed after them.
  asio::io_context io{1};
  tcp::acceptor acceptor;
  std::shared_ptr<Poster> poster;

  base::Mutex listenMu;
  int listenFD VARNOK_GUARDED_BY(listenMu) = -1;
  int listenFamily = AF_INET6;
  bool acceptorOwnsFD = false;
  std::atomic<int> port{0};
  base::Chan<std::monostate> ready{0};
  base::Chan<std::monostate> stopped{0};  // closed once shutdown begins
  base::Chan<std::monostate> drained{0};  // closed once nothing is left

  base::ContextPtr baseCtx;
  base::CancelFunc cancelBase;

  // io_context state.
  std::unordered_map<uint64_t, ConnPtr> conns;
  uint64_t nextID = 1;
  bool loopClosing = false;  // shutdown seen by the loop
  std::unique_ptr<base::Timer> acceptRetry;
  bool acceptWaiting = false;  // a wait for the listening socket is outstanding
  bool acceptPaused = false;   // at the cap, or after an accept error
  bool acceptForced = false;   // paused long enough: the next newcomer is taken
  bool busyAnswer = false;     // the newcomer being taken gets 503
  size_t buffered = 0;  // bytes all connections hold or have room for
  std::deque<std::weak_ptr<Conn>> roomWaiters;
  bool reliefPosted = false;             // a `relieve` step is queued
  std::unique_ptr<base::Timer> reliefTimer;  // when a body may next fall under the floor
  std::optional<base::MonoTime> reliefAt;
  char readBuf[kReadChunk];  // every read lands here first, one at a time

  struct Job {
    uint64_t conn;
    const Route* route;
    Request req;
  };

  base::Mutex mu;
  // A token for the workers: offered with every new job, taken by one
  // waiting worker, which passes it on when it leaves jobs behind. A worker
  // re-checks `jobs` after every wake-up.
  base::Chan<std::monostate> workAvailable{1};
  std::deque<Job> jobs VARNOK_GUARDED_BY(mu);  // complete requests waiting for a worker
  size_t inFlight = 0;  // requests given to workers and not yet back (loop only)
  bool closing VARNOK_GUARDED_BY(mu) = false;   // Shutdown or the destructor began
  bool stopping VARNOK_GUARDED_BY(mu) = false;  // the destructor: drop everything
  bool threadsStarted VARNOK_GUARDED_BY(mu) = false;
  bool drainedClosed VARNOK_GUARDED_BY(mu) = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;

  // The loop and the workers; cancelled when the workers are to end.
  base::TaskGroup pool;
};

Error Server::Impl::listen() {
  base::MutexLock lock(listenMu);
  if (listenFD >= 0) return {};
  {
    base::MutexLock l(mu);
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
  listenFamily = family;
  return {};
}

Error Server::Impl::startThreads() {
  boost::system::error_code ec;
  {
    base::MutexLock lock(listenMu);
    acceptor.assign(listenFamily == AF_INET ? tcp::v4() : tcp::v6(), listenFD, ec);
    if (ec) return base::Errorf("listen tcp {}: {}", opts.address, ec.message());
    acceptorOwnsFD = true;
  }
  acceptor.non_blocking(true, ec);
  keepRunning.emplace(io.get_executor());
  accept();
  // The loop last: when a worker cannot start, no connection was taken yet.
  Error err;
  for (size_t i = 0; i < opts.workers && !err; ++i) err = pool.Spawn([this] { worker(); });
  if (!err) err = pool.Spawn([this] { loop(); });
  if (!err) return {};
  {
    base::MutexLock lock(mu);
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
      base::MutexLock lock(mu);
      while (!stopping && jobs.empty()) {
        lock.Unlock();
        base::Select()
            .Recv(workAvailable, [](std::optional<std::monostate>) {})
            .Done(ended, [] {})
            .Wait();
        lock.Lock();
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
    job.req = Request{};  // the body goes now, not when the loop gets to it
    asio::post(io, [this, id = job.conn, res = std::move(res)]() mutable {
      --inFlight;
      if (auto it = conns.find(id); it != conns.end()) {
        ConnPtr c = it->second;  // not the map's own: the connection may close
        finish(c, std::move(res));
      } else {
        checkDrained();
      }
    });
  }
}

void Server::Impl::loop() {
  {
    base::MutexLock lock(mu);
    if (closing) asio::post(io, [this] { beginClosing(); });
  }
  io.run();
  // Whatever is left is cut off (the destructor's case).
  closeAll();
  base::MutexLock lock(mu);
  if (!drainedClosed) {
    drainedClosed = true;
    drained.Close();
  }
}

void Server::Impl::closeAll() {
  loopClosing = true;
  std::vector<ConnPtr> all;
  for (const auto& [id, c] : conns) all.push_back(c);
  for (const ConnPtr& c : all) closeConn(c);
  boost::system::error_code ec;
  acceptor.close(ec);
  if (acceptRetry) acceptRetry->Stop();
  acceptRetry.reset();
  if (reliefTimer) reliefTimer->Stop();
  reliefTimer.reset();
}

void Server::Impl::beginClosing() {
  if (loopClosing) return;
  // Stop accepting; connections with no request under way go at once, as
  // do those still sending their request line and headers.
  loopClosing = true;
  boost::system::error_code ec;
  acceptor.close(ec);
  if (acceptRetry) acceptRetry->Stop();
  std::vector<ConnPtr> idle;
  for (const auto& [id, c] : conns) {
    if (c->state == Conn::State::kIdle || (c->state == Conn::State::kReading && !c->parser.HeadDone())) {
      idle.push_back(c);
    }
  }
  for (const ConnPtr& c : idle) closeConn(c);
  checkDrained();
}

void Server::Impl::checkDrained() {
  if (!loopClosing || !conns.empty() || inFlight != 0) return;
  base::MutexLock lock(mu);
  if (!drainedClosed) {
    drainedClosed = true;
    drained.Close();
  }
  keepRunning.reset();
  io.stop();
}

void Server::Impl::accept() {
  if (loopClosing || acceptWaiting || acceptPaused) return;
  // Asio's own accept does not make the socket close-on-exec atomically,
  // and the agent starts processes: the loop takes readiness from Asio and
  // accepts with accept4 itself, a few connections per turn.
  acceptWaiting = true;
  acceptor.async_wait(tcp::acceptor::wait_read, [this](const boost::system::error_code& ec) {
    acceptWaiting = false;
    if (loopClosing || ec == asio::error::operation_aborted) return;
    for (int i = 0; i < 16 && !ec; ++i) {
      if (conns.size() >= opts.maxConns && i > 0 && !pendingAccept()) break;
      if (conns.size() >= opts.maxConns && !makeRoomFor()) {
        if (!acceptForced) {
          // Every connection is new or has a request under way: the
          // newcomers wait in the backlog until one is answered or closes,
          // or a second has passed; then those waiting are answered 503.
          pauseAccepting(/*atCap=*/true);
          return;
        }
        busyAnswer = true;
      }
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        busyAnswer = false;
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EINTR || err == ECONNABORTED) continue;
        // Out of descriptors or memory: pause accepting for a second
        // instead of spinning on a listening socket that stays readable.
        log::Error().Err(Error::FromErrno(err)).Msg("http: Accept error");
        acceptForced = false;
        pauseAccepting(/*atCap=*/false);
        return;
      }
      boost::system::error_code aec;
      tcp::socket sock(io);
      sock.assign(listenFamily == AF_INET ? tcp::v4() : tcp::v6(), fd, aec);
      if (aec) {
        ::close(fd);
        busyAnswer = false;
        continue;
      }
      onAccepted(std::move(sock));
    }
    acceptForced = false;
    accept();
  });
}

bool Server::Impl::pendingAccept() {
  // At the cap, room is made only for a newcomer that is there: the wait
  // that started this turn saw one, later ones are looked for.
  pollfd p{acceptor.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void Server::Impl::pauseAccepting(bool atCap) {
  acceptPaused = true;
  std::weak_ptr<Poster> p = poster;
  if (acceptRetry) acceptRetry->Stop();
  acceptRetry = clock.AfterFunc(kAcceptRetry, [p, this, atCap] {
    if (auto k = p.lock()) {
      k->Post([this, atCap] {
        if (!acceptPaused) return;
        acceptForced = atCap;
        resumeAccepting();
      });
    }
  });
}

void Server::Impl::resumeAccepting() {
  if (!acceptPaused) return;
  acceptPaused = false;
  if (acceptRetry) acceptRetry->Stop();
  acceptRetry.reset();
  accept();
}

bool Server::Impl::makeRoomFor() {
  // At the cap: the newcomer is served, and an older connection makes
  // room. First one kept alive with nothing under way, the longest idle;
  // else the one that has taken longest over its request's head, counting a
  // connection that has sent nothing since it was accepted a while ago
  // (never one accepted a moment ago: it may be an honest client whose
  // bytes are on their way, like the newcomer). False when none qualifies:
  // every connection is busy or new.
  const base::MonoTime now = clock.Monotonic();
  ConnPtr victim;
  for (const auto& [id, c] : conns) {
    if (c->state == Conn::State::kIdle && !c->fresh && (!victim || c->since < victim->since)) victim = c;
  }
  if (!victim) {
    for (const auto& [id, c] : conns) {
      bool slowHead = c->state == Conn::State::kReading && !c->parser.HeadDone();
      bool silent = c->state == Conn::State::kIdle && c->fresh && now - c->since >= kNewcomerGrace;
      if ((slowHead || silent) && (!victim || c->since < victim->since)) victim = c;
    }
  }
  if (!victim) {
    // Else a body arriving under the rate floor.
    if (ConnPtr slow = slowestBody(now)) {
      dropSlowBody(slow);
      return true;
    }
    return false;
  }
  closeConn(victim);
  return true;
}

bool Server::Impl::slowBody(const Conn& c, base::MonoTime now) const {
  if (c.closed || c.state != Conn::State::kReading || c.room == 0 || !c.parser.HeadDone()) return false;
  const base::Duration elapsed = now - c.bodySince;
  if (elapsed < kNewcomerGrace) return false;
  if (now - c.bodyLast >= kNewcomerGrace) return true;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<uint64_t>(c.bodyGot) * 1000 < static_cast<uint64_t>(kMinBodyRate) * static_cast<uint64_t>(ms);
}

ConnPtr Server::Impl::slowestBody(base::MonoTime now) const {
  // The one that has brought least for its time: silent longest first,
  // then the lowest average rate.
  ConnPtr victim;
  auto rate = [now](const Conn& c) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - c.bodySince).count();
    return static_cast<double>(c.bodyGot) / static_cast<double>(std::max<int64_t>(ms, 1));
  };
  for (const auto& [id, c] : conns) {
    if (!slowBody(*c, now)) continue;
    if (!victim) {
      victim = c;
      continue;
    }
    bool silent = now - c->bodyLast >= kNewcomerGrace, victimSilent = now - victim->bodyLast >= kNewcomerGrace;
    if (silent != victimSilent) {
      if (silent) victim = c;
    } else if (silent ? c->bodyLast < victim->bodyLast : rate(*c) < rate(*victim)) {
      victim = c;
    }
  }
  return victim;
}

void Server::Impl::dropSlowBody(const ConnPtr& c) {
  // Best effort, as the 503 at the cap: the client is still sending, and a
  // client that cannot take these few bytes at once learns it from the close.
  static constexpr std::string_view kTimeout =
      "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
      "close\r\n\r\n408 Request Timeout";
  [[maybe_unused]] ssize_t n =
      ::send(c->sock.native_handle(), kTimeout.data(), kTimeout.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  closeConn(c);
}

void Server::Impl::relieve() {
  // Someone waits for room: bodies under the rate floor give theirs up,
  // slowest first, until every waiter is served or none is left under it.
  // Then, if some still wait, a check is armed for when the next body may
  // fall under the floor.
  reliefPosted = false;
  if (loopClosing) return;
  const base::MonoTime now = clock.Monotonic();
  for (;;) {
    giveRoomBack();
    if (roomWaiters.empty()) {
      if (reliefTimer) reliefTimer->Stop();
      reliefTimer.reset();
      reliefAt.reset();
      return;
    }
    ConnPtr slow = slowestBody(now);
    if (!slow) break;
    dropSlowBody(slow);
  }
  std::optional<base::MonoTime> next;
  for (const auto& [id, c] : conns) {
    if (c->closed || c->state != Conn::State::kReading || c->room == 0 || !c->parser.HeadDone()) continue;
    const auto atRate =
        c->bodySince + std::chrono::milliseconds(static_cast<uint64_t>(c->bodyGot) * 1000 / kMinBodyRate + 1);
    const base::MonoTime at = std::max(c->bodySince + kNewcomerGrace, std::min(c->bodyLast + kNewcomerGrace, atRate));
    if (!next || at < *next) next = at;
  }
  if (!next || (reliefAt && *reliefAt <= *next && *reliefAt > now)) return;
  if (reliefTimer) reliefTimer->Stop();
  reliefAt = *next;
  std::weak_ptr<Poster> p = poster;
  reliefTimer = clock.AfterFunc(*next - now, [p, this] {
    if (auto k = p.lock()) {
      k->Post([this] {
        reliefAt.reset();
        relieve();
      });
    }
  });
}

void Server::Impl::onAccepted(tcp::socket sock) {
  boost::system::error_code ec;
  sock.non_blocking(true, ec);
  sock.set_option(tcp::no_delay(true), ec);
  if (std::exchange(busyAnswer, false) && conns.size() >= opts.maxConns) {
    // Best effort, and the connection closes: a client that cannot take
    // these few bytes at once learns it from the close.
    static constexpr std::string_view kBusy =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
        "close\r\n\r\n503 Service Unavailable";
    [[maybe_unused]] ssize_t n =
        ::send(sock.native_handle(), kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    sock.shutdown(tcp::socket::shutdown_send, ec);
    sock.close(ec);
    return;
  }
  auto c = std::make_shared<Conn>(io);
  c->sock = std::move(sock);
  c->parser = RequestParser(RequestLimits{opts.maxHeaderBytes, opts.maxBodyBytes});
  c->id = nextID++;
  if (auto remote = c->sock.remote_endpoint(ec); !ec) c->remoteAddr = EndpointText(remote);
  if (auto local = c->sock.local_endpoint(ec); !ec) c->localAddr = EndpointText(local);
  conns.emplace(c->id, c);
  toIdle(c, clock.Monotonic() + opts.readTimeout);
}

void Server::Impl::setDeadline(const ConnPtr& c, base::MonoTime deadline) {
  c->deadline = deadline;
  if (!c->armedFor || deadline < *c->armedFor) arm(c, deadline);
}

void Server::Impl::arm(const ConnPtr& c, base::MonoTime at) {
  if (c->timer) c->timer->Stop();
  c->armedFor = at;
  std::weak_ptr<Poster> p = poster;
  c->timer = clock.AfterFunc(at - clock.Monotonic(), [p, this, id = c->id] {
    if (auto k = p.lock()) k->Post([this, id] { expire(id); });
  });
}

void Server::Impl::expire(uint64_t id) {
  auto it = conns.find(id);
  if (it == conns.end()) return;
  ConnPtr c = it->second;
  c->armedFor.reset();
  if (c->state == Conn::State::kHandling) return;  // armed again when answered
  if (c->deadline > clock.Monotonic()) {
    arm(c, c->deadline);
    return;
  }
  // A request not read in time, or an idle connection, is closed without
  // an answer, as Go's server does; a response not taken in time is a
  // failed write.
  if (c->state == Conn::State::kWriting && c->onWriteError) {
    auto onError = std::move(c->onWriteError);
    c->onWriteError = nullptr;
    onError(base::Errorf("write tcp {}->{}: i/o timeout", c->localAddr, c->remoteAddr));
  }
  closeConn(c);
}

void Server::Impl::closeConn(const ConnPtr& c) {
  if (c->closed) return;
  c->closed = true;
  if (c->timer) c->timer->Stop();
  c->timer.reset();
  if (c->cancel) c->cancel();
  c->cancel = nullptr;
  boost::system::error_code ec;
  c->sock.shutdown(tcp::socket::shutdown_send, ec);
  c->sock.close(ec);
  c->in = std::string();
  c->out = std::string();
  buffered -= c->charged;
  c->charged = 0;
  c->room = 0;
  conns.erase(c->id);
  giveRoomBack();
  resumeAccepting();
  checkDrained();
}

void Server::Impl::toIdle(const ConnPtr& c, base::MonoTime deadline) {
  c->state = Conn::State::kIdle;
  c->since = clock.Monotonic();
  c->parser.Reset();
  c->room = 0;
  c->isHead = false;
  c->onWriteError = nullptr;
  c->out = std::string();
  // What a large request left behind goes back too.
  if (c->in.capacity() > 2 * kReadChunk) c->in.shrink_to_fit();
  recharge(*c);
  // Armed afresh: the idle limit is usually later than the one armed, and
  // a timer firing early only to be armed again would cost as much.
  c->deadline = deadline;
  arm(c, deadline);
  giveRoomBack();
  // Kept alive now: room for a newcomer waiting at the cap.
  if (!c->fresh) resumeAccepting();
  // Pipelined bytes already read start the next request, in a step of its
  // own, behind whatever else is ready.
  if (!c->in.empty()) {
    asio::post(io, [this, c] {
      if (!c->closed && c->state == Conn::State::kIdle) process(c);
    });
    return;
  }
  waitReadable(c);
}

void Server::Impl::recharge(Conn& c) {
  size_t now = c.in.size() + std::max(c.room, c.parser.request().body.size());
  buffered = buffered - c.charged + now;
  c.charged = now;
}

bool Server::Impl::takeRoom(Conn& c) {
  // A body reserves its whole room before it is read, so a body that has
  // begun can always end; a head needs room for one more chunk.
  if (c.parser.HeadDone() && c.room == 0) {
    size_t want = c.parser.BodyRoom();
    size_t others = buffered - c.charged;
    if (others + c.in.size() + want > opts.maxBufferedBytes) return false;
    c.room = std::max<size_t>(want, 1);
    if (!c.parser.Chunked()) c.parser.request().body.reserve(want);
    c.bodySince = c.bodyLast = clock.Monotonic();
    c.bodyGot = 0;
    recharge(c);
    return true;
  }
  if (c.room > 0) return true;
  return buffered + kReadChunk <= opts.maxBufferedBytes;
}

void Server::Impl::giveRoomBack() {
  // Bodies are served first come, first served. A head needs one chunk and
  // keeps it only until it is read, so it may pass a body that waits for
  // more: a request without a body is not kept behind uploads.
  bool bodyWaits = false;
  for (size_t i = 0; i < roomWaiters.size();) {
    ConnPtr c = roomWaiters[i].lock();
    if (!c || c->closed || !c->waitingForRoom) {
      roomWaiters.erase(roomWaiters.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    const bool body = c->parser.HeadDone();
    if ((body && bodyWaits) || !takeRoom(*c)) {
      bodyWaits = bodyWaits || body;
      ++i;
      continue;
    }
    roomWaiters.erase(roomWaiters.begin() + static_cast<std::ptrdiff_t>(i));
    c->waitingForRoom = false;
    waitReadable(c);
  }
}

void Server::Impl::waitReadable(const ConnPtr& c) {
  if (c->closed || c->waiting) return;
  if (!takeRoom(*c)) {
    if (!c->waitingForRoom) {
      c->waitingForRoom = true;
      roomWaiters.push_back(c);
    }
    if (!reliefPosted) {
      reliefPosted = true;
      asio::post(io, [this] { relieve(); });
    }
    return;
  }
  c->waiting = true;
  if (c->moreToRead) {
    // The last read filled the buffer: read again in a turn of its own,
    // without asking the kernel whether there is more.
    c->moreToRead = false;
    asio::post(io, [this, c] {
      c->waiting = false;
      if (!c->closed && (c->state == Conn::State::kIdle || c->state == Conn::State::kReading)) onReadable(c);
    });
    return;
  }
  c->sock.async_wait(tcp::socket::wait_read, [this, c](const boost::system::error_code& ec) {
    c->waiting = false;
    if (c->closed || ec == asio::error::operation_aborted) return;
    if (ec) {
      closeConn(c);
      return;
    }
    onReadable(c);
  });
}

void Server::Impl::onReadable(const ConnPtr& c) {
  // One read per turn, whatever is waiting: other clients' turns come
  // between two reads of a fast one.
  boost::system::error_code ec;
  size_t got = c->sock.read_some(asio::buffer(readBuf, sizeof readBuf), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted) {
    waitReadable(c);
    return;
  }
  if (ec == asio::error::eof) {
    // The client closed its side: a request it completed first is still
    // served (with its context ended); anything partial is dropped.
    c->peerClosed = true;
    if (c->in.empty()) {
      closeConn(c);
      return;
    }
  } else if (ec) {
    closeConn(c);
    return;
  } else {
    c->in.append(readBuf, got);
    c->moreToRead = got == sizeof readBuf;
    if (c->room > 0 && got > 0) {
      c->bodyGot += got;
      c->bodyLast = clock.Monotonic();
    }
  }
  process(c);
}

void Server::Impl::process(const ConnPtr& c) {
  int r = c->parser.Parse(c->in);
  // A request begins with its first byte that is not part of an empty line
  // before it: empty lines alone leave the connection idle, under the limit
  // it had.
  if (c->state == Conn::State::kIdle && (r != RequestParser::kNeedMore || c->parser.HeadDone() ||
                                         !(c->in.empty() || c->in == "\r"))) {
    c->state = Conn::State::kReading;
    c->since = clock.Monotonic();
    if (!c->fresh) setDeadline(c, clock.Monotonic() + opts.readTimeout);
  }
  if (c->parser.TakeContinue()) {
    // Best effort: a client that cannot take these few bytes now sends
    // its body anyway once its own wait ends.
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    [[maybe_unused]] ssize_t n =
        ::send(c->sock.native_handle(), kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  if (r > 0) {
    refuse(c, r);
    return;
  }
  if (r == RequestParser::kComplete) {
    recharge(*c);
    dispatch(c);
    return;
  }
  recharge(*c);
  if (c->peerClosed) {
    closeConn(c);
    return;
  }
  waitReadable(c);
}

void Server::Impl::watchHangUp(const ConnPtr& c) {
  // The client hung up (or reset) while its request is handled: the
  // request's context ends, as the handler may be waiting on the client's
  // behalf. The response is still tried afterwards. Bytes of a next
  // request end the watch; they are read once this one is answered.
  c->watching = true;
  c->sock.async_wait(tcp::socket::wait_read, [c](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // answered first
    c->watching = false;
    if (c->closed || c->state != Conn::State::kHandling) return;
    char b;
    ssize_t n = ec ? -1 : ::recv(c->sock.native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR) && !ec)) return;
    c->peerClosed = true;
    if (c->cancel) c->cancel();
  });
}

void Server::Impl::dispatch(const ConnPtr& c) {
  Request& req = c->parser.request();
  req.remoteAddr = c->remoteAddr;
  c->isHead = req.method == "HEAD";
  const Route* r = route(req.path);
  if (!r) {
    Response res;
    res.Error(404, "404 page not found");
    finish(c, std::move(res));
    return;
  }
  auto [ctx, cancel] = base::WithCancel(baseCtx);
  req.ctx = ctx;
  c->cancel = cancel;
  c->state = Conn::State::kHandling;
  if (c->peerClosed) {
    cancel();
  } else {
    watchHangUp(c);
  }
  ++inFlight;
  {
    base::MutexLock lock(mu);
    jobs.push_back(Job{c->id, r, std::move(req)});
  }
  workAvailable.TrySend(std::monostate{});
}

void Server::Impl::finish(const ConnPtr& c, Response res) {
  c->fresh = false;
  if (c->cancel) {
    c->cancel();
    c->cancel = nullptr;
  }
  if (c->watching) {
    boost::system::error_code ec;
    c->sock.cancel(ec);
    c->watching = false;
  }
  // The request's body (moved to the handler, or still here for a 404) is
  // given back now.
  c->parser.request().body = std::string();
  c->room = 0;
  recharge(*c);
  giveRoomBack();
  bool keepAlive = c->parser.keepAlive() && !c->peerClosed && !loopClosing;
  for (const auto& [k, v] : res.headers) {
    if (EqualFold(k, "Connection") && HasToken(v, "close")) keepAlive = false;
  }
  const int minor = c->parser.minor();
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
  if (bodyAllowed && !c->isHead) out += res.body;
  c->out = std::move(out);
  c->closeAfterWrite = !keepAlive;
  c->onWriteError = std::move(res.onWriteError);
  startWrite(c);
}

void Server::Impl::refuse(const ConnPtr& c, int code) {
  std::string text = fmt::format("{} {}", code, StatusText(code));
  c->out = fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                       text, text);
  c->closeAfterWrite = true;
  c->onWriteError = nullptr;
  // What was read of the refused request is of no further use.
  c->in = std::string();
  c->parser.request().body = std::string();
  c->room = 0;
  recharge(*c);
  giveRoomBack();
  startWrite(c);
}

void Server::Impl::startWrite(const ConnPtr& c) {
  c->state = Conn::State::kWriting;
  base::MonoTime now = clock.Monotonic();
  c->since = now;
  setDeadline(c, now + opts.writeTimeout);
  // The idle limit that follows counts from here, before the client can
  // see the response (and, say, let time pass).
  c->idleDeadline = now + opts.idleTimeout;
  asio::async_write(c->sock, asio::buffer(c->out), [this, c](const boost::system::error_code& ec, size_t) {
    if (c->closed) return;
    if (ec) {
      if (c->onWriteError) {
        auto onError = std::move(c->onWriteError);
        c->onWriteError = nullptr;
        onError(base::Errorf("write tcp {}->{}: {}", c->localAddr, c->remoteAddr,
                             Error::FromErrno(ec.category() == boost::system::system_category() ? ec.value() : EIO)));
      }
      closeConn(c);
      return;
    }
    afterWrite(c);
  });
}

void Server::Impl::afterWrite(const ConnPtr& c) {
  if (c->closeAfterWrite) {
    closeConn(c);
    return;
  }
  toIdle(c, c->idleDeadline);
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
    base::MutexLock lock(s.mu);
    s.closing = true;
    s.stopping = true;
  }
  // Requests still in progress are cut off: their contexts end, and the
  // loop closes every connection on its way out.
  s.cancelBase();
  s.io.stop();
  s.pool.Cancel();
  if (!s.ready.Closed()) s.ready.Close();
  if (!s.stopped.Closed()) s.stopped.Close();
  s.pool.Join();
  s.poster->Close();
  // Connections left behind by a loop that never ran.
  s.closeAll();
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
    base::MutexLock lock(s.mu);
    if (s.closing || s.threadsStarted) return kErrServerClosed;
    s.threadsStarted = true;
  }
  if (Error err = s.startThreads()) {
    // Refused: a Shutdown has nothing to wait for.
    base::MutexLock lock(s.mu);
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
    base::MutexLock lock(s.mu);
    s.closing = true;
    started = s.threadsStarted;
    if (!started && !s.drainedClosed) {
      s.drainedClosed = true;
      s.drained.Close();
    }
  }
  if (started) asio::post(s.io, [&s] { s.beginClosing(); });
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
    base::MutexLock lock(s.mu);
    s.stopping = true;
  }
  s.pool.Cancel();
  s.pool.Join();
  {
    base::MutexLock l(s.listenMu);
    boost::system::error_code ec;
    s.acceptor.close(ec);
    if (s.listenFD >= 0 && !s.acceptorOwnsFD) ::close(s.listenFD);
    s.listenFD = -1;
  }
  return {};
}

int Server::Port() const { return impl_->port.load(); }

base::Chan<std::monostate>& Server::Ready() { return impl_->ready; }

}  // namespace varnok::http
