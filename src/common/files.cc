#include "common/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <limits>
#include <vector>

#include "base/path.h"
#include "common/atomic_file.h"

namespace varnok::common {

using base::Error;
using base::Result;

namespace {

// A signed decimal integer in the form strconv.Atoi accepts: an optional
// sign and at least one digit, nothing else.
bool ParseDecimal(const std::string& text, int64_t& out) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || (s.front() == '-' && text.front() == '+')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Turns a resolved ID into the value the ownership change takes. IDs are
// 32-bit on this system: a number that does not fit would wrap to a
// different ID (4294967296 to 0, the superuser), so it is treated as a name
// and fails as unknown. A negative number means "leave unchanged".
bool FitsId(int64_t id) { return id <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max()); }

template <typename T>
T ToId(int64_t id) {
  return id < 0 ? static_cast<T>(-1) : static_cast<T>(id);
}

// Buffer size for the reentrant user and group database lookups.
size_t LookupBufferSize(int name) {
  long n = ::sysconf(name);
  return n > 0 ? static_cast<size_t>(n) : 16384;
}

// Removes `name` in directory `dirfd` (whose path is `dir`) and, when it is
// a directory, everything below it. Symbolic links are removed, never
// followed. ENOENT anywhere counts as already removed.
Error RemoveAt(FileSystem& fs, int dirfd, const std::string& dir, const std::string& name) {
  const std::string path = dir == "/" ? "/" + name : dir + "/" + name;
  Error unlinked = fs.RemoveAt(dirfd, name.c_str(), path, 0);
  if (!unlinked || unlinked.Errno() == ENOENT) return {};
  if (unlinked.Errno() != EISDIR && unlinked.Errno() != EPERM) return unlinked;

  auto fd = fs.OpenAt(dirfd, name.c_str(), path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (fd.error().Errno() == ENOENT) return {};
    // Not a directory after all: the unlink failure is the real one.
    if (fd.error().Errno() == ENOTDIR || fd.error().Errno() == ELOOP) return unlinked;
    return fd.error();
  }
  // Names are collected before removing, so the directory is not listed
  // while it changes.
  std::vector<std::string> names;
  Error first = fs.ReadDir(*fd, path, [&](std::string_view n, unsigned char) {
    names.emplace_back(n);
    return true;
  });
  for (const auto& child : names) {
    if (Error err = RemoveAt(fs, *fd, path, child); err && !first) first = err;
  }
  (void)fs.Close(*fd, path);
  if (first) return first;
  Error removed = fs.RemoveAt(dirfd, name.c_str(), path, AT_REMOVEDIR);
  if (!removed || removed.Errno() == ENOENT) return {};
  return removed;
}

}  // namespace

File::File(int fd, std::string path) : fs_(&OSFileSystem()), fd_(fd), path_(std::move(path)) {}

File::~File() {
  if (fd_ >= 0) (void)fs_->Close(fd_, path_);
}

File::File(File&& other) noexcept : fs_(other.fs_), fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) (void)fs_->Close(fd_, path_);
    fs_ = other.fs_;
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Error File::Write(std::string_view data) {
  if (fd_ < 0) return Error::Path("write", path_, EBADF);
  return WriteAll(*fs_, fd_, path_, data);
}

Error File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  return fs_->Close(fd, path_);
}

Result<int64_t> resolveUid(const std::string& owner) {
  if (owner.empty()) return static_cast<int64_t>(::getuid());
  int64_t id;
  if (ParseDecimal(owner, id) && FitsId(id)) return id;
  std::vector<char> buf(LookupBufferSize(_SC_GETPW_R_SIZE_MAX));
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int rc = ::getpwnam_r(owner.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (found != nullptr) return static_cast<int64_t>(found->pw_uid);
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
      return base::Err(Error("user: unknown user " + owner));
    }
    return base::Err(base::Errorf("user: lookup username {}: {}", owner, Error::FromErrno(rc)));
  }
}

Result<int64_t> resolveGid(const std::string& group) {
  if (group.empty()) return static_cast<int64_t>(::getgid());
  int64_t id;
  if (ParseDecimal(group, id) && FitsId(id)) return id;
  std::vector<char> buf(LookupBufferSize(_SC_GETGR_R_SIZE_MAX));
  for (;;) {
    struct group gr {};
    struct group* found = nullptr;
    int rc = ::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (found != nullptr) return static_cast<int64_t>(found->gr_gid);
    if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
      return base::Err(Error("group: unknown group " + group));
    }
    return base::Err(base::Errorf("group: lookup groupname {}: {}", group, Error::FromErrno(rc)));
  }
}

Result<File> CreateFile(FileSystem& fs, const std::string& path, uint32_t mode, const std::string& owner,
                        const std::string& group) {
  auto fd = fs.Create(path, O_WRONLY | O_TRUNC, mode);
  if (!fd) return base::Err(fd.error());
  File file(fs, *fd, path);
  if (owner.empty() && group.empty()) return file;

  auto gid = resolveGid(group);
  if (!gid) return base::Err(gid.error());  // `file` closes itself
  auto uid = resolveUid(owner);
  if (!uid) return base::Err(uid.error());
  // On the descriptor: the file opened, which is the one a symbolic link at
  // the path led to, and no other that took its name meanwhile.
  if (Error err = fs.Chown(*fd, path, *uid, *gid)) return base::Err(err);
  return file;
}

Result<File> CreateFile(const std::string& path, uint32_t mode, const std::string& owner, const std::string& group) {
  return CreateFile(OSFileSystem(), path, mode, owner, group);
}

Error CheckParentLinks(FileSystem& fs, const std::string& path) {
  const std::string clean = CleanPath(path);
  if (clean.empty() || clean.front() != '/') return {};
  const uid_t self = ::geteuid();
  for (size_t slash = clean.find('/', 1); slash != std::string::npos; slash = clean.find('/', slash + 1)) {
    const std::string dir = clean.substr(0, slash);
    auto st = fs.Lstat(dir);
    if (!st) return {};  // missing (made later) or unreadable: the operation itself says
    if (S_ISLNK(st->st_mode) && st->st_uid != 0 && st->st_uid != self) {
      return Error(fmt::format("{}: {} is a symbolic link of user {}: not followed", path, dir, st->st_uid),
                   Error::FromErrno(ELOOP));
    }
  }
  return {};
}

Error CopyFile(FileSystem& fs, const std::string& src, const std::string& dst, uint32_t mode,
               const std::string& owner, const std::string& group) {
  if (Error err = CheckParentLinks(fs, dst)) return err;
  // Names first: an unknown owner must not leave anything behind.
  const bool chown = !owner.empty() || !group.empty();
  int64_t uid = -1, gid = -1;
  if (chown) {
    auto g = resolveGid(group);
    if (!g) return g.error();
    auto u = resolveUid(owner);
    if (!u) return u.error();
    uid = *u;
    gid = *g;
  }
  const std::string source = CleanPath(src);
  auto in = fs.Open(source, O_RDONLY, 0);
  if (!in) return in.error();

  // Whatever is at the destination is replaced, never opened: a symbolic
  // link is replaced by the file (what it led to stays as it was), and so
  // is a FIFO or a device, which an open could wait on for ever. Only a
  // clear "nothing there" makes a new file; any other answer replaces.
  auto there = fs.Lstat(dst);
  const bool absent = !there && there.error().Errno() == ENOENT;
  Error err;
  if (auto out = AtomicFile::Create(fs, dst, mode,
                                    absent ? AtomicFile::Destination::kNew : AtomicFile::Destination::kExisting);
      !out) {
    err = Error::Path("open", dst, out.error().Errno());
  } else {
    constexpr size_t kChunk = 1 << 20;
    for (;;) {
      auto n = fs.Copy(*in, source, out->fd(), dst, kChunk);
      if (!n) err = n.error();
      if (!n || *n == 0) break;
    }
    if (!err) {
      if (chown) out->SetOwner(uid, gid);
      out->SetSync(!absent);
      err = out->Commit();
    }
  }
  if (Error cerr = fs.Close(*in, source); cerr && !err) err = cerr;
  return err;
}

Error CopyFile(const std::string& src, const std::string& dst, uint32_t mode, const std::string& owner,
               const std::string& group) {
  return CopyFile(OSFileSystem(), src, dst, mode, owner, group);
}

Error CreateDir(FileSystem& fs, const std::string& path) {
  auto st = fs.Stat(path);
  if (st) {
    if (S_ISDIR(st->st_mode)) return {};
    return Error("could not create directory " + path);
  }
  if (st.error().Errno() != ENOENT) return st.error();

  // Create each missing element from the top down.
  std::string clean = CleanPath(path);
  size_t pos = clean.front() == '/' ? 1 : 0;
  for (;;) {
    size_t slash = clean.find('/', pos);
    std::string prefix = clean.substr(0, slash);
    if (Error err = fs.MakeDir(prefix, 0700)) {
      if (err.Errno() != EEXIST) return err;
      auto pst = fs.Stat(prefix);
      if (!pst || !S_ISDIR(pst->st_mode)) return Error::Path("mkdir", prefix, ENOTDIR);
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  // Exactly 0700, whatever the mask took away; a failure here leaves the
  // directory usable by the agent, which is what matters.
  if (auto fd = fs.Open(clean, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK, 0)) {
    (void)fs.Chmod(*fd, clean, 0700);
    (void)fs.Close(*fd, clean);
  }
  return {};
}

Error CreateDir(const std::string& path) { return CreateDir(OSFileSystem(), path); }

Error RemoveFileOrEmptyDir(FileSystem& fs, const std::string& path) {
  if (Error err = CheckParentLinks(fs, path)) return err;
  Error err = fs.RemoveAt(AT_FDCWD, path.c_str(), path, 0);
  if (err.Errno() == EISDIR || err.Errno() == EPERM) {
    // Linux says EISDIR for a directory (and EPERM where unlinking one is
    // not allowed): a directory goes only when it is empty.
    Error dir = fs.RemoveAt(AT_FDCWD, path.c_str(), path, AT_REMOVEDIR);
    if (!dir || dir.Errno() != ENOTDIR) return dir;
  }
  return err;
}

Error RemoveDir(FileSystem& fs, const std::string& path) {
  std::string clean = CleanPath(path);
  auto fail = [&](const Error& cause) { return Error(fmt::format("error cleaning directory {} ({})", path, cause), cause); };

  size_t slash = clean.rfind('/');
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : clean.substr(0, slash));
  std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return fail(Error::Path("RemoveAll", clean, EINVAL));

  auto dirfd = fs.Open(parent, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0);
  if (!dirfd) {
    if (dirfd.error().Errno() == ENOENT) return {};  // nothing there to remove
    return fail(dirfd.error());
  }
  Error err = RemoveAt(fs, *dirfd, parent, name);
  (void)fs.Close(*dirfd, parent);
  return err ? fail(err) : Error();
}

Error RemoveDir(const std::string& path) { return RemoveDir(OSFileSystem(), path); }

std::string CleanPath(std::string_view path) { return base::CleanPath(path); }

base::Result<File> OpenForWritingWithMode(FileSystem& fs, const std::string& path, int flags, uint32_t mode) {
  // O_EXCL tells a file made here from one that was there. A file removed
  // between the two opens is created on the next round. O_NONBLOCK keeps a
  // FIFO without a reader from holding the open for ever (it fails with
  // ENXIO instead); it is taken off again, so that whoever writes to the
  // file (a script's output) is not handed a non-blocking descriptor.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto fd = fs.Create(path, O_WRONLY | O_EXCL | O_NONBLOCK | flags, mode);
    if (fd) {
      File file(fs, *fd, path);
      if (Error err = fs.Chmod(*fd, path, mode)) return base::Err(err);
      if (Error err = fs.SetStatusFlags(*fd, path, flags & O_APPEND)) return base::Err(err);
      return file;
    }
    if (fd.error().Errno() != EEXIST) return base::Err(fd.error());
    fd = fs.Open(path, O_WRONLY | O_NONBLOCK | flags, 0);
    if (fd) {
      File file(fs, *fd, path);
      if (Error err = fs.SetStatusFlags(*fd, path, flags & O_APPEND)) return base::Err(err);
      return file;
    }
    if (fd.error().Errno() != ENOENT) return base::Err(fd.error());
  }
  return base::Err(base::Error::Path("open", path, ENOENT));
}

base::Result<File> OpenForWritingWithMode(const std::string& path, int flags, uint32_t mode) {
  return OpenForWritingWithMode(OSFileSystem(), path, flags, mode);
}

}  // namespace varnok::common
