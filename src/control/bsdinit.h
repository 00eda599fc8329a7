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
#include "control/backend.h"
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

struct BSDInitTag {
  static constexpr std::string_view kName = "BSD Init (/usr/local/etc/rc.d/)";
  static constexpr std::string_view kDefinitionFile = kBSDScriptFile;
};
using BSDInit = ServiceBackend<BSDInitTag>;

// The operations, defined in bsdinit.cc.
// Install also prints the rc.conf hint, surrounded by blank lines.
template <>
base::Error BSDInit::Install(const base::ContextPtr& ctx, bool enable) const;
template <>
base::Error BSDInit::Start(const base::ContextPtr& ctx) const;
template <>
StatusResult BSDInit::Status(const base::ContextPtr& ctx) const;
template <>
StopResult BSDInit::Stop(const base::ContextPtr& ctx) const;
template <>
base::Error BSDInit::Uninstall(const base::ContextPtr& ctx) const;

}  // namespace varnok::control
