// The operator commands as the command line calls them.
//
// `Commands` is a table of the five service commands (install, uninstall,
// status, stop and start through the host's service manager) so the entry
// point can be tested with fakes. Each returns a `CommandResult`: the exit
// code, the message printed on its own line, and the error shown with
// --debug. Called on the main thread only.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace varnok::app {

struct CommandResult {
  int code = 0;
  std::string message;
  base::Error error;
};

struct Commands {
  std::function<CommandResult(const base::ContextPtr&, const std::string& token, bool accept_defaults)> Install;
  std::function<CommandResult(const base::ContextPtr&, bool accept_defaults, bool purge)> Uninstall;
  std::function<CommandResult(const base::ContextPtr&)> Status;
  std::function<CommandResult(const base::ContextPtr&)> Stop;
  std::function<CommandResult(const base::ContextPtr&)> Start;
};

// The commands of this build, working on the host's service manager.
Commands ServiceCommands();

// The line printed for a result: the message, or with `debug` and an error
// "message (error)".
std::string FormatCommandResult(const CommandResult& result, bool debug);

// The status word `info` prints for a Status result: "running" (0),
// "stopped" (1), "service check failed" (-1), "service not found" (other),
// or "service check failed (<error>)" when an error came with it.
std::string InfoStatusWord(const CommandResult& status);

}  // namespace varnok::app
