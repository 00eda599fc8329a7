// File and process helpers of the service control commands and back-ends.
//
// Plain functions over real paths: callers map fixed absolute paths through
// `Env::Path` first. Every descriptor is opened close-on-exec. Safe from any
// thread, though the commands use them from one.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/env.h"

namespace varnok::common {
class FileSystem;
}

namespace varnok::control {

// Runs the program at the absolute `path` (no search path) with `args`,
// capturing standard output and standard error separately and in full, and
// waits for it. The program is killed when `ctx` ends. The error is the
// start failure ("fork/exec /bin/x: no such file or directory"), the
// non-zero exit ("exit status 3") or the kill ("signal: killed", wrapping
// the context's error).
ExecResult execCommand(const base::ContextPtr& ctx, const std::string& path, const std::vector<std::string>& args);

// The path of the running executable, with symbolic links resolved.
base::Result<std::string> getExec();

// Copies `src` to `dst` (created with 0666 less the creation mask, or
// truncated), flushed to stable storage. Copying a file onto itself is a
// no-op; a destination that exists and is not a regular file is refused with
// "copy file: non-regular destination file <base> (<quoted mode text>)".
// `copied`, when given, tells on success whether `dst` was written (false
// for the same file).
base::Error copyFile(const std::string& src, const std::string& dst, bool* copied = nullptr);

// Copies `exec` (the running executable) to `dir` + "varnok" as a new file
// of mode 0755 beside the old one, flushed to the disk and then renamed over
// it: a power cut leaves the old executable or the new one, never a part,
// and a running agent keeps the inode it runs from. Errors: "error copying binary to %s: %s",
// "failed to set binary at %s as executable: %s". `copied` as for copyFile:
// false when `exec` already is that file (install run from the installed
// executable).
base::Error copyOwnBinary(const std::string& exec, const std::string& dir, bool* copied = nullptr);
// The same through `fs` (a fault-injecting one in tests).
base::Error copyOwnBinary(common::FileSystem& fs, const std::string& exec, const std::string& dir, bool* copied);

// Creates a new file, owner read/write only, named `prefix` plus a random
// suffix in `dir`; returns its path.
base::Result<std::string> createTempFile(const std::string& dir, std::string_view prefix);

// Creates and removes a temporary "dirpermtest" file in `dir`. Returns the
// creation error; a removal failure is only logged.
base::Error testDirWritable(const std::string& dir);

// Writes `content` to `path` in full, creating the file (0666 less the
// creation mask) or truncating it. Returns the first error of open, write
// and close.
base::Error writeContentToFile(const std::string& path, std::string_view content);

// Replaces `path` with `content` atomically (written beside it, flushed,
// renamed over it) with exactly the permission bits `mode`, whatever the
// process's file-creation mask: for service definitions, which the service
// manager runs as root, so that no mask (umask 000 included) leaves them
// writable by others, and a power cut leaves the old file or the new one.
// Errors name `path`: "open <path>: no such file or directory".
base::Error writeServiceFile(const std::string& path, std::string_view content, mode_t mode);

// Writes `content` to `path`, replacing any earlier content, with the file
// left readable and writable by its owner only, also when it existed before
// with wider bits. For secrets.
base::Error writeSecretFile(const std::string& path, std::string_view content);

// Deletes `path` and everything below it (common::RemoveDir); a missing
// path is no error. Failure: "error cleaning directory <path> (<cause>)".
base::Error removeDir(const std::string& path);

// Removes one file; ENOENT is reported as an error like any other
// ("remove <path>: no such file or directory"); test with `isNotExist`.
base::Error removeFile(const std::string& path);

// The status of `path` without following a final symbolic link; nullopt
// when it does not exist, an error ("lstat <path>: <cause>") otherwise.
base::Result<std::optional<struct stat>> lstatPath(const std::string& path);
// The same, following symbolic links ("stat <path>: <cause>").
base::Result<std::optional<struct stat>> statPath(const std::string& path);

// True when `err` carries ENOENT.
bool isNotExist(const base::Error& err);

// Everything but the last element, cleaned ("/var/lib/kelvo/" gives
// "/var/lib/kelvo", "/etc/kelvo/token" gives "/etc/kelvo").
std::string dirOf(std::string_view path);
// The last element ("/etc/kelvo/token" gives "token").
std::string baseOf(std::string_view path);

// A file mode the way a listing shows it: "-rwxr-xr-x", "drwx------",
// "Dcrw-rw-rw-", "prw-r--r--".
std::string fileModeString(mode_t mode);

}  // namespace varnok::control
