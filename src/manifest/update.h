// Pieces of the version update procedure (Manifest::VersionUpdate, in
// update.cc): the host-wide update lock and the randomised back-off.
//
// The update lock file "update.lck" lives in the stage directory and is
// shared with other software on the host that updates the node: whoever
// holds its exclusive advisory lock (flock, released by the system when the
// holder dies) is updating. The update never deletes the file; the
// coordinator's watchdog does when an update is stuck.
//
// Threads: an `UpdateLock` belongs to one update task. The back-off helpers
// are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "manifest/coordinator.h"

namespace varnok::manifest {

inline constexpr std::string_view kUpdateLockFile = "update.lck";
// No back-off sleep is longer than this many seconds.
inline constexpr long kMaxBackoffSeconds = 3600;

// `kUpdateLockFile` joined to `stageDir`, cleaned as a path.
std::string updateLockPath(std::string_view stageDir);

class UpdateLock {
 public:
  explicit UpdateLock(std::string path) : path_(std::move(path)) {}
  // Releases the lock and closes the file if still held.
  ~UpdateLock();
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;

  // Opens the file read-only, creating it with permission bits 0600 (less
  // the umask), close-on-exec, and tries to take the exclusive lock without
  // waiting. True: taken. False: someone else holds it. Error: the file
  // could not be opened or locked.
  base::Result<bool> TryLock();
  // Releases the lock and closes the file. REQUIRES: locked().
  base::Error Unlock();
  bool locked() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;  // open and locked, or -1
};

// The next back-off step after `current`, with `configured` seconds
// (Services.BackoffTime) and truncating division: 0 → B/2 → B−B/4 → B, and
// any other value stays.
long nextBackoffStep(long current, long configured);
// The longest sleep of a step: the step clamped to 0…kMaxBackoffSeconds.
long backoffLimit(long step);
// A sleep of 0…`limit` seconds, both included, drawn from 8 bytes of
// `random` read as a big-endian number; 0 when `limit` is 0 or the source
// fails.
long drawBackoffSeconds(long limit, const RandomSource& random);

}  // namespace varnok::manifest
