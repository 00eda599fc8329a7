// The BSD rc.d back-end: the script /usr/local/etc/rc.d/varnok driven
// through /usr/sbin/service with the one* commands, so the service runs
// whether or not rc.conf enables it.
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

inline constexpr std::string_view kBSDScriptFile = "/usr/local/etc/rc.d/varnok";
inline constexpr std::string_view kBSDService = "/usr/sbin/service";

// True when /sbin/init exists and is not a symbolic link and /etc/rc.conf
// exists.
base::Result<bool> isRunningBSDInit(const Env& env);

// The rc.d script, byte for byte.
std::string_view bsdinitScript();

class bsdinit final : public ServiceManager {
 public:
  explicit bsdinit(const Env& env) : env_(env) {}

  // Also prints the rc.conf hint, surrounded by blank lines.
  base::Error Install(const base::ContextPtr& ctx, bool enable) const override;
  base::Result<bool> IsServiceInstalled(const base::ContextPtr& ctx) const override;
  std::string Name() const override { return "BSD Init (/usr/local/etc/rc.d/)"; }
  base::Error Start(const base::ContextPtr& ctx) const override;
  StatusResult Status(const base::ContextPtr& ctx) const override;
  StopResult Stop(const base::ContextPtr& ctx) const override;
  base::Error Uninstall(const base::ContextPtr& ctx) const override;

 private:
  const Env& env_;
};

}  // namespace varnok::control
