// Whole-file reads for small files: configuration, identity files, PID
// files, /proc entries. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace varnok::base {

// Reads the file at `path` whole (close-on-exec, retried on EINTR). Errors
// are path errors: "open /x: no such file or directory", "read /x: ...".
// With `max_bytes`, stops once more than that was read, so the caller can
// tell an oversized file (result longer than max_bytes) without reading it
// all.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = SIZE_MAX);

// The same for an open descriptor; `path` names it in errors. Does not close it.
Result<std::string> ReadFd(int fd, const std::string& path, size_t max_bytes = SIZE_MAX);

}  // namespace varnok::base
