// HTTP CONNECT proxies for the control-plane connection.
//
// `ParseProxyURL` reads the one form gRPC's runtime accepts,
// "http://[user[:password]@]host[:port][/]" (port 80 when absent; an IPv6
// host in brackets). `ChooseProxy` decides, the way gRPC 1.51 does, which
// proxy a connection to a host takes: the `[Endpoint] Proxy` setting, else
// the first of the environment variables grpc_proxy, https_proxy and
// http_proxy that is set (an empty value means none); and none when the
// host ends with an entry of no_grpc_proxy (or, when that is unset,
// no_proxy), compared without regard to case. `OpenTunnel` opens a tunnel
// through a proxy with CONNECT, for the checks that talk to the control
// plane without gRPC (doctor, and the cause of a failed dial).
//
// Credentials: the runtime sends user:password from the URL as
// "Proxy-Authorization: Basic" (RFC 7617); `Redacted` is the form every
// log line and message uses ("http://user:***@proxy:3128").
//
// Pure functions and blocking calls with a time limit; any thread.
#pragma once

#include <netdb.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace varnok::netcheck {

struct ProxyURL {
  std::string host;  // without brackets
  std::string port;
  std::string user;
  std::string password;
  bool credentials = false;  // a user part was given
  std::string userinfo;      // "user:password" as written (percent-escaped)

  // "host:port" ("[::1]:3128").
  std::string Authority() const;
  // The URL gRPC is given: "http://user:password@host:port".
  std::string URL() const;
  // The URL with the password replaced by "***".
  std::string Redacted() const;
  // "Basic <base64 of user:password>", the Proxy-Authorization value.
  std::string BasicCredentials() const;
};

base::Result<ProxyURL> ParseProxyURL(std::string_view url);

struct ProxyChoice {
  std::optional<ProxyURL> proxy;
  // Where it came from: "configuration", "grpc_proxy", "https_proxy",
  // "http_proxy"; empty for none.
  std::string source;
  // Set when the chosen value does not parse (gRPC then connects without a
  // proxy; the connection logs it, and tells the runtime not to read the
  // value, which it would quote whole, password and all).
  base::Error err;
};

using Getenv = std::function<const char*(const char*)>;

// `configured`: the setting (empty: none). `getenv`: ::getenv by default.
ProxyChoice ChooseProxy(std::string_view configured, std::string_view host, const Getenv& getenv = {});

// Connects to `proxy` and asks it for a tunnel to host:port; the connected
// descriptor (close-on-exec, blocking) once the proxy answered 2xx. Errors
// name the proxy (redacted): "proxy http://p:3128: connect: connection
// refused", "proxy http://p:3128 refused the tunnel to cp:443: HTTP/1.1 403
// Forbidden", "... timed out".
// `ctx` (optional): its end ends the wait at once, with its error.
base::Result<int> OpenTunnel(const ProxyURL& proxy, std::string_view host, std::string_view port,
                             std::chrono::steady_clock::time_point deadline, const base::ContextPtr& ctx = nullptr);

// The addresses `host` resolves to (getaddrinfo with `hints`), by the
// deadline: a name server that does not answer ends in "resolve host: timed
// out" (sentinel kTimedOut), not in the resolver's own minutes. Other
// failures: "resolve host: ..." (sentinel kResolveFailed). The list is the
// caller's (freeaddrinfo). A lookup given up on runs on in the resolver's
// thread and is freed by a later call once it has ended.
base::Result<addrinfo*> Resolve(std::string_view host, std::string_view port, const addrinfo& hints,
                                std::chrono::steady_clock::time_point deadline);

// Connects to host:port directly (every address the name resolves to, in
// order, within the time limit); a blocking close-on-exec descriptor.
// Errors: "resolve host: ..." (sentinel kResolveFailed), "connect
// host:port: connection refused" (errno ECONNREFUSED), "... timed out".
base::Result<int> ConnectTCP(std::string_view host, std::string_view port,
                             std::chrono::steady_clock::time_point deadline, const base::ContextPtr& ctx = nullptr);

// An eventfd that becomes readable when `ctx` ends, for the waits of one
// blocking call to poll beside their socket; none without a context.
class CancelWake {
 public:
  explicit CancelWake(const base::ContextPtr& ctx);
  ~CancelWake();
  CancelWake(const CancelWake&) = delete;
  CancelWake& operator=(const CancelWake&) = delete;
  // -1 when there is nothing to wait for.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  base::CancelRegistration registration_;
};

extern const base::Error kResolveFailed;
extern const base::Error kTimedOut;

}  // namespace varnok::netcheck
