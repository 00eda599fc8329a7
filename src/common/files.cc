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

#include "common/atomic_file.h"

namespace varnok::common {

using base::Error;
using base::Result;

namespace {

void CloseQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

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

// Where a placement at `path` lands: symbolic links at the path are
// followed (at most 40, as the kernel does) to the file they lead to, which
// may not exist yet. `type` is that file's type bits, 0 when it is not
// there.
std::string placementTarget(const std::string& path, mode_t& type) {
  std::string p = path;
  type = 0;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return p;
    if (!S_ISLNK(st.st_mode)) {
      type = st.st_mode & S_IFMT;
      return p;
    }
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) return p;
    target.resize(static_cast<size_t>(n));
    if (target.front() != '/') {
      size_t slash = p.rfind('/');
      target = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + target;
    }
    p = CleanPath(target);
  }
  return p;
}

// Copies what is left of `in` into the existing file `target`.
Error copyInPlace(FileSystem& fs, int in, const std::string& src, const std::string& target, const std::string& dst) {
  auto out = fs.Open(target, O_WRONLY | O_TRUNC, 0);
  if (!out) return out.error();
  Error err;
  for (;;) {
    auto n = fs.Copy(in, src, *out, dst, 1 << 20);
    if (!n) err = n.error();
    if (!n || *n == 0) break;
  }
  if (Error cerr = fs.Close(*out, dst); cerr && !err) err = cerr;
  return err;
}

// Removes `name` in directory `dirfd` (whose path is `dir`) and, when it is
// a directory, everything below it. Symbolic links are removed, never
// followed. ENOENT anywhere counts as already removed.
Error RemoveAt(int dirfd, const std::string& dir, const std::string& name) {
  std::string path = dir == "/" ? "/" + name : dir + "/" + name;
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  int unlink_err = errno;
  if (unlink_err != EISDIR && unlink_err != EPERM) return Error::Path("unlinkat", path, unlink_err);

  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    // Not a directory after all: the unlink failure is the real one.
    if (errno == ENOTDIR || errno == ELOOP) return Error::Path("unlinkat", path, unlink_err);
    return Error::Path("open", path, errno);
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return Error::Path("fdopendir", path, e);
  }
  // Names are collected before removing, so the directory stream is not
  // read while it changes.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  if (errno != 0) {
    int e = errno;
    ::closedir(d);
    return Error::Path("readdirent", path, e);
  }
  Error first;
  for (const auto& child : names) {
    if (Error err = RemoveAt(::dirfd(d), path, child); err && !first) first = err;
  }
  ::closedir(d);
  if (first) return first;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return Error::Path("unlinkat", path, errno);
}

}  // namespace

File::~File() { CloseQuietly(fd_); }

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    CloseQuietly(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Error File::Write(std::string_view data) {
  if (fd_ < 0) return Error::Path("write", path_, EBADF);
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Path("write", path_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close fails, so it is never
  // retried (a retry could close a descriptor another thread just got).
  if (::close(fd) != 0 && errno != EINTR) return Error::Path("close", path_, errno);
  return {};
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

Result<File> CreateFile(const std::string& path, uint32_t mode, const std::string& owner,
                        const std::string& group) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return base::Err(Error::Path("open", path, errno));
  File file(fd, path);
  if (owner.empty() && group.empty()) return file;

  auto gid = resolveGid(group);
  if (!gid) return base::Err(gid.error());  // `file` closes itself
  auto uid = resolveUid(owner);
  if (!uid) return base::Err(uid.error());
  while (::chown(path.c_str(), ToId<uid_t>(*uid), ToId<gid_t>(*gid)) != 0) {
    if (errno != EINTR) return base::Err(Error::Path("chown", path, errno));
  }
  return file;
}

Error CopyFile(FileSystem& fs, const std::string& src, const std::string& dst, uint32_t mode,
               const std::string& owner, const std::string& group) {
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

  mode_t type = 0;
  const std::string target = placementTarget(dst, type);
  Error err;
  if (type != 0 && !S_ISREG(type) && !S_ISDIR(type)) {
    // A device or a FIFO: written into, as there is no content to keep and
    // a regular file must not take its place.
    err = copyInPlace(fs, *in, source, target, dst);
  } else if (auto out = AtomicFile::Create(fs, target, mode,
                                           type == 0 ? AtomicFile::Destination::kNew
                                                     : AtomicFile::Destination::kExisting);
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
      out->SetSync(type != 0);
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

Error CreateDir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Error("could not create directory " + path);
  }
  if (errno != ENOENT) return Error::Path("stat", path, errno);

  // Create each missing element from the top down.
  std::string clean = CleanPath(path);
  size_t pos = clean.front() == '/' ? 1 : 0;
  for (;;) {
    size_t slash = clean.find('/', pos);
    std::string prefix = clean.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0700) != 0) {
      int e = errno;
      struct stat pst {};
      if (e != EEXIST) return Error::Path("mkdir", prefix, e);
      if (::stat(prefix.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) return Error::Path("mkdir", prefix, ENOTDIR);
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  ::chmod(path.c_str(), 0700);
  return {};
}

Error RemoveDir(const std::string& path) {
  std::string clean = CleanPath(path);
  auto fail = [&](const Error& cause) { return Error(fmt::format("error cleaning directory {} ({})", path, cause), cause); };

  size_t slash = clean.rfind('/');
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : clean.substr(0, slash));
  std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return fail(Error::Path("RemoveAll", clean, EINVAL));

  int dirfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    if (errno == ENOENT) return {};  // nothing there to remove
    return fail(Error::Path("open", parent, errno));
  }
  Error err = RemoveAt(dirfd, parent, name);
  ::close(dirfd);
  return err ? fail(err) : Error();
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

base::Result<File> OpenForWritingWithMode(const std::string& path, int flags, uint32_t mode) {
  // O_EXCL tells a file made here from one that was there. A file removed
  // between the two opens is created on the next round.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | flags, static_cast<mode_t>(mode));
    if (fd >= 0) {
      File file(fd, path);
      if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return base::Err(base::Error::Path("chmod", path, errno));
      return file;
    }
    if (errno != EEXIST) return base::Err(base::Error::Path("open", path, errno));
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags);
    if (fd >= 0) return File(fd, path);
    if (errno != ENOENT) return base::Err(base::Error::Path("open", path, errno));
  }
  return base::Err(base::Error::Path("open", path, ENOENT));
}

}  // namespace varnok::common
