#include "artifactmanager/artifactmanager.h"
#include "osutil/process.h"
#include "stage/layout.h"
#include "tracer/tracer.h"

#include <cerrno>

namespace varnok::artifactmanager {

ArtifactManager::ArtifactManager(std::shared_ptr<Conn> conn_, std::string stageDir, std::string servicesLogFile_,
                                 base::Duration watcherPeriod, long watcherWorkers, Deps deps)
    : conn(std::move(conn_)),
      stageDirBase(std::move(stageDir)),
      servicesLogFile(std::move(servicesLogFile_)),
      fileSystem(deps.fileSystem ? deps.fileSystem : &common::OSFileSystem()),
      ownTraces_(deps.traces ? nullptr : std::make_unique<tracer::TraceManager>()),
      traceManager_(deps.traces ? deps.traces : ownTraces_.get()),
      processRunner_(deps.processRunner ? *deps.processRunner : osutil::DefaultProcessRunner()),
      recorder(deps.recorder),
      driftRecorder(deps.driftRecorder),
      clock_(*deps.clock),
      config_(deps.config),
      threadStarter_(deps.threadStarter ? std::move(deps.threadStarter) : base::ThreadStarter(base::StartThread)),
      state_(stageDirBase + "placeholders"),
      scriptWaiters_(nullptr, threadStarter_) {
  watcher.period = watcherPeriod;
  watcher.numOfWorkers = watcherWorkers;
  watcher.workersDone = std::make_shared<SignalChan>(0);
  watcher.requestManifestReapply = std::make_shared<SignalChan>(0);
  traces = std::make_unique<TraceCache>(clock_, TraceCache::kDefaultExpiration, TraceCache::kSweepInterval,
                                        threadStarter_);
  adaptiveRateLimiter = NewAdaptiveRateLimiter(clock_, deps.rateLimiter, threadStarter_);
  circuitBreaker = NewCircuitBreaker(clock_, deps.circuitBreaker);
  healthMonitor = NewConnectionHealthMonitor(clock_, deps.healthMonitor, threadStarter_);
  progressiveScaler = NewProgressiveScaler(clock_, deps.progressiveScaler, healthMonitor.get(), threadStarter_);
  if (config_ && config_->Scaling.MaxDownloadBytesPerSec > 0) {
    byteRateLimiter = std::make_unique<ByteRateLimiter>(clock_, config_->Scaling.MaxDownloadBytesPerSec);
  }
}

// --- the version state's face --------------------------------------------------------

base::Error ArtifactManager::AddArtifact(uint64_t version, uint64_t id, std::string signature, std::string traceId,
                                         std::string spanId, std::string clientId) {
  // The signature names the artifact's stage files: refuse one that would
  // lead out of the stage directories.
  if (base::Error err = CheckSignature(id, signature)) return err;
  return state_.addToTarget(version, id, signature,
                            makeTrace(std::move(traceId), std::move(spanId), std::move(clientId)));
}

base::Error ArtifactManager::DelArtifactCommitLog(uint64_t version, uint64_t id, std::string /*signature*/,
                                                  std::string /*traceId*/, std::string /*spanId*/,
                                                  std::string /*clientId*/) {
  // The id alone selects the entry within the version; the signature plays no part, and the caller
  // is always told it succeeded.
  state_.removeFromTarget(version, id);
  return {};
}

void ArtifactManager::SetTargetVersionBase() {
  // Only a signature buffer past 4 GiB fails it, which the current version
  // holding the same signatures already rules out.
  (void)state_.baseTargetOnCurrent();
}

void ArtifactManager::Sanitize() {
  // Both summaries must be taken before the target becomes current, or the comparison would no
  // longer see the outgoing version.
  sanitize(state_.currentSummary(), state_.targetSummary());
  state_.makeTargetCurrent();
}

void ArtifactManager::SanitizeFetchArtifactsFailed() { state_.dropTarget(); }
void ArtifactManager::SanitizeReapply() { state_.prepareReapply(); }
void ArtifactManager::SanitizeRollback() { state_.prepareReapply(); }
void ArtifactManager::SanitizeOnFailure() { state_.forgetAll(); }

// The first failure returns at once, and helpers already started keep running until `Stop`.
base::Error ArtifactManager::Start() {
  if (base::Error err = adaptiveRateLimiter->Start()) return err;
  if (base::Error err = healthMonitor->Start()) return err;
  return traces->Start();
}

ArtifactManager::~ArtifactManager() { Stop(); }

void ArtifactManager::Stop() {
  std::call_once(stopOnce_, [this] {
    // The watcher first: no check pass runs once it returns. Without a
    // context it fails never; it returns once the watcher stopped.
    (void)StopWatcher();
    // The scaler borrows the health monitor: stop it first.
    progressiveScaler->Stop();
    adaptiveRateLimiter->Stop();
    healthMonitor->Stop();
    traces->Stop();
  });
}

std::unique_ptr<ArtifactManager> New(std::shared_ptr<Conn> conn, std::string stageDir, std::string servicesLogFile,
                                     base::Duration watcherPeriod, long watcherWorkers, Deps deps) {
  return std::make_unique<ArtifactManager>(std::move(conn), std::move(stageDir), std::move(servicesLogFile),
                                           watcherPeriod, watcherWorkers, std::move(deps));
}

// Accepts null, and leaves the object alive for its owner to destroy.
void Stop(ArtifactManager* am) {
  if (am) am->Stop();
}

}  // namespace varnok::artifactmanager
