// Files replaced whole or not at all.
//
// An `AtomicFile` writes a file's new content into a temporary file in the
// destination's own directory (".<name>.varnok-tmp", or
// ".<name>.varnok-<random>" while another writer holds that one; created
// close-on-exec with bits 0600, so nobody else can read or write it while it
// is filled, and locked with flock(2) by its writer), sets its owner, group
// and mode on the open descriptor,
// optionally flushes it to the disk, and renames it over the destination.
// A reader — or the agent after a crash or a power loss — sees the old file
// or the new one, never a mix; a program running from the old file keeps
// its inode. On any failure, and when the writer is dropped without
// `Commit`, the temporary file is removed and the destination is untouched.
//
// Consequences worth knowing: the destination becomes a new inode, so a
// hard link to the old file keeps the old content; the new file has exactly
// the mode asked for (an existing file's bits are not kept); a process that
// is killed between the creation and the rename leaves its temporary file
// behind until the next replacement of the same destination removes it
// (an unlocked ".<name>.varnok-tmp" has lost its writer). Two writers of
// one destination at once are not expected: between a writer's close and
// its rename, a second one may take its temporary file for abandoned.
//
// Errors name the destination, not the temporary file: "write /etc/x: no
// space left on device".
//
// Threads: an AtomicFile belongs to one thread at a time; distinct ones are
// independent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/filesystem.h"

namespace varnok::common {

class AtomicFile {
 public:
  // Starts a replacement of `path` that will get exactly `mode` (permission
  // and special bits). Fails with "open <path>: <reason>" when the
  // temporary file cannot be made (a missing directory, no permission, ...).
  static base::Result<AtomicFile> Create(FileSystem& fs, std::string path, uint32_t mode);
  // The same, starting from the current content of `path`, which must
  // exist: Write then appends to it ("open <path>: no such file or
  // directory" when it does not).
  static base::Result<AtomicFile> Extend(FileSystem& fs, std::string path, uint32_t mode);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Abandons an uncommitted replacement.
  ~AtomicFile();

  const std::string& path() const { return path_; }
  // The temporary file's descriptor, for callers that fill it themselves
  // (through the same FileSystem).
  int fd() const { return fd_; }
  const std::string& temporaryPath() const { return tmp_; }

  // Appends all of `data`.
  base::Error Write(std::string_view data);
  // Owner and group of the new file (negative: the agent's own), set at
  // Commit before the mode, so that the kernel's clearing of set-user-ID and
  // set-group-ID bits on an ownership change cannot drop bits the mode asks
  // for.
  void SetOwner(int64_t uid, int64_t gid);
  // Flush the content to the disk before the rename (default: no).
  void SetSync(bool sync) { sync_ = sync; }

  // Owner, mode, flush, close, rename; the first failure is returned and
  // the temporary file removed. A second Commit, or one after a failure,
  // fails.
  base::Error Commit();
  // Removes the temporary file; nothing happens to the destination.
  void Abort();

 private:
  AtomicFile(FileSystem& fs, std::string path, std::string tmp, int fd, uint32_t mode)
      : fs_(&fs), path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd), mode_(mode) {}

  FileSystem* fs_;
  std::string path_;
  std::string tmp_;
  int fd_ = -1;
  uint32_t mode_ = 0;
  bool sync_ = false;
  bool chown_ = false;
  int64_t uid_ = -1;
  int64_t gid_ = -1;
};

// Replaces `path` with `data` through an AtomicFile.
base::Error WriteFileAtomically(FileSystem& fs, const std::string& path, std::string_view data, uint32_t mode,
                                bool sync);

// Removes the temporary file that a writer killed while replacing `path`
// left beside it, unless a live writer holds it. For whoever removes
// `path` itself: once the file is gone, no later replacement would.
void RemoveAbandonedTemporaryFile(FileSystem& fs, const std::string& path);

}  // namespace varnok::common
