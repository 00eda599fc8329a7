/*
 * Paces requests with a token bucket whose refill rate is corrected from the measured outcome of
 * recent requests. Callers draw tokens straight from the bucket, while their results go into a
 * ring buffer under a separate reader-writer lock. A periodic task summarizes the results still
 * inside the time window, picks a new rate and pushes it into the bucket; recording a result wakes
 * that task if it has parked. The bucket refills lazily: tokens are computed from elapsed
 * monotonic time whenever it is used, so no timer drives it.
 */
#include "pacing/adaptive_rate_limiter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include "base/log.h"
#include "base/select.h"
#include "base/text.h"

namespace varnok::artifactmanager {

namespace {

// Durations longer than this are treated as "never" when converting a token
// deficit into a wait, so the conversion to nanoseconds cannot overflow.
constexpr double kMaxWaitSeconds = 1e9;

base::Duration SecondsToDuration(double s) {
  // Written as a negated comparison so that NaN, which fails every ordering test, is capped too.
  if (!(s < kMaxWaitSeconds)) s = kMaxWaitSeconds;
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(s));
}

}  // namespace

// ---------------------------------------------------------------------------
// TokenBucket

TokenBucket::TokenBucket(base::Clock& clock, double rate, int burst)
    : clock_(clock), rate_(rate), burst_(burst), tokens_(burst), last_(clock.Monotonic()) {}

// Moves last_ forward even when the rate is zero or negative. Otherwise a later SetRate to a
// positive rate would credit the whole time during which nothing refilled.
void TokenBucket::advance(base::MonoTime now) {
  if (now <= last_) return;
  if (rate_ > 0) {
    double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min<double>(burst_, tokens_ + elapsed * rate_);
  }
  last_ = now;
}

base::Error TokenBucket::Wait(const base::ContextPtr& ctx) {
  if (base::Error err = ctx->Err()) return err;
  base::Duration wait{0};
  {
    base::MutexLock lock(mu_);
    base::MonoTime now = clock_.Monotonic();
    advance(now);
    if (burst_ <= 0) {
      return base::Errorf("rate: Wait(n=1) exceeds limiter's burst {}", burst_);
    }
    // The balance may go below zero, and the debt sets the wait. At 2 tokens per second with 0.5
    // left, the first caller leaves -0.5 and waits 0.25 s; the next leaves -1.5 and waits 0.75 s.
    double after = tokens_ - 1;
    if (after < 0) {
      if (rate_ <= 0) {
        // Nothing refills: the token would never come.
        return base::Error("rate: Wait(n=1) would exceed context deadline");
      }
      wait = SecondsToDuration(-after / rate_);
    }
    // Checked before tokens_ is written, so a refused caller leaves no reservation behind to delay
    // the others.
    if (auto deadline = ctx->Deadline(); deadline && now + wait > *deadline) {
      return base::Error("rate: Wait(n=1) would exceed context deadline");
    }
    // Reserve the token now: later callers queue behind this one.
    tokens_ = after;
  }
  if (wait <= base::Duration::zero()) return {};
  // Sleeps without the lock, so other callers can reserve or call Allow in the meantime.
  base::Error err = base::Sleep(ctx, clock_, wait);
  if (err) {
    // The reserved token was not used; give it back.
    base::MutexLock lock(mu_);
    advance(clock_.Monotonic());
    // Callers already asleep keep the wait they computed; the returned token shortens only the
    // waits computed after this.
    tokens_ = std::min<double>(burst_, tokens_ + 1);
  }
  return err;
}

bool TokenBucket::Allow() {
  base::MutexLock lock(mu_);
  advance(clock_.Monotonic());
  // Waiters' reservations keep the balance below one, so this cannot overtake them.
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

void TokenBucket::SetRate(double rate) {
  base::MutexLock lock(mu_);
  // Credit what accrued at the old rate before the new one applies.
  advance(clock_.Monotonic());
  rate_ = rate;
}

double TokenBucket::Rate() const {
  base::MutexLock lock(mu_);
  return rate_;
}

double TokenBucket::Tokens() const {
  base::MutexLock lock(mu_);
  base::MonoTime now = clock_.Monotonic();
  // Projects the balance without storing it; tokens_ and last_ stay as they are, and the next
  // advance credits the same span.
  if (now <= last_ || rate_ <= 0) return tokens_;
  double elapsed = std::chrono::duration<double>(now - last_).count();
  return std::min<double>(burst_, tokens_ + elapsed * rate_);
}

// ---------------------------------------------------------------------------
// AdaptiveRateLimiter

namespace {

AdaptiveRateLimiterConfig Effective(std::optional<AdaptiveRateLimiterConfig> config) {
  AdaptiveRateLimiterConfig c = config.value_or(AdaptiveRateLimiterConfig{});
  // A ticker needs a positive period; a configuration without one gets the
  // default rather than a task that never runs.
  if (c.AdjustmentInterval <= base::Duration::zero()) {
    c.AdjustmentInterval = AdaptiveRateLimiterConfig{}.AdjustmentInterval;
  }
  return c;
}

}  // namespace

AdaptiveRateLimiter::AdaptiveRateLimiter(base::Clock& clock,
                                         std::optional<AdaptiveRateLimiterConfig> config,
                                         base::ThreadStarter starter)
    : config_(Effective(config)),
      clock_(clock),
      limiter_(clock, config_.BaseRate, config_.BaseBurst),
      results_(kCapacity),
      currentRate_(config_.BaseRate),
      adjustment_(clock, config_.AdjustmentInterval, base::PeriodicRunner::kParkWhenIdle,
                  [this](const base::ContextPtr&) { return adjustRate(); }, std::move(starter)) {}

base::Error AdaptiveRateLimiter::Start() { return adjustment_.Start(); }

AdaptiveRateLimiter::~AdaptiveRateLimiter() { Stop(); }

std::unique_ptr<AdaptiveRateLimiter> NewAdaptiveRateLimiter(
    base::Clock& clock, std::optional<AdaptiveRateLimiterConfig> config, base::ThreadStarter starter) {
  return std::make_unique<AdaptiveRateLimiter>(clock, config, std::move(starter));
}

base::Error AdaptiveRateLimiter::Wait(const base::ContextPtr& ctx) { return limiter_.Wait(ctx); }

bool AdaptiveRateLimiter::Allow() { return limiter_.Allow(); }

void AdaptiveRateLimiter::RecordResult(bool success, base::Duration duration) {
  base::WriterLock lock(mutex_);
  // When the ring is full, tail_ equals head_, so this write replaces the oldest entry and head_
  // must then move on by one.
  results_[tail_] = RequestResult{clock_.Monotonic(), success, duration};
  tail_ = (tail_ + 1) % capacity_;
  if (size_ < capacity_) {
    ++size_;
  } else {
    head_ = (head_ + 1) % capacity_;  // the oldest result is overwritten
  }
  if (++cleanupCounter_ >= cleanupInterval_) {
    cleanupCounter_ = 0;
    cleanupOldEntries();
  }
  // Released before the wake-up because the adjustment itself needs this lock.
  lock.Unlock();
  adjustment_.Wake();
}

// Drops expired entries from the oldest end and stops at the first one still in the window. This
// relies on timestamps never decreasing from head_ onward, which holds because RecordResult reads
// the monotonic clock under the exclusive lock.
void AdaptiveRateLimiter::cleanupOldEntries() {
  base::MonoTime cutoff = clock_.Monotonic() - config_.WindowSize;
  while (size_ > 0 && !(results_[head_].Timestamp > cutoff)) {
    head_ = (head_ + 1) % capacity_;
    --size_;
  }
}

// Filters by age again because cleanup runs only once every cleanupInterval_ recordings, so
// expired entries can still be in the ring. It changes nothing, hence a shared lock is enough.
std::vector<RequestResult> AdaptiveRateLimiter::getValidResults() const {
  base::MonoTime cutoff = clock_.Monotonic() - config_.WindowSize;
  std::vector<RequestResult> valid;
  valid.reserve(size_);
  for (int i = 0; i < size_; ++i) {
    const RequestResult& r = results_[(head_ + i) % capacity_];
    if (r.Timestamp > cutoff) valid.push_back(r);
  }
  return valid;
}

namespace {

struct Summary {
  int64_t n = 0;
  double errorRate = 0;
  base::Duration avg{0};
};

Summary Summarize(const std::vector<RequestResult>& results) {
  Summary s;
  s.n = static_cast<int64_t>(results.size());
  // Without samples the zeros stand; the divisions below need a nonzero count.
  if (s.n == 0) return s;
  int64_t failed = 0;
  base::Duration total{0};
  for (const RequestResult& r : results) {
    if (!r.Success) ++failed;
    total += r.Duration;
  }
  s.errorRate = static_cast<double>(failed) / static_cast<double>(s.n);
  s.avg = total / s.n;
  return s;
}

}  // namespace


// The return value tells the periodic runner whether further runs are worthwhile: false lets it
// park, true keeps it on schedule even if the rate did not move.
bool AdaptiveRateLimiter::adjustRate() {
  // Fixed limits on the average attempt time, deliberately not configurable.
  constexpr base::Duration kSlow = base::Seconds(30);
  constexpr base::Duration kFast = base::Seconds(5);

  const char* action = nullptr;
  double oldRate = 0;
  double newRate = 0;
  Summary s;
  int bufferSize = 0;
  {
    base::WriterLock lock(mutex_);
    s = Summarize(getValidResults());
    // Results only leave the window as time passes; until the next one is
    // recorded, no later adjustment can find ten.
    if (s.n < 10) return false;
    newRate = currentRate_;
    // With the default threshold of 0.1 and factor of 0.8, 3 failures in 20 give 0.15, so a rate
    // of 100 drops to 80. With no failures and a short average it climbs back, 80 / 0.8 = 100.
    // Error rates from 0.05 to 0.1 change nothing unless the average is slow, which keeps the rate
    // from swinging on small variations.
    if (s.errorRate > config_.ErrorThreshold || s.avg > kSlow) {
      newRate = std::max(config_.MinRate, config_.AdjustmentFactor * currentRate_);
      action = "decreased";
    } else if (s.errorRate < 0.5 * config_.ErrorThreshold && s.avg < kFast) {
      newRate = std::min(config_.MaxRate, currentRate_ / config_.AdjustmentFactor);
      action = "increased";
    }
    // A rate already at its floor or ceiling ends here too, so no adjustment is logged for it.
    if (action == nullptr || newRate == currentRate_) return true;
    oldRate = currentRate_;
    currentRate_ = newRate;
    // Called with mutex_ held so that currentRate_ and the bucket change together. The lock order
    // is mutex_ first, then the bucket's own; the bucket never takes mutex_.
    limiter_.SetRate(newRate);
    bufferSize = size_;
  }
  log::Info().Msgf(
      "Adaptive rate limiter adjusted: action={} old_rate={} new_rate={} error_rate={} "
      "avg_duration={} sample_size={} buffer_size={}",
      action, base::FormatFloat(oldRate), base::FormatFloat(newRate), base::FormatFloat(s.errorRate),
      base::FormatDuration(s.avg), s.n, bufferSize);
  return true;
}

double AdaptiveRateLimiter::GetCurrentRate() const {
  base::ReaderLock lock(mutex_);
  return currentRate_;
}

MetricsMap AdaptiveRateLimiter::GetMetrics() const {
  base::ReaderLock lock(mutex_);
  // The sample count covers only results inside the window, so it can be smaller than the buffer
  // size reported beside it.
  Summary s = Summarize(getValidResults());
  MetricsMap m;
  m["current_rate"] = currentRate_;
  m["sample_size"] = s.n;
  m["buffer_size"] = static_cast<int64_t>(size_);
  m["error_rate"] = s.errorRate;
  if (s.n > 0) {
    m["avg_duration"] = s.avg;
  } else {
    m["avg_duration"] = int64_t{0};
  }
  return m;
}

void AdaptiveRateLimiter::Stop() { adjustment_.Stop(); }

}  // namespace varnok::artifactmanager
