#include "netcheck/proxy.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace varnok::netcheck {

const base::Error kResolveFailed = base::Error::Sentinel("name does not resolve");
const base::Error kTimedOut = base::Error::Sentinel("timed out");

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> percentDecode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    const int hi = i + 1 < in.size() ? hexValue(in[i + 1]) : -1;
    const int lo = i + 2 < in.size() ? hexValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) return base::Err(base::Error("bad percent escape"));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool endsWithIgnoreCase(std::string_view s, std::string_view suffix) {
  if (suffix.size() > s.size()) return false;
  return std::equal(suffix.rbegin(), suffix.rend(), s.rbegin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                std::tolower(static_cast<unsigned char>(b)); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

int msLeft(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1'000'000));
}

// Waits until `fd` is ready for `events`; false at the deadline or when
// `wake` (-1: none) becomes readable.
bool await(int fd, short events, std::chrono::steady_clock::time_point deadline, int wake) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(p, wake >= 0 ? 2 : 1, msLeft(deadline));
    if (n > 0) return p[1].revents == 0;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// What a proxy answered, for a message: printable ASCII, anything else as
// \xNN, and no more than a line's worth.
std::string printable(std::string_view in) {
  constexpr size_t kShown = 160;
  std::string out;
  for (unsigned char c : in.substr(0, kShown)) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (in.size() > kShown) out += "...";
  return out;
}

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string ProxyURL::Authority() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string ProxyURL::URL() const {
  if (!credentials) return "http://" + Authority();
  return fmt::format("http://{}@{}", userinfo, Authority());
}

std::string ProxyURL::Redacted() const {
  if (!credentials) return "http://" + Authority();
  const size_t colon = userinfo.find(':');
  if (colon == std::string::npos) return fmt::format("http://{}@{}", userinfo, Authority());
  return fmt::format("http://{}:***@{}", userinfo.substr(0, colon), Authority());
}

std::string ProxyURL::BasicCredentials() const { return "Basic " + base64(user + ":" + password); }

base::Result<ProxyURL> ParseProxyURL(std::string_view url) {
  // The message never repeats the URL: it may hold a password.
  auto bad = [](std::string_view why) { return base::Err(base::Error(fmt::format("proxy URL: {}", why))); };
  constexpr std::string_view kScheme = "http://";
  // Lower case only: the runtime compares the scheme as written.
  if (!url.starts_with(kScheme)) return bad("must start with http:// (an HTTP CONNECT proxy)");
  std::string_view rest = url.substr(kScheme.size());
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#") != std::string_view::npos) return bad("must not have a path");
  ProxyURL p;
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    p.credentials = true;
    p.userinfo = std::string(rest.substr(0, at));
    rest = rest.substr(at + 1);
    const size_t colon = p.userinfo.find(':');
    auto user = percentDecode(std::string_view(p.userinfo).substr(0, colon));
    auto pass = colon == std::string::npos ? base::Result<std::string>("")
                                           : percentDecode(std::string_view(p.userinfo).substr(colon + 1));
    if (!user || !pass) return bad("bad percent escape in the credentials");
    p.user = *user;
    p.password = *pass;
  }
  std::string_view hostport = rest;
  std::string_view port;
  if (!hostport.empty() && hostport.front() == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return bad("unclosed [ in the host");
    p.host = std::string(hostport.substr(1, close - 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after the host");
      port = after.substr(1);
    }
  } else {
    const size_t colon = hostport.rfind(':');
    p.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) port = hostport.substr(colon + 1);
  }
  if (p.host.empty()) return bad("no host");
  if (port.empty()) port = "80";
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::atoi(std::string(port).c_str()) < 1 || std::atoi(std::string(port).c_str()) > 65535) {
    return bad("port must be 1 to 65535");
  }
  p.port = std::string(port);
  return p;
}

ProxyChoice ChooseProxy(std::string_view configured, std::string_view host, const Getenv& getenv) {
  const Getenv env = getenv ? getenv : [](const char* name) -> const char* { return ::getenv(name); };
  ProxyChoice choice;
  std::string value;
  if (!configured.empty()) {
    value = std::string(configured);
    choice.source = "configuration";
  } else {
    for (const char* name : {"grpc_proxy", "https_proxy", "http_proxy"}) {
      if (const char* v = env(name)) {
        value = v;
        choice.source = name;
        break;
      }
    }
  }
  if (value.empty()) {
    choice.source.clear();
    return choice;
  }
  const char* noProxy = env("no_grpc_proxy");
  if (noProxy == nullptr) noProxy = env("no_proxy");
  if (noProxy != nullptr) {
    std::string_view list = noProxy;
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string_view entry = trim(list.substr(0, comma));
      if (!entry.empty() && endsWithIgnoreCase(host, entry)) {
        choice.source.clear();
        return choice;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  base::Result<ProxyURL> parsed = ParseProxyURL(value);
  if (!parsed) {
    choice.err = base::Errorf("{}: {}", choice.source, parsed.error());
    return choice;
  }
  choice.proxy = std::move(*parsed);
  return choice;
}

namespace {

// One asynchronous lookup: what getaddrinfo_a reads and writes, which must
// stay in place until the lookup has ended.
struct lookup {
  std::string host, port;
  addrinfo hints{};
  gaicb cb{};
};

// Lookups given up on before they ended; each goes once it has.
std::mutex abandonedMu;
std::vector<std::unique_ptr<lookup>> abandoned;

void reapAbandoned(std::unique_ptr<lookup> more) {
  std::lock_guard lock(abandonedMu);
  std::erase_if(abandoned, [](const std::unique_ptr<lookup>& l) {
    if (::gai_error(&l->cb) == EAI_INPROGRESS) return false;
    if (l->cb.ar_result != nullptr) ::freeaddrinfo(l->cb.ar_result);
    return true;
  });
  if (more) abandoned.push_back(std::move(more));
}

}  // namespace

base::Result<addrinfo*> Resolve(std::string_view host, std::string_view port, const addrinfo& hints,
                                std::chrono::steady_clock::time_point deadline) {
  reapAbandoned(nullptr);
  auto l = std::make_unique<lookup>();
  l->host = std::string(host);
  l->port = std::string(port);
  l->hints = hints;
  l->cb.ar_name = l->host.c_str();
  l->cb.ar_service = l->port.empty() ? nullptr : l->port.c_str();
  l->cb.ar_request = &l->hints;
  gaicb* list[] = {&l->cb};
  auto failed = [&](int rc) {
    const std::string why = rc == EAI_SYSTEM ? base::Error::FromErrno(errno).message() : ::gai_strerror(rc);
    return base::Err(base::Error(fmt::format("resolve {}: {}", l->host, why), kResolveFailed));
  };
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) return failed(rc);
  for (;;) {
    const int rc = ::gai_error(&l->cb);
    if (rc == 0) return l->cb.ar_result;
    if (rc != EAI_INPROGRESS) return failed(rc);
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    const timespec wait{static_cast<time_t>(secs.count()),
                        static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count())};
    (void)::gai_suspend(list, 1, &wait);  // ends, times out or is interrupted: looked at again above
  }
  std::string name = l->host;
  if (::gai_cancel(&l->cb) != EAI_CANCELED || ::gai_error(&l->cb) == EAI_INPROGRESS) {
    reapAbandoned(std::move(l));
  } else if (l->cb.ar_result != nullptr) {
    ::freeaddrinfo(l->cb.ar_result);
  }
  return base::Err(base::Error(fmt::format("resolve {}: timed out", name), kTimedOut));
}

CancelWake::CancelWake(const base::ContextPtr& ctx) {
  if (!ctx) return;
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) return;
  registration_ = ctx->OnCancel([fd = fd_] {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
}

CancelWake::~CancelWake() {
  registration_.Reset();
  if (fd_ >= 0) ::close(fd_);
}

base::Result<int> ConnectTCP(std::string_view host, std::string_view port,
                             std::chrono::steady_clock::time_point deadline, const base::ContextPtr& ctx) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  const std::string h(host), p(port);
  base::Result<addrinfo*> resolved = Resolve(h, p, hints, deadline);
  if (!resolved) return base::Err(resolved.error());
  addrinfo* found = *resolved;
  const CancelWake wake(ctx);
  base::Error last;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = base::Error(fmt::format("socket: {}", base::Error::FromErrno(errno).message()));
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        if (!await(fd, POLLOUT, deadline, wake.fd())) {
          ::close(fd);
          last = ctx && ctx->Ended() ? base::Errorf("connect {}:{}: {}", h, p, ctx->Err())
                                     : base::Error(fmt::format("connect {}:{}: timed out", h, p), kTimedOut);
          break;
        }
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err != 0) {
      ::close(fd);
      last = base::Errorf("connect {}:{}: {}", h, p, base::Error::FromErrno(err));
      continue;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ::freeaddrinfo(found);
    return fd;
  }
  ::freeaddrinfo(found);
  if (!last) last = base::Error(fmt::format("connect {}:{}: no address", h, p));
  return base::Err(last);
}

base::Result<int> OpenTunnel(const ProxyURL& proxy, std::string_view host, std::string_view port,
                             std::chrono::steady_clock::time_point deadline, const base::ContextPtr& ctx) {
  const std::string name = "proxy " + proxy.Redacted();
  base::Result<int> fd = ConnectTCP(proxy.host, proxy.port, deadline, ctx);
  if (!fd) return base::Err(base::Errorf("{}: {}", name, fd.error()));
  const std::string target =
      host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
  if (proxy.credentials) request += "Proxy-Authorization: " + proxy.BasicCredentials() + "\r\n";
  request += "\r\n";
  auto fail = [&](std::string why, base::Error cause = {}) {
    ::close(*fd);
    return base::Err(cause ? base::Errorf("{} {}: {}", name, why, cause) : base::Error(fmt::format("{} {}", name, why)));
  };
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(*fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("send", base::Error::FromErrno(errno));
    }
    sent += static_cast<size_t>(n);
  }
  // The reply's head, byte by byte: nothing after it may be taken from the
  // tunnel (the TLS handshake that follows is the caller's).
  std::string head;
  constexpr size_t kHeadLimit = 8192;
  const CancelWake wake(ctx);
  while (head.size() < kHeadLimit && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    if (!await(*fd, POLLIN, deadline, wake.fd())) {
      if (ctx && ctx->Ended()) return fail(fmt::format("CONNECT {}", target), ctx->Err());
      return fail(fmt::format("did not answer CONNECT {}", target), kTimedOut);
    }
    char c = 0;
    const ssize_t n = ::recv(*fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("closed the connection instead of answering CONNECT {}", target));
    head += c;
  }
  if (head.size() >= kHeadLimit && !head.ends_with("\r\n\r\n")) {
    return fail(fmt::format("answered CONNECT {} with a head longer than {} bytes", target, kHeadLimit));
  }
  const std::string status = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  const size_t sp = status.find(' ');
  const bool ok = status.rfind("HTTP/1.", 0) == 0 && sp != std::string::npos && status.size() > sp + 1 &&
                  status[sp + 1] == '2';
  if (!ok) return fail(fmt::format("refused the tunnel to {}: {}", target, printable(status)));
  return *fd;
}

}  // namespace varnok::netcheck
