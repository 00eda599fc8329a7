// Script execution: running one script artifact as a child process while a
// version is applied.
//
// A script is an artifact whose content type is exactly "application/x-sh".
// `executeArtifact` runs it directly when it starts with "#!", otherwise
// through /bin/sh, with the agent's environment and working directory and
// an empty standard input. Its standard output and standard error are
// appended to the services log after a "[time] - Executing: path" line.
// While it runs, a progress signal is offered every five minutes so the
// update watchdog knows the update is alive; a script may run as long as it
// likes until its context ends. Then it gets SIGTERM and, after the
// termination timeout, SIGKILL.
//
// Called by the update task, one script at a time. The caller keeps the
// progress queue (if any) alive for the duration of the call; sends into it
// never block. The only other thread is the waiter of the child, a task of
// the caller's group (`ExecOptions::waiters`), which always finishes on its
// own, also after `executeArtifact` returned.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "osutil/process.h"

namespace varnok::artifactmanager {

// The content type that marks an artifact as a script.
inline constexpr const char* kScriptContentType = "application/x-sh";

// The interval between progress signals while a script runs.
inline constexpr base::Duration kExecProgressInterval = base::Seconds(300);

// The parts of an artifact record that running it needs.
struct ExecTarget {
  uint64_t ID = 0;
  uint64_t ResourceID = 0;
  std::string FileName;     // absolute path of the installed script
  std::string ContentType;  // kScriptContentType for scripts
};

// Empty progress signals for the update watchdog.
using ProgressChan = base::Chan<std::monostate>;

struct ExecOptions {
  // The services log that receives the scripts' output.
  std::string services_log_file;
  // Grace period between SIGTERM and SIGKILL on cancellation.
  base::Duration termination_timeout = base::Seconds(10);
  // Progress queue, or none. Not owned.
  ProgressChan* progress = nullptr;
  // The clock of the progress ticker and the termination timeout; required.
  base::Clock* clock = nullptr;
  // Starts the child; required.
  osutil::ProcessRunner* runner = nullptr;
  // The group that runs the child's waiter; it outlives the child (the
  // caller joins it when it stops). Null: a group of the call's own, which
  // also waits for a killed child before the call returns.
  base::TaskGroup* waiters = nullptr;
};

// Whether the file at `path` starts with "#!". Errors: the open or read
// error ("EOF" or "unexpected EOF" for a file shorter than two bytes), and
// "invalid script encoding" when the first two bytes are not valid UTF-8.
base::Result<bool> hasShebang(const std::string& path);

// Runs the script `artifact` (nullptr: "invalid artifact: nil"); a non-script
// artifact is skipped without error. Errors:
//   "failed to start executing artifact ID %d (resource ID %d) [%s]: <cause>"
//     (the cause may be that the waiter's thread cannot be created)
//   "<exit status> when executing artifact ID %d (resource ID %d) [%s]"
//   "terminated execution of artifact ID %d (resource ID %d) [%s]"
//   "killed execution of artifact ID %d (resource ID %d) [%s]"
// The last two wrap the context's error.
base::Error executeArtifact(const base::ContextPtr& ctx, const ExecTarget* artifact, const ExecOptions& options);

}  // namespace varnok::artifactmanager
