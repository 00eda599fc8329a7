// Placing and removing one artifact's file on the node.
//
// Purpose. Installed files get exactly the mode, owner and group of their
// records: the first installation sets the process's file-creation mask to
// 0 for the rest of the process. (The agent's own bookkeeping files are
// created with explicit bits, so they do not become writable by others.) A
// file that the last applied version installed with the same content, mode,
// owner and group, and that one stat still shows as it was left then
// (modification and change time, inode, size), is not copied again. Paths on the operator's ignore list are neither
// overwritten nor removed, except that an ignored script that does not
// exist yet is installed once.
//
// Every file copied is noted in the version state until the apply
// completes (the version state's `noteInstalled`), so that the files of an apply that never
// completed can be removed by the next one (`removeUnfinishedInstalls`).
//
// Owner: the manager's applier. Threads: the update task only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "artifactmanager/version_state.h"
#include "base/error.h"
#include "records/artifact.h"
#include "records/summary.h"

namespace varnok::artifactmanager {

class ArtifactManager;

// Directories created to hold installed files get exactly these bits.
inline constexpr uint32_t kInstallDirMode = 0750;

// Installs one artifact and sets its `InstallTime`. Errors: "invalid
// artifact: nil", "failed matchig resource %d meta information with
// content", the mode's parse error, "failed creating directory %s", the
// copy's error, "error getting file stat %s".
// `copied`, when given, tells whether the file was written.
base::Error installArtifact(ArtifactManager& am, artifact* record, bool* copied = nullptr);

// Whether the record the last apply installed asks for the same file as
// `wanted`: same content, path, mode, owner and group.
bool sameInstalledFile(const artifact& installed, const artifact& wanted);

// Whether the file installed for `current` can stay as it is: the target
// meta is neither new nor changed, and one stat(2) of the file shows the
// recorded install time as its modification time and the rest of the
// recorded state (change time, inode, size): a file written, touched (also
// back to its old modification time), given another mode or owner, or
// replaced since, is copied again. The file is not read.
bool canSkipArtifactInstall(ArtifactManager& am, const installedFile& current, const artifactMeta& target);

// Deletes one installed file (a missing file is no error; an ignored path
// is left alone). Empty directories left behind stay.
base::Error removeArtifact(ArtifactManager& am, const artifact* record);

// Removes the files that an apply which did not complete installed and
// that this apply's target does not install (or remove) itself, and adds
// their paths to the version state's removed paths for the changeset remove file. A
// DELETE's empty target removes every one of them.
void removeUnfinishedInstalls(ArtifactManager& am);

// Parses a record's "file_mode": an unsigned octal number of at most 32
// bits ("strconv.ParseUint: parsing %q: invalid syntax" or "... value out
// of range" otherwise).
base::Result<uint32_t> parseFileMode(std::string_view text);

}  // namespace varnok::artifactmanager
