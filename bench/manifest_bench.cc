// Decoding a full manifest: time and peak heap against the document's size.
//
// The decoder walks the document without building a tree; for comparison,
// BM_DOMParse parses the same text into nlohmann's DOM, which is what a
// tree-building decoder would hold. "peak_heap_MB" is the highest amount of
// heap live during one decode beyond what was live before it (the document
// itself is allocated beforehand and not counted); "peak_per_doc" relates it
// to the document's size.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "manifest/documents.h"
#include "tracer/tracer.h"

namespace {

// Both counters are constant-initialised, so they are ready even for allocations made while other
// globals are being constructed.
std::atomic<long long> g_live{0};
std::atomic<long long> g_peak{0};

// Adds the block's usable size rather than the requested one, because the same number can be asked
// for again when the block is freed; the two then cancel out exactly.
void noteAlloc(void* p) {
  if (!p) return;
  long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                  static_cast<long long>(malloc_usable_size(p));
  long long peak = g_peak.load();
  // A failed exchange reloads peak, so the loop ends once this total is stored or another thread
  // has stored one at least as high.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

// The standard array form forwards here by default, so new[] is counted as well; direct malloc
// calls are not. A request for 0 bytes becomes 1, since malloc(0) may return null and would be
// taken for exhaustion.
void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  // The size has to be read before the free, as the block may not be inspected afterwards.
  g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
  std::free(p);
}
// The size passed in is ignored: it can be smaller than the usable size that was added, and g_live
// would then drift upwards.
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace varnok;

// Exists to satisfy the Documents constructor; the benchmark hands the decoder its text directly.
// Its calls succeed without delivering anything.
class NullConn final : public manifest::Conn {
 public:
  base::Error FetchManifest(const base::ContextPtr&, uint64_t, manifest::Sink&) override { return {}; }
  base::Error FetchManifestCommitLog(const base::ContextPtr&, uint64_t, manifest::Sink&) override { return {}; }
  base::Error SendManifestSyncFeedback(const base::ContextPtr&, uint64_t, manifest::Sink&) override { return {}; }
  std::shared_ptr<tracer::TraceSender> TraceSender() override { return nullptr; }
};

// Counts the artifacts and keeps nothing.
class CountingManager final : public manifest::ArtifactManager {
 public:
  // The strings are taken by value and gone once the call is over, so this side adds no memory
  // that grows with the number of artifacts.
  base::Error AddArtifact(uint64_t, uint64_t, std::string signature, std::string, std::string,
                          std::string) override {
    ++added;
    bytes += signature.size();
    return {};
  }
  base::Error ApplyResources(const base::ContextPtr&, uint64_t) override { return {}; }
  base::Error DelArtifactCommitLog(uint64_t, uint64_t, std::string, std::string, std::string,
                                   std::string) override {
    return {};
  }
  base::Error FetchArtifacts(const base::ContextPtr&, uint64_t) override { return {}; }
  base::Error RemoveAll() override { return {}; }
  void Sanitize() override {}
  void SanitizeOnFailure() override {}
  void SanitizeReapply() override {}
  void SanitizeFetchArtifactsFailed() override {}
  void SetStartTime(base::WallTime) override {}
  void SetTargetVersionBase() override {}
  base::Error StartWatcher() override { return {}; }
  base::Error StopWatcher() override { return {}; }
  std::shared_ptr<manifest::SignalChan> WatcherChannel() override { return nullptr; }

  // A running total over the iterations of a run; the benchmark only tests whether it is still
  // zero.
  size_t added = 0;
  size_t bytes = 0;
};

// A manifest of `n` artifacts with 64-digit signatures, as the control plane
// writes it.
std::string Document(int64_t n) {
  std::string doc = R"({"version":123456,"artifacts":[)";
  for (int64_t i = 0; i < n; ++i) {
    if (i) doc += ',';
    // Four numbers padded to 16 hex digits make up the 64. For i = 1 the id is 1000001 and the
    // signature's parts end in 1eef, 19919, 5a5a5a5b and 1f.
    doc += fmt::format(R"({{"id":{},"signature":"{:016x}{:016x}{:016x}{:016x}"}})", 1000000 + i, i * 7919, i * 104729,
                       i ^ 0x5a5a5a5a, i * 31);
  }
  doc += "]}";
  return doc;
}

void BM_DecodeManifest(benchmark::State& state) {
  const std::string doc = Document(state.range(0));
  NullConn conn;
  CountingManager am;
  tracer::TraceManager traces;
  std::atomic<bool> flag{false};
  manifest::Documents docs(conn, am, {}, base::RealClock(), traces, flag);
  long long peak = 0;
  for (auto _ : state) {
    const long long before = g_live.load();
    // Restarting the peak at the current live amount leaves out the document, the decoder object
    // and spikes from earlier iterations.
    g_peak.store(before);
    auto v = docs.decodeManifest(doc, 123456);
    benchmark::DoNotOptimize(v);
    // Keeps the highest growth of any iteration, not the mean.
    peak = std::max(peak, g_peak.load() - before);
    if (!v || am.added == 0) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
  state.counters["doc_MB"] = static_cast<double>(doc.size()) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  // A ratio of 0.1 means that decoding a 47 MB document needed 4.7 MB of heap at its peak.
  state.counters["peak_per_doc"] = static_cast<double>(peak) / static_cast<double>(doc.size());
}
BENCHMARK(BM_DecodeManifest)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(500000)->Unit(benchmark::kMillisecond);

void BM_DOMParse(benchmark::State& state) {
  const std::string doc = Document(state.range(0));
  long long peak = 0;
  for (auto _ : state) {
    const long long before = g_live.load();
    g_peak.store(before);
    // The tree allocates through operator new by default, so its nodes and strings reach the same
    // counters as the decoder's allocations.
    auto j = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(j);
    peak = std::max(peak, g_peak.load() - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
  state.counters["doc_MB"] = static_cast<double>(doc.size()) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["peak_per_doc"] = static_cast<double>(peak) / static_cast<double>(doc.size());
}
// Both sizes are also run by BM_DecodeManifest, so the results can be compared pair by pair.
BENCHMARK(BM_DOMParse)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
