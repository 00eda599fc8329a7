// SHA-256 of stage and installed files. Any thread (the buffer is the
// calling thread's own).
#pragma once

#include <cstddef>
#include <cstdint>

#include <string>

#include "base/error.h"
#include "common/filesystem.h"
#include "records/artifact.h"

namespace varnok::artifactmanager {

// SHA-256 of the file open on `fd`, read through `fs` from its current
// offset to the end, through a buffer of kHashBufferSize kept per thread; a
// failed read is "read <path>: ...". `size`, when known
// (the open file's fstat), spares the read that would only find the end: a
// read that returns less than asked once `size` bytes are in is the end (a
// file that grew since is the caller's to notice, by its changed state).
inline constexpr size_t kHashBufferSize = 128 * 1024;
base::Result<Sha256Digest> sha256File(common::FileSystem& fs, int fd, const std::string& path, int64_t size = -1);

// SHA-256 of bytes handed over piece by piece (a download, as it arrives).
// Belongs to one thread at a time.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(const char* data, size_t size);
  // The digest of everything handed over; an error when the library failed
  // at any step.
  base::Result<Sha256Digest> Final();

 private:
  struct State;
  State* state_;
};

}  // namespace varnok::artifactmanager
