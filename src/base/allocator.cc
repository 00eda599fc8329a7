#include "base/allocator.h"

#include <cstdlib>

#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Sanitizer builds replace malloc; glibc's mallopt and malloc_trim would
// then tune an allocator nobody uses.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VARNOK_ALLOCATOR_TUNABLE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VARNOK_ALLOCATOR_TUNABLE 0
#endif
#endif
#if !defined(VARNOK_ALLOCATOR_TUNABLE)
#if defined(__GLIBC__)
#define VARNOK_ALLOCATOR_TUNABLE 1
#else
#define VARNOK_ALLOCATOR_TUNABLE 0
#endif
#endif

namespace varnok::base {

AllocatorSettings AgentAllocatorSettings() {
  AllocatorSettings s;
  // One arena. Every further arena reserves address space (64 MiB on 64-bit
  // hosts) and keeps free memory of its own that the other threads cannot
  // reuse. Measured with bench/agent_cost.sh (2,000 artifacts over TLS) and
  // bench/large_version.sh (100,000) on 2 cores: 1, 2 and 4 arenas cost the
  // same CPU within the noise (the per-thread caches take most small
  // blocks), while one arena left 13 MB less resident after the 100,000
  // (120 against 133 MB) and 65 MB less address space (44 against 109 MB).
  // Top pad and trim threshold stay glibc's: larger ones showed no CPU gain
  // in the same runs, and the release at the end of each update does the
  // trimming that matters.
  s.arenaMax = 1;
  // Blocks of 256 KiB and more in mappings of their own, always. glibc's
  // own threshold rises to the size of each large block freed (up to 32
  // MiB), after which an update's large tables (a version's meta table, its
  // snapshot of installed files, the manifest document while it grows) come
  // from the heap and leave it larger; a mapping goes back to the system
  // when it is freed. Measured with bench/large_version.sh (100,000
  // artifacts): the peak of an update with nothing to download fell from
  // 75.2 to 70.0 MB, the first update's from 60.6 to 59.4 MB; the resident
  // memory between updates and the CPU stayed the same.
  s.mmapThreshold = 256 * 1024;
  return s;
}

AllocatorSettings EffectiveAllocatorSettings(const AllocatorSettings& wanted,
                                             const std::function<const char*(const char*)>& getenv) {
  auto set = [&](const char* name) {
    const char* v = getenv(name);
    return v != nullptr && *v != '\0';
  };
  if (set("GLIBC_TUNABLES")) return {};
  AllocatorSettings s = wanted;
  if (set("MALLOC_ARENA_MAX")) s.arenaMax.reset();
  if (set("MALLOC_TOP_PAD_")) s.topPad.reset();
  if (set("MALLOC_TRIM_THRESHOLD_")) s.trimThreshold.reset();
  if (set("MALLOC_MMAP_THRESHOLD_")) s.mmapThreshold.reset();
  return s;
}

bool AllocatorTunable() { return VARNOK_ALLOCATOR_TUNABLE != 0; }

std::string ApplyAllocatorSettings(const AllocatorSettings& wanted) {
  const AllocatorSettings s = EffectiveAllocatorSettings(wanted, [](const char* name) { return std::getenv(name); });
  std::string applied;
  auto note = [&](const char* name, auto value) {
    applied += fmt::format("{}{}={}", applied.empty() ? "" : " ", name, value);
  };
#if VARNOK_ALLOCATOR_TUNABLE
  if (s.arenaMax && mallopt(M_ARENA_MAX, *s.arenaMax) == 1) note("arena_max", *s.arenaMax);
  if (s.topPad && mallopt(M_TOP_PAD, static_cast<int>(*s.topPad)) == 1) note("top_pad", *s.topPad);
  if (s.trimThreshold && mallopt(M_TRIM_THRESHOLD, static_cast<int>(*s.trimThreshold)) == 1) {
    note("trim_threshold", *s.trimThreshold);
  }
  if (s.mmapThreshold && mallopt(M_MMAP_THRESHOLD, static_cast<int>(*s.mmapThreshold)) == 1) {
    note("mmap_threshold", *s.mmapThreshold);
  }
#else
  (void)s;
  (void)note;
#endif
  return applied;
}

void ReleaseFreeMemory() {
#if VARNOK_ALLOCATOR_TUNABLE
  malloc_trim(0);
#endif
}

}  // namespace varnok::base
