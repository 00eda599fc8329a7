// File descriptors: one owner each, and whole writes.
//
// `UniqueFd` owns a descriptor and closes it when it goes away, so no path
// out of a function leaks one. `Open` always sets close-on-exec (no child
// process inherits a descriptor by accident) and retries on EINTR.
// `WriteAll` writes the whole buffer, retrying on EINTR and after short
// writes. Errors are path errors ("write /x: no space left on device").
//
// A UniqueFd is owned by one thread at a time; the functions are safe from
// any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace varnok::base {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  // Closes the descriptor; a close error is lost (see Close).
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  [[nodiscard]] int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and holds `fd` instead.
  void Reset(int fd = -1);
  // Closes now and reports a failure as "close <path>: reason". EINTR is
  // not one: Linux has released the descriptor by then. Empty when nothing
  // was held.
  Error Close(std::string_view path);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added, retried on EINTR; "open <path>: reason".
Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0);

// Writes all of `data` to `fd`; "write <path>: reason" on failure, after
// which an unknown part may have been written.
Error WriteAll(int fd, std::string_view data, std::string_view path);

}  // namespace varnok::base
