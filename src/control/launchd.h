// The launchd back-end: the property list
// /Library/LaunchDaemons/com.kelvo.Varnok.plist driven through
// /bin/launchctl under the job label com.kelvo.Varnok.
//
// Stateless apart from the Env; one thread at a time.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/backend.h"
#include "control/commands.h"
#include "control/env.h"

namespace varnok::control {

inline constexpr std::string_view kLaunchdPlistFile = "/Library/LaunchDaemons/com.kelvo.Varnok.plist";
inline constexpr std::string_view kLaunchctl = "/bin/launchctl";
inline constexpr std::string_view kLaunchdLabel = "com.kelvo.Varnok";

// True when /sbin/launchd exists and is not a symbolic link.
base::Result<bool> isRunningLaunchd(const Env& env);

// The property list, byte for byte (no line feed after the last line).
std::string_view launchdPlist();

struct LaunchdTag {
  static constexpr std::string_view kName = "Launchd (/Library/LaunchDaemons/)";
  static constexpr std::string_view kDefinitionFile = kLaunchdPlistFile;
};
using Launchd = ServiceBackend<LaunchdTag>;

// The operations, defined in launchd.cc.
template <>
base::Error Launchd::Install(const base::ContextPtr& ctx, bool enable) const;
template <>
base::Error Launchd::Start(const base::ContextPtr& ctx) const;
template <>
StatusResult Launchd::Status(const base::ContextPtr& ctx) const;
template <>
StopResult Launchd::Stop(const base::ContextPtr& ctx) const;
template <>
base::Error Launchd::Uninstall(const base::ContextPtr& ctx) const;

}  // namespace varnok::control
