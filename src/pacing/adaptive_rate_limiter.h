// Adaptive pacing of artifact download requests.
//
// `TokenBucket` is a classic token bucket with a fractional refill rate and a
// fixed size: `Wait` blocks (cancellably) for one token, `Allow` takes one if
// it is there now, `SetRate` changes the refill rate keeping the tokens
// accrued so far. Waiters reserve their token up front, so they are served
// in the order they arrived and a bucket with n waiters hands out tokens at
// the configured rate, not in bursts.
//
// `AdaptiveRateLimiter` wraps a bucket whose rate follows the outcome of the
// recent requests: download workers take a token before every attempt
// (`Wait`) and report each attempt (`RecordResult`); a background task looks
// at the results of the last `WindowSize` every `AdjustmentInterval` and
// lowers the rate by `AdjustmentFactor` when too many fail or they are slow,
// or raises it by the inverse factor when almost all succeed quickly, always
// within `MinRate`..`MaxRate`.
//
// Ownership: the artifact manager owns one limiter for the life of the
// process. The adjustment task (a periodic runner on the injected clock)
// runs from `Start` until `Stop` (or destruction); while fewer than ten
// results are in the window it parks, and the next recorded result re-arms
// it on its schedule, so an idle agent is not woken every interval for
// adjustments that cannot happen. Every public operation is safe from any thread; `Wait` never
// takes the limiter's lock, so a worker waiting for a token blocks neither
// recording nor adjustment.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "pacing/pacing_metrics.h"

namespace varnok::artifactmanager {

class TokenBucket {
 public:
  // Starts full: `burst` tokens. A non-positive rate refills nothing.
  TokenBucket(base::Clock& clock, double rate, int burst);
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Waits for one token. Fails at once with ctx's error when ctx has already
  // ended, or with "rate: Wait(n=1) would exceed context deadline" when the
  // token would come after ctx's deadline; fails with ctx's error when ctx
  // ends during the wait (the reserved token is then given back).
  base::Error Wait(const base::ContextPtr& ctx);
  // Takes one token if one is available now.
  bool Allow();
  // Changes the refill rate from now on; tokens accrued so far are kept.
  void SetRate(double rate);
  double Rate() const;
  // Tokens available now (negative while waiters hold reservations).
  double Tokens() const;

 private:
  // Credits the tokens accrued since last_.
  void advance(base::MonoTime now) VARNOK_REQUIRES(mu_);

  base::Clock& clock_;
  mutable base::Mutex mu_;
  double rate_ VARNOK_GUARDED_BY(mu_);
  const int burst_;
  double tokens_ VARNOK_GUARDED_BY(mu_);
  base::MonoTime last_ VARNOK_GUARDED_BY(mu_);
};

struct AdaptiveRateLimiterConfig {
  double BaseRate = 100.0;    // initial rate, tokens per second
  int BaseBurst = 50;         // bucket size; the bucket starts full
  double MinRate = 10.0;      // floor of every decrease
  double MaxRate = 1000.0;    // ceiling of every increase
  double ErrorThreshold = 0.1;  // error rate above which the rate decreases
  double AdjustmentFactor = 0.8;
  base::Duration WindowSize = base::Seconds(60);
  base::Duration AdjustmentInterval = base::Seconds(10);  // must be > 0
};

struct RequestResult {
  base::MonoTime Timestamp{};
  bool Success = false;
  base::Duration Duration{};
};

class AdaptiveRateLimiter {
 public:
  static constexpr int kCapacity = 5000;
  static constexpr int kCleanupInterval = 100;

  // Without a configuration the defaults apply. `starter` creates the
  // adjustment task's thread (empty: base::StartThread).
  explicit AdaptiveRateLimiter(base::Clock& clock,
                               std::optional<AdaptiveRateLimiterConfig> config = std::nullopt,
                               base::ThreadStarter starter = {});
  // Stops the adjustment task.
  ~AdaptiveRateLimiter();
  AdaptiveRateLimiter(const AdaptiveRateLimiter&) = delete;
  AdaptiveRateLimiter& operator=(const AdaptiveRateLimiter&) = delete;

  // Waits for one token of the bucket (see TokenBucket::Wait).
  base::Error Wait(const base::ContextPtr& ctx);
  // Takes a token if one is available, without waiting.
  bool Allow();
  // Records the outcome of one attempt.
  void RecordResult(bool success, base::Duration duration);
  double GetCurrentRate() const;
  // "current_rate" (double), "sample_size", "buffer_size" (int64),
  // "error_rate" (double), "avg_duration" (Duration; int64 0 without samples).
  MetricsMap GetMetrics() const;
  // Starts the adjustment task: the rate follows the results every
  // AdjustmentInterval from now on. An error when its thread cannot be
  // created; starting again after that tries again, starting a running
  // limiter changes nothing.
  [[nodiscard]] base::Error Start();
  // Ends the adjustment task and waits for it. Idempotent; a stopped
  // limiter cannot start again.
  void Stop();

 private:
  friend class AdaptiveRateLimiterTestPeer;

  void cleanupOldEntries() VARNOK_REQUIRES(mutex_);
  std::vector<RequestResult> getValidResults() const VARNOK_REQUIRES_SHARED(mutex_);
  // False when fewer than ten results are valid: until the next result is
  // recorded, no adjustment can change the rate.
  bool adjustRate() VARNOK_EXCLUDES(mutex_);

  const AdaptiveRateLimiterConfig config_;
  base::Clock& clock_;
  TokenBucket limiter_;

  mutable base::SharedMutex mutex_;
  std::vector<RequestResult> results_ VARNOK_GUARDED_BY(mutex_);  // fixed size kCapacity, a ring
  int head_ VARNOK_GUARDED_BY(mutex_) = 0;
  int tail_ VARNOK_GUARDED_BY(mutex_) = 0;
  int size_ VARNOK_GUARDED_BY(mutex_) = 0;
  const int capacity_ = kCapacity;
  double currentRate_ VARNOK_GUARDED_BY(mutex_);
  int cleanupCounter_ VARNOK_GUARDED_BY(mutex_) = 0;
  const int cleanupInterval_ = kCleanupInterval;

  // The adjustment task. Declared last: stopped first.
  base::PeriodicRunner adjustment_;
};

std::unique_ptr<AdaptiveRateLimiter> NewAdaptiveRateLimiter(
    base::Clock& clock, std::optional<AdaptiveRateLimiterConfig> config = std::nullopt,
    base::ThreadStarter starter = {});

}  // namespace varnok::artifactmanager
