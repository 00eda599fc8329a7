#include "records/meta_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

namespace varnok::artifactmanager {
namespace {

struct Want {
  std::string signature;
  uint8_t flags = 0;
  TraceContextPtr trace;
};

// The table against a std::map after every step: each ID found with its
// signature, flags and trace; nothing else found; every row visited once.
void ExpectSame(const MetaTable& t, const std::map<uint64_t, Want>& model) {
  ASSERT_EQ(t.size(), model.size());
  for (const auto& [id, w] : model) {
    auto m = t.find(id);
    ASSERT_TRUE(m) << id;
    EXPECT_EQ(m->signature(), w.signature) << id;
    EXPECT_EQ(m->flags(), w.flags) << id;
    EXPECT_EQ(m->trace(), w.trace.get()) << id;
  }
  std::set<uint64_t> seen;
  t.forEach([&](uint64_t id, const ArtifactMeta& m) {
    EXPECT_TRUE(seen.insert(id).second) << id;
    auto it = model.find(id);
    ASSERT_NE(it, model.end()) << id;
    EXPECT_EQ(m.signature(), it->second.signature);
  });
}

std::string HexDigits(std::mt19937_64& rng, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "0123456789abcdef"[rng() % 16];
  return s;
}

// Adds, replacements and erasures in any order, through growth and the
// moves that erasing makes in the index and the rows.
TEST(MetaTableTest, FollowsAMapThroughAddsReplacementsAndErasures) {
  struct Case {
    const char* name;
    std::vector<uint64_t> ids;  // the IDs the steps pick from
    int steps;
  };
  std::vector<uint64_t> spread;
  for (uint64_t i = 0; i < 3000; ++i) spread.push_back(i * 7919 + (i % 3 ? 0 : UINT64_MAX / 2));
  std::vector<uint64_t> dense;
  for (uint64_t i = 1; i <= 500; ++i) dense.push_back(i);
  const Case cases[] = {
      {"extremes", {0, 1, UINT64_MAX, UINT64_MAX - 1}, 200},
      {"consecutive IDs, many repeats", dense, 6000},
      {"spread IDs", spread, 12000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(15);
    MetaTable t;
    std::map<uint64_t, Want> model;
    for (int step = 0; step < c.steps; ++step) {
      const uint64_t id = c.ids[rng() % c.ids.size()];
      switch (rng() % 4) {
        case 0: {
          EXPECT_EQ(t.erase(id), model.erase(id) == 1) << id;
          break;
        }
        case 1: {
          const uint8_t bits = static_cast<uint8_t>(1u << (rng() % 6));
          const bool set = rng() % 2;
          auto it = model.find(id);
          EXPECT_EQ(set ? t.setFlags(id, bits) : t.clearFlags(id, bits), it != model.end());
          if (it != model.end()) it->second.flags = set ? it->second.flags | bits : it->second.flags & ~bits;
          break;
        }
        default: {
          Want w{rng() % 3 == 0 ? HexDigits(rng, rng() % 70)
                                : std::string(rng() % 40, static_cast<char>('a' + step % 26)) + std::to_string(step),
                 static_cast<uint8_t>(rng() % 64), rng() % 5 == 0 ? makeTrace("t", "s", "c") : nullptr};
          ASSERT_FALSE(t.put(id, w.signature, w.trace, w.flags));
          model[id] = std::move(w);
        }
      }
      if (step % 97 == 0) ExpectSame(t, model);
    }
    ExpectSame(t, model);
    t.shrinkToFit();
    ExpectSame(t, model);
    for (auto it = model.begin(); it != model.end();) {
      EXPECT_TRUE(t.erase(it->first));
      it = model.erase(it);
    }
    ExpectSame(t, model);
    EXPECT_FALSE(t.contains(c.ids[0]));
  }
}

// Signatures are free text: any length (the length's own encoding grows
// at 128 bytes), any bytes; the bytes of replaced signatures are given back
// without disturbing the live ones.
TEST(MetaTableTest, SignaturesOfAnyLengthAndBytesSurviveCompaction) {
  const std::string cases[] = {
      "", "s", std::string(127, 'x'), std::string(128, 'y'), std::string(70000, 'z'), std::string("a\0b\xff", 4),
  };
  MetaTable t;
  for (size_t i = 0; i < std::size(cases); ++i) ASSERT_FALSE(t.put(i, cases[i]));
  // Enough replaced bytes to make the buffer compact itself.
  for (int round = 0; round < 40; ++round) ASSERT_FALSE(t.put(100, std::string(4096, static_cast<char>('a' + round))));
  // A signature read from the table itself, stored again.
  ASSERT_FALSE(t.put(101, t.find(4)->signature()));
  const size_t before = t.heapBytes();
  t.shrinkToFit();
  EXPECT_LT(t.heapBytes(), before);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t.find(i)->signature(), cases[i]);
  }
  EXPECT_EQ(t.find(100)->signature(), std::string(4096, static_cast<char>('a' + 39)));
  EXPECT_EQ(t.find(101)->signature(), cases[4]);
}

// Hex digests, as control planes send them, are kept two digits to a
// byte and read back as the same text; anything else is kept as it is.
TEST(MetaTableTest, HexSignaturesTakeHalfTheRoomAndReadBackUnchanged) {
  std::mt19937_64 rng(15);
  const std::string cases[] = {
      "00", "0123456789abcdef", HexDigits(rng, 32), HexDigits(rng, 64),
      // not packed: odd, too long, upper-case, not hex
      "abc", HexDigits(rng, 66), "0123456789ABCDEF", "0123456789abcdeg", std::string("ab\0c", 4),
  };
  MetaTable t;
  for (size_t i = 0; i < std::size(cases); ++i) ASSERT_FALSE(t.put(i, cases[i]));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(t.find(i)->signature(), cases[i]) << i;

  // A view, and a copy of it, keep their signature while the table changes.
  const std::optional<ArtifactMeta> view = t.find(2);
  const ArtifactMeta copy = *view;
  for (uint64_t id = 100; id < 1100; ++id) ASSERT_FALSE(t.put(id, HexDigits(rng, 32)));
  ASSERT_TRUE(t.erase(2));
  EXPECT_EQ(copy.signature(), cases[2]);

  // 1,000 rows of 32 digits: 17 bytes each, not 33.
  MetaTable hex, text;
  hex.reserve(1000, 0);
  text.reserve(1000, 0);
  for (uint64_t id = 0; id < 1000; ++id) {
    const std::string digits = HexDigits(rng, 32);
    ASSERT_FALSE(hex.put(id, digits));
    ASSERT_FALSE(text.put(id, "G" + digits.substr(1)));
  }
  hex.shrinkToFit();
  text.shrinkToFit();
  EXPECT_EQ(text.heapBytes() - hex.heapBytes(), 1000u * 16);
}

// Flags are the caller's; replacing a row starts it afresh, with the new
// trace context or none.
TEST(MetaTableTest, ReplacingARowReplacesItsFlagsAndTrace) {
  MetaTable t{{1, "a"}, {2, "b"}};
  auto trace = makeTrace("t", "", "");
  ASSERT_FALSE(t.put(1, "a2", trace, metaFlag::isNew));
  ASSERT_TRUE(t.setFlags(1, metaFlag::ofDrift | metaFlag::shared));
  ASSERT_TRUE(t.clearFlags(1, 0xff & ~metaFlag::wasRemoved));
  EXPECT_EQ(t.find(1)->flags(), metaFlag::wasRemoved);
  EXPECT_EQ(t.find(1)->traceId(), "t");  // flags never touch the trace
  ASSERT_FALSE(t.put(1, "a3"));
  EXPECT_EQ(t.find(1)->flags(), 0);
  EXPECT_EQ(t.find(1)->trace(), nullptr);
  EXPECT_EQ(t.find(1)->traceId(), "");
  EXPECT_EQ(trace.use_count(), 1);
  EXPECT_EQ(makeTrace("", "", ""), nullptr);
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_FALSE(t.find(2));
  ASSERT_FALSE(t.put(2, "b"));
  EXPECT_EQ(t.find(2)->signature(), "b");
}

}  // namespace
}  // namespace varnok::artifactmanager
