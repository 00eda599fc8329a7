// The file-system seam: what the operating system's calls give back through
// it (never waiting on a FIFO, never following a link where told not to,
// times past 2038), and the fault-injecting wrapper failing each call by
// operation and path.
#include "common/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace varnok::common {
namespace {

namespace fs = std::filesystem;
using base::Error;
using Op = FaultInjectingFileSystem::Op;

void WriteAll(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varnok-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  FileSystem& os_ = OSFileSystem();
};

TEST_F(FileSystemTest, StatFollowsALinkAndLstatDoesNot) {
  WriteAll(Path("file"), "abc");
  fs::create_symlink("file", Path("link"));
  auto st = os_.Stat(Path("link"));
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISREG(st->st_mode));
  EXPECT_EQ(st->st_size, 3);
  auto lst = os_.Lstat(Path("link"));
  ASSERT_TRUE(lst);
  EXPECT_TRUE(S_ISLNK(lst->st_mode));

  auto dir = os_.Open(dir_, O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(dir);
  auto at = os_.StatAt(*dir, "link", Path("link"), AT_SYMLINK_NOFOLLOW);
  ASSERT_TRUE(at);
  EXPECT_TRUE(S_ISLNK(at->st_mode));
  auto missing = os_.StatAt(*dir, "missing", Path("missing"), 0);
  EXPECT_EQ(missing.error().message(), "stat " + Path("missing") + ": no such file or directory");
  EXPECT_FALSE(os_.Close(*dir, dir_));

  EXPECT_EQ(os_.Lstat(Path("missing")).error().message(), "lstat " + Path("missing") + ": no such file or directory");
}

// A node's clock may run past 2038, and an artifact's file may carry such a
// time: on a 32-bit system without 64-bit time the status query fails
// with EOVERFLOW instead.
TEST_F(FileSystemTest, TimesAfter2038AreRead) {
  WriteAll(Path("late"), "x");
  const int64_t y2040 = 2208988800;  // 2040-01-01T00:00:00Z
  struct timespec times[2] = {{static_cast<time_t>(y2040), 5}, {static_cast<time_t>(y2040), 123456789}};
  ASSERT_EQ(sizeof(time_t), 8u) << "time_t must be 64 bits wide";
  ASSERT_EQ(::utimensat(AT_FDCWD, Path("late").c_str(), times, 0), 0) << std::strerror(errno);
  auto st = os_.Stat(Path("late"));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(static_cast<int64_t>(st->st_mtim.tv_sec), y2040);
  EXPECT_EQ(st->st_mtim.tv_nsec, 123456789);
}

TEST_F(FileSystemTest, OpensThatMustNotWaitOrFollowDoNot) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  // No reader: a blocking open would wait for ever.
  auto w = os_.Open(Path("fifo"), O_WRONLY | O_NONBLOCK, 0);
  EXPECT_EQ(w.error().message(), "open " + Path("fifo") + ": no such device or address");
  WriteAll(Path("file"), "abc");
  fs::create_symlink("file", Path("link"));
  auto l = os_.Open(Path("link"), O_WRONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  EXPECT_EQ(l.error().Errno(), ELOOP);
  // Descriptors are close-on-exec.
  auto r = os_.Open(Path("file"), O_RDONLY, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(::fcntl(*r, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  char buf[8];
  auto n = os_.Read(*r, Path("file"), buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abc");
  EXPECT_FALSE(os_.Close(*r, Path("file")));
}

TEST_F(FileSystemTest, DirectoriesAreMadeListedAndRemoved) {
  ASSERT_FALSE(os_.MakeDir(Path("d"), 0700));
  EXPECT_EQ(os_.MakeDir(Path("d"), 0700).Errno(), EEXIST);
  WriteAll(Path("d/a"), "");
  WriteAll(Path("d/b"), "");
  fs::create_directory(Path("d/sub"));
  auto fd = os_.Open(Path("d"), O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(fd);
  std::set<std::string> names;
  unsigned char subType = 0;
  for (int pass = 0; pass < 2; ++pass) {  // each listing starts at the beginning
    names.clear();
    ASSERT_FALSE(os_.ReadDir(*fd, Path("d"), [&](std::string_view name, unsigned char type) {
      names.emplace(name);
      if (name == "sub") subType = type;
      return true;
    }));
    EXPECT_EQ(names, (std::set<std::string>{"a", "b", "sub"}));
  }
  EXPECT_TRUE(subType == DT_DIR || subType == DT_UNKNOWN);
  size_t seen = 0;
  ASSERT_FALSE(os_.ReadDir(*fd, Path("d"), [&](std::string_view, unsigned char) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2u);

  EXPECT_FALSE(os_.RemoveAt(*fd, "a", Path("d/a"), 0));
  EXPECT_EQ(os_.RemoveAt(*fd, "a", Path("d/a"), 0).message(), "unlinkat " + Path("d/a") + ": no such file or directory");
  EXPECT_FALSE(os_.RemoveAt(*fd, "sub", Path("d/sub"), AT_REMOVEDIR));
  EXPECT_FALSE(os_.Close(*fd, Path("d")));
  EXPECT_EQ(fs::exists(Path("d/a")) + fs::exists(Path("d/sub")), 0);
}

TEST_F(FileSystemTest, CreateAndTruncate) {
  auto fd = os_.Create(Path("new"), O_WRONLY | O_EXCL, 0600);
  ASSERT_TRUE(fd);
  auto again = os_.Create(Path("new"), O_WRONLY | O_EXCL, 0600);
  EXPECT_EQ(again.error().Errno(), EEXIST);
  ASSERT_TRUE(os_.Write(*fd, Path("new"), "0123456789"));
  ASSERT_FALSE(os_.Truncate(*fd, Path("new"), 4));
  auto st = os_.Fstat(*fd, Path("new"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->st_size, 4);
  EXPECT_FALSE(os_.Close(*fd, Path("new")));
}

// Every operation of the wrapper fails on a matching path with the
// operation's own error text, lets other paths through, and counts.
TEST_F(FileSystemTest, EveryOperationFailsByOperationAndPath) {
  WriteAll(Path("file"), "abc");
  fs::create_directory(Path("dir"));
  struct Case {
    Op op;
    std::string path;  // the path the call names
    std::string text;  // its error's operation
    std::function<Error(FileSystem&)> call;
  };
  auto err = [](auto result) { return result ? Error() : result.error(); };
  auto withFd = [this](const std::string& path, int flags, std::function<Error(FileSystem&, int)> f) {
    return [this, path, flags, f](FileSystem& fs) {
      int fd = ::open(path.c_str(), flags | O_CLOEXEC);
      EXPECT_GE(fd, 0) << path;
      Error e = f(fs, fd);
      if (fd >= 0) ::close(fd);
      return e;
    };
  };
  const std::string file = Path("file");
  const std::vector<Case> cases = {
      {Op::kStat, file, "stat", [&](FileSystem& fs) { return err(fs.Stat(file)); }},
      {Op::kStat, file, "stat", withFd(file, O_RDONLY, [&](FileSystem& fs, int fd) { return err(fs.Fstat(fd, file)); })},
      {Op::kLstat, file, "lstat", [&](FileSystem& fs) { return err(fs.Lstat(file)); }},
      {Op::kLstat, file, "lstat",
       [&](FileSystem& fs) { return err(fs.StatAt(AT_FDCWD, file.c_str(), file, AT_SYMLINK_NOFOLLOW)); }},
      {Op::kOpen, file, "open", [&](FileSystem& fs) {
         auto fd = fs.Open(file, O_RDONLY, 0);
         if (fd) ::close(*fd);
         return err(fd);
       }},
      {Op::kCreate, Path("made"), "open", [&](FileSystem& fs) {
         auto fd = fs.Create(Path("made"), O_WRONLY, 0600);
         if (fd) ::close(*fd);
         return err(fd);
       }},
      {Op::kRead, file, "read", withFd(file, O_RDONLY, [&](FileSystem& fs, int fd) {
         char c;
         return err(fs.Read(fd, file, &c, 1));
       })},
      {Op::kWrite, file, "write", withFd(file, O_WRONLY, [&](FileSystem& fs, int fd) { return err(fs.Write(fd, file, "x")); })},
      {Op::kChmod, file, "chmod", withFd(file, O_RDONLY, [&](FileSystem& fs, int fd) { return fs.Chmod(fd, file, 0644); })},
      {Op::kSync, file, "sync", withFd(file, O_RDONLY, [&](FileSystem& fs, int fd) { return fs.Sync(fd, file); })},
      {Op::kTruncate, file, "truncate", withFd(file, O_WRONLY, [&](FileSystem& fs, int fd) { return fs.Truncate(fd, file, 3); })},
      {Op::kRename, Path("renamed"), "rename", [&](FileSystem& fs) {
         Error e = fs.Rename(file, Path("renamed"));
         if (!e) ::rename(Path("renamed").c_str(), file.c_str());
         return e;
       }},
      {Op::kUnlink, Path("gone"), "unlink", [&](FileSystem& fs) {
         WriteAll(Path("gone"), "");
         return fs.Unlink(Path("gone"));
       }},
      {Op::kRemoveAt, Path("gone"), "unlinkat", [&](FileSystem& fs) {
         WriteAll(Path("gone"), "");
         return fs.RemoveAt(AT_FDCWD, Path("gone").c_str(), Path("gone"), 0);
       }},
      {Op::kMakeDir, Path("sub"), "mkdir", [&](FileSystem& fs) {
         Error e = fs.MakeDir(Path("sub"), 0700);
         fs::remove(Path("sub"));
         return e;
       }},
      {Op::kReadDir, Path("dir"), "readdir", withFd(Path("dir"), O_RDONLY | O_DIRECTORY, [&](FileSystem& fs, int fd) {
         return fs.ReadDir(fd, Path("dir"), [](std::string_view, unsigned char) { return true; });
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FaultInjectingFileSystem::Name(c.op));
    FaultInjectingFileSystem faults;
    EXPECT_FALSE(c.call(faults));
    faults.Fail(c.op, EIO, "elsewhere");
    EXPECT_FALSE(c.call(faults));
    faults.Fail(c.op, EIO, c.path.substr(dir_.size()), 1);
    EXPECT_FALSE(c.call(faults)) << "the first matching call is let through";
    Error e = c.call(faults);
    EXPECT_EQ(e.message(), fmt::format("{} {}: input/output error", c.text, c.path));
    EXPECT_EQ(e.Errno(), EIO);
    EXPECT_EQ(faults.Calls(c.op), 4);
    faults.Heal();
    EXPECT_FALSE(c.call(faults));
  }
}

TEST_F(FileSystemTest, AFailingListingEndsAfterItsFirstEntry) {
  fs::create_directory(Path("dir"));
  for (const char* n : {"a", "b", "c"}) WriteAll(Path(std::string("dir/") + n), "");
  FaultInjectingFileSystem faults;
  faults.Fail(Op::kReadDir, ENOENT, "dir");
  int fd = ::open(Path("dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<std::string> seen;
  Error e = faults.ReadDir(fd, Path("dir"), [&](std::string_view n, unsigned char) {
    seen.emplace_back(n);
    return true;
  });
  ::close(fd);
  EXPECT_EQ(e.message(), "readdir " + Path("dir") + ": no such file or directory");
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace varnok::common
