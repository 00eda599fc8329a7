// Cost of a drift watcher pass over 100,000 installed files, against a stat
// pass over the same files by find(1) and by a plain loop on one thread.
//
// The files (empty, 1,000 per directory) are made once in a temp directory
// and removed at exit. The page cache is warm for every run: these figures
// are the CPU and system-call cost of a pass, not disk latency.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "artifactmanager/artifactmanager.h"
#include "base/clock.h"
#include "base/log.h"
#include "drift/watcher.h"
#include "testutil/version_builder.h"

namespace varnok::artifactmanager {
namespace {

constexpr int kFiles = 100'000;
constexpr int kPerDir = 1'000;

struct Tree {
  std::string root;
  std::vector<std::string> paths;
  std::vector<base::WallTime> mtimes;

  Tree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "watcher-bench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    paths.reserve(kFiles);
    mtimes.reserve(kFiles);
    for (int i = 0; i < kFiles; ++i) {
      std::string dir = fmt::format("{}/installed/d{:03}", root, i / kPerDir);
      if (i % kPerDir == 0) std::filesystem::create_directories(dir);
      std::string path = fmt::format("{}/f{:05}", dir, i);
      std::ofstream(path, std::ios::trunc).put('x');
      struct stat st {};
      ::stat(path.c_str(), &st);
      mtimes.push_back(base::WallTime{std::chrono::duration_cast<base::WallTime::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))});
      paths.push_back(std::move(path));
    }
  }
  ~Tree() { std::filesystem::remove_all(root); }
};

// CPU seconds (user + system) of this process, or of its waited-for
// children.
double CpuSeconds(int who) {
  struct rusage ru {};
  ::getrusage(who, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Reports the CPU seconds per iteration spent since `start`.
void ReportCpu(benchmark::State& state, int who, double start) {
  state.counters["cpu_s_per_pass"] = (CpuSeconds(who) - start) / static_cast<double>(state.iterations());
}

Tree& SharedTree() {
  static Tree tree;  // removed at exit
  return tree;
}

// Counts the reported passes through the log.
class PassCounter {
 public:
  PassCounter() {
    log::SetLevel(log::Level::kInfo);
    log::SetOutput([this](std::string_view line) {
      if (line.find("\"message\":\"watcher: checked ") == std::string_view::npos) return;
      std::lock_guard lock(mu_);
      ++passes_;
      cv_.notify_all();
    });
  }
  ~PassCounter() { log::SetOutput({}); }
  void Await(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return passes_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int passes_ = 0;
};

// One watcher pass per iteration, with state.range(0) workers.
void BM_WatcherPass(benchmark::State& state) {
  Tree& tree = SharedTree();
  PassCounter counter;
  base::ManualClock componentsClock;
  base::ManualClock alarmClock;
  Deps deps;
  deps.clock = &componentsClock;
  deps.config = nullptr;  // no ignore list
  auto am = New(nullptr, tree.root + "/", "", base::Seconds(60), state.range(0), std::move(deps));
  ArtifactMap installed;
  std::vector<testing::MetaRow> metas;
  metas.reserve(kFiles);
  for (int i = 0; i < kFiles; ++i) {
    ArtifactPtr a = makeArtifact(tree.paths[i]);
    a->ID = static_cast<uint64_t>(i) + 1;
    a->InstallTime = tree.mtimes[i];
    installed[a->ID] = a;
    metas.push_back({a->ID, "s"});
  }
  if (base::Error err = testing::AddToCurrent(am->state(), metas)) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  am->setInstalled(installed);
  am->publishInstalled();
  {
    Watcher watcher(am->driftView(), alarmClock, am->watcherSettings());
    if (base::Error err = watcher.StartWatcher()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    int passes = 0;
    const double cpu = CpuSeconds(RUSAGE_SELF);
    for (auto _ : state) {
      alarmClock.AwaitWaiters(1);
      alarmClock.Advance(base::Seconds(60));
      counter.Await(++passes);
    }
    ReportCpu(state, RUSAGE_SELF, cpu);
    (void)watcher.StopWatcher();  // no context: returns once stopped
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_WatcherPass)->Arg(1)->Arg(5)->Arg(16)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// find(1) stating every file (the modification time in its output needs
// one status call per file), as an operator's script would check drift.
void BM_FindStat(benchmark::State& state) {
  Tree& tree = SharedTree();
  std::string cmd = fmt::format("find '{}/installed' -type f -printf '%T@ %p\\n' > /dev/null", tree.root);
  const double cpu = CpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
  }
  ReportCpu(state, RUSAGE_CHILDREN, cpu);
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FindStat)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A plain stat loop on one thread over the same full paths.
void BM_StatLoop(benchmark::State& state) {
  Tree& tree = SharedTree();
  const double cpu = CpuSeconds(RUSAGE_SELF);
  for (auto _ : state) {
    size_t changed = 0;
    for (int i = 0; i < kFiles; ++i) {
      struct stat st {};
      if (::stat(tree.paths[i].c_str(), &st) != 0) ++changed;
    }
    benchmark::DoNotOptimize(changed);
  }
  ReportCpu(state, RUSAGE_SELF, cpu);
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_StatLoop)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varnok::artifactmanager
