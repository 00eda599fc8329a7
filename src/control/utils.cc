#include "control/utils.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"
#include "common/atomic_file.h"
#include "control/backend.h"
#include "common/files.h"
#include "common/filesystem.h"
#include "osutil/process.h"

namespace varnok::control {

namespace {

base::Error writeFile(const std::string& path, std::string_view content, mode_t mode, bool force_mode) {
  std::string clean = base::CleanPath(path);
  auto fd = base::Open(clean, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return fd.error();
  if (force_mode && ::fchmod(fd->Get(), mode) != 0) return base::Error::Path("chmod", clean, errno);
  if (base::Error err = base::WriteAll(fd->Get(), content, clean)) return err;
  return fd->Close(clean);
}

}  // namespace

ExecResult execCommand(const base::ContextPtr& ctx, const std::string& path, const std::vector<std::string>& args) {
  osutil::Command cmd;
  cmd.path = path;
  cmd.args.reserve(args.size() + 1);
  // By convention a program's first argument is its own path, so the caller's arguments start at
  // index 1.
  cmd.args.push_back(path);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  base::Result<osutil::Exit> exit = osutil::Run(ctx, cmd);
  if (!exit) return ExecResult{"", "", exit.error()};
  // Output is kept on a non-zero exit too, so callers can quote standard error in their messages.
  return ExecResult{std::move(exit->stdout_text), std::move(exit->stderr_text), exit->Err()};
}

base::Result<std::string> getExec() {
  // /proc/self/exe names the executable's final target already; realpath
  // also resolves any link along a path the kernel reports.
  char buf[PATH_MAX];
  // readlink adds no terminator, so one byte is held back for it.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return base::Err(base::Error::Path("readlink", "/proc/self/exe", errno));
  buf[n] = '\0';
  char resolved[PATH_MAX];
  // If the running executable has been deleted, the kernel adds " (deleted)" to the link text;
  // that path normally does not exist, and the call fails.
  if (::realpath(buf, resolved) == nullptr) return base::Err(base::Error::Path("lstat", buf, errno));
  return std::string(resolved);
}

base::Error copyFile(const std::string& src, const std::string& dst, bool* copied) {
  if (copied) *copied = false;
  auto src_st = statPath(src);
  if (!src_st) return src_st.error();
  if (!*src_st) return base::Error::Path("stat", src, ENOENT);
  auto dst_st = statPath(dst);
  if (!dst_st) return dst_st.error();
  if (*dst_st) {
    const struct stat& d = **dst_st;
    if (!S_ISREG(d.st_mode)) {
      return base::Errorf("copy file: non-regular destination file {} ({})", baseOf(dst),
                          base::Quote(fileModeString(d.st_mode)));
    }
    const struct stat& s = **src_st;
    if (s.st_dev == d.st_dev && s.st_ino == d.st_ino) return {};
  }

  auto in = base::Open(src, O_RDONLY);
  if (!in) return in.error();
  // Opening an executable that a process runs for writing fails here with
  // "text file busy".
  auto out = base::Open(dst, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!out) return out.error();

  base::Error first;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in->Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      first = base::Error::Path("read", src, errno);
      break;
    }
    if (n == 0) break;
    if (base::Error err = base::WriteAll(out->Get(), std::string_view(buf, static_cast<size_t>(n)), dst)) {
      first = err;
      break;
    }
  }
  if (!first && ::fsync(out->Get()) != 0) first = base::Error::Path("sync", dst, errno);
  base::Error closed = out->Close(dst);
  if (first) return first;
  if (closed) return closed;
  if (copied) *copied = true;
  return {};
}

base::Error copyOwnBinary(const std::string& exec, const std::string& dir, bool* copied) {
  return copyOwnBinary(common::OSFileSystem(), exec, dir, copied);
}

base::Error copyOwnBinary(common::FileSystem& fs, const std::string& exec, const std::string& dir, bool* copied) {
  if (copied) *copied = false;
  const std::string src = base::CleanPath(exec);
  const std::string dst = base::CleanPath(dir + "/varnok");
  auto fail = [&dst](const base::Error& err) {
    return base::Error(fmt::format("error copying binary to {}: {}", dst, err.message()));
  };
  auto src_st = statPath(src);
  if (!src_st) return fail(src_st.error());
  if (!*src_st) return fail(base::Error::Path("stat", src, ENOENT));
  auto dst_st = statPath(dst);
  if (!dst_st) return fail(dst_st.error());
  if (*dst_st) {
    const struct stat& d = **dst_st;
    if (!S_ISREG(d.st_mode)) {
      return fail(base::Errorf("copy file: non-regular destination file {} ({})", baseOf(dst),
                               base::Quote(fileModeString(d.st_mode))));
    }
    // Install run from the installed executable: nothing to copy.
    if ((*src_st)->st_dev == d.st_dev && (*src_st)->st_ino == d.st_ino) return {};
  }

  auto in = base::Open(src, O_RDONLY);
  if (!in) return fail(in.error());
  // The new executable is written beside the old one, gets its bits on the
  // descriptor (no creation mask applies), reaches the disk and only then
  // takes the name. The old inode stays intact until the rename, and a
  // running agent keeps it after.
  auto out = common::AtomicFile::Create(fs, dst, 0755,
                                        *dst_st ? common::AtomicFile::Destination::kExisting
                                                : common::AtomicFile::Destination::kNew);
  if (!out) return fail(out.error());
  out->SetSync(true);
  for (;;) {
    auto n = fs.Copy(in->Get(), src, out->fd(), dst, 1 << 20);
    if (!n) return fail(n.error());
    if (*n == 0) break;
  }
  if (base::Error err = out->Commit()) return fail(err);
  if (copied) *copied = true;
  return {};
}

base::Result<std::string> createTempFile(const std::string& dir, std::string_view prefix) {
  std::string tmpl = base::CleanPath(dir) + "/" + std::string(prefix) + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkostemp creates the file 0600 and fails rather than reuse a name.
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return base::Err(base::Error::Path("open", tmpl, errno));
  ::close(fd);
  return std::string(buf.data());
}

// Creating a real file also catches what permission bits do not show, such as a read-only file
// system.
base::Error testDirWritable(const std::string& dir) {
  auto path = createTempFile(dir, "dirpermtest");
  if (!path) return path.error();
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    log::Error().Err(base::Error::Path("remove", *path, errno)).Str("file", *path).Msg("failed to remove temporary file");
  }
  return {};
}

base::Error writeContentToFile(const std::string& path, std::string_view content) {
  return writeFile(path, content, 0666, false);
}

base::Error writeServiceFile(const std::string& path, std::string_view content, mode_t mode) {
  return common::WriteFileAtomically(common::OSFileSystem(), base::CleanPath(path), content, mode, true);
}

base::Error writeSecretFile(const std::string& path, std::string_view content) {
  return writeFile(path, content, 0600, true);
}

base::Error removeDir(const std::string& path) { return common::RemoveDir(path); }

base::Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Error::Path("remove", path, errno);
  return {};
}

base::Result<std::optional<struct stat>> lstatPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  // Only ENOENT counts as missing. A path that runs through a regular file gives ENOTDIR and is an
  // error.
  if (errno == ENOENT) return std::optional<struct stat>();
  return base::Err(base::Error::Path("lstat", path, errno));
}

base::Result<std::optional<struct stat>> statPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>();
  return base::Err(base::Error::Path("stat", path, errno));
}

bool isNotExist(const base::Error& err) { return err.Errno() == ENOENT; }

std::string dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return base::CleanPath(path.substr(0, slash + 1));
}

std::string baseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  // The size test lets "/" stand for itself; "/etc/kelvo/" has already lost its last slash and
  // gives "kelvo".
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return path.empty() ? "." : std::string(path);
}

// Special bits are letters in front and do not replace an x as in ls: mode 04755 on a regular file
// gives "urwxr-xr-x", and a directory with 01777 gives "dtrwxrwxrwx".
std::string fileModeString(mode_t mode) {
  std::string out;
  // Type and special bits first, in the order a listing uses.
  if (S_ISDIR(mode)) out += 'd';
  if (S_ISLNK(mode)) out += 'L';
  if (S_ISBLK(mode) || S_ISCHR(mode)) out += 'D';
  if (S_ISFIFO(mode)) out += 'p';
  if (S_ISSOCK(mode)) out += 'S';
  if (mode & S_ISUID) out += 'u';
  if (mode & S_ISGID) out += 'g';
  if (S_ISCHR(mode)) out += 'c';
  if (mode & S_ISVTX) out += 't';
  if (out.empty()) out += '-';
  const char* rwx = "rwxrwxrwx";
  for (int bit = 0; bit < 9; ++bit) {
    // Walks from owner read (0400) down to execute for others (0001), so 0750 gives "rwxr-x---".
    out += (mode & (0400 >> bit)) ? rwx[bit] : '-';
  }
  return out;
}

base::Result<bool> serviceFileExists(const Env& env, std::string_view file) {
  auto st = lstatPath(env.Path(file));
  if (!st) return base::Err(st.error());
  return st->has_value();
}

}  // namespace varnok::control
