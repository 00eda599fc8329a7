// The data path's seam to the operating system's files.
//
// Placement (files.h) and the atomic writer (atomic_file.h) do every open,
// write, copy, ownership and mode change, flush, close, link, rename and
// unlink through a `FileSystem`, so that tests can make any of those calls fail
// — a disk that fills up in the middle of a write, a flush that fails, a
// rename that is refused — without a real broken disk. `OSFileSystem()` is
// the process's own; `FileSystemWrapper` forwards every call to another
// file system, so a test wrapper overrides only what it needs;
// `FaultInjectingFileSystem` is that wrapper for the usual faults.
//
// Calls that work on a descriptor take the path the caller wants named in
// errors; every error reads "<op> <path>: <reason>" and carries the errno.
// Every descriptor opened here is close-on-exec.
//
// Threads: OSFileSystem holds no state but the unnamed-file answer (an
// atomic flag) and is safe from any thread; so is FaultInjectingFileSystem
// (it locks its own settings).
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnok::common {

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // open(2) of `path` with O_CLOEXEC added to `flags`; the descriptor.
  virtual base::Result<int> Open(const std::string& path, int flags, uint32_t mode) = 0;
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
  virtual base::Error Sync(int fd, const std::string& path) = 0;
  // close(2); the descriptor is released even when this fails.
  virtual base::Error Close(int fd, const std::string& path) = 0;
  // rename(2) of `from` over `to`; the error names `to`.
  virtual base::Error Rename(const std::string& from, const std::string& to) = 0;
  // unlink(2); a missing file is an error with ENOENT.
  virtual base::Error Unlink(const std::string& path) = 0;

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

// Forwards every call to `target`.
class FileSystemWrapper : public FileSystem {
 public:
  explicit FileSystemWrapper(FileSystem& target) : target_(target) {}

  base::Result<int> Open(const std::string& path, int flags, uint32_t mode) override {
    return target_.Open(path, flags, mode);
  }
  base::Result<int> OpenUnnamed(const std::string& dir, const std::string& path, uint32_t mode) override {
    return target_.OpenUnnamed(dir, path, mode);
  }
  base::Error Link(int fd, const std::string& path) override { return target_.Link(fd, path); }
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
  base::Error Sync(int fd, const std::string& path) override { return target_.Sync(fd, path); }
  base::Error Close(int fd, const std::string& path) override { return target_.Close(fd, path); }
  base::Error Rename(const std::string& from, const std::string& to) override { return target_.Rename(from, to); }
  base::Error Unlink(const std::string& path) override { return target_.Unlink(path); }

 protected:
  FileSystem& target_;
};

// The faults tests need, over another file system.
//
// - `Fail(op, errno, part)`: every later call of `op` on a path that
//   contains `part` (any path when empty) fails with that errno (a close
//   still releases the descriptor, as close(2) does). The path of an
//   unnamed open is the file it is to become; that of a link, its new name.
// - `LimitSpace(n)`: writes and copies together let `n` more bytes through;
//   the call that reaches the limit writes what fits (a short write), later
//   ones fail with ENOSPC — a disk that fills up.
// - `OnSpaceExhausted(hook)`: `hook` runs when the limit is first hit,
//   after that call has written what fits and before it returns (a test may
//   end the process there, to stand for a crash in the middle of a write).
// `Calls(op)` counts the calls of `op` made so far, failed ones included.
class FaultInjectingFileSystem : public FileSystemWrapper {
 public:
  enum class Op { kOpen, kOpenUnnamed, kWrite, kCopy, kChown, kChmod, kSync, kClose, kLink, kRename, kUnlink };
  static std::string_view Name(Op op);

  explicit FaultInjectingFileSystem(FileSystem& target = OSFileSystem()) : FileSystemWrapper(target) {}

  void Fail(Op op, int errnum, std::string part = "");
  void LimitSpace(size_t bytes);
  void OnSpaceExhausted(std::function<void()> hook);
  // Back to no faults; the counts stay.
  void Heal();
  int Calls(Op op) const;

  base::Result<int> Open(const std::string& path, int flags, uint32_t mode) override;
  base::Result<int> OpenUnnamed(const std::string& dir, const std::string& path, uint32_t mode) override;
  base::Result<size_t> Write(int fd, const std::string& path, std::string_view data) override;
  base::Result<size_t> Copy(int in, const std::string& src, int out, const std::string& dst, size_t max) override;
  base::Error Chown(int fd, const std::string& path, int64_t uid, int64_t gid) override;
  base::Error Chmod(int fd, const std::string& path, uint32_t mode) override;
  base::Error Sync(int fd, const std::string& path) override;
  base::Error Close(int fd, const std::string& path) override;
  base::Error Link(int fd, const std::string& path) override;
  base::Error Rename(const std::string& from, const std::string& to) override;
  base::Error Unlink(const std::string& path) override;

 private:
  // Counts the call; the errno it must fail with, or 0.
  int enter(Op op, const std::string& path);
  // How many of `want` bytes may pass; `full` when not all of them.
  size_t allowance(size_t want, bool& full);
  // Runs the exhaustion hook, if any.
  void exhausted();

  mutable std::mutex mu_;
  std::map<Op, std::pair<int, std::string>> failing_;
  std::map<Op, int> calls_;
  bool limited_ = false;
  size_t space_ = 0;
  std::function<void()> onFull_;
};

}  // namespace varnok::common
