#include "control/commands.h"

#include <sys/stat.h>

#include <array>
#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "base/path.h"
#include "config/conf.h"
#include "control/bsdinit.h"
#include "control/launchd.h"
#include "control/prompt.h"
#include "control/systemd.h"
#include "control/sysvinit.h"
#include "control/utils.h"

namespace varnok::control {

namespace {

// These messages stay general on purpose of the split in CommandResult: the cause goes into the
// error field, which FormatCommandResult shows only in debug mode.
constexpr std::string_view kInstallFailed = "Install command failed";
constexpr std::string_view kUninstallFailed = "Uninstall command failed";
constexpr std::string_view kStartFailed = "Start command failed";
constexpr std::string_view kStopFailed = "Stop command failed";
constexpr std::string_view kStatusFailed = "Status command failed";

CommandResult result(int code, std::string_view message, base::Error err = {}) {
  return CommandResult{code, std::string(message), std::move(err)};
}

base::Error detectionFailed(const base::Error& err) {
  return base::Errorf("failed while checking for host's service manager: {}", err);
}

// The paths are files or directories whose parents matter to the callers. Both key files sit in
// /etc/kelvo, so a loop over this list meets the same directory twice.
std::array<std::string, 5> pathList(const InstallPaths& p) {
  return {p.private_key_file, p.public_key_file, p.stage_dir, p.hash_id_file, p.services_log_file};
}

// Flushes at once, so that a progress line is visible before the next step runs or asks a
// question.
void print(const Env& env, std::string_view text) {
  env.Out() << text;
  env.Out().flush();
}

// Creates a missing directory for install; an existing one is left alone.
// Returns the failure as the command's error.
base::Error prepareDir(const Env& env, const std::string& dir, bool owner_only) {
  auto st = statPath(dir);
  // Only a directory known to be missing is created; other status errors
  // are left for the steps that use it to report.
  if (!st || st->has_value()) return {};
  print(env, fmt::format("Creating directory {}\n", dir));
  if (base::Error err = base::MakeDirs(dir, 0700)) return base::Errorf("cannot create directory {}: {}", dir, err);
  if (!owner_only) return {};
  (void)::chmod(dir.c_str(), 0600);
  if (base::Error err = testDirWritable(dir)) {
    return base::Errorf(
        "destination {} either is not writable or needs special permission such as root/sudoer user: {}", dir,
        err);
  }
  return {};
}

}  // namespace

InstallPaths DefaultInstallPaths() {
  // A fresh record carries the built-in defaults, whatever file the
  // process-wide configuration was loaded from.
  const config::Config defaults;
  // Filled by position. All five values are strings, so swapping two of them would still compile
  // and put a path under the wrong name.
  return InstallPaths{
      defaults.TLS.PrivateKeyFile, defaults.TLS.PublicKeyFile, defaults.Stage.DirPath,
      defaults.HashID.File,        defaults.Services.LogFile,
  };
}

base::Result<std::unique_ptr<ServiceManager>> initServiceManager(const Env& env) {
  using Detect = base::Result<bool> (*)(const Env&);
  using Make = std::unique_ptr<ServiceManager> (*)(const Env&);
  struct Candidate {
    Detect detect;
    Make make;
  };
  static constexpr Candidate kCandidates[] = {
      {isRunningSystemd, [](const Env& e) -> std::unique_ptr<ServiceManager> { return std::make_unique<Systemd>(e); }},
      {isRunningSysVInit, [](const Env& e) -> std::unique_ptr<ServiceManager> { return std::make_unique<SysVInit>(e); }},
      {isRunningBSDInit, [](const Env& e) -> std::unique_ptr<ServiceManager> { return std::make_unique<BSDInit>(e); }},
      {isRunningLaunchd, [](const Env& e) -> std::unique_ptr<ServiceManager> { return std::make_unique<Launchd>(e); }},
  };
  for (const Candidate& c : kCandidates) {
    base::Result<bool> yes = c.detect(env);
    if (!yes) return base::Err(yes.error());
    if (*yes) return c.make(env);
  }
  return std::unique_ptr<ServiceManager>();
}

// The code is meant to be returned as the command's exit code when the check does not pass: -1 if
// the state could not be determined, 2 if the service is absent. The -2 of the success case is not
// used by the callers here. An absent service also sets the error, so the cause reaches the user
// in debug mode.
InstalledCheck checkIfServiceIsInstalled(const base::ContextPtr& ctx, const ServiceManager& manager) {
  base::Result<bool> installed = manager.IsServiceInstalled(ctx);
  if (!installed) {
    return {false, -1, base::Errorf("unable to determine if the service is installed: {}", installed.error())};
  }
  if (!*installed) return {false, 2, base::Error("service is not installed or could not be found")};
  return {true, -2, {}};
}

// A token passed in by the caller skips the text prompt. Nothing is returned: a missing token or a
// failed write is only printed, and the installation goes on.
void promptForAuthToken(const Env& env, bool acceptDefaults, const std::string& token) {
  bool now = promptYesOrNo(env.In(), env.Out(), "Would you like to register an authentication token now?", true,
                           acceptDefaults);
  std::string value = token;
  // The text prompt is asked even with accepted defaults: there is no
  // default token.
  if (now && value.empty()) value = promptString(env.In(), env.Out(), "Enter authentication token: ");
  // Returns before any write, so a token file from an earlier installation keeps its content.
  if (value.empty()) {
    print(env, "No authentication token informed\n");
    return;
  }
  // The token is a secret: owner-only file, and never echoed.
  std::string path = env.Path(kTokenFile);
  if (base::Error err = writeSecretFile(path, value)) {
    print(env, fmt::format("Error writing token to {}: {}\n", path, err.message()));
  } else {
    print(env, fmt::format("Token written successfully to {}\n", path));
  }
}

CommandResult Install(const Env& env, const base::ContextPtr& ctx, const std::string& token, bool acceptDefaults) {
  if (!promptYesOrNo(env.In(), env.Out(),
                     fmt::format("Varnok client will be copied to {}. Do you want to continue?", kInstallDir), true,
                     acceptDefaults)) {
    return result(1, "Installation aborted");
  }

  std::string install_dir = env.Path(kInstallDir);
  if (base::Error err = prepareDir(env, install_dir, false)) return result(-1, kInstallFailed, err);
  base::Result<std::string> exec = env.Executable();
  if (!exec) {
    return result(-1, kInstallFailed,
                  base::Error(fmt::format("error copying binary to {}: {}", base::CleanPath(install_dir + "/varnok"),
                                          exec.error().message())));
  }
  // Run from the installed executable, there is nothing to copy; the undo
  // below must then leave that file alone, as it is the only copy.
  bool copied = false;
  if (base::Error err = copyOwnBinary(*exec, install_dir, &copied)) return result(-1, kInstallFailed, err);
  print(env, "Binary copied\n");

  for (const std::string& path : pathList(DefaultInstallPaths())) {
    if (base::Error err = prepareDir(env, env.Path(dirOf(path)), true)) return result(-1, kInstallFailed, err);
  }

  promptForAuthToken(env, acceptDefaults, token);

  base::Result<std::unique_ptr<ServiceManager>> manager = initServiceManager(env);
  if (!manager) return result(-1, kInstallFailed, detectionFailed(manager.error()));
  if (!*manager) {
    return result(-1, kInstallFailed,
                  base::Error("no compatible service manager found. You can still run Varnok with the following "
                              "command: varnok start --foreground"));
  }
  ServiceManager& m = **manager;

  if (!promptYesOrNo(env.In(), env.Out(), fmt::format("Will create {} scripts for Varnok. Continue?", m.Name()), true,
                     acceptDefaults)) {
    return result(0, "Installation partially completed (no service file was created)");
  }
  base::Error err = m.Install(ctx, true);
  if (!err) return result(0, "Varnok was installed successfully");

  // Undo the service step and the copy this run made; directories and token
  // stay.
  base::Error wrapped = base::Errorf("failed to install service: {}", err);
  if (copied) (void)removeFile(env.Path(kInstalledExec));
  if (base::Error uerr = m.Uninstall(ctx)) print(env, fmt::format("failed to remove service: {}\n", uerr.message()));
  return result(-1, kInstallFailed, wrapped);
}

// A host without a service manager is not an error here: the service steps are skipped, and the
// binary and, with purge, the directories are still removed.
CommandResult Uninstall(const Env& env, const base::ContextPtr& ctx, bool acceptDefaults, bool purge) {
  base::Result<std::unique_ptr<ServiceManager>> manager = initServiceManager(env);
  if (!manager) return result(-1, kUninstallFailed, detectionFailed(manager.error()));

  if (ServiceManager* m = manager->get()) {
    // The question appears only when the service is running, because the right side is not
    // evaluated otherwise. An error from Status is not looked at, so a service whose PID could not
    // be read is still offered for stopping.
    if (m->Status(ctx).status == StatusRunning &&
        promptYesOrNo(env.In(), env.Out(),
                      "Varnok is still running. Would you like to stop the service before continuing?", true,
                      acceptDefaults)) {
      StopResult stop = m->Stop(ctx);
      if (!stop.err) {
        print(env, "Service stopped.\n");
      } else if (!promptYesOrNo(env.In(), env.Out(),
                                "Failed to stop the service. Would you like to continue either way?", true,
                                acceptDefaults)) {
        return result(1, "Uninstall command aborted.", stop.err);
      }
    }
    // Returning here keeps the binary and the data, so service files that could not be removed do
    // not point at a deleted program.
    if (base::Error err = m->Uninstall(ctx)) {
      return result(-1, kUninstallFailed, base::Errorf("failed to remove service: {}", err));
    }
  }

  (void)removeFile(env.Path(kInstalledExec));

  base::Error last;
  if (purge) {
    // Uses the built-in paths, so locations set in a configuration file are left alone unless they
    // share one of these directories. A directory that cannot be removed is reported and the loop
    // goes on.
    for (const std::string& path : pathList(DefaultInstallPaths())) {
      last = removeDir(env.Path(dirOf(path)));
      if (last) print(env, last.message() + "\n");
    }
  }
  return result(0, "Varnok was uninstalled successfully", last);
}

// Starting a service that already runs counts as success and does not call the manager's Start, so
// the command can be repeated.
CommandResult Start(const Env& env, const base::ContextPtr& ctx) {
  base::Result<std::unique_ptr<ServiceManager>> manager = initServiceManager(env);
  if (!manager) return result(-1, kStartFailed, detectionFailed(manager.error()));
  if (!*manager) {
    return result(2,
                  "no compatible service manager found. You can run the Varnok with the following command: varnok "
                  "start --foreground");
  }
  const ServiceManager& m = **manager;
  InstalledCheck check = checkIfServiceIsInstalled(ctx, m);
  if (check.err || !check.installed) return result(check.code, kStartFailed, check.err);

  StatusResult s = m.Status(ctx);
  // The error is tested before the status because a back-end may return both: bsdinit reports
  // StatusRunning with an error when it cannot read the PID, and the message below needs a valid
  // one.
  if (s.err) return result(-2, kStartFailed, base::Errorf("failed to check service status: {}", s.err));
  if (s.status == StatusRunning) return result(0, fmt::format("Varnok service is already running with PID {}", s.pid));

  if (base::Error err = m.Start(ctx)) return result(-2, kStartFailed, base::Errorf("failed to start service: {}", err));

  // Give the service a moment to come up (or fail) before asking again. An
  // interrupt cuts the wait short; the status query then tells.
  (void)base::Sleep(ctx, *env.clock, base::Seconds(1));
  // A start command that succeeded does not prove that the agent is up: the BSD script launches it
  // in the background and returns 0 at once. Only this second query shows whether it survived, and
  // it also supplies the PID.
  s = m.Status(ctx);
  if (s.err) return result(-2, kStartFailed, base::Errorf("failed to check service status: {}", s.err));
  if (s.status == StatusRunning) return result(0, fmt::format("Varnok service started with PID {}", s.pid));
  return result(-2, kStartFailed, base::Error("service was started but failed to run. Check system/application logs"));
}

CommandResult Stop(const Env& env, const base::ContextPtr& ctx) {
  base::Result<std::unique_ptr<ServiceManager>> manager = initServiceManager(env);
  if (!manager) return result(-1, kStopFailed, detectionFailed(manager.error()));
  if (!*manager) return result(-1, "no compatible service manager found");
  const ServiceManager& m = **manager;
  InstalledCheck check = checkIfServiceIsInstalled(ctx, m);
  if (check.err || !check.installed) return result(check.code, kStopFailed, check.err);

  // Asks first, so that a service that is not running gets its own message and no stop request is
  // sent.
  StatusResult s = m.Status(ctx);
  if (s.err) return result(-2, kStopFailed, base::Errorf("failed to get service status: {}", s.err));
  if (s.status != StatusRunning) return result(1, "Varnok service is not running.");

  StopResult stop = m.Stop(ctx);
  if (stop.err) return result(0, kStopFailed, base::Errorf("failed to stop Varnok: {}", stop.err));
  return result(1, "Varnok service was stopped");
}

// The code tells the outcomes apart: 0 running, 1 stopped, 2 no manager or not installed, -1 when
// detection or the installed check failed, -2 when the state could not be read. InfoStatusWord
// relies on 0 and 1 having this meaning.
CommandResult Status(const Env& env, const base::ContextPtr& ctx) {
  base::Result<std::unique_ptr<ServiceManager>> manager = initServiceManager(env);
  if (!manager) return result(-1, kStatusFailed, detectionFailed(manager.error()));
  if (!*manager) return result(2, kStatusFailed, base::Error("no compatible service manager found"));
  const ServiceManager& m = **manager;
  InstalledCheck check = checkIfServiceIsInstalled(ctx, m);
  if (check.err || !check.installed) return result(check.code, kStatusFailed, check.err);

  StatusResult s = m.Status(ctx);
  if (s.err) return result(-2, kStatusFailed, base::Errorf("unable to determine if the service is running: {}", s.err));
  switch (s.status) {
    case StatusRunning:
      return result(0, fmt::format("Varnok service is running with PID {}", s.pid));
    case StatusStopped:
      return result(1, "Varnok service is not running");
    default:
      // Catches a status value other than running or stopped, so that it is not reported as
      // either.
      return result(-2, kStatusFailed, base::Error("not implemented"));
  }
}

// The overloads from here on bind the commands to the real host; passing an Env explicitly selects
// the versions above.
CommandResult Install(const base::ContextPtr& ctx, const std::string& token, bool acceptDefaults) {
  return Install(DefaultEnv(), ctx, token, acceptDefaults);
}
CommandResult Uninstall(const base::ContextPtr& ctx, bool acceptDefaults, bool purge) {
  return Uninstall(DefaultEnv(), ctx, acceptDefaults, purge);
}
CommandResult Start(const base::ContextPtr& ctx) { return Start(DefaultEnv(), ctx); }
CommandResult Stop(const base::ContextPtr& ctx) { return Stop(DefaultEnv(), ctx); }
CommandResult Status(const base::ContextPtr& ctx) { return Status(DefaultEnv(), ctx); }

// In debug mode a start without an installed service reads "Start command failed (service is not
// installed or could not be found)"; otherwise only the part before the parenthesis is shown.
std::string FormatCommandResult(const CommandResult& r, bool debug) {
  if (debug && r.error) return fmt::format("{} ({})", r.message, r.error.message());
  return r.message;
}

// Expects the result of Status. An error takes precedence over the code, so code 2 with "no
// compatible service manager found" gives "service check failed (no compatible service manager
// found)".
std::string InfoStatusWord(const CommandResult& status) {
  if (status.error) return fmt::format("service check failed ({})", status.error.message());
  switch (status.code) {
    case 0:
      return "running";
    case 1:
      return "stopped";
    case -1:
      return "service check failed";
    default:
      return "service not found";
  }
}

}  // namespace varnok::control
