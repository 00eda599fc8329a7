// Version summaries: what is installed and what an update wants.
//
// The version state (version_state.h) keeps two `manifestSummary` records,
// the current version and the target version. Each maps artifact IDs to
// their meta (meta_table.h): the artifact's signature (which names its stage
// files), the flags that tie the drift watcher, the download, the apply and
// the cleanup together, and the control plane's trace context.
//
// A commit-log update starts its target from the current version's metas:
// such a target row stands for the current row itself (flags set through
// one are seen through the other, see version_state.h), and shares its
// trace context.
//
// Threads: only the version state changes them. The update task builds and
// reads them through its methods; download workers read the target's
// signatures under its shared lock; the drift watcher's workers set
// `wasModified`/`wasRemoved` through its `markDrift`, under its exclusive
// lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "records/meta_table.h"
#include "records/sorted_ids.h"

namespace varnok::artifactmanager {

struct manifestSummary {
  uint64_t Version = 0;
  std::string FilePath;  // kept for completeness; read by nothing
  metaTable Artifacts;

  // An empty summary of `version`.
  static manifestSummary Empty(uint64_t version) { return manifestSummary{version, {}, {}}; }
};

// One resource of a version: the artifacts that make it up and the flags of
// the classification and ordering. Shared between the two resource maps
// after a re-apply reset.
struct resourceMeta {
  bool isNew = false;
  bool hasChanged = false;
  bool toBeRemoved = false;
  bool toBeInstalled = false;
  bool toBeExecuted = false;
  idSet artifacts;  // ascending
};

using ResourceMetaPtr = std::shared_ptr<resourceMeta>;
using ResourceMetaMap = std::unordered_map<uint64_t, ResourceMetaPtr>;

// One entry of the install and action lists.
struct action {
  int action = 0;  // install 1, execute 2, remove 3
  uint64_t resourceID = 0;
};

}  // namespace varnok::artifactmanager
