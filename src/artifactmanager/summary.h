// Version summaries: what is installed and what an update wants.
//
// The version state (version_state.h) keeps two `manifestSummary` records,
// the current version and the target version. Each maps artifact IDs to `artifactMeta`, the
// artifact's signature (which names its stage files), the flags that tie
// the drift watcher, the download, the apply and the cleanup together, and
// the control plane's trace context. A meta record may be shared by both
// summaries (a commit-log update starts from the current version's records),
// so it is held by shared pointer and flags set through one summary are seen
// through the other.
//
// Memory: one meta record per artifact. The trace context is rare (only
// commit-log actions carry one), so it lives behind a pointer that is null
// for most artifacts; the flags are single bytes packed after it.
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
#include <unordered_set>

#include "artifactmanager/sorted_ids.h"

namespace varnok::artifactmanager {

// The trace context of a commit-log action.
struct traceContext {
  std::string traceId;
  std::string spanId;  // the control plane's span
  std::string clientId;
};

struct artifactMeta {
  std::string signature;
  std::unique_ptr<traceContext> trace;  // null: no trace context

  bool isNew = false;           // not current and not reusable from the stage
  bool hasChanged = false;      // current with another signature, or drifted
  bool toBeRemoved = false;     // current, and the target lacks it
  bool reusedFromDisk = false;  // valid stage files of an earlier run
  bool wasModified = false;     // installed file differs (drift watcher)
  bool wasRemoved = false;      // installed file gone (drift watcher)

  // The trace fields; empty texts when there is no trace context.
  const std::string& traceId() const;
  const std::string& spanId() const;
  const std::string& clientId() const;
  // Sets all three; three empty texts drop the context.
  void setTrace(std::string traceId, std::string spanId, std::string clientId);
  void setSpanId(std::string spanId);
  void setClientId(std::string clientId);
};

using ArtifactMetaPtr = std::shared_ptr<artifactMeta>;
using ArtifactMetaMap = std::unordered_map<uint64_t, ArtifactMetaPtr>;

struct manifestSummary {
  uint64_t Version = 0;
  std::string FilePath;  // kept for completeness; read by nothing
  ArtifactMetaMap Artifacts;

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
