#include "control/bsdinit.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text.h"
#include "control/sysvinit.h"
#include "control/utils.h"

namespace varnok::control {

namespace {

const std::string kTool(kBSDService);

// Tabs throughout, except the eight spaces of the first line of the
// uninstall function's body.
constexpr std::string_view kScript =
    "#! /bin/sh\n"
    "#\n"
    "# $FreeBSD: Kelvo Varnok 2020-11-16 $\n"
    "#\n"
    "\n"
    "# PROVIDE: varnok\n"
    "# REQUIRE: DAEMON\n"
    "# BEFORE: LOGIN\n"
    "# KEYWORD: shutdown\n"
    "\n"
    "#\n"
    "# Add the following lines to /etc/rc.conf[.local] to enable varnok on startup:\n"
    "#\n"
    "#varnok_enable=\"YES\"\n"
    "\n"
    ". /etc/rc.subr\n"
    "\n"
    "name=\"varnok\"\n"
    "rcvar=\"varnok_enable\"\n"
    "pidfile=\"/var/run/varnok.pid\"\n"
    "start_cmd=\"varnok_start\"\n"
    "extra_commands=\"uninstall\"\n"
    "uninstall_cmd=\"uninstall_varnok\"\n"
    "\n"
    ": ${varnok_user:-\"root\"}\n"
    ": ${varnok_group:-\"root\"}\n"
    ": ${varnok_enable:-\"NO\"}\n"
    "\n"
    "\n"
    "varnok_start()\n"
    "{\n"
    "\tmkdir -p /var/log/kelvo/\n"
    "\techo \"Starting Varnok.\"\n"
    "\t/usr/local/sbin/varnok --pid-file=/var/run/varnok.pid start --foreground > /var/log/kelvo/varnok.log 2>&1 &\n"
    "\treturn 0\n"
    "}\n"
    "\n"
    "uninstall_varnok()\n"
    "{\n"
    "        echo \"Uninstalling Varnok.\"\n"
    "\t/usr/local/sbin/varnok uninstall\n"
    "\treturn 0\n"
    "}\n"
    "\n"
    "command=\"/usr/local/sbin/varnok\"\n"
    "\n"
    "load_rc_config $name\n"
    "run_rc_command \"$1\"\n"
    "\n";

// Both fields can be set at once: "pid 812" without the dot gives pid 812 together with an error.
// A pid of -1 means that no number was accepted.
struct PidReading {
  int pid = -1;
  base::Error err;
};

// Reads `text` with the pattern "pid %d.": the word pid, blanks, a signed
// decimal number and a dot. As with a scanf-style reader, a number that was
// read stays read even when the dot is missing.
PidReading readPid(std::string_view text) {
  PidReading r;
  if (text.substr(0, 3) != "pid") {
    r.err = base::Error("input does not match format");
    return r;
  }
  // From here on text is "812." for an input of "pid 812.": the word and the blanks are gone, and
  // the sign and digits are measured next.
  text.remove_prefix(3);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  std::string_view digits = text;
  size_t n = 0;
  if (n < digits.size() && (digits[n] == '+' || digits[n] == '-')) ++n;
  size_t first_digit = n;
  while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
  // A lone sign counts as no number: for "-." both n and first_digit are 1.
  if (n == first_digit) {
    r.err = base::Error(text.empty() ? "unexpected EOF" : "expected integer");
    return r;
  }
  // strtoll needs a terminated string, which a view into the middle of the tool's output does not
  // give.
  std::string number(digits.substr(0, n));
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(number.c_str(), &end, 10);
  // ERANGE covers values too big for long long; the comparisons cover those that fit there but not
  // in 32 bits, such as 2147483648. The pid stays -1 in both cases.
  if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN) {
    r.err = base::Errorf("strconv.ParseInt: parsing {}: value out of range", base::Quote(number));
    return r;
  }
  // Stored before the dot is checked, so a missing dot adds an error but does not discard the
  // number.
  r.pid = static_cast<int>(v);
  text.remove_prefix(n);
  if (text.empty()) {
    r.err = base::Error("unexpected EOF");
  } else if (text.front() != '.') {
    r.err = base::Error("input does not match format");
  }
  return r;
}

}  // namespace

base::Result<bool> isRunningBSDInit(const Env& env) { return isRunningInitWith(env, "/etc/rc.conf"); }

std::string_view bsdinitScript() { return kScript; }

template <>
base::Error BSDInit::Install(const base::ContextPtr&, bool) const {
  std::string path = env_.Path(kBSDScriptFile);
  // Executable from the moment it has its name, whatever the creation mask.
  if (base::Error err = writeServiceFile(path, kScript, 0755)) {
    return base::Errorf("failed to write bsdinit service file {}: {}", path, err);
  }
  env_.Out() << "\nAdd varnok_enable=\"YES\" to /etc/rc.conf to enable varnok to start on boot\n\n";
  env_.Out().flush();
  return {};
}

template <>
base::Error BSDInit::Start(const base::ContextPtr& ctx) const {
  ExecResult r = env_.Exec(ctx, kTool, {"varnok", "onestart"});
  if (r.err) return base::Errorf("{}: {}", r.stderr_text, r.err);
  return {};
}

template <>
StatusResult BSDInit::Status(const base::ContextPtr& ctx) const {
  // rc.subr answers "varnok is running as pid 812." or "varnok is not
  // running." and exits non-zero in the second case, so the text decides.
  ExecResult r = env_.Exec(ctx, kTool, {"varnok", "onestatus"});
  const std::string& out = r.stdout_text;
  if (out.find("is not running") != std::string::npos) return {StatusStopped, -1, {}};
  if (out.find("is running as pid") != std::string::npos) {
    size_t at = out.find("pid ");
    // "pid" at the very end, or not followed by a blank, reads as no number.
    PidReading p = at == std::string::npos ? PidReading{-1, base::Error("unexpected EOF")}
                                           : readPid(std::string_view(out).substr(at));
    return {StatusRunning, p.pid, p.err};
  }
  if (r.err) return {StatusStopped, -1, base::Errorf("{}: {}", r.stderr_text, r.err)};
  return {StatusStopped, -1, {}};
}

template <>
StopResult BSDInit::Stop(const base::ContextPtr& ctx) const {
  ExecResult r = env_.Exec(ctx, kTool, {"varnok", "onestop"});
  if (r.err) return {false, base::Errorf("{}: {}", r.stderr_text, r.err)};
  return {true, {}};
}

template <>
base::Error BSDInit::Uninstall(const base::ContextPtr& ctx) const {
  if (Status(ctx).status == StatusRunning) {
    // Best effort: the script goes either way.
    (void)env_.Exec(ctx, kTool, {"varnok", "onestop"});
  }
  if (base::Error err = removeFile(env_.Path(kBSDScriptFile)); err && !isNotExist(err)) return err;
  return {};
}

}  // namespace varnok::control
