// Linux host queries used for host facts and distribution detection.
//
// `getLSB` and `getOSRelease` read the two sources of distribution data;
// `PathUnderRoot` maps host paths into the detection root; `LookPath` finds a program on a search path; `NumCPU` and
// `TotalMemoryBytes` size the host. All are safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "osutil/dist.h"

namespace varnok::osutil {

// Runs `lsb_release -irc` and parses its output; nullopt when it could not
// be found or started, or exited with a non-zero status.
std::optional<std::map<std::string, std::string>> getLSB(const DistSources& sources);
// Reads and parses <root>/etc/os-release; nullopt when it cannot be read.
std::optional<std::map<std::string, std::string>> getOSRelease(const DistSources& sources);

// `path` (absolute) as seen under `root`, the directory that stands for "/".
std::string PathUnderRoot(const std::string& root, const std::string& path);

// The absolute path of the executable `name` in the first directory of
// `search_path` (colon-separated) that holds one. Relative directories,
// including the empty entry that would mean the current directory, are
// skipped so that a program is never picked up from wherever the agent was
// started. nullopt when none is found.
std::optional<std::string> LookPath(std::string_view name, std::string_view search_path);

// The number of processors this process may run on (its affinity mask),
// counted once when the process starts.
int NumCPU();
// Total physical memory in bytes as the kernel reports it; 0 when the
// query fails.
uint64_t TotalMemoryBytes();

}  // namespace varnok::osutil
