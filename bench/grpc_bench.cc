// Chunk-stream downloads from the local control plane over TLS on loopback
// (client and server in one process, sharing the machine's cores).
//
//   BM_PlainCopy           the same bytes copied in memory: the ceiling
//   BM_ChunkStream         one download of 64 MiB in 64 KiB chunks
//   BM_ConcurrentStreams   200 downloads of 1 MiB at once over one connection
//   BM_OpenStreamMemory    resident memory per open chunk-stream call, with
//                          200 calls held open mid-stream (client and server)
//   BM_TraceLines/0        1,000 trace lines through SendTrace, each waiting
//                          for its reply stream's end (the exporter's old way)
//   BM_TraceLines/N        1,000 trace lines of N traces through StartTrace,
//                          then a wait until the control plane has them all;
//                          caller_us_per_line is the exporting thread's share
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/log.h"
#include "base/thread.h"
#include "controlplane/controlplane.h"
#include "grpcclient/client.h"

namespace varnok::grpcclient {
namespace {

constexpr size_t kBig = 64 << 20;
constexpr size_t kSmall = 1 << 20;
constexpr int kConcurrent = 200;

// This namespace-scope initialiser runs before main, so the size is set before GetEnv starts the
// server or a benchmark starts a thread. The cast to void in Env only marks the constant as used.
const bool kStacks = base::SetDefaultThreadStackSize(256 * 1024);

class DiscardSink final : public ByteSink {
 public:
  // Counts the bytes and drops them, so a download's cost holds no storing. The empty Error means
  // success; callers treat an Error that tests true as a failure.
  base::Error Write(std::string_view bytes) override {
    n += bytes.size();
    return {};
  }
  size_t n = 0;
};

// Members are destroyed in reverse order, so the client goes before the control plane it is
// connected to. Keep cp declared above client.
struct Env {
  std::string dir;
  std::unique_ptr<controlplane::ControlPlane> cp;
  std::unique_ptr<Client> client;
  std::string big;

  Env() {
    (void)kStacks;
    log::SetLevel(log::Level::kError);
    // mkdtemp replaces the X's in place, so this has to be a writable array rather than a pointer
    // to a literal.
    char tmpl[] = "/tmp/varnok-grpc-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    controlplane::Options o;
    o.tls_dir = dir + "/tls";
    o.require_session = false;
    auto cp_or = controlplane::ControlPlane::Start(o);
    if (!cp_or) std::abort();
    cp = std::move(*cp_or);
    big.assign(kBig, 'x');
    for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i * 2654435761u);
    cp->SetArtifactContent(1, big);
    // Artifact 2 is the first 1 MiB of artifact 1; the benchmarks pick the download size by this
    // id.
    cp->SetArtifactContent(2, big.substr(0, kSmall));
    Options opts;
    opts.Address = "127.0.0.1";
    // The port is read back from the running server, so the control plane must start before these
    // options are filled in.
    opts.Port = std::to_string(cp->port());
    opts.CaFile = cp->ca_file();
    // The content is nearly all 'x' and would shrink to almost nothing, so with compression on,
    // the throughput would no longer reflect bytes carried over TLS.
    opts.EnableGzipCompression = false;
    client = std::make_unique<Client>(opts, base::RealClock());
    if (client->Connect(base::Background())) std::abort();
  }
  ~Env() { std::filesystem::remove_all(dir); }
};

// Built on the first call and shared by the benchmarks after that. They call it ahead of their
// timing loop, so the set-up is not measured, but state such as recorded traces carries over from
// one benchmark to the next.
Env& GetEnv() {
  static Env env;
  return env;
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line looks like "VmRSS:   12345 kB": substr(6) drops the label, and stol skips the
    // blanks and stops at the unit, giving 12345.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_PlainCopy(benchmark::State& state) {
  Env& env = GetEnv();
  std::string out(kBig, '\0');
  for (auto _ : state) {
    // 64 MiB in 64 KiB steps makes 1,024 copies, the same chunk size as the stream it is compared
    // with.
    for (size_t off = 0; off < kBig; off += 64 << 10) std::memcpy(out.data() + off, env.big.data() + off, 64 << 10);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

void BM_ChunkStream(benchmark::State& state) {
  Env& env = GetEnv();
  for (auto _ : state) {
    DiscardSink sink;
    // The size is checked too, so a stream that ends early without an error is not counted as a
    // full download.
    if (env.client->FetchArtifactContent(base::Background(), 1, sink) || sink.n != kBig) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}
// Wall time is used because much of the work runs on other threads, which this thread's CPU time
// would leave out.
BENCHMARK(BM_ChunkStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConcurrentStreams(benchmark::State& state) {
  Env& env = GetEnv();
  for (auto _ : state) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConcurrent; ++i) {
      threads.emplace_back([&] {
        DiscardSink sink;
        if (env.client->FetchArtifactContent(base::Background(), 2, sink) || sink.n != kSmall) ++failed;
      });
    }
    // The threads hold references to failed, so they must be joined before it is read and before
    // it goes out of scope.
    for (auto& t : threads) t.join();
    if (failed) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmall * kConcurrent));
}
BENCHMARK(BM_ConcurrentStreams)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenStreamMemory(benchmark::State& state) {
  Env& env = GetEnv();
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    bool release = false;
    // Every stream stops after its first chunk until all are open.
    env.cp->SetChunkHook([&](const std::string&, size_t index) {
      if (index != 1) return true;
      std::unique_lock lock(mu);
      ++started;
      // Held streams and the measuring thread wait on the same condition variable with different
      // conditions. notify_one could wake another stream and leave the measuring thread asleep.
      cv.notify_all();
      // The time limit lets a stream go on by itself if the release never comes.
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
      return true;
    });
    // Taken before the caller threads exist, so the memory their stacks touch is part of the
    // figure per call.
    const long before = RssKiB();
    std::vector<std::thread> threads;
    for (int i = 0; i < kConcurrent; ++i) {
      threads.emplace_back([&] {
        DiscardSink sink;
        (void)env.client->FetchArtifactContent(base::Background(), 2, sink);
      });
    }
    long during = 0;
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return started >= kConcurrent; });
      // Read while the lock is held and release is still false, so the streams counted in started
      // are still parked in the hook, unless their own wait ran out.
      during = RssKiB();
      release = true;
      cv.notify_all();
    }
    for (auto& t : threads) t.join();
    env.cp->SetChunkHook({});
    // For example, growth from 100,000 to 140,000 KiB over 200 calls gives 200 KiB per call. The
    // divisor stays 200 even if fewer calls opened, so read it together with open_calls.
    state.counters["rss_kib_per_call"] = static_cast<double>(during - before) / kConcurrent;
    state.counters["open_calls"] = started;
  }
}
// One iteration only: the allocator may keep freed memory resident, and a second pass would then
// show too little growth.
BENCHMARK(BM_OpenStreamMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_TraceLines(benchmark::State& state) {
  constexpr int kLines = 1000;
  Env& env = GetEnv();
  const int traces = static_cast<int>(state.range(0));
  const bool started = traces > 0;
  double caller_ns = 0;
  int refused = 0;
  for (auto _ : state) {
    // The control plane keeps traces from earlier iterations and benchmarks, so delivery is judged
    // against this starting count.
    const size_t before = env.cp->Traces().size();
    for (int i = 0; i < kLines; ++i) {
      const std::string line = fmt::format("v1\t-\t-\ttrace\t00000001\tspan\t-\tname\tOK\t-\tINTERNAL\t{{}}\t-\t-\tline {}\tINFO\t-", i);
      // The clock starts after the line is formatted, so only the call itself and, for StartTrace,
      // building the trace id are charged to the caller.
      const auto t0 = std::chrono::steady_clock::now();
      base::Error err = started ? env.client->StartTrace(fmt::format("t{}", i % std::max(traces, 1)), line) : env.client->SendTrace(base::Background(), line);
      caller_ns += static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now() - t0)
                                           .count());
      if (err) ++refused;
    }
    // Delivered: the control plane has recorded every line.
    for (int i = 0; i < 30000 && env.cp->Traces().size() < before + kLines - refused; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  // Nanoseconds to microseconds, then per line: 5,000,000 ns over one iteration of 1,000 lines is
  // 5 us. The delivery wait is not in this figure, though it is in the benchmark's time.
  state.counters["caller_us_per_line"] = caller_ns / 1000.0 / static_cast<double>(state.iterations() * kLines);
  state.counters["refused"] = refused;
}
BENCHMARK(BM_TraceLines)->Arg(0)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varnok::grpcclient
