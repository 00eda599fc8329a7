// The operator commands: install, uninstall, start, stop and status of the
// agent as a service of the host's service manager.
//
// The command line calls exactly one command per run, prints the returned
// message (and, with --debug, the error in parentheses) and exits with the
// returned code. The commands run on the start-up thread; they ask the
// operator through the prompts of prompt.h unless defaults were accepted,
// print progress lines on the Env's output, and run the service tools with
// the caller's context, so an interrupt kills a running tool.
//
// The overloads without an Env work on the real host (`DefaultEnv()`); the
// ones with an Env let tests use a temporary filesystem root and fake tools.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/env.h"

namespace varnok::control {

// What a command returns: the exit code (the shell sees it modulo 256), the
// message printed on its own line, and the detail shown only with --debug.
struct CommandResult {
  int code = 0;
  std::string message;
  base::Error error;
};

// The service status a back-end reports.
enum ServiceStatus : int {
  StatusRunning = 0,
  StatusStopped = 1,
  StatusNotFound = 2,
  StatusCheckFailed = -1,
};

struct StatusResult {
  ServiceStatus status = StatusCheckFailed;
  // Meaningful when running and the back-end can tell it; -1 when it cannot.
  int pid = 0;
  base::Error err;
};

struct StopResult {
  bool stopped = false;
  base::Error err;
};

// One of the host's service managers. Implementations hold no state of
// their own: the service definition file is the state.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Writes the service definition and registers it.
  virtual base::Error Install(const base::ContextPtr& ctx, bool enable) const = 0;
  // Whether the service definition exists.
  virtual base::Result<bool> IsServiceInstalled(const base::ContextPtr& ctx) const = 0;
  // The manager and its directory, for a prompt: "systemd (/run/systemd/system/)".
  virtual std::string Name() const = 0;
  virtual base::Error Start(const base::ContextPtr& ctx) const = 0;
  virtual StatusResult Status(const base::ContextPtr& ctx) const = 0;
  virtual StopResult Stop(const base::ContextPtr& ctx) const = 0;
  // Unregisters and removes the service definition.
  virtual base::Error Uninstall(const base::ContextPtr& ctx) const = 0;
};

// Fixed places of an installation.
inline constexpr std::string_view kInstallDir = "/usr/local/sbin/";
inline constexpr std::string_view kExecName = "varnok";
inline constexpr std::string_view kInstalledExec = "/usr/local/sbin/varnok";
inline constexpr std::string_view kTokenFile = "/etc/kelvo/token";

// The configured paths whose directories install prepares and a purging
// uninstall removes, in that order. The commands always use the built-in
// defaults, whatever configuration file was given.
struct InstallPaths {
  std::string private_key_file;   // TLS.PrivateKeyFile
  std::string public_key_file;    // TLS.PublicKeyFile
  std::string stage_dir;          // Stage.DirPath
  std::string hash_id_file;       // HashID.File
  std::string services_log_file;  // Services.LogFile
};
InstallPaths DefaultInstallPaths();

CommandResult Install(const base::ContextPtr& ctx, const std::string& token, bool acceptDefaults);
CommandResult Uninstall(const base::ContextPtr& ctx, bool acceptDefaults, bool purge);
CommandResult Start(const base::ContextPtr& ctx);
CommandResult Stop(const base::ContextPtr& ctx);
CommandResult Status(const base::ContextPtr& ctx);

CommandResult Install(const Env& env, const base::ContextPtr& ctx, const std::string& token, bool acceptDefaults);
CommandResult Uninstall(const Env& env, const base::ContextPtr& ctx, bool acceptDefaults, bool purge);
CommandResult Start(const Env& env, const base::ContextPtr& ctx);
CommandResult Stop(const Env& env, const base::ContextPtr& ctx);
CommandResult Status(const Env& env, const base::ContextPtr& ctx);

// The line the command line prints for a result: the message, or with
// `debug` and an error "message (error)".
std::string FormatCommandResult(const CommandResult& result, bool debug);

// The status word of `info` for a Status result: "running", "stopped",
// "service check failed", "service not found", or with an error
// "service check failed (<error>)".
std::string InfoStatusWord(const CommandResult& status);

// The first service manager whose detection test answers yes, in the order
// systemd, SysV init, BSD init, launchd; null when none does. The first
// detection error ends the search.
base::Result<std::unique_ptr<ServiceManager>> initServiceManager(const Env& env);

struct InstalledCheck {
  bool installed = false;
  int code = 0;
  base::Error err;
};
// (false, -1, "unable to determine if the service is installed: %w"),
// (false, 2, "service is not installed or could not be found") or (true, -2, none).
InstalledCheck checkIfServiceIsInstalled(const base::ContextPtr& ctx, const ServiceManager& manager);

// Asks whether to register a token, asks for it when none was given, and
// writes it (owner-only) to the token file. Never stops the installation.
void promptForAuthToken(const Env& env, bool acceptDefaults, const std::string& token);

}  // namespace varnok::control
