// The systemd back-end: the unit /etc/systemd/system/varnok.service driven
// through /bin/systemctl.
//
// Stateless apart from the Env it reads paths and runs tools through; safe
// to use from one thread at a time, like the commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/backend.h"
#include "control/commands.h"
#include "control/env.h"

namespace varnok::control {

inline constexpr std::string_view kSystemdDetectDir = "/run/systemd/system/";
inline constexpr std::string_view kSystemdUnitFile = "/etc/systemd/system/varnok.service";
inline constexpr std::string_view kSystemctl = "/bin/systemctl";

// Whether /run/systemd/system/ is a directory.
base::Result<bool> isRunningSystemd(const Env& env);

// A unit file's content, section by section.
struct SystemdUnit {
  struct UnitSection {
    std::string description;
    std::vector<std::string> after;
  } unit;
  struct ServiceSection {
    std::string type;
    std::string pid_file;  // written only when set
    std::string user;
    std::vector<std::string> exec_start;
    std::string restart;
    std::string restart_sec;
    std::string start_limit_interval;
    std::string start_limit_burst;
    std::string kill_mode;
    std::string kill_signal;
  } service;
  struct InstallSection {
    std::string wanted_by;
  } install;
};

// The unit text, every line ending in a line feed; values are written as
// they are, without quoting.
std::string generateSystemdContent(const SystemdUnit& unit);

// The agent's unit description.
SystemdUnit varnokSystemdUnit();

struct SystemdTag {
  static constexpr std::string_view kName = "systemd (/run/systemd/system/)";
  static constexpr std::string_view kDefinitionFile = kSystemdUnitFile;
};
using Systemd = ServiceBackend<SystemdTag>;

// The operations, defined in systemd.cc.
template <>
base::Error Systemd::Install(const base::ContextPtr& ctx, bool enable) const;
template <>
base::Error Systemd::Start(const base::ContextPtr& ctx) const;
template <>
StatusResult Systemd::Status(const base::ContextPtr& ctx) const;
template <>
StopResult Systemd::Stop(const base::ContextPtr& ctx) const;
template <>
base::Error Systemd::Uninstall(const base::ContextPtr& ctx) const;

}  // namespace varnok::control
