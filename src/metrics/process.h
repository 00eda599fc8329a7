// The process's own figures, read from /proc when asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnok::metrics {

struct ProcessStats {
  std::optional<uint64_t> residentBytes;  // VmRSS
  std::optional<uint64_t> threads;        // Threads
  std::optional<uint64_t> openFds;        // entries of /proc/<pid>/fd
};

// Figures of the process whose /proc directory is `procDir` ("/proc/self").
// A figure that cannot be read is left empty.
ProcessStats ReadProcessStats(const std::string& procDir = "/proc/self");

// The VmRSS (in bytes) and Threads lines of a /proc/<pid>/status text.
ProcessStats ParseProcStatus(std::string_view status);

}  // namespace varnok::metrics
