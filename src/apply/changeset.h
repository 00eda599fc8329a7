// Changeset files, the startup flag and the traces of an apply.
//
// While a version is applied, other software on the node learns what is
// changing from three files in the stage (paths from section Stage of the
// configuration): the changeset add file lists the installed files this
// update brings in or replaces, the changeset remove file the files it
// takes away, and the startup flag marks the first application after the
// agent started (or after a recovery reset). A line is the path alone, or,
// for an artifact that carries a control-plane trace context,
// "path:traceID:spanID:clientID" (a missing span ID is "000000", a missing
// client ID "0000"). All three files exist only while an application runs:
// they are written before the first file is touched and deleted once it has
// completed; a failed application leaves them behind.
//
// Traced artifacts continue the trace that the commit-log decoding opened:
// each changeset entry adds a "Changeset Add"/"Changeset Remove" event to
// the artifact's span and marks the trace ID live in the trace cache (for
// the trace relay), and `close_traces` reports "Finished manifest
// application" and ends each trace once.
//
// The files are written whole (a temporary file renamed into place, see
// common/atomic_file.h), so a reader sees a complete file or the one
// before, never a half-written line; the start-up cleanup's paths are
// added by replacing the remove file with its lines plus the new ones.
// They get exactly 0644 whatever the process's file-creation mask (which
// the first installation sets to 0): services read them and trust their
// lines, so only the agent may write them.
//
// Threads: the update task only. The trace cache and the trace manager have
// their own locks; a tracer's exporter is swapped without one, as the
// tracer allows for a single user.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "common/atomic_file.h"
#include "config/conf.h"

namespace varnok::artifactmanager {

class ArtifactManager;

// Permission bits of the agent's bookkeeping files.
inline constexpr uint32_t kBookkeepingFileMode = 0644;

// Starts the replacement of the bookkeeping file `path` (exactly
// kBookkeepingFileMode) on the manager's file system. Errors are
// "open <path>: <reason>".
base::Result<common::AtomicFile> openBookkeepingFile(ArtifactManager& am, const std::string& path);

// The location attribute text of the apply's spans.
std::string locationAttributes(const config::LocationConfig& location);

// generateChangesetAdd, then generateChangesetRemove; the first error is
// returned (a failed add file leaves the remove file unwritten).
base::Error generateChangesetFile(ArtifactManager& am);
// The add file: every target artifact that is new, changed or reused from
// the stage. "failed to get gRPC client connection" without a trace
// sender; "an error has occurred writing manifest changeset file: %w".
base::Error generateChangesetAdd(ArtifactManager& am);
// The remove file: every current artifact marked for removal.
base::Error generateChangesetRemove(ArtifactManager& am);
// Appends the paths of the start-up cleanup (the version state's removed
// paths) to the existing remove file; they are forgotten once it is
// committed.
base::Error addToChangesetDeleteFile(ArtifactManager& am);
// Creates the startup flag when the current version is 0.
base::Error generateStartupFlagFile(ArtifactManager& am);
// Reports "Finished manifest application" and ends every trace that a
// target artifact names and the trace manager still holds.
base::Error close_traces(ArtifactManager& am);
// Delete the files; failures are logged, never returned.
base::Error deleteChangesetFiles(ArtifactManager& am);
base::Error deleteStartupFlagFile(ArtifactManager& am);

}  // namespace varnok::artifactmanager
