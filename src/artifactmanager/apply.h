// Applying a version: removing, installing and executing artifacts until
// the node matches the target version.
//
// `ApplyResources` is what the update coordinator calls once the download
// has put every needed artifact into the stage. It decodes and verifies the
// records (artifact.h), classifies and orders the resources (resources.h),
// writes the changeset files and the startup flag (changeset.h), removes
// the files a previous run left behind, and then carries out the action
// list in four phases:
//
//   1. remove the files of removed resources (uninstall scripts are kept),
//   2. install the files of every target resource,
//   3. execute the scripts the relations call for, one at a time,
//   4. remove the uninstall scripts kept in phase 1.
//
// Afterwards it finishes the update's traces, deletes the changeset files
// and the startup flag, and saves the artifact list. The first failing
// removal, installation or script fails the application; what was done
// stays done, and the changeset files and the startup flag stay on disk.
//
// Installed files get exactly the mode, owner and group of their records:
// the first installation sets the process's file-creation mask to 0 for
// the rest of the process. (The agent's own bookkeeping files are created
// with explicit bits, so they do not become writable by others.) A file
// still carrying the modification time recorded when the agent installed it
// is not copied again. Paths on the operator's ignore list are neither
// overwritten nor removed, except that an ignored script that does not
// exist yet is installed once.
//
// Threads: the update task only (a DELETE applies its empty target after
// the running update has ended). The drift watcher may check meanwhile: it
// reads only the manager's published snapshot, which the apply replaces
// through `setInstalled` and `Sanitize` but never edits. Progress signals
// go to the manager's progress queue without waiting.
#pragma once

#include <cstdint>

#include "artifactmanager/artifact.h"
#include "artifactmanager/summary.h"
#include "base/context.h"
#include "base/error.h"

namespace varnok::artifactmanager {

class ArtifactManager;

// Handled artifacts between two progress signals.
inline constexpr uint64_t kProgressEvery = 1000;
// Installed artifacts between two "Installation progress" lines.
inline constexpr uint64_t kInstallProgressLogEvery = 10'000;
// Directories created to hold installed files get exactly these bits.
inline constexpr uint32_t kInstallDirMode = 0750;

// Makes the node match the manager's target version `version`. A version
// with no artifacts on either side logs
// "manifest version %d has no artifacts to apply or remove" and does
// nothing else. This is the coordinator's `ApplyResources` operation.
base::Error ApplyResources(ArtifactManager& am, const base::ContextPtr& ctx, uint64_t version);

// The apply after decoding and classification: ordering, changeset files,
// start-up cleanup, the four phases, traces, artifact list.
base::Error applyResources(ArtifactManager& am, const base::ContextPtr& ctx, uint64_t version);

// Removes the files that an apply which did not complete installed and
// that this apply's target does not install (or remove) itself, and adds
// their paths to `removedArtifactList` for the changeset remove file. A
// DELETE's empty target removes every one of them.
void removeUnfinishedInstalls(ArtifactManager& am);

// The four phases over the manager's `actionsList`. Scripts run under a
// child of `ctx`.
base::Error applyActions(ArtifactManager& am, const base::ContextPtr& ctx);

// Installs one artifact and sets its `InstallTime`. Errors: "invalid
// artifact: nil", "failed matchig resource %d meta information with
// content", the mode's parse error, "failed creating directory %s", the
// copy's error, "error getting file stat %s".
base::Error installArtifact(ArtifactManager& am, artifact* record);

// Whether the file installed for `current` can stay as it is: the target
// meta is neither new nor changed and the file's modification time is
// still the recorded install time.
bool canSkipArtifactInstall(ArtifactManager& am, const artifact& current, const artifactMeta& target);

// Deletes one installed file (a missing file is no error; an ignored path
// is left alone). Empty directories left behind stay.
base::Error removeArtifact(ArtifactManager& am, const artifact* record);

// Parses a record's "file_mode": an unsigned octal number of at most 32
// bits ("strconv.ParseUint: parsing %q: invalid syntax" or "... value out
// of range" otherwise).
base::Result<uint32_t> parseFileMode(std::string_view text);

}  // namespace varnok::artifactmanager
