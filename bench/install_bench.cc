// Installing a version of 2,000 files of 4 KiB, as the first apply after a
// restart does (install times live in memory only, so every file is copied
// again), against a plain in-place copy of the same tree in the same run.
//
// Two destinations per case: a node tree where every file already exists
// (the update that replaces files) and an empty one (a first install).
// Each iteration builds a fresh manager (not timed), rebuilds the target
// version from the manifest, runs the download step (nothing to fetch,
// every stage file is verified and reused) and the apply. The plain copy
// opens, truncates and fills each destination from its stage content with
// the kernel's copy, which is what the placement did before it wrote
// through a temporary file.
//
// Files live under a temporary folder on the disk of /tmp (not tmpfs, so
// flushes cost what they cost) and are removed at exit.
//
// On the 2-core build machine (ext4 on a virtual disk, shared with other
// builds), 2,000 files: in-place copies 1538 ms replacing / 738 ms new;
// through a temporary file renamed into place, with a flush for each file
// that replaces another, 5955 ms / 1078 ms; the plain copy 657-743 ms /
// 55-88 ms. The flush is most of the difference when replacing (about
// 2 ms a file); a new file costs about 0.17 ms more for the temporary
// file and the rename.
#include <fcntl.h>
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

namespace fs = std::filesystem;

constexpr int kFiles = 2'000;
constexpr int kPerDir = 100;
constexpr size_t kFileSize = 4096;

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

// A staged version whose files go under `node`, and the node's paths.
struct Staged {
  std::string root, stage, node;
  config::Config cfg;
  bool ok = false;

  Staged() {
    log::SetLevel(log::Level::kWarn);
    std::string tmpl = (fs::temp_directory_path() / "install-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    root = tmpl;
    stage = root + "/stage/";
    node = root + "/node";
    fs::create_directories(stage + "artifacts");
    fs::create_directories(stage + "contents");
    cfg.Stage.DirPath = stage;
    cfg.Stage.ArtifactList = stage + "artifact_list";
    cfg.Stage.ChangesetAddPath = stage + "changeset_add_path";
    cfg.Stage.ChangesetRemovePath = stage + "changeset_rm_path";
    cfg.Stage.StartupFlagPath = stage + "startup_flag";
    for (int i = 1; i <= kFiles; ++i) {
      std::string content = fmt::format("content of artifact {}\n", i);
      content.resize(kFileSize, 'x');
      const std::string record = fmt::format(
          R"({{"id":{},"content_hash":"{}","file_name":"{}","resource":{{"id":{},"content_type":"text/plain",)"
          R"("file_mode":"0644","file_owner":"","file_group":"","dependencies":[]}}}})",
          i, Sha256Hex(content), path(i), i / 10 + 1);
      std::ofstream(fmt::format("{}artifacts/{}_sig", stage, i)) << record;
      std::ofstream(fmt::format("{}contents/{}_sig", stage, i)) << content;
    }
    ok = true;
  }
  ~Staged() {
    if (!root.empty()) fs::remove_all(root);
  }

  std::string path(int i) const { return fmt::format("{}/d{}/f{}.conf", node, i / kPerDir, i); }
  std::string content(int i) const { return fmt::format("{}contents/{}_sig", stage, i); }

  // One apply by a fresh manager; false on any failure.
  bool Apply() {
    Deps deps;
    deps.clock = &base::RealClock();
    deps.config = &cfg;
    auto am = New(std::make_shared<NoConn>(), stage, root + "/services.log", base::Seconds(3600), 1, deps);
    am->SetTraceSender(std::make_shared<NoSender>());
    for (int i = 1; i <= kFiles; ++i) {
      if (am->AddArtifact(1, static_cast<uint64_t>(i), "sig", "", "", "")) return false;
    }
    if (am->FetchArtifacts(base::Background(), 1)) return false;
    if (ApplyResources(*am, base::Background(), 1)) return false;
    am->Sanitize();
    return true;
  }
};

Staged& Version() {
  static Staged staged;
  return staged;
}

// Arg 0: every file exists (replaced); 1: the node tree is empty.
void prepare(benchmark::State& state, Staged& v) {
  if (state.range(0) == 1) {
    fs::remove_all(v.node);
  } else if (!fs::exists(v.path(kFiles))) {
    if (!v.Apply()) state.SkipWithError("first install failed");
  }
}

void label(benchmark::State& state) { state.SetLabel(state.range(0) == 0 ? "replacing files" : "new files"); }

void BM_ApplyAfterRestart(benchmark::State& state) {
  Staged& v = Version();
  if (!v.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    prepare(state, v);
    ::sync();
    state.ResumeTiming();
    if (!v.Apply()) {
      state.SkipWithError("apply failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  label(state);
}
BENCHMARK(BM_ApplyAfterRestart)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Open, truncate and fill each destination in place from its stage content.
void BM_PlainCopyOfTheTree(benchmark::State& state) {
  Staged& v = Version();
  if (!v.ok) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    prepare(state, v);
    ::sync();
    state.ResumeTiming();
    for (int i = 1; i <= kFiles; ++i) {
      const std::string dst = v.path(i);
      int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out < 0 && errno == ENOENT) {
        fs::create_directories(fs::path(dst).parent_path());
        out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      }
      int in = ::open(v.content(i).c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0 || out < 0 || ::copy_file_range(in, nullptr, out, nullptr, kFileSize, 0) < 0) {
        state.SkipWithError("copy failed");
      }
      ::close(in);
      ::close(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
  label(state);
}
BENCHMARK(BM_PlainCopyOfTheTree)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnok::artifactmanager
