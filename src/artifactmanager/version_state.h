// The version state: what is installed and what the running update wants.
//
// Purpose. The manager keeps two version summaries (summary.h): the
// current version, applied last, and the target version that the running
// update builds, downloads and applies. Around them lives the state of one
// update (the resource maps, the decoded records, the install and action
// lists) and two things that outlive updates: the installed files of the
// last applied version, and the files that an apply installed but never
// completed. This file holds the operations that move the state from one
// step of an update to the next (building the target, making it current,
// the resets) and the two views other threads get of it.
//
// Ownership. The state belongs to its `ArtifactManager` and its transitions
// are the manager's operations declared in artifactmanager.h and defined in
// version_state.cc.
//
// Threads.
// * The update task (one update at a time; a DELETE runs its steps only
//   after the running update has ended) builds and applies the target and
//   calls every transition.
// * Download workers read the target under the manager's shared lock.
// * The drift watcher never reads the maps. It checks an immutable
//   snapshot of the installed files (`installed()`, safe from any thread,
//   shared without a lock) and sets drift flags through `markDrift`, which
//   takes the manager's lock and ignores a snapshot that has been replaced
//   meanwhile. So a check pass may overlap an apply.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "artifactmanager/artifact.h"
#include "base/clock.h"

namespace varnok::artifactmanager {

// One installed file as the drift watcher checks it.
struct installedFile {
  ArtifactPtr record;          // ID and FileName, which nothing changes after decoding
  base::WallTime installTime;  // a copy: the next apply rewrites the record's own
};

// The installed files of a version, by artifact ID, frozen when the apply
// that installed them completed. The apply builds it once; making the
// version current publishes that same object (nothing is copied), and a
// newer publication replaces it and bumps the generation. Readers share it
// without a lock.
struct installedSnapshot {
  uint64_t generation = 0;
  std::unordered_map<uint64_t, installedFile> files;
};
using InstalledSnapshotPtr = std::shared_ptr<const installedSnapshot>;

}  // namespace varnok::artifactmanager
