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
#include "control/commands.h"

namespace varnok::app {

using control::CommandResult;
using control::FormatCommandResult;
using control::InfoStatusWord;

struct Commands {
  std::function<CommandResult(const base::ContextPtr&, const std::string& token, bool accept_defaults)> Install;
  std::function<CommandResult(const base::ContextPtr&, bool accept_defaults, bool purge)> Uninstall;
  std::function<CommandResult(const base::ContextPtr&)> Status;
  std::function<CommandResult(const base::ContextPtr&)> Stop;
  std::function<CommandResult(const base::ContextPtr&)> Start;
};

// The commands working on this host's service manager.
Commands ServiceCommands();

}  // namespace varnok::app
