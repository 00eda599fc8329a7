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

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
base::Error installArtifact(ArtifactManager& am, Artifact* record, bool* copied = nullptr);

// Whether the record the last apply installed asks for the same file as
// `wanted`: same content, path, mode, owner and group.
bool sameInstalledFile(const Artifact& installed, const Artifact& wanted);

// The install phase's files, installed in their order by `Install`, with
// the work on the files ahead done meanwhile on a few tasks of a group of
// its own (threads from the manager's starter): for a file to be copied,
// its new content in a file of its own in the destination's directory (not
// yet in place; atomic_file.h). An untouched file is looked at on its turn
// (one stat costs less than a hand-over). What
// anyone can see stays in order on the calling thread: every log line, each
// directory made, each file put in place, the version state's notes. The
// files whose work is not done ahead (untouched ones, ignored paths, a missing record
// meta or directory, a path twice within the window, a look or copy that
// failed) are installed at their turn by `installArtifact`, so that an
// error and what it leaves behind are those of installing one file after
// the other; copies made ahead of a failure are dropped unseen. When no
// task can be started, or the phase is small, every file is installed at
// its turn.
//
// Threads: the update task calls; the tasks touch only the file system and
// their own files, never the version state.
inline constexpr size_t kInstallWorkers = 4;
// Files whose work may be done ahead of the one installed, handed to the
// tasks in batches (one hand-over per batch, not per file).
inline constexpr size_t kInstallAhead = 128;
inline constexpr size_t kInstallBatch = 16;
// The bytes that copies made ahead may hold on the disk (one larger file is
// copied ahead alone).
inline constexpr uint64_t kInstallAheadBytes = 8 << 20;

class InstallAhead {
 public:
  // `order`: the records `Install` will be called for, in that order.
  // `workers`: the tasks to start (fewer when the host has fewer CPUs).
  InstallAhead(ArtifactManager& am, std::vector<Artifact*> order, size_t workers = kInstallWorkers);
  // Stops the tasks; files copied ahead and not put in place go.
  ~InstallAhead();
  InstallAhead(const InstallAhead&) = delete;
  InstallAhead& operator=(const InstallAhead&) = delete;

  // installArtifact of `record`, the next of the order (a record out of
  // the order is installed at once, on its own).
  base::Error Install(Artifact* record, bool* copied = nullptr);
  // The tasks started (zero: every file is installed at its turn).
  size_t Workers() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Whether the file installed for `current` can stay as it is: the target
// meta is neither new nor changed, and one stat(2) of the file shows the
// recorded install time as its modification time and the rest of the
// recorded state (change time, inode, size): a file written, touched (also
// back to its old modification time), given another mode or owner, or
// replaced since, is copied again. The file is not read.
bool canSkipArtifactInstall(ArtifactManager& am, const InstalledFile& current, const ArtifactMeta& target);

// Deletes one installed file (a missing file is no error; an ignored path
// is left alone). Empty directories left behind stay.
base::Error removeArtifact(ArtifactManager& am, const Artifact* record);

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
