// Replacing files whole: the atomic writer and the placement over it, with
// every failure the file system can produce injected through the seam, and
// a writer killed in the middle of a write.
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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
  // Writes `data` to `path` atomically in a child process that dies the
  // moment half of it has been written.
  static void WriteAndDieHalfway(const std::string& path, const std::string& data) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FaultInjectingFileSystem crash;
      crash.LimitSpace(data.size() / 2);
      crash.OnSpaceExhausted([] { ::_exit(9); });
      (void)WriteFileAtomically(crash, path, data, 0644, true);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 9);
  }

  std::string dir_;
  FaultInjectingFileSystem faults_;
};

// One injected fault: the call that fails and the error it gives.
struct Fault {
  // Which placements make the failing call: a new file is linked into
  // place and not flushed; a replacement is renamed. The others succeed.
  enum Makes { kBoth, kReplacing, kNew };
  std::string name;
  std::function<void(FaultInjectingFileSystem&)> inject;
  std::string error;  // with {} for the destination's path
  Makes makes = kBoth;
};

std::vector<Fault> Faults() {
  return {
      {"the directory refuses the new file",
       [](auto& f) {
         f.Fail(Op::kOpen, EACCES, ".varnok-");
         f.Fail(Op::kOpenUnnamed, EACCES);
       },
       "open {}: permission denied"},
      {"the disk fills up after 1000 bytes", [](auto& f) { f.LimitSpace(1000); },
       "write {}: no space left on device"},
      {"the disk is full", [](auto& f) { f.LimitSpace(0); }, "write {}: no space left on device"},
      {"the ownership change is refused", [](auto& f) { f.Fail(Op::kChown, EPERM); },
       "chown {}: operation not permitted"},
      {"the mode change is refused", [](auto& f) { f.Fail(Op::kChmod, EPERM); }, "chmod {}: operation not permitted"},
      {"the flush fails", [](auto& f) { f.Fail(Op::kSync, EIO); }, "sync {}: input/output error", Fault::kReplacing},
      {"the close fails", [](auto& f) { f.Fail(Op::kClose, EIO); }, "close {}: input/output error"},
      {"the rename is refused", [](auto& f) { f.Fail(Op::kRename, EXDEV); }, "rename {}: invalid cross-device link",
       Fault::kReplacing},
      {"the link is refused", [](auto& f) { f.Fail(Op::kLink, ENOSPC); }, "link {}: no space left on device",
       Fault::kNew},
      {"the link finds no directory", [](auto& f) { f.Fail(Op::kLink, ENOENT); }, "link {}: no such file or directory",
       Fault::kNew},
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
      if (f.makes == (existing ? Fault::kNew : Fault::kReplacing)) {
        // This placement does not make the call that fails.
        EXPECT_FALSE(err) << err.message();
        EXPECT_TRUE(ReadAll(Path("dst")) == content);
        EXPECT_EQ(Names(dir_), (std::set<std::string>{"src", "dst"}));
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
  EXPECT_FALSE(faults_.UnnamedFilesRefused());
}

TEST_F(AtomicFileTest, AWriteThatFailsLeavesTheOldFileWhole) {
  for (const Fault& f : Faults()) {
    if (f.name == "the ownership change is refused") continue;  // the writer asks for none here
    if (f.makes == Fault::kNew) continue;                        // the file is there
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

  ASSERT_NO_FATAL_FAILURE(WriteAndDieHalfway(Path("list"), data));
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

  // One that a live writer holds stays (a writer that replaces a file; a
  // new one has no temporary name).
  WriteAll(Path("kept"), "old");
  auto writer = AtomicFile::Create(posix, Path("kept"), 0644);
  ASSERT_TRUE(writer.has_value());
  RemoveAbandonedTemporaryFile(posix, Path("kept"));
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"kept", ".kept.varnok-tmp"}));
  ASSERT_FALSE(writer->Commit());
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"kept"}));
}

TEST_F(AtomicFileTest, WhatIsNoFileAtTheTemporaryNameIsLeftAndNeverWaitedOn) {
  // What another user can leave in a directory open to it; opening a FIFO
  // to read it waits for a writer, for ever.
  FileSystem& posix = OSFileSystem();
  WriteAll(Path("target"), "untouched");
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link", [&](const std::string& p) { fs::create_symlink(Path("target"), p); }},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(Path("status"), "old");
    const std::string usual = Path(".status.varnok-tmp");
    fs::remove_all(usual);
    c.make(usual);
    ASSERT_FALSE(WriteFileAtomically(posix, Path("status"), "new", 0600, false));
    EXPECT_EQ(ReadAll(Path("status")), "new");
    EXPECT_TRUE(fs::exists(fs::symlink_status(usual)));
    EXPECT_EQ(ReadAll(Path("target")), "untouched");
    EXPECT_EQ(Names(dir_), (std::set<std::string>{"status", "target", ".status.varnok-tmp"}));
  }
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

// A writer holds its temporary file until the file has its name: a second
// writer of the same file that starts between the first one's close and
// its rename (two `varnok install` runs at once) must not take that file
// for abandoned and remove it from under the first, whose rename would
// then fail.
TEST_F(AtomicFileTest, AWriterAboutToRenameKeepsItsTemporaryFile) {
  struct SecondWriterBeforeRename : FileSystemWrapper {
    using FileSystemWrapper::FileSystemWrapper;
    std::function<void()> before;
    Error Rename(const std::string& from, const std::string& to) override {
      if (auto hook = std::exchange(before, nullptr)) hook();
      return FileSystemWrapper::Rename(from, to);
    }
  } first(OSFileSystem());
  WriteAll(Path("unit"), "old");
  first.before = [&] { EXPECT_FALSE(WriteFileAtomically(OSFileSystem(), Path("unit"), "second", 0644, false)); };
  Error err = WriteFileAtomically(first, Path("unit"), "first", 0644, false);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadAll(Path("unit")), "first");
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"unit"}));
}

// What another user planted at a file's usual temporary name is neither
// opened nor removed: a FIFO (whose open would wait for a writer for good),
// a directory, a link to a file elsewhere. The replacement takes another
// name and lands; the planted thing stays as it was.
TEST_F(AtomicFileTest, APlantedTemporaryNameIsLeftAloneAndAvoided) {
  FileSystem& posix = OSFileSystem();
  const std::string tmp = Path(".dst.varnok-tmp");
  const std::string elsewhere = Path("elsewhere");
  struct Case {
    std::string name;
    std::function<void()> plant;
    mode_t type;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(tmp.c_str(), 0666), 0); }, S_IFIFO},
      {"directory", [&] { fs::create_directory(tmp); }, S_IFDIR},
      {"symlink", [&] { fs::create_symlink(elsewhere, tmp); }, S_IFLNK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp);
    WriteAll(elsewhere, "keep");
    WriteAll(Path("dst"), "old");
    c.plant();
    RemoveAbandonedTemporaryFile(posix, Path("dst"));
    ASSERT_FALSE(WriteFileAtomically(posix, Path("dst"), "new", 0644, false));
    EXPECT_EQ(ReadAll(Path("dst")), "new");
    struct stat st {};
    ASSERT_EQ(::lstat(tmp.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    EXPECT_EQ(ReadAll(elsewhere), "keep");
    EXPECT_EQ(Names(dir_), (std::set<std::string>{"dst", ".dst.varnok-tmp", "elsewhere"}));
  }
}

// The names created in a directory while it is watched (inotify).
class CreatedNames {
 public:
  explicit CreatedNames(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  }
  ~CreatedNames() { ::close(fd_); }
  // Every name created or moved in since the last call, in order.
  std::vector<std::string> Take() {
    std::vector<std::string> names;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->len > 0) names.emplace_back(ev->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return names;
  }

 private:
  int fd_;
};

// A new file appears under its own name only, whole, with its owner and
// mode, and with no temporary name beside it at any moment; a replacement
// (the watch's check) shows its temporary name.
TEST_F(AtomicFileTest, ANewFileAppearsOnlyUnderItsOwnName) {
  FileSystem& posix = OSFileSystem();
  ASSERT_FALSE(posix.UnnamedFilesRefused());
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::string content;
    uint32_t mode;
    std::string owner, group;  // empty: the agent's own
    bool throughCopy;          // CopyFile, else WriteFileAtomically
  } cases[] = {
      {"a small file", "content\n", 0644, "", "", true},
      {"an empty file", "", 0600, "", "", true},
      {"a file of several copy chunks", std::string(3 << 20, 'x'), 0640, "", "", true},
      {"set-user-ID with another owner", "#!/bin/sh\n", 04755, root ? "1" : "", root ? "2" : "", true},
      {"a bookkeeping file", "/srv/a\n/srv/b\n", 0644, "", "", false},
  };
  CreatedNames created(dir_);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dst = Path(fmt::format("new{}", n++));
    Error err;
    if (c.throughCopy) {
      WriteAll(Path("src"), c.content);
      (void)created.Take();
      err = CopyFile(posix, Path("src"), dst, c.mode, c.owner, c.group);
    } else {
      (void)created.Take();
      err = WriteFileAtomically(posix, dst, c.content, c.mode, true);
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(created.Take(), std::vector<std::string>{fs::path(dst).filename().string()});
    EXPECT_TRUE(ReadAll(dst) == c.content);
    struct stat st {};
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.owner.empty() ? ::getuid() : 1u);
    EXPECT_EQ(st.st_gid, c.group.empty() ? ::getgid() : 2u);
    EXPECT_EQ(st.st_nlink, 1u);
  }
  // The watch sees temporary names where there are some.
  WriteAll(Path("src"), "v2");
  (void)created.Take();
  ASSERT_FALSE(CopyFile(posix, Path("src"), Path("new0"), 0644, "", ""));
  EXPECT_EQ(created.Take(), (std::vector<std::string>{".new0.varnok-tmp", "new0"}));
  EXPECT_FALSE(posix.UnnamedFilesRefused());
}

// Where files without a name cannot be made, or cannot be named, the new
// file takes a temporary name instead; the refusal is met once, not once
// per file.
TEST_F(AtomicFileTest, RefusedUnnamedFilesFallBackToATemporaryNameOnce) {
  struct Case {
    std::string name;
    Op op;
    int errnum;
  } cases[] = {
      {"a file system without unnamed files", Op::kOpenUnnamed, EOPNOTSUPP},
      {"a kernel without unnamed files", Op::kOpenUnnamed, EISDIR},
      {"a file system that finds the request invalid", Op::kOpenUnnamed, EINVAL},
      {"no /proc to name them through", Op::kLink, EOPNOTSUPP},
  };
  const std::string content(300000, 'c');
  const std::string self = std::to_string(::getuid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    WriteAll(Path("src"), content);
    FaultInjectingFileSystem refusing;
    refusing.Fail(c.op, c.errnum);
    const size_t fds = OpenFds();

    for (const char* name : {"a", "b"}) {
      Error err = CopyFile(refusing, Path("src"), Path(name), 04750, self, "");
      ASSERT_FALSE(err) << name << ": " << err.message();
      EXPECT_TRUE(ReadAll(Path(name)) == content) << name;
      EXPECT_EQ(Perm(Path(name)), 04750u) << name;
    }
    EXPECT_EQ(Names(dir_), (std::set<std::string>{"src", "a", "b"}));
    EXPECT_EQ(OpenFds(), fds);
    EXPECT_TRUE(refusing.UnnamedFilesRefused());
    EXPECT_EQ(refusing.Calls(Op::kOpenUnnamed), 1);
    EXPECT_EQ(refusing.Calls(Op::kRename), 2);
  }
  EXPECT_FALSE(OSFileSystem().UnnamedFilesRefused());
}

// A file system that takes the new file's name away between the creation
// and the link: somebody makes the destination meanwhile.
class RacingFileSystem : public FaultInjectingFileSystem {
 public:
  explicit RacingFileSystem(std::string dst) : dst_(std::move(dst)) {}
  Error Link(int fd, const std::string& path) override {
    if (path == dst_ && !raced_) {
      raced_ = true;
      WriteAll(dst_, "made meanwhile");
    }
    return FaultInjectingFileSystem::Link(fd, path);
  }

 private:
  std::string dst_;
  bool raced_ = false;
};

TEST_F(AtomicFileTest, ADestinationMadeMeanwhileIsReplacedWithTheContentWrittenOnce) {
  const std::string content(300000, 'w');
  // The copies a placement makes when nothing is in its way.
  int copies = 0;
  {
    WriteAll(Path("src"), content);
    FaultInjectingFileSystem counting;
    ASSERT_FALSE(CopyFile(counting, Path("src"), Path("dst"), 0644, "", ""));
    copies = counting.Calls(Op::kCopy);
  }
  struct Case {
    std::string name;
    std::function<void()> beside;           // what is beside the destination
    std::set<std::string> left;             // besides src and dst, afterwards
    std::function<void(RacingFileSystem&)> inject = nullptr;
    std::string error;                      // empty: placed
  };
  std::optional<AtomicFile> live;
  std::vector<Case> cases = {
      {"nothing else there", [] {}, {}},
      {"a killed writer's temporary file", [&] { WriteAll(Path(".dst.varnok-tmp"), "half"); }, {}},
      {"a live writer's temporary file",
       [&] {
         WriteAll(Path("dst"), "old");
         auto w = AtomicFile::Create(OSFileSystem(), Path("dst"), 0644);
         ASSERT_TRUE(w.has_value());
         live.emplace(std::move(*w));
         fs::remove(Path("dst"));
       },
       {".dst.varnok-tmp"}},
      {"no temporary name can be made", [] {}, {},
       [](RacingFileSystem& f) { f.Fail(Op::kLink, EMLINK, ".varnok-"); },
       "link {}: too many links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    WriteAll(Path("src"), content);
    c.beside();
    RacingFileSystem racing(Path("dst"));
    if (c.inject) c.inject(racing);
    const size_t fds = OpenFds();

    Error err = CopyFile(racing, Path("src"), Path("dst"), 0640, "", "");
    std::set<std::string> names = c.left;
    names.insert({"src", "dst"});
    EXPECT_EQ(Names(dir_), names);
    EXPECT_EQ(OpenFds(), fds);
    EXPECT_EQ(racing.Calls(Op::kCopy), copies);
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), fmt::format(fmt::runtime(c.error), Path("dst")));
      EXPECT_TRUE(ReadAll(Path("dst")) == "made meanwhile");
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(ReadAll(Path("dst")) == content);
    EXPECT_EQ(Perm(Path("dst")), 0640u);
    live.reset();
  }
}

// A writer of a new file killed in the middle of its write leaves nothing.
TEST_F(AtomicFileTest, AWriterOfANewFileKilledInTheMiddleLeavesNothing) {
  std::string data;
  for (int i = 0; i < 10000; ++i) data += fmt::format("/srv/new{}\n", i);
  ASSERT_NO_FATAL_FAILURE(WriteAndDieHalfway(Path("list"), data));
  EXPECT_TRUE(Names(dir_).empty());
}

// Without /proc, linkat cannot name a file through its descriptor: the
// first new file still lands (its content moved into a temporary file),
// and the process makes no unnamed file after it. Run in a child of its
// own mount namespace, with /proc taken away there.
TEST_F(AtomicFileTest, WithoutProcNewFilesStillLand) {
  if (::geteuid() != 0) GTEST_SKIP() << "taking /proc away needs the superuser";
  WriteAll(Path("src"), "content\n");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::umount2("/proc", MNT_DETACH) != 0) {
      ::_exit(77);
    }
    FileSystem& posix = OSFileSystem();
    if (CopyFile(posix, Path("src"), Path("a"), 0640, "", "")) ::_exit(1);
    if (!posix.UnnamedFilesRefused()) ::_exit(2);
    if (CopyFile(posix, Path("src"), Path("b"), 0640, "", "")) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace to take /proc away in";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"src", "a", "b"}));
  for (const char* name : {"a", "b"}) {
    EXPECT_EQ(ReadAll(Path(name)), "content\n") << name;
    EXPECT_EQ(Perm(Path(name)), 0640u) << name;
  }
}

}  // namespace
}  // namespace varnok::common
