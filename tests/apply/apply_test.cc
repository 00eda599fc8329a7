// Applying versions in a temporary root: real stage files, real installed
// files and real scripts run through /bin/sh. Versions reach the manager as
// they do in the agent: target version, download (from an in-memory Conn),
// apply, and the cleanup that makes the target current.
#include "apply/apply.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apply/install.h"
#include "apply/plan.h"
#include "apply/resources.h"
#include "artifactmanager/artifactmanager.h"
#include "common/filesystem.h"
#include "osutil/process.h"
#include "testutil/am_test_util.h"
#include "tracer/tracer.h"

namespace varnok::artifactmanager {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::AllOf;

struct Art {
  uint64_t id;
  std::string sig;
  std::string path;
  std::string content;
  uint64_t resource;
  std::string type = "text/plain";
  std::string mode = "0644";
  std::vector<Dependency> deps = {};
};

std::string RecordJSON(const Art& a) {
  nlohmann::json deps = nlohmann::json::array();
  for (const Dependency& d : a.deps) {
    deps.push_back({{"resource_id", d.ResourceID}, {"target_id", d.TargetID}, {"relation", d.Relation}});
  }
  nlohmann::json j = {{"id", a.id},
                      {"content_hash", Sha256Hex(a.content)},
                      {"file_name", a.path},
                      {"resource",
                       {{"id", a.resource},
                        {"content_type", a.type},
                        {"file_mode", a.mode},
                        {"file_owner", ""},
                        {"file_group", ""},
                        {"dependencies", deps}}}};
  return j.dump();
}

class NullSender final : public tracer::TraceSender {
 public:
  base::Error SendTrace(const base::ContextPtr&, std::string_view) override { return {}; }
};

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// Index of the first log line whose message is `message`, or -1.
long Position(const std::vector<std::string>& lines, const std::string& message) {
  const std::string needle = "\"message\":\"" + message + "\"";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(needle) != std::string::npos) return static_cast<long>(i);
  }
  return -1;
}

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask_ = ::umask(022);
    root_ = TempDir();
    node_ = root_ + "/node";
    stage_ = root_ + "/stage/";
    std::filesystem::create_directories(stage_);
    std::filesystem::create_directories(root_ + "/log");
    cfg_.Stage.DirPath = stage_;
    cfg_.Stage.ArtifactList = stage_ + "artifact_list";
    cfg_.Stage.ChangesetAddPath = stage_ + "changeset_add_path";
    cfg_.Stage.ChangesetRemovePath = stage_ + "changeset_rm_path";
    cfg_.Stage.StartupFlagPath = stage_ + "startup_flag";
    cfg_.Services.LogFile = root_ + "/log/services.log";
    conn_ = std::make_shared<FakeConn>();
    progress_ = std::make_shared<ProgressChan>(100);
    Restart();
  }
  // A manager of a new process: nothing of the last one is in memory.
  void Restart() {
    am_.reset();
    Deps deps = QuietDeps(clock_, &cfg_);
    deps.fileSystem = &copies_;  // no faults until a test asks for them
    deps.traces = &traces_;
    deps.processRunner = runner_;
    deps.threadStarter = [this](std::function<void()> body) -> base::Result<std::thread> {
      if (refuseThreads_.load() && threadsLeft_.fetch_sub(1) <= 0) return base::Err(base::Error::FromErrno(EAGAIN));
      started_.fetch_add(1);
      return base::StartThread(std::move(body));
    };
    am_ = New(conn_, stage_, cfg_.Services.LogFile, base::Seconds(60), 1, std::move(deps));
    am_->SetTraceSender(std::make_shared<NullSender>());
    am_->SetProgressNotificationChannel(progress_);
  }
  void TearDown() override {
    am_.reset();
    std::filesystem::remove_all(root_);
    ::umask(oldMask_);
  }

  // Publishes `arts` as `version`, downloads and applies it; a successful
  // apply makes it current.
  base::Error Apply(uint64_t version, const std::vector<Art>& arts) {
    for (const Art& a : arts) {
      conn_->Put(a.id, RecordJSON(a), a.content);
      if (base::Error err = am_->AddArtifact(version, a.id, a.sig, "", "", "")) return err;
    }
    if (base::Error err = am_->FetchArtifacts(base::Background(), version)) return err;
    base::Error err = ApplyResources(*am_, base::Background(), version);
    if (!err) am_->Sanitize();
    return err;
  }

  std::string Services() const { return ReadFile(cfg_.Services.LogFile); }
  bool ChangesetFilesPresent() const {
    return Exists(cfg_.Stage.ChangesetAddPath) || Exists(cfg_.Stage.ChangesetRemovePath) ||
           Exists(cfg_.Stage.StartupFlagPath);
  }

  mode_t oldMask_ = 022;
  common::FaultInjectingFileSystem faults_;  // outlives every manager
  base::ManualClock clock_;
  tracer::TraceManager traces_;
  osutil::ProcessRunner* runner_ = nullptr;  // none: the real one
  config::Config cfg_;
  std::string root_, node_, stage_;
  std::shared_ptr<FakeConn> conn_;
  std::shared_ptr<ProgressChan> progress_;
  // Counts the copies into installed files made off the test's thread.
  class CopyCounter final : public common::FileSystemWrapper {
   public:
    explicit CopyCounter(FileSystem& target) : FileSystemWrapper(target) {}
    base::Result<size_t> Copy(int in, const std::string& src, int out, const std::string& dst,
                              size_t max) override {
      if (std::this_thread::get_id() != main_) {
        auto n = FileSystemWrapper::Copy(in, src, out, dst, max);
        aside.fetch_add(1);
        return n;
      }
      if (onMain) onMain("copy", dst);
      return FileSystemWrapper::Copy(in, src, out, dst, max);
    }
    base::Error Link(int fd, const std::string& path) override {
      const bool main = onMain && std::this_thread::get_id() == main_;
      if (main) onMain("place", path);
      base::Error err = FileSystemWrapper::Link(fd, path);
      if (main && !err) onMain("placed", path);
      return err;
    }
    base::Error Rename(const std::string& from, const std::string& to) override {
      const bool main = onMain && std::this_thread::get_id() == main_;
      if (main) onMain("place", to);
      base::Error err = FileSystemWrapper::Rename(from, to);
      if (main && !err) onMain("placed", to);
      return err;
    }
    // Waits, bounded, until `done` holds (checked after each copy made off
    // the test's thread).
    bool AwaitAside(const std::function<bool()>& done) {
      for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return done();
    }
    // Stage files closed off the test's thread: the work on a file ahead
    // is over.
    base::Error Close(int fd, const std::string& path) override {
      base::Error err = FileSystemWrapper::Close(fd, path);
      if (std::this_thread::get_id() != main_ && path.find("/contents/") != std::string::npos) asideDone.fetch_add(1);
      return err;
    }
    std::atomic<int> aside{0};
    std::atomic<int> asideDone{0};
    // Called on the test's thread before a copy, before a file gets its
    // name or is renamed, and once it has (set only between applies).
    std::function<void(std::string_view op, const std::string& path)> onMain;

   private:
    const std::thread::id main_ = std::this_thread::get_id();
  };
  CopyCounter copies_{faults_};
  std::unique_ptr<ArtifactManager> am_;
  // While set, the manager's threads beyond `threadsLeft_` cannot be made.
  std::atomic<bool> refuseThreads_{false};
  std::atomic<int> threadsLeft_{0};
  std::atomic<int> started_{0};
};

TEST_F(ApplyTest, VersionWithNothingOnEitherSideDoesNothing) {
  LogCapture logs;
  ASSERT_FALSE(ApplyResources(*am_, base::Background(), 9));
  EXPECT_EQ(logs.Count("manifest version 9 has no artifacts to apply or remove"), 1u);
  EXPECT_FALSE(ChangesetFilesPresent());
  EXPECT_FALSE(Exists(cfg_.Stage.ArtifactList));
}

TEST_F(ApplyTest, TwoVersionsThroughTheFourPhases) {
  const std::string a = node_ + "/etc/app/a.conf";
  const std::string b = node_ + "/etc/app/deep/b.conf";
  const std::string setup = node_ + "/bin/setup.sh";
  const std::string u = node_ + "/opt/u.dat";
  const std::string uninstall = node_ + "/opt/uninstall.sh";
  const std::string c = node_ + "/opt/c.dat";
  const std::string orphan = node_ + "/old/orphan.txt";
  const std::string add = cfg_.Stage.ChangesetAddPath, rm = cfg_.Stage.ChangesetRemovePath,
                    flag = cfg_.Stage.StartupFlagPath;

  // A previous run installed a file that no version lists any more.
  WriteFile(orphan, "old\n");
  WriteFile(cfg_.Stage.ArtifactList, orphan + "\n");

  // The setup script runs because resource 1 is created; it reports what
  // other services would see during the apply.
  const std::string setupScript = "#!/bin/sh\necho setup ran\n"
                                  "for f in " + add + " " + rm + " " + flag + "; do test -f $f && echo present $f; done\n"
                                  "cat " + rm + "\n";
  // The uninstall script runs when resource 4 is removed (no interpreter
  // line: it runs through /bin/sh).
  const std::string uninstallScript = "echo uninstall ran\n"
                                      "test -e " + u + " && echo u still there || echo u gone\n"
                                      "cat " + add + " " + rm + "\n";
  const std::vector<Art> v1 = {
      {1, "s1", a, "alpha\n", 1},
      {2, "s2", b, "beta\n", 2, "text/plain", "0600"},
      {3, "s3", setup, setupScript, 3, kScriptContentType, "0755", {{1, 3, relationRunOnCreate}}},
      {4, "s4", u, "u\n", 4},
      {5, "s5", uninstall, uninstallScript, 5, kScriptContentType, "0755", {{4, 5, relationRunOnRemove}}},
  };

  {
    LogCapture logs;
    base::Error err = Apply(1, v1);
    ASSERT_FALSE(err) << err.message();

    EXPECT_EQ(ReadFile(a), "alpha\n");
    EXPECT_EQ(Perm(a), 0644u);
    EXPECT_EQ(ReadFile(b), "beta\n");
    EXPECT_EQ(Perm(b), 0600u);
    EXPECT_EQ(Perm(setup), 0755u);
    EXPECT_EQ(Perm(node_ + "/etc/app/deep"), 0750u);
    EXPECT_EQ(Perm(node_ + "/etc"), 0750u);
    EXPECT_FALSE(Exists(orphan));

    // The script's output follows its "Executing" line.
    std::vector<std::string> out = Lines(Services());
    ASSERT_EQ(out.size(), 6u) << Services();
    EXPECT_THAT(out[0], AllOf(StartsWith("["), HasSubstr("] - Executing: " + setup)));
    EXPECT_EQ(out[1], "setup ran");
    EXPECT_EQ(out[2], "present " + add);
    EXPECT_EQ(out[3], "present " + rm);
    EXPECT_EQ(out[4], "present " + flag);
    EXPECT_EQ(out[5], orphan);  // the start-up cleanup's removal, appended to the remove file

    EXPECT_FALSE(ChangesetFilesPresent());
    std::vector<std::string> listed = Lines(ReadFile(cfg_.Stage.ArtifactList));
    EXPECT_THAT(listed, UnorderedElementsAre(a, b, setup, u, uninstall));

    std::vector<std::string> all = logs.All();
    std::vector<long> order;
    for (const char* m : {"evaluating dependencies for version 1", "evaluating actions for version 1",
                          "removing orphaned artifact from previous session: " , "applying actions for version 1",
                          "Pre-processing: Removing artifacts for changed resources", "Phase 1: Removing all artifacts",
                          "Phase 2: Installing all artifacts", "Phase 3: Executing all scripts",
                          "Phase 4: Removing uninstall scripts after execution",
                          "All phases completed successfully. Manifest application is complete.",
                          "Number of artifacts installed: 5", "Number of artifacts removed: 0",
                          "Number of scripts executed: 1"}) {
      std::string message = m;
      if (message.ends_with(": ")) message += orphan;
      order.push_back(Position(all, message));
      EXPECT_GE(order.back(), 0) << message;
    }
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(logs.Count("startup cleanup: removed 1 orphaned artifacts from previous session"), 1u);
    EXPECT_EQ(logs.Count("Executing script artifact ID 3 (resource ID 3) [" + setup + "]"), 1u);
    EXPECT_GE(progress_->Len(), 1u);  // one signal per script
  }

  // Version 2 changes a.conf, removes resources 4 and 5 and adds c.dat.
  const std::vector<Art> v2 = {
      {1, "s1b", a, "alpha 2\n", 1},
      v1[1],
      v1[2],
      {6, "s6", c, "c\n", 6},
  };
  {
    LogCapture logs;
    base::Error err = Apply(2, v2);
    ASSERT_FALSE(err) << err.message();

    EXPECT_EQ(ReadFile(a), "alpha 2\n");
    EXPECT_EQ(ReadFile(c), "c\n");
    EXPECT_FALSE(Exists(u));
    EXPECT_FALSE(Exists(uninstall));  // run in phase 3, deleted in phase 4

    std::vector<std::string> out = Lines(Services());
    auto executing = std::find_if(out.begin(), out.end(), [&](const std::string& l) {
      return l.find("] - Executing: " + uninstall) != std::string::npos;
    });
    ASSERT_NE(executing, out.end()) << Services();
    std::vector<std::string> tail(executing + 1, out.end());
    ASSERT_EQ(tail.size(), 6u) << Services();
    EXPECT_EQ(tail[0], "uninstall ran");
    EXPECT_EQ(tail[1], "u gone");  // plain files go in phase 1, before the scripts run
    EXPECT_THAT(std::vector<std::string>(tail.begin() + 2, tail.begin() + 4), UnorderedElementsAre(a, c));
    EXPECT_THAT(std::vector<std::string>(tail.begin() + 4, tail.end()), UnorderedElementsAre(u, uninstall));
    EXPECT_EQ(std::count(out.begin(), out.end(), "setup ran"), 1);  // resource 1 is not new any more

    EXPECT_FALSE(ChangesetFilesPresent());
    EXPECT_THAT(Lines(ReadFile(cfg_.Stage.ArtifactList)), UnorderedElementsAre(a, b, setup, c));

    std::vector<std::string> all = logs.All();
    const long phase1 = Position(all, "Phase 1: Removing all artifacts");
    const long phase3 = Position(all, "Phase 3: Executing all scripts");
    const long phase4 = Position(all, "Phase 4: Removing uninstall scripts after execution");
    EXPECT_GT(Position(all, "Skipping removal of uninstall script artifact ID 5 (resource ID 5) [" + uninstall +
                                "] - will be removed after execution"),
              phase1);
    const long ran = Position(all, "Executing script artifact ID 5 (resource ID 5) [" + uninstall + "]");
    EXPECT_GT(ran, phase3);
    EXPECT_LT(ran, phase4);
    EXPECT_GT(Position(all, "Removing uninstall script artifact ID 5 (resource ID 5) [" + uninstall +
                                "] after execution"),
              phase4);
    EXPECT_EQ(logs.Count("Number of artifacts installed: 4"), 1u);
    EXPECT_EQ(logs.Count("Number of artifacts removed: 2"), 1u);
    EXPECT_EQ(logs.Count("Number of scripts executed: 1"), 1u);
    EXPECT_EQ(logs.Count("startup cleanup: loaded 1 artifacts from disk, current manifest has 4 artifacts"), 0u);
  }
}

// Runs `change` on `path` until the file's change time is no longer
// `before`'s: the kernel stamps files from a clock that ticks every few
// milliseconds, and a change within the tick of the install would not show.
// Bounded: fails the test after two seconds of ticks that never came.
void ChangeUntilCtimeMoves(const std::string& path, const struct stat& before,
                           const std::function<void()>& change) {
  for (int i = 0; i < 2000; ++i) {
    change();
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0 &&
        (now.st_ctim.tv_sec != before.st_ctim.tv_sec || now.st_ctim.tv_nsec != before.st_ctim.tv_nsec)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the change time of " << path << " never moved";
}

void SetModificationTime(const std::string& path, const struct timespec& mtime) {
  const struct timespec times[2] = {mtime, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A re-application leaves a file alone only while one stat(2) shows it as
// the agent left it; any other state is repaired by a copy, which makes a new
// inode with the record's content and mode. Each case changes the file the
// way the drift watcher, or a re-application for another file's sake, may
// meet it.
// One path changes hands within an apply: version 1's resource 10 has a
// script at the path (and a removal that runs it), version 2 drops that
// resource and a new one installs another file there. The file stays, with
// the new content, and the uninstall step runs the old script's own content.
TEST_F(ApplyTest, APathTakenOverByAnotherResourceIsKeptAndTheOldScriptRunsItsOwnContent) {
  const std::string hook = node_ + "/opt/hook.sh";
  const std::string data = node_ + "/opt/data.txt";
  const std::string ran = node_ + "/ran.txt";
  const std::vector<Art> v1 = {
      {21, "a", data, "data\n", 11, "text/plain", "0644", {{11, 10, relationRunOnRemove}}},
      {20, "a", hook, "echo old hook >> " + ran + "\n", 10, kScriptContentType, "0755"},
  };
  ASSERT_FALSE(Apply(1, v1));
  const std::string newHook = "#!/bin/sh\necho new hook >> " + ran + "\n";
  const std::vector<Art> v2 = {
      {30, "b", hook, newHook, 12, kScriptContentType, "0700"},
  };
  LogCapture logs;
  base::Error err = Apply(2, v2);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadFile(hook), newHook);
  EXPECT_EQ(Perm(hook), 0700u);
  EXPECT_FALSE(Exists(data));
  EXPECT_EQ(ReadFile(ran), "old hook\n");  // the uninstall step ran version 1's script
  EXPECT_FALSE(Exists(stage_ + "kept-scripts"));
  EXPECT_THAT(Lines(ReadFile(cfg_.Stage.ArtifactList)), UnorderedElementsAre(hook));
}

// An artifact that keeps its ID but moves: its former file goes once the
// new one is in place; a later version that moves it onto a path another
// artifact had is fine too.
TEST_F(ApplyTest, AMovedArtifactLeavesNoFileAtItsFormerPath) {
  const std::string before = node_ + "/etc/old/app.conf";
  const std::string after = node_ + "/etc/new/app.conf";
  ASSERT_FALSE(Apply(1, {{40, "a", before, "app\n", 13}}));
  LogCapture logs;
  base::Error err = Apply(2, {{40, "b", after, "app\n", 13}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadFile(after), "app\n");
  EXPECT_FALSE(Exists(before));
  EXPECT_EQ(logs.Count("artifact 40 moved from [" + before + "] to [" + after + "]: removing its former file"), 1u);
  EXPECT_THAT(Lines(ReadFile(cfg_.Stage.ArtifactList)), UnorderedElementsAre(after));
}

// An apply cut short after it placed a file (here a script fails after the
// install phase; a crash is the same as far as the disk goes), then a new
// process whose first version lacks that file: the file goes, because the
// apply noted it before placing it.
TEST_F(ApplyTest, FilesOfAnApplyCutShortGoAfterARestart) {
  const std::string a = node_ + "/etc/a.conf", b = node_ + "/etc/b.conf", hook = node_ + "/bin/hook.sh";
  const std::string journal = cfg_.Stage.ArtifactList + ".pending";
  ASSERT_FALSE(Apply(1, {{50, "a", a, "a\n", 20}}));
  EXPECT_FALSE(Exists(journal));
  base::Error err = Apply(2, {{50, "a", a, "a\n", 20},
                              {51, "b", b, "b\n", 21, "text/plain", "0644", {{21, 22, relationRunOnCreate}}},
                              {52, "c", hook, "exit 3\n", 22, kScriptContentType, "0755"}});
  ASSERT_TRUE(err);
  ASSERT_TRUE(Exists(b));
  EXPECT_THAT(Lines(ReadFile(journal)), UnorderedElementsAre(b, hook));

  Restart();
  err = Apply(3, {{50, "a", a, "a\n", 20}});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ReadFile(a), "a\n");
  EXPECT_FALSE(Exists(b));
  EXPECT_FALSE(Exists(hook));
  EXPECT_FALSE(Exists(journal));
  EXPECT_THAT(Lines(ReadFile(cfg_.Stage.ArtifactList)), UnorderedElementsAre(a));
}

TEST_F(ApplyTest, UnchangedFileIsNotCopiedUntilTouched) {
  const std::string original = "original\n";
  const std::string replaced = "replaced\n";  // the same size
  struct Case {
    std::string name;
    std::function<void(const std::string& f, const struct stat& installed)> change;
    bool copied;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const std::string&, const struct stat&) {}, false},
      {"rewritten in place with the same size",
       [&](const std::string& f, const struct stat& installed) {
         ChangeUntilCtimeMoves(f, installed, [&] { WriteFile(f, replaced); });
       },
       true},
      {"rewritten, then its modification time set back",
       [&](const std::string& f, const struct stat& installed) {
         ChangeUntilCtimeMoves(f, installed, [&] {
           WriteFile(f, replaced);
           SetModificationTime(f, installed.st_mtim);
         });
       },
       true},
      {"replaced by a rename with the old modification time",
       [&](const std::string& f, const struct stat& installed) {
         WriteFile(f + ".new", replaced);
         SetModificationTime(f + ".new", installed.st_mtim);
         ASSERT_EQ(::rename((f + ".new").c_str(), f.c_str()), 0);
       },
       true},
      {"removed", [](const std::string& f, const struct stat&) { ASSERT_EQ(::unlink(f.c_str()), 0); }, true},
      {"given another mode",
       [](const std::string& f, const struct stat& installed) {
         ChangeUntilCtimeMoves(f, installed, [&] { ::chmod(f.c_str(), 0600); });
       },
       true},
      {"touched",
       [](const std::string& f, const struct stat& installed) {
         SetModificationTime(f, {installed.st_mtim.tv_sec + 5, 0});
       },
       true},
  };
  uint64_t version = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string f = node_ + "/" + std::to_string(i) + "/f.conf";
    const std::vector<Art> v = {{i + 1, "s1", f, original, 1}};
    ASSERT_FALSE(Apply(++version, v));
    struct stat installed {};
    ASSERT_EQ(::stat(f.c_str(), &installed), 0);

    c.change(f, installed);
    struct stat changed {};
    const bool present = ::stat(f.c_str(), &changed) == 0;
    ASSERT_FALSE(Apply(++version, v));

    struct stat after {};
    ASSERT_EQ(::stat(f.c_str(), &after), 0);
    if (c.copied) {
      EXPECT_EQ(ReadFile(f), original);
      EXPECT_EQ(after.st_mode & 07777, 0644u);
      if (present) {
        EXPECT_NE(after.st_ino, changed.st_ino);
      }
    } else {
      EXPECT_EQ(after.st_ino, installed.st_ino);
      EXPECT_EQ(after.st_ctim.tv_sec, installed.st_ctim.tv_sec);
      EXPECT_EQ(after.st_ctim.tv_nsec, installed.st_ctim.tv_nsec);
    }
    // What the copy left, or the untouched file, is the state the next
    // re-application compares with: it is left alone.
    ASSERT_FALSE(Apply(++version, v));
    struct stat again {};
    ASSERT_EQ(::stat(f.c_str(), &again), 0);
    EXPECT_EQ(again.st_ino, after.st_ino);
  }
}

// An update that failed after its new stage files were downloaded is reset
// and retried: the retry takes the artifact from the stage and must install
// its content, although the file still carries the modification time
// recorded when the previous version was installed.
TEST_F(ApplyTest, ARetryAfterARecoveryResetInstallsTheChangedContent) {
  const std::string f = node_ + "/f.conf";
  ASSERT_FALSE(Apply(1, {{1, "s1", f, "version one\n", 1}}));
  const std::vector<Art> v2 = {{1, "s2", f, "version two\n", 1}};
  for (const Art& a : v2) {
    conn_->Put(a.id, RecordJSON(a), a.content);
    ASSERT_FALSE(am_->AddArtifact(2, a.id, a.sig, "", "", ""));
  }
  ASSERT_FALSE(am_->FetchArtifacts(base::Background(), 2));
  am_->SanitizeOnFailure();  // the update failed before installing anything

  ASSERT_FALSE(Apply(2, v2));
  EXPECT_EQ(ReadFile(f), "version two\n");
  // Unchanged content after a reset is still left alone.
  struct stat installed {};
  ASSERT_EQ(::stat(f.c_str(), &installed), 0);
  am_->SanitizeOnFailure();
  ASSERT_FALSE(Apply(2, v2));
  struct stat again {};
  ASSERT_EQ(::stat(f.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, installed.st_ino);
  EXPECT_EQ(again.st_mtim.tv_nsec, installed.st_mtim.tv_nsec);
  EXPECT_EQ(again.st_mtim.tv_sec, installed.st_mtim.tv_sec);
}

// A DELETE cancels an update part way through its apply and then removes
// the node's files. The files the cancelled apply had already installed
// are not in the current version, nor in the saved artifact list, yet they
// must go too, and be listed in the changeset remove file like the rest.
TEST_F(ApplyTest, RemovalAfterAnUnfinishedApplyTakesTheFilesItInstalled) {
  const std::string a = node_ + "/a.conf";
  const std::string report = node_ + "/report.sh";
  const std::string b = node_ + "/new/b.conf";
  const std::string c = node_ + "/new/c.conf";
  // The uninstall script shows what the remove file lists while it runs.
  const std::vector<Art> v1 = {
      {1, "s1", a, "a\n", 1},
      {2, "s2", report, "cat " + cfg_.Stage.ChangesetRemovePath + "\n", 2, kScriptContentType, "0755",
       {{1, 2, relationRunOnRemove}}},
  };
  ASSERT_FALSE(Apply(1, v1));

  // Version 2 installs b.conf and c.conf, then stops at a record it cannot
  // install: the apply ends part way, as a cancelled one does.
  std::vector<Art> v2 = v1;
  v2.push_back({3, "s3", b, "b\n", 3});
  v2.push_back({4, "s4", c, "c\n", 4});
  v2.push_back({5, "s5", node_ + "/never.conf", "x\n", 5, "text/plain", "0789"});
  for (const Art& x : v2) {
    conn_->Put(x.id, RecordJSON(x), x.content);
    ASSERT_FALSE(am_->AddArtifact(2, x.id, x.sig, "", "", ""));
  }
  ASSERT_FALSE(am_->FetchArtifacts(base::Background(), 2));
  ASSERT_TRUE(ApplyResources(*am_, base::Background(), 2));
  ASSERT_TRUE(Exists(b));
  ASSERT_TRUE(Exists(c));

  // The DELETE's steps: an empty target, downloaded and applied.
  am_->SanitizeFetchArtifactsFailed();
  (void)am_->FetchArtifacts(base::Background(), 0);
  base::Error err = ApplyResources(*am_, base::Background(), 0);
  ASSERT_FALSE(err) << err.message();

  for (const std::string& path : {a, report, b, c}) EXPECT_FALSE(Exists(path)) << path;
  std::vector<std::string> out = Lines(Services());
  auto executing = std::find_if(out.begin(), out.end(), [&](const std::string& l) {
    return l.find("] - Executing: " + report) != std::string::npos;
  });
  ASSERT_NE(executing, out.end()) << Services();
  EXPECT_THAT(std::vector<std::string>(executing + 1, out.end()), UnorderedElementsAre(a, report, b, c));
  EXPECT_FALSE(ChangesetFilesPresent());
}

TEST_F(ApplyTest, IgnoredPathsAreProtected) {
  LogCapture logs;
  const std::string plain = node_ + "/keep.conf";
  const std::string script = node_ + "/hook.sh";
  WriteFile(plain, "operator's own\n");
  WriteFile(stage_ + "manifest_ignore_path", "# protected\n" + plain + "  \n" + script + "\n");

  ASSERT_FALSE(Apply(1, {{1, "s1", plain, "from control plane\n", 1},
                         {2, "s2", script, "echo v1\n", 2, kScriptContentType, "0755"}}));
  EXPECT_EQ(ReadFile(plain), "operator's own\n");
  EXPECT_EQ(ReadFile(script), "echo v1\n");  // an ignored script that did not exist is installed once
  EXPECT_EQ(logs.Count("skipping installation of ignored path: " + plain + " (artifact ID 1)"), 1u);
  EXPECT_EQ(logs.Count("installing ignored script for first time: " + script + " (artifact ID 2)"), 1u);

  ASSERT_FALSE(Apply(2, {{2, "s2b", script, "echo v2\n", 2, kScriptContentType, "0755"}}));
  EXPECT_EQ(ReadFile(script), "echo v1\n");
  EXPECT_EQ(logs.Count("preserving existing ignored script: " + script + " (artifact ID 2)"), 1u);
  EXPECT_EQ(ReadFile(plain), "operator's own\n");  // its resource left: not removed either
  EXPECT_EQ(logs.Count("skipping removal of ignored path: " + plain + " (artifact ID 1)"), 1u);
}

TEST_F(ApplyTest, FailingScriptStopsTheApplyAndLeavesTheChangesetFiles) {
  const std::string script = node_ + "/fail.sh";
  const std::string after = node_ + "/z.conf";
  base::Error err = Apply(1, {{1, "s1", script, "echo failing; exit 3\n", 1, kScriptContentType, "0755",
                               {{1, 1, relationRunOnCreate}}},
                              {2, "s2", after, "z\n", 2}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "exit status 3 when executing artifact ID 1 (resource ID 1) [" + script + "]");
  EXPECT_TRUE(Exists(cfg_.Stage.ChangesetAddPath));
  EXPECT_TRUE(Exists(cfg_.Stage.ChangesetRemovePath));
  EXPECT_TRUE(Exists(cfg_.Stage.StartupFlagPath));
  EXPECT_FALSE(Exists(cfg_.Stage.ArtifactList));
  EXPECT_TRUE(Exists(after));  // installed before phase 3 and left so
  EXPECT_THAT(Lines(ReadFile(cfg_.Stage.ChangesetAddPath)), UnorderedElementsAre(script, after));
}

// The scripts run through the runner the manager was given, never around it.
TEST_F(ApplyTest, ScriptsRunThroughTheInjectedProcessRunner) {
  struct RefusingRunner final : osutil::ProcessRunner {
    base::Result<std::unique_ptr<osutil::Process>> Start(const osutil::Command& cmd) override {
      started.push_back(cmd.path);
      return base::Err(base::Error("no processes in this test"));
    }
    std::vector<std::string> started;
  } runner;
  runner_ = &runner;
  Restart();
  const std::string script = node_ + "/run.sh";
  const std::string marker = node_ + "/ran";
  base::Error err = Apply(1, {{1, "s1", script, "touch " + marker + "\n", 1, kScriptContentType, "0755",
                               {{1, 1, relationRunOnCreate}}}});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("no processes in this test"));
  EXPECT_FALSE(runner.started.empty());
  EXPECT_FALSE(Exists(marker));
  am_.reset();  // the manager goes before the runner it was given
}

TEST_F(ApplyTest, ModeThatIsNotOctalFailsBeforeCopying) {
  LogCapture logs;
  const std::string f = node_ + "/bad.conf";
  base::Error err = Apply(1, {{1, "s1", f, "x\n", 1, "text/plain", "0789"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "strconv.ParseUint: parsing \"0789\": invalid syntax");
  EXPECT_FALSE(Exists(f));
  EXPECT_EQ(logs.Count("failed to install artifact 1 of resource 1"), 1u);
}

TEST(ParseFileModeTest, OctalOfAtMost32Bits) {
  struct Case {
    std::string text;
    std::optional<uint32_t> want;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"0755", 0755u, ""},
           {"644", 0644u, ""},
           {"0", 0u, ""},
           {"37777777777", 0xFFFFFFFFu, ""},
           {"40000000000", std::nullopt, "strconv.ParseUint: parsing \"40000000000\": value out of range"},
           {"", std::nullopt, "strconv.ParseUint: parsing \"\": invalid syntax"},
           {"0x1ff", std::nullopt, "strconv.ParseUint: parsing \"0x1ff\": invalid syntax"},
           {"-644", std::nullopt, "strconv.ParseUint: parsing \"-644\": invalid syntax"},
           {" 644", std::nullopt, "strconv.ParseUint: parsing \" 644\": invalid syntax"},
       }) {
    SCOPED_TRACE(c.text);
    auto got = parseFileMode(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The install step looks files up through the directory it holds open; a
// look answers as stat(2) of the whole path would, for a path in one piece
// or a record's two, in the held directory or another, and the error of a
// missing file names the whole path.
TEST(InstallPassTest, StatThroughTheHeldDirectoryAnswersAsStatDoes) {
  const std::string root = TempDir();
  std::filesystem::create_directories(root + "/a/b");
  for (const char* f : {"/a/one", "/a/two", "/a/b/three"}) WriteFile(root + f, f);
  const std::vector<std::string> paths = {
      root + "/a/one", root + "/a/two", root + "/a/b/three", root + "/a/one", root + "/a/b/../two",
      root + "/a/b",   root + "/a/b/.", root + "/a/./one",   "/",             root + "/a/b/",
  };
  InstallPass pass;
  for (const std::string& p : paths) {
    SCOPED_TRACE(p);
    struct stat want {};
    ASSERT_EQ(::stat(p.c_str(), &want), 0);
    ArtifactPtr record = makeArtifact(p);
    for (const FilePath& asked : {FilePath(p), record->FileName()}) {
      auto got = pass.Stat(common::OSFileSystem(), asked);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->st_ino, want.st_ino);
      EXPECT_EQ(got->st_dev, want.st_dev);
    }
  }
  for (const std::string& p : {root + "/a/missing", root + "/gone/missing", std::string("relative/missing")}) {
    auto got = pass.Stat(common::OSFileSystem(), makeArtifact(p)->FileName());
    ASSERT_FALSE(got) << p;
    EXPECT_EQ(got.error().Errno(), ENOENT);
    EXPECT_THAT(got.error().message(), HasSubstr(p));
  }
  std::filesystem::remove_all(root);
}

TEST_F(ApplyTest, NilRecordsAndUnknownMeta) {
  LogCapture logs;
  EXPECT_EQ(installArtifact(*am_, nullptr).message(), "invalid artifact: nil");
  EXPECT_EQ(removeArtifact(*am_, nullptr).message(), "invalid artifact: nil");
  EXPECT_EQ(logs.Count("installArtifact: received nil artifact"), 1u);
  EXPECT_EQ(logs.Count("removeArtifact: received nil artifact"), 1u);

  ArtifactPtr stray = makeArtifact(node_ + "/stray");
  stray->ID = 77;
  stray->ResourceID = 12;
  stray->Resource = makeResource(Resource{"text/plain", "0644", "", "", {}});
  EXPECT_EQ(installArtifact(*am_, stray.get()).message(), "failed matchig resource 12 meta information with content");
  EXPECT_FALSE(removeArtifact(*am_, stray.get()));  // a missing file is no error
}

// The agent's own files must not become writable by others once the first
// installation has set the file-creation mask to 0; installed artifacts
// keep exactly the modes of their records.
TEST_F(ApplyTest, BookkeepingFilesAreNotWritableByOthersOnceTheMaskIsZero) {
  const std::string open1 = node_ + "/shared/open.dat";
  ASSERT_FALSE(Apply(1, {{1, "s1", open1, "open\n", 1, "text/plain", "0666"}}));
  const mode_t mask = ::umask(0);
  EXPECT_EQ(mask, 0u);
  EXPECT_EQ(Perm(open1), 0666u);

  // A recovery reset makes the next apply a first one again: it creates the
  // startup flag too. The artifact list and services log are made anew.
  am_->SanitizeOnFailure();
  std::filesystem::remove(cfg_.Stage.ArtifactList);
  ASSERT_FALSE(Exists(cfg_.Services.LogFile));
  const std::string open2 = node_ + "/other/open2.dat";
  const std::string report = node_ + "/report.sh";
  const std::string files = cfg_.Stage.ChangesetAddPath + " " + cfg_.Stage.ChangesetRemovePath + " " +
                            cfg_.Stage.StartupFlagPath + " " + cfg_.Services.LogFile;
  base::Error err = Apply(2, {{1, "s1", open1, "open\n", 1, "text/plain", "0666"},
                              {2, "s2", open2, "open 2\n", 2, "text/plain", "0666"},
                              {3, "s3", report, "stat -c '%a %n' " + files + "\n", 3, kScriptContentType, "0700",
                               {{3, 3, relationRunOnCreate}}}});
  ASSERT_FALSE(err) << err.message();

  std::vector<std::string> out = Lines(Services());
  ASSERT_EQ(out.size(), 5u) << Services();
  EXPECT_EQ(out[1], "644 " + cfg_.Stage.ChangesetAddPath);
  EXPECT_EQ(out[2], "644 " + cfg_.Stage.ChangesetRemovePath);
  EXPECT_EQ(out[3], "644 " + cfg_.Stage.StartupFlagPath);
  EXPECT_EQ(out[4], "644 " + cfg_.Services.LogFile);
  EXPECT_EQ(Perm(cfg_.Services.LogFile), 0644u);
  EXPECT_EQ(Perm(cfg_.Stage.ArtifactList), 0644u);
  EXPECT_EQ(Perm(open1), 0666u);
  EXPECT_EQ(Perm(open2), 0666u);
  EXPECT_EQ(Perm(report), 0700u);
  EXPECT_EQ(Perm(node_ + "/other"), 0750u);
  for (const std::string& dir : {stage_ + "artifacts", stage_ + "contents"}) EXPECT_EQ(Perm(dir) & 022, 0u) << dir;
}

// Every step of an apply that touches the node's files, failed through the
// seam with the errors a node gives (a full disk, an I/O error, a refusal, a
// directory gone): the update ends with an error that names the operation
// and the path, every installed file holds one whole version of its
// content, and the next clean version converges.
TEST_F(ApplyTest, AFailingFileOperationEndsTheApplyAndTheNextVersionConverges) {
  using Op = common::FaultInjectingFileSystem::Op;
  const std::string a = node_ + "/etc/a.conf", b = node_ + "/etc/b.conf", gone = node_ + "/etc/gone.conf";
  // A new directory for c in every version, so that each one makes it.
  auto cAt = [&](int v) { return fmt::format("{}/opt/v{}/c.conf", node_, v); };
  auto version = [&](int v, bool withGone, bool withC) {
    std::vector<Art> arts = {{60, "a" + std::to_string(v), a, fmt::format("a{}\n", v), 30},
                             {61, "b" + std::to_string(v), b, fmt::format("b{}\n", v), 31}};
    if (withGone) arts.push_back({62, "g", gone, "gone\n", 32});
    if (withC) arts.push_back({63 + static_cast<uint64_t>(v), "c", cAt(v), fmt::format("c{}\n", v), 33});
    return arts;
  };
  struct Case {
    std::string name;
    std::function<void(common::FaultInjectingFileSystem&)> inject;
    std::string error;  // a part of the error; {} for the failing version's c
  };
  const std::string contents = stage_ + "contents/";
  const std::vector<Case> cases = {
      // Before anything is placed: what the apply is about to place.
      {"full disk", [](auto& f) { f.LimitSpace(0); },
       "write " + cfg_.Stage.ArtifactList + ".pending: no space left on device"},
      {"full disk while installing", [](auto& f) { f.Fail(Op::kCopy, ENOSPC, "/etc/a.conf"); },
       "write " + a + ": no space left on device"},
      {"full disk half way", [](auto& f) { f.LimitSpace(1); }, ": no space left on device"},
      // Its new file is made with a temporary name, or without a name when
      // it is copied ahead.
      {"replacement refused",
       [&](auto& f) {
         f.Fail(Op::kCreate, EACCES, "/etc/.b.conf");
         f.Fail(Op::kOpenUnnamed, EACCES, b);
       },
       "open " + b + ": permission denied"},
      {"new file refused", [](auto& f) { f.Fail(Op::kOpenUnnamed, EACCES, "/opt/v"); }, "open {}: permission denied"},
      {"flush fails", [](auto& f) { f.Fail(Op::kSync, EIO, "/etc/b.conf"); }, "sync " + b + ": input/output error"},
      {"rename fails", [](auto& f) { f.Fail(Op::kRename, EIO, "/etc/a.conf"); },
       "rename " + a + ": input/output error"},
      {"directory refused", [](auto& f) { f.Fail(Op::kMakeDir, EACCES, "/opt/v"); },
       "failed creating directory {}"},
      {"directory vanished", [](auto& f) { f.Fail(Op::kLink, ENOENT, "/opt/v"); },
       "link {}: no such file or directory"},
      {"stage file vanished", [&](auto& f) { f.Fail(Op::kOpen, ENOENT, contents + "61_"); },
       "decode artifact 61 failed: open " + contents + "61_b"},
      {"stage record unreadable", [&](auto& f) { f.Fail(Op::kRead, EIO, stage_ + "artifacts/61_"); },
       "decode artifact 61 failed: read " + stage_ + "artifacts/61_b"},
      {"stage content unreadable", [&](auto& f) { f.Fail(Op::kRead, EIO, contents + "61_"); },
       "read " + contents + "61_b"},
      {"stage file state unreadable", [&](auto& f) { f.Fail(Op::kStat, EIO, contents + "61_"); },
       "decode artifact 61 failed: stat " + contents + "61_b"},
      {"installed file unreadable", [](auto& f) { f.Fail(Op::kStat, EIO, "/etc/b.conf"); },
       "error getting file stat " + b},
      {"removal refused", [](auto& f) { f.Fail(Op::kRemoveAt, EACCES, "/etc/gone.conf"); },
       "unlinkat " + gone + ": permission denied"},
  };
  int v = 0;
  for (const Case& fault : cases) {
    SCOPED_TRACE(fault.name);
    // A clean version first, then one that changes a and b, removes one
    // file and adds one in a new directory, applied with the fault.
    ++v;
    ASSERT_FALSE(Apply(v, version(v, true, false)));
    ++v;
    const std::vector<Art> failing = version(v, false, true);
    for (const Art& art : failing) {
      conn_->Put(art.id, RecordJSON(art), art.content);
      ASSERT_FALSE(am_->AddArtifact(v, art.id, art.sig, "", "", ""));
    }
    ASSERT_FALSE(am_->FetchArtifacts(base::Background(), v));
    fault.inject(faults_);
    base::Error err = ApplyResources(*am_, base::Background(), v);
    faults_.Heal();
    ASSERT_TRUE(err) << "the apply succeeded";
    std::string want = fault.error;
    if (want.find("{}") != std::string::npos) {
      want = want.find("directory {}") != std::string::npos
                 ? fmt::format(fmt::runtime(want), std::filesystem::path(cAt(v)).parent_path().string())
                 : fmt::format(fmt::runtime(want), cAt(v));
    }
    // The path and operation are named by the error or a cause it wraps
    // (a message of its own, such as the hash's, keeps its text).
    std::string chain = err.message();
    for (base::Error c = err.Unwrap(); c; c = c.Unwrap()) chain += " | " + c.message();
    EXPECT_THAT(chain, HasSubstr(want));
    for (const auto& [path, was, now] : {std::tuple{a, v - 1, v}, std::tuple{b, v - 1, v}}) {
      const std::string got = ReadFile(path);
      const std::string name = path == a ? "a" : "b";
      EXPECT_TRUE(got == fmt::format("{}{}\n", name, was) || got == fmt::format("{}{}\n", name, now))
          << path << " holds " << got;
    }
    if (Exists(cAt(v))) {
      EXPECT_EQ(ReadFile(cAt(v)), fmt::format("c{}\n", v));
    }
    am_->SanitizeOnFailure();

    // The next clean version: the node holds exactly it.
    ++v;
    ASSERT_FALSE(Apply(v, version(v, false, true))) << "after " << fault.name;
    std::set<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(node_)) {
      if (e.is_regular_file()) files.insert(e.path().string());
    }
    EXPECT_EQ(files, (std::set<std::string>{a, b, cAt(v)}));
    EXPECT_EQ(ReadFile(a), fmt::format("a{}\n", v));
    EXPECT_EQ(ReadFile(b), fmt::format("b{}\n", v));
    EXPECT_EQ(ReadFile(cAt(v)), fmt::format("c{}\n", v));
    EXPECT_EQ(Perm(cAt(v)), 0644u);
  }
}

// The plan built before an apply is what the apply then does, file by file
// and in order, over the kinds of change one version can bring; each case
// also names the steps it expects, so a plan and an apply that agree on
// something wrong fail too. Paths are relative to the node's root.
TEST_F(ApplyTest, ThePlanIsWhatTheApplyThenDoes) {
  const std::string n = node_;
  struct Case {
    std::string name;
    std::vector<Art> v1, v2;
    std::vector<std::string> steps;  // "<action> <artifact> [<change>] <path>"
    bool changes = true;
  };
  const std::vector<Case> cases = {
      {"new artifact",
       {{1, "a", n + "/p/1", "1\n", 1}},
       {{1, "a", n + "/p/1", "1\n", 1}, {2, "a", n + "/p/2", "2\n", 2}},
       {"install 1 unchanged /p/1", "install 2 new /p/2"}},
      {"nothing changes", {{1, "a", n + "/p/1", "1\n", 1}}, {{1, "a", n + "/p/1", "1\n", 1}},
       {"install 1 unchanged /p/1"}, false},
      {"removed resource",
       {{1, "a", n + "/p/1", "1\n", 1}, {2, "a", n + "/p/2", "2\n", 2}},
       {{1, "a", n + "/p/1", "1\n", 1}},
       {"remove 2 /p/2", "install 1 unchanged /p/1"}},
      {"changed content", {{1, "a", n + "/p/1", "one\n", 1}}, {{1, "b", n + "/p/1", "uno\n", 1}},
       {"install 1 changed /p/1"}},
      {"moved to a new path", {{40, "a", n + "/old/app.conf", "x\n", 13}},
       {{40, "b", n + "/new/app.conf", "x\n", 13}},
       {"install 40 changed /new/app.conf", "remove 40 /old/app.conf"}},
      {"artifact set of a resource changed",
       {{1, "a", n + "/p/1", "1\n", 1}, {2, "a", n + "/p/2", "2\n", 1}},
       {{1, "a", n + "/p/1", "1\n", 1}, {3, "a", n + "/p/3", "3\n", 1}},
       {"remove 2 /p/2", "install 1 unchanged /p/1", "install 3 new /p/3"}},
      {"reordered by dependencies",
       {{9, "a", n + "/p/9", "9\n", 9}},
       {{1, "a", n + "/p/1", "1\n", 1, "text/plain", "0644", {{1, 2, relationInstallBefore}}},
        {2, "a", n + "/p/2", "2\n", 2},
        {9, "a", n + "/p/9", "9\n", 9}},
       {"install 2 new /p/2", "install 1 new /p/1", "install 9 unchanged /p/9"}},
      {"run on create",
       {{1, "a", n + "/p/1", "1\n", 1}},
       {{2, "a", n + "/p/2", "2\n", 2, "text/plain", "0644", {{2, 3, relationRunOnCreate}}},
        {3, "a", n + "/bin/setup.sh", "true\n", 3, kScriptContentType, "0755"}},
       {"remove 1 /p/1", "install 2 new /p/2", "install 3 new /bin/setup.sh", "execute 3 /bin/setup.sh"}},
      {"path taken over by another resource",
       {{1, "a", n + "/p/x", "one\n", 1}, {5, "a", n + "/p/5", "5\n", 5}},
       {{2, "a", n + "/p/x", "two\n", 2}, {5, "a", n + "/p/5", "5\n", 5}},
       {"install 2 new /p/x", "install 5 unchanged /p/5"}},
      {"uninstall script run on remove",
       {{21, "a", n + "/opt/data", "d\n", 11, "text/plain", "0644", {{11, 10, relationRunOnRemove}}},
        {20, "a", n + "/opt/hook.sh", "true\n", 10, kScriptContentType, "0755"}},
       {{30, "a", n + "/opt/other", "o\n", 12}},
       {"remove 21 /opt/data", "install 30 new /opt/other", "execute 20 /opt/hook.sh", "remove 20 /opt/hook.sh"}},
  };
  auto text = [&](const ApplyStep& s) {
    std::string out = std::string(stepActionName(s.action)) + " " + std::to_string(s.artifact);
    if (s.action == StepAction::install) out += " " + std::string(installChangeName(s.change));
    return out + " " + (s.path.starts_with(n) ? s.path.substr(n.size()) : s.path);
  };
  uint64_t version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    std::filesystem::remove_all(node_);
    am_->SanitizeOnFailure();
    ASSERT_FALSE(Apply(++version, c.v1));
    for (const Art& a : c.v2) {
      conn_->Put(a.id, RecordJSON(a), a.content);
      ASSERT_FALSE(am_->AddArtifact(version + 1, a.id, a.sig, "", "", ""));
    }
    ++version;
    ASSERT_FALSE(am_->FetchArtifacts(base::Background(), version));
    base::Result<ApplyPlan> plan = BuildApplyPlan(*am_, version);
    ASSERT_TRUE(plan) << plan.error().message();
    std::vector<std::string> planned;
    for (const ApplyStep& s : plan->steps) planned.push_back(text(s));
    EXPECT_EQ(planned, c.steps);
    EXPECT_EQ(plan->changes(), c.changes);

    std::vector<ApplyStep> done;
    base::Error err = ApplyPlanned(*am_, base::Background(), *plan, [&](const ApplyStep& s) { done.push_back(s); });
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(done, plan->steps);
    am_->Sanitize();
    for (const Art& a : c.v2) EXPECT_EQ(ReadFile(a.path), a.content) << a.path;
  }
}

// A plan whose target is dropped unapplied (a deferred version replaced by
// a newer one) leaves the current resources as they were: the newer
// version still runs the removal scripts the dropped one would have run.
TEST_F(ApplyTest, ADroppedPlanLeavesTheNextPlanAsIfItHadNeverBeenMade) {
  const std::string hook = node_ + "/opt/hook.sh", data = node_ + "/opt/data", ran = node_ + "/ran";
  const std::vector<Art> v1 = {
      {21, "a", data, "d\n", 11, "text/plain", "0644", {{11, 10, relationRunOnRemove}}},
      {20, "a", hook, "echo ran >> " + ran + "\n", 10, kScriptContentType, "0755"},
  };
  ASSERT_FALSE(Apply(1, v1));
  const Art other{30, "a", node_ + "/opt/other", "o\n", 12};
  conn_->Put(other.id, RecordJSON(other), other.content);
  ASSERT_FALSE(am_->AddArtifact(2, other.id, other.sig, "", "", ""));
  ASSERT_FALSE(am_->FetchArtifacts(base::Background(), 2));
  base::Result<ApplyPlan> dropped = BuildApplyPlan(*am_, 2);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->executes, 1u);
  DropApplyPlan(*am_, *dropped);
  am_->SanitizeFetchArtifactsFailed();

  ASSERT_FALSE(am_->AddArtifact(3, other.id, other.sig, "", "", ""));
  ASSERT_FALSE(am_->FetchArtifacts(base::Background(), 3));
  base::Result<ApplyPlan> plan = BuildApplyPlan(*am_, 3);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->steps, dropped->steps);
  ASSERT_FALSE(ApplyPlanned(*am_, base::Background(), *plan));
  EXPECT_EQ(ReadFile(ran), "ran\n");
  EXPECT_FALSE(Exists(data));
  EXPECT_FALSE(Exists(hook));
}

// A version dropped unapplied marks nothing of the current version for the
// next one: what it would have removed, and the next version keeps (a file
// that moved, one whose content changed, one that stays as it is), is
// planned, applied and listed in the changeset files as if the dropped
// version had never come.
TEST_F(ApplyTest, WhatADroppedVersionWouldHaveRemovedIsKeptByTheNextOne) {
  const std::string n = node_;
  const std::vector<Art> v1 = {{1, "a", n + "/p/1", "1\n", 1}, {2, "a", n + "/p/2", "2\n", 1},
                               {3, "a", n + "/p/3", "3\n", 2}, {4, "a", n + "/p/4", "4\n", 3}};
  // Drops artifacts 2 to 4 and resources 2 and 3.
  const std::vector<Art> v2 = {{1, "a", n + "/p/1", "1\n", 1}};
  const std::vector<Art> v3 = {{1, "a", n + "/p/1", "1\n", 1}, {2, "b", n + "/q/2", "two\n", 1},
                               {3, "b", n + "/p/3", "three\n", 2}, {4, "a", n + "/p/4", "4\n", 3}};
  auto stage = [&](uint64_t version, const std::vector<Art>& arts) {
    for (const Art& a : arts) {
      conn_->Put(a.id, RecordJSON(a), a.content);
      ASSERT_FALSE(am_->AddArtifact(version, a.id, a.sig, "", "", ""));
    }
    ASSERT_FALSE(am_->FetchArtifacts(base::Background(), version));
  };
  struct Outcome {
    std::vector<ApplyStep> planned, done;
    std::string removeList;  // the changeset remove file during the apply
  };
  auto run = [&](bool dropFirst) {
    Outcome o;
    Restart();
    std::filesystem::remove_all(node_);
    am_->SanitizeOnFailure();
    EXPECT_FALSE(Apply(1, v1));
    if (dropFirst) {
      stage(2, v2);
      base::Result<ApplyPlan> dropped = BuildApplyPlan(*am_, 2);
      EXPECT_TRUE(dropped);
      if (dropped) DropApplyPlan(*am_, *dropped);
      am_->SanitizeFetchArtifactsFailed();
    }
    stage(3, v3);
    base::Result<ApplyPlan> plan = BuildApplyPlan(*am_, 3);
    EXPECT_TRUE(plan) << plan.error().message();
    if (!plan) return o;
    o.planned = plan->steps;
    base::Error err = ApplyPlanned(*am_, base::Background(), *plan, [&](const ApplyStep& s) {
      if (o.done.empty()) o.removeList = ReadFile(cfg_.Stage.ChangesetRemovePath);
      o.done.push_back(s);
    });
    EXPECT_FALSE(err) << err.message();
    am_->Sanitize();
    for (const Art& a : v3) EXPECT_EQ(ReadFile(a.path), a.content) << a.path;
    EXPECT_FALSE(Exists(n + "/p/2"));
    return o;
  };
  const Outcome direct = run(false);
  const Outcome afterDrop = run(true);
  EXPECT_EQ(afterDrop.planned, direct.planned);
  EXPECT_EQ(afterDrop.done, afterDrop.planned);
  EXPECT_EQ(afterDrop.removeList, direct.removeList);
  EXPECT_THAT(afterDrop.removeList, Not(HasSubstr("/p/3")));
  EXPECT_THAT(afterDrop.removeList, Not(HasSubstr("/p/4")));
}
// The plan's JSON, as `varnok plan --json` passes it on: every member, and
// paths that need escaping or are not UTF-8 kept readable.
TEST(PlanDocumentTest, MembersAndEscapedPaths) {
  ApplyPlan plan;
  plan.version = 8;
  plan.add(ApplyStep{StepAction::remove, 4, 5, {}, InstallChange::none}, FilePath("/opt/a \"b\"\\c"));
  plan.add(ApplyStep{StepAction::install, 1, 2, {}, InstallChange::unchanged}, FilePath("/etc/\xff\n.conf"));
  plan.add(ApplyStep{StepAction::install, 1, 3, {}, InstallChange::fresh}, FilePath("/etc/new"));
  plan.add(ApplyStep{StepAction::execute, 6, 7, {}, InstallChange::none}, FilePath("/bin/run.sh"));
  plan.omitted = 2;
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(PlanDocument(plan), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << PlanDocument(plan);
  const nlohmann::ordered_json want = nlohmann::ordered_json::parse(R"({
    "version": 8, "changes": true,
    "summary": {"remove": 1, "install": {"new": 1, "changed": 0, "unchanged": 1}, "execute": 1},
    "steps": [
      {"action": "remove", "resource": 4, "artifact": 5, "path": "/opt/a \"b\"\\c"},
      {"action": "install", "resource": 1, "artifact": 2, "path": "/etc/\ufffd\n.conf", "change": "unchanged"},
      {"action": "install", "resource": 1, "artifact": 3, "path": "/etc/new", "change": "new"},
      {"action": "execute", "resource": 6, "artifact": 7, "path": "/bin/run.sh"}],
    "steps_omitted": 2})");
  EXPECT_EQ(doc, want);
  EXPECT_EQ(doc.dump(), want.dump());  // the members in this order

  // No step at all.
  const nlohmann::ordered_json empty = nlohmann::ordered_json::parse(PlanDocument(ApplyPlan{}), nullptr, false);
  ASSERT_TRUE(empty.is_object());
  EXPECT_EQ(empty["changes"], false);
  EXPECT_TRUE(empty["steps"].is_array() && empty["steps"].empty());
}

// The update task works while the other threads of the agent do what they
// do: the drift watcher checks and marks the installed files (its passes
// overlap the apply here, which the update task otherwise avoids by
// stopping it), the status and metrics readers read the download
// components and the published snapshot, and a newer version replaces the
// one being downloaded before it is applied. Run under ThreadSanitizer.
TEST_F(ApplyTest, AnUpdateReplacedByANewerOneWhileTheWatcherAndTheReadersRun) {
  constexpr uint64_t kFiles = 12;
  constexpr uint64_t kVersions = 12;
  auto version = [&](uint64_t v) {
    std::vector<Art> arts;
    for (uint64_t id = 1; id <= kFiles; ++id) {
      // The odd files change with every version, the even ones never.
      const std::string tag = id % 2 ? std::to_string(v) : "0";
      arts.push_back({id, "s" + tag + "-" + std::to_string(id), node_ + "/f" + std::to_string(id) + ".txt",
                      "content " + tag, id % 3 + 1});
    }
    return arts;
  };
  ASSERT_FALSE(Apply(1, version(1)));
  ASSERT_FALSE(am_->StartWatcher());

  std::atomic<bool> done{false};
  std::atomic<bool> drifting{true};
  std::atomic<uint64_t> reads{0};
  // The watcher's alarm, on the manager's clock: a pass at every step. It
  // runs until the updates end (bounded by wall time, not by a count: the
  // download's pauses wait on this clock too, and a slow build can outlast
  // any count).
  std::thread alarm([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!done.load() && std::chrono::steady_clock::now() < until) {
      clock_.Advance(base::Seconds(60));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Files changed behind the agent's back: drift for the watcher to mark.
  std::thread drifter([&] {
    for (int i = 0; i < 100000 && drifting.load(); ++i) {
      std::error_code ec;
      const std::string path = node_ + "/f" + std::to_string(i % kFiles + 1) + ".txt";
      if (i % 5 == 0) {
        std::filesystem::remove(path, ec);
      } else {
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now(), ec);
      }
      std::this_thread::yield();
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < 100000 && !done.load(); ++i) {
      (void)am_->rateLimiter().GetCurrentRate();
      (void)am_->rateLimiter().GetMetrics();
      (void)am_->breaker().GetState();
      (void)am_->connectionHealth().GetMetrics();
      (void)am_->ignoredPathCount();
      (void)am_->WatcherChannel()->TryRecv();  // the watcher's request, taken
      InstalledSnapshotPtr snap = am_->installed();
      for (const auto& [id, file] : snap->files) EXPECT_EQ(file.record->ID, id);
      reads.fetch_add(1);
      std::this_thread::yield();
    }
  });

  // The threads end with the test, whatever it ends in.
  struct JoinAll {
    std::atomic<bool>& done;
    std::vector<std::thread*> threads;
    ~JoinAll() {
      done.store(true);
      for (std::thread* t : threads) t->join();
    }
  };
  std::optional<JoinAll> joined;
  joined.emplace(done, std::vector<std::thread*>{&alarm, &drifter, &reader});

  // A file removed behind the install's back fails that apply (errors are
  // values); the coordinator's recovery then starts from nothing.
  uint64_t failures = 0;
  auto applied = [&](base::Error err) {
    if (!err) return;
    ++failures;
    am_->SanitizeOnFailure();
  };
  for (uint64_t v = 2; v + 1 <= kVersions; v += 2) {
    SCOPED_TRACE(v);
    // Version v is built and downloaded; v + 1 arrives before its apply.
    am_->SetTargetVersionBase();
    for (const Art& a : version(v)) {
      conn_->Put(a.id, RecordJSON(a), a.content);
      ASSERT_FALSE(am_->AddArtifact(v, a.id, a.sig, "", "", ""));
    }
    ASSERT_FALSE(am_->FetchArtifacts(base::Background(), v));
    am_->SanitizeFetchArtifactsFailed();
    am_->SetTargetVersionBase();
    applied(Apply(v + 1, version(v + 1)));
    if (v % 4 == 0 && am_->state().currentVersion() == v + 1) {
      // The watcher's request answered as the coordinator does.
      am_->SanitizeReapply();
      ASSERT_FALSE(am_->FetchArtifacts(base::Background(), v + 1));
      base::Error err = ApplyResources(*am_, base::Background(), v + 1);
      if (!err) am_->Sanitize();
      applied(std::move(err));
    }
  }
  RecordProperty("failedApplies", static_cast<int>(failures));

  // Left alone, the node takes the next version whole (the clock still
  // runs: the pacing components wait on it).
  drifting.store(false);
  drifter.join();
  std::erase(joined->threads, &drifter);
  am_->SetTargetVersionBase();
  ASSERT_FALSE(Apply(kVersions + 1, version(kVersions + 1)));
  joined.reset();
  ASSERT_FALSE(am_->StopWatcher());
  EXPECT_GT(reads.load(), 0u);
  EXPECT_EQ(am_->state().currentVersion(), kVersions + 1);
  for (const Art& a : version(kVersions + 1)) {
    if (a.id % 2 == 0) continue;  // unchanged since version 1: drift stays until the watcher sees it
    SCOPED_TRACE(a.path);
    EXPECT_EQ(ReadFile(a.path), a.content);
  }
}

// The files of an install phase are copied a few ahead of the one put in
// place; with helpers, with fewer than asked, or with none (threads that
// cannot be made), an apply ends as one that installs a file at a time: the
// same error, the same files in place (those before the failing one new,
// the rest as they were), nothing copied ahead left beside them, and the
// next clean version converges.
TEST_F(ApplyTest, FilesCopiedAheadEndAsOneAtATime) {
  constexpr int kFiles = 40, kFailing = 23;
  const std::string dir = node_ + "/srv";
  auto pathOf = [&](int i) { return fmt::format("{}/f{:02d}.conf", dir, i); };
  auto version = [&](int v) {
    std::vector<Art> arts;
    for (int i = 0; i < kFiles; ++i) {
      arts.push_back({static_cast<uint64_t>(100 + i), fmt::format("s{}_{}", v, i), pathOf(i),
                      fmt::format("file {} of version {}\n", i, v), static_cast<uint64_t>(500 + i)});
    }
    return arts;
  };
  // What the node's directory holds: every name (also hidden ones) and
  // its content.
  auto listing = [&] {
    std::map<std::string, std::string> out;
    if (!Exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out[e.path().string()] = ReadFile(e.path());
    return out;
  };
  struct Outcome {
    std::string error;
    std::map<std::string, std::string> files;
  };
  // Applies version `v` with the copy of file kFailing failing (when
  // `fault`), `threads` helper threads allowed (-1: any).
  auto run = [&](int v, bool fault, int threads) {
    const std::vector<Art> arts = version(v);
    for (const Art& art : arts) {
      conn_->Put(art.id, RecordJSON(art), art.content);
      EXPECT_FALSE(am_->AddArtifact(v, art.id, art.sig, "", "", ""));
    }
    EXPECT_FALSE(am_->FetchArtifacts(base::Background(), v));
    if (fault) faults_.Fail(common::FaultInjectingFileSystem::Op::kCopy, ENOSPC, fmt::format("f{:02d}.conf", kFailing));
    threadsLeft_ = threads;
    refuseThreads_ = threads >= 0;
    started_ = 0;
    copies_.aside = 0;
    base::Error err = ApplyResources(*am_, base::Background(), v);
    refuseThreads_ = false;
    faults_.Heal();
    if (!err) {
      am_->Sanitize();
    } else {
      am_->SanitizeOnFailure();
    }
    return Outcome{err ? err.message() : std::string(), listing()};
  };
  struct Case {
    std::string name;
    bool firstApply;  // the failing version is the first (new files), else an update
    bool fault;
  };
  const Case cases[] = {
      {"first apply", true, false},
      {"first apply, a copy fails", true, true},
      {"update", false, false},
      {"update, a copy fails", false, true},
  };
  for (const Case& c : cases) {
    std::optional<Outcome> serial;
    for (int threads : {0, 1, -1}) {
      SCOPED_TRACE(fmt::format("{}, helper threads allowed: {}", c.name, threads));
      std::filesystem::remove_all(node_);
      std::filesystem::remove_all(stage_);
      std::filesystem::create_directories(stage_);
      Restart();
      int v = 1;
      if (!c.firstApply) {
        ASSERT_EQ(run(v++, false, -1).error, "");
      }
      const Outcome got = run(v, c.fault, threads);
      if (threads != 0) {
        // Most files are copied ahead, also in the directory the version
        // makes (the ones past a failure are copied at their turn).
        EXPECT_GT(started_.load(), 0);
        EXPECT_GE(copies_.aside.load(), c.fault ? kFailing / 2 : kFiles / 2);
      } else {
        EXPECT_EQ(copies_.aside.load(), 0);
      }
      if (!serial) {
        serial = got;
        // One at a time: the files before the failing one are new, the
        // rest as they were.
        EXPECT_EQ(got.error.empty(), !c.fault) << got.error;
        EXPECT_EQ(got.files.size(), c.fault && c.firstApply ? size_t{kFailing} : size_t{kFiles});
        for (int i = 0; i < kFiles; ++i) {
          auto f = got.files.find(pathOf(i));
          if (c.fault && i >= kFailing) {
            if (c.firstApply) {
              EXPECT_EQ(f, got.files.end()) << pathOf(i);
            } else {
              ASSERT_NE(f, got.files.end()) << pathOf(i);
              EXPECT_EQ(f->second, fmt::format("file {} of version {}\n", i, v - 1));
            }
          } else {
            ASSERT_NE(f, got.files.end()) << pathOf(i);
            EXPECT_EQ(f->second, fmt::format("file {} of version {}\n", i, v));
          }
        }
        if (c.fault) {
          EXPECT_THAT(got.error, HasSubstr("write " + pathOf(kFailing) + ": no space left on device"));
        }
      } else {
        EXPECT_EQ(got.error, serial->error);
        EXPECT_EQ(got.files, serial->files);
      }
      // The next clean version converges.
      ++v;
      ASSERT_EQ(run(v, false, -1).error, "");
      const auto after = listing();
      ASSERT_EQ(after.size(), size_t{kFiles});
      for (int i = 0; i < kFiles; ++i) EXPECT_EQ(after.at(pathOf(i)), fmt::format("file {} of version {}\n", i, v));
    }
  }
}

// An unchanged version with helpers started: untouched files stay (same
// inode), a written one and a removed one are copied again.
TEST_F(ApplyTest, UnchangedFilesStayAndOnlyTouchedOnesAreCopied) {
  constexpr int kFiles = 30;
  std::vector<Art> arts;
  for (int i = 0; i < kFiles; ++i) {
    arts.push_back({static_cast<uint64_t>(200 + i), fmt::format("u{}", i), fmt::format("{}/u/f{:02d}", node_, i),
                    fmt::format("u {}\n", i), static_cast<uint64_t>(700 + i)});
  }
  ASSERT_FALSE(Apply(1, arts));
  auto inodeOf = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  std::vector<ino_t> inodes;
  for (const Art& a : arts) inodes.push_back(inodeOf(a.path));
  WriteFile(arts[7].path, "changed\n");
  std::filesystem::remove(arts[19].path);
  started_ = 0;
  ASSERT_FALSE(Apply(2, arts));
  EXPECT_GT(started_.load(), 0);
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(arts[i].path);
    EXPECT_EQ(ReadFile(arts[i].path), arts[i].content);
    if (i == 7) {
      EXPECT_NE(inodeOf(arts[i].path), inodes[i]);
    } else if (i != 19) {  // a file made again may get the inode number freed
      EXPECT_EQ(inodeOf(arts[i].path), inodes[i]);
    }
  }
}

// What an agent killed while files are copied ahead leaves in their
// directory: looked at just before the third file is put in place, once
// most of the others are copied. Nothing but the files themselves: copies
// not yet in place have no name (the kernel frees them with the process).
TEST_F(ApplyTest, CopiesAheadHaveNoNameUntilTheirTurn) {
  constexpr int kFiles = 40;
  const std::string dir = node_ + "/srv";
  auto version = [&](int v) {
    std::vector<Art> arts;
    for (int i = 0; i < kFiles; ++i) {
      arts.push_back({static_cast<uint64_t>(300 + i), fmt::format("k{}_{}", v, i), fmt::format("{}/f{:02d}.conf", dir, i),
                      fmt::format("file {} of version {}\n", i, v), static_cast<uint64_t>(800 + i)});
    }
    return arts;
  };
  for (bool update : {false, true}) {
    SCOPED_TRACE(update ? "update" : "first apply");
    std::filesystem::remove_all(node_);
    int v = 1;
    if (update) {
      ASSERT_FALSE(Apply(v++, version(1)));
    }
    std::vector<std::string> beside;
    bool looked = false;
    copies_.aside = 0;
    copies_.onMain = [&](std::string_view op, const std::string& path) {
      if (op != "place" || looked || path.find("/f02.conf") == std::string::npos) return;
      looked = true;
      EXPECT_TRUE(copies_.AwaitAside([&] { return copies_.aside.load() >= kFiles / 2; }));
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().filename().string().find(".varnok-") != std::string::npos) beside.push_back(e.path());
      }
    };
    base::Error err = Apply(v, version(v));
    copies_.onMain = nullptr;
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(looked);
    EXPECT_THAT(beside, ::testing::IsEmpty());
  }
}

// A local user swaps a directory of the version for a link to another
// place while its files are copied ahead: nothing is placed through the
// link, and the apply ends as one installing a file at a time does.
TEST_F(ApplyTest, ADirectorySwappedForALinkMeanwhileIsNotWrittenThrough) {
  constexpr int kFiles = 40;
  const std::string dir = node_ + "/srv", outside = root_ + "/outside";
  auto version = [&](int v) {
    std::vector<Art> arts;
    for (int i = 0; i < kFiles; ++i) {
      arts.push_back({static_cast<uint64_t>(400 + i), fmt::format("l{}_{}", v, i), fmt::format("{}/f{:02d}.conf", dir, i),
                      fmt::format("file {} of version {}\n", i, v), static_cast<uint64_t>(900 + i)});
    }
    return arts;
  };
  for (bool update : {false, true}) {
    std::optional<std::string> serial;
    for (int threads : {0, -1}) {
      SCOPED_TRACE(fmt::format("{}, helper threads allowed: {}", update ? "update" : "first apply", threads));
      std::filesystem::remove_all(node_);
      std::filesystem::remove_all(outside);
      std::filesystem::remove_all(stage_);
      std::filesystem::create_directories(stage_);
      std::filesystem::create_directories(outside);
      Restart();
      int v = 1;
      if (update) {
      ASSERT_FALSE(Apply(v++, version(1)));
    }
      bool swapped = false;
      copies_.aside = 0;
      // Once the sixth file is in place, the directory becomes a user's
      // link.
      copies_.onMain = [&](std::string_view op, const std::string& path) {
        if (op != "placed" || swapped || path != dir + "/f05.conf") return;
        swapped = true;
        if (threads != 0) {
          EXPECT_TRUE(copies_.AwaitAside([&] { return copies_.aside.load() >= kFiles / 2; }));
        }
        std::filesystem::rename(dir, dir + "-real");
        std::filesystem::create_directory_symlink(outside, dir);
        EXPECT_EQ(::lchown(dir.c_str(), 65534, 65534), 0);
      };
      const std::vector<Art> arts = version(v);
      for (const Art& art : arts) {
        conn_->Put(art.id, RecordJSON(art), art.content);
        ASSERT_FALSE(am_->AddArtifact(v, art.id, art.sig, "", "", ""));
      }
      ASSERT_FALSE(am_->FetchArtifacts(base::Background(), v));
      threadsLeft_ = threads;
      refuseThreads_ = threads >= 0;
      base::Error err = ApplyResources(*am_, base::Background(), v);
      refuseThreads_ = false;
      copies_.onMain = nullptr;
      EXPECT_TRUE(swapped);
      EXPECT_THAT(err.message(), HasSubstr("is a symbolic link of user 65534: not followed"));
      std::vector<std::string> through;
      for (const auto& e : std::filesystem::directory_iterator(outside)) through.push_back(e.path());
      EXPECT_THAT(through, ::testing::IsEmpty());
      if (!serial) {
        serial = err.message();
      } else {
        EXPECT_EQ(err.message(), *serial);
      }
    }
  }
}

// The node's directory on a small file system: the copies ahead fill it
// while a file is installed at its turn (one changed on the node since it
// was installed). The apply ends as one installing a file at a time does
// (here: it fits), with no temporary file left and the room given back.
TEST_F(ApplyTest, CopiesAheadThatFillTheDiskDoNotFailAFileThatFitsOnItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs the superuser";
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace here";
  }
  const std::string dir = node_ + "/small";
  std::filesystem::create_directories(dir);
  if (::mount("varnok-test", dir.c_str(), "tmpfs", 0, "size=1M,mode=0755") != 0) GTEST_SKIP() << "no tmpfs here";
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmountAtEnd{dir};
  auto freeBytes = [&] {
    struct statvfs vfs {};
    EXPECT_EQ(::statvfs(dir.c_str(), &vfs), 0);
    return static_cast<size_t>(vfs.f_bavail) * vfs.f_frsize;
  };
  constexpr int kFiles = 40;
  auto version = [&](int v) {
    std::vector<Art> arts;
    for (int i = 0; i < kFiles; ++i) {
      // The first file stays (80 KiB); the others grow from 4 to 16 KiB.
      const std::string content(v == 1 ? 4096 : 16384, static_cast<char>('a' + v));
      arts.push_back({static_cast<uint64_t>(500 + i), fmt::format("m{}_{}", i == 0 ? 1 : v, i),
                      fmt::format("{}/f{:02d}.bin", dir, i), i == 0 ? std::string(80 * 1024, 'b') : content,
                      static_cast<uint64_t>(1000 + i)});
    }
    return arts;
  };
  struct Outcome {
    std::string error;
    std::map<std::string, size_t> files;
    size_t free = 0;
  };
  std::optional<Outcome> serial;
  for (int threads : {0, -1}) {
    SCOPED_TRACE(fmt::format("helper threads allowed: {}", threads));
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(e.path());
    std::filesystem::remove_all(stage_);
    std::filesystem::create_directories(stage_);
    Restart();
    ASSERT_FALSE(Apply(1, version(1)));
    // Changed on the node: installed again at its turn.
    WriteFile(dir + "/f00.bin", "changed on the node\n");
    // Room for the version one file at a time (the first file again, 39 x
    // 12 KiB more, and one file's copy), not for all of its copies at once.
    const size_t room = 80 * 1024 + 39 * 12 * 1024 + 32 * 1024;
    ASSERT_GT(freeBytes(), room);
    WriteFile(dir + "/filler", std::string(freeBytes() - room, 'f'));
    // Its copy waits for the work on all the others, the first time.
    bool waited = false;
    copies_.asideDone = 0;
    copies_.onMain = [&](std::string_view op, const std::string& path) {
      if (op != "copy" || threads == 0 || waited || path.find("/f00.bin") == std::string::npos) return;
      waited = true;
      EXPECT_TRUE(copies_.AwaitAside([&] { return copies_.asideDone.load() >= kFiles - 1; }));
    };
    for (const Art& art : version(2)) {
      conn_->Put(art.id, RecordJSON(art), art.content);
      ASSERT_FALSE(am_->AddArtifact(2, art.id, art.sig, "", "", ""));
    }
    ASSERT_FALSE(am_->FetchArtifacts(base::Background(), 2));
    threadsLeft_ = threads;
    refuseThreads_ = threads >= 0;
    base::Error err = ApplyResources(*am_, base::Background(), 2);
    refuseThreads_ = false;
    if (!err) am_->Sanitize();
    copies_.onMain = nullptr;
    Outcome got{err ? err.message() : std::string(), {}, freeBytes()};
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      got.files[e.path().filename().string()] = std::filesystem::file_size(e.path());
    }
    if (!serial) {
      EXPECT_EQ(got.error, "");
      serial = got;
    } else {
      EXPECT_EQ(got.error, serial->error);
      EXPECT_EQ(got.files, serial->files);
      EXPECT_EQ(got.free, serial->free);
    }
  }
}

}  // namespace
}  // namespace varnok::artifactmanager
