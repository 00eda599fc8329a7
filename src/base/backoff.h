// Waits between reconnection attempts, spread so that a fleet does not
// come back in step.
//
// Every node of a fleet loses its session at the same moment when the
// control plane restarts; with one fixed wait, every node would dial again
// in the same second, and again one period later for as long as the control
// plane stays away. `Backoff` spreads them:
//   - `AfterDisconnect`: the wait after a lost session, drawn from
//     [0, Base];
//   - `AfterFailure`: the wait after the n-th failed attempt in a row, drawn
//     from [c/2, c] where c = min(Max, Base * 2^(n-1)): the retries thin out
//     while the control plane stays away, and stay spread when it is back;
//   - `Reset`: a connection succeeded; the next failure counts from one.
// Without jitter every wait is Base: the fixed period, and `Max` is unused.
//
// Owner: the session client (its connect loop) and the state machine (its
// disconnect wait); one value per owner. Not thread-safe: one thread at a
// time. The random source is called on that thread only.
#pragma once

#include <cstdint>
#include <functional>

#include "base/clock.h"

namespace varnok::base {

// Uniform 64-bit random numbers; tests inject their own.
using RandomSource = std::function<uint64_t()>;
// A generator seeded from the system, one per thread that calls it.
RandomSource SystemRandom();

struct BackoffPolicy {
  Duration Base = Seconds(10);
  // Cap of the growing wait; below Base it is taken as Base.
  Duration Max = Seconds(120);
  bool Jitter = true;
};

class Backoff {
 public:
  explicit Backoff(BackoffPolicy policy, RandomSource random = SystemRandom());

  Duration AfterDisconnect();
  Duration AfterFailure();
  void Reset() { failures_ = 0; }
  // Failed attempts since the last Reset.
  int Failures() const { return failures_; }
  const BackoffPolicy& Policy() const { return policy_; }

 private:
  // Uniform in [lo, hi], to the millisecond.
  Duration draw(Duration lo, Duration hi);

  BackoffPolicy policy_;
  RandomSource random_;
  int failures_ = 0;
};

}  // namespace varnok::base
