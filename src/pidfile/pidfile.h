// The PID file guard.
//
// Before the foreground agent starts its work, `checkPidFile` refuses to go
// on when the PID file names a live process whose program is the agent, and
// otherwise records the current process ID in the file. A stale file (dead
// process, a PID reused by another program, unreadable content) never
// blocks a start. Start-up removes the file when the agent ends normally.
//
// The running agent holds the file: `takePidFile` opens it (never through a
// symbolic link, and only when it is a regular file) and takes an exclusive
// advisory lock (flock) on it for the life of the process, so of agents
// started at the same instant exactly one passes, and a second one is
// refused at once, whatever its program is called (an emulator's name, a
// renamed executable). The content rules above still decide for a file
// that nobody holds, as left by an agent of an earlier version. A lock held
// by a process of another user (anyone may read, and so lock, the file a
// killed agent left) is no agent's: the file is replaced instead.
//
// Runs once on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ps/ps.h"

namespace varnok::pidfile {

inline const base::Error kAlreadyRunning = base::Error::Sentinel("varnok agent already running");
inline const base::Error kInvalidPid = base::Error::Sentinel("invalid pid read from pidfile");

// Tells whether a process runs and as which program; `ps::Exe` in production.
using Inspect = std::function<ps::ExeInfo(int64_t pid)>;

// The PID file as the running agent holds it: the open descriptor whose
// lock marks this process as the agent. Dropping it releases the lock and
// leaves the file; `Remove` deletes the file first.
class PidFile {
 public:
  PidFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~PidFile();
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  const std::string& path() const { return path_; }
  // Deletes the file, when the path still names the one held, while the
  // lock is still held, then releases it.
  // Errors are ignored: the agent is ending.
  void Remove();

 private:
  std::string path_;
  int fd_;
};

// Takes the PID file at `path` for the current process: refuses with
// kAlreadyRunning when another process holds it, or when the recorded PID
// names a running program whose path ends in `name`; refuses a path that is
// not a regular file ("error reading pid file: <path> is not a regular
// file"; a directory: "error reading pid file: read <path>: is a
// directory") or a symbolic link ("error writing pid file: open <path>:
// too many levels of symbolic links"), and a file with other hard links
// ("error reading pid file: <path> has other links"); otherwise writes the current PID
// into it and hands it back, locked. Other errors as for checkPidFile.
base::Result<std::unique_ptr<PidFile>> takePidFile(const std::string& path, std::string_view name,
                                                   const Inspect& inspect);

// Checks the PID file at `path` and, unless an agent named `name` (matched
// as a suffix of the recorded process's program path) is running under the
// recorded PID, writes the current process ID into it. A recorded PID equal
// to the current process's is stale (left by an earlier run that had the
// same PID) and is overwritten without inspection. Errors: kAlreadyRunning,
// "error reading pid file: %w", the inspection's errors, and
// "error writing pid file: %w". The same decisions as takePidFile, with the
// file released again at once.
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
