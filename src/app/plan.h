// The `plan` command: what the pending update will do, read from the
// running agent's plan file (metrics::PlanFilePath, written by the update
// coordinator once a version is downloaded and verified, before anything is
// removed or installed). It changes nothing.
//
// Exit codes, as infrastructure tools have them: 0 nothing to do (no update
// pending, or one that leaves every file as it is), 1 the pending update
// changes the node, 2 the plan cannot be read or made (no agent running,
// a file that is missing with no agent, malformed, oversized, a link,
// another user's, or a version the agent could not plan).
//
// Plain output, for an operator:
//
//   pending: manifest version 8 (current 7), planned 2027-01-04T09:50:00+00:00
//   remove 1, install 3 (1 new, 1 changed, 1 unchanged), execute 1
//     remove   /opt/u.dat (resource 4, artifact 4)
//     install  /etc/app/a.conf (resource 1, artifact 1, changed)
//     execute  /opt/uninstall.sh (resource 5, artifact 5)
//
// With --json, one object (README, "varnok plan"): {"plan_file",
// "exit_code", "pending", "state", "version", "current_version",
// "written_at", "error", "plan"}.
//
// Main thread only.
#pragma once

#include <ostream>
#include <string>

namespace varnok::app {

inline constexpr int kPlanNothing = 0;
inline constexpr int kPlanChanges = 1;
inline constexpr int kPlanError = 2;

// A plan file holds at most this many bytes (it lists at most 10,000
// files); a larger one is not the agent's.
inline constexpr size_t kPlanFileLimit = 8 * 1024 * 1024;

struct PlanOptions {
  bool json = false;
  // The agent's plan and status files (metrics::PlanFilePath and
  // StatusFilePath of the stage).
  std::string planFile;
  std::string stateFile;
};

// Prints the plan and returns the exit code.
int RunPlan(const PlanOptions& options, std::ostream& out);

}  // namespace varnok::app
