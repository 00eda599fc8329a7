/*
 * Checks path cleaning, which works on the text alone, and directory creation, which is tried on a
 * real temporary tree. The second part looks at the resulting mode bits and at the error text when
 * a file blocks the way.
 */
#include "base/path.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace varnok::base {
namespace {

TEST(CleanPathTest, LexicalRules) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"/a/./b/.", "/a/b"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"/..", "/"},
      {"/../a/../..", "/"},
      {"/opt/varnok/../etc//x/", "/opt/etc/x"},
  };
  // In "a/../../b" the first ".." cancels "a" and the second has nothing left to cancel, so it
  // stays: "../b". After a root it is dropped instead, so "/.." gives "/".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

class MakeDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnok-path-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  std::string dir_;
};

TEST_F(MakeDirsTest, CreatesEveryMissingParentWithExactlyTheMode) {
  // Under this mask a plain mkdir with 0755 would give 0700, so the checks below fail unless the
  // mode is set regardless of the mask.
  const mode_t old = ::umask(077);
  Error err = MakeDirs(dir_ + "/a/b//c/", 0755);
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ModeOf(dir_ + "/a"), 0755u);
  EXPECT_EQ(ModeOf(dir_ + "/a/b/c"), 0755u);
  EXPECT_EQ(ModeOf(dir_), 0700u);  // existing: left as it is
  EXPECT_FALSE(MakeDirs(dir_ + "/a/b/c", 0700));
  EXPECT_EQ(ModeOf(dir_ + "/a/b/c"), 0755u);
}

TEST_F(MakeDirsTest, AFileInTheWayIsNotADirectory) {
  std::ofstream(dir_ + "/f") << "x";
  EXPECT_EQ(MakeDirs(dir_ + "/f", 0700).message(), "mkdir " + dir_ + "/f: not a directory");
  EXPECT_EQ(MakeDirs(dir_ + "/f/g", 0700).message(), "stat " + dir_ + "/f/g: not a directory");
}

}  // namespace
}  // namespace varnok::base
