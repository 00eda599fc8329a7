// Overhead of the download pacing components on the hot path of a worker.
#include <benchmark/benchmark.h>

#include "base/clock.h"
#include "base/context.h"
#include "pacing/adaptive_rate_limiter.h"
#include "pacing/circuit_breaker.h"

namespace am = varnok::artifactmanager;
namespace base = varnok::base;

namespace {

// A rate high enough that the bucket never makes anyone wait: this measures
// the bookkeeping, not the pacing.
am::AdaptiveRateLimiterConfig Unthrottled() {
  am::AdaptiveRateLimiterConfig c;
  c.BaseRate = 1e12;
  c.MaxRate = 1e12;
  c.BaseBurst = 1 << 30;
  return c;
}

void BM_LimiterAllow(benchmark::State& state) {
  static am::AdaptiveRateLimiter limiter(base::RealClock(), Unthrottled());
  for (auto _ : state) benchmark::DoNotOptimize(limiter.Allow());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LimiterAllow)->Threads(1)->Threads(4);

void BM_LimiterWait(benchmark::State& state) {
  static am::AdaptiveRateLimiter limiter(base::RealClock(), Unthrottled());
  base::ContextPtr ctx = base::Background();
  for (auto _ : state) benchmark::DoNotOptimize(limiter.Wait(ctx));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LimiterWait)->Threads(1)->Threads(4);

void BM_LimiterRecordResult(benchmark::State& state) {
  static am::AdaptiveRateLimiter limiter(base::RealClock(), Unthrottled());
  for (auto _ : state) limiter.RecordResult(true, std::chrono::milliseconds(3));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LimiterRecordResult)->Threads(1)->Threads(4);
// As many threads as a full fetch pool: throughput under contention.
BENCHMARK(BM_LimiterRecordResult)->Threads(200)->UseRealTime();

// Pacing for real: a bucket of 1 at 100000 tokens/s, so every Wait sleeps
// for its token (about 10 us apart).
void BM_LimiterWaitPaced(benchmark::State& state) {
  am::TokenBucket bucket(base::RealClock(), 100000, 1);
  base::ContextPtr ctx = base::Background();
  for (auto _ : state) benchmark::DoNotOptimize(bucket.Wait(ctx));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LimiterWaitPaced)->UseRealTime();

void BM_BreakerExecute(benchmark::State& state) {
  static am::CircuitBreaker breaker(base::RealClock());
  base::ContextPtr ctx = base::Background();
  auto op = [](const base::ContextPtr&) { return base::Error(); };
  for (auto _ : state) benchmark::DoNotOptimize(breaker.Execute(ctx, op));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BreakerExecute)->Threads(1)->Threads(4);
BENCHMARK(BM_BreakerExecute)->Threads(200)->UseRealTime();

}  // namespace
