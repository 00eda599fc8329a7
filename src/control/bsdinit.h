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

// Install also prints the rc.conf hint, surrounded by blank lines.
struct BSDInitTag {
  static constexpr std::string_view kName = "BSD Init (/usr/local/etc/rc.d/)";
  static constexpr std::string_view kDefinitionFile = kBSDScriptFile;
};
using BSDInit = ServiceBackend<BSDInitTag>;

}  // namespace varnok::control
