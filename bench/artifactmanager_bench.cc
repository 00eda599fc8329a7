// Artifact manager measurements:
//  - FetchArtifacts of 2,000 small artifacts from the local control plane
//    over TLS, next to the same call over an instant in-memory connection
//    (the floor that the rate limiter's own schedule imposes, with the
//    pipeline's overhead on top), with CPU seconds and peak RSS, and the
//    protocol's bare calls over TLS at the same rate (the gRPC floor);
//  - decodeArtifacts of 100,000 staged artifacts, next to sha256sum of the
//    same content files; and the heap held per artifact (mallinfo2, with
//    the blocks glibc maps on their own) once
//    they are decoded (decoded_B_per_artifact) and once the target has
//    become the current version (bytes_per_artifact);
//  - save and load of a 2,000,000-path artifact list.
// The fetch runs take the rate limiter's pacing as arguments (start rate,
// burst, ceiling, as [Scaling] RateLimitStart, RateLimitBurst and
// RateLimitMax set them): the defaults (100/s, 50, 1000/s), then raised
// starts. Everything else is the manager's default, as in the agent.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "artifactmanager/artifactmanager.h"
#include "base/log.h"
#include "controlplane/controlplane.h"
#include "download/grpc_conn.h"
#include "grpcclient/client.h"
#include "stage/layout.h"

namespace am = varnok::artifactmanager;
namespace base = varnok::base;

namespace {

std::string TempDir(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / fmt::format("{}-XXXXXX", name)).string();
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string Content(uint64_t id, size_t size) {
  std::string s = fmt::format("artifact {} ", id);
  s.resize(size, static_cast<char>('a' + id % 26));
  return s;
}

// The shapes of a version's records:
//   0 grouped    64 resources shared by all artifacts in 64 directories, as
//                real manifests group files
//   1 flat       every artifact its own resource, all in one directory
//   2 flat-long  as flat, with paths of about 200 bytes
enum Shape { kGrouped = 0, kFlat = 1, kFlatLong = 2 };

std::string Record(uint64_t id, const std::string& content, int shape = kGrouped) {
  std::string path;
  uint64_t resource = id % 64;
  switch (shape) {
    case kGrouped: path = fmt::format("/opt/fleet/app/{}/file-{}.conf", id % 64, id); break;
    case kFlat:
      path = fmt::format("/var/lib/fleet/items/item-{:06d}.conf", id);
      resource = id;
      break;
    default:
      path = fmt::format(
          "/opt/fleet/releases/edge-services-2026.11.3/share/configuration/generated/per-device/site-profiles/"
          "northern-region/cabinet-inventory/sensor-calibration-profile-{:06d}-revision-a.conf",
          id);
      resource = id;
      break;
  }
  return fmt::format(
      R"({{"id":{},"content_hash":"{}","file_name":"{}","resource":{{"id":{},)"
      R"("content_type":"text/plain","file_mode":"0644","file_owner":"root","file_group":"root","dependencies":[]}}}})",
      id, Sha256Hex(content), path, resource);
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double PeakRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

class InstantConn final : public am::Conn {
 public:
  void Put(uint64_t id, std::string record, std::string content) {
    records_[id] = std::move(record);
    contents_[id] = std::move(content);
  }
  base::Error FetchArtifact(const base::ContextPtr&, uint64_t id, am::Sink& sink) override {
    return sink.Write(records_.at(id));
  }
  base::Error FetchArtifactContent(const base::ContextPtr&, uint64_t id, am::Sink& sink) override {
    return sink.Write(contents_.at(id));
  }

 private:
  std::map<uint64_t, std::string> records_, contents_;  // read-only while fetching
};

void QuietLogs() {
  varnok::log::SetOutput([](std::string_view) {});
}

constexpr int kFetchCount = 2000;
constexpr size_t kSmall = 512;

// The pacing of the benchmark's arguments: start rate, burst, ceiling.
am::AdaptiveRateLimiterConfig Pacing(const benchmark::State& state) {
  am::AdaptiveRateLimiterConfig c;
  c.BaseRate = static_cast<double>(state.range(0));
  c.BaseBurst = static_cast<int>(state.range(1));
  c.MaxRate = static_cast<double>(state.range(2));
  return c;
}

// The defaults, a start at the default ceiling, and a private control
// plane's setting.
void PacingArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"start", "burst", "max"});
  b->Args({100, 50, 1000});
  b->Args({1000, 50, 1000});
  b->Args({4000, 200, 4000});
}

void RunFetch(benchmark::State& state, const std::shared_ptr<am::Conn>& conn, const std::string& stage) {
  varnok::config::Config cfg;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(stage);
    auto m = am::New(conn, stage + "/", "", base::Seconds(60), 5,
                     am::Deps{.clock = &base::RealClock(), .config = &cfg, .rateLimiter = Pacing(state)});
    for (uint64_t id = 1; id <= kFetchCount; ++id) (void)m->AddArtifact(1, id, fmt::format("sig{}", id), "", "", "");
    double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    state.ResumeTiming();
    base::Error err = m->FetchArtifacts(base::Background(), 1);
    state.PauseTiming();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (err) state.SkipWithError(err.message().c_str());
    state.counters["wall_s"] = wall;
    state.counters["cpu_s"] = CpuSeconds() - cpu0;
    state.counters["artifacts_per_s"] = kFetchCount / wall;
    state.counters["peak_rss_MiB"] = PeakRssMiB();
    m.reset();
    state.ResumeTiming();
  }
}

void BM_FetchArtifactsInstantConn(benchmark::State& state) {
  QuietLogs();
  auto conn = std::make_shared<InstantConn>();
  for (uint64_t id = 1; id <= kFetchCount; ++id) {
    std::string c = Content(id, kSmall);
    conn->Put(id, Record(id, c), c);
  }
  std::string dir = TempDir("am-bench-floor");
  RunFetch(state, conn, dir + "/stage");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FetchArtifactsInstantConn)->Apply(PacingArgs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The local control plane over TLS on loopback in this process, serving
// kFetchCount small artifacts, and a connected client with its connection.
struct TlsSetup {
  explicit TlsSetup(const char* name) : dir(TempDir(name)) { QuietLogs(); }

  // False (the benchmark skipped with the reason) when either side fails.
  bool Start(benchmark::State& state) {
    varnok::controlplane::Options o;
    o.tls_dir = dir + "/tls";
    o.require_session = false;
    auto started = varnok::controlplane::ControlPlane::Start(o);
    if (!started) {
      state.SkipWithError(started.error().message().c_str());
      return false;
    }
    cp = std::move(*started);
    for (uint64_t id = 1; id <= kFetchCount; ++id) {
      std::string c = Content(id, kSmall);
      cp->SetArtifact(id, Record(id, c));
      cp->SetArtifactContent(id, c);
    }
    varnok::grpcclient::Options co;
    co.Address = "127.0.0.1";
    co.Port = std::to_string(cp->port());
    co.CaFile = cp->ca_file();
    client = std::make_unique<varnok::grpcclient::Client>(co, varnok::base::RealClock());
    if (base::Error err = client->Connect(base::Background())) {
      state.SkipWithError(err.message().c_str());
      return false;
    }
    conn = am::NewGrpcConn(*client);
    return true;
  }

  std::string dir;
  std::unique_ptr<varnok::controlplane::ControlPlane> cp;
  std::unique_ptr<varnok::grpcclient::Client> client;
  std::shared_ptr<am::Conn> conn;
};

void BM_FetchArtifactsTLS(benchmark::State& state) {
  TlsSetup tls("am-bench-tls");
  if (!tls.Start(state)) return;
  const std::shared_ptr<am::Conn>& conn = tls.conn;
  const std::string& dir = tls.dir;
  RunFetch(state, conn, dir + "/stage");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FetchArtifactsTLS)->Apply(PacingArgs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The floor that the protocol's two calls per artifact set: the same 2,000
// record and content calls over the same kind of TLS connection, made one
// after another by one thread with no pipeline, no stage files and no pacing
// component, at the average rate the paced download above reaches
// (argument: artifacts per second; 0 = as fast as the calls go). Client and
// server share the process, so cpu_s holds both sides, as above.
void BM_GrpcCallsFloor(benchmark::State& state) {
  TlsSetup tls("am-bench-floor-tls");
  if (!tls.Start(state)) return;
  const std::shared_ptr<am::Conn>& conn = tls.conn;
  const std::string& dir = tls.dir;
  const double rate = static_cast<double>(state.range(0));
  for (auto _ : state) {
    double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    for (uint64_t id = 1; id <= kFetchCount; ++id) {
      if (rate > 0) {
        std::this_thread::sleep_until(t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(static_cast<double>(id - 1) / rate)));
      }
      base::StringSink record, content;
      base::Error err = conn->FetchArtifact(base::Background(), id, record);
      if (!err) err = conn->FetchArtifactContent(base::Background(), id, content);
      if (err) {
        state.SkipWithError(err.message().c_str());
        break;
      }
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["wall_s"] = wall;
    state.counters["cpu_s"] = CpuSeconds() - cpu0;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GrpcCallsFloor)->ArgName("rate")->Arg(113)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// --- decoding 100,000 staged artifacts --------------------------------------

constexpr int kDecodeCount = 100000;
constexpr size_t kDecodeSize = 1024;

// The arguments: the signature's length, 1 or 32 as the local control plane
// makes them (hex digits of a digest); and the shape of the records.
std::string DecodeSignature(uint64_t id, size_t length) {
  if (length == 1) return "s";
  return fmt::format("{:0{}x}", id * 0x9E3779B97F4A7C15ull, length).substr(0, length);
}

// Heap bytes in use: small blocks, and the large ones glibc maps on their
// own (a version's tables and buffers of a few hundred KiB and up are).
size_t HeapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

void BM_DecodeArtifacts(benchmark::State& state) {
  QuietLogs();
  const auto sigLength = static_cast<size_t>(state.range(0));
  const auto shape = static_cast<int>(state.range(1));
  std::string dir = TempDir("am-bench-decode");
  std::filesystem::create_directories(dir + "/artifacts");
  std::filesystem::create_directories(dir + "/contents");
  for (uint64_t id = 1; id <= kDecodeCount; ++id) {
    std::string c = Content(id, kDecodeSize);
    const std::string sig = DecodeSignature(id, sigLength);
    std::ofstream(am::stageFile(dir, am::kArtifactsDir, id, sig)) << Record(id, c, shape);
    std::ofstream(am::stageFile(dir, am::kContentsDir, id, sig)) << c;
  }
  varnok::config::Config cfg;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = am::New(std::make_shared<InstantConn>(), dir + "/", "", base::Seconds(60), 5,
                     am::Deps{&base::RealClock(), &cfg});
    malloc_trim(0);
    size_t heap0 = HeapInUse();
    for (uint64_t id = 1; id <= kDecodeCount; ++id) {
      (void)m->AddArtifact(1, id, DecodeSignature(id, sigLength), "", "", "");
    }
    // Every artifact new, as the download finds a first version.
    m->state().classifyTarget([](uint64_t, const am::ArtifactMeta&, const am::ArtifactMeta*) {
      return am::TargetChange::fresh;
    });
    auto t0 = std::chrono::steady_clock::now();
    state.ResumeTiming();
    base::Error err = m->decodeArtifacts();
    state.PauseTiming();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (err) state.SkipWithError(err.message().c_str());
    // Held during the apply: the target, its decoded records, resources
    // and artifact list.
    const size_t heapDecoded = HeapInUse();
    // What the apply leaves behind: records of the installed version, then
    // the target becomes current.
    m->state().freezeInstalled();
    m->Sanitize();
    size_t heap1 = HeapInUse();
    state.counters["decode_s"] = wall;
    state.counters["bytes_per_artifact"] = static_cast<double>(heap1 - heap0) / kDecodeCount;
    state.counters["decoded_B_per_artifact"] = static_cast<double>(heapDecoded - heap0) / kDecodeCount;
    state.counters["distinct_resources"] = static_cast<double>(m->resourcePool().Size());

    auto s0 = std::chrono::steady_clock::now();
    int rc = std::system(fmt::format("cd {}/contents && find . -type f -print0 | xargs -0 sha256sum > /dev/null", dir).c_str());
    double sha = std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
    if (rc != 0) state.SkipWithError("sha256sum failed");
    state.counters["sha256sum_s"] = sha;
    m.reset();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DecodeArtifacts)
    ->ArgNames({"sig", "shape"})
    ->ArgsProduct({{1, 32}, {kGrouped, kFlat, kFlatLong}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// --- the artifact list at its limit -----------------------------------------

double ThreadCPUSeconds() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_ArtifactList2M(benchmark::State& state) {
  QuietLogs();
  std::string dir = TempDir("am-bench-list");
  varnok::config::Config cfg;
  cfg.Stage.ArtifactList = dir + "/artifact_list";
  auto m = am::New(std::make_shared<InstantConn>(), dir + "/", "", base::Seconds(60), 5,
                   am::Deps{&base::RealClock(), &cfg});
  for (uint64_t i = 0; i < am::kMaxArtifactListEntries; ++i) {
    m->storeArtifactList(*am::makeArtifact(fmt::format("/opt/fleet/app/{}/file-{}.conf", i % 64, i)));
  }
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    base::Error err = m->saveArtifactList();
    auto t1 = std::chrono::steady_clock::now();
    m->state().forgetListedOnDisk();
    // The load's own CPU time too: on a shared machine its wall time says
    // more about the neighbours.
    const double c1 = ThreadCPUSeconds();
    auto t2 = std::chrono::steady_clock::now();
    if (!err) err = m->loadLatestArtifactList();
    auto t3 = std::chrono::steady_clock::now();
    const double c2 = ThreadCPUSeconds();
    if (err) state.SkipWithError(err.message().c_str());
    state.counters["save_s"] = std::chrono::duration<double>(t1 - t0).count();
    state.counters["load_s"] = std::chrono::duration<double>(t3 - t2).count();
    state.counters["load_cpu_s"] = c2 - c1;
    state.counters["loaded"] = static_cast<double>(m->state().listedOnDiskCount());
    struct stat st {};
    ::stat(cfg.Stage.ArtifactList.c_str(), &st);
    state.counters["file_MiB"] = static_cast<double>(st.st_size) / (1 << 20);
  }
  m.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ArtifactList2M)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
