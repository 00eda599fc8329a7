#include "pidfile/pidfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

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

base::Error checkPidFile(const std::string& path, std::string_view name, const Inspect& inspect) {
  const int64_t self = ::getpid();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    log::Debug().Msgf("creating PID file with PID {}", self);
    return writePid(path);
  }

  // Also reached when the lookup failed for another reason: reading then
  // tells what is wrong.
  auto recorded = readPidFrom(path);
  if (!recorded) {
    if (!base::Is(recorded.error(), kInvalidPid)) return recorded.error();
    log::Debug().Msgf("overwriting PID file with PID {}", self);
    return writePid(path);
  }

  // Our own PID can only be left over from an earlier run that did not end
  // cleanly: a process with a fixed PID (PID 1 in a container whose files
  // survive a restart) would otherwise refuse itself forever.
  if (*recorded == self) {
    log::Debug().Msgf("overwriting PID file with PID {}", self);
    return writePid(path);
  }
  ps::ExeInfo info = inspect(*recorded);
  if (info.err) return info.err;
  if (info.running && endsWith(info.program, name)) {
    log::Debug().Msgf("agent already running with PID {}", *recorded);
    return kAlreadyRunning;
  }
  log::Debug().Msgf("overwriting PID file with PID {}", self);
  return writePid(path);
}

}  // namespace varnok::pidfile
