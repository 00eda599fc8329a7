#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "gojson/gojson.h"
#include "manifest/json_stream.h"

namespace varnok::artifactmanager::gojson {
namespace {

using base::Error;

// Whether the tree decoder gives `key` to the field `name`.
bool TreeMatches(const std::string& key, std::string_view name) {
  auto v = ParseFirst("{\"" + key + "\":1}");
  EXPECT_TRUE(v.has_value());
  if (!v) return false;
  bool hit = false;
  Error err = DecodeObject(*v, "t", {Field{name, [&](const Value&) {
                                             hit = true;
                                             return Error();
                                           }}});
  EXPECT_FALSE(err) << err.message();
  return hit;
}

// Whether the manifest's streaming decoder gives `key` to the field `name`.
bool StreamMatches(const std::string& key, std::string_view name) {
  namespace js = manifest::jsonstream;
  struct Hits : js::Visitor {
    bool hit = false;
    bool Uint(int field, uint64_t) override {
      hit = hit || field == 1;
      return true;
    }
  } hits;
  const js::Schema number{js::Kind::kUint64, "uint64", "", {}, nullptr};
  const js::Schema object{js::Kind::kObject, "t", "t", {js::Field{name, &number, 1}}, nullptr};
  Error err = js::Decode("{\"" + key + "\":1}", object, hits);
  EXPECT_FALSE(err) << err.message();
  return hits.hit;
}

// Both decoders match keys to field names by one rule, Go's: ASCII letters
// without regard to case, and the only two other characters whose case
// orbit reaches an ASCII letter, U+017F (long s) and U+212A (Kelvin sign).
// Dotted and dotless i fold only to themselves in Go.
TEST(KeyFoldingTest, BothDecodersFoldLikeGo) {
  const struct {
    std::string key;
    std::string_view name;
    bool match;
  } cases[] = {
      {"id", "id", true},
      {"ID", "id", true},
      {"iD", "Id", true},
      {"\xC5\xBFignature", "signature", true},  // long s
      {"SIGNATURE", "\xC5\xBFignature", true},  // the name folds too
      {"\xE2\x84\xAA" "ey", "key", true},        // Kelvin sign
      {"\xE2\x84\xAA" "EY", "KEY", true},
      {"\xC4\xB0" "d", "id", false},             // dotted capital I
      {"\xC4\xB1" "d", "id", false},             // dotless i
      {"\xC3\xA9", "e", false},
      {"ids", "id", false},
      {"i", "id", false},
      {"i_d", "id", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " ~ " + std::string(c.name));
    EXPECT_EQ(EqualFold(c.key, c.name), c.match);
    EXPECT_EQ(TreeMatches(c.key, c.name), c.match);
    EXPECT_EQ(StreamMatches(c.key, c.name), c.match);
  }
}

TEST(KeyFoldingTest, FoldNameIsTheKeyThatEqualFoldCompares) {
  EXPECT_EQ(FoldName("Version"), "VERSION");
  EXPECT_EQ(FoldName("ver\xC5\xBFion"), "VERSION");
  EXPECT_EQ(FoldName("\xE2\x84\xAA"), "K");
  EXPECT_EQ(FoldName("\xC4\xB1" "d"), "\xC4\xB1" "D");
  EXPECT_EQ(FoldName("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(FoldName(""), "");
}

}  // namespace
}  // namespace varnok::artifactmanager::gojson
