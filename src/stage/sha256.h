// SHA-256 of stage and installed files. Any thread (the buffer is the
// calling thread's own).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "records/artifact.h"

namespace varnok::artifactmanager {

// SHA-256 of the file open on `fd`, read from its current offset to the end,
// through a buffer of kHashBufferSize kept per thread. `size`, when known
// (the open file's fstat), spares the read that would only find the end: a
// read that returns less than asked once `size` bytes are in is the end (a
// file that grew since is the caller's to notice, by its changed state).
inline constexpr size_t kHashBufferSize = 128 * 1024;
base::Result<Sha256Digest> sha256File(int fd, int64_t size = -1);

}  // namespace varnok::artifactmanager
