// A fleet meeting a restarted control plane, simulated over the agent's own
// reconnection waits (base::Backoff) in simulated time: every node loses its
// session at t = 0, waits as the state machine does after a disconnect,
// and then makes connection attempts, waiting as the session client does
// after each failure, until the control plane is back (after `down`
// seconds). Prints, per policy and outage, the connection attempts that
// reach the control plane per second, and the second by which every node is
// back.
//
//   build/bench/varnok_reconnect_sim [NODES]     (default 10000)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <queue>
#include <random>
#include <vector>

#include "base/backoff.h"

namespace {

using varnok::base::Backoff;
using varnok::base::BackoffPolicy;
using varnok::base::Duration;

struct Result {
  std::vector<long> attemptsPerSecond;
  double allBack = 0;  // seconds
};

Result Simulate(long nodes, BackoffPolicy policy, double down, uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto random = [&rng] { return rng(); };
  struct Event {
    double at;
    long node;
    bool operator>(const Event& o) const { return at > o.at; }
  };
  std::vector<Backoff> waits;
  waits.reserve(static_cast<size_t>(nodes));
  std::priority_queue<Event, std::vector<Event>, std::greater<>> queue;
  auto secs = [](Duration d) { return std::chrono::duration<double>(d).count(); };
  for (long n = 0; n < nodes; ++n) {
    waits.emplace_back(policy, random);
    queue.push({secs(waits.back().AfterDisconnect()), n});
  }
  Result r;
  while (!queue.empty()) {
    Event e = queue.top();
    queue.pop();
    auto second = static_cast<size_t>(e.at);
    if (r.attemptsPerSecond.size() <= second) r.attemptsPerSecond.resize(second + 1);
    ++r.attemptsPerSecond[second];
    if (e.at >= down) {
      r.allBack = std::max(r.allBack, e.at);
      continue;  // connected
    }
    queue.push({e.at + secs(waits[static_cast<size_t>(e.node)].AfterFailure()), e.node});
  }
  return r;
}

void Report(const char* name, long nodes, BackoffPolicy policy, double down) {
  Result r = Simulate(nodes, policy, down, 29);
  long peak = 0, total = 0, peakBack = 0;
  for (size_t s = 0; s < r.attemptsPerSecond.size(); ++s) {
    peak = std::max(peak, r.attemptsPerSecond[s]);
    if (static_cast<double>(s) >= down) peakBack = std::max(peakBack, r.attemptsPerSecond[s]);
    total += r.attemptsPerSecond[s];
  }
  std::printf("%-36s down %4.0fs: %7ld attempts, peak %5ld/s (%5ld/s once back), all back by %6.1fs\n", name,
              down, total, peak, peakBack, r.allBack);
  std::printf("   per second from 0:");
  for (size_t s = 0; s < r.attemptsPerSecond.size() && s < 40; ++s) std::printf(" %ld", r.attemptsPerSecond[s]);
  std::printf("%s\n", r.attemptsPerSecond.size() > 40 ? " ..." : "");
}

}  // namespace

int main(int argc, char** argv) {
  const long nodes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
  const BackoffPolicy spread{.Base = varnok::base::Seconds(10), .Max = varnok::base::Seconds(120), .Jitter = true};
  const BackoffPolicy fixed{.Base = varnok::base::Seconds(10), .Max = varnok::base::Seconds(10), .Jitter = false};
  for (double down : {0.0, 30.0, 300.0}) {
    Report("defaults (10 s, cap 120 s, jitter)", nodes, spread, down);
    Report("fixed 10 s (ConnectRetryJitter off)", nodes, fixed, down);
  }
  return 0;
}
