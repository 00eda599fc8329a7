// The SysV init back-end: the script /etc/init.d/varnok driven through the
// host's `service` program (see sysvServiceTool). The script reports "running" by printing 0 or 1; the
// process ID is never known (-1).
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

inline constexpr std::string_view kSysVScriptFile = "/etc/init.d/varnok";
inline constexpr std::string_view kSysVService = "/bin/service";
// Where distributions put `service`, looked at in this order: Debian 12 and
// Ubuntu have only /usr/sbin/service, older Red Hat hosts /sbin/service.
inline constexpr std::string_view kSysVServiceCandidates[] = {kSysVService, "/usr/sbin/service", "/sbin/service",
                                                              "/usr/bin/service"};

// The first candidate that is an executable file under the Env's root, as
// the absolute path to run (without the root); kSysVService when there is
// none, so that the run fails naming it.
std::string sysvServiceTool(const Env& env);

// True when /sbin/init exists and is not a symbolic link and /etc/init.d/
// exists.
base::Result<bool> isRunningSysVInit(const Env& env);

// The test both init-script back-ends share: /sbin/init exists and is not a
// symbolic link (as it is where systemd provides it), and `marker` exists.
base::Result<bool> isRunningInitWith(const Env& env, std::string_view marker);

// The init script, byte for byte.
std::string_view sysvinitScript();

struct SysVInitTag {
  static constexpr std::string_view kName = "SysVinit (/etc/init.d/)";
  static constexpr std::string_view kDefinitionFile = kSysVScriptFile;
};
using SysVInit = ServiceBackend<SysVInitTag>;

// The operations, defined in sysvinit.cc.
template <>
base::Error SysVInit::Install(const base::ContextPtr& ctx, bool enable) const;
template <>
base::Error SysVInit::Start(const base::ContextPtr& ctx) const;
template <>
StatusResult SysVInit::Status(const base::ContextPtr& ctx) const;
template <>
StopResult SysVInit::Stop(const base::ContextPtr& ctx) const;
template <>
base::Error SysVInit::Uninstall(const base::ContextPtr& ctx) const;

}  // namespace varnok::control
