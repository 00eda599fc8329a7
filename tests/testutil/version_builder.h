// Version states for tests, benchmarks and fuzz targets, made through the
// version state's own operations, the way updates reach them: a current
// version is a target made current, the download's marks come from
// classifying a target, a removal from a target that lacks the artifact, a
// drift mark from `markDrift`, a kept record from a published snapshot.
// Nothing here reaches into the state; what cannot be reached this way
// cannot be built, and an operation that refuses is the error returned.
// The callers play the update task.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "artifactmanager/version_state.h"
#include "base/error.h"

namespace varnok::artifactmanager::testing {

// One meta to build: its ID, signature and trace context, and the flags it
// ends with (the download's marks: isNew, hasChanged, reusedFromDisk; on a
// current meta also the drift marks, wasModified and wasRemoved; a current
// meta is marked toBeRemoved by a target that lacks it, see BuildTarget).
struct MetaRow {
  uint64_t id = 0;
  std::string signature;
  uint8_t flags = 0;
  TraceContextPtr trace = nullptr;
};

namespace detail {

inline base::Error AddAndClassify(VersionState& vs, uint64_t version, const std::vector<MetaRow>& rows) {
  for (const MetaRow& r : rows) {
    if (base::Error err = vs.addToTarget(version, r.id, r.signature, r.trace)) return err;
  }
  // One classification per mark, as repeated downloads of one target would
  // leave them.
  constexpr std::pair<uint8_t, TargetChange> kMarks[] = {{metaFlag::isNew, TargetChange::fresh},
                                                         {metaFlag::hasChanged, TargetChange::changed},
                                                         {metaFlag::reusedFromDisk, TargetChange::reused}};
  for (const auto& [flag, change] : kMarks) {
    std::unordered_map<uint64_t, bool> marked;
    for (const MetaRow& r : rows) {
      if (r.flags & flag) marked[r.id] = true;
    }
    if (marked.empty()) continue;
    vs.classifyTarget([&, change = change](uint64_t id, const ArtifactMeta&, const ArtifactMeta*) {
      return marked.contains(id) ? change : TargetChange::unchanged;
    });
  }
  return {};
}

}  // namespace detail

// Adds `rows` to the current version (of number `version`; 0: the current
// one's, at least 1), as an update on top of it would: the target based on
// the current version, the rows added and classified, the target made
// current, then the drift marks. A target being built is dropped first. The current metas already there lose the
// marks of their update (not their drift marks). Like every update, it
// publishes a new snapshot of the installed files: an empty one unless
// one was handed over (setInstalled).
inline base::Error AddToCurrent(VersionState& vs, const std::vector<MetaRow>& rows, uint64_t version = 0) {
  if (version == 0) version = vs.currentVersion() == 0 ? 1 : vs.currentVersion();
  vs.dropTarget();
  vs.setTargetVersion(version);
  if (base::Error err = vs.baseTargetOnCurrent()) return err;
  if (base::Error err = detail::AddAndClassify(vs, version, rows)) return err;
  vs.makeTargetCurrent();
  const uint64_t generation = vs.installed()->generation;
  for (const MetaRow& r : rows) {
    for (bool removed : {false, true}) {
      if (!(r.flags & (removed ? metaFlag::wasRemoved : metaFlag::wasModified))) continue;
      if (!vs.markDrift(generation, r.id, removed)) return base::Errorf("no current meta {} to mark", r.id);
    }
  }
  return {};
}

// Builds the target version `version` from `rows` (flags: the download's
// marks) on an empty target. With `markRemovals`, the current metas the
// target lacks are marked `toBeRemoved`, as the download does. A target
// left over is dropped first; an empty one is built on as the download
// does, so the current metas keep the marks the last update left on them.
inline base::Error BuildTarget(VersionState& vs, uint64_t version, const std::vector<MetaRow>& rows,
                               bool markRemovals = false) {
  if (vs.targetSize() != 0) vs.dropTarget();
  vs.setTargetVersion(version);
  if (base::Error err = detail::AddAndClassify(vs, version, rows)) return err;
  if (markRemovals) vs.markRemovedFromTarget();
  return {};
}

// Adds `rows` to the target being built (of the target's number), with
// their marks, as the manifest and the download would.
inline base::Error AddToTarget(VersionState& vs, const std::vector<MetaRow>& rows) {
  return detail::AddAndClassify(vs, vs.targetVersion(), rows);
}

// Decodes the target as the apply does (decodeTarget), the records taken
// from `records` by ID; an ID it lacks fails the decode.
inline base::Error DecodeTarget(VersionState& vs, const std::vector<ArtifactPtr>& records) {
  std::unordered_map<uint64_t, ArtifactPtr> byId;
  for (const ArtifactPtr& r : records) byId[r->ID] = r;
  return vs.decodeTarget([&](uint64_t id, const std::string&) -> base::Result<ArtifactPtr> {
    auto it = byId.find(id);
    if (it == byId.end()) return base::Err(base::Errorf("no record {}", id));
    return it->second;
  });
}

// Publishes one more installed file, `record`, beside those published: its
// record is kept across the next update (earlierRecord).
inline void Keep(VersionState& vs, ArtifactPtr record) {
  auto snap = std::make_shared<InstalledSnapshot>();
  snap->files = vs.installed()->files;
  const uint64_t id = record->ID;
  snap->files.assign(id, InstalledFile{std::move(record), {}, {}});
  vs.setInstalled(std::move(snap));
  vs.publishInstalled();
}

// The paths of the artifact list, and of the removed-paths list.
inline PathSet Listed(const VersionState& vs) {
  PathSet out;
  vs.forEachListedPath([&](const FilePath& p) { out.insert(p); });
  return out;
}
// The paths of the earlier run's list (read by loadLatestArtifactList) that
// the artifact list lacks: with nothing listed, the whole list read.
inline PathSet Orphans(VersionState& vs) {
  PathSet out;
  vs.forEachOrphanedPath([&](const FilePath& p) {
    out.insert(p);
    return false;  // looked at, not noted as removed
  });
  return out;
}
inline PathSet RemovedPaths(const VersionState& vs) {
  PathSet out;
  vs.forEachRemovedPath([&](const FilePath& p) { out.insert(p); });
  return out;
}

}  // namespace varnok::artifactmanager::testing
