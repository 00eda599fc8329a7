// The operator's say on when a downloaded version may be applied.
//
// `AskDeferCommand` runs the operator's deferral command once, the way the
// scripts of an update are run: a child process with the agent's
// environment, an empty standard input, and its standard output and error
// appended to the services log after a "[time] - Asking: command" line. The
// command is a line of the agent's own configuration file (never anything
// the control plane sends), so it is given to /bin/sh -c as the operator
// wrote it, pipes and all. Exit status 0 means "apply now"; any other end
// (a non-zero status, a signal, the time limit, a command that cannot
// start) means "not now", with the reason for the log.
//
// Threads: called by the update task; it blocks until the command ends, the
// time limit passes (the child is then killed) or `ctx` ends (killed too).
#pragma once

#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "osutil/process.h"

namespace varnok::artifactmanager {

struct DeferCommandOptions {
  // The command line, for /bin/sh -c.
  std::string command;
  // How long one run may take; a longer one is killed and counts as "not now".
  base::Duration timeout = base::Seconds(60);
  // Where its output goes; empty or unwritable: nowhere.
  std::string services_log_file;
  base::Clock* clock = nullptr;            // required
  osutil::ProcessRunner* runner = nullptr;  // required
};

struct DeferAnswer {
  bool apply = false;
  // Why not, when not: "exit status 1", "signal: killed", "timed out after
  // 1m0s", or why the command could not run.
  std::string reason;
};

// Asks once. The error is ctx->Err() when `ctx` ended before the command
// gave its answer (shutdown or deletion: there is no answer then).
base::Result<DeferAnswer> AskDeferCommand(const base::ContextPtr& ctx, const DeferCommandOptions& options);

}  // namespace varnok::artifactmanager
