// Giving the executable's start-up pages back to the kernel.
//
// The agent's executable is one static file of 10–16 MB, and most of it is
// code that runs once: start-up, the first session, the first update. The
// page cache reads it in large runs (read-around, and on recent kernels
// large folios, which a page fault maps whole), so after start-up nearly
// all of it stays mapped, and counted as the agent's resident memory, for
// the life of the process, although an idle agent runs a few hundred KiB of
// it. `TrimExecutablePages` turns read-around off for the executable's
// read-only mappings (MADV_RANDOM) and asks the kernel to reclaim their
// pages now (MADV_PAGEOUT, Linux 5.4 and newer; ignored before). Code that
// runs later is read back a page at a time, and only that stays resident.
//
// Start-up schedules it once, a while after the agent started
// (`StartExecutableTrim`, agent.cc), on a task of the agent's own: it reads
// /proc/self/maps and has the kernel reclaim megabytes, which is no job for
// the clock's timer thread. Under user-mode emulation (qemu-user ignores
// both advices) it changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/task.h"

namespace varnok::app {

struct AddressRange {
  uintptr_t start = 0;
  uintptr_t end = 0;  // exclusive
  bool operator==(const AddressRange&) const = default;
};

// The mappings of /proc/<pid>/maps text `maps` that map file `exe` and are
// not writable: code, read-only data, and the read-only-after-start-up
// relocations (reclaiming these only makes them be swapped or kept, never
// lost: MADV_PAGEOUT keeps content, unlike MADV_DONTNEED).
std::vector<AddressRange> ExecutableReadOnlyRanges(std::string_view maps, std::string_view exe);

// Applies the advice above to this process's executable. Best effort: an
// advice the kernel refuses is skipped. Returns the bytes advised.
uint64_t TrimExecutablePages();

// Runs `trim` once, `after` from now on `clock`, on a task of `tasks`; not
// at all when the group's context ends first. An error when the task's
// thread cannot be created.
[[nodiscard]] base::Error StartExecutableTrim(base::TaskGroup& tasks, base::Clock& clock, base::Duration after,
                                              std::function<void()> trim);

}  // namespace varnok::app
