// A small HTTP/1.1 server for the agent's local endpoints (the trace relay
// and the profiling pages).
//
// What it does: listens on one TCP address, reads requests (request line,
// headers, a body of Content-Length or chunked framing), calls the handler
// registered for the request's path whatever the method, and writes the
// response. Connections are kept alive between requests.
//
// How: one thread runs a Boost.Asio io_context that owns every connection:
// it accepts, reads, parses and writes with non-blocking sockets, one read
// of at most 16 KiB per connection per turn, so no client holds the thread
// for longer than that while others are ready. Pipelined requests are
// answered one after another, each started in a turn of its own. Only a
// complete request takes one of the `workers` handler threads, for as long
// as its handler runs. A client that connects and sends nothing, keeps a
// connection open between requests, or dribbles its request a byte at a
// time holds a descriptor and a small buffer but never a worker, so a
// handful of slow clients cannot keep others from being answered. The
// request reader is `RequestParser` (request_parser.h).
//
// Limits, so that a local process cannot make the agent allocate or block
// without bound (all times on the injected clock):
//   - a request (line, headers and body together) must arrive within
//     `readTimeout` of its first byte, and a connection's first request
//     within `readTimeout` of the connection's start; else the connection
//     is closed without an answer;
//   - a connection kept alive after a response with no next request under
//     way is closed after `idleTimeout`;
//   - a response must be taken by the client within `writeTimeout`;
//   - headers must fit in `maxHeaderBytes` (else 431); a body above
//     `maxBodyBytes` is refused with 413 before it is read;
//   - all connections together hold at most `maxBufferedBytes` of
//     requests: a body takes its room before it is read, a connection that
//     finds none waits unread; what a request held is given back once it
//     is answered; a request without a body may pass bodies waiting for
//     room;
//   - a body that, a second after it was given room, has brought nothing
//     for a second or arrives at under 16 KiB/s (averaged since it was
//     given room) is slow: while others wait for room, slow bodies are
//     answered 408 and closed, slowest first, until those waiting are
//     served; bodies arriving faster are never cut short;
//   - at most `maxConns` connections are open; a new one is still served:
//     a kept-alive idle connection is closed to make room, else the one
//     slowest over its request's head (or silent for a second since it was
//     accepted), else the slowest slow body (408); when every connection is
//     that new or has a request under way, new ones wait in the kernel's
//     backlog until one is answered or closes, for at most a second; then
//     those waiting are answered 503 and closed.
//
// Shutdown is graceful: `Shutdown` stops accepting, closes idle
// connections (and those still sending headers), lets requests in progress
// finish (until its context ends). Each request carries a context that ends
// when the client goes away, when its handler returns, or when the server
// is destroyed.
//
// Ownership and threads: `Serve` starts the loop and the workers and blocks
// the caller until `Shutdown` begins, then returns `kErrServerClosed`.
// `Handle` only before `Serve`. `Shutdown`, `Port` and `Ready` from any
// thread. Handlers run on the workers, concurrently; `Response::onWriteError`
// runs on the loop thread. The destructor cancels what is still running and
// joins every thread the server started; the thread running `Serve` must
// have returned from it (or never entered it) before the server is
// destroyed. Every socket is opened close-on-exec. The io_context and the
// workers run on tasks of one base::TaskGroup.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"

namespace varnok::http {

// What `Serve` returns after `Shutdown` (Go's text).
inline const base::Error kErrServerClosed = base::Error::Sentinel("http: Server closed");

using HeaderField = std::pair<std::string, std::string>;

struct Request {
  std::string method;  // as sent: "POST", "post", ...
  std::string target;  // as sent: "/trace?x=1"
  std::string path;    // the target's path, percent-decoded
  std::string query;   // the target's raw query, without "?"
  std::vector<HeaderField> headers;
  std::string body;
  std::string remoteAddr;  // "ip:port"
  // Ends when the client closes its side of the connection, or when the
  // server is destroyed with the request still in progress.
  base::ContextPtr ctx;

  // The first value of header `name` (matched without regard to case).
  std::optional<std::string> Header(std::string_view name) const;
  // The first value of query parameter `key`, percent-decoded ("" if none).
  std::string QueryValue(std::string_view key) const;
};

struct Response {
  int status = 200;
  std::vector<HeaderField> headers;
  std::string body;

  // Called, on the server's loop thread, when the response could not be
  // written in full (the client went away, or did not read it within the
  // write limit), with the cause. Must not block.
  std::function<void(const base::Error&)> onWriteError;

  void SetHeader(std::string name, std::string value);
  // A plain-text body, as Go's http.Error writes it: the text plus "\n",
  // "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
  void Error(int code, std::string_view text);
};

using Handler = std::function<void(const Request&, Response&)>;

struct ServerOptions {
  // "host:port"; an empty host listens on all interfaces (IPv6 and IPv4
  // where available). Port 0 picks a free port (see `Port`).
  std::string address;
  // Request line, headers and body together, from the request's first byte.
  base::Duration readTimeout = base::Seconds(10);
  // A kept-alive connection with no request under way.
  base::Duration idleTimeout = base::Seconds(10);
  // Writing one response.
  base::Duration writeTimeout = base::Seconds(10);
  // Threads running handlers.
  size_t workers = 4;
  // Open connections.
  size_t maxConns = 256;
  size_t maxHeaderBytes = 64 * 1024;
  size_t maxBodyBytes = 1024 * 1024;
  // Request bytes held by all connections together (raised to fit one
  // request of the largest kind).
  size_t maxBufferedBytes = 16 * 1024 * 1024;
};

class Server {
 public:
  // The time limits run on `clock`, which must outlive the server.
  // `starter` creates the loop's and the workers' threads (empty:
  // base::StartThread).
  Server(ServerOptions options, base::Clock& clock, base::ThreadStarter starter = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Calls `handler` for requests whose path is exactly `path`, or, with
  // `prefix`, starts with it. Exact paths win; among prefixes the longest.
  // Other paths get 404 "404 page not found".
  void Handle(std::string path, Handler handler, bool prefix = false);

  // Binds and listens. Errors read like "listen tcp :9888: bind: address
  // already in use"; after `Shutdown`, kErrServerClosed.
  base::Error Listen();
  // Listens (unless `Listen` succeeded already) and serves until `Shutdown`;
  // returns kErrServerClosed then, the listening error, or "cannot start
  // task: %w" when a thread of the loop or of the workers cannot be created
  // (nothing is served then; the socket stays bound until `Shutdown`).
  base::Error Serve();
  // Graceful shutdown (see the file comment). Returns the context's error
  // when it ends before the requests in progress are done; they are then
  // cancelled by the destructor. Idempotent.
  base::Error Shutdown(const base::ContextPtr& ctx);

  // The bound port, 0 before listening.
  int Port() const;
  // Closed once `Listen` has succeeded or failed (or `Shutdown` came first).
  base::Chan<std::monostate>& Ready();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Percent-decodes `s` ("+" stays "+" unless `plusAsSpace`); nullopt when an
// escape is malformed.
std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace);

}  // namespace varnok::http
