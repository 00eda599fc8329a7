#include "app/doctor.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "app/status.h"
#include "base/file.h"
#include "netcheck/proxy.h"
#include "netcheck/tls_probe.h"

namespace varnok::app {
namespace {

// Less than this free in the stage fails: an update downloads into it.
constexpr uint64_t kStageFreeFloor = 16ull << 20;
// The handshake's limit, at most.
constexpr long kProbeLimitSec = 10;

enum class Verdict { kOk, kFail, kSkip };

class report {
 public:
  explicit report(std::ostream& out) : out_(out) {}
  void line(Verdict v, std::string_view name, std::string_view detail) {
    ++checks_;
    if (v == Verdict::kFail) ++failed_;
    const char* word = v == Verdict::kOk ? "ok" : v == Verdict::kFail ? "FAIL" : "skip";
    out_ << fmt::format("{:<5} {}: {}\n", word, name, detail);
  }
  void ok(std::string_view name, std::string_view detail) { line(Verdict::kOk, name, detail); }
  void fail(std::string_view name, std::string_view detail) { line(Verdict::kFail, name, detail); }
  void skip(std::string_view name, std::string_view detail) { line(Verdict::kSkip, name, detail); }
  int finish() {
    if (failed_ == 0) {
      out_ << fmt::format("doctor: all {} checks passed\n", checks_);
    } else {
      out_ << fmt::format("doctor: {} of {} checks failed\n", failed_, checks_);
    }
    out_.flush();
    return failed_ == 0 ? 0 : 1;
  }

 private:
  std::ostream& out_;
  int checks_ = 0;
  int failed_ = 0;
};

std::string octal(mode_t m) { return fmt::format("{:04o}", m & 07777); }

// An owner-only file: no bit for the group or others.
void ownerOnlyFile(report& r, std::string_view name, const std::string& path, bool required,
                   std::string_view missing) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT && !required) {
      r.ok(name, fmt::format("{}: not there yet ({})", path, missing));
    } else {
      r.fail(name, fmt::format("{}{}", base::Error::Path("stat", path, err).message(),
                               err == ENOENT ? fmt::format(" ({})", missing) : ""));
    }
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    r.fail(name, fmt::format("{}: not a regular file", path));
    return;
  }
  if ((st.st_mode & 077) != 0) {
    r.fail(name, fmt::format("{}: mode {}, open to others; want 0600", path, octal(st.st_mode)));
    return;
  }
  r.ok(name, fmt::format("{}: mode {}, {} bytes", path, octal(st.st_mode), st.st_size));
}

std::string validityText(const netcheck::CertInfo& c) {
  return fmt::format("{} (valid {} to {})", c.subject, netcheck::FormatUTC(c.notBefore),
                     netcheck::FormatUTC(c.notAfter));
}

// Every certificate valid at the host's time, or the first that is not.
void certificates(report& r, std::string_view name, const std::vector<netcheck::CertInfo>& certs,
                  std::string_view where) {
  const std::time_t now = std::time(nullptr);
  for (const netcheck::CertInfo& c : certs) {
    switch (netcheck::CheckValidity(c, now)) {
      case netcheck::Cause::kClock:
        r.fail(name, fmt::format("clock: the host's time {} is before the start of {} {}", netcheck::FormatUTC(now),
                                 where, validityText(c)));
        return;
      case netcheck::Cause::kExpired:
        r.fail(name, fmt::format("expired: {} {} has ended (the host's time is {})", where, validityText(c),
                                 netcheck::FormatUTC(now)));
        return;
      default: break;
    }
  }
  std::string detail = fmt::format("{} certificate(s) valid now", certs.size());
  if (!certs.empty()) detail += ", first " + validityText(certs.front());
  r.ok(name, detail);
}

std::string addresses(const std::string& host, const std::string& port, std::string* error) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // A name server that does not answer is a failed check, not a hang.
  base::Result<addrinfo*> resolved =
      netcheck::Resolve(host, port, hints, std::chrono::steady_clock::now() + std::chrono::seconds(kProbeLimitSec));
  if (!resolved) {
    const std::string prefix = fmt::format("resolve {}: ", host);
    *error = resolved.error().message();
    if (error->starts_with(prefix)) error->erase(0, prefix.size());
    return "";
  }
  addrinfo* found = *resolved;
  std::vector<std::string> list;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = a->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    ::inet_ntop(a->ai_family, addr, buf, sizeof buf);
    if (std::find(list.begin(), list.end(), buf) == list.end()) list.emplace_back(buf);
  }
  ::freeaddrinfo(found);
  std::string out;
  for (const std::string& a : list) out += (out.empty() ? "" : ", ") + a;
  return out;
}

// The process holding an flock on `path`, from /proc/locks; 0 for none
// (also when there is no such file), -1 when the file cannot be looked at
// (`*error` says why).
int64_t lockHolder(const std::string& path, std::string* error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    *error = base::Error::Path("stat", path, errno).message();
    return -1;
  }
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream in(line);
    std::string id, kind, advisory, mode, dev;
    int64_t pid = 0;
    if (!(in >> id >> kind)) continue;
    if (kind == "->") continue;  // a waiter
    if (!(in >> advisory >> mode >> pid >> dev)) continue;
    // "fd:01:1234567": major and minor in hexadecimal, then the inode.
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(dev.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (inode == st.st_ino && major == ::major(st.st_dev) && minor == ::minor(st.st_dev)) return pid;
  }
  return 0;
}

std::string processName(int64_t pid) {
  base::Result<std::string> comm = base::ReadFile(fmt::format("/proc/{}/comm", pid), 256);
  if (!comm) return "?";
  std::string name = *comm;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

}  // namespace

int RunDoctor(const base::ContextPtr& ctx, const DoctorInput& in, std::ostream& out) {
  report r(out);
  const std::string source = in.configFile.empty() ? "the built-in defaults" : in.configFile;

  // The configuration: nothing else can be checked without it.
  if (in.loadError) {
    r.fail("configuration", fmt::format("{}: {}", source, in.loadError.message()));
    return r.finish();
  }
  const config::Config& cfg = *in.config;
  if (base::Error err = config::CheckAgentRanges(cfg)) {
    r.fail("configuration", fmt::format("{}: loaded, but {}", source, err.message()));
  } else {
    r.ok("configuration", fmt::format("{}: loaded, every value within its range", source));
  }

  // Identity and lock files.
  const bool enrolled = ::access(cfg.HashID.File.c_str(), F_OK) == 0;
  const bool hasKey = ::access(cfg.TLS.PrivateKeyFile.c_str(), F_OK) == 0;
  ownerOnlyFile(r, "token", cfg.Token.File, !(enrolled && hasKey),
                "needed to enrol: varnok install --auth-token TOKEN, or write it there");
  ownerOnlyFile(r, "private key", cfg.TLS.PrivateKeyFile, enrolled,
                enrolled ? "the node is enrolled but its key is gone: it cannot prove its identity"
                         : "the agent makes it at its first start");
  {
    struct stat st {};
    if (::stat(cfg.TLS.PublicKeyFile.c_str(), &st) == 0) {
      r.ok("public key", fmt::format("{}: mode {}", cfg.TLS.PublicKeyFile, octal(st.st_mode)));
    } else if (errno == ENOENT && !hasKey) {
      r.ok("public key", fmt::format("{}: not there yet (the agent makes it at its first start)", cfg.TLS.PublicKeyFile));
    } else {
      r.fail("public key", base::Error::Path("stat", cfg.TLS.PublicKeyFile, errno).message());
    }
  }
  ownerOnlyFile(r, "hash ID", cfg.HashID.File, false, "the node is not enrolled yet");
  const std::string lockFile = (std::filesystem::path(cfg.Stage.DirPath) / "update.lck").lexically_normal().string();
  ownerOnlyFile(r, "update lock file", lockFile, false, "made by the first update");

  // Trust anchors.
  if (cfg.TLS.CaFile.empty()) {
    r.ok("CA file", "none set: the system trust store");
  } else if (auto certs = netcheck::ReadCertificates(cfg.TLS.CaFile); !certs) {
    r.fail("CA file", certs.error().message());
  } else {
    certificates(r, "CA file", *certs, "the CA certificate");
  }

  // The way to the control plane.
  const std::string& host = cfg.Endpoint.Address;
  const std::string& port = cfg.Endpoint.Port;
  const netcheck::ProxyChoice proxy = netcheck::ChooseProxy(cfg.Endpoint.Proxy, host);
  bool reachable = true;
  if (proxy.err) {
    r.fail("proxy", fmt::format("{} (gRPC then connects directly)", proxy.err.message()));
  } else if (!proxy.proxy) {
    r.ok("proxy", "none (direct connection)");
  } else {
    std::string error;
    const std::string addrs = addresses(proxy.proxy->host, proxy.proxy->port, &error);
    if (addrs.empty()) {
      r.fail("proxy", fmt::format("{} (from {}) does not resolve: {}", proxy.proxy->Redacted(), proxy.source,
                                  error));
      reachable = false;
    } else if (auto fd = netcheck::OpenTunnel(*proxy.proxy, host, port,
                                              std::chrono::steady_clock::now() + std::chrono::seconds(kProbeLimitSec), ctx);
               !fd) {
      r.fail("proxy", fmt::format("{} (from {})", fd.error().message(), proxy.source));
      reachable = false;
    } else {
      ::close(*fd);
      r.ok("proxy", fmt::format("{} (from {}, {}) opens a tunnel to {}:{}", proxy.proxy->Redacted(), proxy.source,
                                addrs, host, port));
    }
  }
  if (proxy.proxy) {
    r.skip("control-plane name", fmt::format("{} is resolved by the proxy", host));
  } else {
    std::string error;
    const std::string addrs = addresses(host, port, &error);
    if (addrs.empty()) {
      r.fail("control-plane name", fmt::format("{} does not resolve: {}", host, error));
      reachable = false;
    } else {
      r.ok("control-plane name", fmt::format("{} resolves to {}", host, addrs));
    }
  }

  netcheck::ProbeResult probe;
  if (!reachable) {
    r.skip("TLS handshake", "the control plane cannot be reached");
    r.skip("control-plane certificate", "no handshake");
  } else {
    const long limit = std::min<long>(cfg.Endpoint.ConnectTimeoutSec, kProbeLimitSec);
    probe = netcheck::ProbeTLS(netcheck::ProbeTarget{
        .host = host,
        .port = port,
        .caFile = cfg.TLS.CaFile,
        .proxy = proxy.proxy,
        .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<long>(limit, 1)),
        .ctx = ctx,
    });
    if (probe.err) {
      r.fail("TLS handshake", fmt::format("{}: {}", netcheck::CauseName(probe.cause), probe.err.message()));
    } else {
      r.ok("TLS handshake", fmt::format("{}:{} {} {}, certificate verified for {}", host, port, probe.protocol,
                                        probe.alpn, host));
    }
    if (probe.peer.empty()) {
      r.skip("control-plane certificate", "none presented");
    } else {
      certificates(r, "control-plane certificate", probe.peer, "the certificate");
    }
  }

  // The stage.
  struct statvfs vfs {};
  if (::statvfs(cfg.Stage.DirPath.c_str(), &vfs) != 0) {
    r.fail("stage space", base::Error::Path("statvfs", cfg.Stage.DirPath, errno).message());
  } else {
    const uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    const uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    const std::string detail = fmt::format("{}: {} MiB free of {} MiB", cfg.Stage.DirPath, avail >> 20, total >> 20);
    struct stat st {};
    if (avail < kStageFreeFloor) {
      r.fail("stage space", detail + fmt::format(" (less than {} MiB)", kStageFreeFloor >> 20));
    } else if (::stat(cfg.Stage.DirPath.c_str(), &st) == 0 && (st.st_mode & S_IWOTH) != 0) {
      // The agent downloads there what it then installs and runs as root.
      r.fail("stage space", fmt::format("{}: writable by every user (mode {}): another user can put files where the "
                                        "agent downloads what it installs and runs",
                                        cfg.Stage.DirPath, octal(st.st_mode)));
    } else {
      r.ok("stage space", detail);
    }
  }
  std::string lockError;
  if (const int64_t holder = lockHolder(lockFile, &lockError); holder > 0) {
    r.ok("update lock", fmt::format("held by pid {} ({}): an update runs", holder, processName(holder)));
  } else if (holder < 0) {
    // Not "free": whether an update runs is not known.
    r.skip("update lock", fmt::format("unknown: {}", lockError));
  } else {
    r.ok("update lock", "free");
  }

  // The agent and its service.
  const AgentSummary agent = ReadAgentSummary(in.stateFile);
  if (agent.running) {
    r.ok("agent", fmt::format("running as pid {}, session {}, last update {}", agent.pid,
                              agent.session.empty() ? "none" : agent.session,
                              agent.lastUpdate.empty() ? "none" : agent.lastUpdate));
  } else if (agent.ended) {
    r.fail("agent", fmt::format("pid {} ended without shutting down (its last session state: {})", agent.pid,
                                agent.session));
  } else if (agent.present) {
    r.ok("agent", fmt::format("not running (shut down; last update {})",
                              agent.lastUpdate.empty() ? "none" : agent.lastUpdate));
  } else if (agent.never) {
    r.ok("agent", fmt::format("no status file at {}: no agent has run with this stage", in.stateFile));
  } else {
    r.fail("agent", agent.error);
  }
  const CommandResult service = in.commands->Status(ctx);
  std::string detail = service.message;
  if (service.error) detail += " (" + service.error.message() + ")";
  if (service.code == 0) {
    r.ok("service manager", detail);
  } else if (agent.running) {
    r.ok("service manager", detail + fmt::format("; the agent runs outside it as pid {}", agent.pid));
  } else {
    r.fail("service manager", detail);
  }
  return r.finish();
}

}  // namespace varnok::app
