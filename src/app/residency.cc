/*
 * Finds the executable's own mappings and asks the kernel to drop their pages from memory.
 * TrimExecutablePages reads the executable's path and the process's maps text,
 * ExecutableReadOnlyRanges picks the matching ranges from that text, and each range is then
 * advised. StartExecutableTrim only supplies the delay and the task; the work itself is passed in
 * as `trim`.
 */
#include "app/residency.h"

#include <sys/mman.h>

#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/context.h"
#include "base/file.h"

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21  // Linux 5.4; glibc headers may predate it
#endif

namespace varnok::app {
namespace {

bool parseHex(std::string_view s, uintptr_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  // The whole text must be hex digits: "7f00" passes, while "7fzz" and an empty string fail.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// A maps line: "start-end perms offset dev inode [path]"; the path may hold
// spaces and runs to the end of the line.
std::vector<AddressRange> ExecutableReadOnlyRanges(std::string_view maps, std::string_view exe) {
  std::vector<AddressRange> out;
  if (exe.empty()) return out;
  while (!maps.empty()) {
    size_t nl = maps.find('\n');
    std::string_view line = maps.substr(0, nl);
    maps = nl == std::string_view::npos ? std::string_view() : maps.substr(nl + 1);

    std::string_view fields[5];
    size_t pos = 0;
    bool whole = true;
    for (auto& f : fields) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      size_t sp = line.find(' ', pos);
      if (sp == std::string_view::npos) {
        // A line that ends within the first five fields has no path, so it cannot match.
        whole = false;
        break;
      }
      f = line.substr(pos, sp - pos);
      pos = sp;
    }
    if (!whole) continue;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (line.substr(pos) != exe) continue;
    const std::string_view perms = fields[1];
    // Keeps "r-xp" and "r--p"; drops "rw-p" and "---p".
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] == 'w') continue;
    const size_t dash = fields[0].find('-');
    AddressRange r;
    if (dash == std::string_view::npos || !parseHex(fields[0].substr(0, dash), r.start) ||
        !parseHex(fields[0].substr(dash + 1), r.end) || r.end <= r.start) {
      continue;
    }
    // "00400000-00452000 r-xp ..." gives a range of 0x52000, or 335872, bytes.
    out.push_back(r);
  }
  return out;
}

uint64_t TrimExecutablePages() {
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return 0;
  base::Result<std::string> maps = base::ReadFile("/proc/self/maps");
  if (!maps) return 0;
  uint64_t advised = 0;
  for (const AddressRange& r : ExecutableReadOnlyRanges(*maps, exe)) {
    void* start = reinterpret_cast<void*>(r.start);
    const size_t len = r.end - r.start;
    ::madvise(start, len, MADV_RANDOM);
    // Counts the bytes of accepted requests, not the pages really freed; a refused range adds
    // nothing.
    if (::madvise(start, len, MADV_PAGEOUT) == 0) advised += len;
  }
  return advised;
}

base::Error StartExecutableTrim(base::TaskGroup& tasks, base::Clock& clock, base::Duration after,
                                std::function<void()> trim) {
  // The task holds references to `tasks` and `clock`, so both must outlive it.
  return tasks.Spawn([&tasks, &clock, after, trim = std::move(trim)] {
    // Sleep returns an error when the context ends first, and the trim is then skipped.
    if (!base::Sleep(tasks.Context(), clock, after)) trim();
  });
}

}  // namespace varnok::app
