// The PID file guard.
//
// Before the foreground agent starts its work, `checkPidFile` refuses to go
// on when the PID file names a live process whose program is the agent, and
// otherwise records the current process ID in the file. A stale file (dead
// process, a PID reused by another program, unreadable content) never
// blocks a start. Start-up removes the file when the agent ends normally.
//
// Runs once on the main thread. The check and the write are not atomic: two
// agents started at the same instant may both pass.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ps/ps.h"

namespace varnok::pidfile {

inline const base::Error kAlreadyRunning = base::Error::Sentinel("varnok agent already running");
inline const base::Error kInvalidPid = base::Error::Sentinel("invalid pid read from pidfile");

// Tells whether a process runs and as which program; `ps::Exe` in production.
using Inspect = std::function<ps::ExeInfo(int64_t pid)>;

// Checks the PID file at `path` and, unless an agent named `name` (matched
// as a suffix of the recorded process's program path) is running under the
// recorded PID, writes the current process ID into it. A recorded PID equal
// to the current process's is stale (left by an earlier run that had the
// same PID) and is overwritten without inspection. Errors: kAlreadyRunning,
// "error reading pid file: %w", the inspection's errors, and
// "error writing pid file: %w".
base::Error checkPidFile(const std::string& path, std::string_view name, const Inspect& inspect);

// Reads the PID recorded at `path` (cleaned of redundant separators and dot
// elements first). Surrounding white space is ignored; anything but a decimal
// integer within the range of a 32-bit int (as the 32-bit target reads it)
// is kInvalidPid. A read failure is "error reading pid file: %w".
base::Result<int64_t> readPidFrom(const std::string& path);

// Writes the current process ID in decimal, without line end, creating the
// file with mode 0664 (less the umask) or truncating it. A failure is
// "error writing pid file: %w".
base::Error writePid(const std::string& path);

// Lexically cleans a path the way the rest of the system expects: repeated
// separators collapse, "." elements go, ".." removes the element before it.
std::string cleanPath(std::string_view path);

}  // namespace varnok::pidfile
