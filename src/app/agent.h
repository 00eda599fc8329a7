// The foreground agent (`start --foreground`).
//
// `RunAgent` builds the agent's components in their fixed order on the main
// thread (session client, artifact manager, trace relay, profiling
// endpoint, credentials provider, update coordinator, host facts, client
// state machine), runs the PID file guard, then runs the state machine on
// the main thread until the node is deleted, key generation fails or the
// root context is cancelled (first SIGINT/SIGTERM). Every component that
// needs an orderly end arranges its shutdown step in `shutdown` right after
// it was started, so the caller's unwinding stops them in reverse order;
// the components themselves are taken down, last built first, by the first
// step arranged here, after the PID file and the HTTP servers.
//
// Also here, as small pure pieces: how the enrolment name and the group
// names are derived from the host and the command line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/args.h"
#include "app/shutdown.h"
#include "base/context.h"
#include "base/error.h"

namespace varnok::app {

// The host name of the machine (gethostname).
base::Result<std::string> OsHostname();

// The name the node enrols under: the host name, or `default_name` (with a
// warning "Unable to get Hostname from os") when it cannot be read; a
// non-empty `set_name` (--set-name) replaces either.
std::string ResolveEnrollName(const std::function<base::Result<std::string>()>& hostname,
                              const std::string& default_name, const std::string& set_name);

struct GroupNames {
  std::vector<std::string> names;
  // True when pieces repeating an earlier one were dropped.
  bool repeated = false;
};

// Splits --join-group at every comma, keeping blanks and empty pieces, and
// drops every piece equal to an earlier one, keeping the first occurrences
// in order. Empty input gives no names.
GroupNames SplitGroupNames(std::string_view joined);

// Runs the foreground agent and returns the process's exit code: 0 when the
// agent ended, 1 when the PID file guard refused the start. `program` is the
// first element of the process's arguments. The components stay alive until
// `shutdown` runs. Main thread only.
int RunAgent(const base::ContextPtr& root, const Args& args, std::string_view program, ShutdownSteps& shutdown);

}  // namespace varnok::app
