/*
 * Reads a process's memory, thread count and open descriptors from its /proc directory.
 * ReadProcessStats() loads the status text for ParseProcStatus() and then counts the entries of
 * the fd directory; the two steps fail independently, each leaving its own figures empty.
 */
#include "metrics/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace varnok::metrics {

namespace {

// The number after "<key>:" on its own line of `text`.
std::optional<uint64_t> field(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    // The colon must follow the key directly, so a longer name that begins with the key does not
    // match.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    // Parsing stops at the first non-digit, so a unit such as " kB" is ignored. A value without
    // leading digits, or too large for 64 bits, gives no figure.
    if (ec != std::errc() || p == line.data()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

std::optional<std::string> readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  // /proc status files are a few KiB; the bound keeps a surprise small.
  for (int i = 0; i < 64; ++i) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end the loop; what was read so far is returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

ProcessStats ParseProcStatus(std::string_view status) {
  ProcessStats s;
  // The kernel gives VmRSS in KiB: "VmRSS: 5120 kB" becomes 5242880 bytes.
  if (auto kb = field(status, "VmRSS")) s.residentBytes = *kb * 1024;
  s.threads = field(status, "Threads");
  return s;
}

ProcessStats ReadProcessStats(const std::string& procDir) {
  ProcessStats s;
  if (auto text = readSmallFile(procDir + "/status")) s = ParseProcStatus(*text);
  const int fd = ::open((procDir + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    DIR* dir = ::fdopendir(fd);
    // fdopendir() takes over the descriptor only on success, so it is closed by hand here and by
    // closedir() below.
    if (dir == nullptr) {
      ::close(fd);
      return s;
    }
    uint64_t n = 0;
    while (const dirent* e = ::readdir(dir)) {
      // Skips "." and "..", which are not descriptors.
      if (e->d_name[0] != '.') ++n;
    }
    // Reading our own, the directory's descriptor is one of the entries.
    if (procDir == "/proc/self" && n > 0) --n;
    s.openFds = n;
    ::closedir(dir);
  }
  return s;
}

}  // namespace varnok::metrics
