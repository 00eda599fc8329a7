// Circuit breaker for artifact download requests.
//
// After `FailureThreshold` failures in a row (counted since the last success
// while closed) the breaker opens and refuses every request with "circuit
// breaker is open" for `RecoveryTimeout`; the first request after that moves
// it to half-open, where every request passes on trial; `SuccessThreshold`
// successes close it again, a single failure reopens it. Every request runs
// with a context that ends after `RequestTimeout`.
//
// Ownership: the artifact manager owns one breaker; it keeps its state from
// one download to the next. All operations are safe from any thread; the
// operation passed to `Execute` runs without the breaker's lock, so requests
// proceed in parallel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "pacing/pacing_metrics.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/context.h"
#include "base/error.h"

namespace varnok::artifactmanager {

// The refusal of an open breaker: a later attempt may pass (transient), but
// the request never reached the peer, so it tells nothing about it.
inline const base::Error kCircuitOpen = base::Error::Sentinel(base::ErrorKind::kTransient, "circuit breaker is open");

enum class CircuitState : int32_t {
  kClosed = 0,    // all requests pass
  kOpen = 1,      // all refused until the recovery time has passed
  kHalfOpen = 2,  // all pass on trial
};

struct CircuitBreakerConfig {
  int FailureThreshold = 5;
  base::Duration RecoveryTimeout = base::Seconds(30);
  int SuccessThreshold = 3;
  base::Duration RequestTimeout = base::Seconds(60);
};

class CircuitBreaker {
 public:
  using Operation = std::function<base::Error(const base::ContextPtr&)>;

  // Without a configuration the values above apply (the artifact manager's).
  explicit CircuitBreaker(base::Clock& clock, std::optional<CircuitBreakerConfig> config = std::nullopt);
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;

  // Runs `op` under the breaker and returns its error unchanged. When `ctx`
  // has already ended returns ctx's error, and when the breaker refuses a
  // fresh "circuit breaker is open" error that wraps kCircuitOpen
  // (transient); neither is counted.
  // An error of `op` counts as a failure when it is the peer's
  // (base::IsPeerFailure): transient, permanent or unclassified, the
  // request's own time limit included. One we cancelled ourselves, or a
  // local one, counts neither way.
  base::Error Execute(const base::ContextPtr& ctx, const Operation& op);

  CircuitState GetState() const;
  // "state" (int64, the state's number), "failures", "successes" (int64),
  // "last_failure", "next_attempt" (WallTime; the epoch until first set).
  MetricsMap GetMetrics() const;

 private:
  // Each takes mutex_ exclusively for its bookkeeping.
  bool allowRequest() VARNOK_EXCLUDES(mutex_);
  void recordResult(const base::Error& err) VARNOK_EXCLUDES(mutex_);

  // Transitions. They return whether the state changed, so that the caller
  // logs once the lock is released.
  void onFailure(bool& opened) VARNOK_REQUIRES(mutex_);
  void onSuccess(bool& closed) VARNOK_REQUIRES(mutex_);
  void openCircuit() VARNOK_REQUIRES(mutex_);
  void closeCircuit() VARNOK_REQUIRES(mutex_);

  const CircuitBreakerConfig config_;
  base::Clock& clock_;

  mutable base::SharedMutex mutex_;
  CircuitState state_ VARNOK_GUARDED_BY(mutex_) = CircuitState::kClosed;
  int failures_ VARNOK_GUARDED_BY(mutex_) = 0;
  int successes_ VARNOK_GUARDED_BY(mutex_) = 0;
  base::WallTime lastFailure_ VARNOK_GUARDED_BY(mutex_){};
  base::MonoTime nextAttempt_ VARNOK_GUARDED_BY(mutex_){};      // compared against the monotonic clock
  base::WallTime nextAttemptWall_ VARNOK_GUARDED_BY(mutex_){};  // the same moment, for people
};

std::unique_ptr<CircuitBreaker> NewCircuitBreaker(base::Clock& clock,
                                                  std::optional<CircuitBreakerConfig> config = std::nullopt);

}  // namespace varnok::artifactmanager
