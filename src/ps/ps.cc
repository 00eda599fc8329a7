#include "ps/ps.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file.h"

namespace varnok::ps {
namespace {

// Reads /proc/<pid>/cmdline whole. The kernel hands it out in page-sized
// pieces, so read until end of file.
base::Result<std::string> readCmdline(int64_t pid) {
  return base::ReadFile(fmt::format("/proc/{}/cmdline", pid));
}

}  // namespace

ExeInfo Exe(int64_t pid) {
  if (pid < 0 || pid > kMaxPid) {
    return {"", false, base::Errorf("pid {} is invalid: must be between 0 and {}", pid, kMaxPid)};
  }
  // kill(0, 0) would probe our own process group, not a process.
  if (pid == 0) return {"", false, base::Errorf("invalid pid {}", pid)};

  // Signal 0 checks existence without touching the process. EPERM means it
  // exists but belongs to someone we may not signal.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    int code = errno;
    if (code == ESRCH) return {"", false, {}};
    if (code != EPERM) return {"", false, base::Error::FromErrno(code)};
  }

  auto cmdline = readCmdline(pid);
  if (!cmdline) {
    // The process ended between the two looks: it is not running.
    if (cmdline.error().Errno() == ENOENT || cmdline.error().Errno() == ESRCH) return {"", false, {}};
    return {"", true, cmdline.error()};
  }
  // Arguments are NUL-terminated; kernel threads and zombies have none.
  const std::string& args = *cmdline;
  return {args.substr(0, args.find('\0')), true, {}};
}

}  // namespace varnok::ps
