// The connect loop against a control plane that stays away: hundreds of
// failed attempts leave no thread, descriptor or memory behind. The
// runtime's event engine is the agent's own, as in the executable.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <vector>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "controlplane/certs.h"
#include "controlplane/controlplane.h"
#include "grpcclient/client.h"
#include "grpcclient/runtime.h"

namespace varnok::grpcclient {
namespace {

// AddressSanitizer holds freed memory back (its quarantine): resident
// memory then says nothing about leaks, which it reports itself.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasuresMemory = false;
#else
constexpr bool kMeasuresMemory = true;
#endif

struct Footprint {
  long threads = 0;
  long fds = 0;
  long rssKiB = 0;
};

long Entries(const char* dir) {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The runtime frees a failed connection's transport security (an OpenSSL
// context of some 30 KiB) when the connection's own retry timer fires, in
// real time, a second or two after the attempt; this test makes its
// attempts faster than that. The figures are taken once those timers have
// fired, with the allocator's free memory handed back.
Footprint Settled() {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ::malloc_trim(0);
  Footprint f;
  f.threads = Entries("/proc/self/task");
  f.fds = Entries("/proc/self/fd");
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  f.rssKiB = resident * (::sysconf(_SC_PAGESIZE) / 1024);
  return f;
}

// A loopback port that refuses connections: bound, never listening, and
// held for the test so that nothing else takes it.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ReconnectTest, FiveHundredFailedAttemptsLeaveThreadsDescriptorsAndMemoryFlat) {
  InstallRuntimeSettings(base::RealClock());
  std::atomic<int> failures{0};
  log::SetOutput([&](std::string_view line) {
    if (line.find("Will try to reconnect") != std::string_view::npos) ++failures;
  });
  RefusingPort port;
  const std::string dir = ::testing::TempDir() + "/reconnect-" + std::to_string(::getpid());
  auto tls = controlplane::GenerateTLS(dir);
  ASSERT_TRUE(tls);
  base::ManualClock clock;
  Options o;
  o.Address = "127.0.0.1";
  o.Port = std::to_string(port.port());
  o.ConnectRetrySec = 1;
  o.ConnectRetryMaxSec = 4;
  o.ConnectTimeoutSec = 10;
  o.CaFile = tls->ca_file;
  Client c(o, clock);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([&, ctx = ctx] { EXPECT_FALSE(c.Connect(ctx)); });

  constexpr int kWarmUp = 50, kAttempts = 500;
  Footprint warm, last;
  for (int i = 1; i <= kAttempts; ++i) {
    ASSERT_TRUE(clock.AwaitWaiters(1)) << "attempt " << i;
    if (i == kWarmUp) warm = Settled();
    if (i == kAttempts) last = Settled();
    clock.Advance(base::Seconds(o.ConnectRetryMaxSec));
  }
  cancel();
  t.join();
  log::SetOutput({});
  std::filesystem::remove_all(dir);
  std::cout << "after " << kWarmUp << " attempts: " << warm.threads << " threads, " << warm.fds << " fds, "
            << warm.rssKiB << " KiB; after " << kAttempts << ": " << last.threads << " threads, " << last.fds
            << " fds, " << last.rssKiB << " KiB\n";
  EXPECT_GE(failures.load(), kAttempts);
  EXPECT_GE(c.Attempts(), static_cast<uint64_t>(kAttempts));
  // A worker or two may be between closures at either instant.
  EXPECT_LE(last.threads, warm.threads + 2);
  EXPECT_LE(last.fds, warm.fds + 2);
  if (kMeasuresMemory) {
    EXPECT_LE(last.rssKiB, warm.rssKiB + 4 * 1024);
  }
}


// A loopback port that accepts connections and never says a word: the
// handshake waits for an answer that does not come.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~SilentPort() {
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  int port() const { return port_; }
  size_t Accepted() {
    std::lock_guard lock(mu_);
    return held_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> held_;
};

// Attempts that fail in other ways than a refusal: a handshake with a
// server of another authority, a peer that accepts and never speaks TLS,
// a proxy that refuses. Each attempt ends (at the latest at
// ConnectTimeoutSec), and none leaves a thread or descriptor behind; the
// proxy's password never reaches the log, the runtime's lines included.
TEST(ReconnectTest, FailedAttemptsOfEveryKindEndAndLeaveThreadsAndDescriptorsFlat) {
  InstallRuntimeSettings(base::RealClock());
  ASSERT_FALSE(SetRuntimeLogLevel("debug"));
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetLevel(log::Level::kDebug);
  log::SetOutput([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  const std::string dir = ::testing::TempDir() + "/reconnect-kinds-" + std::to_string(::getpid());
  auto other = controlplane::GenerateTLS(dir + "/other");
  ASSERT_TRUE(other);
  controlplane::Options co;
  co.tls_dir = dir + "/tls";
  auto cp = controlplane::ControlPlane::Start(co);
  ASSERT_TRUE(cp) << cp.error().message();
  SilentPort silent;
  RefusingPort refusing;
  const std::string password = "s3cr3t-pa55";

  struct Case {
    const char* name;
    int port;
    std::string proxy;
    int attempts;
  } cases[] = {
      {"handshake with another authority", (*cp)->port(), "", 120},
      {"peer that never speaks TLS", silent.port(), "", 12},
      {"proxy that refuses", (*cp)->port(), "http://user:" + password + "@127.0.0.1:" + std::to_string(refusing.port()),
       120},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::ManualClock clock;
    Options o;
    o.Address = "127.0.0.1";
    o.Port = std::to_string(tc.port);
    o.ConnectRetrySec = 1;
    o.ConnectRetryMaxSec = 1;
    o.ConnectTimeoutSec = 2;
    o.CaFile = other->ca_file;
    o.Proxy = tc.proxy;
    Client c(o, clock);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread t([&, ctx = ctx] { EXPECT_FALSE(c.Connect(ctx)); });
    const int warmUp = tc.attempts / 4;
    Footprint warm, last;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 1; i <= tc.attempts; ++i) {
      ASSERT_TRUE(clock.AwaitWaiters(1, std::chrono::seconds(30))) << "attempt " << i << " did not end";
      // The silent peer's own ends of the connections are this process's
      // descriptors too; they are not the client's.
      if (i == warmUp) {
        warm = Settled();
        warm.fds -= static_cast<long>(silent.Accepted());
      }
      if (i == tc.attempts) {
        last = Settled();
        last.fds -= static_cast<long>(silent.Accepted());
      }
      clock.Advance(base::Seconds(1));
    }
    const auto took = std::chrono::steady_clock::now() - start;
    cancel();
    t.join();
    std::cout << tc.name << ": after " << warmUp << " attempts: " << warm.threads << " threads, " << warm.fds
              << " fds; after " << tc.attempts << ": " << last.threads << " threads, " << last.fds << " fds, "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_LE(last.threads, warm.threads + 2);
    EXPECT_LE(last.fds, warm.fds + 2);
  }
  log::SetOutput({});
  log::SetLevel(log::Level::kInfo);
  ASSERT_FALSE(SetRuntimeLogLevel("error"));
  cp->reset();
  std::filesystem::remove_all(dir);
  std::lock_guard lock(mu);
  size_t runtime = 0;
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(password), std::string::npos) << l;
    if (l.find("\"runtime\"") != std::string::npos) ++runtime;
  }
  std::cout << lines.size() << " lines logged, " << runtime << " of them the runtime's\n";
}

}  // namespace
}  // namespace varnok::grpcclient
