// Replacing files whole: the atomic writer and the placement over it, with
// every failure the file system can produce injected through the seam, and
// a writer killed in the middle of a write.
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.h"
#include "common/filesystem.h"

namespace varnok::common {
namespace {

namespace fs = std::filesystem;
using base::Error;
using Op = FaultInjectingFileSystem::Op;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

mode_t Perm(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varnok-atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
  FaultInjectingFileSystem faults_;
};

// One injected fault: the call that fails and the error it gives.
struct Fault {
  std::string name;
  std::function<void(FaultInjectingFileSystem&)> inject;
  std::string error;  // with {} for the destination's path
};

std::vector<Fault> Faults() {
  return {
      {"the temporary file cannot be made", [](auto& f) { f.Fail(Op::kOpen, EACCES, ".varnok-"); }, "open {}: permission denied"},
      {"the disk fills up after 1000 bytes", [](auto& f) { f.LimitSpace(1000); },
       "write {}: no space left on device"},
      {"the disk is full", [](auto& f) { f.LimitSpace(0); }, "write {}: no space left on device"},
      {"the ownership change is refused", [](auto& f) { f.Fail(Op::kChown, EPERM); },
       "chown {}: operation not permitted"},
      {"the mode change is refused", [](auto& f) { f.Fail(Op::kChmod, EPERM); }, "chmod {}: operation not permitted"},
      {"the flush fails", [](auto& f) { f.Fail(Op::kSync, EIO); }, "sync {}: input/output error"},
      {"the close fails", [](auto& f) { f.Fail(Op::kClose, EIO); }, "close {}: input/output error"},
      {"the rename is refused", [](auto& f) { f.Fail(Op::kRename, EXDEV); }, "rename {}: invalid cross-device link"},
  };
}

TEST_F(AtomicFileTest, APlacementThatFailsLeavesTheInstalledFileAndNothingElse) {
  const std::string content(300000, 'n');
  WriteAll(Path("src"), content);
  const std::string self = std::to_string(::getuid());
  for (const Fault& f : Faults()) {
    for (bool existing : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", f.name, existing ? "replacing a file" : "a new file"));
      fs::remove(Path("dst"));
      if (existing) WriteAll(Path("dst"), "installed before");
      faults_.Heal();
      f.inject(faults_);
      const size_t fds = OpenFds();

      Error err = CopyFile(faults_, Path("src"), Path("dst"), 0755, self, "");
      if (!existing && f.name == "the flush fails") {
        // A new file is not flushed: nothing to lose if it tears.
        EXPECT_FALSE(err) << err.message();
        continue;
      }
      EXPECT_EQ(err.message(), fmt::format(fmt::runtime(f.error), Path("dst")));
      if (existing) {
        EXPECT_EQ(ReadAll(Path("dst")), "installed before");
        EXPECT_EQ(Names(dir_), (std::set<std::string>{"src", "dst"}));
      } else {
        EXPECT_EQ(Names(dir_), (std::set<std::string>{"src"}));
      }
      EXPECT_EQ(OpenFds(), fds);
    }
  }
}

TEST_F(AtomicFileTest, AWriteThatFailsLeavesTheOldFileWhole) {
  for (const Fault& f : Faults()) {
    if (f.name == "the ownership change is refused") continue;  // the writer asks for none here
    SCOPED_TRACE(f.name);
    WriteAll(Path("list"), "/a\n/b\n");
    faults_.Heal();
    f.inject(faults_);
    const size_t fds = OpenFds();
    std::string data;
    for (int i = 0; i < 1000; ++i) data += fmt::format("/srv/file{}\n", i);

    Error err = WriteFileAtomically(faults_, Path("list"), data, 0644, true);
    EXPECT_EQ(err.message(), fmt::format(fmt::runtime(f.error), Path("list")));
    EXPECT_EQ(ReadAll(Path("list")), "/a\n/b\n");
    EXPECT_EQ(Names(dir_), (std::set<std::string>{"list"}));
    EXPECT_EQ(OpenFds(), fds);
  }
}

TEST_F(AtomicFileTest, CommitReplacesTheFileWithExactlyTheMode) {
  WriteAll(Path("list"), "old\n");
  ASSERT_EQ(::chmod(Path("list").c_str(), 0666), 0);
  auto file = AtomicFile::Create(faults_, Path("list"), 0644);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(Perm(file->temporaryPath()), 0600u);  // private while it is filled
  EXPECT_TRUE(::fcntl(file->fd(), F_GETFD) & FD_CLOEXEC);
  ASSERT_FALSE(file->Write("new\n"));
  EXPECT_EQ(ReadAll(Path("list")), "old\n");  // not visible before the commit
  ASSERT_FALSE(file->Commit());
  EXPECT_EQ(ReadAll(Path("list")), "new\n");
  EXPECT_EQ(Perm(Path("list")), 0644u);
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"list"}));
  EXPECT_TRUE(file->Commit());  // only once
}

TEST_F(AtomicFileTest, ADroppedWriterRemovesItsTemporaryFile) {
  WriteAll(Path("list"), "old\n");
  {
    auto file = AtomicFile::Create(faults_, Path("list"), 0644);
    ASSERT_TRUE(file.has_value());
    ASSERT_FALSE(file->Write("half"));
    AtomicFile moved = std::move(*file);
    EXPECT_EQ(Names(dir_).size(), 2u);
  }
  EXPECT_EQ(ReadAll(Path("list")), "old\n");
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"list"}));
}

TEST_F(AtomicFileTest, ExtendAppendsToTheCurrentContent) {
  WriteAll(Path("rm"), "/a\n");
  auto file = AtomicFile::Extend(faults_, Path("rm"), 0644);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  ASSERT_FALSE(file->Write("/b\n"));
  ASSERT_FALSE(file->Commit());
  EXPECT_EQ(ReadAll(Path("rm")), "/a\n/b\n");

  auto missing = AtomicFile::Extend(faults_, Path("none"), 0644);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + Path("none") + ": no such file or directory");
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"rm"}));
}

TEST_F(AtomicFileTest, OnlyAFileThatReplacesAnotherIsFlushed) {
  WriteAll(Path("src"), "content");
  ASSERT_FALSE(CopyFile(faults_, Path("src"), Path("dst"), 0644, "", ""));
  EXPECT_EQ(faults_.Calls(Op::kSync), 0);
  ASSERT_FALSE(CopyFile(faults_, Path("src"), Path("dst"), 0644, "", ""));
  EXPECT_EQ(faults_.Calls(Op::kSync), 1);
}

TEST_F(AtomicFileTest, AWriterKilledInTheMiddleLeavesTheOldFileWhole) {
  std::string old;
  for (int i = 0; i < 100; ++i) old += fmt::format("/srv/old{}\n", i);
  WriteAll(Path("list"), old);
  std::string data;
  for (int i = 0; i < 10000; ++i) data += fmt::format("/srv/new{}\n", i);

  // The child dies the moment half of the new list has been written.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FaultInjectingFileSystem crash;
    crash.LimitSpace(data.size() / 2);
    crash.OnSpaceExhausted([] { ::_exit(9); });
    (void)WriteFileAtomically(crash, Path("list"), data, 0644, true);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 9);
  EXPECT_EQ(ReadAll(Path("list")), old);
  // Its half-written temporary file is all that is left of it.
  std::set<std::string> names = Names(dir_);
  names.erase("list");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names.begin()->starts_with(".list.varnok-")) << *names.begin();
  EXPECT_TRUE(ReadAll(Path(*names.begin())) == data.substr(0, data.size() / 2));

  // The next replacement of the same file takes the leftover away.
  FileSystem& posix = OSFileSystem();
  ASSERT_FALSE(WriteFileAtomically(posix, Path("list"), data, 0644, false));
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"list"}));
  EXPECT_TRUE(ReadAll(Path("list")) == data);
}

TEST_F(AtomicFileTest, AnAbandonedTemporaryFileGoesWhenItsFileIsRemoved) {
  FileSystem& posix = OSFileSystem();
  WriteAll(Path(".gone.varnok-tmp"), "half");
  RemoveAbandonedTemporaryFile(posix, Path("gone"));
  EXPECT_TRUE(Names(dir_).empty());

  // One that a live writer holds stays.
  auto writer = AtomicFile::Create(posix, Path("kept"), 0644);
  ASSERT_TRUE(writer.has_value());
  RemoveAbandonedTemporaryFile(posix, Path("kept"));
  EXPECT_EQ(Names(dir_), (std::set<std::string>{".kept.varnok-tmp"}));
  ASSERT_FALSE(writer->Commit());
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"kept"}));
}

TEST_F(AtomicFileTest, ATemporaryFileInUseIsLeftToItsWriter) {
  FileSystem& posix = OSFileSystem();
  auto first = AtomicFile::Create(posix, Path("conf"), 0644);
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->Write("first"));
  // A second writer of the same file meanwhile: its own temporary file.
  ASSERT_FALSE(WriteFileAtomically(posix, Path("conf"), "second", 0644, false));
  EXPECT_EQ(ReadAll(Path("conf")), "second");
  ASSERT_FALSE(first->Commit());
  EXPECT_EQ(ReadAll(Path("conf")), "first");
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"conf"}));
}

}  // namespace
}  // namespace varnok::common
