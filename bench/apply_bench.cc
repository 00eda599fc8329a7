// Re-applying an unchanged version of 100,000 artifacts (the skip path:
// every installed file is checked by its modification time and none is
// copied) against a plain find/stat pass over the same files.
//
// The set-up stages and installs the version once (in a temporary root that
// is removed at exit); each iteration then runs what a drift re-application
// runs: reset for re-apply, the target version rebuilt from the manifest,
// the download step (nothing to fetch), the apply and the cleanup.
#include <ftw.h>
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

#include "artifactmanager/apply.h"
#include "artifactmanager/artifactmanager.h"
#include "base/log.h"
#include "tracer/tracer.h"

namespace varnok::artifactmanager {
namespace {

constexpr int kArtifacts = 100'000;
constexpr int kPerDir = 1000;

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
  std::string root, stage, node;
  config::Config cfg;
  std::unique_ptr<ArtifactManager> am;
  bool ok = false;

  Installed() {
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
      const std::string path = fmt::format("{}/d{}/f{}.conf", node, i / kPerDir, i);
      const std::string record = fmt::format(
          R"({{"id":{},"content_hash":"{}","file_name":"{}","resource":{{"id":{},"content_type":"text/plain",)"
          R"("file_mode":"0644","file_owner":"","file_group":"","dependencies":[]}}}})",
          i, Sha256Hex(content), path, i / 10 + 1);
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

Installed& Version() {
  static Installed installed;
  return installed;
}

void BM_ReapplyUnchangedVersion(benchmark::State& state) {
  Installed& v = Version();
  if (!v.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    v.am->SanitizeReapply();
    if (!v.Apply(1)) {
      state.SkipWithError("re-apply failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kArtifacts);
}
BENCHMARK(BM_ReapplyUnchangedVersion)->Unit(benchmark::kMillisecond)->Iterations(3);

long gFiles = 0;
int CountFile(const char*, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_F && st->st_mtime > 0) ++gFiles;
  return 0;
}

// What `find` does: walk the tree and stat every entry.
void BM_StatPassInProcess(benchmark::State& state) {
  Installed& v = Version();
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
BENCHMARK(BM_StatPassInProcess)->Unit(benchmark::kMillisecond)->Iterations(3);

// The find command itself, printing each file's modification time and mode.
void BM_FindCommand(benchmark::State& state) {
  Installed& v = Version();
  if (!v.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  const std::string cmd = fmt::format("find {} -type f -printf '%T@ %m %p\\n' > /dev/null", v.node);
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("find failed");
  }
  state.SetItemsProcessed(state.iterations() * kArtifacts);
}
BENCHMARK(BM_FindCommand)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace varnok::artifactmanager
