// Process inspection through /proc.
//
// `Exe` tells whether a process is running and which program it was started
// as (the first element of its argument vector, as that process invoked
// it). The PID file guard uses it to tell a live agent from a stale PID file.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace varnok::ps {

// The largest process ID the host can hand out.
inline constexpr int64_t kMaxPid = 2147483647;

// What `Exe` found: the program path (empty when unknown), whether the
// process exists, and an error when it could not be told.
struct ExeInfo {
  std::string program;
  bool running = false;
  base::Error err;
};

// Inspects process `pid`:
//   - out of range (negative, or above kMaxPid): error
//     "pid %d is invalid: must be between 0 and 2147483647";
//   - 0, which names no single process: error "invalid pid 0";
//   - no such process: ("", false, none);
//   - its argument vector cannot be read: ("", true, the error);
//   - an empty argument vector (kernel threads, zombies): ("", true, none);
//   - otherwise (first argument, true, none).
ExeInfo Exe(int64_t pid);

}  // namespace varnok::ps
