// What the drift watcher sees of the artifact manager: the published
// snapshot of the installed files, the drift marks on the current version,
// the ignore list, the file system the install step used, and where a pass
// is reported. Nothing of the update's state.
//
// Owner: the `ArtifactManager`, which hands itself to its watcher as this
// view; it outlives the watcher.
//
// Threads: every call is safe from any thread (the watcher's manager task
// and its worker tasks call it while an update may run).
#pragma once

#include <cstdint>

#include "artifactmanager/version_state.h"
#include "base/error.h"
#include "common/filesystem.h"
#include "metrics/recorder.h"
#include "records/file_path.h"

namespace varnok::artifactmanager {

class DriftView {
 public:
  // The latest published snapshot of the installed files.
  virtual InstalledSnapshotPtr installed() const = 0;
  // Marks the current version's meta of `id` as removed or modified (see
  // VersionState::markDrift).
  virtual bool markDrift(uint64_t generation, uint64_t id, bool removed) = 0;
  // Reads the ignore list file again; an error when it cannot be read.
  virtual base::Error loadIgnoredPaths() = 0;
  virtual bool isPathIgnored(const FilePath& path) const = 0;
  // The file system whose status queries a pass makes.
  virtual common::FileSystem& files() const = 0;
  // Where a pass is reported; null: nowhere.
  virtual metrics::DriftRecorder* driftPassRecorder() const = 0;

 protected:
  DriftView() = default;
  ~DriftView() = default;
};

}  // namespace varnok::artifactmanager
