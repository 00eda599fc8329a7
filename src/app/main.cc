#include "app/main.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "app/agent.h"
#include "app/doctor.h"
#include "app/info.h"
#include "app/plan.h"
#include "app/shutdown.h"
#include "app/signals.h"
#include "app/status.h"
#include "base/allocator.h"
#include "base/log.h"
#include "base/thread.h"
#include "config/conf.h"
#include "grpcclient/runtime.h"
#include "metrics/status_file.h"
#include "osutil/process.h"

namespace varnok::app {
namespace {

constexpr int kBadConfigExit = -1;
constexpr int kSecondSignalExit = 2;

// Logs why the configuration cannot be used and hands back the exit code.
int refuseConfig(const base::Error& err, const std::string& path) {
  log::Error().Err(err).Msgf("An error has occurred when trying to start Varnok agent! Verify informed config file {}",
                             path);
  return kBadConfigExit;
}

// Prints a command's line and hands back its code.
int printResult(const CommandResult& result, bool debug, std::ostream& out) {
  out << FormatCommandResult(result, debug) << "\n";
  out.flush();
  return result.code;
}

// The operator command `args` asks for, or nullopt for the foreground agent.
std::optional<int> runCommand(const base::ContextPtr& root, const Args& args, const Commands& commands,
                              std::ostream& out) {
  if (args.Info) return RunInfo(root, commands, config::Get().HashID.File, out);
  if (args.Install) return printResult(commands.Install(root, args.Install->AuthToken, args.Install->AcceptDefaults), args.Debug, out);
  if (args.Uninstall) {
    return printResult(commands.Uninstall(root, args.Uninstall->AcceptDefaults, args.Uninstall->Purge), args.Debug, out);
  }
  if (args.Status) {
    return RunStatus(root, commands,
                     StatusOptions{.json = args.Status->Json,
                                   .debug = args.Debug,
                                   .stateFile = metrics::StatusFilePath(config::Get().Stage.DirPath)},
                     out);
  }
  if (args.Plan) {
    return RunPlan(PlanOptions{.json = args.Plan->Json,
                               .planFile = metrics::PlanFilePath(config::Get().Stage.DirPath),
                               .stateFile = metrics::StatusFilePath(config::Get().Stage.DirPath)},
                   out);
  }
  if (args.Stop) return printResult(commands.Stop(root), args.Debug, out);
  if (!args.Start || !args.Start->Foreground) return printResult(commands.Start(root), args.Debug, out);
  return std::nullopt;
}

}  // namespace

int RunMainBody(const Args& args, std::string_view program, const Commands& commands, std::ostream& out) {
  auto [root, cancel] = base::WithCancel(base::Background());

  // First interrupt: cancel everything. Second: leave now, skipping the
  // shutdown steps (the line writes of the logger are unbuffered already).
  SignalWatcher signals({SIGINT, SIGTERM}, cancel, [] {
    std::fflush(stdout);
    ::_exit(kSecondSignalExit);
  });
  ShutdownSteps shutdown;
  shutdown.Arrange([&signals, cancel = cancel] {
    signals.Stop();
    cancel();
  });

  if (std::optional<int> code = runCommand(root, args, commands, out)) return *code;
  // The integer keys matter to the agent alone: the commands above work with
  // a file whose values the agent refuses.
  if (base::Error err = config::CheckAgentRanges(config::Get())) return refuseConfig(err, args.ConfigFile);
  return RunAgent(root, args, program, shutdown);
}

int Main(int argc, char** argv) {
  // A write to a pipe whose reader has gone (the operator command or the
  // service tool that started the agent has ended) fails with EPIPE on that
  // write; the signal would end the agent before its first log line. Before
  // any thread exists, so no thread is left with the default. Child
  // processes start with default dispositions again (osutil::Process).
  ::signal(SIGPIPE, SIG_IGN);
  // Children start with the mask the agent was started with: the agent's
  // own is cleared while it installs files (artifactmanager/install.cc).
  const mode_t startMask = ::umask(0022);
  ::umask(startMask);
  osutil::SetChildFileCreationMask(startMask);
  // Before any thread exists, so every thread gets the small stack and
  // the allocator's settings hold for every arena.
  base::SetDefaultThreadStackSize();
  const std::string allocator = base::ApplyAllocatorSettings(base::AgentAllocatorSettings());
  // Before any channel exists: the RPC runtime's event engine and its
  // environment defaults (see grpcclient/runtime.h).
  grpcclient::InstallRuntimeSettings(base::RealClock());

  ParseOutcome parsed = ParseArgs(argc, argv);
  if (parsed.exit_code) {
    std::cout << parsed.output;
    std::cout.flush();
    return *parsed.exit_code;
  }
  const Args& args = parsed.args;

  config::InitConfig();
  log::SetLevel(args.Debug ? log::Level::kDebug : log::Level::kInfo);
  if (!allocator.empty()) log::Debug().Msgf("allocator settings: {}", allocator);
  if (!args.ConfigFile.empty()) {
    log::Info().Msgf("reading configuration file {}", args.ConfigFile);
  } else {
    log::Debug().Msg("using default configuration");
  }
  base::Error loaded = config::LoadConfigFile(args.ConfigFile);
  // The doctor reports a configuration it cannot load as one of its checks.
  if (args.Doctor) {
    auto [root, cancel] = base::WithCancel(base::Background());
    const Commands commands = ServiceCommands();
    return RunDoctor(root,
                     DoctorInput{.configFile = args.ConfigFile,
                                 .loadError = loaded,
                                 .config = &config::Get(),
                                 .commands = &commands,
                                 .stateFile = metrics::StatusFilePath(config::Get().Stage.DirPath)},
                     std::cout);
  }
  if (loaded) return refuseConfig(loaded, args.ConfigFile);
  if (base::Error err = grpcclient::SetRuntimeLogLevel(config::Get().Endpoint.RuntimeLogLevel)) {
    return refuseConfig(err, args.ConfigFile);
  }

  return RunMainBody(args, argc > 0 ? argv[0] : "varnok", ServiceCommands(), std::cout);
}

}  // namespace varnok::app
