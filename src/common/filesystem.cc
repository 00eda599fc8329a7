/*
 * Carries out file operations with Linux system calls and offers a second implementation that can
 * refuse chosen calls or act like a disk that fills up. Both report failures in the same form, an
 * operation word, the path the caller named and an errno, so callers cannot tell an injected
 * failure from a real one by its shape. In the injecting implementation an operation first passes
 * through enter, which counts it and may refuse it, and is otherwise forwarded to target_; Write
 * and Copy also draw on a shared byte budget. That bookkeeping sits behind one mutex, which is
 * released before the target is called, so slow input and output does not hold it.
 */
#include "common/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace varnok::common {

using base::Error;
using base::Result;

namespace {

// The methods taking a descriptor or a directory descriptor use their path argument for error
// texts only; the kernel never sees it. A caller can therefore fill a temporary file and still
// have errors name the destination.
class OsFileSystem final : public FileSystem {
 public:
  Result<struct stat> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::Err(Error::Path("stat", path, errno));
    return st;
  }

  Result<struct stat> Lstat(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return base::Err(Error::Path("lstat", path, errno));
    return st;
  }

  Result<struct stat> StatAt(int dirfd, const char* name, const std::string& path, int flags) override {
    struct stat st {};
    if (::fstatat(dirfd, name, &st, flags) != 0) {
      // The operation word follows the flag, so the text matches what Stat or Lstat would report
      // for the same question.
      return base::Err(Error::Path((flags & AT_SYMLINK_NOFOLLOW) ? "lstat" : "stat", path, errno));
    }
    return st;
  }

  Result<struct stat> Fstat(int fd, const std::string& path) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::Err(Error::Path("stat", path, errno));
    return st;
  }

  Result<int> Open(const std::string& path, int flags, uint32_t mode) override {
    for (;;) {
      // Close-on-exec is set by the open itself, since setting it afterwards would leave a moment
      // in which another thread's fork and exec could inherit the descriptor.
      int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
      if (fd >= 0) return fd;
      if (errno != EINTR) return base::Err(Error::Path("open", path, errno));
    }
  }

  Result<int> OpenAt(int dirfd, const char* name, const std::string& path, int flags) override {
    for (;;) {
      int fd = ::openat(dirfd, name, flags | O_CLOEXEC);
      if (fd >= 0) return fd;
      if (errno != EINTR) return base::Err(Error::Path("open", path, errno));
    }
  }

  Result<int> Create(const std::string& path, int flags, uint32_t mode) override {
    return Open(path, flags | O_CREAT, mode);
  }

  Result<int> OpenUnnamed(const std::string& dir, const std::string& path, uint32_t mode) override {
    for (;;) {
      // O_TMPFILE takes the directory, not a file name, and requires write access. O_EXCL is left
      // out because it would forbid giving the file a name later, which Link does. The error names
      // the path the file is meant for rather than the directory.
      int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, static_cast<mode_t>(mode));
      if (fd >= 0) return fd;
      if (errno != EINTR) return base::Err(Error::Path("open", path, errno));
    }
  }

  // Through the descriptor's entry in /proc, which needs no capability
  // (AT_EMPTY_PATH needs CAP_DAC_READ_SEARCH). Without /proc the entry is
  // missing and linkat says ENOENT, as it does for a directory removed
  // meanwhile; /proc itself tells the two apart.
  Error Link(int fd, const std::string& path) override {
    // The longest text is 14 characters of prefix and 11 for an int with its sign, 26 bytes with
    // the terminator, so 40 never truncates.
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    // The /proc entry is a symbolic link, and AT_SYMLINK_FOLLOW makes linkat name the open file
    // behind it instead of the link itself. linkat does not replace an existing name: it fails
    // with EEXIST, which tells the caller that the destination has appeared.
    if (::linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
    // Saved first, because the access call below may overwrite errno.
    int e = errno;
    if (e == ENOENT && ::access("/proc/self/fd", X_OK) != 0) e = EOPNOTSUPP;
    return Error::Path("link", path, e);
  }

  Result<size_t> Read(int fd, const std::string& path, char* buf, size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd, buf, size);
      // Zero means the end of the file, not an error; fewer bytes than asked for are also a normal
      // result.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Err(Error::Path("read", path, errno));
    }
  }

  Result<size_t> Write(int fd, const std::string& path, std::string_view data) override {
    for (;;) {
      ssize_t n = ::write(fd, data.data(), data.size());
      // A short count is passed on as it is. WriteAll is the loop for callers that need everything
      // written.
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Err(Error::Path("write", path, errno));
    }
  }

  // The kernel's in-place copy first, then sendfile, then a read and a
  // write. A fast path that refuses (another file system, a pipe, an old
  // kernel) or fails hands over to the next one; the plain read and write
  // then report the real error with the right file's name. A full disk is
  // therefore always reported as "write <dst>: no space left on device".
  Result<size_t> Copy(int in, const std::string& src, int out, const std::string& dst, size_t max) override {
    for (;;) {
      // Null offsets make the kernel use and advance the descriptors' own positions. Repeated
      // calls therefore continue where the last one stopped, and a fallback below starts at the
      // right place after a refusal that moved nothing.
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, max, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) break;
    }
    for (;;) {
      ssize_t n = ::sendfile(out, in, nullptr, max);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) break;
    }
    // At most 64 KiB move per call on this path, so a request for 1 MiB returns 65536 or less and
    // the caller has to keep calling until it gets 0.
    std::vector<char> buf(std::min<size_t>(max, 64 * 1024));
    ssize_t n;
    do {
      n = ::read(in, buf.data(), buf.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Err(Error::Path("read", src, errno));
    size_t done = 0;
    // The read has already advanced the input, so a short write must be finished here or the
    // remaining bytes would be skipped. With 65536 bytes read and 40000 accepted, the next round
    // offers the 25536 from offset 40000. At the end of the input n is 0, the loop is skipped and
    // 0 is returned.
    while (done < static_cast<size_t>(n)) {
      auto w = Write(out, dst, std::string_view(buf.data() + done, static_cast<size_t>(n) - done));
      if (!w) return base::Err(w.error());
      done += *w;
    }
    return done;
  }

  Error Chown(int fd, const std::string& path, int64_t uid, int64_t gid) override {
    // An ID of -1 tells fchown to leave that half unchanged, so uid -1 with gid 100 changes the
    // group alone.
    const uid_t u = uid < 0 ? static_cast<uid_t>(-1) : static_cast<uid_t>(uid);
    const gid_t g = gid < 0 ? static_cast<gid_t>(-1) : static_cast<gid_t>(gid);
    while (::fchown(fd, u, g) != 0) {
      if (errno != EINTR) return Error::Path("chown", path, errno);
    }
    return {};
  }

  Error Chmod(int fd, const std::string& path, uint32_t mode) override {
    // Unlike the mode given to open or mkdir, this one is not reduced by the file-creation mask,
    // so callers that need exact bits set them here after creating the file.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return Error::Path("chmod", path, errno);
    return {};
  }

  Error SetStatusFlags(int fd, const std::string& path, int flags) override {
    // F_SETFL replaces the whole set of changeable flags rather than adding to it: passing 0
    // clears O_NONBLOCK and O_APPEND alike. A caller that wants to keep O_APPEND must pass it
    // again, as OpenForWritingWithMode does.
    if (::fcntl(fd, F_SETFL, flags) != 0) return Error::Path("fcntl", path, errno);
    return {};
  }

  Error Sync(int fd, const std::string& path) override {
    while (::fsync(fd) != 0) {
      if (errno != EINTR) return Error::Path("sync", path, errno);
    }
    return {};
  }

  Error Truncate(int fd, const std::string& path, uint64_t size) override {
    // The descriptor's position does not move, so after cutting a file to 0 a write still lands at
    // the old offset unless the file is in append mode.
    while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return Error::Path("truncate", path, errno);
    }
    return {};
  }

  // Linux releases the descriptor even when close fails, so it is never
  // retried (a retry could close a descriptor another thread just got).
  Error Close(int fd, const std::string& path) override {
    // An interrupted close counts as success, since the descriptor is already gone and there is
    // nothing for the caller to repeat.
    if (::close(fd) != 0 && errno != EINTR) return Error::Path("close", path, errno);
    return {};
  }

  Error Rename(const std::string& from, const std::string& to) override {
    // The error names the target, because the source may be a temporary name the caller's user has
    // never heard of.
    if (::rename(from.c_str(), to.c_str()) != 0) return Error::Path("rename", to, errno);
    return {};
  }

  Error Unlink(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return Error::Path("unlink", path, errno);
    return {};
  }

  Error RemoveAt(int dirfd, const char* name, const std::string& path, int flags) override {
    // With flags 0 this removes anything but a directory; AT_REMOVEDIR removes an empty directory
    // and nothing else. The errno is passed on unchanged because callers in files.cc choose their
    // next step by EISDIR, EPERM and ENOTDIR.
    if (::unlinkat(dirfd, name, flags) != 0) return Error::Path("unlinkat", path, errno);
    return {};
  }

  Error MakeDir(const std::string& path, uint32_t mode) override {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return Error::Path("mkdir", path, errno);
    return {};
  }

  // Through a descriptor of its own, so that the caller's stays open and
  // at its offset; read from the start.
  Error ReadDir(int fd, const std::string& path, const DirVisitor& visit) override {
    // Opening "." makes an independent open directory. A dup would share the read position with
    // the caller's descriptor and move it. Once fdopendir succeeds the stream owns this
    // descriptor, and closedir releases it.
    int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return Error::Path("readdir", path, errno);
    DIR* d = ::fdopendir(own);
    if (d == nullptr) {
      const int e = errno;
      ::close(own);
      return Error::Path("readdir", path, e);
    }
    Error err;
    for (;;) {
      // readdir returns null both at the end and on failure, and errno alone tells them apart, so
      // it must be cleared before each call; the visitor may have left a value in it.
      errno = 0;
      dirent* ent = ::readdir(d);
      if (ent == nullptr) {
        if (errno != 0) err = Error::Path("readdir", path, errno);
        break;
      }
      // The view points into the stream's entry and may be overwritten by the next readdir, so a
      // visitor that keeps names must copy them.
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      // A visitor that returns false ends the listing early without an error. The type passed to
      // it may be DT_UNKNOWN on file systems that do not record it.
      if (!visit(name, ent->d_type)) break;
    }
    ::closedir(d);
    return err;
  }
};

}  // namespace

// Offers the unwritten rest until nothing is left: if 4 of 10 bytes are taken, the next call gets
// the other 6. Empty data succeeds without any call. After a failure the bytes already accepted
// stay in the file.
base::Error WriteAll(FileSystem& fs, int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    auto n = fs.Write(fd, path, data);
    if (!n) return n.error();
    if (*n == 0) return Error::Path("write", path, EIO);  // no progress: never loop on it
    data.remove_prefix(*n);
  }
  return {};
}

FileSystem& OSFileSystem() {
  // Built on first use, with initialisation that is safe between threads, and shared by the whole
  // process; the overloads in files.cc without a FileSystem argument use this object.
  static OsFileSystem fs;
  return fs;
}

std::string_view FaultInjectingFileSystem::Name(Op op) {
  switch (op) {
    case Op::kStat: return "stat";
    case Op::kLstat: return "lstat";
    case Op::kOpen: return "open";
    case Op::kCreate: return "create";
    case Op::kOpenUnnamed: return "open unnamed";
    case Op::kRead: return "read";
    case Op::kWrite: return "write";
    case Op::kCopy: return "copy";
    case Op::kChown: return "chown";
    case Op::kChmod: return "chmod";
    case Op::kSync: return "sync";
    case Op::kTruncate: return "truncate";
    case Op::kClose: return "close";
    case Op::kLink: return "link";
    case Op::kRename: return "rename";
    case Op::kUnlink: return "unlink";
    case Op::kRemoveAt: return "remove at";
    case Op::kMakeDir: return "make directory";
    case Op::kReadDir: return "read directory";
    case Op::kSetStatusFlags: return "set status flags";
  }
  return "?";
}

void FaultInjectingFileSystem::Fail(Op op, int errnum, std::string part, int after) {
  base::MutexLock lock(mu_);
  // Each operation holds one failure: a second Fail for it replaces the first, including its path
  // part and remaining count. An empty part matches every path.
  failing_[op] = Failure{errnum, std::move(part), after};
}

void FaultInjectingFileSystem::LimitSpace(size_t bytes) {
  base::MutexLock lock(mu_);
  limited_ = true;
  // The budget is one total for all files, spent by Write and Copy. Removing or truncating a file
  // gives nothing back.
  space_ = bytes;
}

void FaultInjectingFileSystem::OnSpaceExhausted(std::function<void()> hook) {
  base::MutexLock lock(mu_);
  onFull_ = std::move(hook);
}

void FaultInjectingFileSystem::Heal() {
  base::MutexLock lock(mu_);
  // The call counts are kept, so Calls still includes what happened before healing.
  failing_.clear();
  limited_ = false;
  onFull_ = nullptr;
}

int FaultInjectingFileSystem::Calls(Op op) const {
  base::MutexLock lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

int FaultInjectingFileSystem::enter(Op op, const std::string& path) {
  base::MutexLock lock(mu_);
  // Counted before the failure is looked up, so refused calls show up in Calls too.
  ++calls_[op];
  auto it = failing_.find(op);
  if (it == failing_.end()) return 0;
  Failure& f = it->second;
  if (path.find(f.part) == std::string::npos) return 0;
  // Matching calls are let through until the count is used up, and calls on other paths do not
  // touch it. With after 2, the first and second matching calls pass, and the third and later ones
  // fail until Heal or a new Fail.
  if (f.after > 0) {
    --f.after;
    return 0;
  }
  return f.errnum;
}

size_t FaultInjectingFileSystem::allowance(size_t want, bool& full) {
  base::MutexLock lock(mu_);
  // Leaves full untouched when there is no limit, so callers must set it to false beforehand.
  if (!limited_) return want;
  // Taken from the budget under the lock, before the data moves, so two threads cannot spend the
  // same bytes. With 10 left, a request for 4 gets 4; a following one for 8 gets the last 6 and
  // sets full.
  const size_t allowed = std::min(want, space_);
  space_ -= allowed;
  full = allowed < want;
  return allowed;
}

void FaultInjectingFileSystem::exhausted() {
  std::function<void()> hook;
  {
    base::MutexLock lock(mu_);
    // The hook is copied under the lock and run without it, so it may call Heal or LimitSpace on
    // this object. The copy also keeps it alive when Heal clears onFull_ while it runs.
    hook = onFull_;
  }
  if (hook) hook();
}

Result<struct stat> FaultInjectingFileSystem::Stat(const std::string& path) {
  if (int e = enter(Op::kStat, path)) return base::Err(Error::Path("stat", path, e));
  return target_.Stat(path);
}

Result<struct stat> FaultInjectingFileSystem::Lstat(const std::string& path) {
  if (int e = enter(Op::kLstat, path)) return base::Err(Error::Path("lstat", path, e));
  return target_.Lstat(path);
}

Result<struct stat> FaultInjectingFileSystem::StatAt(int dirfd, const char* name, const std::string& path,
                                                     int flags) {
  // Shares its counter and failure with Stat or Lstat, depending on whether links are followed.
  const bool follow = (flags & AT_SYMLINK_NOFOLLOW) == 0;
  if (int e = enter(follow ? Op::kStat : Op::kLstat, path)) {
    return base::Err(Error::Path(follow ? "stat" : "lstat", path, e));
  }
  return target_.StatAt(dirfd, name, path, flags);
}

Result<struct stat> FaultInjectingFileSystem::Fstat(int fd, const std::string& path) {
  // Counted as a stat as well; only the path part of a failure can separate it from Stat.
  if (int e = enter(Op::kStat, path)) return base::Err(Error::Path("stat", path, e));
  return target_.Fstat(fd, path);
}

Result<int> FaultInjectingFileSystem::Open(const std::string& path, int flags, uint32_t mode) {
  if (int e = enter(Op::kOpen, path)) return base::Err(Error::Path("open", path, e));
  return target_.Open(path, flags, mode);
}

Result<int> FaultInjectingFileSystem::OpenAt(int dirfd, const char* name, const std::string& path, int flags) {
  if (int e = enter(Op::kOpen, path)) return base::Err(Error::Path("open", path, e));
  return target_.OpenAt(dirfd, name, path, flags);
}

Result<int> FaultInjectingFileSystem::Create(const std::string& path, int flags, uint32_t mode) {
  // Creating has its own counter and failure, apart from Open, though the error still says "open"
  // as the real one does.
  if (int e = enter(Op::kCreate, path)) return base::Err(Error::Path("open", path, e));
  return target_.Create(path, flags, mode);
}

Result<size_t> FaultInjectingFileSystem::Read(int fd, const std::string& path, char* buf, size_t size) {
  if (int e = enter(Op::kRead, path)) return base::Err(Error::Path("read", path, e));
  return target_.Read(fd, path, buf, size);
}

Result<int> FaultInjectingFileSystem::OpenUnnamed(const std::string& dir, const std::string& path, uint32_t mode) {
  if (int e = enter(Op::kOpenUnnamed, path)) return base::Err(Error::Path("open", path, e));
  return target_.OpenUnnamed(dir, path, mode);
}

Result<size_t> FaultInjectingFileSystem::Write(int fd, const std::string& path, std::string_view data) {
  if (int e = enter(Op::kWrite, path)) return base::Err(Error::Path("write", path, e));
  bool full = false;
  const size_t n = allowance(data.size(), full);
  // A request that fits only in part is written in part, as on a real full disk. With 6 bytes
  // left, WriteAll of 8 first gets 6 back, then offers the last 2, gets no allowance and receives
  // ENOSPC. The hook runs both times, and one that calls Heal the first time lets the second write
  // through.
  Result<size_t> written = n > 0 ? target_.Write(fd, path, data.substr(0, n)) : Result<size_t>(0);
  if (full) exhausted();
  if (n == 0 && full) return base::Err(Error::Path("write", path, ENOSPC));
  return written;
}

Result<size_t> FaultInjectingFileSystem::Copy(int in, const std::string& src, int out, const std::string& dst,
                                              size_t max) {
  // Matched against the destination and reported as a write, so a failure set for the source path
  // has no effect here.
  if (int e = enter(Op::kCopy, dst)) return base::Err(Error::Path("write", dst, e));
  bool full = false;
  const size_t n = allowance(max, full);
  Result<size_t> copied = n > 0 ? target_.Copy(in, src, out, dst, n) : Result<size_t>(0);
  // What the target did not copy (the end of the input) is given back.
  const size_t used = copied ? *copied : 0;
  // Example: 100 bytes of space, a request for 1 MiB and 30 bytes of input left. The allowance is
  // 100 and full is set, but 30 are copied, so 70 return to the budget and full is cleared: the
  // input ended, not the space.
  if (used < n) {
    base::MutexLock lock(mu_);
    // Checked again because Heal may have lifted the limit during the copy.
    if (limited_) space_ += n - used;
    full = false;
  }
  if (full) exhausted();
  if (n == 0 && full) return base::Err(Error::Path("write", dst, ENOSPC));
  return copied;
}

Error FaultInjectingFileSystem::Chown(int fd, const std::string& path, int64_t uid, int64_t gid) {
  if (int e = enter(Op::kChown, path)) return Error::Path("chown", path, e);
  return target_.Chown(fd, path, uid, gid);
}

Error FaultInjectingFileSystem::Chmod(int fd, const std::string& path, uint32_t mode) {
  if (int e = enter(Op::kChmod, path)) return Error::Path("chmod", path, e);
  return target_.Chmod(fd, path, mode);
}

Error FaultInjectingFileSystem::SetStatusFlags(int fd, const std::string& path, int flags) {
  if (int e = enter(Op::kSetStatusFlags, path)) return Error::Path("fcntl", path, e);
  return target_.SetStatusFlags(fd, path, flags);
}

Error FaultInjectingFileSystem::Sync(int fd, const std::string& path) {
  if (int e = enter(Op::kSync, path)) return Error::Path("sync", path, e);
  return target_.Sync(fd, path);
}

Error FaultInjectingFileSystem::Truncate(int fd, const std::string& path, uint64_t size) {
  if (int e = enter(Op::kTruncate, path)) return Error::Path("truncate", path, e);
  return target_.Truncate(fd, path, size);
}

Error FaultInjectingFileSystem::Close(int fd, const std::string& path) {
  // The descriptor is really closed even when a failure is injected, matching the rule that a
  // failed close still releases it; otherwise each injected failure would leak one.
  if (int e = enter(Op::kClose, path)) {
    (void)target_.Close(fd, path);
    return Error::Path("close", path, e);
  }
  return target_.Close(fd, path);
}

Error FaultInjectingFileSystem::Link(int fd, const std::string& path) {
  if (int e = enter(Op::kLink, path)) return Error::Path("link", path, e);
  return target_.Link(fd, path);
}

Error FaultInjectingFileSystem::Rename(const std::string& from, const std::string& to) {
  // Matched against the new name, so a part found only in the temporary name never triggers.
  if (int e = enter(Op::kRename, to)) return Error::Path("rename", to, e);
  return target_.Rename(from, to);
}

Error FaultInjectingFileSystem::Unlink(const std::string& path) {
  if (int e = enter(Op::kUnlink, path)) return Error::Path("unlink", path, e);
  return target_.Unlink(path);
}

Error FaultInjectingFileSystem::RemoveAt(int dirfd, const char* name, const std::string& path, int flags) {
  // Covers files and directories alike. Removing an empty directory through RemoveFileOrEmptyDir
  // usually makes two calls, the unlink and then the directory removal, and both count towards
  // after.
  if (int e = enter(Op::kRemoveAt, path)) return Error::Path("unlinkat", path, e);
  return target_.RemoveAt(dirfd, name, path, flags);
}

Error FaultInjectingFileSystem::MakeDir(const std::string& path, uint32_t mode) {
  // CreateDir makes one call per path element. For /a/b/c, a part of "/a/b" matches the second and
  // third calls, and after 1 picks the third.
  if (int e = enter(Op::kMakeDir, path)) return Error::Path("mkdir", path, e);
  return target_.MakeDir(path, mode);
}

// The listing's failure comes after the first entry, as a directory
// removed in the middle of a listing ends it.
Error FaultInjectingFileSystem::ReadDir(int fd, const std::string& path, const DirVisitor& visit) {
  // The real listing still runs when a failure is due, but its own result is dropped in favour of
  // the injected error. The visitor sees one entry at most, and none in an empty directory.
  // RemoveAt in files.cc then still removes the child it collected, but keeps the directory and
  // returns the listing's error.
  const int e = enter(Op::kReadDir, path);
  if (e == 0) return target_.ReadDir(fd, path, visit);
  bool first = true;
  (void)target_.ReadDir(fd, path, [&](std::string_view name, unsigned char type) {
    if (!first) return false;
    first = false;
    return visit(name, type);
  });
  return Error::Path("readdir", path, e);
}

}  // namespace varnok::common
