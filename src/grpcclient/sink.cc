/*
 * Writes bytes to a file through a raw descriptor owned by one FileSink at a time. A descriptor of
 * -1 marks a sink that was closed or moved from: Write then fails, while Close and the destructor
 * do nothing.
 */
#include "grpcclient/sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace varnok::grpcclient {

base::Result<FileSink> FileSink::Create(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Err(base::Error::Path("open", path, errno));
  return FileSink(fd, path);
}

FileSink::FileSink(FileSink&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

FileSink& FileSink::operator=(FileSink&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error FileSink::Write(std::string_view bytes) {
  if (fd_ < 0) return base::Errorf("write {}: file already closed", path_);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Path("write", path_, errno);
    }
    // The kernel may take only part: if 4096 of 10000 bytes went out, the loop continues with the
    // remaining 5904.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error FileSink::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before closing, so that after a failed close the destructor cannot close a number
  // since reused elsewhere.
  fd_ = -1;
  // POSIX leaves the descriptor's state unspecified after EINTR; on Linux it
  // is closed, so it is never retried.
  if (::close(fd) != 0) return base::Error::Path("close", path_, errno);
  return {};
}

}  // namespace varnok::grpcclient
