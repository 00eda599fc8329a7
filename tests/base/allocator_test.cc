#include "base/allocator.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnok::base {
namespace {

TEST(AllocatorTest, TheEnvironmentsOwnSettingsWin) {
  AllocatorSettings all;
  all.arenaMax = 2;
  all.topPad = 1 << 20;
  all.trimThreshold = 4 << 20;
  all.mmapThreshold = 256 << 10;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    AllocatorSettings want;
  };
  auto without = [&](auto field) {
    AllocatorSettings s = all;
    (s.*field).reset();
    return s;
  };
  const Case cases[] = {
      {"nothing set", {}, all},
      {"an empty variable counts as unset", {{"MALLOC_ARENA_MAX", ""}}, all},
      {"MALLOC_ARENA_MAX", {{"MALLOC_ARENA_MAX", "4"}}, without(&AllocatorSettings::arenaMax)},
      {"MALLOC_TOP_PAD_", {{"MALLOC_TOP_PAD_", "0"}}, without(&AllocatorSettings::topPad)},
      {"MALLOC_TRIM_THRESHOLD_", {{"MALLOC_TRIM_THRESHOLD_", "1"}}, without(&AllocatorSettings::trimThreshold)},
      {"MALLOC_MMAP_THRESHOLD_", {{"MALLOC_MMAP_THRESHOLD_", "1"}}, without(&AllocatorSettings::mmapThreshold)},
      {"GLIBC_TUNABLES: the operator tunes it all", {{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0"}}, {}},
      {"unrelated variables", {{"MALLOC_CHECK_", "3"}, {"HOME", "/root"}}, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllocatorSettings got = EffectiveAllocatorSettings(all, [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got, c.want);
  }
}

// Resident pages of this process.
long residentPages() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident;
}

// The case the agent has after an update: many small blocks freed below a
// block still in use, so the heap's top cannot shrink and the allocator
// keeps every freed page resident until it is told to give them back.
TEST(AllocatorTest, ReleaseGivesFreedSmallBlocksBackToTheSystem) {
  if (!AllocatorTunable()) GTEST_SKIP() << "the sanitizer's allocator is in use";
  constexpr size_t kBlock = 1000;
  constexpr size_t kBlocks = 64 * 1024;  // about 64 MB
  std::vector<void*> blocks;
  blocks.reserve(kBlocks);
  for (size_t i = 0; i < kBlocks; ++i) {
    void* p = std::malloc(kBlock);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, kBlock);
    blocks.push_back(p);
  }
  void* pin = std::malloc(kBlock);  // above the others
  ASSERT_NE(pin, nullptr);
  for (void* p : blocks) std::free(p);
  const long pageKiB = ::sysconf(_SC_PAGESIZE) / 1024;
  const long freedKiB = residentPages() * pageKiB;

  ReleaseFreeMemory();

  const long releasedKiB = freedKiB - residentPages() * pageKiB;
  EXPECT_GT(releasedKiB, 32 * 1024) << "resident before the release: " << freedKiB << " KiB";
  std::free(pin);
}

}  // namespace
}  // namespace varnok::base
