// The `status` command: the service manager's answer, then the agent's own
// view of itself.
//
// The first line is the service command's result, exactly as before (the
// message, with --debug the error in parentheses), and the exit code is
// its code. The lines after it come from the running agent's status file
// (metrics/status_file.h), read where the configuration puts the stage;
// without that file (no agent has run with this stage) there are none:
//
//   agent: running, pid 1234 (state written 2027-01-04T09:50:00+00:00)
//   session: running
//   hash ID: 5f0c…
//   version: current 7, target 8
//   update: version 8, download, 120 of 2000 artifacts, 983040 bytes, since …
//   last update: version 7 succeeded at …
//   next retry: none
//   drift watcher: last pass at …, 2000 checked, 0 modified, 0 removed
//
// With --json, one JSON object instead (README, "status --json"):
// {"service":{"code","message","error"},"state_file","agent_running",
//  "agent","agent_error"}, where "agent" is the file's document or null.
//
// Main thread only.
#pragma once

#include <ostream>
#include <string>

#include "app/commands.h"
#include "base/context.h"

namespace varnok::app {

struct StatusOptions {
  bool json = false;
  bool debug = false;
  // The status file of the agent (metrics::StatusFilePath of the stage).
  std::string stateFile;
};

// What the status file says of the agent, in short (for doctor).
struct AgentSummary {
  bool present = false;  // the file was read
  bool never = false;    // there is no file
  bool running = false;  // it says running and its process lives
  bool ended = false;    // it says running but its process is gone
  int64_t pid = 0;
  std::string session;
  std::string lastUpdate;  // "version 7 succeeded at …", empty for none
  std::string error;       // why it could not be read
};
AgentSummary ReadAgentSummary(const std::string& stateFile);

// Prints and returns the exit code: the service command's code.
int RunStatus(const base::ContextPtr& ctx, const Commands& commands, const StatusOptions& options, std::ostream& out);

}  // namespace varnok::app
