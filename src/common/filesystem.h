// The data path's seam to the operating system's files.
//
// Placement (files.h), the atomic writer (atomic_file.h) and the data path
// above them (stage files, installs, the stage cleanup, the bookkeeping
// files, the drift watcher) do every status query, open, create, read,
// write, copy, ownership and mode change, flush, truncation, close, link,
// rename, unlink, directory creation, listing and removal through a
// `FileSystem`, so that tests can make any of those calls fail — a disk
// that fills up in the middle of a write, a flush that fails, a rename that
// is refused, a directory that vanishes — without a real broken disk. `OSFileSystem()` is
// the process's own; `FileSystemWrapper` forwards every call to another
// file system, so a test wrapper overrides only what it needs;
// `FaultInjectingFileSystem` is that wrapper for the usual faults.
//
// Calls that work on a descriptor take the path the caller wants named in
// errors; every error reads "<op> <path>: <reason>" and carries the errno.
// Every descriptor opened here is close-on-exec. Nothing here adds
// O_NOFOLLOW or O_NONBLOCK on its own: a caller opening a path where a file
// it did not make may be (a symbolic link, a FIFO) passes them, so that the
// open neither follows the link nor waits for the FIFO's other end.
//
// Threads: OSFileSystem holds no state but the unnamed-file answer (an
// atomic flag) and is safe from any thread; so is FaultInjectingFileSystem
// (it locks its own settings).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace varnok::common {

// One entry of a directory listing: its name (valid during the call) and
// its type as the directory reports it (DT_REG, DT_DIR, ...; DT_UNKNOWN
// when the file system does not say). Returns false to stop the listing.
using DirVisitor = std::function<bool(std::string_view name, unsigned char type)>;

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // stat(2) and lstat(2) of `path`: "stat <path>: ..." / "lstat <path>: ...".
  virtual base::Result<struct stat> Stat(const std::string& path) = 0;
  virtual base::Result<struct stat> Lstat(const std::string& path) = 0;
  // fstatat(2) of `name` in the directory open as `dirfd` (AT_FDCWD: the
  // working directory); `flags` may hold AT_SYMLINK_NOFOLLOW (then the
  // error reads "lstat <path>: ...", else "stat <path>: ..."). `path` is
  // the whole path, for errors.
  virtual base::Result<struct stat> StatAt(int dirfd, const char* name, const std::string& path, int flags) = 0;
  // fstat(2): "stat <path>: ...".
  virtual base::Result<struct stat> Fstat(int fd, const std::string& path) = 0;

  // open(2) of an existing `path` with O_CLOEXEC added to `flags` (which
  // must not hold O_CREAT); the descriptor.
  virtual base::Result<int> Open(const std::string& path, int flags, uint32_t mode) = 0;
  // openat(2) of `name` in the directory open as `dirfd`, as Open.
  virtual base::Result<int> OpenAt(int dirfd, const char* name, const std::string& path, int flags) = 0;
  // open(2) with O_CREAT and O_CLOEXEC added to `flags`: a new file gets
  // `mode` less the file-creation mask. "open <path>: ..." on failure.
  virtual base::Result<int> Create(const std::string& path, int flags, uint32_t mode) = 0;
  // A new regular file without a name in directory `dir` (open(2) with
  // O_TMPFILE), open for reading and writing, close-on-exec, with bits
  // `mode`: it vanishes when closed, unless Link gave it a name. Errors
  // read "open <path>: ...", `path` being the file it is to become;
  // EOPNOTSUPP, EISDIR or EINVAL mean that this file system or the kernel
  // cannot make one.
  virtual base::Result<int> OpenUnnamed(const std::string& dir, const std::string& path, uint32_t mode) = 0;
  // Gives the unnamed file `fd` the name `path` (linkat(2)); EEXIST when
  // the name is taken, EOPNOTSUPP when unnamed files cannot be given a name
  // in this process (no /proc). The error reads "link <path>: <reason>".
  virtual base::Error Link(int fd, const std::string& path) = 0;
  // One read of at most `size` bytes into `buf`; the count read, 0 at the
  // end. An interrupted read is retried here.
  virtual base::Result<size_t> Read(int fd, const std::string& path, char* buf, size_t size) = 0;
  // One write of at most `data.size()` bytes; the count written, which may
  // be short. An interrupted write is retried here.
  virtual base::Result<size_t> Write(int fd, const std::string& path, std::string_view data) = 0;
  // Copies at most `max` bytes from `in` to `out` at their current offsets;
  // the count copied, 0 at the end of `in`. Read errors name `src`, write
  // errors `dst`.
  virtual base::Result<size_t> Copy(int in, const std::string& src, int out, const std::string& dst,
                                    size_t max) = 0;
  // fchown(2); a negative ID leaves that side unchanged.
  virtual base::Error Chown(int fd, const std::string& path, int64_t uid, int64_t gid) = 0;
  // fchmod(2) with exactly `mode` (permission and special bits).
  virtual base::Error Chmod(int fd, const std::string& path, uint32_t mode) = 0;
  // Replaces the file status flags of `fd` (fcntl(2) F_SETFL) with `flags`
  // (O_APPEND, O_NONBLOCK, ...): "fcntl <path>: ...".
  virtual base::Error SetStatusFlags(int fd, const std::string& path, int flags) = 0;
  virtual base::Error Sync(int fd, const std::string& path) = 0;
  // ftruncate(2) to `size` bytes.
  virtual base::Error Truncate(int fd, const std::string& path, uint64_t size) = 0;
  // close(2); the descriptor is released even when this fails.
  virtual base::Error Close(int fd, const std::string& path) = 0;
  // rename(2) of `from` over `to`; the error names `to`.
  virtual base::Error Rename(const std::string& from, const std::string& to) = 0;
  // unlink(2); a missing file is an error with ENOENT.
  virtual base::Error Unlink(const std::string& path) = 0;
  // unlinkat(2) of `name` in the directory open as `dirfd`; `flags` may
  // hold AT_REMOVEDIR. The error reads "unlinkat <path>: ...".
  virtual base::Error RemoveAt(int dirfd, const char* name, const std::string& path, int flags) = 0;
  // mkdir(2) with `mode` less the file-creation mask; EEXIST when there is
  // anything at `path`.
  virtual base::Error MakeDir(const std::string& path, uint32_t mode) = 0;
  // The entries of the directory open as `fd`, from its start, without "."
  // and ".."; `fd` stays open and the caller's. A failure part-way (the
  // directory removed meanwhile, an I/O error) is returned after the
  // entries read until then: "readdir <path>: ...".
  virtual base::Error ReadDir(int fd, const std::string& path, const DirVisitor& visit) = 0;

  // Whether new files may still be made unnamed here (AtomicFile). Once
  // the kernel, a file system or a missing /proc refused one, the atomic
  // writer says so, and from then on makes every new file under a
  // temporary name instead of asking again for each file. Kept per object
  // and never forwarded by a wrapper: the process's own file system holds
  // the process's answer, and a test's injected refusal stays with its
  // wrapper.
  bool UnnamedFilesRefused() const { return unnamedRefused_.load(std::memory_order_relaxed); }
  void RefuseUnnamedFiles() { unnamedRefused_.store(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> unnamedRefused_{false};
};

// The operating system's files.
FileSystem& OSFileSystem();

// Writes all of `data` to `fd` through `fs`, write after write; a write
// that makes no progress fails with EIO ("write <path>: ...") rather than
// loop. Errors name `path`.
base::Error WriteAll(FileSystem& fs, int fd, const std::string& path, std::string_view data);

// Forwards every call to `target`.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}

  base::Result<struct stat> Stat(const std::string& path) override { return target_.Stat(path); }
  base::Result<struct stat> Lstat(const std::string& path) override { return target_.Lstat(path); }
  base::Result<struct stat> StatAt(int dirfd, const char* name, const std::string& path, int flags) override {
    return target_.StatAt(dirfd, name, path, flags);
  }
  base::Result<struct stat> Fstat(int fd, const std::string& path) override { return target_.Fstat(fd, path); }
  base::Result<int> Open(const std::string& path, int flags, uint32_t mode) override {
    return target_.Open(path, flags, mode);
  }
  base::Result<int> OpenAt(int dirfd, const char* name, const std::string& path, int flags) override {
    return target_.OpenAt(dirfd, name, path, flags);
  }
  base::Result<int> Create(const std::string& path, int flags, uint32_t mode) override {
    return target_.Create(path, flags, mode);
  }
  base::Result<int> OpenUnnamed(const std::string& dir, const std::string& path, uint32_t mode) override {
    return target_.OpenUnnamed(dir, path, mode);
  }
  base::Error Link(int fd, const std::string& path) override { return target_.Link(fd, path); }
  base::Result<size_t> Read(int fd, const std::string& path, char* buf, size_t size) override {
    return target_.Read(fd, path, buf, size);
  }
  base::Result<size_t> Write(int fd, const std::string& path, std::string_view data) override {
    return target_.Write(fd, path, data);
  }
  base::Result<size_t> Copy(int in, const std::string& src, int out, const std::string& dst, size_t max) override {
    return target_.Copy(in, src, out, dst, max);
  }
  base::Error Chown(int fd, const std::string& path, int64_t uid, int64_t gid) override {
    return target_.Chown(fd, path, uid, gid);
  }
  base::Error Chmod(int fd, const std::string& path, uint32_t mode) override { return target_.Chmod(fd, path, mode); }
  base::Error SetStatusFlags(int fd, const std::string& path, int flags) override {
    return target_.SetStatusFlags(fd, path, flags);
  }
  base::Error Sync(int fd, const std::string& path) override { return target_.Sync(fd, path); }
  base::Error Truncate(int fd, const std::string& path, uint64_t size) override {
    return target_.Truncate(fd, path, size);
  }
  base::Error Close(int fd, const std::string& path) override { return target_.Close(fd, path); }
  base::Error Rename(const std::string& from, const std::string& to) override { return target_.Rename(from, to); }
  base::Error Unlink(const std::string& path) override { return target_.Unlink(path); }
  base::Error RemoveAt(int dirfd, const char* name, const std::string& path, int flags) override {
    return target_.RemoveAt(dirfd, name, path, flags);
  }
  base::Error MakeDir(const std::string& path, uint32_t mode) override { return target_.MakeDir(path, mode); }
  base::Error ReadDir(int fd, const std::string& path, const DirVisitor& visit) override {
    return target_.ReadDir(fd, path, visit);
  }

 protected:
  FileSystem& target_;
};

// The faults tests need, over another file system.
//
// - `Fail(op, errno, part, after)`: every later call of `op` on a path
//   that contains `part` (any path when empty) fails with that errno, once
//   `after` such calls have gone through (a close still releases the
//   descriptor, as close(2) does). The path of an unnamed open is the file
//   it is to become; that of a link, its new name; that of a rename, its
//   destination. A listing that fails ends after the entries read until
//   then, as readdir(3) does for a directory removed meanwhile. Stat covers
//   stat, fstat and fstatat; Lstat, lstat and fstatat without following.
// - `LimitSpace(n)`: writes and copies together let `n` more bytes through;
//   the call that reaches the limit writes what fits (a short write), later
//   ones fail with ENOSPC — a disk that fills up.
// - `OnSpaceExhausted(hook)`: `hook` runs when the limit is first hit,
//   after that call has written what fits and before it returns (a test may
//   end the process there, to stand for a crash in the middle of a write).
// `Calls(op)` counts the calls of `op` made so far, failed ones included.
class FaultInjectingFileSystem : public FileSystemWrapper {
 public:
  enum class Op {
    kStat, kLstat, kOpen, kCreate, kOpenUnnamed, kRead, kWrite, kCopy, kChown, kChmod, kSync, kTruncate,
    kClose, kLink, kRename, kUnlink, kRemoveAt, kMakeDir, kReadDir, kSetStatusFlags,
  };
  static std::string_view Name(Op op);

  explicit FaultInjectingFileSystem(FileSystem& target = OSFileSystem()) : FileSystemWrapper(target) {}

  void Fail(Op op, int errnum, std::string part = "", int after = 0) VARNOK_EXCLUDES(mu_);
  void LimitSpace(size_t bytes) VARNOK_EXCLUDES(mu_);
  void OnSpaceExhausted(std::function<void()> hook) VARNOK_EXCLUDES(mu_);
  // Back to no faults; the counts stay.
  void Heal() VARNOK_EXCLUDES(mu_);
  int Calls(Op op) const VARNOK_EXCLUDES(mu_);

  base::Result<struct stat> Stat(const std::string& path) override;
  base::Result<struct stat> Lstat(const std::string& path) override;
  base::Result<struct stat> StatAt(int dirfd, const char* name, const std::string& path, int flags) override;
  base::Result<struct stat> Fstat(int fd, const std::string& path) override;
  base::Result<int> Open(const std::string& path, int flags, uint32_t mode) override;
  base::Result<int> OpenAt(int dirfd, const char* name, const std::string& path, int flags) override;
  base::Result<int> Create(const std::string& path, int flags, uint32_t mode) override;
  base::Result<int> OpenUnnamed(const std::string& dir, const std::string& path, uint32_t mode) override;
  base::Result<size_t> Read(int fd, const std::string& path, char* buf, size_t size) override;
  base::Result<size_t> Write(int fd, const std::string& path, std::string_view data) override;
  base::Result<size_t> Copy(int in, const std::string& src, int out, const std::string& dst, size_t max) override;
  base::Error Chown(int fd, const std::string& path, int64_t uid, int64_t gid) override;
  base::Error Chmod(int fd, const std::string& path, uint32_t mode) override;
  base::Error SetStatusFlags(int fd, const std::string& path, int flags) override;
  base::Error Sync(int fd, const std::string& path) override;
  base::Error Truncate(int fd, const std::string& path, uint64_t size) override;
  base::Error Close(int fd, const std::string& path) override;
  base::Error Link(int fd, const std::string& path) override;
  base::Error Rename(const std::string& from, const std::string& to) override;
  base::Error Unlink(const std::string& path) override;
  base::Error RemoveAt(int dirfd, const char* name, const std::string& path, int flags) override;
  base::Error MakeDir(const std::string& path, uint32_t mode) override;
  base::Error ReadDir(int fd, const std::string& path, const DirVisitor& visit) override;

 private:
  // Counts the call; the errno it must fail with, or 0.
  int enter(Op op, const std::string& path) VARNOK_EXCLUDES(mu_);
  // How many of `want` bytes may pass; `full` when not all of them.
  size_t allowance(size_t want, bool& full) VARNOK_EXCLUDES(mu_);
  // Runs the exhaustion hook, if any (without the lock: it may call back).
  void exhausted() VARNOK_EXCLUDES(mu_);

  mutable base::Mutex mu_;
  struct Failure {
    int errnum = 0;
    std::string part;
    int after = 0;  // matching calls still let through
  };
  std::map<Op, Failure> failing_ VARNOK_GUARDED_BY(mu_);
  std::map<Op, int> calls_ VARNOK_GUARDED_BY(mu_);
  bool limited_ VARNOK_GUARDED_BY(mu_) = false;
  size_t space_ VARNOK_GUARDED_BY(mu_) = 0;
  std::function<void()> onFull_ VARNOK_GUARDED_BY(mu_);
};

}  // namespace varnok::common
