// The applier: making the node match the target version.
//
// Purpose. `ApplyResources` is what the update coordinator calls once the
// download has put every needed artifact into the stage. It decodes and
// verifies the records (artifact.h), classifies and orders the resources
// (resources.h) into the apply plan (plan.h), writes the changeset files and the startup flag
// (changeset.h), removes the files a previous run or an unfinished apply
// left behind (artifact_list.h, install.h), and then carries out the action
// list in four phases (phases.h). Afterwards it finishes the update's
// traces, deletes the changeset files and the startup flag, hands the
// installed records to the version state (`setInstalled`) and saves the
// artifact list. A failure stops the application; what was done stays
// done, and the changeset files and the startup flag stay on disk.
//
// Owner: the manager's applier; its state is the manager's version state.
// Threads: the update task only (a DELETE applies its empty target after
// the running update has ended). The drift watcher may check meanwhile: it
// reads only the manager's published snapshot, which the apply replaces
// through `setInstalled` and `Sanitize` but never edits. Progress signals
// go to the manager's progress queue without waiting.
#pragma once

#include <cstdint>

#include "apply/install.h"
#include "apply/phases.h"
#include "base/context.h"
#include "base/error.h"
#include "execute/execute.h"
#include "records/artifact.h"
#include "records/summary.h"

namespace varnok::artifactmanager {

class ArtifactManager;

// Makes the node match the manager's target version `version`: builds its
// plan and applies it (plan.h). A version with no artifacts on either side
// logs "manifest version %d has no artifacts to apply or remove" and does
// nothing else. This is the coordinator's `ApplyResources` operation.
base::Error ApplyResources(ArtifactManager& am, const base::ContextPtr& ctx, uint64_t version);

// Whether `record` is a script (run in phase 3), and its resource's ID (0
// without a resource).
inline bool isScript(const Artifact& record) {
  return record.Resource && record.Resource->ContentType == kScriptContentType;
}
inline uint64_t resourceIdOf(const Artifact& record) { return record.Resource ? record.ResourceID : 0; }

}  // namespace varnok::artifactmanager
