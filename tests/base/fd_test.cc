/*
 * Checks that a descriptor has one owner at a time and that failures name the path involved. The
 * tests work on real files in a temporary directory, and ask the kernel through fcntl whether a
 * descriptor number is still open after its owner has moved, closed or gone out of scope.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"

namespace varnok::base {
namespace {

class FdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "varnok-fd-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer, and dir_ can be
    // set only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST_F(FdTest, OwnerClosesOnceWhereverItEnds) {
  Result<UniqueFd> opened = Open(dir_ + "/f", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(opened) << opened.error().message();
  // The raw number is kept because opened gives up ownership below, while the kernel must still be
  // asked about it.
  const int fd = opened->Get();
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  {
    UniqueFd moved = std::move(*opened);
    EXPECT_FALSE(*opened);
    EXPECT_EQ(moved.Get(), fd);
    UniqueFd other;
    other = std::move(moved);
    EXPECT_TRUE(IsOpen(fd));
  }
  EXPECT_FALSE(IsOpen(fd));

  UniqueFd held(::dup(STDIN_FILENO));
  const int dup = held.Get();
  EXPECT_FALSE(held.Close("dup"));
  EXPECT_FALSE(IsOpen(dup));
  EXPECT_FALSE(held.Close("dup"));  // nothing held any more
}

TEST_F(FdTest, OpenNamesThePathInItsError) {
  Result<UniqueFd> missing = Open(dir_ + "/none/f", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/none/f: no such file or directory");
}

TEST_F(FdTest, WriteAllWritesEveryByteAndNamesThePathOnFailure) {
  const std::string path = dir_ + "/data";
  Result<UniqueFd> fd = Open(path, O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(fd);
  const std::string big(1 << 20, 'x');
  EXPECT_FALSE(WriteAll(fd->Get(), big, path));
  EXPECT_FALSE(fd->Close(path));
  EXPECT_EQ(ReadFile(path).value_or(""), big);

  // Writing through a read-only descriptor gives a failure that needs no full disk.
  Result<UniqueFd> ro = Open(path, O_RDONLY);
  ASSERT_TRUE(ro);
  EXPECT_EQ(WriteAll(ro->Get(), "y", path).message(), "write " + path + ": bad file descriptor");
}

}  // namespace
}  // namespace varnok::base
