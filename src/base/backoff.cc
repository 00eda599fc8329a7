/*
 * Turns the policy and the count of failures in a row into a range, from which `draw` picks a wait
 * in whole milliseconds.
 */
#include "base/backoff.h"

#include <algorithm>
#include <random>

namespace varnok::base {

RandomSource SystemRandom() {
  return [] {
    thread_local std::mt19937_64 rng([] {
      std::random_device rd;
      return (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }());
    return rng();
  };
}

Backoff::Backoff(BackoffPolicy policy, RandomSource random) : policy_(policy), random_(std::move(random)) {
  // Base first: Max is then raised to the corrected Base, so no range is negative or reversed.
  if (policy_.Base < Duration::zero()) policy_.Base = Duration::zero();
  if (policy_.Max < policy_.Base) policy_.Max = policy_.Base;
  if (!random_) random_ = SystemRandom();
}

Duration Backoff::draw(Duration lo, Duration hi) {
  const auto l = std::chrono::duration_cast<std::chrono::milliseconds>(lo).count();
  const auto h = std::chrono::duration_cast<std::chrono::milliseconds>(hi).count();
  // Past this check `span` is at least 2, so the modulo never divides by zero.
  if (h <= l) return lo;
  const auto span = static_cast<uint64_t>(h - l) + 1;
  return std::chrono::milliseconds(l + static_cast<int64_t>(random_() % span));
}

Duration Backoff::AfterDisconnect() {
  if (!policy_.Jitter) return policy_.Base;
  return draw(Duration::zero(), policy_.Base);
}

Duration Backoff::AfterFailure() {
  // Stops at 62, and so does `Failures`.
  if (failures_ < 62) ++failures_;
  if (!policy_.Jitter) return policy_.Base;
  // Base * 2^(n-1), capped; doubled step by step, and never past half the
  // cap, so it cannot overflow whatever the cap.
  Duration ceiling = policy_.Base;
  for (int i = 1; i < failures_ && ceiling < policy_.Max; ++i) {
    // Base 10 s, Max 120 s: 10, 20, 40, 80, then 120, as 80 exceeds 60.
    ceiling = ceiling > policy_.Max / 2 ? policy_.Max : ceiling * 2;
  }
  ceiling = std::min(ceiling, policy_.Max);
  return draw(ceiling / 2, ceiling);
}

}  // namespace varnok::base
