// The version state (see version_state.h).
//
// The summaries change under the exclusive lock: download workers read the
// target under the shared one, and the drift watcher marks the current
// version's meta records under the exclusive one. The update task is the
// only writer, so the lock is never contended for long; the maps are
// swapped or moved, not copied, while it is held, and what they held is
// released after it.

#include "artifactmanager/version_state.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace varnok::artifactmanager {

using base::Error;
using base::Errorf;

namespace {

const artifactMeta* metaIn(const manifestSummary& s, uint64_t id) {
  auto it = s.Artifacts.find(id);
  return it == s.Artifacts.end() ? nullptr : it->second.get();
}

}  // namespace

VersionState::VersionState(std::string placeholders) : placeholders_(std::move(placeholders)) {}

// --- version numbers ---------------------------------------------------------------

uint64_t VersionState::currentVersion() const {
  std::shared_lock lock(mu_);
  return current_.Version;
}

uint64_t VersionState::targetVersion() const {
  std::shared_lock lock(mu_);
  return target_.Version;
}

void VersionState::setTargetVersion(uint64_t version) {
  std::unique_lock lock(mu_);
  target_.Version = version;
}

// --- building the target -------------------------------------------------------------

void VersionState::addToTarget(uint64_t version, uint64_t id, ArtifactMetaPtr meta) {
  std::unique_lock lock(mu_);
  if (target_.Version != version) {
    log::Debug().Msgf("creating artifact fetch list for version {}", version);
    target_.Version = version;
  }
  target_.Artifacts[id] = std::move(meta);
}

void VersionState::removeFromTarget(uint64_t version, uint64_t id) {
  ArtifactMetaPtr gone;
  std::unique_lock lock(mu_);
  if (target_.Version != version) {
    log::Debug().Msgf("removing artifact from list for version {}", version);
    target_.Version = version;
  }
  if (auto it = target_.Artifacts.find(id); it != target_.Artifacts.end()) {
    gone = std::move(it->second);
    target_.Artifacts.erase(it);
  }
}

void VersionState::baseTargetOnCurrent() {
  std::unique_lock lock(mu_);
  target_.Artifacts.reserve(target_.Artifacts.size() + current_.Artifacts.size());
  for (const auto& [id, meta] : current_.Artifacts) {
    target_.Artifacts[id] = meta;
    meta->hasChanged = false;
    meta->isNew = false;
    meta->toBeRemoved = false;
    meta->reusedFromDisk = false;
  }
}

// --- the download ------------------------------------------------------------------

void VersionState::classifyTarget(const classifier& classify) {
  std::vector<std::pair<artifactMeta*, targetChange>> marks;
  {
    std::shared_lock lock(mu_);
    marks.reserve(target_.Artifacts.size());
    for (const auto& [id, meta] : target_.Artifacts) {
      const targetChange c = classify(id, *meta, metaIn(current_, id));
      if (c != targetChange::unchanged) marks.emplace_back(meta.get(), c);
    }
  }
  std::unique_lock lock(mu_);
  for (auto [meta, c] : marks) {
    switch (c) {
      case targetChange::changed: meta->hasChanged = true; break;
      case targetChange::reused: meta->reusedFromDisk = true; break;
      case targetChange::fresh: meta->isNew = true; break;
      case targetChange::unchanged: break;
    }
  }
}

void VersionState::markRemovedFromTarget() {
  std::unique_lock lock(mu_);
  for (const auto& [id, meta] : current_.Artifacts) {
    if (!target_.Artifacts.contains(id)) meta->toBeRemoved = true;
  }
}

int64_t VersionState::reusedFromDiskCount() const {
  int64_t n = 0;
  for (const auto& [id, meta] : target_.Artifacts) n += meta->reusedFromDisk ? 1 : 0;
  return n;
}

std::optional<std::string> VersionState::targetSignature(uint64_t id) const {
  std::shared_lock lock(mu_);
  const artifactMeta* meta = metaIn(target_, id);
  if (!meta) return std::nullopt;
  return meta->signature;
}

bool VersionState::inTarget(uint64_t id) const {
  std::shared_lock lock(mu_);
  return target_.Artifacts.contains(id);
}

// --- reading the versions ----------------------------------------------------------

const artifactMeta* VersionState::targetMeta(uint64_t id) const { return metaIn(target_, id); }
const artifactMeta* VersionState::currentMeta(uint64_t id) const { return metaIn(current_, id); }

const artifactMeta* VersionState::metaForInstall(uint64_t id) const {
  if (const artifactMeta* meta = metaIn(target_, id)) return meta;
  const artifactMeta* cur = metaIn(current_, id);
  return cur && cur->toBeRemoved ? cur : nullptr;
}

void VersionState::forEachTarget(const std::function<void(uint64_t, const artifactMeta&)>& fn) const {
  for (const auto& [id, meta] : target_.Artifacts) fn(id, *meta);
}

void VersionState::forEachCurrent(const std::function<void(uint64_t, const artifactMeta&)>& fn) const {
  for (const auto& [id, meta] : current_.Artifacts) fn(id, *meta);
}

void VersionState::defaultTraceIds(side s, uint64_t id) {
  const manifestSummary& summary = s == side::target ? target_ : current_;
  auto it = summary.Artifacts.find(id);
  if (it == summary.Artifacts.end() || it->second->traceId().empty()) return;
  artifactMeta& meta = *it->second;
  if (meta.spanId().empty()) meta.setSpanId("000000");
  if (meta.clientId().empty()) meta.setClientId("0000");
}

// --- decoded records ----------------------------------------------------------------

Error VersionState::decodeTarget(const decoder& decode) {
  decoded_ = ArtifactMap{};
  installedStates_.clear();  // what an apply that did not complete saw
  installedStates_.reserve(target_.Artifacts.size());
  decoded_.reserve(target_.Artifacts.size());

  for (const auto& [id, meta] : current_.Artifacts) {
    if (!meta->toBeRemoved) continue;
    auto rec = decode(id, meta->signature);
    if (!rec) {
      log::Debug().Err(rec.error()).Msgf(
          "artifact {} decode failed but marked for removal - will use keepDecodedArtifacts fallback", id);
      continue;
    }
    uint64_t recordID = (*rec)->ID;
    decoded_[recordID] = std::move(*rec);
  }

  // The resources' artifact sets are filled in any order and sorted once,
  // on every way out (a reapply shares them with the current version).
  struct sealResources {
    ResourceMetaMap& map;
    ~sealResources() {
      for (auto& [rid, res] : map) res->artifacts.seal();
    }
  } seal{targetResources_};
  // The records kept from now on: the target's, then the earlier ones.
  idMap<ArtifactPtr> keep;
  keep.reserve(target_.Artifacts.size() + kept_.size());
  for (const auto& [id, meta] : target_.Artifacts) {
    ArtifactPtr rec;
    if (meta->isNew || meta->hasChanged || meta->reusedFromDisk) {
      auto d = decode(id, meta->signature);
      if (!d) return Errorf("decode artifact {} failed: {}", id, d.error());
      rec = std::move(*d);
    } else {
      auto it = kept_.find(id);
      if (it == kept_.end() || !it->second) {
        return Errorf("reuse decoded artifact {} failed: {}", id, Error("reusing decoded artifact error"));
      }
      rec = it->second;
    }
    decoded_[rec->ID] = rec;
    keep.add(id, rec);
    ResourceMetaPtr& res = targetResources_[rec->Resource->ID];
    if (!res) res = std::make_shared<resourceMeta>();
    res->artifacts.add(id);
  }

  for (const auto& [id, rec] : kept_) keep.add(id, rec);
  keep.seal();
  kept_ = std::move(keep);

  // The list holds exactly the target's paths. It is built anew rather
  // than edited, in one buffer sized for it (the old paths go first, so
  // the two are never held together).
  size_t bytes = 0;
  for (const auto& [id, meta] : target_.Artifacts) {
    if (auto it = decoded_.find(id); it != decoded_.end()) bytes += it->second->FileName.size();
  }
  listed_.clear();
  listed_.reserve(target_.Artifacts.size(), bytes);
  for (const auto& [id, meta] : target_.Artifacts) {
    auto it = decoded_.find(id);
    if (it == decoded_.end()) continue;
    listPath(it->second->FileName);
  }
  listed_.shrinkToFit();
  return {};
}

VersionState::decodedLookup VersionState::decoded(uint64_t id) const {
  auto it = decoded_.find(id);
  if (it == decoded_.end()) return {};
  return decodedLookup{true, it->second.get()};
}

artifact* VersionState::keepDecoded(ArtifactPtr record) {
  ArtifactPtr& slot = decoded_[record->ID];
  slot = std::move(record);
  return slot.get();
}

const artifact* VersionState::earlierRecord(uint64_t id) const {
  auto it = kept_.find(id);
  return it == kept_.end() ? nullptr : it->second.get();
}

// --- resources and the order of work ---------------------------------------------------

void VersionState::classifyResources() {
  for (auto& [id, target] : targetResources_) {
    auto cur = currentResources_.find(id);
    if (cur == currentResources_.end()) {
      target->isNew = true;
      continue;
    }
    const resourceMeta& current = *cur->second;
    if (target->artifacts.size() != current.artifacts.size()) {
      target->hasChanged = true;
      continue;
    }
    for (uint64_t a : target->artifacts) {
      if (!current.artifacts.contains(a)) {
        target->hasChanged = true;
        break;
      }
    }
  }
  for (auto& [id, current] : currentResources_) {
    if (!targetResources_.contains(id)) current->toBeRemoved = true;
  }
}

const resourceMeta* VersionState::resourceOf(side s, uint64_t id) const {
  const ResourceMetaMap& map = resources(s);
  auto it = map.find(id);
  return it == map.end() ? nullptr : it->second.get();
}

std::vector<uint64_t> VersionState::resourceIds(side s) const {
  const ResourceMetaMap& map = resources(s);
  std::vector<uint64_t> ids;
  ids.reserve(map.size());
  for (const auto& [id, meta] : map) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<uint64_t> VersionState::artifactsOf(side s, uint64_t id) const {
  const resourceMeta* r = resourceOf(s, id);
  return r ? r->artifacts.ascending() : std::vector<uint64_t>{};
}

bool VersionState::markForInstall(uint64_t id) {
  auto it = targetResources_.find(id);
  if (it == targetResources_.end() || it->second->toBeInstalled) return false;
  it->second->toBeInstalled = true;
  return true;
}

bool VersionState::markForExecution(side s, uint64_t id) {
  ResourceMetaMap& map = resources(s);
  auto it = map.find(id);
  if (it == map.end() || it->second->toBeExecuted) return false;
  it->second->toBeExecuted = true;
  return true;
}

// --- the artifact list -------------------------------------------------------------------

void VersionState::listPath(std::string_view path) {
  if (path.find(placeholders_) != std::string_view::npos) return;
  if (listed_.size() >= kMaxArtifactListEntries) listed_.clear();
  listed_.insert(path);
}

void VersionState::forEachListedPath(const std::function<void(std::string_view)>& fn) const {
  for (std::string_view p : listed_) fn(p);
}

void VersionState::noteListedOnDisk(std::string_view path) { listedOnDisk_.insert(path); }

void VersionState::expectListedOnDisk(size_t bytes) {
  // A guess at the line count: the paths of large lists are rarely
  // shorter than this. Too high wastes a little table; too low grows it.
  constexpr size_t kTypicalLine = 40;
  listedOnDisk_.reserve(bytes / kTypicalLine, bytes);
}

void VersionState::forEachOrphanedPath(const std::function<void(std::string_view)>& fn) {
  for (std::string_view path : listedOnDisk_) {
    if (listed_.contains(path)) continue;
    removed_.insert(path);
    fn(path);
  }
}

void VersionState::forEachRemovedPath(const std::function<void(std::string_view)>& fn) const {
  for (std::string_view p : removed_) fn(p);
}

std::unordered_set<std::string_view> VersionState::pathsOfThisApply() const {
  std::unordered_set<std::string_view> paths;
  auto add = [&](uint64_t id) {
    auto it = decoded_.find(id);
    if (it != decoded_.end() && it->second) paths.insert(it->second->FileName);
  };
  for (const auto& [id, meta] : target_.Artifacts) add(id);
  for (const auto& [id, meta] : current_.Artifacts) {
    if (meta->toBeRemoved) add(id);
  }
  return paths;
}

// --- the end of an update ------------------------------------------------------------------

void VersionState::makeTargetCurrent() {
  // What the old maps held is released after the lock, off the watcher's
  // way.
  manifestSummary oldVersion;
  ResourceMetaMap oldResources;
  ArtifactMap oldDecoded;
  InstalledSnapshotPtr oldInstalled;
  {
    std::unique_lock lock(mu_);
    oldVersion = std::exchange(current_, std::move(target_));
    target_ = manifestSummary::Empty(0);
    oldResources = std::exchange(currentResources_, std::move(targetResources_));
    targetResources_ = ResourceMetaMap{};
    oldDecoded = std::exchange(decoded_, ArtifactMap{});
    installList_.clear();
    actions_.clear();
    // What the apply installed is now the current version's.
    unfinished_.clear();
    if (pending_) lastApplied_ = pending_;
    oldInstalled = publishLocked(std::move(pending_));
  }
}

void VersionState::dropTarget() {
  manifestSummary old;
  std::unique_lock lock(mu_);
  old = std::exchange(target_, manifestSummary::Empty(1));
  targetResources_ = ResourceMetaMap{};
  installList_.clear();
  actions_.clear();
}

void VersionState::prepareReapply() {
  dropTarget();
  for (const auto& [id, res] : currentResources_) {
    res->isNew = false;
    res->toBeRemoved = false;
    res->toBeInstalled = false;
    res->toBeExecuted = false;
    targetResources_.emplace(id, res);
  }
}

void VersionState::forgetAll() {
  manifestSummary oldCurrent, oldTarget;
  InstalledSnapshotPtr oldInstalled;
  {
    std::unique_lock lock(mu_);
    oldCurrent = std::exchange(current_, manifestSummary::Empty(0));
    oldTarget = std::exchange(target_, manifestSummary::Empty(0));
    // Nothing is known to be installed until the next version is applied.
    // The last applied files stay known to the install step, and the files
    // of the failed apply stay noted for the next one to clear away.
    oldInstalled = publishLocked(nullptr);
  }
  currentResources_ = ResourceMetaMap{};
  targetResources_ = ResourceMetaMap{};
  decoded_ = ArtifactMap{};
  kept_.clear();
  listed_.clear();
  removed_.clear();
  listedOnDisk_.clear();
  installList_.clear();
  actions_.clear();
  pending_.reset();
  installedStates_.clear();
}

// --- installed files --------------------------------------------------------------------

void VersionState::freezeInstalled() {
  installedStates_.seal();
  auto snap = std::make_shared<installedSnapshot>();
  snap->files.reserve(target_.Artifacts.size());
  for (const auto& [id, meta] : target_.Artifacts) {
    if (meta->toBeRemoved) continue;
    auto it = decoded_.find(id);
    if (it != decoded_.end() && it->second) {
      auto seen = installedStates_.find(id);
      snap->files.add(id, installedFile{it->second, it->second->InstallTime,
                                        seen != installedStates_.end() ? seen->second : installedState{}});
    }
  }
  snap->files.seal();
  installedStates_.clear();
  setInstalled(std::move(snap));
}

void VersionState::setInstalled(std::shared_ptr<installedSnapshot> snap) { pending_ = std::move(snap); }

void VersionState::setInstalled(const ArtifactMap& records) {
  auto snap = std::make_shared<installedSnapshot>();
  snap->files.reserve(records.size());
  for (const auto& [id, record] : records) {
    if (record) snap->files.add(id, installedFile{record, record->InstallTime});
  }
  snap->files.seal();
  setInstalled(std::move(snap));
}

void VersionState::publishInstalled() {
  InstalledSnapshotPtr replaced;
  std::unique_lock lock(mu_);
  if (pending_) lastApplied_ = pending_;
  replaced = publishLocked(std::move(pending_));
  lock.unlock();
}

InstalledSnapshotPtr VersionState::publishLocked(std::shared_ptr<installedSnapshot> snap) {
  if (!snap) snap = std::make_shared<installedSnapshot>();
  // Not yet shared with any reader: the generation is set before it is.
  snap->generation = ++installedGeneration_;
  return std::exchange(installed_, std::move(snap));
}

InstalledSnapshotPtr VersionState::installed() const {
  std::shared_lock lock(mu_);
  if (installed_) return installed_;
  static const InstalledSnapshotPtr kNone = std::make_shared<const installedSnapshot>();
  return kNone;
}

const installedSnapshot& VersionState::lastApplied() const {
  static const installedSnapshot kNone;
  return lastApplied_ ? *lastApplied_ : kNone;
}

bool VersionState::markDrift(uint64_t generation, uint64_t id, bool removed) {
  std::unique_lock lock(mu_);
  if (!installed_ || installed_->generation != generation) return true;
  auto it = current_.Artifacts.find(id);
  if (it == current_.Artifacts.end() || !it->second) return false;
  if (removed) {
    it->second->wasRemoved = true;
  } else {
    it->second->wasModified = true;
  }
  return true;
}

void VersionState::noteInstalled(uint64_t id, const artifact* record) {
  auto it = decoded_.find(id);
  if (it != decoded_.end() && it->second && it->second.get() == record) unfinished_[id] = it->second;
}

}  // namespace varnok::artifactmanager
