// The soak: update cycle after update cycle, each with a fault drawn at
// random from the fault runs; every cycle must converge to its version with
// exactly its files installed. The agent's resident memory, threads and
// open descriptors are printed every 50 cycles and at the end.
//
// VARNOK_SOAK_CYCLES (default 5, the short form the test suite runs) and
// VARNOK_SOAK_SEED (default: a random seed, printed) steer it; scripts/soak
// runs the long form. VARNOK_SOAK_KEEP_AGENT=1 leaves the agent killing out
// (drawn, it becomes a cycle without a fault), so that the figures follow
// one process through the whole run.
#include <dirent.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <random>

#include "controlplane/relay.h"
#include "fault/fault_fixture.h"

namespace varnok::fault {
namespace {

enum class Fault {
  kNone,
  kCut,
  kStall,
  kPushClosed,
  kRestartDuringDownload,
  kKill,
  kUntrustedTLS,
  kFrozenLink,
  kLongOutage,
  kStalledFacts,
  kNewCA,
  kCount
};

const char* Name(Fault f) {
  switch (f) {
    case Fault::kNone: return "none";
    case Fault::kCut: return "streams cut";
    case Fault::kStall: return "stream stalled";
    case Fault::kPushClosed: return "push stream closed";
    case Fault::kRestartDuringDownload: return "control plane restarted during a download";
    case Fault::kKill: return "agent killed";
    case Fault::kUntrustedTLS: return "TLS handshakes failing";
    case Fault::kFrozenLink: return "link frozen";
    case Fault::kLongOutage: return "control plane away for many retry periods";
    case Fault::kStalledFacts: return "facts upload stalled";
    case Fault::kNewCA: return "control plane back with a new CA";
    case Fault::kCount: break;
  }
  return "?";
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = ::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

struct Usage {
  long rssKiB = -1;
  long threads = -1;
  long fds = -1;
};

Usage UsageOf(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rssKiB = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.starts_with("Threads:")) u.threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  u.fds = 0;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)e;
    ++u.fds;
  }
  return u;
}

TEST_F(FaultRun, SoakOfUpdateCyclesWithRandomFaults) {
  const uint64_t cycles = EnvNumber("VARNOK_SOAK_CYCLES", 5);
  const uint64_t seed = EnvNumber("VARNOK_SOAK_SEED", std::random_device{}());
  const bool keepAgent = EnvNumber("VARNOK_SOAK_KEEP_AGENT", 0) != 0;
  std::printf("soak: %llu cycles, seed %llu (VARNOK_SOAK_SEED repeats it)\n", static_cast<unsigned long long>(cycles),
              static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);

  box_.WriteVersion(1, VersionFiles(1));
  // The agent reaches the control plane through a relay that can freeze
  // the path, and pings it every 10 s (which this control plane allows).
  box_.tuneControlPlane = [](controlplane::Options& o) { o.min_ping_interval_ms = 1000; };
  box_.StartControlPlane();
  auto relayStarted = controlplane::Relay::Start(box_.cp().port());
  ASSERT_TRUE(relayStarted) << relayStarted.error().message();
  std::unique_ptr<controlplane::Relay> relay = std::move(*relayStarted);
  box_.agentPort = relay->port();
  box_.WriteConfig(
      "[Endpoint]\n\tPerChunkTimeoutSec = 1\n\tKeepaliveSec = 10\n\tKeepaliveTimeoutSec = 2\n"
      "\tGrpcCallTimeoutSec = 2\n\tConnectRetryMaxSec = 4\n");
  box_.StartAgent();
  uint64_t agentSince = 1;
  std::map<Fault, int> drawn;
  for (uint64_t v = 1; v <= cycles; ++v) {
    auto fault = static_cast<Fault>(rng() % static_cast<uint64_t>(Fault::kCount));
    size_t reportsBefore = 0;
    if (fault == Fault::kKill && keepAgent) fault = Fault::kNone;
    ++drawn[fault];
    SCOPED_TRACE(fmt::format("cycle {} ({}), seed {}", v, Name(fault), seed));
    box_.WriteVersion(v, VersionFiles(v));
    // Only the last two versions are kept: the control plane reads them all.
    if (v > 2) fs::remove_all(box_.dir() / "state" / std::to_string(v - 2));

    switch (fault) {
      case Fault::kCut: {
        auto left = std::make_shared<std::atomic<int>>(1 + static_cast<int>(rng() % 3));
        const size_t at = 1 + rng() % 10;
        box_.cp().SetChunkHook([left, at](const std::string& method, size_t index) {
          return !(method == "EdgeNodeFetchArtifactContent" && index == at && left->fetch_sub(1) > 0);
        });
        break;
      }
      case Fault::kStall: {
        auto left = std::make_shared<std::atomic<int>>(1);
        const size_t at = 1 + rng() % 10;
        box_.cp().SetChunkHook([left, at](const std::string& method, size_t index) {
          if (method == "EdgeNodeFetchArtifactContent" && index == at && left->fetch_sub(1) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // above PerChunkTimeoutSec
          }
          return true;
        });
        break;
      }
      case Fault::kRestartDuringDownload:
        box_.cp().SetChunkPause(std::chrono::milliseconds(40));
        break;
      default:
        break;
    }
    publish(v);

    switch (fault) {
      case Fault::kPushClosed:
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 800));
        box_.cp().ClosePushStreams();
        break;
      case Fault::kRestartDuringDownload: {
        const size_t before = box_.cp().Calls("EdgeNodeFetchArtifactContent").size();
        (void)box_.Await([&] { return box_.cp().Calls("EdgeNodeFetchArtifactContent").size() > before; });
        box_.StopControlPlane();
        box_.StartControlPlane();
        break;
      }
      case Fault::kKill:
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
        EXPECT_EQ(box_.StopAgent(SIGKILL).signal, SIGKILL);
        // The killed agent may have reported the version already; the new
        // one has converged only when it has reported it too.
        reportsBefore = successes(v);
        box_.StartAgent(false);
        agentSince = v;
        break;
      case Fault::kFrozenLink:
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 800));
        relay->Freeze();
        break;
      case Fault::kLongOutage:
        // Many retry periods (1 s, growing to 4 s): attempts fail in a row.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 800));
        box_.StopControlPlane();
        std::this_thread::sleep_for(std::chrono::milliseconds(8000 + rng() % 8000));
        box_.StartControlPlane();
        break;
      case Fault::kStalledFacts:
        // The next session's facts upload is never answered, for a while.
        box_.cp().SetStall("EdgeNodeFacts", true);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 800));
        box_.cp().ClosePushStreams();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500 + rng() % 3000));
        box_.cp().SetStall("EdgeNodeFacts", false);
        break;
      case Fault::kNewCA: {
        // Restarted with a new authority; the operator replaces the CA file
        // a moment later. Later restarts keep the new one.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 800));
        box_.StopControlPlane();
        box_.StartControlPlane(/*freshCA=*/true);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
        const fs::path fresh = fs::path(box_.cp().ca_file()).parent_path();
        for (const auto& e : fs::directory_iterator(fresh)) {
          fs::copy_file(e.path(), box_.dir() / "tls" / e.path().filename(), fs::copy_options::overwrite_existing);
        }
        break;
      }
      case Fault::kUntrustedTLS:
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 800));
        box_.StopControlPlane();
        box_.StartControlPlane(/*freshCA=*/true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 + rng() % 1500));
        box_.StopControlPlane();
        box_.StartControlPlane();
        break;
      default:
        break;
    }
    const bool converged = awaitConverged(v, reportsBefore);
    relay->CloseFrozen();  // the control plane hears of the dead streams' end
    ASSERT_TRUE(converged) << "cycle " << v << " did not converge (" << Name(fault) << ", seed " << seed << ")";
    box_.cp().SetChunkHook([](const std::string&, size_t) { return true; });
    box_.cp().SetChunkPause(std::chrono::milliseconds(0));
    expectInstalled(VersionFiles(v));
    if (::testing::Test::HasFailure()) break;

    if (v % 50 == 0 || v == cycles) {
      Usage u = UsageOf(box_.agent()->pid());
      std::printf("soak: cycle %llu: agent rss %ld KiB, %ld threads, %ld open fds (running since cycle %llu)\n",
                  static_cast<unsigned long long>(v), u.rssKiB, u.threads, u.fds,
                  static_cast<unsigned long long>(agentSince));
      std::fflush(stdout);
    }
  }
  std::string tally;
  for (const auto& [f, n] : drawn) tally += fmt::format(" {}: {};", Name(f), n);
  std::printf("soak: faults drawn:%s\n", tally.c_str());
  expectNoSecret();
  expectModes();
  expectConfined();
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

}  // namespace
}  // namespace varnok::fault
