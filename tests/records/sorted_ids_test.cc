#include "records/sorted_ids.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnok::artifactmanager {
namespace {

// Built in any order, with repeats, and read after sealing: each ID once,
// ascending, and for a map the value first added under an ID wins (a map's
// emplace), which is what the snapshot builders rely on.
TEST(SortedIdsTest, SealSortsAndKeepsTheFirstOfEqualIds) {
  struct Case {
    const char* name;
    std::vector<uint64_t> adds;
  };
  const Case cases[] = {
      {"empty", {}},
      {"descending", {5, 4, 3, 2, 1}},
      {"repeats scattered", {7, 1, 7, 3, 1, 9, 3}},
      {"extremes", {UINT64_MAX, 0, UINT64_MAX, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdSet set;
    IdMap<std::string> map;
    for (size_t i = 0; i < c.adds.size(); ++i) {
      set.add(c.adds[i]);
      map.add(c.adds[i], std::to_string(i));
    }
    set.seal();
    map.seal();
    std::vector<uint64_t> want = c.adds;
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    EXPECT_EQ(set.ascending(), want);
    ASSERT_EQ(map.size(), want.size());
    for (uint64_t id : want) {
      EXPECT_TRUE(set.contains(id));
      const size_t first = std::find(c.adds.begin(), c.adds.end(), id) - c.adds.begin();
      ASSERT_TRUE(map.contains(id));
      EXPECT_EQ(map.find(id)->second, std::to_string(first)) << id;
    }
    EXPECT_FALSE(set.contains(6));
    EXPECT_EQ(map.find(6), map.end());
  }
}

TEST(SortedIdsTest, InsertKeepsTheOrderAsItGoes) {
  IdSet set{3, 1};
  EXPECT_TRUE(set.insert(2));
  EXPECT_FALSE(set.insert(3));
  EXPECT_TRUE(set.insert(0));
  EXPECT_TRUE(set.insert(9));
  EXPECT_EQ(set.ascending(), (std::vector<uint64_t>{0, 1, 2, 3, 9}));
  EXPECT_EQ(set, (IdSet{9, 3, 2, 1, 0, 2}));
}

// A map sized for its entries that lost a few keeps its room (no copy of
// the whole table for a few bytes); one that lost most of them, as the
// installed files do when a version replaces its artifacts, gives it back.
TEST(SortedIdsTest, SpareRoomIsGivenBackOnlyWhenItCounts) {
  IdMap<uint64_t> few;
  few.reserve(1000);
  for (uint64_t id = 0; id < 990; ++id) few.add(id, id);
  few.seal();
  EXPECT_EQ(few.heapBytes(), 1000 * sizeof(std::pair<uint64_t, uint64_t>));

  few.keepIf([](uint64_t id, uint64_t&) { return id % 10 == 0; });
  EXPECT_EQ(few.size(), 99u);
  EXPECT_EQ(few.heapBytes(), 99 * sizeof(std::pair<uint64_t, uint64_t>));
  EXPECT_EQ(few.find(980)->second, 980u);
}

}  // namespace
}  // namespace varnok::artifactmanager
