#include "app/agent.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_set>

#include "base/log.h"
#include "config/conf.h"
#include "pidfile/pidfile.h"
#include "ps/ps.h"

namespace varnok::app {

// The name the PID file guard looks for at the end of a running program's path.
constexpr std::string_view kProcessName = "varnok";

base::Result<std::string> OsHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return base::Err(base::Error::FromErrno(errno));
  return std::string(buf);
}

std::string ResolveEnrollName(const std::function<base::Result<std::string>()>& hostname,
                              const std::string& default_name, const std::string& set_name) {
  std::string name;
  if (auto host = hostname()) {
    name = *host;
  } else {
    log::Warn().Err(host.error()).Msg("Unable to get Hostname from os");
    name = default_name;
  }
  if (!set_name.empty()) name = set_name;
  return name;
}

GroupNames SplitGroupNames(std::string_view joined) {
  GroupNames out;
  if (joined.empty()) return out;
  std::unordered_set<std::string_view> seen;
  size_t pos = 0;
  for (;;) {
    size_t comma = joined.find(',', pos);
    std::string_view piece = joined.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (seen.insert(piece).second) {
      out.names.emplace_back(piece);
    } else {
      out.repeated = true;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

int RunAgent(const base::ContextPtr& root, const Args& args, std::string_view program, ShutdownSteps& shutdown) {
  const StartCmd start = args.Start.value_or(StartCmd{});

  // Who this node is.
  const std::string enroll_name =
      ResolveEnrollName(OsHostname, config::Get().EdgeNode.DefaultEnrollName, start.EnrollName);
  log::Info().Msgf("Kelvo Orchestrator ({}) started as {}", program, enroll_name);
  log::Info().Msg("Initializing");

  const GroupNames groups = SplitGroupNames(start.GroupNames);
  if (groups.repeated) {
    log::Info().Msg(
        "Each group name should only be used once. Repeated group names are removed as they are considered the "
        "same.");
  }

  // The components, in construction order. Each arranges its shutdown step
  // right after it starts, so they stop in reverse:
  //   1. session client (Endpoint: Address, Port, ConnectRetrySec,
  //      ConnectTimeoutSec), not connected yet;
  //   2. artifact manager (the session client; Stage.DirPath,
  //      Services.LogFile, Watcher.PeriodSec, Watcher.NumOfWorkers);
  //   3. trace relay (the session client, the artifact manager's trace
  //      cache), served in a task of its own; shutdown step: stop it within
  //      5 seconds, logging "Failed to stop HTTP trace server" on failure;
  //   4. profiling endpoint when PProf.Enabled and PProf.Port > 0;
  //      shutdown step: stop it within 5 seconds ("Failed to stop pprof
  //      server");
  //   5. credentials provider (TLS key files, HashID.File, `enroll_name`,
  //      `groups.names`, Token.File);
  //   6. push queue (capacity 0), in-progress marker, progress queue
  //      (capacity 100) and the update coordinator;
  //   7. host facts (with kBuildVersion), carried by a child of `root`
  //      under the key "facts";
  //   8. client state machine.
  (void)groups;

  // The PID file guard comes last, after everything that may fail to start.
  if (!args.PIDFile.empty()) config::Mutable().Daemon.PIDFile = args.PIDFile;
  const std::string pid_file = config::Get().Daemon.PIDFile;
  if (base::Error err = pidfile::checkPidFile(pid_file, kProcessName, ps::Exe)) {
    log::Error().Err(err).Msgf(
        "An error has occurred when trying to start Varnok agent! Verify if another instance of agent is running, "
        "if it's not, try to remove PID file: {}",
        pid_file);
    return 1;
  }
  shutdown.Arrange([pid_file] { ::unlink(pid_file.c_str()); });

  // The client state machine runs here on the main thread with the facts
  // context until the node is deleted, key generation fails or `root` ends.
  // Until it is part of the build, the agent holds its place until it is
  // interrupted.
  root->Wait();

  log::Info().Msg("done");
  return 0;
}

}  // namespace varnok::app
