#include "pacing/byte_rate_limiter.h"

#include <algorithm>
#include <chrono>

namespace varnok::artifactmanager {

int ReceiveWindowFor(int64_t bytesPerSecond) {
  return static_cast<int>(std::clamp<int64_t>(bytesPerSecond / 16, 16 * 1024, 64 * 1024));
}

namespace {

// Streams whose windows together hold about half a second of the rate; one
// at least.
size_t admittedStreams(int64_t rate) {
  const int64_t n = rate / 2 / ReceiveWindowFor(rate);
  return static_cast<size_t>(std::clamp<int64_t>(n, 1, 1000));
}

}  // namespace

ByteRateLimiter::ByteRateLimiter(base::Clock& clock, int64_t bytesPerSecond)
    : clock_(clock),
      rate_(std::max<int64_t>(bytesPerSecond, 1)),
      burst_(std::max(1.0, static_cast<double>(rate_) / 10)),
      streams_(admittedStreams(rate_)),
      slots_(streams_),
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

base::Result<ByteRateLimiter::Admission> ByteRateLimiter::Admit(const base::ContextPtr& ctx) {
  if (!slots_.Send(ctx, true)) return base::Err(ctx->Err());
  return Admission(&slots_);
}

uint64_t ByteRateLimiter::taken() const {
  base::MutexLock lock(mu_);
  return taken_;
}

}  // namespace varnok::artifactmanager
