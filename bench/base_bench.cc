// Costs of the concurrency core.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/channel.h"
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

}  // namespace
}  // namespace varnok::base
