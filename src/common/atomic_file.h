// Files replaced whole or not at all.
//
// An `AtomicFile` writes a file's new content into a new file of its own in
// the destination's directory (close-on-exec, bits 0600, so nobody else can
// read or write it while it is filled), sets its owner, group and mode on
// the open descriptor, optionally flushes it to the disk, and only then puts
// it in place. A reader — or the agent after a crash or a power loss — sees
// the old file (or none) or the new one, never a mix; a program running
// from the old file keeps its inode. On any failure, and when the writer is
// dropped without `Commit`, the new file goes and the destination is
// untouched.
//
// How it is put in place depends on the destination:
// - One that is not there yet: the new file is made without a name
//   (O_TMPFILE) and linked under the destination's name at Commit. There is
//   no temporary name, no lock and no rename: nothing ever appears beside
//   the destination, and a writer killed at any point leaves nothing behind
//   (the kernel frees a file without a name with its last descriptor).
//   Should the destination appear meanwhile, the file already written takes
//   a temporary name and is renamed over it, as a replacement.
// - One that is there: a temporary file ".<name>.varnok-tmp" (or
//   ".<name>.varnok-<random>" while another writer holds that one), locked
//   with flock(2) by its writer, renamed over the destination.
// Where the kernel, the file system or a missing /proc cannot make or name a
// file without a name, new files take the second way too; the FileSystem
// remembers the refusal, so it is met once, not once per file. The answer
// is kept for the whole FileSystem object (the process, for the system's
// own), not per mounted file system: after one refusal, new files on every
// file system take the temporary name — slower, never wrong.
//
// A symbolic link, FIFO or device at the destination is replaced like a
// file (renamed over, never opened). Consequences worth knowing: the
// destination becomes a new inode, so a
// hard link to the old file keeps the old content; the new file has exactly
// the mode asked for (an existing file's bits are not kept); a process that
// is killed between the creation of a temporary file and the rename leaves
// it behind until the next replacement of the same destination removes it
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
  // What the caller knows of the destination.
  enum class Destination {
    kUnknown,   // Create looks (one lstat)
    kNew,       // not there: made without a name, linked at Commit
    kExisting,  // there: a temporary file renamed over it
  };

  // Starts a replacement of `path` that will get exactly `mode` (permission
  // and special bits). Fails with "open <path>: <reason>" when the new file
  // cannot be made (a missing directory, no permission, ...).
  static base::Result<AtomicFile> Create(FileSystem& fs, std::string path, uint32_t mode,
                                         Destination destination = Destination::kUnknown);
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
  // The new file's descriptor, for callers that fill it themselves (through
  // the same FileSystem).
  int fd() const { return fd_; }
  // The new file's temporary name; empty while it has none.
  const std::string& temporaryPath() const { return tmp_; }

  // Appends all of `data`.
  base::Error Write(std::string_view data);
  // Owner and group of the new file (negative: the agent's own), set at
  // Commit before the mode, so that the kernel's clearing of set-user-ID and
  // set-group-ID bits on an ownership change cannot drop bits the mode asks
  // for.
  void SetOwner(int64_t uid, int64_t gid);
  // Flush the content to the disk before it is put in place (default: no).
  void SetSync(bool sync) { sync_ = sync; }

  // Owner, mode, flush, then the link or the close and rename; the first
  // failure is returned and the new file removed. A second Commit, or one
  // after a failure, fails. A regular file that cannot be renamed over
  // (EBUSY: a file bind-mounted onto the path; EXDEV) is written in place
  // from the complete new file instead: its owner, mode and content end up
  // as asked, flushed, but a reader meanwhile or a crash part-way may see a
  // mix of old and new bytes, and the inode stays the same.
  base::Error Commit();
  // Removes the new file; nothing happens to the destination.
  void Abort();

 private:
  AtomicFile(FileSystem& fs, std::string path, std::string tmp, int fd, uint32_t mode)
      : fs_(&fs), path_(std::move(path)), tmp_(std::move(tmp)), fd_(fd), mode_(mode) {}

  // Owner, mode and flush of the open file.
  base::Error settle();
  // The linked file's close; a failure takes the name away again.
  base::Error closeLinked();
  // The unnamed file under a temporary name, to be renamed.
  base::Error linkTemporaryName();
  // The unnamed file's content into a new temporary file, which takes its
  // place in this writer.
  base::Error copyIntoTemporaryFile();
  // The temporary file's content into the destination's own inode, for a
  // destination that refused the rename with `refused`.
  base::Error writeInPlace(const base::Error& refused);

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
