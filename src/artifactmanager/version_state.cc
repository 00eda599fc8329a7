// The version state's transitions (see version_state.h).
//
// Every transition takes the manager's lock exclusively: download workers
// read the target under the shared lock, and the drift watcher marks the
// current version's meta records under the exclusive one. The update task
// is the only writer, so the lock is never contended for long; the maps
// are swapped or moved, not copied, while it is held.

#include <utility>

#include "artifactmanager/artifactmanager.h"
#include "base/log.h"

namespace varnok::artifactmanager {

// --- target version ------------------------------------------------------------

base::Error ArtifactManager::AddArtifact(uint64_t version, uint64_t id, std::string signature, std::string traceId,
                                         std::string spanId, std::string clientId) {
  // The signature names the artifact's stage files: refuse one that would
  // lead out of the stage directories.
  if (base::Error err = CheckSignature(id, signature)) return err;
  auto meta = std::make_shared<artifactMeta>();
  meta->signature = std::move(signature);
  meta->setTrace(std::move(traceId), std::move(spanId), std::move(clientId));
  std::unique_lock lock(mu);
  if (targetVersion.Version != version) {
    log::Debug().Msgf("creating artifact fetch list for version {}", version);
    targetVersion.Version = version;
  }
  targetVersion.Artifacts[id] = std::move(meta);
  return {};
}

base::Error ArtifactManager::DelArtifactCommitLog(uint64_t version, uint64_t id, std::string /*signature*/,
                                                  std::string /*traceId*/, std::string /*spanId*/,
                                                  std::string /*clientId*/) {
  std::unique_lock lock(mu);
  if (targetVersion.Version != version) {
    log::Debug().Msgf("removing artifact from list for version {}", version);
    targetVersion.Version = version;
  }
  targetVersion.Artifacts.erase(id);
  return {};
}

void ArtifactManager::SetTargetVersionBase() {
  std::unique_lock lock(mu);
  targetVersion.Artifacts.reserve(targetVersion.Artifacts.size() + currentVersion.Artifacts.size());
  for (const auto& [id, meta] : currentVersion.Artifacts) {
    targetVersion.Artifacts[id] = meta;
    meta->hasChanged = false;
    meta->isNew = false;
    meta->toBeRemoved = false;
    meta->reusedFromDisk = false;
  }
}

// --- the end of an update ----------------------------------------------------------

void ArtifactManager::Sanitize() {
  sanitize(currentVersion, targetVersion);
  // What the old maps held is released after the lock, off the watcher's
  // way.
  manifestSummary oldVersion;
  ResourceMetaMap oldResources;
  ArtifactMap oldDecoded;
  InstalledSnapshotPtr oldInstalled;
  {
    std::unique_lock lock(mu);
    oldVersion = std::exchange(currentVersion, std::move(targetVersion));
    targetVersion = manifestSummary::Empty(0);
    oldResources = std::exchange(currentResources, std::move(targetResources));
    targetResources = ResourceMetaMap{};
    oldDecoded = std::exchange(decodedArtifacts, ArtifactMap{});
    installList.clear();
    actionsList.clear();
    // What the apply installed is now the current version's.
    unfinished_.clear();
    if (pending_) lastApplied_ = pending_;
    oldInstalled = publishLocked(std::move(pending_));
  }
}

void ArtifactManager::SanitizeFetchArtifactsFailed() {
  std::unique_lock lock(mu);
  targetVersion = manifestSummary::Empty(1);
  targetResources = ResourceMetaMap{};
  installList.clear();
  actionsList.clear();
}

void ArtifactManager::SanitizeReapply() {
  SanitizeFetchArtifactsFailed();
  std::unique_lock lock(mu);
  for (const auto& [id, res] : currentResources) {
    res->isNew = false;
    res->toBeRemoved = false;
    res->toBeInstalled = false;
    res->toBeExecuted = false;
    targetResources.emplace(id, res);
  }
}

void ArtifactManager::SanitizeRollback() { SanitizeReapply(); }

void ArtifactManager::SanitizeOnFailure() {
  std::unique_lock lock(mu);
  currentVersion = manifestSummary::Empty(0);
  targetVersion = manifestSummary::Empty(0);
  currentResources = ResourceMetaMap{};
  targetResources = ResourceMetaMap{};
  decodedArtifacts = ArtifactMap{};
  keepDecodedArtifacts = ArtifactMap{};
  latestArtifactList = PathSet{};
  removedArtifactList = PathSet{};
  loadedFromDiskArtifactList = PathSet{};
  installList.clear();
  actionsList.clear();
  evaluated.clear();
  inEvaluation.clear();
  pending_.reset();
  // Nothing is known to be installed until the next version is applied.
  // The last applied files stay known to the install step, and the files
  // of the failed apply stay noted for the next one to clear away.
  (void)publishLocked(nullptr);
}

// --- installed files -----------------------------------------------------------------

void ArtifactManager::setInstalled(std::shared_ptr<installedSnapshot> snap) { pending_ = std::move(snap); }

void ArtifactManager::setInstalled(const ArtifactMap& records) {
  auto snap = std::make_shared<installedSnapshot>();
  snap->files.reserve(records.size());
  for (const auto& [id, record] : records) {
    if (record) snap->files.emplace(id, installedFile{record, record->InstallTime});
  }
  setInstalled(std::move(snap));
}

void ArtifactManager::publishInstalled() {
  InstalledSnapshotPtr replaced;
  std::unique_lock lock(mu);
  if (pending_) lastApplied_ = pending_;
  replaced = publishLocked(std::move(pending_));
  lock.unlock();
}

InstalledSnapshotPtr ArtifactManager::publishLocked(std::shared_ptr<installedSnapshot> snap) {
  if (!snap) snap = std::make_shared<installedSnapshot>();
  // Not yet shared with any reader: the generation is set before it is.
  snap->generation = ++installedGeneration_;
  return std::exchange(installed_, std::move(snap));
}

InstalledSnapshotPtr ArtifactManager::installed() const {
  std::shared_lock lock(mu);
  if (installed_) return installed_;
  static const InstalledSnapshotPtr kNone = std::make_shared<const installedSnapshot>();
  return kNone;
}

const installedSnapshot& ArtifactManager::lastApplied() const {
  static const installedSnapshot kNone;
  return lastApplied_ ? *lastApplied_ : kNone;
}

bool ArtifactManager::markDrift(uint64_t generation, uint64_t id, bool removed) {
  std::unique_lock lock(mu);
  if (!installed_ || installed_->generation != generation) return true;
  auto it = currentVersion.Artifacts.find(id);
  if (it == currentVersion.Artifacts.end() || !it->second) return false;
  if (removed) {
    it->second->wasRemoved = true;
  } else {
    it->second->wasModified = true;
  }
  return true;
}

void ArtifactManager::noteInstalled(const ArtifactPtr& record) {
  if (record) unfinished_[record->ID] = record;
}

ArtifactMap ArtifactManager::takeUnfinishedInstalls() { return std::exchange(unfinished_, ArtifactMap{}); }

}  // namespace varnok::artifactmanager
