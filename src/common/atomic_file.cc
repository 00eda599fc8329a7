#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <utility>

namespace varnok::common {

using base::Error;
using base::Result;

namespace {

// Names longer than this are shortened in the temporary name, which must
// stay within the 255 bytes a directory entry may have.
constexpr size_t kMaxBaseInTempName = 200;
constexpr int kNameAttempts = 16;
constexpr size_t kCopyChunk = 1 << 20;

std::string randomSuffix() {
  thread_local std::mt19937_64 rng([] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ static_cast<uint64_t>(::getpid()) ^
           static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }());
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(8, '0');
  for (char& c : out) c = kChars[rng() % (sizeof(kChars) - 1)];
  return out;
}

// The directory that holds `path`.
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// ".<name>.varnok-" in the destination's directory, or nothing for a path
// that names no file.
std::optional<std::string> temporaryPrefix(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = directoryOf(path);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return std::nullopt;
  return (dir == "/" ? "/." : dir + "/.") + base.substr(0, kMaxBaseInTempName) + ".varnok-";
}

// Removes `usual` when it is there and no writer holds its lock. False when
// a live writer holds it (or it cannot be looked at).
// Only a regular file can be a writer's: anything else planted there (a
// FIFO, whose open would wait for a writer; a device; a directory; a link)
// is neither opened nor removed, and the caller takes another name.
bool removeIfAbandoned(FileSystem& fs, const std::string& usual) {
  struct stat named {};
  if (::lstat(usual.c_str(), &named) != 0) return errno == ENOENT;
  if (!S_ISREG(named.st_mode)) return false;
  auto left = fs.Open(usual, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (!left) return left.error().Errno() == ENOENT;
  struct stat opened {};
  const bool same = ::fstat(*left, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == named.st_dev &&
                    opened.st_ino == named.st_ino;
  const bool abandoned = same && ::flock(*left, LOCK_EX | LOCK_NB) == 0;
  if (abandoned) (void)fs.Unlink(usual);
  (void)fs.Close(*left, usual);
  return abandoned;
}

// Puts a file at one of the temporary names of the destination that has
// `prefix`: `make(name)` creates it there and fails with EEXIST when the
// name is taken. The usual name is fixed per destination, so that what a
// killed writer left there is found by the next replacement of the same
// file. A writer holds an advisory lock on its temporary file while it
// fills it: an existing one whose lock can be taken has lost its writer and
// goes; one still locked belongs to a live writer, and this one takes a
// random name. The name taken, or the last failure.
template <typename Make>
Result<std::string> takeTemporaryName(FileSystem& fs, const std::string& prefix, Make&& make) {
  const std::string usual = prefix + "tmp";
  for (int attempt = 0; attempt < 2; ++attempt) {
    Error err = make(usual);
    if (!err) return usual;
    if (err.Errno() != EEXIST) return base::Err(err);
    if (!removeIfAbandoned(fs, usual)) break;
  }
  for (int attempt = 0;; ++attempt) {
    std::string tmp = prefix + randomSuffix();
    Error err = make(tmp);
    if (!err) return tmp;
    if (err.Errno() != EEXIST || attempt + 1 >= kNameAttempts) return base::Err(err);
  }
}

// A new, locked temporary file for `path`: its name and descriptor.
Result<std::pair<std::string, int>> openTemporaryFile(FileSystem& fs, const std::string& path) {
  const std::optional<std::string> prefix = temporaryPrefix(path);
  if (!prefix) return base::Err(Error::Path("open", path, EISDIR));
  int fd = -1;
  auto name = takeTemporaryName(fs, *prefix, [&](const std::string& n) -> Error {
    auto opened = fs.Create(n, O_WRONLY | O_EXCL, 0600);
    if (!opened) return opened.error();
    fd = *opened;
    return {};
  });
  if (!name) return base::Err(Error::Path("open", path, name.error().Errno()));
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  return std::pair(std::move(*name), fd);
}

// The answers of an unnamed open that mean "not here": a file system
// without O_TMPFILE (EOPNOTSUPP, or EINVAL from some), a kernel without it
// (it takes the flag for O_DIRECTORY and refuses to write a directory).
bool unnamedRefused(int e) { return e == EOPNOTSUPP || e == EISDIR || e == EINVAL; }

}  // namespace

void RemoveAbandonedTemporaryFile(FileSystem& fs, const std::string& path) {
  if (auto prefix = temporaryPrefix(path)) (void)removeIfAbandoned(fs, *prefix + "tmp");
}

Result<AtomicFile> AtomicFile::Create(FileSystem& fs, std::string path, uint32_t mode, Destination destination) {
  if (!temporaryPrefix(path)) return base::Err(Error::Path("open", path, EISDIR));
  if (destination == Destination::kUnknown) {
    // Anything but a clear "not there" keeps the replacement's way.
    auto st = fs.Lstat(path);
    const bool absent = !st && st.error().Errno() == ENOENT;
    destination = absent ? Destination::kNew : Destination::kExisting;
  }
  if (destination == Destination::kNew && !fs.UnnamedFilesRefused()) {
    auto fd = fs.OpenUnnamed(directoryOf(path), path, 0600);
    if (fd) return AtomicFile(fs, std::move(path), std::string(), *fd, mode);
    const int e = fd.error().Errno();
    if (!unnamedRefused(e)) return base::Err(Error::Path("open", path, e));
    fs.RefuseUnnamedFiles();
  }
  auto tmp = openTemporaryFile(fs, path);
  if (!tmp) return base::Err(tmp.error());
  return AtomicFile(fs, std::move(path), std::move(tmp->first), tmp->second, mode);
}

Result<AtomicFile> AtomicFile::Extend(FileSystem& fs, std::string path, uint32_t mode) {
  auto in = fs.Open(path, O_RDONLY, 0);
  if (!in) return base::Err(in.error());
  auto out = Create(fs, path, mode, Destination::kExisting);
  Error err = out ? Error() : out.error();
  while (!err) {
    auto n = fs.Copy(*in, path, out->fd_, path, kCopyChunk);
    if (!n) err = n.error();
    if (!n || *n == 0) break;
  }
  (void)fs.Close(*in, path);
  if (err) return base::Err(err);  // an `out` made here removes itself
  return out;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : fs_(other.fs_),
      path_(std::move(other.path_)),
      tmp_(std::move(other.tmp_)),
      fd_(other.fd_),
      mode_(other.mode_),
      sync_(other.sync_),
      chown_(other.chown_),
      uid_(other.uid_),
      gid_(other.gid_) {
  other.fd_ = -1;
  other.tmp_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    Abort();
    fs_ = other.fs_;
    path_ = std::move(other.path_);
    tmp_ = std::move(other.tmp_);
    fd_ = other.fd_;
    mode_ = other.mode_;
    sync_ = other.sync_;
    chown_ = other.chown_;
    uid_ = other.uid_;
    gid_ = other.gid_;
    other.fd_ = -1;
    other.tmp_.clear();
  }
  return *this;
}

AtomicFile::~AtomicFile() { Abort(); }

void AtomicFile::Abort() {
  if (fd_ >= 0) (void)fs_->Close(fd_, path_);
  fd_ = -1;
  if (!tmp_.empty()) (void)fs_->Unlink(tmp_);
  tmp_.clear();
}

Error AtomicFile::Write(std::string_view data) {
  if (fd_ < 0) return Error::Path("write", path_, EBADF);
  return WriteAll(*fs_, fd_, path_, data);
}

void AtomicFile::SetOwner(int64_t uid, int64_t gid) {
  chown_ = true;
  uid_ = uid;
  gid_ = gid;
}

Error AtomicFile::settle() {
  Error err;
  if (chown_) err = fs_->Chown(fd_, path_, uid_, gid_);
  // After the ownership change: chown clears set-user-ID and set-group-ID.
  if (!err) err = fs_->Chmod(fd_, path_, mode_ & 07777);
  if (!err && sync_) err = fs_->Sync(fd_, path_);
  return err;
}

Error AtomicFile::closeLinked() {
  const int fd = fd_;
  fd_ = -1;
  if (Error err = fs_->Close(fd, path_)) {
    // The file has its name already: it goes again, so that a failure
    // leaves the destination as it was, absent.
    (void)fs_->Unlink(path_);
    return err;
  }
  return {};
}

Error AtomicFile::linkTemporaryName() {
  const std::optional<std::string> prefix = temporaryPrefix(path_);
  if (!prefix) return Error::Path("link", path_, EISDIR);
  // Locked before it has a name, so that no other writer can take it for
  // abandoned in between.
  (void)::flock(fd_, LOCK_EX | LOCK_NB);
  auto name = takeTemporaryName(*fs_, *prefix, [&](const std::string& n) { return fs_->Link(fd_, n); });
  if (!name) return Error::Path("link", path_, name.error().Errno());
  tmp_ = std::move(*name);
  return {};
}

Error AtomicFile::copyIntoTemporaryFile() {
  auto tmp = openTemporaryFile(*fs_, path_);
  if (!tmp) return tmp.error();
  const int unnamed = fd_;
  // From here on a failure removes the temporary file (Abort).
  tmp_ = std::move(tmp->first);
  fd_ = tmp->second;
  Error err;
  if (::lseek(unnamed, 0, SEEK_SET) != 0) err = Error::Path("read", path_, errno);
  while (!err) {
    auto n = fs_->Copy(unnamed, path_, fd_, path_, kCopyChunk);
    if (!n) err = n.error();
    if (!n || *n == 0) break;
  }
  (void)fs_->Close(unnamed, path_);
  return err;
}

Error AtomicFile::Commit() {
  if (fd_ < 0) return Error::Path("rename", path_, EBADF);
  Error err = settle();
  if (!err && tmp_.empty()) {
    // A file without a name gets the destination's, complete with its
    // owner and mode; the link is made while the file is still open.
    err = fs_->Link(fd_, path_);
    if (!err) return closeLinked();
    if (err.Errno() == EEXIST) {
      // The destination appeared meanwhile: replaced like any existing
      // file, with the content written once.
      err = linkTemporaryName();
    } else if (err.Errno() == EOPNOTSUPP) {
      // No naming it here after all (no /proc): the content goes into a
      // temporary file, and no later file is made without a name.
      fs_->RefuseUnnamedFiles();
      err = copyIntoTemporaryFile();
      if (!err) err = settle();
    }
  }
  const int fd = fd_;
  fd_ = -1;
  // The lock on the temporary file lives with its open file, so a copy of
  // the descriptor keeps it from the close (which still reports its
  // errors) to the rename: a writer of the same file starting in between
  // must not take the file for abandoned and remove it.
  const int lock = err ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (Error cerr = fs_->Close(fd, path_); cerr && !err) err = cerr;
  bool inPlace = false;
  if (!err) {
    err = fs_->Rename(tmp_, path_);
    if (err.Errno() == EBUSY || err.Errno() == EXDEV) {
      err = writeInPlace(err);
      inPlace = true;
    }
  }
  if (lock >= 0) ::close(lock);
  if (err || inPlace) {
    Abort();  // the temporary file has done its work, or failed
    return err;
  }
  tmp_.clear();
  return {};
}

// The destination cannot be renamed over: a file bind-mounted onto its
// path (EBUSY), or one that the kernel counts as on another mount (EXDEV).
// Its own inode takes the new content, which is complete in the temporary
// file by now (so a full disk or a failed download never gets this far):
// copied over the old content from the start, the file cut to the new
// length, given its owner and mode, flushed. What is lost against a rename:
// a reader in the meantime, or a crash part-way, sees a mix of old and new
// bytes, and programs that have the file open see the change. Only a
// regular file with this one name is written so; anything else keeps the
// rename's error. It is looked at before it is opened (opening a device
// for writing can act on the device) and again once open, in case it was
// swapped in between; a second hard link would take the new content too,
// where a rename leaves the other name as it was.
Error AtomicFile::writeInPlace(const Error& refused) {
  auto writable = [](const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink <= 1; };
  auto before = fs_->Lstat(path_);
  if (!before) return before.error();
  if (!writable(*before)) return refused;
  auto out = fs_->Open(path_, O_WRONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!out) return out.error();
  Error err;
  if (auto st = fs_->Fstat(*out, path_); !st) {
    err = st.error();
  } else if (!writable(*st) || st->st_dev != before->st_dev || st->st_ino != before->st_ino) {
    err = refused;
  }
  int in = -1;
  if (!err) {
    auto opened = fs_->Open(tmp_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (opened) {
      in = *opened;
    } else {
      err = Error::Path("open", path_, opened.error().Errno());
    }
  }
  uint64_t size = 0;
  while (!err) {
    auto n = fs_->Copy(in, path_, *out, path_, kCopyChunk);
    if (!n) err = n.error();
    if (!n || *n == 0) break;
    size += *n;
  }
  if (!err) err = fs_->Truncate(*out, path_, size);
  if (!err && chown_) err = fs_->Chown(*out, path_, uid_, gid_);
  if (!err) err = fs_->Chmod(*out, path_, mode_ & 07777);
  if (!err) err = fs_->Sync(*out, path_);
  if (in >= 0) (void)fs_->Close(in, path_);
  if (Error cerr = fs_->Close(*out, path_); cerr && !err) err = cerr;
  return err;
}

Error WriteFileAtomically(FileSystem& fs, const std::string& path, std::string_view data, uint32_t mode, bool sync) {
  auto file = AtomicFile::Create(fs, path, mode);
  if (!file) return file.error();
  file->SetSync(sync);
  if (Error err = file->Write(data)) return err;
  return file->Commit();
}

}  // namespace varnok::common
