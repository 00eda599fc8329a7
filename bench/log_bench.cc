// Logger throughput: whole JSON lines per second, from one and from 8
// threads, written to /dev/null through the real write path.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "base/log.h"

namespace {

void BM_LogLine(benchmark::State& state) {
  static int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (state.thread_index() == 0) {
    varnok::log::SetOutput([](std::string_view line) { (void)!::write(null_fd, line.data(), line.size()); });
  }
  for (auto _ : state) {
    varnok::log::Info().Str("artifact", "a1b2c3").Int("attempt", 3).Msg("downloaded artifact");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine)->Threads(1)->Threads(8)->UseRealTime();

void BM_DroppedEvent(benchmark::State& state) {
  for (auto _ : state) {
    varnok::log::Debug().Str("artifact", "a1b2c3").Msg("below the level");
  }
}
BENCHMARK(BM_DroppedEvent);

}  // namespace
