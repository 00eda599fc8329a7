#include "control/systemd.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "control/utils.h"

namespace varnok::control {

namespace {

const std::string kTool(kSystemctl);

// Reads a whole text as a signed decimal int: an optional sign and digits,
// nothing else.
std::optional<int> parseDecimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  // from_chars stops at the first character that is no digit, so "12x" would yield 12; comparing
  // ptr with the end rejects it. A number too large for int is reported through ec.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

// Changes only A to Z, whatever the locale, so that Uninstall can match systemctl's message in
// either case.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace

base::Result<bool> isRunningSystemd(const Env& env) {
  auto st = lstatPath(env.Path(kSystemdDetectDir));
  if (!st) return base::Err(st.error());
  // A missing path gives false, not an error; only a failed lstat is passed on.
  return st->has_value() && S_ISDIR((*st)->st_mode);
}

std::string generateSystemdContent(const SystemdUnit& u) {
  std::string out;
  // Also writes section headings and blank lines, by way of an empty value. An empty setting other
  // than pid_file still gets its line, such as "User=".
  auto line = [&out](std::string_view key, std::string_view value) {
    out += key;
    out += value;
    out += '\n';
  };
  line("[Unit]", "");
  line("Description=", u.unit.description);
  for (const std::string& after : u.unit.after) line("After=", after);
  line("", "");
  line("[Service]", "");
  line("Type=", u.service.type);
  if (!u.service.pid_file.empty()) line("PIDFile=", u.service.pid_file);
  line("User=", u.service.user);
  for (const std::string& exec : u.service.exec_start) line("ExecStart=", exec);
  line("Restart=", u.service.restart);
  line("RestartSec=", u.service.restart_sec);
  line("StartLimitInterval=", u.service.start_limit_interval);
  line("StartLimitBurst=", u.service.start_limit_burst);
  line("KillMode=", u.service.kill_mode);
  line("KillSignal=", u.service.kill_signal);
  line("", "");
  line("[Install]", "");
  line("WantedBy=", u.install.wanted_by);
  return out;
}

SystemdUnit varnokSystemdUnit() {
  SystemdUnit u;
  u.unit.description = "varnok";
  u.unit.after = {"network.target"};
  // With "simple", systemd takes the process it starts as the main one. The shell's exec below
  // keeps that process ID for varnok, so the MainPID that Status reads is the agent's own.
  u.service.type = "simple";
  u.service.user = "root";
  // Through the shell so that both outputs are appended to the log file.
  u.service.exec_start = {
      "/bin/sh -c 'exec /usr/local/sbin/varnok start --foreground >> /var/log/kelvo/varnok.log 2>&1'"};
  u.service.restart = "on-failure";
  u.service.restart_sec = "2";
  // At most three starts within ten seconds: an agent that dies at once is started at about 0, 2
  // and 4 seconds, and the attempt at 6 is refused.
  u.service.start_limit_interval = "10s";
  u.service.start_limit_burst = "3";
  u.service.kill_mode = "control-group";
  u.service.kill_signal = "SIGTERM";
  u.install.wanted_by = "multi-user.target";
  return u;
}

template <>
base::Error Systemd::Install(const base::ContextPtr& ctx, bool enable) const {
  std::string path = env_.Path(kSystemdUnitFile);
  if (base::Error err = writeServiceFile(path, generateSystemdContent(varnokSystemdUnit()), 0644)) {
    return base::Error(fmt::format("failed to write systemd service file {}: {}", path, err.message()));
  }
  ExecResult r = env_.Exec(ctx, kTool, {"reset-failed"});
  if (r.err) {
    return base::Error(fmt::format("failed to reload systemd daemon: {} ({})", r.err.message(), r.stderr_text));
  }
  if (enable) {
    r = env_.Exec(ctx, kTool, {"enable", "varnok"});
    if (r.err) {
      return base::Error(fmt::format("failed to enable varnok unit: {} ({})", r.err.message(), r.stderr_text));
    }
  }
  return {};
}

template <>
base::Error Systemd::Start(const base::ContextPtr& ctx) const {
  ExecResult r = env_.Exec(ctx, kTool, {"start", "varnok"});
  if (r.err) return base::Errorf("{}: {}", r.stderr_text, r.err);
  return {};
}

template <>
StatusResult Systemd::Status(const base::ContextPtr& ctx) const {
  auto installed = IsServiceInstalled(ctx);
  if (!installed) return {StatusCheckFailed, 0, installed.error()};
  if (!*installed) return {StatusNotFound, 0, {}};
  ExecResult r = env_.Exec(ctx, kTool, {"show", "varnok", "--property=MainPID"});
  // A failed query leaves the status unknown without blaming anything.
  if (r.err) return {StatusCheckFailed, 0, {}};
  std::string_view out = r.stdout_text;
  if (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  size_t eq = out.rfind('=');
  std::string_view value = eq == std::string_view::npos ? out : out.substr(eq + 1);
  std::optional<int> pid = parseDecimal(value);
  if (!pid || *pid == 0) return {StatusStopped, 0, {}};
  return {StatusRunning, *pid, {}};
}

template <>
StopResult Systemd::Stop(const base::ContextPtr& ctx) const {
  ExecResult r = env_.Exec(ctx, kTool, {"stop", "varnok"});
  if (r.err) return {false, base::Errorf("{}: {}", r.stderr_text, r.err)};
  return {true, {}};
}

template <>
base::Error Systemd::Uninstall(const base::ContextPtr& ctx) const {
  ExecResult r = env_.Exec(ctx, kTool, {"disable", "varnok"});
  // A unit that systemd no longer knows is as good as disabled.
  if (r.err && lowerASCII(r.stderr_text).find("no such file") == std::string::npos) {
    return base::Errorf("{}: {}", r.stderr_text, r.err);
  }
  if (base::Error err = removeFile(env_.Path(kSystemdUnitFile)); err && !isNotExist(err)) return err;
  r = env_.Exec(ctx, kTool, {"daemon-reload"});
  if (r.err) {
    return base::Error(fmt::format("failed to reload systemd configuration, check logs ({})", r.stderr_text));
  }
  return {};
}

}  // namespace varnok::control
