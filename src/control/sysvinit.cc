#include "control/sysvinit.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "control/utils.h"

namespace varnok::control {

namespace {

// The script is the service: the "status" branch prints 0 when the process
// named in the PID file is the agent, else 1. It runs under /bin/sh, which
// is dash on Debian and others: POSIX shell only (a bash test such as
// `[[ ... =~ ... ]]` is "not found" there, so status would always say 1 and
// stop would never be asked for). Only a process ID (digits, no leading
// zero) is handed to `ps` and `kill`: without one, `ps` lists the caller's
// own processes, among them this very script, and a file holding "ax"
// would do the same (`ps ax` lists every process) and report the agent
// running, so `start` would never start it; and `kill -9` of "-1" or "0"
// would signal every process the caller may signal, or the caller's own
// process group.
// The agent is started with its output appended to its log and its input
// from /dev/null: left on the caller's pipes (those `service` and the
// operator command read), its first log line after they close would fail.
constexpr std::string_view kScript =
    "#!/bin/sh\n"
    "#\n"
    "# /etc/init.d/varnok\n"
    "#\n"
    "# Kelvo Varnok SytemV Init Script\n"
    "#\n"
    "SERVICEPATH=\"/usr/local/sbin/\"\n"
    "SERVICENAME=\"varnok\"\n"
    "SERVICEPID=/var/run/$SERVICENAME.pid\n"
    "SERVICEARGS=\" --pid-file=$SERVICEPID start --foreground\"\n"
    "SERVICELOG=/var/log/kelvo/varnok.log\n"
    "\n"
    "case \"$1\" in\n"
    "\tstart)\n"
    "\t\tcase \"$($0 status)\" in\n"
    "\t\t\t0);;\n"
    "\t\t\t1)\n"
    "\t\t\t\tmkdir -p ${SERVICELOG%/*}\n"
    "\t\t\t\t$SERVICEPATH$SERVICENAME $SERVICEARGS >>$SERVICELOG 2>&1 </dev/null &\n"
    "\t\t\t;;\n"
    "\t\tesac\n"
    "\t;;\n"
    "\tstop)\n"
    "\t\tPID=$(cat $SERVICEPID 2>/dev/null)\n"
    "\t\tcase \"$PID\" in\n"
    "\t\t\t\"\"|0*|*[!0-9]*);;\n"
    "\t\t\t*) kill -9 $PID 2>/dev/null;;\n"
    "\t\tesac\n"
    "\t\trm -f $SERVICEPID 2>/dev/null\n"
    "\t;;\n"
    "\tstatus)\n"
    "\t\tPID=$(cat $SERVICEPID 2>/dev/null)\n"
    "\t\tcase \"$PID\" in\n"
    "\t\t\t\"\"|0*|*[!0-9]*) echo 1;;\n"
    "\t\t\t*)\n"
    "\t\t\t\tcase \"$(ps $PID)\" in\n"
    "\t\t\t\t\t*\"$SERVICENAME\"*) echo 0;;\n"
    "\t\t\t\t\t*) echo 1;;\n"
    "\t\t\t\tesac\n"
    "\t\t\t;;\n"
    "\t\tesac\n"
    "\t;;\n"
    "\t*)\n"
    "\t\techo \"Usage: $SERVICENAME {start|stop|status}\"\n"
    "\t\texit 1\n"
    "\t;;\n"
    "esac\n"
    "\n";

}  // namespace

// Shared with the BSD test: /sbin/init must be a real file (not a link, as
// systemd installs it) and `marker` must exist.
base::Result<bool> isRunningInitWith(const Env& env, std::string_view marker) {
  auto init = lstatPath(env.Path("/sbin/init"));
  if (!init) return base::Err(init.error());
  if (!init->has_value() || S_ISLNK((*init)->st_mode)) return false;
  auto st = lstatPath(env.Path(marker));
  if (!st) return base::Err(st.error());
  return st->has_value();
}

base::Result<bool> isRunningSysVInit(const Env& env) { return isRunningInitWith(env, "/etc/init.d/"); }

std::string_view sysvinitScript() { return kScript; }

std::string sysvServiceTool(const Env& env) {
  for (std::string_view candidate : kSysVServiceCandidates) {
    auto st = statPath(env.Path(candidate));
    if (st && st->has_value() && S_ISREG((*st)->st_mode) && ((*st)->st_mode & 0111) != 0) {
      return std::string(candidate);
    }
  }
  return std::string(kSysVService);
}

template <>
base::Error SysVInit::Install(const base::ContextPtr&, bool) const {
  std::string path = env_.Path(kSysVScriptFile);
  // Executable from the moment it has its name, whatever the creation mask.
  if (base::Error err = writeServiceFile(path, kScript, 0755)) {
    return base::Errorf("failed to write sysvinit service file {}: {}", path, err);
  }
  return {};
}

template <>
base::Error SysVInit::Start(const base::ContextPtr& ctx) const {
  ExecResult r = env_.Exec(ctx, sysvServiceTool(env_), {"varnok", "start"});
  if (r.err) return base::Errorf("{}: {}", r.stderr_text, r.err);
  return {};
}

template <>
StatusResult SysVInit::Status(const base::ContextPtr& ctx) const {
  ExecResult r = env_.Exec(ctx, sysvServiceTool(env_), {"varnok", "status"});
  if (r.err) return {StatusStopped, -1, base::Errorf("{}: {}", r.stderr_text, r.err)};
  if (r.stdout_text.find("0\n") != std::string::npos) return {StatusRunning, -1, {}};
  return {StatusStopped, -1, {}};
}

template <>
StopResult SysVInit::Stop(const base::ContextPtr& ctx) const {
  ExecResult r = env_.Exec(ctx, sysvServiceTool(env_), {"varnok", "stop"});
  if (r.err) return {false, base::Errorf("{}: {}", r.stderr_text, r.err)};
  return {true, {}};
}

template <>
base::Error SysVInit::Uninstall(const base::ContextPtr& ctx) const {
  ExecResult r = env_.Exec(ctx, sysvServiceTool(env_), {"varnok", "stop"});
  // Keep the script while the service may still run: it is the only way to
  // stop it.
  if (r.err) return base::Errorf("{}: {}", r.stderr_text, r.err);
  if (base::Error err = removeFile(env_.Path(kSysVScriptFile)); err && !isNotExist(err)) return err;
  return {};
}

}  // namespace varnok::control
