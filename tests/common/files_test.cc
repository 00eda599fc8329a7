/*
 * Exercises the helpers that create, copy and remove files and directories, resolve owner names
 * and clean paths, mostly on real files in a fresh temporary directory for each fixture test. A
 * test prepares files with the small helpers, makes one call, then checks content, permission
 * bits, inode, owner or error text, and often lists the directory to prove nothing was left beside
 * the result. Errors the kernel would not readily give come from a fault-injecting file system
 * passed as first argument. Umask, effective user and open descriptors belong to the whole
 * process, so the fixture sets and restores the mask, and tests tied to one kind of user skip
 * themselves.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace varnok::common {
namespace {

namespace fs = std::filesystem;
using base::Error;

// A file that cannot be opened reads as an empty string, because the failed stream is at its end
// from the start. A comparison with "" therefore does not prove that the file exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the file or cuts an existing one to zero first. The unnamed stream is destroyed at the
// end of the statement, which flushes and closes it, so the next line of a test already sees the
// data. New files get 0666 less the umask, which is plain 0666 under the fixture's mask of 0.
void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Uses lstat, so a symbolic link would report its own bits rather than its target's. The mask
// 07777 drops the file type but keeps setuid, setgid and sticky, which some cases compare.
mode_t Perm(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Follows symbolic links, unlike Perm. On failure the test is marked failed but goes on with an
// all-zero struct.
struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Open descriptors of this process, to check that nothing leaks.
size_t OpenFds() {
  size_t n = 0;
  // The iterator's own descriptor on this directory is counted too. It is there in each call, so
  // two results can be compared with each other, but a single one is too high by one.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Names of the entries of `dir`.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array and not a pointer to a literal, since mkdtemp puts the chosen name
    // over the X characters.
    char tmpl[] = "/tmp/varnok-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // With no mask the bits passed to a creating call reach the file unreduced, so tests can
    // compare exact modes whatever the caller's umask is. Tests that need a mask set their own,
    // and TearDown puts back the one saved here.
    old_mask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(old_mask_);
    // Removes symbolic links as links, so tests may leave some behind that point elsewhere.
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  mode_t old_mask_ = 0;
};

TEST_F(FilesTest, CreateFileNewFileGetsRequestedBits) {
  auto f = CreateFile(Path("new"), 0644, "", "");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // An Error converts to true when it holds a failure, so EXPECT_FALSE on a returned Error means
  // the call succeeded.
  EXPECT_FALSE(f->Write("hello"));
  EXPECT_FALSE(f->Close());
  EXPECT_EQ(Perm(Path("new")), 0644u);
  EXPECT_EQ(ReadAll(Path("new")), "hello");
}

TEST_F(FilesTest, CreateFileNewFileBitsAreReducedByTheMask) {
  ::umask(022);
  // 0666 with the bits of 022 taken out is 0644, so the result shows that creation goes through
  // the umask and is not corrected afterwards.
  auto f = CreateFile(Path("new"), 0666, "", "");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(Perm(Path("new")), 0644u);
}

TEST_F(FilesTest, CreateFileExistingFileKeepsItsBitsAndIsTruncated) {
  WriteAll(Path("old"), "previous content");
  // Differs from the 0644 asked for below, so bits that were kept can be told from bits that were
  // applied.
  ASSERT_EQ(::chmod(Path("old").c_str(), 0600), 0);
  auto f = CreateFile(Path("old"), 0644, "", "");
  ASSERT_TRUE(f.has_value());
  // Seeking by 0 from the current position only reports the offset: the caller starts writing at
  // the beginning.
  EXPECT_EQ(::lseek(f->fd(), 0, SEEK_CUR), 0);
  EXPECT_FALSE(f->Close());
  EXPECT_EQ(Perm(Path("old")), 0600u);
  EXPECT_EQ(ReadAll(Path("old")), "");
}

TEST_F(FilesTest, CreateFileOpenFailure) {
  // The parent directory does not exist, so the open itself fails before any owner handling.
  auto f = CreateFile(Path("missing/file"), 0644, "", "");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "open " + Path("missing/file") + ": no such file or directory");
}

TEST_F(FilesTest, CreateFileUnknownOwnerLeavesTheEmptyFileAndClosesIt) {
  // Baseline for the leak checks. The owner is looked up after the file was opened, as the empty
  // file left behind shows, so the failing call has a descriptor to close.
  size_t before = OpenFds();
  auto f = CreateFile(Path("f"), 0644, "varnok-no-such-user", "");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "user: unknown user varnok-no-such-user");
  EXPECT_TRUE(fs::exists(Path("f")));
  EXPECT_EQ(fs::file_size(Path("f")), 0u);
  EXPECT_EQ(OpenFds(), before);

  auto g = CreateFile(Path("g"), 0644, "", "varnok-no-such-group");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(), "group: unknown group varnok-no-such-group");
  EXPECT_EQ(OpenFds(), before);
}

TEST_F(FilesTest, CreateFileOwnerWithoutGroupUsesTheAgentsGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing ownership needs the superuser";
  WriteAll(Path("f"), "x");
  // Starts from IDs that differ from the expected ones, so both user and group have to change for
  // the test to pass.
  ASSERT_EQ(::chown(Path("f").c_str(), 65534, 65534), 0);
  auto f = CreateFile(Path("f"), 0644, "0", "");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(Stat(Path("f")).st_uid, 0u);
  // An empty group is not "leave alone" once an owner is named: it becomes the real group of this
  // process. With both empty, as in the next test, ownership stays untouched.
  EXPECT_EQ(Stat(Path("f")).st_gid, ::getgid());
}

TEST_F(FilesTest, CreateFileWithoutOwnerAndGroupChangesNoOwnership) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing ownership needs the superuser";
  WriteAll(Path("f"), "x");
  ASSERT_EQ(::chown(Path("f").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(CreateFile(Path("f"), 0644, "", "").has_value());
  EXPECT_EQ(Stat(Path("f")).st_uid, 65534u);
  EXPECT_EQ(Stat(Path("f")).st_gid, 65534u);
}

TEST_F(FilesTest, CreateFileOwnerAndGroupByNameAndNumber) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing ownership needs the superuser";
  // The two numbers differ, 65534 for the name and 65533 for the group, so swapped arguments would
  // be noticed. The test relies on the system giving nobody the ID 65534.
  auto f = CreateFile(Path("f"), 0644, "nobody", "65533");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(Stat(Path("f")).st_uid, 65534u);
  EXPECT_EQ(Stat(Path("f")).st_gid, 65533u);
  // A negative ID leaves that side unchanged.
  ASSERT_TRUE(CreateFile(Path("f"), 0644, "-1", "0").has_value());
  EXPECT_EQ(Stat(Path("f")).st_uid, 65534u);
  EXPECT_EQ(Stat(Path("f")).st_gid, 0u);
}

TEST_F(FilesTest, CreateFileChownFollowsASymbolicLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing ownership needs the superuser";
  WriteAll(Path("target"), "x");
  fs::create_symlink(Path("target"), Path("link"));
  ASSERT_TRUE(CreateFile(Path("link"), 0644, "nobody", "").has_value());
  EXPECT_EQ(Stat(Path("target")).st_uid, 65534u);
}

TEST_F(FilesTest, CreateFileChownFailureNamesTheOperation) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser may give files away";
  // The file is created by this very user, so the open succeeds and only handing it to user 0 is
  // refused.
  auto f = CreateFile(Path("f"), 0644, "0", "");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "chown " + Path("f") + ": operation not permitted");
}

TEST(ResolveIdsTest, Table) {
  struct Case {
    std::string text;
    // Wider than a 32-bit ID on purpose: -1 and 4294967295 would be the same value in 32 bits, yet
    // the table expects them to stay apart.
    int64_t uid;
    // Empty when the text must resolve. Otherwise it is the whole message, and uid is not looked
    // at.
    std::string error;
  } cases[] = {
      {"", static_cast<int64_t>(::getuid()), ""},
      {"0", 0, ""},
      {"1234", 1234, ""},
      {"+7", 7, ""},
      {"-1", -1, ""},
      {"root", 0, ""},
      {"nobody", 65534, ""},
      {"4294967295", 4294967295, ""},
      // Would wrap to 0 in a 32-bit ID: taken as a name, which is unknown.
      {"4294967296", 0, "user: unknown user 4294967296"},
      {"12ab", 0, "user: unknown user 12ab"},
      {" 1", 0, "user: unknown user  1"},
      {"+-1", 0, "user: unknown user +-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uid = resolveUid(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(uid.has_value()) << uid.error().message();
      EXPECT_EQ(*uid, c.uid);
    } else {
      ASSERT_FALSE(uid.has_value());
      EXPECT_EQ(uid.error().message(), c.error);
    }
  }
  // Group lookup follows the same rules, so a few samples are enough: empty means the real group,
  // a name is looked up, a negative number passes through.
  EXPECT_EQ(resolveGid("").value(), static_cast<int64_t>(::getgid()));
  EXPECT_EQ(resolveGid("nogroup").value(), 65534);
  EXPECT_EQ(resolveGid("-1").value(), -1);
  EXPECT_EQ(resolveGid("no-such-group-x").error().message(), "group: unknown group no-such-group-x");
}

TEST_F(FilesTest, CopyFileReplacesTheFileWholeWithTheRecordsMode) {
  std::string data;
  // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats, so zero bytes and
  // newlines occur in the data and a copy that treats it as text would show.
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 7);
  WriteAll(Path("src"), data);
  WriteAll(Path("dst"), std::string(1 << 20, 'x'));  // longer than the source
  ASSERT_EQ(::chmod(Path("dst").c_str(), 0600), 0);
  // The second name and the reader below keep the old inode alive, so its number cannot be reused
  // for the new file and the inode comparison is meaningful.
  ASSERT_EQ(::link(Path("dst").c_str(), Path("hardlink").c_str()), 0);
  struct stat before = Stat(Path("dst"));
  // A reader that has the old file open keeps reading the old file whole.
  int reader = ::open(Path("dst").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  ASSERT_FALSE(CopyFile(Path("./src"), Path("dst"), 0755, "", ""));
  EXPECT_TRUE(ReadAll(Path("dst")) == data);
  // A new inode with exactly the asked-for bits; the hard link and the
  // reader keep the old content.
  EXPECT_NE(Stat(Path("dst")).st_ino, before.st_ino);
  EXPECT_EQ(Perm(Path("dst")), 0755u);
  EXPECT_TRUE(ReadAll(Path("hardlink")) == std::string(1 << 20, 'x'));
  // Twice the size of the old file, so a read that returns exactly 1 << 20 bytes shows it was
  // neither cut nor extended.
  std::string old(2 << 20, '\0');
  EXPECT_EQ(::pread(reader, old.data(), old.size(), 0), 1 << 20);
  ::close(reader);

  ASSERT_FALSE(CopyFile(Path("src"), Path("new"), 0750, "", ""));
  EXPECT_EQ(Perm(Path("new")), 0750u);
  EXPECT_TRUE(ReadAll(Path("new")) == data);
  // The exact set of names also proves that no temporary file stays behind after a successful
  // copy.
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"src", "dst", "hardlink", "new"}));
}

TEST_F(FilesTest, CopyFileModeIsExactlyTheRecordsWhetherOrNotAnOwnerIsNamed) {
  WriteAll(Path("src"), "#!/bin/sh\n");
  // The agent's own user, by number: a change every user may make.
  const std::string self = std::to_string(::getuid());
  struct Case {
    uint32_t existing;  // 0: no file there yet
    // Values above 0777 carry setuid, setgid or sticky. A change of owner can clear setuid and
    // setgid, so the cases naming an owner need the mode to hold after that change as well.
    uint32_t mode;
    std::string owner;
  } cases[] = {
      {0644, 0755, ""},    {0755, 0644, ""},    {0, 0600, ""},      {0600, 0640, self}, {0644, 04755, ""},
      {0644, 04755, self}, {0, 02750, self},    {0755, 01777, ""},  {04755, 0755, self}, {0644, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("existing {:o}, mode {:o}, owner \"{}\"", c.existing, c.mode, c.owner));
    // Clears the result of the case before, whose mode would otherwise stand in for "no file there
    // yet". Removing a missing file is no error.
    fs::remove(Path("dst"));
    if (c.existing != 0) {
      WriteAll(Path("dst"), "old");
      ASSERT_EQ(::chmod(Path("dst").c_str(), c.existing), 0);
    }
    ASSERT_FALSE(CopyFile(Path("src"), Path("dst"), c.mode, c.owner, ""));
    EXPECT_EQ(Perm(Path("dst")), c.mode);
    EXPECT_EQ(ReadAll(Path("dst")), "#!/bin/sh\n");
  }
}

// Linux refuses to open a running program's file for writing with ETXTBSY, so this can only work
// if the new content arrives in another inode that takes over the name.
TEST_F(FilesTest, CopyFileReplacesARunningExecutable) {
  const std::string sleeper = "/bin/sleep";
  if (!fs::exists(sleeper)) GTEST_SKIP() << "no " << sleeper;
  const std::string prog = Path("prog");
  fs::copy_file(sleeper, prog);
  ASSERT_EQ(::chmod(prog.c_str(), 0755), 0);
  const char* argv[] = {prog.c_str(), "30", nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself instead of setting errno, hence the comparison
  // with 0.
  ASSERT_EQ(::posix_spawn(&pid, prog.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  // Wait (bounded) until the program runs from the file.
  bool running = false;
  // At most 500 rounds of 10 ms, about 5 seconds, so a program that never starts fails the test
  // instead of hanging it.
  for (int i = 0; i < 500 && !running; ++i) {
    std::error_code ec;
    // With the error code argument an unreadable link gives an empty path instead of an exception,
    // and the loop simply tries again.
    running = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec).string() == prog;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(running);

  WriteAll(Path("v2"), "#!/bin/sh\necho version 2\n");
  // Checked with EXPECT and not ASSERT from here on, since an early return would skip the kill and
  // the wait below and leave the child behind.
  Error err = CopyFile(Path("v2"), prog, 0755, "", "");
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(ReadAll(prog), "#!/bin/sh\necho version 2\n");
  // Still running, on the old inode.
  int status = 0;
  // With WNOHANG a return of 0 means the child exists and has not ended. It would be the pid if
  // the child had exited.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

TEST_F(FilesTest, CopyFileReplacesASymbolicLinkAndLeavesWhatItLedTo) {
  // A link planted at an install path must not carry the content and the
  // mode to a file elsewhere.
  WriteAll(Path("src"), "new");
  WriteAll(Path("real"), "old");
  ASSERT_EQ(::chmod(Path("real").c_str(), 0600), 0);
  // The relative target is resolved from the link's own directory, so it leads to the file written
  // just above.
  fs::create_symlink("real", Path("link"));
  fs::create_symlink(Path("nowhere"), Path("dangling"));
  ASSERT_FALSE(CopyFile(Path("src"), Path("link"), 0666, "", ""));
  EXPECT_FALSE(fs::is_symlink(Path("link")));
  EXPECT_EQ(ReadAll(Path("link")), "new");
  EXPECT_EQ(Perm(Path("link")), 0666u);
  EXPECT_EQ(ReadAll(Path("real")), "old");
  EXPECT_EQ(Perm(Path("real")), 0600u);
  // A link to a file not there creates no file where it led.
  ASSERT_FALSE(CopyFile(Path("src"), Path("dangling"), 0600, "", ""));
  EXPECT_FALSE(fs::is_symlink(Path("dangling")));
  EXPECT_EQ(ReadAll(Path("dangling")), "new");
  EXPECT_FALSE(fs::exists(Path("nowhere")));
}

TEST_F(FilesTest, CopyFileReplacesSpecialFilesWithoutOpeningThem) {
  // Opening a FIFO for writing waits for a reader that may never come, and
  // cancelling the update cannot interrupt it. Any open of the destination
  // fails here, so an install that opened it would fail instead of hanging.
  struct Case {
    std::string name;
    std::function<int(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"a FIFO without a reader", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }},
      {"a character device", [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0666, ::makedev(1, 3)); }},
  };
  WriteAll(Path("src"), "content");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dst = Path("special");
    fs::remove(dst);
    if (c.make(dst) != 0) {
      // Making a device node needs privileges, so only a refusal for lack of them skips the case.
      // Another error fails the test.
      ASSERT_TRUE(errno == EPERM || errno == EACCES) << c.name;
      continue;  // no devices made here without the right to
    }
    // A new object for each case, so that armed faults and call counts do not carry over.
    FaultInjectingFileSystem faults;
    faults.Fail(FaultInjectingFileSystem::Op::kOpen, ENXIO, "special");
    Error err = CopyFile(faults, Path("src"), dst, 0640, "", "");
    ASSERT_FALSE(err) << err.message();
    // symlink_status looks at the entry itself, so a link to a regular file would not pass.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dst)));
    EXPECT_EQ(ReadAll(dst), "content");
    EXPECT_EQ(Perm(dst), 0640u);
  }
}

TEST_F(FilesTest, CopyFileOverADirectoryFailsAndLeavesIt) {
  WriteAll(Path("src"), "content");
  fs::create_directory(Path("dst"));
  WriteAll(Path("dst/inside"), "kept");
  Error err = CopyFile(Path("src"), Path("dst"), 0644, "", "");
  // The failure comes only at the rename, when the new file is already written. The name check
  // below shows that this file is removed again.
  EXPECT_EQ(err.message(), "rename " + Path("dst") + ": is a directory");
  EXPECT_EQ(ReadAll(Path("dst/inside")), "kept");
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"src", "dst"}));
}

// A file that cannot be renamed over (a bind mount gives EBUSY) takes the
// new content in its own inode, with the record's mode, and nothing is
// left beside it.
TEST_F(FilesTest, CopyFileWritesInPlaceWhereTheRenameIsRefused) {
  for (int refusal : {EBUSY, EXDEV}) {
    SCOPED_TRACE(refusal);
    WriteAll(Path("src"), "short");
    // Longer than the new content on purpose: without a truncation the file would read "shortger
    // old content".
    WriteAll(Path("dst"), "a longer old content");
    ASSERT_EQ(::chmod(Path("dst").c_str(), 0600), 0);
    const ino_t inode = Stat(Path("dst")).st_ino;
    FaultInjectingFileSystem faults;
    faults.Fail(FaultInjectingFileSystem::Op::kRename, refusal, "dst");
    Error err = CopyFile(faults, Path("src"), Path("dst"), 0644, "", "");
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(ReadAll(Path("dst")), "short");
    EXPECT_EQ(Perm(Path("dst")), 0644u);
    // The same inode proves the fallback was taken, while a rename would have brought a new one.
    EXPECT_EQ(Stat(Path("dst")).st_ino, inode);
    EXPECT_EQ(faults.Calls(FaultInjectingFileSystem::Op::kSync), 2);  // the new file, then the old inode
    EXPECT_EQ(Names(dir_), (std::set<std::string>{"src", "dst"}));
  }
}

// Writing into the inode reaches every name it has and whatever it is: a
// file with a second hard link, or anything but a regular file, keeps the
// rename's error and is neither opened nor changed.
TEST_F(FilesTest, NoWriteInPlaceIntoAHardLinkedOrSpecialFile) {
  struct Case {
    std::string name;
    std::function<int(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"hard link", [&](const std::string& p) { WriteAll(p, "shared"); return ::link(p.c_str(), Path("other").c_str()); }},
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }},
      {"directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0700); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have left a directory here, which a plain remove could not delete if it
    // had entries. The second name must go as well, or link would fail with EEXIST.
    fs::remove_all(Path("dst"));
    fs::remove(Path("other"));
    WriteAll(Path("src"), "new");
    ASSERT_EQ(c.make(Path("dst")), 0);
    FaultInjectingFileSystem faults;
    // Without this refusal the rename would succeed over the hard link and the FIFO, and the
    // in-place path would not be reached.
    faults.Fail(FaultInjectingFileSystem::Op::kRename, EBUSY, "dst");
    Error err = CopyFile(faults, Path("src"), Path("dst"), 0644, "", "");
    EXPECT_EQ(err.Errno(), EBUSY) << err.message();
    EXPECT_EQ(faults.Calls(FaultInjectingFileSystem::Op::kTruncate), 0);
    // Only this case has content to compare. Reading the FIFO would block, as nobody writes to it.
    if (c.name == "hard link") {
      EXPECT_EQ(ReadAll(Path("other")), "shared");
      EXPECT_EQ(ReadAll(Path("dst")), "shared");
    }
  }
}

// A directory of the path that another user turned into a link (an
// application's own directory pointed at /etc) is not gone through, to
// install or to remove; the superuser's links are (merged /usr).
TEST_F(FilesTest, AnotherUsersLinkAmongTheDirectoriesIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "links of another user need the superuser";
  fs::create_directory(Path("outside"));
  WriteAll(Path("outside/victim"), "someone else's");
  WriteAll(Path("src"), "new");
  fs::create_directory_symlink(Path("outside"), Path("app"));
  // lchown changes the link itself. chown would follow it and give away the directory it points
  // to.
  ASSERT_EQ(::lchown(Path("app").c_str(), 65534, 65534), 0);
  const std::string through = Path("app/victim");
  Error err = CopyFile(Path("src"), through, 0644, "", "");
  EXPECT_EQ(err.Errno(), ELOOP);
  EXPECT_EQ(err.message(), through + ": " + Path("app") + " is a symbolic link of user 65534: not followed");
  err = RemoveFileOrEmptyDir(OSFileSystem(), through);
  EXPECT_EQ(err.Errno(), ELOOP);
  EXPECT_EQ(ReadAll(Path("outside/victim")), "someone else's");

  // The same path and link, now owned by the superuser: the install and the removal that were
  // refused above must both go through.
  ASSERT_EQ(::lchown(Path("app").c_str(), 0, 0), 0);
  ASSERT_FALSE(CopyFile(Path("src"), through, 0644, "", ""));
  EXPECT_EQ(ReadAll(Path("outside/victim")), "new");
  ASSERT_FALSE(RemoveFileOrEmptyDir(OSFileSystem(), through));
  EXPECT_FALSE(fs::exists(Path("outside/victim")));
}

TEST_F(FilesTest, AWriteInPlaceThatFailsNamesTheDestination) {
  using Op = FaultInjectingFileSystem::Op;
  struct Case {
    Op op;
    int errnum;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Op::kTruncate, EIO, "truncate {}: input/output error"},
      {Op::kChmod, EPERM, "chmod {}: operation not permitted"},
      {Op::kSync, EIO, "sync {}: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FaultInjectingFileSystem::Name(c.op));
    WriteAll(Path("src"), "new");
    WriteAll(Path("dst"), "old");
    FaultInjectingFileSystem faults;
    // Refusing the rename forces the write into the old inode, whose steps are the ones under
    // test.
    faults.Fail(Op::kRename, EBUSY, "dst");
    // The new file beside it passes its own chmod and sync first.
    faults.Fail(c.op, c.errnum, "dst", c.op == Op::kTruncate ? 0 : 1);
    Error err = CopyFile(faults, Path("src"), Path("dst"), 0644, "", "");
    // fmt::runtime is needed because the format string comes from the table and cannot be checked
    // at compile time.
    EXPECT_EQ(err.message(), fmt::format(fmt::runtime(c.error), Path("dst")));
    EXPECT_EQ(Names(dir_), (std::set<std::string>{"src", "dst"}));
  }
}

// Opening a log for appending, new or already there, with one of its steps
// failing: the error names the step and the file, and no descriptor is left
// open.
TEST_F(FilesTest, OpeningForWritingWithAFailingStepNamesIt) {
  using Op = FaultInjectingFileSystem::Op;
  struct Case {
    std::string name;
    bool exists;
    Op op;
    std::string error;
  };
  // There is no mode case for an existing file: the chmod fault is only tried where the file is
  // new.
  const std::vector<Case> cases = {
      {"new file, mode refused", false, Op::kChmod, "chmod {}: input/output error"},
      {"new file, blocking mode refused", false, Op::kSetStatusFlags, "fcntl {}: input/output error"},
      {"existing file, blocking mode refused", true, Op::kSetStatusFlags, "fcntl {}: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = Path("services.log");
    fs::remove(log);
    if (c.exists) WriteAll(log, "earlier\n");
    FaultInjectingFileSystem faults;
    faults.Fail(c.op, EIO, "services.log");
    auto file = OpenForWritingWithMode(faults, log, O_APPEND, 0644);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), fmt::format(fmt::runtime(c.error), log));
    // One close on the failing path: the descriptor that had been opened is given back and not
    // closed twice.
    EXPECT_EQ(faults.Calls(Op::kClose), 1);
  }
  // Without faults the descriptor appends and blocks.
  auto file = OpenForWritingWithMode(OSFileSystem(), Path("services.log"), O_APPEND, 0644);
  ASSERT_TRUE(file) << file.error().message();
  // Masking with both flags and expecting only O_APPEND checks two things at once: appending is on
  // and non-blocking is off.
  EXPECT_EQ(::fcntl(file->fd(), F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND);
}

// The real thing: a file bind-mounted onto the destination, in a child of
// its own mount namespace.
TEST_F(FilesTest, CopyFileInstallsOverABindMountedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "bind mounts need the superuser";
  WriteAll(Path("src"), "nameserver 127.0.0.1\n");
  WriteAll(Path("resolv.conf"), "nameserver 10.0.0.1\nsearch example\n");
  WriteAll(Path("mounted"), "");
  // The child reports through its exit status: 77 if the mounts cannot be set up, 1 if the plain
  // rename is not refused with EBUSY, 2 if CopyFile fails, 3 if the content is wrong. It leaves
  // with _exit so that the parent's test cleanup and buffered output do not run a second time.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The new namespace is made private all the way down before the bind mount, so that the mount
    // does not spread to the parent's namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(Path("resolv.conf").c_str(), Path("mounted").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    // Confirms that the kernel really refuses this rename, otherwise the copy that follows would
    // not test the fallback.
    if (::rename(Path("src").c_str(), Path("mounted").c_str()) == 0 || errno != EBUSY) ::_exit(1);
    if (CopyFile(Path("src"), Path("mounted"), 0644, "", "")) ::_exit(2);
    ::_exit(ReadAll(Path("mounted")) == "nameserver 127.0.0.1\n" ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace to bind-mount in";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // What was mounted took the content.
  EXPECT_EQ(ReadAll(Path("resolv.conf")), "nameserver 127.0.0.1\n");
  // WriteAll created this file with 0666, so 0644 shows that the mode was applied through the
  // mount too.
  EXPECT_EQ(Perm(Path("resolv.conf")), 0644u);
}

TEST_F(FilesTest, CopyFileEmptySource) {
  WriteAll(Path("src"), "");
  ASSERT_FALSE(CopyFile(Path("src"), Path("dst"), 0644, "", ""));
  // file_size throws for a missing file, so this also checks that an empty destination was
  // created.
  EXPECT_EQ(fs::file_size(Path("dst")), 0u);
}

TEST_F(FilesTest, CopyFileFromAPipeUsesTheFallback) {
  // A FIFO can neither be copied in the kernel nor sent with sendfile from
  // a non-mappable source on every kernel; the byte loop must take over.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread
  // while CopyFile reads here.
  std::thread writer([&] { WriteAll(Path("fifo"), "through a pipe"); });
  Error err = CopyFile(Path("fifo"), Path("dst"), 0644, "", "");
  // Joined before the ASSERT, because returning while the thread is still joinable would end the
  // process through std::terminate.
  writer.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadAll(Path("dst")), "through a pipe");
}

TEST_F(FilesTest, CopyFileErrorsCloseEverythingAndLeaveTheDestination) {
  size_t before = OpenFds();
  WriteAll(Path("dst"), "installed");
  fs::create_directory(Path("adir"));
  auto untouched = [&] {
    EXPECT_EQ(ReadAll(Path("dst")), "installed");
    EXPECT_EQ(Names(dir_), (std::set<std::string>{"dst", "adir"}));
    EXPECT_EQ(OpenFds(), before);
  };

  Error err = CopyFile(Path("missing"), Path("dst"), 0644, "", "");
  EXPECT_EQ(err.message(), "open " + Path("missing") + ": no such file or directory");
  untouched();

  // A directory can be opened for reading but not read, so this fails after the open, with work on
  // the destination possibly begun.
  err = CopyFile(Path("adir"), Path("dst"), 0644, "", "");
  EXPECT_EQ(err.message(), "read " + Path("adir") + ": is a directory");
  untouched();

  // The source is unreadable here too, yet the destination's error is the one returned: the new
  // file is opened before the first read.
  err = CopyFile(Path("adir"), Path("nodir/dst"), 0644, "", "");
  EXPECT_EQ(err.message(), "open " + Path("nodir/dst") + ": no such file or directory");
  untouched();

  // Again with the unreadable source: the unknown user is reported first, so owners are resolved
  // before any content is copied.
  err = CopyFile(Path("adir"), Path("dst"), 0644, "varnok-no-such-user", "");
  EXPECT_EQ(err.message(), "user: unknown user varnok-no-such-user");
  untouched();
}

TEST_F(FilesTest, CreateDirCreatesMissingParentsWith0700) {
  ::umask(022);
  std::string path = Path("a/b/c");
  ASSERT_FALSE(CreateDir(path));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(Perm(Path("a")), 0700u);
  EXPECT_EQ(Perm(Path("a/b")), 0700u);
  EXPECT_EQ(Perm(path), 0700u);
}

TEST_F(FilesTest, CreateDirPathItselfIsExactly0700EvenUnderAStrictMask) {
  ::umask(077);
  ASSERT_FALSE(CreateDir(Path("x")));
  EXPECT_EQ(Perm(Path("x")), 0700u);
}

TEST_F(FilesTest, CreateDirExistingDirectoryKeepsItsBits) {
  fs::create_directory(Path("d"));
  ASSERT_EQ(::chmod(Path("d").c_str(), 0755), 0);
  EXPECT_FALSE(CreateDir(Path("d")));
  EXPECT_EQ(Perm(Path("d")), 0755u);
}

TEST_F(FilesTest, CreateDirOnAFileFails) {
  WriteAll(Path("f"), "x");
  EXPECT_EQ(CreateDir(Path("f")).message(), "could not create directory " + Path("f"));
  // Below a regular file the lookup itself fails with ENOTDIR, so the message names the stat and
  // not a creation.
  EXPECT_EQ(CreateDir(Path("f/sub")).message(), "stat " + Path("f/sub") + ": not a directory");
}

TEST_F(FilesTest, CreateDirCreationFailureIsReturned) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser ignores directory permissions";
  fs::create_directory(Path("ro"));
  ASSERT_EQ(::chmod(Path("ro").c_str(), 0500), 0);
  // Parents are made from the top down, so the message names the first missing one, ro/x, and not
  // the full path. The directory stays empty, which lets TearDown remove it without its write bit.
  EXPECT_EQ(CreateDir(Path("ro/x/y")).message(), "mkdir " + Path("ro/x") + ": permission denied");
}

TEST_F(FilesTest, RemoveDirRemovesTheTreeWithoutFollowingLinks) {
  fs::create_directories(Path("tree/a/b"));
  WriteAll(Path("tree/a/b/f"), "x");
  WriteAll(Path("tree/g"), "y");
  fs::create_directory(Path("outside"));
  WriteAll(Path("outside/keep"), "keep");
  fs::create_directory_symlink(Path("outside"), Path("tree/link"));

  // The trailing slash is part of the test: the tree goes away as if it were not there.
  ASSERT_FALSE(RemoveDir(Path("tree/")));
  EXPECT_FALSE(fs::exists(Path("tree")));
  EXPECT_EQ(ReadAll(Path("outside/keep")), "keep");
}

TEST_F(FilesTest, RemoveDirOfAMissingPathSucceeds) {
  EXPECT_FALSE(RemoveDir(Path("missing")));
  // A missing parent counts as already removed as well, so callers can repeat a removal.
  EXPECT_FALSE(RemoveDir(Path("missing/deeper")));
}

TEST_F(FilesTest, RemoveDirFailureText) {
  // A path that cleans to "." names no directory entry to remove.
  EXPECT_EQ(RemoveDir("x/..").message(), "error cleaning directory x/.. (RemoveAll .: invalid argument)");
  if (::geteuid() == 0) return;  // the superuser may remove anything
  fs::create_directories(Path("locked/sub"));
  // 0500 allows listing but not removing entries, so the failure names the child. The bits are put
  // back at the end, as TearDown could not empty the directory otherwise.
  ASSERT_EQ(::chmod(Path("locked").c_str(), 0500), 0);
  EXPECT_EQ(RemoveDir(Path("locked")).message(), "error cleaning directory " + Path("locked") + " (unlinkat " +
                                                     Path("locked/sub") + ": permission denied)");
  ::chmod(Path("locked").c_str(), 0700);
}

TEST(CleanPathTest, Table) {
  struct Case {
    // The path is cleaned as text. In "../a/../.." the a cancels against the ".." after it, while
    // the leading ".." has nothing to cancel and stays, giving "../..". At the root a ".." is
    // dropped, so "/../a" becomes "/a".
    std::string in, out;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"a/b/", "a/b"},   {"//a//b", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},    {"../a/../..", "../.."}, {"a/..", "."},  {"./", "."},        {"/usr/bin/x", "/usr/bin/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.out);
  }
}

}  // namespace
}  // namespace varnok::common
