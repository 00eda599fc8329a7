// Throughput of common::CopyFile, the copy that installs every artifact,
// against coreutils `cp` copying the same 256 MiB file, run as a child
// process through the process runner. Two destinations: the source's own
// filesystem (copy_file_range applies) and /dev/shm (another filesystem,
// where the kernel refuses copy_file_range and the copy falls back).
//
// Files live in a temporary folder under /tmp and are removed at exit. The
// source is written once with incompressible bytes, so it is not sparse,
// and is in the page cache for every run: this measures the copy, not the
// disk's read speed. Each case runs a fixed number of copies.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "base/context.h"
#include "common/files.h"
#include "osutil/process.h"

namespace fs = std::filesystem;
namespace base = varnok::base;
namespace common = varnok::common;
namespace osutil = varnok::osutil;

namespace {

constexpr size_t kSize = 256u << 20;

class Files {
 public:
  Files() {
    char tmpl[] = "/tmp/varnok-copy-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    std::ofstream out(source(), std::ios::binary);
    for (size_t done = 0; done < kSize; done += block.size() * sizeof(uint64_t)) {
      for (uint64_t& v : block) v = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    out.close();
    if (!out) std::abort();
    shm_ = fs::path("/dev/shm") / dir_.filename();
    if (fs::is_directory("/dev/shm")) fs::create_directory(shm_);
  }
  ~Files() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::remove_all(shm_, ec);
  }

  std::string source() const { return (dir_ / "source").string(); }
  // 0: next to the source; 1: on /dev/shm.
  std::string destination(int where) const { return ((where == 0 ? dir_ : shm_) / "copy").string(); }

 private:
  fs::path dir_;
  fs::path shm_;
};

Files& files() {
  static Files f;
  return f;
}

void BM_CopyFile(benchmark::State& state) {
  const std::string src = files().source();
  const std::string dst = files().destination(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (base::Error err = common::CopyFile(src, dst, 0644, "", "")) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.SetLabel(state.range(0) == 0 ? "same filesystem" : "to /dev/shm");
}
BENCHMARK(BM_CopyFile)->Arg(0)->Arg(1)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CpCommand(benchmark::State& state) {
  const std::string src = files().source();
  const std::string dst = files().destination(static_cast<int>(state.range(0)));
  osutil::Command cmd;
  cmd.path = "/bin/cp";
  cmd.args = {"cp", src, dst};
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(60), base::RealClock());
    base::Result<osutil::Exit> exit = osutil::Run(ctx, cmd);
    cancel();
    if (!exit || !exit->Success()) {
      state.SkipWithError(exit ? exit->String().c_str() : exit.error().message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.SetLabel(state.range(0) == 0 ? "same filesystem" : "to /dev/shm");
}
BENCHMARK(BM_CpCommand)->Arg(0)->Arg(1)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
