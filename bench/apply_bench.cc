// Re-applying an unchanged version of 100,000 artifacts (the skip path:
// one stat of every installed file shows the state recorded when it was
// installed, and none is copied) against a plain find/stat pass over the same files; and applying
// the same 100,000 staged artifacts into an empty node (the first apply
// after a restart: every stage file is verified and copied) against what
// the naive tools need for the same work, `openssl dgst -sha256` over
// every content file twice and `cp -r` of them.
//
// Each case runs in three shapes (the argument):
//   0 grouped    10 artifacts a resource, 1,000 files a directory
//   1 flat       every artifact its own resource, all files in one directory
//   2 flat-long  as flat, with paths of about 200 bytes
//
// The set-up stages and installs the version of a shape once (in a
// temporary root that is removed at exit); each iteration then runs what a
// drift re-application runs: reset for re-apply, the target version rebuilt
// from the manifest, the download step (nothing to fetch), the apply and the
// cleanup.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <ftw.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "apply/apply.h"
#include "artifactmanager/artifactmanager.h"
#include "base/log.h"
#include "tracer/tracer.h"

namespace varnok::artifactmanager {
namespace {

constexpr int kArtifacts = 100'000;
constexpr int kPerDir = 1000;
constexpr int kShapes = 3;
// A directory of 150 bytes under the node, for paths of about 200 bytes.
constexpr const char* kLongDir =
    "opt/fleet/releases/edge-services-2026.11.3/share/configuration/generated/per-device/"
    "site-profiles/northern-region/cabinet-inventory";

// The installed path and the resource of artifact `i` in `shape`.
std::string PathOf(const std::string& node, int shape, int i) {
  switch (shape) {
    case 0:
      return fmt::format("{}/d{}/f{}.conf", node, i / kPerDir, i);
    case 1:
      return fmt::format("{}/items/item-{:06d}.conf", node, i);
    default:
      return fmt::format("{}/{}/sensor-calibration-profile-{:06d}-revision-a.conf", node, kLongDir, i);
  }
}
int ResourceOf(int shape, int i) { return shape == 0 ? i / 10 + 1 : i; }

class NoConn final : public Conn {
 public:
  base::Error FetchArtifact(const base::ContextPtr&, uint64_t, Sink&) override { return base::Error("unexpected"); }
  base::Error FetchArtifactContent(const base::ContextPtr&, uint64_t, Sink&) override {
    return base::Error("unexpected");
  }
};

class NoSender final : public tracer::TraceSender {
 public:
  base::Error SendTrace(const base::ContextPtr&, std::string_view) override { return {}; }
};

std::string Sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// One installed version, built on first use and removed at exit.
struct Installed {
  int shape = 0;
  std::string root, stage, node;
  config::Config cfg;
  std::unique_ptr<ArtifactManager> am;
  bool ok = false;

  explicit Installed(int shapeArg) : shape(shapeArg) {
    log::SetLevel(log::Level::kWarn);
    std::string tmpl = (std::filesystem::temp_directory_path() / "apply-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    root = tmpl;
    stage = root + "/stage/";
    node = root + "/node";
    std::filesystem::create_directories(stage + "artifacts");
    std::filesystem::create_directories(stage + "contents");
    cfg.Stage.DirPath = stage;
    cfg.Stage.ArtifactList = stage + "artifact_list";
    cfg.Stage.ChangesetAddPath = stage + "changeset_add_path";
    cfg.Stage.ChangesetRemovePath = stage + "changeset_rm_path";
    cfg.Stage.StartupFlagPath = stage + "startup_flag";
    Deps deps;
    deps.clock = &base::RealClock();
    deps.config = &cfg;
    am = New(std::make_shared<NoConn>(), stage, root + "/services.log", base::Seconds(3600), 1, deps);
    am->SetTraceSender(std::make_shared<NoSender>());

    // Stage every artifact as a previous run would have left it.
    for (int i = 1; i <= kArtifacts; ++i) {
      const std::string content = fmt::format("content of artifact {}\n", i);
      const std::string path = PathOf(node, shape, i);
      const std::string record = fmt::format(
          R"({{"id":{},"content_hash":"{}","file_name":"{}","resource":{{"id":{},"content_type":"text/plain",)"
          R"("file_mode":"0644","file_owner":"","file_group":"","dependencies":[]}}}})",
          i, Sha256Hex(content), path, ResourceOf(shape, i));
      std::ofstream(fmt::format("{}artifacts/{}_sig", stage, i)) << record;
      std::ofstream(fmt::format("{}contents/{}_sig", stage, i)) << content;
    }
    ok = Apply(1);  // installs everything
  }
  ~Installed() {
    am.reset();
    if (!root.empty()) std::filesystem::remove_all(root);
  }

  bool Apply(uint64_t version) {
    for (int i = 1; i <= kArtifacts; ++i) {
      if (am->AddArtifact(version, static_cast<uint64_t>(i), "sig", "", "", "")) return false;
    }
    if (am->FetchArtifacts(base::Background(), version)) return false;
    if (ApplyResources(*am, base::Background(), version)) return false;
    am->Sanitize();
    return true;
  }
};

// The installed version of `shape`; the one of another shape goes first,
// so that only one is on disk and in memory at a time.
Installed& Version(int shape) {
  static std::unique_ptr<Installed> installed;
  if (!installed || installed->shape != shape) {
    installed.reset();
    installed = std::make_unique<Installed>(shape);
  }
  return *installed;
}

// Process CPU seconds (user + system), of this process or of its waited-for
// children.
double CpuSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_ReapplyUnchangedVersion(benchmark::State& state) {
  Installed& v = Version(static_cast<int>(state.range(0)));
  if (!v.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const double c0 = CpuSeconds(RUSAGE_SELF);
  for (auto _ : state) {
    v.am->SanitizeReapply();
    if (!v.Apply(1)) {
      state.SkipWithError("re-apply failed");
      return;
    }
  }
  state.counters["cpu_s"] = (CpuSeconds(RUSAGE_SELF) - c0) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kArtifacts);
}

long gFiles = 0;
int CountFile(const char*, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F && st->st_mtime > 0) ++gFiles;
  return 0;
}

// What `find` does: walk the tree and stat every entry.
void BM_StatPassInProcess(benchmark::State& state) {
  Installed& v = Version(static_cast<int>(state.range(0)));
  if (!v.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    gFiles = 0;
    ::nftw(v.node.c_str(), CountFile, 64, FTW_PHYS);
    if (gFiles != kArtifacts) state.SkipWithError("wrong file count");
  }
  state.SetItemsProcessed(state.iterations() * kArtifacts);
}

// The find command itself, printing each file's modification time and mode.
void BM_FindCommand(benchmark::State& state) {
  Installed& v = Version(static_cast<int>(state.range(0)));
  if (!v.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const std::string cmd = fmt::format("find {} -type f -printf '%T@ %m %p\\n' > /dev/null", v.node);
  const double c0 = CpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
  }
  state.counters["cpu_s"] = (CpuSeconds(RUSAGE_CHILDREN) - c0) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kArtifacts);
}

// The first apply after a restart: a fresh manager, every artifact new to
// it with valid stage files (verified and reused, not downloaded), the node
// tree empty, so every file is copied. Not timed: emptying the node.
void BM_ApplyStagedVersion(benchmark::State& state) {
  Installed& v = Version(static_cast<int>(state.range(0)));
  if (!v.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(v.node);
    v.am.reset();
    Deps deps;
    deps.clock = &base::RealClock();
    deps.config = &v.cfg;
    v.am = New(std::make_shared<NoConn>(), v.stage, v.root + "/services.log", base::Seconds(3600), 1, deps);
    v.am->SetTraceSender(std::make_shared<NoSender>());
    ::sync();
    const double c0 = CpuSeconds(RUSAGE_SELF);
    state.ResumeTiming();
    if (!v.Apply(1)) {
      state.SkipWithError("apply failed");
      return;
    }
    cpu += CpuSeconds(RUSAGE_SELF) - c0;
  }
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kArtifacts);
}

// The naive tools over the same files: every content file hashed twice by
// `openssl dgst -sha256` (as the agent verifies each file once for the
// download list and once for the apply, before this was shared), then the
// contents copied with `cp -r` into an empty folder.
void BM_NaiveToolsFloor(benchmark::State& state) {
  Installed& v = Version(static_cast<int>(state.range(0)));
  if (!v.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const std::string copy = v.root + "/copy";
  const std::string hash = fmt::format(
      "cd {}contents && find . -type f -print0 | xargs -0 openssl dgst -sha256 > /dev/null", v.stage);
  const std::string cp = fmt::format("cp -r {}contents {}", v.stage, copy);
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(copy);
    ::sync();
    const double c0 = CpuSeconds(RUSAGE_CHILDREN);
    state.ResumeTiming();
    for (const std::string* cmd : {&hash, &hash, &cp}) {
      if (std::system(cmd->c_str()) != 0) state.SkipWithError("tool failed");
    }
    cpu += CpuSeconds(RUSAGE_CHILDREN) - c0;
  }
  std::filesystem::remove_all(copy);
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kArtifacts);
}

// Every case of one shape, then those of the next: a shape is set up once.
int RegisterShapes() {
  for (int shape = 0; shape < kShapes; ++shape) {
    benchmark::RegisterBenchmark("BM_ReapplyUnchangedVersion", BM_ReapplyUnchangedVersion)
        ->Arg(shape)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark("BM_StatPassInProcess", BM_StatPassInProcess)
        ->Arg(shape)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark("BM_FindCommand", BM_FindCommand)
        ->Arg(shape)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark("BM_ApplyStagedVersion", BM_ApplyStagedVersion)
        ->Arg(shape)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_NaiveToolsFloor", BM_NaiveToolsFloor)
        ->Arg(shape)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2)
        ->UseRealTime();
  }
  return 0;
}
const int kRegistered = RegisterShapes();

}  // namespace
}  // namespace varnok::artifactmanager
