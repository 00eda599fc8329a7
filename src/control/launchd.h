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

class launchd final : public ServiceManager {
 public:
  explicit launchd(const Env& env) : env_(env) {}

  base::Error Install(const base::ContextPtr& ctx, bool enable) const override;
  base::Result<bool> IsServiceInstalled(const base::ContextPtr& ctx) const override;
  std::string Name() const override { return "Launchd (/Library/LaunchDaemons/)"; }
  base::Error Start(const base::ContextPtr& ctx) const override;
  StatusResult Status(const base::ContextPtr& ctx) const override;
  StopResult Stop(const base::ContextPtr& ctx) const override;
  base::Error Uninstall(const base::ContextPtr& ctx) const override;

 private:
  const Env& env_;
};

}  // namespace varnok::control
