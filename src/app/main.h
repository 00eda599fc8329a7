// The entry point of `varnok`: the operator's tool and the agent in one.
//
// `Main` parses the command line, stores the configuration defaults, sets
// the log level, overlays the configuration file, and then either runs one
// operator command (info, install, uninstall, status, stop, or start through
// the service manager), printing its outcome on standard output, or, with
// `start --foreground`, runs the agent. It returns the process's exit code:
// 0, 2 for command-line errors, -1 (255) for a bad configuration file, 1 when
// the PID file guard refuses, or the operator command's code. A second
// SIGINT/SIGTERM ends the process with 2 at once.
//
// Call once, from main, before any other thread exists.
#pragma once

#include <ostream>
#include <string_view>

#include "app/args.h"
#include "app/commands.h"

namespace varnok::app {

int Main(int argc, char** argv);

// The main body after initialisation: root context, signal handling, then
// dispatch in the order info, install, uninstall, status, stop, start.
// Command output goes to `out`. Before the foreground agent starts, the
// process-wide configuration's integer keys are checked against their
// ranges (-1 when one is out of range, logged like a bad file).
int RunMainBody(const Args& args, std::string_view program, const Commands& commands, std::ostream& out);

}  // namespace varnok::app
