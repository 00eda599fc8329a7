// The version state: what is installed and what the running update wants.
//
// Purpose. `VersionState` keeps the two version summaries (summary.h): the
// current version, applied last, and the target version that the running
// update builds, downloads and applies. Around them it keeps the state of
// one update (the resource maps, the decoded records, the install and
// action lists), the paths of the artifact list, and two things that
// outlive updates: the installed files of the last applied version, and
// the files that an apply installed but never completed. Its methods are
// the steps that move the state from one point of an update to the next
// (building the target, classifying it for the download, decoding it,
// making it current, the resets) and the views other threads get of it.
// Nothing outside this type changes its maps.
//
// Owner. One `ArtifactManager` holds it for the life of the process; the
// manager's update task, its download workers and its drift watcher call it.
//
// Threads. Two kinds of state, told apart by type:
// * The version table (the two summaries, the drift flags, the published
//   snapshot) sits behind `mu_`; every field of it is VARNOK_GUARDED_BY
//   that lock. The update task (one update at a time; a DELETE runs its
//   steps only after the running update has ended) is its only writer and
//   writes under the exclusive lock; being the only writer it reads without
//   one (`ownRead`).
// * The update's scratch state (`UpdateScratch`: resources, decoded
//   records, lists, artifact-list paths, the unfinished installs) is
//   guarded by the `updateTask()` role: only code that runs as the update
//   task reaches it, and clang's analysis refuses any other caller of a
//   method that VARNOK_REQUIRES the role.
// * Download workers get a `TargetReader` (the signature and presence of a
//   target artifact, the version number, under the shared lock).
// * The drift watcher never reads the maps. It checks an immutable
//   snapshot of the installed files (`installed()`, shared without a lock)
//   and sets drift flags through `markDrift`, which takes the exclusive
//   lock and ignores a snapshot that has been replaced meanwhile; the
//   update task reads the drift flags only under the shared lock
//   (`classifyTarget`). So a check pass may overlap an apply.
//
// Shared metas. A target built on the current version (`baseTargetOnCurrent`)
// holds rows that stand for the current version's own metas: until the row
// is replaced or the target dropped, a flag set on either side is set on
// both (the download's marks, a drift mark), and both share one trace
// context. The rows themselves are separate, so the two versions' tables
// stay flat (meta_table.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "records/artifact.h"
#include "records/path_set.h"
#include "records/sorted_ids.h"
#include "records/summary.h"

namespace varnok::artifactmanager {

using ArtifactMap = std::unordered_map<uint64_t, ArtifactPtr>;

// One installed file as the drift watcher checks it.
struct InstalledFile {
  ArtifactPtr record;          // ID and FileName, which nothing changes after decoding
  base::WallTime installTime;  // a copy: the next apply rewrites the record's own
  InstalledState state;        // the rest of what the install step saw; unknown when not recorded
};

// The installed files of a version, by artifact ID, frozen when the apply
// that installed them completed. The apply builds it once; making the
// version current publishes that same object (nothing is copied), and a
// newer publication replaces it and bumps the generation. Readers share it
// without a lock.
struct InstalledSnapshot {
  uint64_t generation = 0;
  IdMap<InstalledFile> files;  // sealed before it is handed over
};
using InstalledSnapshotPtr = std::shared_ptr<const InstalledSnapshot>;

// The records decoded for one update, by each record's own ID. Built in
// bulk (`add`, then `seal`; a later entry for an ID replaces an earlier
// one), with the few records decoded after that (a removal's, late) beside
// the bulk. The bulk is the draft of the snapshot the apply hands over:
// each entry holds its record and what the install step saw of its file
// (`fileOf`), so an update holds one entry per file, not a record map and
// a snapshot of the same files. Flat: a version of hundreds of thousands of
// records costs one array rather than a node per record, so nothing of it
// is left as holes between the records that outlive it.
class DecodedMap {
 public:
  void reserve(size_t n) { bulk().files.reserve(n); }
  void add(uint64_t id, ArtifactPtr record) { bulk().files.add(id, InstalledFile{std::move(record), {}, {}}); }
  void seal() {
    if (bulk_) bulk_->files.sealLastWins();
  }

  // The record of `id`; null when there is none.
  const ArtifactPtr* find(uint64_t id) const {
    if (bulk_) {
      if (auto it = bulk_->files.find(id); it != bulk_->files.end()) return &it->second.record;
    }
    auto late = late_.find(id);
    return late == late_.end() ? nullptr : &late->second;
  }
  // The slot of `id`, made (empty) when there is none. Only on a sealed map.
  ArtifactPtr& operator[](uint64_t id) {
    if (InstalledFile* f = fileOf(id)) return f->record;
    return late_[id];
  }
  const ArtifactPtr& at(uint64_t id) const {
    static const ArtifactPtr kNone;
    const ArtifactPtr* p = find(id);
    return p != nullptr ? *p : kNone;
  }
  // Keeps `record`, decoded late, under its ID: in an empty slot of the
  // bulk, or beside the bulk; never over a record of the bulk, whose path
  // the artifact list may borrow.
  Artifact* keep(ArtifactPtr record) {
    const uint64_t id = record->ID;
    if (InstalledFile* f = fileOf(id); f != nullptr && !f->record) {
      *f = InstalledFile{std::move(record), {}, {}};
      return f->record.get();
    }
    ArtifactPtr& slot = late_[id];
    slot = std::move(record);
    return slot.get();
  }
  size_t size() const { return (bulk_ ? bulk_->files.size() : 0) + late_.size(); }
  bool empty() const { return size() == 0; }
  // Every entry: the bulk by ascending ID, then the late ones.
  template <class Fn>
  void forEach(Fn&& fn) const {
    if (bulk_) {
      for (const auto& [id, f] : bulk_->files) fn(id, f.record);
    }
    for (const auto& [id, record] : late_) fn(id, record);
  }

  // The bulk entry of `id`, to note what the apply saw of its file; null
  // when the bulk lacks it.
  InstalledFile* fileOf(uint64_t id) { return bulk_ ? bulk_->files.findValue(id) : nullptr; }
  // The bulk itself, made empty when there is none, for the snapshot.
  const std::shared_ptr<InstalledSnapshot>& files() {
    bulk();
    return bulk_;
  }
  const ArtifactMap& late() const { return late_; }

 private:
  InstalledSnapshot& bulk() {
    if (!bulk_) bulk_ = std::make_shared<InstalledSnapshot>();
    return *bulk_;
  }

  std::shared_ptr<InstalledSnapshot> bulk_;
  ArtifactMap late_;
};

// The artifact list never holds more paths than this; one more empties it.
inline constexpr size_t kMaxArtifactListEntries = 2'000'000;


// How the download sees one target artifact.
enum class TargetChange {
  unchanged,  // current with the same signature and no drift: nothing to do
  changed,    // current with another signature, or drifted: download
  reused,     // not current, valid stage files of an earlier run
  fresh,      // not current and not in the stage: download
};

// Which version's resource map a resource method works on.
enum class Side { target, current };

// What a download worker may read of the target: the signature and the
// presence of one artifact, and the version number, each under the version
// table's shared lock. Any thread; the state it reads must outlive it.
class VersionState;
class TargetReader {
 public:
  explicit TargetReader(const VersionState& vs) : vs_(&vs) {}
  std::optional<std::string> signature(uint64_t id) const;
  bool contains(uint64_t id) const;
  uint64_t version() const;

 private:
  const VersionState* vs_;
};

class VersionState {
 public:
  // `placeholders`: paths that contain it stay out of the artifact list.
  explicit VersionState(std::string placeholders);
  VersionState(const VersionState&) = delete;
  VersionState& operator=(const VersionState&) = delete;

  // The role of the update task. Every method that requires it is the
  // update task's alone; the others take the table's lock and may be
  // called from any thread.
  const base::Role& updateTask() const VARNOK_RETURN_CAPABILITY(updateTask_) { return updateTask_; }
  // The view the download workers get.
  TargetReader reader() const { return TargetReader(*this); }

  // --- version numbers -------------------------------------------------------
  uint64_t currentVersion() const VARNOK_EXCLUDES(mu_);
  uint64_t targetVersion() const VARNOK_EXCLUDES(mu_);
  void setTargetVersion(uint64_t version) VARNOK_REQUIRES(updateTask_) VARNOK_EXCLUDES(mu_);

  // --- building the target -----------------------------------------------------
  // Stores a new meta for `id` in the target (flags clear), whose number
  // becomes `version`. Fails only when the target has no room for the
  // signature (meta_table.h).
  base::Error addToTarget(uint64_t version, uint64_t id, std::string_view signature, TraceContextPtr trace = nullptr)
      VARNOK_REQUIRES(updateTask_) VARNOK_EXCLUDES(mu_);
  // Room for `rows` more target artifacts with `signatureBytes` of
  // signatures, so that a version's table is built at its size.
  void reserveTarget(size_t rows, size_t signatureBytes) VARNOK_REQUIRES(updateTask_) VARNOK_EXCLUDES(mu_);
  // Takes `id` out of the target, whose number becomes `version`.
  void removeFromTarget(uint64_t version, uint64_t id) VARNOK_REQUIRES(updateTask_) VARNOK_EXCLUDES(mu_);
  // Shares every current meta into the target, clearing the flags of the
  // last update (the drift flags stay).
  base::Error baseTargetOnCurrent() VARNOK_REQUIRES(updateTask_) VARNOK_EXCLUDES(mu_);

  // --- the download --------------------------------------------------------------
  // Calls `classify` for every target artifact with its current meta (or
  // null), under the shared lock, and sets the flags the answers call for:
  // `hasChanged`, `reusedFromDisk`, `isNew`. `classify` must not call back
  // into the state.
  using Classifier =
      std::function<TargetChange(uint64_t id, const ArtifactMeta& target, const ArtifactMeta* current)>;
  void classifyTarget(const Classifier& classify) VARNOK_REQUIRES(updateTask_) VARNOK_EXCLUDES(mu_);
  // Marks every current artifact the target lacks `toBeRemoved`.
  void markRemovedFromTarget() VARNOK_REQUIRES(updateTask_) VARNOK_EXCLUDES(mu_);
  // Target artifacts reused from the stage.
  int64_t reusedFromDiskCount() const VARNOK_REQUIRES(updateTask_);
  // The signature of target artifact `id`; none when the target lacks it.
  std::optional<std::string> targetSignature(uint64_t id) const VARNOK_EXCLUDES(mu_);
  // Whether the target holds `id`.
  bool inTarget(uint64_t id) const VARNOK_EXCLUDES(mu_);

  // --- reading the versions --------------------------------------------------------
  size_t targetSize() const VARNOK_REQUIRES(updateTask_) {
    ownRead();
    return target_.Artifacts.size();
  }
  size_t currentSize() const VARNOK_REQUIRES(updateTask_) {
    ownRead();
    return current_.Artifacts.size();
  }
  // The meta of `id` in either version; none when it has none. A meta is
  // a view, valid until the update task next changes that version.
  std::optional<ArtifactMeta> targetMeta(uint64_t id) const VARNOK_REQUIRES(updateTask_);
  std::optional<ArtifactMeta> currentMeta(uint64_t id) const VARNOK_REQUIRES(updateTask_);
  // The meta a file of `id` is installed with: the target's, or the current
  // one of an artifact that is being removed. None otherwise.
  std::optional<ArtifactMeta> metaForInstall(uint64_t id) const VARNOK_REQUIRES(updateTask_);
  // Every target (current) artifact with its meta. `fn` must not change the
  // state, except through `defaultTraceIds`.
  void forEachTarget(const std::function<void(uint64_t id, const ArtifactMeta&)>& fn) const
      VARNOK_REQUIRES(updateTask_);
  void forEachCurrent(const std::function<void(uint64_t id, const ArtifactMeta&)>& fn) const
      VARNOK_REQUIRES(updateTask_);
  // Gives the traced meta of `id` in version `s` the span ID "000000" and
  // the client ID "0000" when it has none, as its changeset line names them.
  void defaultTraceIds(Side s, uint64_t id) VARNOK_REQUIRES(updateTask_);
  // The summaries themselves, for the stage cleanup that compares them.
  const ManifestSummary& currentSummary() const VARNOK_REQUIRES(updateTask_) {
    ownRead();
    return current_;
  }
  const ManifestSummary& targetSummary() const VARNOK_REQUIRES(updateTask_) {
    ownRead();
    return target_;
  }

  // --- decoded records -----------------------------------------------------------
  using Decoder = std::function<base::Result<ArtifactPtr>(uint64_t id, const std::string& signature)>;
  // Decodes the records the update needs: those of current artifacts being
  // removed (a failure is logged and skipped), and those of target
  // artifacts that are new, changed or reused from the stage (a failure
  // fails the update); the others are the current version's records
  // (`earlierRecord`). Groups
  // the target's artifacts into resources, and makes the artifact list
  // hold exactly the target's paths.
  base::Error decodeTarget(const Decoder& decode) VARNOK_REQUIRES(updateTask_) VARNOK_EXCLUDES(mu_);
  // The decoded record of `id`; `found` is false when there is none (a
  // present but null record is found).
  struct DecodedLookup {
    bool found = false;
    Artifact* record = nullptr;
  };
  DecodedLookup decoded(uint64_t id) const VARNOK_REQUIRES(updateTask_);
  // Keeps a record decoded late (a removal's) for the rest of the update.
  Artifact* keepDecoded(ArtifactPtr record) VARNOK_REQUIRES(updateTask_);
  // The record of the current version's installed file `id`, which an
  // earlier update decoded (the published snapshot's); null when none, and
  // after a recovery reset until a version is applied again.
  const Artifact* earlierRecord(uint64_t id) const VARNOK_REQUIRES(updateTask_);
  // Every decoded record (read only).
  const DecodedMap& decodedRecords() const VARNOK_REQUIRES(updateTask_) { return scratch_.decoded; }

  // --- resources and the order of work ---------------------------------------------
  // Sets `isNew` and `hasChanged` on target resources and `toBeRemoved` on
  // current ones. Only sets flags; never clears them.
  void classifyResources() VARNOK_REQUIRES(updateTask_);
  // The resource `id` of one version; null when it has none.
  const ResourceMeta* resourceOf(Side s, uint64_t id) const VARNOK_REQUIRES(updateTask_);
  // Resource IDs of one version, ascending.
  std::vector<uint64_t> resourceIds(Side s) const VARNOK_REQUIRES(updateTask_);
  // The artifacts of a resource, ascending; empty when it has none.
  std::vector<uint64_t> artifactsOf(Side s, uint64_t id) const VARNOK_REQUIRES(updateTask_);
  // Marks a target resource for install (an execution on either side);
  // false when it was marked already or is not there.
  bool markForInstall(uint64_t id) VARNOK_REQUIRES(updateTask_);
  bool markForExecution(Side s, uint64_t id) VARNOK_REQUIRES(updateTask_);
  // The current resources' flags, one byte per resource in the map's order,
  // and putting them back: planning an apply marks current resources
  // (removal, execution), and a planned target that is dropped unapplied
  // leaves them as they were. Flags of another set of resources are not
  // put back.
  std::vector<uint8_t> currentResourceFlags() const VARNOK_REQUIRES(updateTask_);
  void restoreCurrentResourceFlags(const std::vector<uint8_t>& flags) VARNOK_REQUIRES(updateTask_);
  void setInstallList(std::vector<Action> list) VARNOK_REQUIRES(updateTask_) {
    scratch_.installList = std::move(list);
  }
  const std::vector<Action>& installList() const VARNOK_REQUIRES(updateTask_) { return scratch_.installList; }
  void setActions(std::vector<Action> list) VARNOK_REQUIRES(updateTask_) { scratch_.actions = std::move(list); }
  const std::vector<Action>& actions() const VARNOK_REQUIRES(updateTask_) { return scratch_.actions; }

  // --- the artifact list -----------------------------------------------------------
  // Remembers the path of an installed file (a full list starts again).
  void listPath(const FilePath& path) VARNOK_REQUIRES(updateTask_);
  // The same, borrowing the path of `record`, which must stay alive until
  // the list is rebuilt or forgotten (path_set.h).
  void listRecordPath(const Artifact& record) VARNOK_REQUIRES(updateTask_);
  bool isListed(const FilePath& path) const VARNOK_REQUIRES(updateTask_) { return scratch_.listed.contains(path); }
  size_t listedCount() const VARNOK_REQUIRES(updateTask_) { return scratch_.listed.size(); }
  void forEachListedPath(const std::function<void(const FilePath&)>& fn) const VARNOK_REQUIRES(updateTask_);
  // A path read from the list file of an earlier run.
  void noteListedOnDisk(std::string_view path) VARNOK_REQUIRES(updateTask_);
  // Room for a list file of `bytes` bytes about to be read.
  void expectListedOnDisk(size_t bytes) VARNOK_REQUIRES(updateTask_);
  // Whether `path` may be listed at all (placeholders never are). Any thread.
  bool listable(const FilePath& path) const { return !path.contains(placeholders_); }
  size_t listedOnDiskCount() const VARNOK_REQUIRES(updateTask_) { return scratch_.listedOnDisk.size(); }
  // Forgets the earlier run's list once the start-up clean-up has used it.
  void forgetListedOnDisk() VARNOK_REQUIRES(updateTask_) { scratch_.listedOnDisk.clear(); }
  // Calls `fn` for every path of the earlier run's list that the current
  // list lacks, noting each as removed unless `fn` says it is kept (an
  // ignored path).
  void forEachOrphanedPath(const std::function<bool(const FilePath&)>& fn) VARNOK_REQUIRES(updateTask_);
  // Paths removed outside the action list, for the changeset remove file.
  void noteRemovedPath(const FilePath& path) VARNOK_REQUIRES(updateTask_) { scratch_.removed.insert(path); }
  bool hasRemovedPaths() const VARNOK_REQUIRES(updateTask_) { return !scratch_.removed.empty(); }
  void forEachRemovedPath(const std::function<void(const FilePath&)>& fn) const VARNOK_REQUIRES(updateTask_);
  void forgetRemovedPaths() VARNOK_REQUIRES(updateTask_) { scratch_.removed.clear(); }
  // The paths this apply installs or removes itself, borrowed from the
  // decoded records: valid until the update's records are released.
  PathSet pathsOfThisApply() const VARNOK_REQUIRES(updateTask_);
  // Calls `fn` with every target artifact's ID and its decoded record (null
  // when it has none), in the target's order; with `updatedOnly`, only for
  // those this update downloads or takes from the stage (new, changed or
  // reused), not those unchanged since the last apply.
  void forEachTargetRecord(const std::function<void(uint64_t id, const Artifact* record)>& fn,
                           bool updatedOnly = false) const VARNOK_REQUIRES(updateTask_);

  // --- the end of an update -----------------------------------------------------------
  // The target becomes current (with its resources), the per-update state
  // goes, and the installed files the apply handed over are published (or,
  // when no apply froze them, the decoded target's, frozen now).
  void makeTargetCurrent() VARNOK_REQUIRES(updateTask_) VARNOK_EXCLUDES(mu_);
  // Empties the target version (number 1); the current version stays,
  // without the marks the dropped target's download set on it (what it
  // would have removed), so the next target is compared with it afresh.
  void dropTarget() VARNOK_REQUIRES(updateTask_) VARNOK_EXCLUDES(mu_);
  // Prepares a re-application of the current version: an empty target and
  // the current resources, their flags cleared.
  void prepareReapply() VARNOK_REQUIRES(updateTask_) VARNOK_EXCLUDES(mu_);
  // The recovery reset: forgets both versions and the per-update state;
  // publishes an empty snapshot. The last applied files stay known.
  void forgetAll() VARNOK_REQUIRES(updateTask_) VARNOK_EXCLUDES(mu_);

  // --- installed files ---------------------------------------------------------
  // Freezes the target's installed files (those not being removed that
  // have a decoded record) for the next `makeTargetCurrent`.
  void freezeInstalled() VARNOK_REQUIRES(updateTask_);
  // Hands over a snapshot (or one frozen from `records`).
  void setInstalled(std::shared_ptr<InstalledSnapshot> snap) VARNOK_REQUIRES(updateTask_);
  void setInstalled(const ArtifactMap& records) VARNOK_REQUIRES(updateTask_);
  // Publishes what `setInstalled` handed over at once.
  void publishInstalled() VARNOK_REQUIRES(updateTask_) VARNOK_EXCLUDES(mu_);
  // The latest published snapshot. Any thread.
  InstalledSnapshotPtr installed() const VARNOK_EXCLUDES(mu_);
  // The installed files of the last version applied.
  const InstalledSnapshot& lastApplied() const VARNOK_REQUIRES(updateTask_);
  // Sets a drift flag on the current meta of `id` (exclusive lock). A
  // snapshot of another generation marks nothing. False when the current
  // version has no meta for `id`. Any thread.
  bool markDrift(uint64_t generation, uint64_t id, bool removed) VARNOK_EXCLUDES(mu_);
  // Notes the decoded record of `id` as installed by an apply that has not
  // completed (nothing when `record` is not that record).
  void noteInstalled(uint64_t id, const Artifact* record) VARNOK_REQUIRES(updateTask_);
  // Records what the file of `id` looked like once this apply installed it
  // (or found it unchanged), for the snapshot `freezeInstalled` makes.
  void noteInstalledState(uint64_t id, const InstalledState& state) VARNOK_REQUIRES(updateTask_);
  IdMap<ArtifactPtr> takeUnfinishedInstalls() VARNOK_REQUIRES(updateTask_);

 private:
  // The update's own state: what the update task builds and reads between
  // the steps of an update, and the little it keeps from one update to the
  // next. No other thread reaches it. Move-only: a reset replaces it whole
  // or in parts, never copies it.
  struct UpdateScratch {
    UpdateScratch() = default;
    UpdateScratch(UpdateScratch&&) = default;
    UpdateScratch& operator=(UpdateScratch&&) = default;
    UpdateScratch(const UpdateScratch&) = delete;
    UpdateScratch& operator=(const UpdateScratch&) = delete;

    // The resources of the two versions. After a re-apply reset the target
    // holds every current resource itself (the same row, so that a flag or
    // an artifact set through one version is seen through the other):
    // `targetSharesCurrent` is set, and `targetResources` holds only the
    // resources the current version lacks.
    ResourceMetaMap targetResources;
    ResourceMetaMap currentResources;
    bool targetSharesCurrent = false;
    DecodedMap decoded;
    std::vector<Action> installList;
    std::vector<Action> actions;
    PathSet listed;
    PathSet removed;
    PathSet listedOnDisk;
    std::shared_ptr<InstalledSnapshot> pending;  // built by setInstalled, published by makeTargetCurrent
    InstalledSnapshotPtr lastApplied;
    IdMap<ArtifactPtr> unfinished;  // added to as files are installed; sealed when taken
  };

  // The update task is the summaries' only writer, and writes them under
  // the exclusive lock: it may read them without taking the lock.
  void ownRead() const VARNOK_REQUIRES(updateTask_) VARNOK_ASSERT_SHARED_CAPABILITY(mu_) {}
  // Publishes `snap` (or an empty snapshot) under a new generation. Returns
  // the replaced snapshot, for the caller to release once the lock is given
  // up.
  InstalledSnapshotPtr publishLocked(std::shared_ptr<InstalledSnapshot> snap) VARNOK_REQUIRES(mu_);
  // Whether `path` belongs in the artifact list (no placeholder in it);
  // a full list starts again first.
  bool admitToList(const FilePath& path) VARNOK_REQUIRES(updateTask_);
  // The records kept across updates, for when an update needs a record
  // whose stage files are gone: those of the current version's installed
  // files, held by the published snapshot.
  const ArtifactPtr* keptRecord(uint64_t id) const VARNOK_REQUIRES(updateTask_);
  // The resource `id` of one version, writable; null when it has none.
  ResourceMeta* resourceFor(Side s, uint64_t id) VARNOK_REQUIRES(updateTask_);
  // Adds the (resource ID, artifact ID) pairs to the target's resources
  // and empties `members`.
  void addToTargetResources(std::vector<std::pair<uint64_t, uint64_t>>& members) VARNOK_REQUIRES(updateTask_);
  // Empties the install and action lists, giving back their room.
  void forgetLists() VARNOK_REQUIRES(updateTask_);

  const std::string placeholders_;
  base::Role updateTask_;

  // The version table: what other threads read. The summaries' maps and
  // numbers, the drift flags, and the published snapshot.
  mutable base::SharedMutex mu_;
  ManifestSummary current_ VARNOK_GUARDED_BY(mu_);
  ManifestSummary target_ VARNOK_GUARDED_BY(mu_);
  InstalledSnapshotPtr installed_ VARNOK_GUARDED_BY(mu_);
  uint64_t installedGeneration_ VARNOK_GUARDED_BY(mu_) = 0;

  UpdateScratch scratch_ VARNOK_GUARDED_BY(updateTask_);
};

inline std::optional<std::string> TargetReader::signature(uint64_t id) const { return vs_->targetSignature(id); }
inline bool TargetReader::contains(uint64_t id) const { return vs_->inTarget(id); }
inline uint64_t TargetReader::version() const { return vs_->targetVersion(); }

}  // namespace varnok::artifactmanager
