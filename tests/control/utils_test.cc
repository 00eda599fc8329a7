#include "control/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "common/filesystem.h"
#include "fakes.h"
#include "osutil/process.h"

namespace varnok::control {
namespace {

using testing::TempRoot;

// A non-zero exit is reported as an error, yet both output texts are still filled in, each kept
// apart from the other.
TEST(ExecCommand, CapturesBothOutputsAndTheExitStatus) {
  ExecResult r = execCommand(base::Background(), "/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.stdout_text, "out\n");
  EXPECT_EQ(r.stderr_text, "err\n");
  EXPECT_EQ(r.err.message(), "exit status 3");

  // The shell takes the "sh" after the script as $0 and the remaining three as "$@". printf
  // repeats its format for each, so one "|" follows every argument. "$HOME" and ";" come through
  // literally only if the arguments are passed on unchanged.
  r = execCommand(base::Background(), "/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "$HOME", ";"});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.stdout_text, "a b|$HOME|;|");
}

TEST(ExecCommand, StartFailureAndNoSearchPath) {
  ExecResult r = execCommand(base::Background(), "/nonexistent/tool", {});
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("no such file or directory"), std::string::npos) << r.err.message();
  // The same shell ran by full path in the test above; by bare name it must fail, since PATH is
  // not searched.
  r = execCommand(base::Background(), "sh", {"-c", "true"});
  EXPECT_TRUE(r.err);
}

// Left alone, sleep would end after 30 seconds with success, so a kCanceled error can only come
// from the cancelled context.
TEST(ExecCommand, EndOfContextKillsTheProgram) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&, c = cancel] {
    // Cancel once the child has had a chance to start; the outcome does not
    // depend on the order.
    c();
  });
  ExecResult r = execCommand(ctx, "/bin/sleep", {"30"});
  // Joined before the assertions: ASSERT_TRUE may return early, and destroying a thread that is
  // still joinable terminates the process.
  canceller.join();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(base::Is(r.err, base::kCanceled)) << r.err.message();
}

TEST(GetExec, NamesThisTestProgram) {
  auto exe = getExec();
  ASSERT_TRUE(exe.has_value()) << exe.error().message();
  // The suffix is the name of the test executable, so renaming that build target means changing
  // this line too.
  EXPECT_TRUE(exe->ends_with("/varnok_control_tests")) << *exe;
  struct stat st;
  // lstat does not follow a final link, so this shows that the returned path is the program file
  // itself.
  ASSERT_EQ(::lstat(exe->c_str(), &st), 0);
  EXPECT_FALSE(S_ISLNK(st.st_mode));
}

class FilesTest : public ::testing::Test {
 protected:
  TempRoot root_;
};

TEST_F(FilesTest, CopyFileCopiesAndKeepsSameFile) {
  root_.WriteFile("/src", "payload");
  // With this mask a file created with mode 0666 ends up as 0644, the value expected below,
  // whatever mask the test run started with.
  mode_t old = ::umask(022);
  ASSERT_FALSE(copyFile(root_("/src"), root_("/dst")));
  ::umask(old);
  EXPECT_EQ(root_.Read("/dst"), "payload");
  EXPECT_EQ(root_.Mode("/dst"), 0644u);
  // Onto itself, through a link: nothing is truncated.
  root_.Symlink(root_("/src"), "/link");
  ASSERT_FALSE(copyFile(root_("/src"), root_("/link")));
  EXPECT_EQ(root_.Read("/src"), "payload");
}

TEST_F(FilesTest, CopyFileErrors) {
  root_.WriteFile("/src", "x");
  root_.MakeDir("/dir");
  // The expected message quotes the directory's mode, so it is set explicitly instead of being
  // left to the umask.
  ASSERT_EQ(::chmod(root_("/dir").c_str(), 0755), 0);
  EXPECT_EQ(copyFile(root_("/src"), root_("/dir")).message(),
            "copy file: non-regular destination file dir (\"drwxr-xr-x\")");
  EXPECT_EQ(copyFile(root_("/none"), root_("/dst")).message(),
            "stat " + root_("/none") + ": no such file or directory");
}

// The new executable is written beside the old one and renamed over it: a
// program running from the old file keeps its inode (no "text file busy"),
// and the copy gets 0755 whatever the creation mask.
TEST_F(FilesTest, CopyOwnBinaryReplacesARunningProgramBesideIt) {
  root_.MakeDir("/bin");
  ASSERT_FALSE(copyFile("/bin/sleep", root_("/bin/varnok")));
  ASSERT_EQ(::chmod(root_("/bin/varnok").c_str(), 0755), 0);
  struct stat before {};
  ASSERT_EQ(::stat(root_("/bin/varnok").c_str(), &before), 0);
  auto proc = osutil::Process::Start(osutil::Command{root_("/bin/varnok"), {"varnok", "30"}});
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  const mode_t old = ::umask(0);
  bool copied = false;
  base::Error err = copyOwnBinary("/bin/true", root_("/bin/"), &copied);
  ::umask(old);
  EXPECT_EQ((*proc)->Signal(0).message(), "");  // still running
  (void)(*proc)->Signal(SIGKILL);
  (void)(*proc)->Wait();
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(copied);
  struct stat after {};
  ASSERT_EQ(::stat(root_("/bin/varnok").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(root_.Mode("/bin/varnok"), 0755u);
  std::ifstream trueExe("/bin/true", std::ios::binary);
  EXPECT_EQ(root_.Read("/bin/varnok"), std::string(std::istreambuf_iterator<char>(trueExe), {}));
  // Copying the running program onto itself is a no-op.
  EXPECT_FALSE(copyOwnBinary(root_("/bin/varnok"), root_("/bin"), &copied));
  EXPECT_FALSE(copied);
  // A fresh destination.
  root_.MakeDir("/sbin");
  ASSERT_FALSE(copyOwnBinary("/bin/true", root_("/sbin"), &copied));
  EXPECT_EQ(root_.Mode("/sbin/varnok"), 0755u);
}

// An upgrade that fails anywhere before the rename (a full disk, a failed
// flush: what a power cut stands for) leaves the old executable whole and
// nothing beside it.
TEST_F(FilesTest, CopyOwnBinaryFailureLeavesTheOldExecutable) {
  using Op = common::FaultInjectingFileSystem::Op;
  root_.WriteFile("/new", std::string(300 * 1024, 'n'));
  for (Op op : {Op::kCopy, Op::kSync, Op::kChmod, Op::kRename}) {
    SCOPED_TRACE(common::FaultInjectingFileSystem::Name(op));
    root_.WriteFile("/sbin/varnok", "old executable");
    ASSERT_EQ(::chmod(root_("/sbin/varnok").c_str(), 0755), 0);
    common::FaultInjectingFileSystem fs;
    fs.Fail(op, ENOSPC);
    base::Error err = copyOwnBinary(fs, root_("/new"), root_("/sbin"), nullptr);
    EXPECT_THAT(err.message(), ::testing::StartsWith("error copying binary to " + root_("/sbin/varnok") + ": "));
    EXPECT_EQ(root_.Read("/sbin/varnok"), "old executable");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_("/sbin")), {}), 1);
  }
  common::FaultInjectingFileSystem fs;
  fs.LimitSpace(100 * 1024);
  EXPECT_TRUE(copyOwnBinary(fs, root_("/new"), root_("/sbin"), nullptr));
  EXPECT_EQ(root_.Read("/sbin/varnok"), "old executable");
}

TEST_F(FilesTest, WriteContentAndSecretFiles) {
  root_.MakeDir("/a/b");
  mode_t old = ::umask(027);
  // The path cleans to /a/c, and 0666 with the mask 027 removed gives the 0640 checked below.
  ASSERT_FALSE(writeContentToFile(root_("/a//b/../c"), "first"));
  ::umask(old);
  EXPECT_EQ(root_.Read("/a/c"), "first");
  EXPECT_EQ(root_.Mode("/a/c"), 0640u);
  // Shorter than "first", so leftover bytes would show if the old content were not truncated.
  ASSERT_FALSE(writeContentToFile(root_("/a/c"), "2"));
  EXPECT_EQ(root_.Read("/a/c"), "2");

  root_.WriteFile("/token", "an older, longer token");
  // The file starts out readable by others, to show that writeSecretFile narrows an existing file
  // to 0600 and not just a new one.
  ASSERT_EQ(::chmod(root_("/token").c_str(), 0644), 0);
  ASSERT_FALSE(writeSecretFile(root_("/token"), "new"));
  EXPECT_EQ(root_.Read("/token"), "new");
  EXPECT_EQ(root_.Mode("/token"), 0600u);
}

TEST_F(FilesTest, TempFilesAndWritableTest) {
  auto p = createTempFile(root_.path(), "dirpermtest");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(baseOf(*p).starts_with("dirpermtest"));
  // A name longer than the prefix means that a unique suffix was added.
  EXPECT_GT(baseOf(*p).size(), std::string("dirpermtest").size());
  EXPECT_EQ(root_.Mode("/" + baseOf(*p)), 0600u);

  ASSERT_FALSE(removeFile(*p));
  EXPECT_FALSE(testDirWritable(root_.path()));
  auto left = createTempFile(root_.path(), "x");  // the test removed its own file
  ASSERT_TRUE(left.has_value());
  EXPECT_FALSE(removeFile(*left));
  base::Error err = testDirWritable(root_("/missing"));
  // The open fails before a name is made up, so the message shows the template with its X
  // characters still in place.
  EXPECT_EQ(err.message(), "open " + root_("/missing") + "/dirpermtestXXXXXX: no such file or directory");
}

TEST_F(FilesTest, RemoveDir) {
  root_.WriteFile("/d/e/f", "x");
  // The link leads out of the tree. Removal has to delete the link itself and not descend into its
  // target.
  root_.Symlink("/etc", "/d/link");
  ASSERT_FALSE(removeDir(root_("/d/")));
  EXPECT_FALSE(root_.Exists("/d"));
  EXPECT_FALSE(removeDir(root_("/d")));  // already gone
  ASSERT_TRUE(root_.Exists("/"));
}

TEST(PathText, CleanDirBase) {
  struct Case {
    std::string in, clean, dir, base;
  };
  // A ".." at the root stays at the root, so "/a/../../b" cleans to "/b". Empty text becomes ".",
  // and the base name ignores a trailing slash.
  const Case cases[] = {
      {"/var/lib/kelvo/", "/var/lib/kelvo", "/var/lib/kelvo", "kelvo"},
      {"/etc/kelvo/token", "/etc/kelvo/token", "/etc/kelvo", "token"},
      {"/usr/local/sbin//./varnok", "/usr/local/sbin/varnok", "/usr/local/sbin", "varnok"},
      {"/a/../../b", "/b", "/a/../..", "b"},
      {"a/b/../c", "a/c", "a/b/..", "c"},
      {"/", "/", "/", "/"},
      {"", ".", ".", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.clean);
    EXPECT_EQ(baseOf(c.in), c.base);
  }
  // dirOf cuts at the last slash, so a trailing slash costs only itself and "kelvo" stays,
  // although baseOf gives "kelvo" for the same text.
  EXPECT_EQ(dirOf("/var/lib/kelvo/"), "/var/lib/kelvo");
  EXPECT_EQ(dirOf("/etc/kelvo/token"), "/etc/kelvo");
  EXPECT_EQ(dirOf("/var/log/kelvo/edge-services.log"), "/var/log/kelvo");
  EXPECT_EQ(dirOf("token"), ".");
  EXPECT_EQ(dirOf("/token"), "/");
}

TEST(PathText, FileModeString) {
  struct Case {
    mode_t mode;
    std::string want;
  };
  // Type and special-bit letters come first, followed by nine permission letters. A dash stands in
  // only when there is no such letter: a plain file gives "-rwxr-xr-x", while setuid and setgid
  // give "ug" and leave the x positions alone.
  const Case cases[] = {
      {S_IFREG | 0755, "-rwxr-xr-x"},
      {S_IFDIR | 0700, "drwx------"},
      {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},
      {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFIFO | 0644, "prw-r--r--"},
      {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFREG | S_ISUID | S_ISGID | 0755, "ugrwxr-xr-x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(fileModeString(c.mode), c.want);
  }
}

}  // namespace
}  // namespace varnok::control
