#include "pidfile/pidfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/log.h"

namespace varnok::pidfile {
namespace {

constexpr mode_t kPidFileMode = 0664;
// A PID file is a handful of digits; anything much longer is not one.
constexpr size_t kMaxPidFileSize = 4096;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign, nothing else, in the range of a
// 32-bit int: the agent's target is 32-bit ARM, and a number its integer
// read cannot hold is no PID it could have written.
bool parseDecimal(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty()) return false;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  out = value;
  return true;
}

base::Result<std::string> readSmallFile(const std::string& path) {
  return base::ReadFile(path, kMaxPidFileSize);
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }                         // "/.." is "/"
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

base::Result<int64_t> readPidFrom(const std::string& path) {
  auto data = readSmallFile(cleanPath(path));
  if (!data) return base::Err(base::Errorf("error reading pid file: {}", data.error()));
  int64_t pid = 0;
  if (data->size() > kMaxPidFileSize || !parseDecimal(trimSpace(*data), pid)) return base::Err(kInvalidPid);
  return pid;
}

base::Error writePid(const std::string& path) {
  const std::string text = std::to_string(::getpid());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPidFileMode);
  if (fd < 0) return base::Errorf("error writing pid file: {}", base::Error::Path("open", path, errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return base::Errorf("error writing pid file: {}", base::Error::Path("write", path, code));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    return base::Errorf("error writing pid file: {}", base::Error::Path("close", path, errno));
  }
  return {};
}

PidFile::~PidFile() {
  if (fd_ >= 0) ::close(fd_);
}

void PidFile::Remove() {
  if (fd_ < 0) return;
  // Unlinked before the lock goes: an agent starting now either finds the
  // file held or creates a new one; one that opened the old file before
  // the unlink sees that it is no longer the file at the path.
  // Only while the path still names the file held: another agent may have
  // taken the path meanwhile, after this one's file was removed by hand.
  struct stat held {}, now {};
  if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
      now.st_ino == held.st_ino) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
  fd_ = -1;
}

namespace {

// Times to reopen a file that was replaced or removed by its previous
// holder between our open and our lock; each round needs another agent to
// end meanwhile.
constexpr int kOpenAttempts = 8;

base::Error notRegular(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return base::Errorf("error reading pid file: {}", base::Error::Path("read", path, EISDIR));
  return base::Errorf("error reading pid file: {} is not a regular file", path);
}

// The recorded content of the open file, bounded.
base::Result<int64_t> readPidFd(int fd, const std::string& path) {
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    return base::Err(base::Errorf("error reading pid file: {}", base::Error::Path("read", path, errno)));
  }
  auto data = base::ReadFd(fd, path, kMaxPidFileSize);
  if (!data) return base::Err(base::Errorf("error reading pid file: {}", data.error()));
  int64_t pid = 0;
  if (data->size() > kMaxPidFileSize || !parseDecimal(trimSpace(*data), pid)) return base::Err(kInvalidPid);
  return pid;
}

base::Error writePidFd(int fd, const std::string& path) {
  const std::string text = std::to_string(::getpid());
  if (::ftruncate(fd, 0) != 0) {
    return base::Errorf("error writing pid file: {}", base::Error::Path("truncate", path, errno));
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("error writing pid file: {}", base::Error::Path("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// The process that holds the flock on the file `st` describes, from the
// kernel's table of locks, or 0 when it cannot be told.
int64_t lockHolder(const struct stat& st) {
  auto table = base::ReadFile("/proc/locks", 1 << 20);
  if (!table) return 0;
  const std::string id = fmt::format(" {:02x}:{:02x}:{} ", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::string_view rest(*table);
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiter's line
    // has "->" after the number and holds nothing.
    if (line.find("->") != std::string_view::npos || line.find(" FLOCK ") == std::string_view::npos) continue;
    const size_t at = line.find(id);
    if (at == std::string_view::npos) continue;
    const size_t start = line.rfind(' ', at - 1);
    if (start == std::string_view::npos) continue;
    int64_t pid = 0;
    if (parseDecimal(line.substr(start + 1, at - start - 1), pid) && pid > 0) return pid;
  }
  return 0;
}

// Whether the lock is held by a process of another user: not an agent of
// this node (those run as the same user), but someone who could read the
// file left behind by an agent that was killed and locked it to keep the
// next agent from starting.
bool heldByAnotherUser(const struct stat& st) {
  const int64_t holder = lockHolder(st);
  if (holder <= 0) return false;
  struct stat proc {};
  return ::stat(fmt::format("/proc/{}", holder).c_str(), &proc) == 0 && proc.st_uid != ::geteuid();
}

// One attempt: the open, locked file, or nullptr when the file at the path
// changed meanwhile and the caller should open it again.
base::Result<std::unique_ptr<PidFile>> tryTake(const std::string& path, std::string_view name,
                                               const Inspect& inspect) {
  const int64_t self = ::getpid();
  struct stat st {};
  bool existed = false;
  if (::lstat(path.c_str(), &st) == 0) {
    existed = true;
    // A FIFO would block the open (and a device may act on it); a link is
    // refused by the open below.
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return base::Err(notRegular(path, st.st_mode));
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kPidFileMode);
  if (fd < 0) {
    if (errno == EISDIR) return base::Err(notRegular(path, S_IFDIR));
    return base::Err(base::Errorf("error writing pid file: {}", base::Error::Path("open", path, errno)));
  }
  auto held = std::make_unique<PidFile>(path, fd);
  // What was opened, not what the path named a moment before.
  if (::fstat(fd, &st) != 0) {
    return base::Err(base::Errorf("error reading pid file: {}", base::Error::Path("stat", path, errno)));
  }
  if (!S_ISREG(st.st_mode)) return base::Err(notRegular(path, st.st_mode));
  // A file with another name is another file too (a hard link planted at
  // the path): its content is not ours to truncate.
  if (st.st_nlink > 1) return base::Err(base::Errorf("error reading pid file: {} has other links", path));

  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      if (heldByAnotherUser(st)) {
        // Its name goes (the holder keeps a file nobody looks at) and the
        // next attempt makes a new one.
        log::Warn().Msgf("PID file {} is locked by a process of another user; replacing it", path);
        struct stat now {};
        if (::lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
          ::unlink(path.c_str());
        }
        return std::unique_ptr<PidFile>();
      }
      auto recorded = readPidFd(fd, path);
      if (recorded) log::Debug().Msgf("agent already running with PID {}", *recorded);
      return base::Err(kAlreadyRunning);
    }
    // A file system without advisory locks: the content rules alone guard.
    log::Warn().Err(base::Error::Path("lock", path, errno)).Msg("PID file cannot be locked");
  }
  struct stat now {};
  if (::stat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    return std::unique_ptr<PidFile>();
  }

  if (!existed) {
    log::Debug().Msgf("creating PID file with PID {}", self);
    if (base::Error err = writePidFd(fd, path)) return base::Err(err);
    return held;
  }
  auto recorded = readPidFd(fd, path);
  if (!recorded) {
    if (!base::Is(recorded.error(), kInvalidPid)) return base::Err(recorded.error());
    log::Debug().Msgf("overwriting PID file with PID {}", self);
  } else if (*recorded == self) {
    // Our own PID can only be left over from an earlier run that did not
    // end cleanly: a process with a fixed PID (PID 1 in a container whose
    // files survive a restart) would otherwise refuse itself forever.
    log::Debug().Msgf("overwriting PID file with PID {}", self);
  } else {
    // Nobody holds the file, but an agent that does not lock it (an
    // earlier version) may still run under the recorded PID.
    ps::ExeInfo info = inspect(*recorded);
    if (info.err) return base::Err(info.err);
    if (info.running && endsWith(info.program, name)) {
      log::Debug().Msgf("agent already running with PID {}", *recorded);
      return base::Err(kAlreadyRunning);
    }
    log::Debug().Msgf("overwriting PID file with PID {}", self);
  }
  if (base::Error err = writePidFd(fd, path)) return base::Err(err);
  return held;
}

}  // namespace

base::Result<std::unique_ptr<PidFile>> takePidFile(const std::string& path, std::string_view name,
                                                   const Inspect& inspect) {
  for (int attempt = 1;; ++attempt) {
    auto held = tryTake(path, name, inspect);
    if (!held || *held || attempt == kOpenAttempts) {
      if (held && !*held) return base::Err(kAlreadyRunning);  // other agents keep replacing it
      return held;
    }
  }
}

base::Error checkPidFile(const std::string& path, std::string_view name, const Inspect& inspect) {
  auto held = takePidFile(path, name, inspect);
  return held ? base::Error() : held.error();
}

}  // namespace varnok::pidfile
