/*
 * Wraps the POSIX calls on descriptors and turns their failures into path errors. Open and
 * WriteAll loop on EINTR, whereas Close gives up ownership first and calls close only once.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace varnok::base {

void UniqueFd::Reset(int fd) {
  // Resetting to the descriptor already held must not close it.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Error UniqueFd::Close(std::string_view path) {
  const int fd = Release();
  if (fd < 0) return {};
  if (::close(fd) != 0 && errno != EINTR) return Error::Path("close", path, errno);
  return {};
}

Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return Err(Error::Path("open", path, errno));
  }
}

Error WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Path("write", path, errno);
    }
    // After 4 of 10 bytes, the next pass writes the remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace varnok::base
