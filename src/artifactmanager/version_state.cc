// The version state (see version_state.h).
//
// The summaries change under the exclusive lock: download workers read the
// target under the shared one, and the drift watcher marks the current
// version's meta records under the exclusive one. The update task is the
// only writer, so the lock is never contended for long, and it reads
// without the lock (`ownRead`); the maps are swapped or moved, not copied,
// while it is held, and what they held is released after it.

#include "artifactmanager/version_state.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace varnok::artifactmanager {

using base::Error;
using base::Errorf;

namespace {

// Sets `bits` on row `i` of the target and, when that row stands for the
// current version's meta, on the current row too.
void setTargetFlags(ManifestSummary& target, ManifestSummary& current, size_t i, uint8_t bits) {
  target.Artifacts.setFlagsAt(i, bits);
  if (target.Artifacts.flagsAt(i) & metaFlag::shared) current.Artifacts.setFlags(target.Artifacts.idAt(i), bits);
}

}  // namespace

VersionState::VersionState(std::string placeholders) : placeholders_(std::move(placeholders)) {}

// --- version numbers ---------------------------------------------------------------

uint64_t VersionState::currentVersion() const {
  base::ReaderLock lock(mu_);
  return current_.Version;
}

uint64_t VersionState::targetVersion() const {
  base::ReaderLock lock(mu_);
  return target_.Version;
}

void VersionState::setTargetVersion(uint64_t version) {
  base::WriterLock lock(mu_);
  target_.Version = version;
}

// --- building the target -------------------------------------------------------------

Error VersionState::addToTarget(uint64_t version, uint64_t id, std::string_view signature, TraceContextPtr trace) {
  // A trace context replaced here may be shared with the current version:
  // it is released after the lock.
  TraceContextPtr gone;
  base::WriterLock lock(mu_);
  if (target_.Version != version) {
    log::Debug().Msgf("creating artifact fetch list for version {}", version);
    target_.Version = version;
  }
  if (auto i = target_.Artifacts.indexOf(id)) gone = target_.Artifacts.traceAt(*i);
  return target_.Artifacts.put(id, signature, std::move(trace));
}

void VersionState::reserveTarget(size_t rows, size_t signatureBytes) {
  base::WriterLock lock(mu_);
  target_.Artifacts.reserve(rows, signatureBytes);
}

void VersionState::removeFromTarget(uint64_t version, uint64_t id) {
  TraceContextPtr gone;
  base::WriterLock lock(mu_);
  if (target_.Version != version) {
    log::Debug().Msgf("removing artifact from list for version {}", version);
    target_.Version = version;
  }
  if (auto i = target_.Artifacts.indexOf(id)) {
    gone = target_.Artifacts.traceAt(*i);
    target_.Artifacts.erase(id);
  }
}

Error VersionState::baseTargetOnCurrent() {
  base::WriterLock lock(mu_);
  MetaTable& cur = current_.Artifacts;
  size_t bytes = 0;
  for (size_t i = 0; i < cur.size(); ++i) bytes += cur.at(i).signature().size();
  target_.Artifacts.reserve(cur.size(), bytes);
  for (size_t i = 0; i < cur.size(); ++i) {
    // Cleared on the current row as well: the target's row stands for it.
    cur.clearFlagsAt(i, metaFlag::ofUpdate);
    const uint8_t drift = cur.flagsAt(i) & metaFlag::ofDrift;
    if (Error err = target_.Artifacts.put(cur.idAt(i), cur.at(i).signature(), cur.traceAt(i),
                                          drift | metaFlag::shared)) {
      return err;
    }
  }
  return {};
}

// --- the download ------------------------------------------------------------------

void VersionState::classifyTarget(const Classifier& classify) {
  // Rows by position: only this task changes the target, so positions
  // hold from the reading to the marking.
  std::vector<std::pair<uint32_t, TargetChange>> marks;
  {
    base::ReaderLock lock(mu_);
    const MetaTable& target = target_.Artifacts;
    for (size_t i = 0; i < target.size(); ++i) {
      const uint64_t id = target.idAt(i);
      const std::optional<ArtifactMeta> cur = current_.Artifacts.find(id);
      const TargetChange c = classify(id, target.at(i), cur ? &*cur : nullptr);
      if (c != TargetChange::unchanged) marks.emplace_back(static_cast<uint32_t>(i), c);
    }
  }
  base::WriterLock lock(mu_);
  for (auto [i, c] : marks) {
    switch (c) {
      case TargetChange::changed: setTargetFlags(target_, current_, i, metaFlag::hasChanged); break;
      case TargetChange::reused: setTargetFlags(target_, current_, i, metaFlag::reusedFromDisk); break;
      case TargetChange::fresh: setTargetFlags(target_, current_, i, metaFlag::isNew); break;
      case TargetChange::unchanged: break;
    }
  }
  // The target is complete: it gives back the room it grew into.
  target_.Artifacts.shrinkToFit();
}

void VersionState::markRemovedFromTarget() {
  base::WriterLock lock(mu_);
  MetaTable& cur = current_.Artifacts;
  for (size_t i = 0; i < cur.size(); ++i) {
    if (!target_.Artifacts.contains(cur.idAt(i))) cur.setFlagsAt(i, metaFlag::toBeRemoved);
  }
}

int64_t VersionState::reusedFromDiskCount() const {
  ownRead();
  int64_t n = 0;
  const MetaTable& target = target_.Artifacts;
  for (size_t i = 0; i < target.size(); ++i) n += (target.flagsAt(i) & metaFlag::reusedFromDisk) ? 1 : 0;
  return n;
}

std::optional<std::string> VersionState::targetSignature(uint64_t id) const {
  base::ReaderLock lock(mu_);
  const std::optional<ArtifactMeta> meta = target_.Artifacts.find(id);
  if (!meta) return std::nullopt;
  return std::string(meta->signature());
}

bool VersionState::inTarget(uint64_t id) const {
  base::ReaderLock lock(mu_);
  return target_.Artifacts.contains(id);
}

// --- reading the versions ----------------------------------------------------------

std::optional<ArtifactMeta> VersionState::targetMeta(uint64_t id) const {
  ownRead();
  return target_.Artifacts.find(id);
}
std::optional<ArtifactMeta> VersionState::currentMeta(uint64_t id) const {
  ownRead();
  return current_.Artifacts.find(id);
}

std::optional<ArtifactMeta> VersionState::metaForInstall(uint64_t id) const {
  ownRead();
  if (auto meta = target_.Artifacts.find(id)) return meta;
  auto cur = current_.Artifacts.find(id);
  if (cur && cur->toBeRemoved()) return cur;
  return std::nullopt;
}

void VersionState::forEachTarget(const std::function<void(uint64_t, const ArtifactMeta&)>& fn) const {
  ownRead();
  target_.Artifacts.forEach(fn);
}

void VersionState::forEachCurrent(const std::function<void(uint64_t, const ArtifactMeta&)>& fn) const {
  ownRead();
  current_.Artifacts.forEach(fn);
}

void VersionState::defaultTraceIds(Side s, uint64_t id) {
  ownRead();
  const MetaTable& table = (s == Side::target ? target_ : current_).Artifacts;
  auto i = table.indexOf(id);
  if (!i) return;
  // Changed in place: a view of the meta, and the other version when it
  // shares the context, see the new texts.
  const TraceContextPtr trace = table.traceAt(*i);
  if (!trace || trace->traceId.empty()) return;
  if (trace->spanId.empty()) trace->spanId = "000000";
  if (trace->clientId.empty()) trace->clientId = "0000";
}

// --- decoded records ----------------------------------------------------------------

Error VersionState::decodeTarget(const Decoder& decode) {
  ownRead();
  // Anew, with what an apply that did not complete saw.
  scratch_.decoded = DecodedMap{};
  // One text for the signature handed to `decode`, reused.
  std::string signature;

  const MetaTable& current = current_.Artifacts;
  const MetaTable& target = target_.Artifacts;
  size_t removals = 0;
  for (size_t i = 0; i < current.size(); ++i) {
    if (current.flagsAt(i) & metaFlag::toBeRemoved) ++removals;
  }
  scratch_.decoded.reserve(removals + target.size());
  for (size_t i = 0; i < current.size(); ++i) {
    if (!(current.flagsAt(i) & metaFlag::toBeRemoved)) continue;
    const uint64_t id = current.idAt(i);
    signature.assign(current.at(i).signature());
    auto rec = decode(id, signature);
    if (!rec) {
      log::Debug().Err(rec.error()).Msgf(
          "artifact {} decode failed but marked for removal - will use keepDecodedArtifacts fallback", id);
      continue;
    }
    const uint64_t recordID = (*rec)->ID;
    scratch_.decoded.add(recordID, std::move(*rec));
  }

  // The target's resources, as (resource, artifact) pairs gathered in the
  // target's order and grouped once, on every way out (what was gathered
  // before a failure stays, as the target's other state does).
  struct GroupResources {
    VersionState& vs;
    std::vector<std::pair<uint64_t, uint64_t>> members;
    ~GroupResources() { vs.addToTargetResources(members); }
  } group{*this, {}};
  group.members.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    const uint64_t id = target.idAt(i);
    ArtifactPtr rec;
    if (target.flagsAt(i) & (metaFlag::isNew | metaFlag::hasChanged | metaFlag::reusedFromDisk)) {
      signature.assign(target.at(i).signature());
      auto d = decode(id, signature);
      if (!d) {
        scratch_.decoded.seal();
        return Errorf("decode artifact {} failed: {}", id, d.error());
      }
      rec = std::move(*d);
    } else {
      const ArtifactPtr* earlier = keptRecord(id);
      if (earlier == nullptr) {
        scratch_.decoded.seal();
        return Errorf("reuse decoded artifact {} failed: {}", id, Error("reusing decoded artifact error"));
      }
      rec = *earlier;
    }
    group.members.emplace_back(rec->ResourceID, id);
    const uint64_t recordID = rec->ID;
    scratch_.decoded.add(recordID, std::move(rec));
  }
  scratch_.decoded.seal();

  // The list holds exactly the target's paths. It is built anew rather
  // than edited, in one buffer sized for it (the old paths go first, so
  // the two are never held together). Each path is borrowed from the
  // record the decoded map holds under the artifact's ID: the decoded map
  // keeps it for the rest of the update, and once the target is current
  // the snapshot frozen from the same entries keeps it, until the list is
  // next rebuilt or forgotten (forgetAll clears both).
  scratch_.listed.clear();
  scratch_.listed.reserve(target.size(), target.size() * sizeof(const Artifact*));
  for (size_t i = 0; i < target.size(); ++i) {
    const ArtifactPtr* rec = scratch_.decoded.find(target.idAt(i));
    if (rec != nullptr && *rec) listRecordPath(**rec);
  }
  scratch_.listed.shrinkToFit();
  return {};
}

VersionState::DecodedLookup VersionState::decoded(uint64_t id) const {
  const ArtifactPtr* rec = scratch_.decoded.find(id);
  if (rec == nullptr) return {};
  return DecodedLookup{true, rec->get()};
}

Artifact* VersionState::keepDecoded(ArtifactPtr record) { return scratch_.decoded.keep(std::move(record)); }

const Artifact* VersionState::earlierRecord(uint64_t id) const {
  const ArtifactPtr* rec = keptRecord(id);
  return rec != nullptr ? rec->get() : nullptr;
}

const ArtifactPtr* VersionState::keptRecord(uint64_t id) const {
  ownRead();
  // The update task is the only one that replaces the published snapshot,
  // so it reads the pointer without the lock (`ownRead`).
  if (!installed_) return nullptr;
  auto it = installed_->files.find(id);
  return it != installed_->files.end() && it->second.record ? &it->second.record : nullptr;
}

// --- resources and the order of work ---------------------------------------------------

void VersionState::addToTargetResources(std::vector<std::pair<uint64_t, uint64_t>>& members) {
  // Mostly in order already (a version lists its artifacts by ID, and a
  // resource's files mostly follow each other).
  if (!std::is_sorted(members.begin(), members.end())) std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  // A table sized for its resources: grown by doubling, a quarter of it
  // could stay spare.
  size_t resources = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i == 0 || members[i].first != members[i - 1].first) ++resources;
  }
  ResourceMetaMap added;
  added.reserve(resources);
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < members.size();) {
    const uint64_t rid = members[i].first;
    ids.clear();
    for (; i < members.size() && members[i].first == rid; ++i) ids.push_back(members[i].second);
    if (ResourceMeta* existing = resourceFor(Side::target, rid)) {
      existing->mergeArtifacts(ids);  // a shared current resource, or one added before
      continue;
    }
    ResourceMeta fresh;
    fresh.mergeArtifacts(ids);
    added.add(rid, std::move(fresh));
  }
  std::vector<std::pair<uint64_t, uint64_t>>().swap(members);
  if (added.empty()) return;
  if (scratch_.targetResources.empty()) {
    scratch_.targetResources = std::move(added);
  } else {
    scratch_.targetResources.reserve(scratch_.targetResources.size() + added.size());
    for (auto& [rid, res] : added) scratch_.targetResources.add(rid, std::move(res));
  }
  scratch_.targetResources.seal();
}

void VersionState::classifyResources() {
  // After a re-apply reset a shared resource is its own current resource:
  // the same artifacts, so neither new nor changed, and never removed.
  for (auto& [id, target] : scratch_.targetResources) {
    auto cur = scratch_.currentResources.find(id);
    if (cur == scratch_.currentResources.end()) {
      target.isNew = true;
      continue;
    }
    const ResourceMeta& current = cur->second;
    if (target.artifactCount() != current.artifactCount()) {
      target.hasChanged = true;
      continue;
    }
    for (uint64_t a : target.artifacts()) {
      if (!current.hasArtifact(a)) {
        target.hasChanged = true;
        break;
      }
    }
  }
  if (scratch_.targetSharesCurrent) return;
  for (auto& [id, current] : scratch_.currentResources) {
    if (!scratch_.targetResources.contains(id)) current.toBeRemoved = true;
  }
}

ResourceMeta* VersionState::resourceFor(Side s, uint64_t id) {
  if (s == Side::target) {
    if (ResourceMeta* r = scratch_.targetResources.findValue(id)) return r;
    return scratch_.targetSharesCurrent ? scratch_.currentResources.findValue(id) : nullptr;
  }
  return scratch_.currentResources.findValue(id);
}

const ResourceMeta* VersionState::resourceOf(Side s, uint64_t id) const {
  return const_cast<VersionState*>(this)->resourceFor(s, id);
}

std::vector<uint64_t> VersionState::resourceIds(Side s) const {
  std::vector<uint64_t> ids;
  auto collect = [&ids](const ResourceMetaMap& map) {
    for (const auto& [id, meta] : map) ids.push_back(id);
  };
  if (s == Side::current) {
    ids.reserve(scratch_.currentResources.size());
    collect(scratch_.currentResources);
    return ids;
  }
  ids.reserve(scratch_.targetResources.size() + (scratch_.targetSharesCurrent ? scratch_.currentResources.size() : 0));
  collect(scratch_.targetResources);
  if (scratch_.targetSharesCurrent) {
    const auto own = static_cast<std::ptrdiff_t>(ids.size());
    collect(scratch_.currentResources);
    std::inplace_merge(ids.begin(), ids.begin() + own, ids.end());
  }
  return ids;
}

std::vector<uint64_t> VersionState::artifactsOf(Side s, uint64_t id) const {
  const ResourceMeta* r = resourceOf(s, id);
  if (r == nullptr) return {};
  const std::span<const uint64_t> ids = r->artifacts();
  return std::vector<uint64_t>(ids.begin(), ids.end());
}

std::vector<uint8_t> VersionState::currentResourceFlags() const {
  std::vector<uint8_t> out;
  out.reserve(scratch_.currentResources.size());
  for (const auto& [id, res] : scratch_.currentResources) {
    out.push_back(static_cast<uint8_t>(res.isNew | res.hasChanged << 1 | res.toBeRemoved << 2 |
                                       res.toBeInstalled << 3 | res.toBeExecuted << 4));
  }
  return out;
}

void VersionState::restoreCurrentResourceFlags(const std::vector<uint8_t>& flags) {
  if (flags.size() != scratch_.currentResources.size()) return;
  size_t i = 0;
  for (auto& [id, res] : scratch_.currentResources) {
    const uint8_t f = flags[i++];
    res.isNew = (f & 1) != 0;
    res.hasChanged = (f & 2) != 0;
    res.toBeRemoved = (f & 4) != 0;
    res.toBeInstalled = (f & 8) != 0;
    res.toBeExecuted = (f & 16) != 0;
  }
}

bool VersionState::markForInstall(uint64_t id) {
  ResourceMeta* r = resourceFor(Side::target, id);
  if (r == nullptr || r->toBeInstalled) return false;
  r->toBeInstalled = true;
  return true;
}

bool VersionState::markForExecution(Side s, uint64_t id) {
  ResourceMeta* r = resourceFor(s, id);
  if (r == nullptr || r->toBeExecuted) return false;
  r->toBeExecuted = true;
  return true;
}

// --- the artifact list -------------------------------------------------------------------

bool VersionState::admitToList(const FilePath& path) {
  if (path.contains(placeholders_)) return false;
  if (scratch_.listed.size() >= kMaxArtifactListEntries) scratch_.listed.clear();
  return true;
}

void VersionState::listPath(const FilePath& path) {
  if (admitToList(path)) scratch_.listed.insert(path);
}

void VersionState::listRecordPath(const Artifact& record) {
  if (admitToList(record.FileName())) scratch_.listed.insertBorrowed(record);
}

void VersionState::forEachListedPath(const std::function<void(const FilePath&)>& fn) const {
  for (const FilePath& p : scratch_.listed) fn(p);
}

void VersionState::noteListedOnDisk(std::string_view path) { scratch_.listedOnDisk.insert(path); }

void VersionState::expectListedOnDisk(size_t bytes) {
  // A guess at the line count: the paths of large lists are rarely
  // shorter than this. Too high wastes a little table; too low grows it.
  constexpr size_t kTypicalLine = 40;
  scratch_.listedOnDisk.reserve(bytes / kTypicalLine, bytes);
}

void VersionState::forEachOrphanedPath(const std::function<bool(const FilePath&)>& fn) {
  for (const FilePath& path : scratch_.listedOnDisk) {
    if (scratch_.listed.contains(path)) continue;
    if (fn(path)) scratch_.removed.insert(path);
  }
}

void VersionState::forEachRemovedPath(const std::function<void(const FilePath&)>& fn) const {
  for (const FilePath& p : scratch_.removed) fn(p);
}

void VersionState::forEachTargetRecord(const std::function<void(uint64_t, const Artifact*)>& fn,
                                       bool updatedOnly) const {
  ownRead();
  const MetaTable& target = target_.Artifacts;
  constexpr uint8_t kUpdated = metaFlag::isNew | metaFlag::hasChanged | metaFlag::reusedFromDisk;
  for (size_t i = 0; i < target.size(); ++i) {
    if (updatedOnly && (target.flagsAt(i) & kUpdated) == 0) continue;
    const uint64_t id = target.idAt(i);
    const ArtifactPtr* rec = scratch_.decoded.find(id);
    fn(id, rec != nullptr ? rec->get() : nullptr);
  }
}

PathSet VersionState::pathsOfThisApply() const {
  ownRead();
  PathSet paths;
  auto add = [&paths](const DecodedMap& decoded, uint64_t id) {
    const ArtifactPtr* rec = decoded.find(id);
    if (rec != nullptr && *rec) paths.insertBorrowed(**rec);
  };
  const MetaTable& target = target_.Artifacts;
  for (size_t i = 0; i < target.size(); ++i) add(scratch_.decoded, target.idAt(i));
  const MetaTable& current = current_.Artifacts;
  for (size_t i = 0; i < current.size(); ++i) {
    if (current.flagsAt(i) & metaFlag::toBeRemoved) add(scratch_.decoded, current.idAt(i));
  }
  return paths;
}

// --- the end of an update ------------------------------------------------------------------

void VersionState::makeTargetCurrent() {
  // The snapshot holds the new current version's records from now on (the
  // kept records, and the paths the list borrows): when no apply froze one
  // from the decoded records, it is frozen here.
  if (!scratch_.pending && !scratch_.decoded.empty()) freezeInstalled();
  // What the old maps held is released after the lock, off the watcher's
  // way.
  ManifestSummary oldVersion;
  ResourceMetaMap oldResources;
  DecodedMap oldDecoded;
  InstalledSnapshotPtr oldInstalled;
  {
    base::WriterLock lock(mu_);
    oldVersion = std::exchange(current_, std::move(target_));
    target_ = ManifestSummary::Empty(0);
    if (scratch_.targetSharesCurrent) {
      // The shared resources are current already; the target's own join them.
      oldResources = std::exchange(scratch_.targetResources, ResourceMetaMap{});
      scratch_.currentResources.reserve(scratch_.currentResources.size() + oldResources.size());
      for (auto& [rid, res] : oldResources) scratch_.currentResources.add(rid, std::move(res));
      scratch_.currentResources.seal();
      scratch_.targetSharesCurrent = false;
    } else {
      oldResources = std::exchange(scratch_.currentResources, std::move(scratch_.targetResources));
      scratch_.targetResources = ResourceMetaMap{};
    }
    oldDecoded = std::exchange(scratch_.decoded, DecodedMap{});
    forgetLists();
    // What the apply installed is now the current version's.
    scratch_.unfinished.clear();
    if (scratch_.pending) scratch_.lastApplied = scratch_.pending;
    oldInstalled = publishLocked(std::move(scratch_.pending));
  }
}

void VersionState::dropTarget() {
  ManifestSummary old;
  base::WriterLock lock(mu_);
  old = std::exchange(target_, ManifestSummary::Empty(1));
  // A deferred version that a newer one replaces was downloaded: its
  // download marked the current files it lacks for removal. Left there,
  // the next version's changeset would list as removed the files it keeps.
  MetaTable& cur = current_.Artifacts;
  for (size_t i = 0; i < cur.size(); ++i) cur.clearFlagsAt(i, metaFlag::ofUpdate);
  scratch_.targetResources = ResourceMetaMap{};
  scratch_.targetSharesCurrent = false;
  forgetLists();
}

void VersionState::prepareReapply() {
  dropTarget();
  for (auto& [id, res] : scratch_.currentResources) {
    res.isNew = false;
    res.toBeRemoved = false;
    res.toBeInstalled = false;
    res.toBeExecuted = false;
  }
  scratch_.targetSharesCurrent = true;
}

void VersionState::forgetLists() {
  // A version of a resource per file makes lists of hundreds of thousands
  // of entries: their room goes with them.
  std::vector<Action>().swap(scratch_.installList);
  std::vector<Action>().swap(scratch_.actions);
}

void VersionState::forgetAll() {
  ManifestSummary oldCurrent, oldTarget;
  InstalledSnapshotPtr oldInstalled;
  {
    base::WriterLock lock(mu_);
    oldCurrent = std::exchange(current_, ManifestSummary::Empty(0));
    oldTarget = std::exchange(target_, ManifestSummary::Empty(0));
    // Nothing is known to be installed until the next version is applied.
    // The last applied files stay known to the install step, and the files
    // of the failed apply stay noted for the next one to clear away.
    oldInstalled = publishLocked(nullptr);
  }
  scratch_.currentResources = ResourceMetaMap{};
  scratch_.targetResources = ResourceMetaMap{};
  scratch_.targetSharesCurrent = false;
  scratch_.decoded = DecodedMap{};
  scratch_.listed.clear();
  scratch_.removed.clear();
  scratch_.listedOnDisk.clear();
  forgetLists();
  scratch_.pending.reset();
}

// --- installed files --------------------------------------------------------------------

void VersionState::noteInstalledState(uint64_t id, const InstalledState& state) {
  if (InstalledFile* f = scratch_.decoded.fileOf(id)) f->state = state;
}

void VersionState::freezeInstalled() {
  ownRead();
  // The decoded records' entries, with what the apply saw of their files,
  // become the snapshot: those of the target's files that are not being
  // removed and have a record.
  std::shared_ptr<InstalledSnapshot> snap = scratch_.decoded.files();
  const MetaTable& target = target_.Artifacts;
  auto installs = [&](uint64_t id) {
    const auto i = target.indexOf(id);
    return i && !(target.flagsAt(*i) & metaFlag::toBeRemoved);
  };
  snap->files.keepIf([&](uint64_t id, InstalledFile& f) {
    if (!f.record || !installs(id)) return false;
    f.installTime = f.record->InstallTime;
    return true;
  });
  // A target file whose record only a later step decoded.
  bool added = false;
  for (const auto& [id, record] : scratch_.decoded.late()) {
    if (record && installs(id) && !snap->files.contains(id)) {
      snap->files.add(id, InstalledFile{record, record->InstallTime, {}});
      added = true;
    }
  }
  if (added) snap->files.seal();
  setInstalled(std::move(snap));
}

void VersionState::setInstalled(std::shared_ptr<InstalledSnapshot> snap) { scratch_.pending = std::move(snap); }

void VersionState::setInstalled(const ArtifactMap& records) {
  auto snap = std::make_shared<InstalledSnapshot>();
  snap->files.reserve(records.size());
  for (const auto& [id, record] : records) {
    if (record) snap->files.add(id, InstalledFile{record, record->InstallTime});
  }
  snap->files.seal();
  setInstalled(std::move(snap));
}

void VersionState::publishInstalled() {
  InstalledSnapshotPtr replaced;
  base::WriterLock lock(mu_);
  if (scratch_.pending) scratch_.lastApplied = scratch_.pending;
  replaced = publishLocked(std::move(scratch_.pending));
  lock.Unlock();
}

InstalledSnapshotPtr VersionState::publishLocked(std::shared_ptr<InstalledSnapshot> snap) {
  if (!snap) snap = std::make_shared<InstalledSnapshot>();
  // Not yet shared with any reader: the generation is set before it is.
  snap->generation = ++installedGeneration_;
  return std::exchange(installed_, std::move(snap));
}

InstalledSnapshotPtr VersionState::installed() const {
  base::ReaderLock lock(mu_);
  if (installed_) return installed_;
  static const InstalledSnapshotPtr kNone = std::make_shared<const InstalledSnapshot>();
  return kNone;
}

const InstalledSnapshot& VersionState::lastApplied() const {
  static const InstalledSnapshot kNone;
  return scratch_.lastApplied ? *scratch_.lastApplied : kNone;
}

bool VersionState::markDrift(uint64_t generation, uint64_t id, bool removed) {
  base::WriterLock lock(mu_);
  if (!installed_ || installed_->generation != generation) return true;
  const uint8_t bit = removed ? metaFlag::wasRemoved : metaFlag::wasModified;
  if (!current_.Artifacts.setFlags(id, bit)) return false;
  // A target row that stands for this meta carries the mark too.
  if (auto i = target_.Artifacts.indexOf(id); i && (target_.Artifacts.flagsAt(*i) & metaFlag::shared)) {
    target_.Artifacts.setFlagsAt(*i, bit);
  }
  return true;
}

void VersionState::noteInstalled(uint64_t id, const Artifact* record) {
  const ArtifactPtr* rec = scratch_.decoded.find(id);
  if (rec != nullptr && *rec && rec->get() == record) scratch_.unfinished.add(id, *rec);
}

IdMap<ArtifactPtr> VersionState::takeUnfinishedInstalls() {
  scratch_.unfinished.seal();
  return std::exchange(scratch_.unfinished, IdMap<ArtifactPtr>{});
}

}  // namespace varnok::artifactmanager
