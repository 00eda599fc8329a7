/*
 * Reads a descriptor or a path into one string, turning failed opens and reads into path errors.
 */
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"

namespace varnok::base {

Result<std::string> ReadFd(int fd, const std::string& path, size_t max_bytes) {
  std::string data;
  char buf[8192];
  // The bound is checked between reads: with max_bytes 10, a 20-byte file can come back whole,
  // while a 10-byte one needs another read to find its end.
  while (data.size() <= max_bytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(Error::Path("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(Error::Path("open", path, errno));
  Result<std::string> data = ReadFd(fd, path, max_bytes);
  if (::close(fd) != 0) {
    log::Warn().Err(Error::Path("close", path, errno)).Msg("failed to close file");
  }
  return data;
}

}  // namespace varnok::base
