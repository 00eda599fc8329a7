// Installed files end to end: replaced whole, with the record's mode, while
// programs run from them and while the disk fills up.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/sandbox.h"

namespace varnok::e2e {
namespace {

using ::testing::HasSubstr;

class Placement : public ::testing::Test {
 protected:
  std::string at(const std::string& rel) const { return (box_.root() / rel).string(); }

  void start() {
    box_.StartControlPlane();
    box_.WriteConfig();
    box_.StartAgent();
  }

  void awaitApplied(uint64_t version, size_t skip = 0) {
    ASSERT_TRUE(box_.AwaitMessage(fmt::format("manifest version {} processing completed successfully", version), skip))
        << ReadFile(box_.agentLog());
  }

  // Every entry under the install root, as paths relative to it.
  std::set<std::string> installTree() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(box_.root())) {
      out.insert(fs::relative(e.path(), box_.root()).string());
    }
    return out;
  }

  Sandbox box_;
};

TEST_F(Placement, ARunningExecutableIsReplacedAndKeepsRunning) {
  const std::string v1 = ReadFile("/bin/sleep");
  const std::string v2 = ReadFile("/bin/true");
  if (v1.empty() || v2.empty()) GTEST_SKIP() << "no /bin/sleep or /bin/true to install";
  box_.WriteVersion(1, {{.id = 201, .path = "bin/service", .content = v1, .resource = "service", .mode = "0755"}});
  start();
  box_.Announce(1);
  awaitApplied(1);

  // The installed program runs (bounded: it ends by itself after a minute).
  osutil::Command cmd;
  cmd.path = at("bin/service");
  cmd.args = {cmd.path, "60"};
  auto proc = osutil::Process::Start(cmd);
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  const pid_t pid = (*proc)->pid();
  const fs::path exe = fmt::format("/proc/{}/exe", pid);
  ASSERT_TRUE(box_.Await([&] {
    std::error_code ec;
    return fs::read_symlink(exe, ec) == fs::path(cmd.path);
  }));

  box_.WriteVersion(2, {{.id = 201, .path = "bin/service", .content = v2, .resource = "service", .mode = "0755"}});
  box_.Announce(2);
  awaitApplied(2);
  EXPECT_TRUE(ReadFile(at("bin/service")) == v2);
  // Still running, from the old file.
  EXPECT_EQ(::kill(pid, 0), 0);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(exe, ec).string(), cmd.path + " (deleted)");

  (void)(*proc)->Signal(SIGKILL);
  (void)(*proc)->Wait();
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

TEST_F(Placement, AModeChangeLandsAndAScriptThatBecomesExecutableRuns) {
  const std::string tool = "#!/bin/sh\necho tool ran\n";
  box_.WriteVersion(1, {
                           {.id = 301, .path = "etc/demo/a.conf", .content = "a\n", .resource = "config"},
                           {.id = 302, .path = "srv/demo/data.txt", .content = "data\n", .resource = "data"},
                           {.id = 303, .path = "opt/demo/tool.sh", .content = tool, .resource = "tool"},
                       });
  start();
  box_.Announce(1);
  awaitApplied(1);
  EXPECT_EQ(ModeOf(at("srv/demo/data.txt")), 0644);
  EXPECT_EQ(ModeOf(at("opt/demo/tool.sh")), 0644);

  // Version 2: the data file changes only its mode; the tool becomes an
  // executable script that a change of the configuration runs.
  box_.WriteVersion(
      2, {
             {.id = 301, .path = "etc/demo/a.conf", .content = "a\n", .resource = "config"},
             {.id = 304,
              .path = "etc/demo/b.conf",
              .content = "b\n",
              .resource = "config",
              .dependencies = {{{"target", "tool"}, {"relation", "run_on_change"}}}},
             {.id = 302, .path = "srv/demo/data.txt", .content = "data\n", .resource = "data", .mode = "0755"},
             {.id = 303,
              .path = "opt/demo/tool.sh",
              .content = tool,
              .resource = "tool",
              .content_type = "application/x-sh",
              .mode = "0755"},
         });
  box_.Announce(2);
  awaitApplied(2);
  EXPECT_EQ(ModeOf(at("srv/demo/data.txt")), 0755);
  EXPECT_EQ(ReadFile(at("srv/demo/data.txt")), "data\n");
  EXPECT_EQ(ModeOf(at("opt/demo/tool.sh")), 0755);
  EXPECT_THAT(ReadFile(box_.servicesLog()), HasSubstr("tool ran"));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

// A link planted at an install path, aimed at a file outside the root,
// and a FIFO at another: both are replaced by the published files (the
// link's target keeps its content and mode, the FIFO holds nothing up), and
// a later version's removal takes away only the file the agent placed.
TEST_F(Placement, PlantedLinksAndFifosAreReplacedNeverFollowedOrOpened) {
  const std::vector<StateFile> v1 = {
      {.id = 401, .path = "etc/demo/app.conf", .content = "app\n", .resource = "config"},
      {.id = 402, .path = "etc/demo/pipe.conf", .content = "pipe\n", .resource = "pipe", .mode = "0640"},
      {.id = 403, .path = "etc/demo/gone.conf", .content = "gone\n", .resource = "gone"},
  };
  box_.WriteVersion(1, v1);
  fs::create_directories(box_.root() / "etc/demo");
  fs::create_symlink(box_.decoy() / "protected.conf", at("etc/demo/app.conf"));
  fs::create_symlink(box_.decoy() / "etc/hosts", at("etc/demo/gone.conf"));
  ASSERT_EQ(::mkfifo(at("etc/demo/pipe.conf").c_str(), 0600), 0);
  const std::string decoy = box_.DecoyDigest();
  start();
  box_.Announce(1);
  awaitApplied(1);
  EXPECT_EQ(box_.RootDiff(v1), "");
  EXPECT_EQ(box_.DecoyDigest(), decoy);

  const std::vector<StateFile> v2 = {v1[0], v1[1]};
  box_.WriteVersion(2, v2);
  box_.Announce(2);
  awaitApplied(2);
  EXPECT_EQ(box_.RootDiff(v2), "");
  EXPECT_EQ(box_.DecoyDigest(), decoy);
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

// Mounts a tmpfs of `bytes` on `dir` in a mount namespace of this thread
// alone (the agent, started from it, inherits it); empty on success, else
// why it cannot be done here.
std::string mountSmallFilesystem(const fs::path& dir, size_t bytes) {
  if (::geteuid() != 0) return "making a file system needs the superuser";
  if (::unshare(CLONE_NEWNS) != 0) return fmt::format("unshare: {}", std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fmt::format("private mounts: {}", std::strerror(errno));
  }
  const std::string options = fmt::format("size={},mode=0755", bytes);
  if (::mount("varnok-e2e", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return fmt::format("mount tmpfs: {}", std::strerror(errno));
  }
  return "";
}

// One sandbox whose install directory or stage is a small tmpfs.
class FullDiskRun : public Placement {
 public:
  void TestBody() override {}
  void Run(bool stageFills);
  std::string skipped;

 private:
  std::set<std::string> stageTree() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(box_.stage())) {
      out.insert(fs::relative(e.path(), box_.stage()).string());
    }
    return out;
  }
};

// The install directory, or the stage, on a small file system that fills
// up while version 2 is applied or downloaded.
TEST(FullDisk, TheUpdateFailsLosesNothingAndConvergesOnceSpaceReturns) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a file system needs the superuser";
  struct Case {
    std::string name;
    bool stage;  // the stage fills up, else the install directory
  } cases[] = {{"install directory", false}, {"stage", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullDiskRun run;
    run.Run(c.stage);
    if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  }
}

void FullDiskRun::Run(bool stageFills) {
  const fs::path small = stageFills ? box_.stage() : box_.root();
  if (std::string why = mountSmallFilesystem(small, 512 * 1024); !why.empty()) {
    skipped = why;
    return;
  }
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmountAtEnd{small};

  std::string blob;
  for (int i = 0; blob.size() < 64 * 1024; ++i) blob += fmt::format("line {} of the installed blob\n", i);
  const std::vector<StateFile> v1 = {
      {.id = 401, .path = "etc/demo/a.conf", .content = "alpha\n", .resource = "conf"},
      {.id = 402, .path = "srv/demo/blob.bin", .content = blob, .resource = "blob"},
  };
  box_.WriteVersion(1, v1);
  start();
  box_.Announce(1);
  awaitApplied(1);

  // Leave about 128 KiB free; version 2 brings a 256 KiB file, installed
  // before the configuration changes.
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(small.c_str(), &vfs), 0);
  const size_t available = static_cast<size_t>(vfs.f_bavail) * vfs.f_frsize;
  ASSERT_GT(available, 128u * 1024);
  const std::string filler(available - 128 * 1024, 'f');
  WriteFile(small / "filler", filler);
  ASSERT_EQ(fs::file_size(small / "filler"), filler.size());
  const std::set<std::string> installed = installTree();
  const std::string list = ReadFile(box_.artifactList());

  const std::string big(256 * 1024, 'B');
  const std::vector<StateFile> v2 = {
      {.id = 401,
       .path = "etc/demo/a.conf",
       .content = "alpha, version 2\n",
       .resource = "conf",
       .dependencies = {{{"target", "big"}, {"relation", "install_before"}}}},
      {.id = 402, .path = "srv/demo/blob.bin", .content = blob, .resource = "blob"},
      {.id = 403, .path = "srv/demo/big.bin", .content = big, .resource = "big"},
  };
  box_.WriteVersion(2, v2);
  size_t skip = box_.Messages().size();
  box_.Announce(2);
  ASSERT_TRUE(box_.AwaitMessage("resetting in-memory state for clean recovery on next attempt", skip))
      << ReadFile(box_.agentLog());

  // The error names the file and the cause.
  std::string error;
  for (const auto& line : box_.Log()) {
    if (line.value("message", "") == "An error has occurred when trying to apply full manifest version 2!") {
      error = line.value("error", "");
    }
  }
  if (stageFills) {
    // Downloads run in parallel: the big content usually meets the full
    // disk first, but a small record written meanwhile may be the one.
    EXPECT_THAT(error, ::testing::MatchesRegex(fmt::format("artifacts download failed: write "
                                                           "{}/(contents|artifacts)/40[123]_.*: no space left on device",
                                                           box_.stage().string())));
  } else {
    EXPECT_EQ(error, fmt::format("write {}: no space left on device", at("srv/demo/big.bin")));
  }
  // Everything installed before is intact, and nothing else is there; the
  // stage holds no partial file.
  EXPECT_EQ(ReadFile(at("etc/demo/a.conf")), "alpha\n");
  EXPECT_TRUE(ReadFile(at("srv/demo/blob.bin")) == blob);
  EXPECT_EQ(ReadFile(box_.artifactList()), list);
  EXPECT_EQ(installTree(), installed);
  for (const std::string& name : stageTree()) {
    EXPECT_EQ(name.find(".varnok-"), std::string::npos) << name;
    if (stageFills) {
      EXPECT_EQ(name.find("403_"), std::string::npos) << name;  // the download that failed
    }
  }

  // Space returns; the next announcement converges.
  fs::remove(small / "filler");
  skip = box_.Messages().size();
  box_.cp().Push(controlplane::kPushVersion, 2);
  awaitApplied(2, skip);
  EXPECT_TRUE(ReadFile(at("srv/demo/big.bin")) == big);
  EXPECT_EQ(ReadFile(at("etc/demo/a.conf")), "alpha, version 2\n");
  EXPECT_TRUE(ReadFile(at("srv/demo/blob.bin")) == blob);
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

}  // namespace
}  // namespace varnok::e2e
