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
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "controlplane/certs.h"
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

}  // namespace
}  // namespace varnok::grpcclient
