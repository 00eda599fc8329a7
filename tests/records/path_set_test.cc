#include "records/path_set.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/artifact.h"

namespace varnok::artifactmanager {
namespace {

std::vector<std::string> pathsOf(const PathSet& set) {
  std::vector<std::string> out;
  for (const FilePath& p : set) out.push_back(p.str());
  return out;
}

// Paths that differ only where a careless set would confuse them: one a
// prefix of another, the empty path, an embedded NUL, a trailing slash,
// long ones; copied, borrowed, or some of each (a path borrowed once and
// copied once is still one path). A borrowed path is a record's, held as
// its directory part and its name.
TEST(PathSetTest, EveryDistinctPathOnceInInsertionOrder) {
  const std::string nul("/a\0b", 4);
  const std::string longer = "/opt/fleet/share/data/group-017/item-004217.conf";
  const std::string longerCopy = longer;
  const std::vector<std::string_view> inserts = {"/a", "/a/", "", longer, "/a", nul, "/ab", "", longerCopy, "/a/", "/b"};
  const std::vector<std::string> want = {"/a", "/a/", "", longer, nul, "/ab", "/b"};
  const std::vector<bool> wantAdded = {true, true, true, true, false, true, true, false, false, false, true};
  struct Case {
    const char* name;
    bool (*borrow)(size_t i);
  };
  const Case cases[] = {
      {"copied", [](size_t) { return false; }},
      {"borrowed", [](size_t) { return true; }},
      {"alternating", [](size_t i) { return i % 2 == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ArtifactPtr> records;
    for (std::string_view p : inserts) records.push_back(makeArtifact(p));
    PathSet set;
    std::vector<bool> added;
    for (size_t i = 0; i < inserts.size(); ++i) {
      added.push_back(c.borrow(i) ? set.insertBorrowed(*records[i]) : set.insert(inserts[i]));
    }
    EXPECT_EQ(added, wantAdded);
    EXPECT_EQ(pathsOf(set), want);
    EXPECT_EQ(set.size(), want.size());
    for (const std::string& p : want) EXPECT_TRUE(set.contains(p)) << p;
    EXPECT_FALSE(set.contains("/c"));
    EXPECT_FALSE(set.contains("/a\\0b"));
    EXPECT_FALSE(set.contains(std::string_view("/a\0", 3)));
    EXPECT_EQ(set, PathSet(std::initializer_list<std::string_view>{"/b", "/ab", nul, longer, "", "/a/", "/a"}));
  }
}

// Many paths sharing long prefixes, across many rehashes, with a reserve
// that guessed too low: each is found, none is found twice, equality does
// not depend on order, and a cleared set is empty and usable again.
TEST(PathSetTest, LargeSetsGrowClearAndCompare) {
  constexpr int kPaths = 200'000;
  auto path = [](int i) { return "/opt/fleet/app/" + std::to_string(i % 300) + "/file-" + std::to_string(i) + ".conf"; };
  PathSet forward, backward;
  forward.reserve(1000, 1000);
  for (int i = 0; i < kPaths; ++i) ASSERT_TRUE(forward.insert(path(i))) << i;
  for (int i = kPaths - 1; i >= 0; --i) backward.insert(path(i));
  for (int i = 0; i < kPaths; i += 2) EXPECT_FALSE(forward.insert(path(i)));
  EXPECT_EQ(forward.size(), static_cast<size_t>(kPaths));
  EXPECT_TRUE(forward == backward);
  EXPECT_FALSE(forward.contains(path(kPaths)));
  int seen = 0;
  for (const FilePath& p : forward) {
    if (p != path(seen)) ADD_FAILURE() << p << " at " << seen;
    ++seen;
  }
  EXPECT_EQ(seen, kPaths);

  backward.insert("/one more");
  EXPECT_FALSE(forward == backward);
  forward.clear();
  EXPECT_TRUE(forward.empty());
  EXPECT_EQ(forward.begin(), forward.end());
  EXPECT_FALSE(forward.contains(path(0)));
  EXPECT_EQ(forward.heapBytes(), 0u);
  EXPECT_TRUE(forward.insert(path(0)));
  EXPECT_EQ(forward, (PathSet{path(0)}));
}

}  // namespace
}  // namespace varnok::artifactmanager
