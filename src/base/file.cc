/*
 * Reads a file into a string through a fixed buffer, with ReadFile opening and closing the
 * descriptor around ReadFd.
 */
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/log.h"

namespace varnok::base {

Result<std::string> ReadFd(int fd, const std::string& path, size_t max_bytes) {
  std::string data;
  char buf[8192];
  // Checked before each read, so the result can pass the limit by up to one buffer: with max_bytes
  // 10, a 9000-byte file may yield 8192 bytes.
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
  Result<UniqueFd> fd = Open(path, O_RDONLY);
  if (!fd) return Err(fd.error());
  Result<std::string> data = ReadFd(fd->Get(), path, max_bytes);
  if (Error err = fd->Close(path)) log::Warn().Err(err).Msg("failed to close file");
  return data;
}

}  // namespace varnok::base
