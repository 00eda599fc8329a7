// Costs of the concurrency core.
#include <benchmark/benchmark.h>

#include <ctime>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/select.h"

namespace varnok::base {
namespace {

// One round trip: a value handed over a cap-0 channel and handed back over
// another, between two threads.
void BM_HandOffPingPong(benchmark::State& state) {
  Chan<int> ping(0);
  Chan<int> pong(0);
  std::thread echo([&] {
    while (auto v = ping.Recv(nullptr)) pong.Send(nullptr, *v);
  });
  int i = 0;
  for (auto _ : state) {
    ping.Send(nullptr, i++);
    benchmark::DoNotOptimize(pong.Recv(nullptr));
  }
  ping.Close();
  echo.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandOffPingPong)->UseRealTime();

// The same with a cancellable context on every operation, as agent code
// does it.
void BM_HandOffPingPongWithContext(benchmark::State& state) {
  auto [ctx, cancel] = WithCancel(Background());
  Chan<int> ping(0);
  Chan<int> pong(0);
  std::thread echo([&, c = ctx] {
    while (auto v = ping.Recv(c)) pong.Send(c, *v);
  });
  int i = 0;
  for (auto _ : state) {
    ping.Send(ctx, i++);
    benchmark::DoNotOptimize(pong.Recv(ctx));
  }
  ping.Close();
  echo.join();
  cancel();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandOffPingPongWithContext)->UseRealTime();

// One producer, one consumer, a buffer of state.range(0).
void BM_BufferedThroughput(benchmark::State& state) {
  Chan<int> ch(static_cast<size_t>(state.range(0)));
  std::thread consumer([&] {
    while (ch.Recv(nullptr)) {
    }
  });
  int i = 0;
  for (auto _ : state) ch.Send(nullptr, i++);
  ch.Close();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BufferedThroughput)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

// Select over four channels (with a context) of which one is ready.
void BM_SelectFourOneReady(benchmark::State& state) {
  auto [ctx, cancel] = WithCancel(Background());
  Chan<int> a(1), b(1), c(1), d(1);
  for (auto _ : state) {
    c.TrySend(1);
    int got = 0;
    Select()
        .Recv(a, [&](std::optional<int> v) { got = *v; })
        .Recv(b, [&](std::optional<int> v) { got = *v; })
        .Recv(c, [&](std::optional<int> v) { got = *v; })
        .Recv(d, [&](std::optional<int> v) { got = *v; })
        .Done(ctx, {})
        .Wait();
    benchmark::DoNotOptimize(got);
  }
  cancel();
}
BENCHMARK(BM_SelectFourOneReady);

// The uncontended single-channel floor, for comparison.
void BM_TrySendTryRecv(benchmark::State& state) {
  Chan<int> ch(1);
  for (auto _ : state) {
    ch.TrySend(1);
    benchmark::DoNotOptimize(ch.TryRecv());
  }
}
BENCHMARK(BM_TrySendTryRecv);

// What a chunk stream does per chunk: stop its time limit and arm it again,
// on the real clock, while a shorter timer of another component is pending
// (the rate limiter's, a context's deadline). The caller then sleeps a
// little, as a stream waits for its next chunk, so the timer thread is
// asleep at each re-arm. Reported as the process's CPU time per re-arm
// (the caller's and the timer thread's, sleep included).
void BM_RealClockRearmBehindEarlierTimer(benchmark::State& state) {
  auto& clock = RealClock();
  auto earlier = clock.NewTimer(std::chrono::seconds(60));
  auto limit = clock.AfterFunc(std::chrono::seconds(120), [] {});
  timespec c0{}, c1{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
  for (auto _ : state) {
    limit->Stop();
    limit->Reset(std::chrono::seconds(120));
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
  const double cpu = static_cast<double>(c1.tv_sec - c0.tv_sec) + static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e9;
  state.counters["process_cpu_ns_per_rearm"] = cpu * 1e9 / static_cast<double>(state.iterations());
  limit->Stop();
  earlier->Stop();
}
BENCHMARK(BM_RealClockRearmBehindEarlierTimer)->Iterations(20000)->UseRealTime();

}  // namespace
}  // namespace varnok::base
