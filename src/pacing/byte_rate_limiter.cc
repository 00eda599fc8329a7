#include "pacing/byte_rate_limiter.h"

#include <algorithm>
#include <chrono>

namespace varnok::artifactmanager {

ByteRateLimiter::ByteRateLimiter(base::Clock& clock, int64_t bytesPerSecond)
    : clock_(clock),
      rate_(std::max<int64_t>(bytesPerSecond, 1)),
      burst_(std::max(1.0, static_cast<double>(rate_) / 10)),
      tokens_(burst_),
      last_(clock.Monotonic()) {}

base::Error ByteRateLimiter::Take(const base::ContextPtr& ctx, size_t n) {
  base::Duration wait{0};
  {
    base::MutexLock lock(mu_);
    const base::MonoTime now = clock_.Monotonic();
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    tokens_ = std::min(burst_, tokens_ + elapsed * static_cast<double>(rate_));
    tokens_ -= static_cast<double>(n);
    taken_ += n;
    // Every taker waits for the debt it leaves, those before it included:
    // the takers are paced one after another at the rate.
    if (tokens_ < 0) {
      wait = std::chrono::duration_cast<base::Duration>(
          std::chrono::duration<double>(-tokens_ / static_cast<double>(rate_)));
    }
  }
  if (wait <= base::Duration(0)) return {};
  return base::Sleep(ctx, clock_, wait);
}

uint64_t ByteRateLimiter::taken() const {
  base::MutexLock lock(mu_);
  return taken_;
}

}  // namespace varnok::artifactmanager
