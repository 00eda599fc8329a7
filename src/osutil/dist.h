// Linux distribution detection.
//
// `GetDist` names the host's distribution, its release and its codename. It
// asks `lsb_release -irc` first and falls back to /etc/os-release; the name
// found is then matched against a fixed table of known distributions, which
// can also recognise a host by a marker file such as /etc/fedora-release.
// Nothing here fails: what cannot be read or run leaves the texts empty.
//
// `DistSources` is the seam to the host: the directory that stands for "/"
// (for /etc/os-release and the marker files), the process runner that runs
// lsb_release and the search path it is looked up in. Tests point it at
// fixture directories and a fake runner.
//
// Safe from any thread; the table is built once and never changes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "osutil/process.h"

namespace varnok::osutil {

// One known distribution. An empty list means the entry has no test of
// that kind.
struct DistroInfo {
  // The name reported.
  std::string Display;
  // Alternative distributor names, compared without regard to letter case.
  std::vector<std::string> Search;
  // Marker files whose existence identifies the distribution.
  std::vector<std::string> Files;
};

// The known distributions, in the order they are tried.
const std::vector<DistroInfo>& DistroTable();

struct DistSources {
  // Stands for "/" when reading /etc/os-release and testing marker files.
  std::string root = "/";
  // Runs lsb_release; nullptr means DefaultProcessRunner().
  ProcessRunner* runner = nullptr;
  // The executable search path; nullopt means the PATH environment variable.
  std::optional<std::string> search_path;
};

struct Dist {
  std::string name;  // a table entry's `Display`, or empty when none matched
  std::string release;
  std::string codename;
};

// Detects the distribution of the host this process runs on.
Dist GetDist();
Dist GetDist(const DistSources& sources);

// The key/value lines of `lsb_release -irc` output ("Release:\t22.04").
// Parsing stops at the first empty line; lines without ":" are skipped.
std::map<std::string, std::string> ParseLSB(std::string_view output);
// The KEY=value lines of an os-release file, quotes stripped from the value.
// Parsing stops at the first empty line; lines without "=" are skipped.
std::map<std::string, std::string> ParseOSRelease(std::string_view content);

}  // namespace varnok::osutil
