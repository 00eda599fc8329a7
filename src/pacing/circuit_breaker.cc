#include "pacing/circuit_breaker.h"

#include <memory>

#include "base/log.h"

namespace varnok::artifactmanager {

CircuitBreaker::CircuitBreaker(base::Clock& clock, std::optional<CircuitBreakerConfig> config)
    : config_(config.value_or(CircuitBreakerConfig{})), clock_(clock) {}

std::unique_ptr<CircuitBreaker> NewCircuitBreaker(base::Clock& clock,
                                                  std::optional<CircuitBreakerConfig> config) {
  return std::make_unique<CircuitBreaker>(clock, config);
}

base::Error CircuitBreaker::Execute(const base::ContextPtr& ctx, const Operation& op) {
  if (base::Error err = ctx->Err()) return err;
  // A refusal to try now: a later attempt may pass.
  if (!allowRequest()) return base::Error(base::ErrorKind::kTransient, kCircuitOpen.message(), kCircuitOpen);

  auto [requestCtx, cancel] = base::WithTimeout(ctx, config_.RequestTimeout, clock_);
  base::Error err = op(requestCtx);
  recordResult(err);
  cancel();
  return err;
}

bool CircuitBreaker::allowRequest() {
  {
    base::WriterLock lock(mutex_);
    switch (state_) {
      case CircuitState::kClosed:
      case CircuitState::kHalfOpen:
        return true;
      case CircuitState::kOpen:
        if (!(clock_.Monotonic() > nextAttempt_)) return false;
        state_ = CircuitState::kHalfOpen;
        successes_ = 0;
        break;
    }
  }
  log::Info().Msg("Circuit breaker transitioning to half-open state");
  return true;
}

void CircuitBreaker::recordResult(const base::Error& err) {
  // Only the peer's failures count: a request we cancelled ourselves (the
  // download ending, the agent stopping) or one that failed on this host
  // (a full disk) is neither a failure nor a success of the service.
  if (err && !base::IsPeerFailure(err)) return;
  bool opened = false;
  bool closed = false;
  int failures = 0;
  base::WallTime nextAttempt{};
  {
    base::WriterLock lock(mutex_);
    if (err) {
      onFailure(opened);
    } else {
      onSuccess(closed);
    }
    failures = failures_;
    nextAttempt = nextAttemptWall_;
  }
  // Logged after the lock is released; the values are those of the
  // transition itself.
  if (opened) {
    log::Warn().Int("failures", failures).Time("next_attempt", nextAttempt).Msg("Circuit breaker opened due to failures");
  }
  if (closed) log::Info().Msg("Circuit breaker closed - service recovered");
}

void CircuitBreaker::onFailure(bool& opened) {
  ++failures_;
  lastFailure_ = clock_.Now();
  switch (state_) {
    case CircuitState::kClosed:
      if (failures_ >= config_.FailureThreshold) {
        openCircuit();
        opened = true;
      }
      break;
    case CircuitState::kHalfOpen:
      openCircuit();
      opened = true;
      break;
    case CircuitState::kOpen:
      // A request admitted before the circuit opened: counted, nothing more.
      break;
  }
}

void CircuitBreaker::onSuccess(bool& closed) {
  switch (state_) {
    case CircuitState::kClosed:
      failures_ = 0;
      break;
    case CircuitState::kHalfOpen:
      if (++successes_ >= config_.SuccessThreshold) {
        closeCircuit();
        closed = true;
      }
      break;
    case CircuitState::kOpen:
      break;
  }
}

void CircuitBreaker::openCircuit() {
  state_ = CircuitState::kOpen;
  nextAttempt_ = clock_.Monotonic() + config_.RecoveryTimeout;
  nextAttemptWall_ = clock_.Now() + config_.RecoveryTimeout;
  // failures_ is deliberately kept: it reports how many led here.
}

void CircuitBreaker::closeCircuit() {
  state_ = CircuitState::kClosed;
  failures_ = 0;
  successes_ = 0;
}

CircuitState CircuitBreaker::GetState() const {
  base::ReaderLock lock(mutex_);
  return state_;
}

MetricsMap CircuitBreaker::GetMetrics() const {
  base::ReaderLock lock(mutex_);
  MetricsMap m;
  m["state"] = static_cast<int64_t>(state_);
  m["failures"] = static_cast<int64_t>(failures_);
  m["successes"] = static_cast<int64_t>(successes_);
  m["last_failure"] = lastFailure_;
  m["next_attempt"] = nextAttemptWall_;
  return m;
}

}  // namespace varnok::artifactmanager
