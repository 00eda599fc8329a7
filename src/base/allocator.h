// The C library's allocator: how much it keeps, and when it gives memory
// back.
//
// glibc's malloc keeps freed memory for reuse: per arena, the free chunks
// and the top of the heap above the trim threshold. After a large update
// (a version of 100,000 artifacts decodes and frees hundreds of megabytes of
// small blocks) most of that stays resident in holes that the top-of-heap
// trim never reaches, so resident memory grows from update to update on a
// node that has 512 MB or less. The agent therefore sets the allocator up
// once at start-up (`ApplyAllocatorSettings`, before any thread exists) and
// hands free memory back at the end of every update (`ReleaseFreeMemory`).
//
// An operator's own settings win: a setting whose environment variable
// glibc reads (MALLOC_ARENA_MAX, MALLOC_TOP_PAD_, MALLOC_TRIM_THRESHOLD_,
// MALLOC_MMAP_THRESHOLD_) or any GLIBC_TUNABLES is left as the environment
// made it.
//
// Under AddressSanitizer or ThreadSanitizer, and outside glibc, both calls
// do nothing: the sanitizers bring their own allocator.
//
// Threads: `ApplyAllocatorSettings` before any thread starts (mallopt is
// not meant to race with allocations in other threads); `ReleaseFreeMemory`
// from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace varnok::base {

struct AllocatorSettings {
  // Most malloc arenas. Each arena is a separate heap with its own free
  // memory; every thread that finds its arena locked may create one more,
  // up to 8 per core by default.
  std::optional<int> arenaMax;
  // Extra bytes taken from the system with every heap growth.
  std::optional<size_t> topPad;
  // Free memory at the top of a heap beyond this is returned after a free.
  std::optional<size_t> trimThreshold;
  // Blocks from this size on get their own mapping (returned at once when
  // freed). Setting it also stops glibc raising it by itself after each
  // large free.
  std::optional<size_t> mmapThreshold;

  bool operator==(const AllocatorSettings&) const = default;
};

// The agent's settings (measured; see allocator.cc).
AllocatorSettings AgentAllocatorSettings();

// `wanted` less the settings the environment already makes, read through
// `getenv` (a variable's value or null).
AllocatorSettings EffectiveAllocatorSettings(const AllocatorSettings& wanted,
                                             const std::function<const char*(const char*)>& getenv);

// Applies `EffectiveAllocatorSettings(wanted, the process's environment)`.
// Returns what was applied, for the log ("" when nothing was).
std::string ApplyAllocatorSettings(const AllocatorSettings& wanted);

// Returns the free memory of every arena to the system (malloc_trim(0)):
// the top of each heap and the whole free pages inside it.
void ReleaseFreeMemory();

// True when the calls above reach glibc's allocator (not a sanitizer build).
bool AllocatorTunable();

}  // namespace varnok::base
