#include "control/launchd.h"

#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "control/utils.h"

namespace varnok::control {

namespace {

const std::string kTool(kLaunchctl);
const std::string kLabel(kLaunchdLabel);

// No line feed after the last line.
constexpr std::string_view kPlist =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "\t<dict>\n"
    "\t\t<key>Label</key>\n"
    "\t\t<string>com.kelvo.Varnok</string>\n"
    "\t\t<key>ProgramArguments</key>\n"
    "\t\t<array>\n"
    "\t\t\t<string>/usr/local/sbin/varnok</string>\n"
    "\t\t\t<string>start</string>\n"
    "\t\t\t<string>--foreground</string>\n"
    "\t\t</array>\n"
    "\t\t<key>StandardErrorPath</key>\n"
    "\t\t<string>/var/log/kelvo/varnok.log</string>\n"
    "\t</dict>\n"
    "</plist>";

// The PID of a loaded job as `launchctl list <label>` prints it:
//     "PID" = 77;
// The first place that reads `"PID" = ` followed by any number of digits and
// a semicolon (the leftmost match of "PID" = [0-9]*;) is taken; it counts
// only when the digits read as a number.
std::optional<int> parseListedPid(std::string_view out) {
  constexpr std::string_view kKey = "\"PID\" = ";
  // A key not followed by digits and a semicolon is skipped and the search resumes one character
  // later, so `"PID" = x; "PID" = 77;` gives 77.
  for (size_t at = out.find(kKey); at != std::string_view::npos; at = out.find(kKey, at + 1)) {
    std::string_view rest = out.substr(at + kKey.size());
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == rest.size() || rest[n] != ';') continue;
    int pid = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + n, pid, 10);
    // No digits, or a number too large for int such as 99999999999, ends the search without a PID;
    // later keys are not tried.
    if (n == 0 || ec != std::errc() || ptr != rest.data() + n) return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

}  // namespace

base::Result<bool> isRunningLaunchd(const Env& env) {
  auto st = lstatPath(env.Path("/sbin/launchd"));
  if (!st) return base::Err(st.error());
  return st->has_value() && !S_ISLNK((*st)->st_mode);
}

std::string_view launchdPlist() { return kPlist; }

template <>
base::Error Launchd::Install(const base::ContextPtr& ctx, bool) const {
  std::string path = env_.Path(kLaunchdPlistFile);
  if (base::Error err = writeServiceFile(path, kPlist, 0644)) {
    return base::Errorf("failed to write launchd service file {}: {}", path, err);
  }
  ExecResult r = env_.Exec(ctx, kTool, {"load", path});
  if (r.err) return base::Errorf("{}: {}", r.stderr_text, r.err);
  return {};
}

template <>
base::Error Launchd::Start(const base::ContextPtr& ctx) const {
  return env_.Exec(ctx, kTool, {"start", kLabel}).err;
}

template <>
StatusResult Launchd::Status(const base::ContextPtr& ctx) const {
  ExecResult r = env_.Exec(ctx, kTool, {"list", kLabel});
  if (r.err) return {StatusStopped, 0, {}};
  if (std::optional<int> pid = parseListedPid(r.stdout_text)) return {StatusRunning, *pid, {}};
  return {StatusStopped, -1, {}};
}

template <>
StopResult Launchd::Stop(const base::ContextPtr& ctx) const {
  ExecResult r = env_.Exec(ctx, kTool, {"stop", kLabel});
  if (r.err) return {false, r.err};
  return {true, {}};
}

template <>
base::Error Launchd::Uninstall(const base::ContextPtr& ctx) const {
  std::string path = env_.Path(kLaunchdPlistFile);
  ExecResult r = env_.Exec(ctx, kTool, {"unload", path});
  if (r.err) return base::Errorf("{}: {}", r.stderr_text, r.err);
  if (base::Error err = removeFile(path); err && !isNotExist(err)) return err;
  return {};
}

}  // namespace varnok::control
