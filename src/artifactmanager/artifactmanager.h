// The artifact manager: everything the agent knows about installed and
// wanted artifacts, and the face the update coordinator sees.
//
// It is made of parts with one job each:
// * the version state (version_state.h): the current and target versions,
//   the state of the running update, the published snapshot of the
//   installed files, and the transitions between them (target building,
//   the Sanitize family);
// * the downloader (fetch.h): brings the target's new and changed
//   artifacts into the stage, paced by the download components (rate
//   limiter, circuit breaker, health monitor, progressive scaler);
// * the applier (apply.h, resources.h, changeset.h, phases.h, install.h):
//   decodes and orders the target and carries out its four phases;
// * the drift watcher (watcher.h): checks the installed files between
//   updates.
// The manager also remembers the installed paths in the artifact list
// file, honours the operator's ignore list and owns the trace-ID cache.
//
// Threads: one manager per process, living as long as it. The version
// state is changed by the update task only, one update at a time (a DELETE
// runs its steps after the running update has ended): every method that
// says VARNOK_REQUIRES(updateTask()) is the update task's, and clang's
// analysis refuses a caller that does not run as it. Download workers
// read the target through a `TargetReader` (the version table's shared
// lock); the drift watcher sees the manager as a `DriftView`
// (drift_view.h): the published snapshot (`installed()`) and `markDrift`
// (the version table's exclusive lock), so it may run
// while an apply replaces the version; `isPathIgnored` may be called from
// any task (its own lock); `GetTraceCache`, `WatcherChannel` and
// `installed` are safe from any thread. The set-up calls (`SetStartTime`,
// `SetProgressNotificationChannel`, `SetTraceSender`)
// are made between updates or from the update task.
//
// The manager has no public data: the version state is reached through
// `state()` by the update task only (version_state.h), the set-up through
// read-only accessors.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "artifactmanager/conn.h"
#include "artifactmanager/drift_view.h"
#include "artifactmanager/install_pass.h"
#include "artifactmanager/version_state.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "common/filesystem.h"
#include "config/conf.h"
#include "execute/execute.h"
#include "metrics/recorder.h"
#include "pacing/adaptive_rate_limiter.h"
#include "pacing/byte_rate_limiter.h"
#include "pacing/circuit_breaker.h"
#include "pacing/health_monitor.h"
#include "pacing/progressive_scaler.h"
#include "records/artifact.h"
#include "records/summary.h"
#include "stage/verified_stage.h"
#include "tracer/trace_cache.h"

namespace varnok::osutil {
class ProcessRunner;
}

namespace varnok::tracer {
class TraceManager;
class TraceSender;
}  // namespace varnok::tracer

namespace varnok::artifactmanager {

// Empty signals on the watcher's and the coordinator's queues.
using SignalChan = base::Chan<std::monostate>;

// What the drift watcher is built from: its period, its worker count and
// its two hand-off queues (capacity 0).
struct WatcherSetup {
  base::Duration period{};
  long numOfWorkers = 0;
  std::shared_ptr<SignalChan> workersDone;
  std::shared_ptr<SignalChan> requestManifestReapply;
};

// At most this many paths are taken from the ignore list.
inline constexpr int kMaxIgnoredPaths = 100;
inline constexpr std::string_view kIgnoreListFile = "manifest_ignore_path";

class Watcher;

// Seams and settings of `New`. Start-up passes the process's clock and
// configuration; nothing here falls back to them.
struct Deps {
  // Required: the clock of every wait, timer and record time.
  base::Clock* clock = nullptr;
  // The configuration the manager reads (Scaling, Endpoint.Address,
  // Stage.ArtifactList). Null: "no configuration loaded".
  const config::Config* config = nullptr;
  // The one seam of every file operation of the data path: the stage, the
  // installed files and their status (the install step's and the drift
  // watcher's), the stage cleanup and the bookkeeping files (artifact list,
  // changeset files, startup flag). Null: the process's own.
  common::FileSystem* fileSystem = nullptr;
  // Component settings; none: each component's own defaults.
  std::optional<AdaptiveRateLimiterConfig> rateLimiter;
  std::optional<CircuitBreakerConfig> circuitBreaker;
  std::optional<ConnectionHealthConfig> healthMonitor;
  std::optional<ProgressiveScalerConfig> progressiveScaler;
  // Where downloads, applies and drift passes are reported; none: nowhere.
  metrics::FetchRecorder* recorder = nullptr;
  metrics::DriftRecorder* driftRecorder = nullptr;
  // Creates the threads of the manager's tasks (download, pacing, trace
  // cache sweep). Empty: base::StartThread.
  base::ThreadStarter threadStarter;
  // The trace manager of the apply's trace reporting (changeset.h), which
  // continues a trace over several steps. None: the manager's own, empty
  // one (start-up passes the agent's).
  tracer::TraceManager* traces = nullptr;
  // Runs the apply's scripts. None: the process's real runner
  // (osutil::DefaultProcessRunner); start-up passes it, tests their fakes.
  osutil::ProcessRunner* processRunner = nullptr;
};

class ArtifactManager final : private DriftView {
 public:
  ArtifactManager(std::shared_ptr<Conn> conn, std::string stageDir, std::string servicesLogFile,
                  base::Duration watcherPeriod, long watcherWorkers, Deps deps);
  // Stops the components (see Stop).
  ~ArtifactManager();
  ArtifactManager(const ArtifactManager&) = delete;
  ArtifactManager& operator=(const ArtifactManager&) = delete;

  // --- set-up -------------------------------------------------------------
  void SetStartTime(base::WallTime t) { startTime = t; }
  void SetProgressNotificationChannel(std::shared_ptr<ProgressChan> ch) { progressNotification = std::move(ch); }
  TraceCache& GetTraceCache() { return *traces; }
  // Starts the periodic tasks of the rate limiter, the health monitor and
  // the trace cache. An error when a thread cannot be created; calling it
  // again starts what is missing (FetchArtifacts does, before every
  // download). Fails once the manager is stopped.
  [[nodiscard]] base::Error Start();
  // Stops the rate limiter, the health monitor and the progressive scaler
  // (waiting for their tasks) and the trace cache's sweep. Idempotent.
  void Stop();

  // --- target version (version_state.h; manifest decoding, update task) ----
  // Stores a fresh meta record for `id` in the target version, whose number
  // becomes `version`. Refuses a signature that cannot name a stage file.
  base::Error AddArtifact(uint64_t version, uint64_t id, std::string signature, std::string traceId,
                          std::string spanId, std::string clientId) VARNOK_REQUIRES(updateTask());
  // Removes `id` from the target version, whose number becomes `version`.
  base::Error DelArtifactCommitLog(uint64_t version, uint64_t id, std::string signature, std::string traceId,
                                   std::string spanId, std::string clientId) VARNOK_REQUIRES(updateTask());
  // Shares every current meta record into the target, clearing the flags
  // of the last update (the drift flags stay).
  void SetTargetVersionBase() VARNOK_REQUIRES(updateTask());

  // --- download (fetch.cc) -------------------------------------------------
  // Brings the stage up to date for version `version` of the target.
  base::Error FetchArtifacts(const base::ContextPtr& ctx, uint64_t version) VARNOK_REQUIRES(updateTask());

  // --- the end of an update (version_state.h; update task) ----------------
  // After a successful apply: the target becomes current, its stage files
  // that are no longer needed go (sanitize.cc), and the installed files the
  // apply handed over are published.
  void Sanitize() VARNOK_REQUIRES(updateTask());
  // Prepares a re-application of the current version.
  void SanitizeReapply() VARNOK_REQUIRES(updateTask());
  void SanitizeRollback() VARNOK_REQUIRES(updateTask());
  // Empties the target version; the current version stays.
  void SanitizeFetchArtifactsFailed() VARNOK_REQUIRES(updateTask());
  // The recovery reset: forgets both versions and the per-update state;
  // publishes an empty snapshot.
  void SanitizeOnFailure() VARNOK_REQUIRES(updateTask());
  // Deletes the stage's artifact and content directories (sanitize.cc).
  base::Error RemoveAll();

  // --- installed files (the version state's, see version_state.h) -----------
  // Hands over the files a completed apply leaves installed, frozen in a
  // snapshot that the next `Sanitize` publishes as is. The second form
  // freezes `records` first.
  void setInstalled(std::shared_ptr<InstalledSnapshot> snap) VARNOK_REQUIRES(updateTask()) { state_.setInstalled(std::move(snap)); }
  void setInstalled(const ArtifactMap& records) VARNOK_REQUIRES(updateTask()) { state_.setInstalled(records); }
  // Publishes what `setInstalled` handed over at once (start-up and tests;
  // Sanitize does it when the target becomes current).
  void publishInstalled() VARNOK_REQUIRES(updateTask()) { state_.publishInstalled(); }
  // The latest published snapshot; safe from any thread.
  InstalledSnapshotPtr installed() const override { return state_.installed(); }
  // Marks the current version's meta of `id` as removed or modified (see
  // VersionState::markDrift). Safe from any thread.
  bool markDrift(uint64_t generation, uint64_t id, bool removed) override {
    return state_.markDrift(generation, id, removed);
  }

  // --- drift watcher (watcher.h) -------------------------------------------
  // Start and stop the drift watcher; called by the update task around
  // every update, by a DELETE, and by Stop. StopWatcher returns once no
  // check pass runs (or with the context's error when `ctx` ends first).
  base::Error StartWatcher();
  base::Error StopWatcher(const base::ContextPtr& ctx = nullptr);
  // What the watcher sees of the manager (drift_view.h).
  DriftView& driftView() { return *this; }
  // The queue on which the watcher asks for a re-application (capacity 0,
  // never replaced). Safe from any thread.
  std::shared_ptr<SignalChan> WatcherChannel() const { return watcher.requestManifestReapply; }

  // --- module-internal operations ------------------------------------------
  // Reads and verifies one artifact's stage files.
  base::Result<ArtifactPtr> decodeArtifact(uint64_t id, const std::string& signature) VARNOK_REQUIRES(updateTask());
  // Decodes the records an update needs and groups them into resources.
  base::Error decodeArtifacts() VARNOK_REQUIRES(updateTask());
  // Artifact list (artifact_list.cc).
  void storeArtifactList(const Artifact& record) VARNOK_REQUIRES(updateTask()) { state_.listPath(record.FileName()); }
  base::Error saveArtifactList() VARNOK_REQUIRES(updateTask());
  base::Error loadLatestArtifactList() VARNOK_REQUIRES(updateTask());
  void removeDeletedResourcesOnStartup() VARNOK_REQUIRES(updateTask());
  // The journal of an apply ("<artifact list>.pending"): the paths an
  // apply is about to place that the saved artifact list does not name,
  // written (replaced whole, flushed) before anything is placed, so that
  // the files of an apply cut short by a crash are known at the next
  // start, whose clean-up treats them as listed. Removed once the artifact
  // list names them. Nothing to note: no journal.
  base::Error saveApplyJournal(const std::vector<FilePath>& paths);
  void removeApplyJournal();
  // Ignore list (ignore_list.cc).
  base::Error loadIgnoredPaths() override;
  bool isPathIgnored(const FilePath& path) const override;
  // Download steps (fetch.cc).
  std::unordered_map<uint64_t, int> createDownloadList() VARNOK_REQUIRES(updateTask());
  base::Error createArtifactDirs();
  int calculateOptimalWorkers(int artifactCount, bool firstManifest);
  // One download; a worker reads the target only through `target`.
  base::Error fetchSingleArtifact(const base::ContextPtr& ctx, const TargetReader& target, uint64_t id);
  // Deletes the stage files that `newer` no longer needs.
  void sanitize(const ManifestSummary& older, const ManifestSummary& newer) VARNOK_REQUIRES(updateTask());

  // The clock and configuration the manager was built with.
  base::Clock& clock() const { return clock_; }
  const config::Config* config() const { return config_; }
  ResourcePool& resourcePool() { return resourcePool_; }
  // The role of the update task (version_state.h): the version state and
  // the install step's scratch are its alone.
  const base::Role& updateTask() const VARNOK_RETURN_CAPABILITY(state_.updateTask()) { return state_.updateTask(); }
  // The version state, for the update task's steps (the download, the
  // apply, the resets). Download workers read the target through
  // `TargetReader`, the drift watcher through its `DriftView`.
  VersionState& state() VARNOK_REQUIRES(updateTask()) { return state_; }
  const VersionState& state() const VARNOK_REQUIRES(updateTask()) { return state_; }
  // The group of the scripts' waiters (execute.h); joined at destruction.
  base::TaskGroup& scriptWaiters() { return scriptWaiters_; }
  // The install step's state within one install phase (install.h). Update
  // task.
  InstallPass& installScratch() VARNOK_REQUIRES(updateTask()) { return installPass_; }
  // The starter of the manager's threads (also the install phase's tasks).
  const base::ThreadStarter& threadStarter() const { return threadStarter_; }

  // What the applier, the changeset writer and the watcher use of the
  // manager's set-up.
  const std::string& stageDirectory() const { return stageDirBase; }
  const std::string& servicesLog() const { return servicesLogFile; }
  common::FileSystem& files() const override { return *fileSystem; }
  // The coordinator's progress queue; null before it is set.
  ProgressChan* progressChannel() const { return progressNotification.get(); }
  base::WallTime startedAt() const { return startTime; }
  const WatcherSetup& watcherSettings() const { return watcher; }
  metrics::FetchRecorder* fetchRecorder() const { return recorder; }
  metrics::DriftRecorder* driftPassRecorder() const override { return driftRecorder; }
  // The download components (the agent's metrics read them).
  AdaptiveRateLimiter& rateLimiter() { return *adaptiveRateLimiter; }
  CircuitBreaker& breaker() { return *circuitBreaker; }
  // The byte-rate cap, or null when none is set.
  const ByteRateLimiter* byteRate() const { return byteRateLimiter.get(); }
  ConnectionHealthMonitor& connectionHealth() { return *healthMonitor; }
  ProgressiveScaler& scaler() { return *progressiveScaler; }
  // Paths taken from the ignore list.
  size_t ignoredPathCount() const;
  // Trace reporting of the apply (changeset.h): the sender of trace lines
  // on the control-plane connection (none: the session client is not the
  // control-plane client) and the trace manager (Deps::traces). Start-up
  // sets the sender before the first update.
  void SetTraceSender(std::shared_ptr<tracer::TraceSender> sender) { traceSender = std::move(sender); }
  const std::shared_ptr<tracer::TraceSender>& traceSenderOf() const { return traceSender; }
  tracer::TraceManager& traceManager() const { return *traceManager_; }
  // The configuration the apply reads: the one given (Deps::config), or
  // the defaults when none was loaded.
  const config::Config& settings() const { return config_ ? *config_ : defaults_; }
  // The runner of the apply's scripts (Deps::processRunner).
  osutil::ProcessRunner& processRunner() const { return processRunner_; }

 private:
  std::shared_ptr<Conn> conn;
  std::string stageDirBase;
  std::string servicesLogFile;
  common::FileSystem* fileSystem;  // never null
  std::shared_ptr<ProgressChan> progressNotification;
  VerifiedStage verifiedStage VARNOK_GUARDED_BY(updateTask());
  WatcherSetup watcher;
  std::unique_ptr<TraceCache> traces;
  base::WallTime startTime{};
  std::unique_ptr<AdaptiveRateLimiter> adaptiveRateLimiter;
  std::unique_ptr<CircuitBreaker> circuitBreaker;
  std::unique_ptr<ConnectionHealthMonitor> healthMonitor;
  std::unique_ptr<ProgressiveScaler> progressiveScaler;
  // The byte-rate cap (Scaling.MaxDownloadBytesPerSec); null: none.
  std::unique_ptr<ByteRateLimiter> byteRateLimiter;
  // Looked up by any text of the path, without making a string of it.
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using IgnoredPathSet = std::unordered_set<std::string, PathHash, std::equal_to<>>;
  mutable base::SharedMutex ignoredMu;
  IgnoredPathSet ignoredPaths VARNOK_GUARDED_BY(ignoredMu);
  // See SetTraceSender and Deps.
  std::shared_ptr<tracer::TraceSender> traceSender;
  std::unique_ptr<tracer::TraceManager> ownTraces_;  // when Deps gave none
  tracer::TraceManager* traceManager_;
  const config::Config defaults_{};
  osutil::ProcessRunner& processRunner_;
  // See Deps; fixed at construction.
  metrics::FetchRecorder* const recorder;
  metrics::DriftRecorder* const driftRecorder;


  struct FetchRun;
  // A download worker, and the task that re-dispatches failed IDs after
  // their pause (fetch.cc).
  void fetcher(const std::shared_ptr<FetchRun>& run);
  void retrier(const std::shared_ptr<FetchRun>& run);

  base::Clock& clock_;
  const config::Config* const config_;
  const base::ThreadStarter threadStarter_;
  ResourcePool resourcePool_;
  VersionState state_;
  base::TaskGroup scriptWaiters_;
  InstallPass installPass_ VARNOK_GUARDED_BY(updateTask());
  std::once_flag stopOnce_;
  // The drift watcher, made on first use. Declared last so that it is
  // destroyed first: its tasks end before the state they read goes.
  Watcher& driftWatcher();
  std::once_flag driftWatcherOnce_;
  std::shared_ptr<Watcher> driftWatcher_;
};

// Builds the manager with its components, the trace cache (180 s entries,
// swept every 240 s) and the watcher's queues. Start-up passes
// Stage.DirPath, Services.LogFile, Watcher.PeriodSec seconds and
// Watcher.NumOfWorkers, and the session client through NewGrpcConn.
std::unique_ptr<ArtifactManager> New(std::shared_ptr<Conn> conn, std::string stageDir, std::string servicesLogFile,
                                     base::Duration watcherPeriod, long watcherWorkers, Deps deps = {});

// Stops `am`; does nothing for none.
void Stop(ArtifactManager* am);

}  // namespace varnok::artifactmanager
