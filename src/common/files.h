// File placement: creating, copying and removing files and directories with
// the permission bits, owner and group an artifact record asks for.
//
// Used by the download step (stage files and stage directories), by
// installation (copying contents to their final paths, replacing each file
// whole), by the stage cleanup and by the service uninstall command.
// Nothing here logs: every failure is returned, and every descriptor opened
// here is closed on every path except the one file `CreateFile` hands to
// its caller. Nothing elevates
// privileges; ownership changes need the agent to run as the superuser.
//
// All functions are safe to call from any thread; they share no state. The
// permission bits of new files and directories are reduced by the process's
// file-creation mask, which is process-wide.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/filesystem.h"

namespace varnok::common {

// An open file descriptor with its path and the file system it came from,
// through which it is written and closed; move-only. The destructor closes
// a file that is still open and ignores the result: callers that care about
// the close error (and a writer should) call Close themselves.
class File {
 public:
  File() = default;
  File(FileSystem& fs, int fd, std::string path) : fs_(&fs), fd_(fd), path_(std::move(path)) {}
  // A descriptor of the operating system's files.
  File(int fd, std::string path);
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Writes all of `data` (retrying short and interrupted writes). The error
  // reads "write <path>: <reason>".
  base::Error Write(std::string_view data);
  // Closes the file; "close <path>: <reason>" on failure. The descriptor is
  // released either way, and a second Close returns no error.
  base::Error Close();
  // Hands the descriptor to the caller, who closes it from now on.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  FileSystem* fs_ = nullptr;
  int fd_ = -1;
  std::string path_;
};

// Opens `path` write-only, creating it with `mode` (less the file-creation
// mask) or truncating an existing file, whose permission bits stay as they
// are. When `owner` or `group` is non-empty, sets both (an empty one
// resolves to the agent's own ID) on the file opened, which is the one a
// symbolic link at the path leads to. On an ownership failure the created,
// empty file is left behind and the error reads "chown <path>: <reason>".
// For the agent's own files (the stage), where nothing foreign is expected.
base::Result<File> CreateFile(FileSystem& fs, const std::string& path, uint32_t mode, const std::string& owner,
                              const std::string& group);
base::Result<File> CreateFile(const std::string& path, uint32_t mode, const std::string& owner,
                              const std::string& group);

// Installs the bytes of `src` at `dst` as a whole new file (atomic_file.h):
// a new file in the destination's directory is filled, given `owner` and
// `group` (when either is non-empty; an empty one resolves to the agent's
// own ID) and then exactly `mode` — permission bits and the set-user-ID,
// set-group-ID and sticky bits as the record gives them, whether or not an
// owner is named — and then linked as `dst` when there is none (it had no
// name until then) or renamed over `dst` from a temporary name. A program running from the old
// file keeps running on its inode; a reader sees the old or the new file,
// never a mix. Whatever is at `dst` is replaced and never opened: a
// symbolic link there is replaced by the file (what it led to is left as
// it was), and so are a FIFO and a device. A directory there fails the
// rename ("rename <dst>: is a directory"). A destination that cannot be
// renamed over (a bind-mounted file) is written in place instead, as
// AtomicFile::Commit says. A file that replaces an existing one is
// flushed to the disk before the rename, so that a power loss leaves the
// old content or the new, never an empty or torn file; a new file is not
// (nothing is lost if it tears, and the first apply after a restart copies
// every file again).
//
// On any failure nothing is left behind and `dst` is untouched (but for a
// write in place that fails part-way). Errors:
// "user: unknown user <name>" (before anything is created), "open <src>:
// ...", "read <src>: ...", "open <dst>: ..." (the directory refuses the
// new file), "write <dst>: no space left on device", "chown <dst>:
// ...", "chmod <dst>: ...", "sync <dst>: ...", "link <dst>: ...",
// "rename <dst>: ...".
//
// A directory of `dst` that is a symbolic link is followed only when the
// link belongs to the superuser or to the agent's user (/bin to usr/bin, a
// directory moved to a larger disk): one that another user planted would
// send the file wherever that user likes, so it fails with
// "<dst>: <dir> is a symbolic link of user <uid>: not followed" (ELOOP).
base::Error CopyFile(FileSystem& fs, const std::string& src, const std::string& dst, uint32_t mode,
                     const std::string& owner, const std::string& group);
// The same on the operating system's files.
base::Error CopyFile(const std::string& src, const std::string& dst, uint32_t mode, const std::string& owner,
                     const std::string& group);

// Creates `path` and its missing parents with bits 0700 (the path itself
// exactly 0700). An existing directory is left as it is; an existing
// non-directory gives "could not create directory <path>".
base::Error CreateDir(FileSystem& fs, const std::string& path);
base::Error CreateDir(const std::string& path);

// Deletes `path` and everything below it, without following symbolic
// links. A missing path is no error. Failures read
// "error cleaning directory <path> (<reason>)".
base::Error RemoveDir(FileSystem& fs, const std::string& path);
base::Error RemoveDir(const std::string& path);

// remove(3) through `fs`: unlinks a file (or link, or FIFO), or removes a
// directory when it is empty. The error is the unlink's, or the directory
// removal's ("unlinkat <path>: directory not empty").
// A directory of `path` that is another user's symbolic link is not
// followed, as for CopyFile.
base::Error RemoveFileOrEmptyDir(FileSystem& fs, const std::string& path);

// The check of CopyFile and RemoveFileOrEmptyDir: an error when a
// directory of the absolute `path` is a symbolic link owned by neither the
// superuser nor the agent's user. It looks by name (lstat), so a user who
// may rename entries in a directory of the path can still swap a directory
// for a link between the check and the operation.
base::Error CheckParentLinks(FileSystem& fs, const std::string& path);

// Owner and group texts to numeric IDs: empty gives the agent's real user
// (group) ID; a signed decimal number is used as it is (a negative one
// leaves the ID unchanged when passed to the ownership change); anything
// else is looked up by name ("user: unknown user <name>",
// "group: unknown group <name>").
base::Result<int64_t> resolveUid(const std::string& owner);
base::Result<int64_t> resolveGid(const std::string& group);

// The shortest lexically equivalent path: repeated and trailing slashes,
// "." elements and resolvable ".." elements removed; "" becomes ".".
std::string CleanPath(std::string_view path);

// Opens `path` for writing (`flags` adds O_TRUNC or O_APPEND). A file made
// here gets exactly `mode`, whatever the process's file-creation mask took
// away; an existing file is opened as it is and keeps its bits. This is how
// the agent's own bookkeeping files stay unwritable by others once the mask
// is 0. The open never waits: a FIFO without a reader fails with "no such
// device or address". Errors are "open <path>: <reason>" or
// "chmod <path>: <reason>".
base::Result<File> OpenForWritingWithMode(FileSystem& fs, const std::string& path, int flags, uint32_t mode);
base::Result<File> OpenForWritingWithMode(const std::string& path, int flags, uint32_t mode);

}  // namespace varnok::common
