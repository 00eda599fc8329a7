// Drift watcher: real installed files in a temp dir, passes driven by a
// manual clock, the coordinator's side played by the test.

#include "drift/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/select.h"
#include "common/filesystem.h"
#include "testutil/am_test_util.h"
#include "testutil/version_builder.h"

namespace varnok::artifactmanager {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::LogCapture;

constexpr base::Duration kPeriod = base::Seconds(60);

base::WallTime MTime(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return base::WallTime{std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
}

// Moves the file's modification time one second on, as a touch would.
void Touch(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

using StatFn = std::function<base::Result<struct stat>(const std::string& path)>;

// The operating system's files, with the status queries of installed files
// (those Install makes) answered by a test.
class StatAnswering final : public common::FileSystemWrapper {
 public:
  explicit StatAnswering(StatFn fn) : FileSystemWrapper(common::OSFileSystem()), fn_(std::move(fn)) {}
  base::Result<struct stat> Stat(const std::string& path) override {
    return path.find("/installed/") != std::string::npos ? fn_(path) : target_.Stat(path);
  }

 private:
  StatFn fn_;
};

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::TempDir(); }
  void TearDown() override {
    watcher_.reset();
    am_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Builds the manager; `stat` empty: the operating system's.
  void Build(long workers, StatFn stat = {}) {
    Deps deps = testing::QuietDeps(clock_, &cfg_);
    if (stat) {
      files_ = std::make_unique<StatAnswering>(std::move(stat));
      deps.fileSystem = files_.get();
    }
    deps.driftRecorder = &passes_;
    am_ = New(std::make_shared<testing::FakeConn>(), dir_ + "/", "", kPeriod, workers, std::move(deps));
    // The watcher under test runs on a clock of its own, so that its alarm
    // is the only timer there; it works on the manager's maps and queues.
    watcher_ = std::make_unique<Watcher>(am_->driftView(), watchClock_, am_->watcherSettings());
  }

  // An installed artifact: the file, its record with the install time and
  // the rest of what the install step sees, and (unless `withMeta` is
  // false) its meta record in the current version.
  std::string Install(uint64_t id, bool withMeta = true) {
    std::string path = fmt::format("{}/installed/file{}", dir_, id);
    testing::WriteFile(path, fmt::format("content {}", id));
    ArtifactPtr a = makeArtifact(path);
    a->ID = id;
    installed_[id].record = a;
    if (withMeta) {
      EXPECT_FALSE(testing::AddToCurrent(am_->state(), {{id, "s"}}));
    }
    Reinstalled(id);
    return path;
  }
  // Records the file of `id` as it is now, as an install would, and
  // publishes the installed files.
  void Reinstalled(uint64_t id) {
    InstalledFile& f = installed_.at(id);
    const std::string path = f.record->FileName().str();
    f.record->InstallTime = f.installTime = MTime(path);
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    f.state = installedStateOf(st);
    auto snap = std::make_shared<InstalledSnapshot>();
    for (const auto& [i, file] : installed_) snap->files.add(i, file);
    snap->files.seal();
    am_->setInstalled(std::move(snap));
    am_->publishInstalled();
  }

  ArtifactMeta Meta(uint64_t id) { return *am_->state().currentMeta(id); }

  // Lets the alarm fire once the watcher waits on it.
  void FirePass() {
    ASSERT_TRUE(watchClock_.AwaitWaiters(1));
    watchClock_.Advance(kPeriod);
  }

  // Takes one re-application request (bounded wait).
  bool TakeRequest() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(20), base::RealClock());
    bool got = am_->WatcherChannel()->Recv(ctx).has_value();
    cancel();
    return got;
  }

  // True when the line for `message` was written once, at `level`.
  void ExpectLine(const std::string& level, const std::string& message) {
    SCOPED_TRACE(message);
    auto lines = log_.Messages(message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("{\"level\":\"" + level + "\""));
  }

  void ExpectNoDriftReported(long workers);

  // The passes as the operator's view receives them: checked, modified,
  // removed.
  struct Passes final : metrics::DriftRecorder {
    void DriftPass(int64_t checked, int64_t modified, int64_t removed) override {
      std::lock_guard lock(mu);
      seen.push_back({checked, modified, removed});
    }
    std::vector<std::vector<int64_t>> Seen() {
      std::lock_guard lock(mu);
      return seen;
    }
    std::mutex mu;
    std::vector<std::vector<int64_t>> seen;
  };

  LogCapture log_;
  Passes passes_;
  base::ManualClock clock_;       // the manager's components
  base::ManualClock watchClock_;  // the watcher's alarm
  config::Config cfg_;
  std::string dir_;
  std::unique_ptr<common::FileSystem> files_;  // outlives the manager
  std::unique_ptr<ArtifactManager> am_;
  std::map<uint64_t, InstalledFile> installed_;  // what Install has put in place
  std::unique_ptr<Watcher> watcher_;
};

TEST(WatcherShareSizes, SplitsAsDocumented) {
  struct Case {
    size_t n;
    long workers;
    std::vector<size_t> want;
  } cases[] = {
      {12, 5, {2, 2, 2, 2, 4}}, {3, 5, {1, 1, 1, 0, 0}}, {0, 3, {0, 0, 0}}, {10, 1, {10}},
      {10, 5, {2, 2, 2, 2, 2}}, {11, 3, {3, 3, 5}},       {5, 0, {}},        {5, -2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} artifacts, {} workers", c.n, c.workers));
    EXPECT_EQ(watcherShareSizes(c.n, c.workers), c.want);
  }
}

TEST_F(WatcherTest, ModifiedAndRemovedFilesAreMarkedAndOneRequestIsSent) {
  Build(2);
  std::string touched = Install(1);
  std::string removed = Install(2);
  Install(3);
  std::string alsoTouched = Install(4);
  Touch(touched);
  Touch(alsoTouched);
  std::filesystem::remove(removed);

  ASSERT_FALSE(watcher_->StartWatcher());
  FirePass();
  ASSERT_TRUE(TakeRequest());

  EXPECT_TRUE(Meta(1).wasModified());
  EXPECT_FALSE(Meta(1).wasRemoved());
  EXPECT_TRUE(Meta(2).wasRemoved());
  EXPECT_FALSE(Meta(2).wasModified());
  EXPECT_FALSE(Meta(3).wasModified() || Meta(3).wasRemoved());
  EXPECT_TRUE(Meta(4).wasModified());
  ExpectLine("info", "watcher: checked 4 artifacts, 3 drifted from manifest.");
  ExpectLine("warn", "watcher: artifacts drifted, requesting manifest reapplication");
  EXPECT_EQ(log_.Count("watcher: worker 1 - file " + removed + " has been removed") +
                log_.Count("watcher: worker 2 - file " + removed + " has been removed"),
            1u);

  // One request per pass: the manager re-arms and waits for the next one.
  ASSERT_TRUE(watchClock_.AwaitWaiters(1));
  EXPECT_FALSE(am_->WatcherChannel()->TryRecv().has_value());
  ASSERT_FALSE(watcher_->StopWatcher());
}

TEST_F(WatcherTest, EachPassIsReportedWithWhatItFound) {
  Build(2);
  std::string touched = Install(1);
  std::string removed = Install(2);
  Install(3);
  Touch(touched);
  std::filesystem::remove(removed);
  ASSERT_FALSE(watcher_->StartWatcher());
  FirePass();
  ASSERT_TRUE(TakeRequest());
  // Both files put back as installed: the next pass finds nothing.
  ASSERT_TRUE(watchClock_.AwaitWaiters(1));
  ASSERT_FALSE(watcher_->StopWatcher());
  testing::WriteFile(removed, "back");
  Reinstalled(1);
  Reinstalled(2);
  ASSERT_FALSE(watcher_->StartWatcher());
  FirePass();
  ASSERT_TRUE(watchClock_.AwaitWaiters(1));  // re-armed: the pass was reported
  EXPECT_EQ(passes_.Seen(), (std::vector<std::vector<int64_t>>{{3, 1, 1}, {3, 0, 0}}));
  ASSERT_FALSE(watcher_->StopWatcher());
}

TEST_F(WatcherTest, UnchangedTreeSendsNothingAndPassesFollowEachPeriod) {
  Build(3);
  for (uint64_t id = 1; id <= 5; ++id) Install(id);
  ASSERT_FALSE(watcher_->StartWatcher());

  FirePass();
  ASSERT_TRUE(log_.AwaitCount("watcher: checked 5 artifacts, 0 drifted from manifest.", 1));
  // The alarm is re-armed after the (absent) hand-over: had a request been
  // sent, the manager would still be waiting in it.
  ASSERT_TRUE(watchClock_.AwaitWaiters(1));
  EXPECT_FALSE(am_->WatcherChannel()->TryRecv().has_value());

  FirePass();
  ASSERT_TRUE(log_.AwaitCount("watcher: checked 5 artifacts, 0 drifted from manifest.", 2));
  ASSERT_TRUE(watchClock_.AwaitWaiters(1));
  EXPECT_FALSE(am_->WatcherChannel()->TryRecv().has_value());
  EXPECT_EQ(log_.Count("watcher: artifacts drifted, requesting manifest reapplication"), 0u);
  for (uint64_t id = 1; id <= 5; ++id) EXPECT_FALSE(Meta(id).wasModified() || Meta(id).wasRemoved());
  ASSERT_FALSE(watcher_->StopWatcher());
}

// Drift that leaves the modification time as it was: a rewrite with the
// old time put back, and a mode change. The change time shows both, and
// nobody can set it back.
TEST_F(WatcherTest, DriftWithTheModificationTimeRestoredIsFound) {
  Build(2);
  std::string rewritten = Install(1);
  std::string chmodded = Install(2);
  Install(3);
  struct stat st {};
  ASSERT_EQ(::stat(rewritten.c_str(), &st), 0);
  testing::WriteFile(rewritten, "CONTENT 1");  // same size
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, rewritten.c_str(), times, 0), 0);
  ASSERT_EQ(MTime(rewritten), installed_[1].installTime);
  ASSERT_EQ(::chmod(chmodded.c_str(), 0666), 0);
  ASSERT_EQ(MTime(chmodded), installed_[2].installTime);

  ASSERT_FALSE(watcher_->StartWatcher());
  FirePass();
  ASSERT_TRUE(TakeRequest());
  EXPECT_TRUE(Meta(1).wasModified());
  EXPECT_TRUE(Meta(2).wasModified());
  EXPECT_FALSE(Meta(3).wasModified() || Meta(3).wasRemoved());
  ExpectLine("info", "watcher: checked 3 artifacts, 2 drifted from manifest.");
  ASSERT_FALSE(watcher_->StopWatcher());
}

// A file dated after January 2038 is checked like any other (a 32-bit
// time_t makes its status query fail with EOVERFLOW instead).
TEST_F(WatcherTest, AFileDatedAfter2038IsChecked) {
  Build(1);
  std::string late = Install(1);
  std::string touched = Install(2);
  for (const std::string& p : {late, touched}) {
    struct timespec times[2] = {{static_cast<time_t>(2208988800), 0}, {static_cast<time_t>(2208988800), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  Reinstalled(1);
  Reinstalled(2);
  Touch(touched);
  ASSERT_FALSE(watcher_->StartWatcher());
  FirePass();
  ASSERT_TRUE(TakeRequest());
  EXPECT_FALSE(Meta(1).wasModified() || Meta(1).wasRemoved());
  EXPECT_TRUE(Meta(2).wasModified());
  EXPECT_EQ(log_.Count("watcher: error for worker 1"), 0u);
  ExpectLine("info", "watcher: checked 2 artifacts, 1 drifted from manifest.");
  ASSERT_FALSE(watcher_->StopWatcher());
}

TEST_F(WatcherTest, ExactLinesOfOnePass) {
  Build(1, [](const std::string& path) -> base::Result<struct stat> {
    if (path.ends_with("file3")) return base::Err(base::Error::Path("stat", path, EACCES));
    return common::OSFileSystem().Stat(path);
  });
  std::string modified = Install(1);
  std::string unknown = Install(2, /*withMeta=*/false);
  std::string denied = Install(3);
  Touch(modified);
  std::filesystem::remove(unknown);

  ASSERT_FALSE(watcher_->StartWatcher());
  FirePass();
  ASSERT_TRUE(TakeRequest());
  ASSERT_FALSE(watcher_->StopWatcher());
  ASSERT_TRUE(log_.AwaitCount("watcher: manager exiting", 1));

  ExpectLine("debug", "watcher: starting");
  ExpectLine("info", "watcher: started with period of 60 seconds using 1 workers");
  ExpectLine("info", "watcher: dispatching workers");
  ExpectLine("debug", "watcher: will check 3 artifacts");
  ExpectLine("debug", "starting worker with id 1");
  ExpectLine("debug", "worker 1: got 3 artifacts to check");
  ExpectLine("info", "watcher: dispatched 1 workers");
  ExpectLine("warn", "watcher: worker 1 - file " + modified + " has been modified");
  ExpectLine("warn", "watcher: worker 1 - file " + unknown + " has been removed");
  ExpectLine("error", "watcher: file " + unknown + " with artifact 2 not found in current version");
  ExpectLine("error", "watcher: error for worker 1");
  EXPECT_THAT(log_.Messages("watcher: error for worker 1")[0],
              HasSubstr("\"error\":\"stat " + denied + ": permission denied\""));
  ExpectLine("info", "watcher: workers finished");
  // The unknown artifact still counts as drifted; the unreadable one does not.
  ExpectLine("info", "watcher: checked 3 artifacts, 2 drifted from manifest.");
  ExpectLine("warn", "watcher: artifacts drifted, requesting manifest reapplication");
  ExpectLine("debug", "watcher: stopping");
  ExpectLine("info", "watcher: stopped");
  ExpectLine("debug", "watcher: manager exiting");
  EXPECT_TRUE(Meta(1).wasModified());
  EXPECT_FALSE(Meta(3).wasModified() || Meta(3).wasRemoved());
}

TEST_F(WatcherTest, StartTwiceAndStopTwice) {
  Build(5);
  ASSERT_FALSE(watcher_->StartWatcher());
  ASSERT_FALSE(watcher_->StartWatcher());
  EXPECT_EQ(log_.Count("watcher: already started, nothing to do"), 1u);
  EXPECT_EQ(log_.Count("watcher: started with period of 60 seconds using 5 workers"), 2u);
  // One manager, one alarm.
  EXPECT_EQ(watchClock_.Waiters(), 1u);

  ASSERT_FALSE(watcher_->StopWatcher());
  EXPECT_EQ(log_.Count("watcher: already stopped, nothing to do"), 0u);
  ASSERT_TRUE(log_.AwaitCount("watcher: manager exiting", 1));
  ASSERT_FALSE(watcher_->StopWatcher());
  EXPECT_EQ(log_.Count("watcher: already stopped, nothing to do"), 1u);
  EXPECT_EQ(log_.Count("watcher: stopped"), 2u);
  EXPECT_EQ(log_.Count("watcher: manager exiting"), 1u);
  EXPECT_EQ(watchClock_.Waiters(), 0u);
}

TEST_F(WatcherTest, PeriodIsWrittenInItsShortestForm) {
  am_ = New(std::make_shared<testing::FakeConn>(), dir_ + "/", "", base::Millis(1500), 2,
            testing::QuietDeps(clock_, &cfg_));
  ASSERT_FALSE(am_->StartWatcher());
  ExpectLine("info", "watcher: started with period of 1.5 seconds using 2 workers");
}

TEST_F(WatcherTest, StopDuringAPassEndsTheWorkersAndReportsNothing) {
  // Every file status blocks until the watcher's context ends, so both
  // workers are inside their first artifact when the stop comes.
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  std::atomic<bool> block{true};
  Build(2, [&](const std::string& path) -> base::Result<struct stat> {
    if (block.load()) {
      base::ContextPtr ctx = watcher_->Context();
      {
        std::lock_guard lock(mu);
        ++entered;
      }
      cv.notify_all();
      auto [limit, cancel] = base::WithTimeout(base::Background(), base::Seconds(20), base::RealClock());
      base::Select().Done(ctx).Done(limit).Wait();
      cancel();
    }
    return common::OSFileSystem().Stat(path);
  });
  std::vector<std::string> paths;
  for (uint64_t id = 1; id <= 4; ++id) paths.push_back(Install(id));
  for (const std::string& p : paths) Touch(p);

  ASSERT_FALSE(watcher_->StartWatcher());
  FirePass();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return entered == 2; }));
  }
  EXPECT_TRUE(watcher_->WorkersRunning());

  ASSERT_FALSE(watcher_->StopWatcher());
  // The pass has ended when the stop returns.
  EXPECT_FALSE(watcher_->WorkersRunning());
  EXPECT_EQ(log_.Count("worker 1 got preempted, context canceled"), 1u);
  EXPECT_EQ(log_.Count("worker 2 got preempted, context canceled"), 1u);
  ASSERT_TRUE(log_.AwaitCount("watcher: manager exiting", 1));
  EXPECT_FALSE(watcher_->ManagerRunning());
  EXPECT_EQ(log_.Count("watcher: checked 4 artifacts, 2 drifted from manifest."), 0u);
  EXPECT_EQ(log_.Messages("watcher: checked").size(), 0u);
  EXPECT_FALSE(am_->WatcherChannel()->TryRecv().has_value());
  // The artifact each worker had in hand was checked and stays marked.
  int marked = 0;
  for (uint64_t id = 1; id <= 4; ++id) marked += Meta(id).wasModified() ? 1 : 0;
  EXPECT_EQ(marked, 2);
  EXPECT_EQ(watchClock_.Waiters(), 0u);

  // Restart: the next pass comes one period later and reports again.
  block.store(false);
  ASSERT_FALSE(watcher_->StartWatcher());
  EXPECT_EQ(log_.Count("watcher: already started, nothing to do"), 0u);
  FirePass();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(20), base::RealClock());
  EXPECT_TRUE(watcher_->WatcherChannel()->Recv(ctx).has_value());
  cancel();
  EXPECT_EQ(log_.Count("watcher: checked 4 artifacts, 4 drifted from manifest."), 1u);
  ASSERT_FALSE(watcher_->StopWatcher());
}

// A stop waits for the running pass, but its caller can give the wait up:
// a file status stuck in the kernel (a hung network mount) must not hold
// the caller for ever. The watcher is stopped all the same, and the pass
// reports nothing once the status returns.
TEST_F(WatcherTest, AStopCanGiveUpWaitingForAStuckPass) {
  base::Chan<bool> inStat(1);
  base::Chan<bool> release(0);
  std::atomic<bool> first{true};
  Build(1, [&](const std::string& path) -> base::Result<struct stat> {
    if (first.exchange(false)) {
      inStat.TrySend(true);
      // Deaf to the watcher's context, like a stuck system call.
      auto [limit, cancel] = base::WithTimeout(base::Background(), base::Seconds(20), base::RealClock());
      release.Recv(limit);
      cancel();
    }
    return common::OSFileSystem().Stat(path);
  });
  Touch(Install(1));
  ASSERT_FALSE(watcher_->StartWatcher());
  FirePass();
  auto [limit, cancelLimit] = base::WithTimeout(base::Background(), base::Seconds(20), base::RealClock());
  ASSERT_TRUE(inStat.Recv(limit).has_value());

  auto [caller, giveUp] = base::WithCancel(base::Background());
  giveUp();
  base::Error err = watcher_->StopWatcher(caller);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "watcher: stop gave up waiting for the running check pass: context canceled");
  EXPECT_TRUE(watcher_->Context()->Ended());

  ASSERT_TRUE(release.Send(limit, true));
  ASSERT_FALSE(watcher_->StopWatcher());  // waits for the pass, now free to end
  EXPECT_FALSE(watcher_->WorkersRunning());
  ASSERT_TRUE(log_.AwaitCount("watcher: manager exiting", 1));
  cancelLimit();
  EXPECT_EQ(log_.Messages("watcher: checked").size(), 0u);
  EXPECT_FALSE(am_->WatcherChannel()->TryRecv().has_value());
}

// A pass that is checking while an apply replaces the current version works
// on the version it started with: it reads nothing the apply writes, and
// its findings are not put on the records of the new version.
TEST_F(WatcherTest, APassOverlappingAnApplyThatReplacesTheVersionLeavesTheNewVersionAlone) {
  base::Chan<bool> inStat(1);
  base::Chan<bool> release(0);
  std::atomic<bool> first{true};
  Build(1, [&](const std::string& path) -> base::Result<struct stat> {
    if (first.exchange(false)) {
      inStat.TrySend(true);
      auto [limit, cancel] = base::WithTimeout(base::Background(), base::Seconds(20), base::RealClock());
      release.Recv(limit);
      cancel();
    }
    return common::OSFileSystem().Stat(path);
  });
  const std::string old = Install(1);
  std::filesystem::remove(old);  // drifted: removed

  ASSERT_FALSE(watcher_->StartWatcher());
  FirePass();
  auto [limit, cancel] = base::WithTimeout(base::Background(), base::Seconds(20), base::RealClock());
  ASSERT_TRUE(inStat.Recv(limit).has_value());

  // The apply of the next version, on this thread, while the pass checks.
  const std::string next = dir_ + "/installed/next";
  testing::WriteFile(next, "next");
  ArtifactPtr record = makeArtifact(next);
  record->ID = 1;
  record->InstallTime = MTime(next);
  am_->state().dropTarget();
  ASSERT_FALSE(am_->state().addToTarget(2, 1, "s2"));
  am_->setInstalled(ArtifactMap{{1, record}});
  am_->Sanitize();

  ASSERT_TRUE(release.Send(limit, true));
  ASSERT_TRUE(log_.AwaitCount("watcher: workers finished", 1));
  cancel();
  ASSERT_FALSE(watcher_->StopWatcher());
  EXPECT_EQ(log_.Count("watcher: worker 1 - file " + old + " has been removed"), 1u);
  EXPECT_FALSE(Meta(1).wasRemoved());
  EXPECT_FALSE(Meta(1).wasModified());
  for (const std::string& line : log_.All()) EXPECT_THAT(line, Not(HasSubstr("not found in current version")));
  // The next pass checks the new version's file.
  EXPECT_EQ(am_->installed()->files.size(), 1u);
  ASSERT_TRUE(am_->installed()->files.contains(1));
  EXPECT_EQ(am_->installed()->files.find(1)->second.record->FileName(), next);
}

TEST_F(WatcherTest, StopWhileHandingOverThenRestartKeepsWatching) {
  Build(1);
  Touch(Install(1));
  ASSERT_FALSE(watcher_->StartWatcher());
  FirePass();
  ASSERT_TRUE(log_.AwaitCount("watcher: artifacts drifted, requesting manifest reapplication", 1));

  // The manager waits in the hand-over; no pass runs, so the stop returns
  // at once, and the restart gives the manager a fresh start.
  ASSERT_FALSE(watcher_->StopWatcher());
  ASSERT_FALSE(watcher_->StartWatcher());
  EXPECT_EQ(log_.Count("watcher: already started, nothing to do"), 0u);
  ASSERT_TRUE(TakeRequest());

  FirePass();
  ASSERT_TRUE(TakeRequest());
  EXPECT_EQ(log_.Count("watcher: dispatching workers"), 2u);
  EXPECT_EQ(log_.Count("watcher: checked 1 artifacts, 1 drifted from manifest."), 2u);
  ASSERT_FALSE(watcher_->StopWatcher());
  ASSERT_TRUE(log_.AwaitCount("watcher: manager exiting", 1));
}

TEST_F(WatcherTest, StopWhileHandingOverWithoutRestartEndsAfterTheRequestIsTaken) {
  Build(1);
  std::filesystem::remove(Install(1));
  ASSERT_FALSE(watcher_->StartWatcher());
  FirePass();
  ASSERT_TRUE(log_.AwaitCount("watcher: artifacts drifted, requesting manifest reapplication", 1));
  ASSERT_FALSE(watcher_->StopWatcher());
  // The request is still handed over; then the manager leaves.
  ASSERT_TRUE(TakeRequest());
  ASSERT_TRUE(log_.AwaitCount("watcher: manager exiting", 1));
  EXPECT_EQ(watchClock_.Waiters(), 0u);
  EXPECT_TRUE(Meta(1).wasRemoved());
}

TEST_F(WatcherTest, SharesAreSplitAcrossTheWorkers) {
  Build(5);
  for (uint64_t id = 1; id <= 12; ++id) Install(id);
  ASSERT_FALSE(watcher_->StartWatcher());
  FirePass();
  ASSERT_TRUE(log_.AwaitCount("watcher: checked 12 artifacts, 0 drifted from manifest.", 1));
  for (int i = 1; i <= 4; ++i) ExpectLine("debug", fmt::format("worker {}: got 2 artifacts to check", i));
  ExpectLine("debug", "worker 5: got 4 artifacts to check");
  ExpectLine("info", "watcher: dispatched 5 workers");
  ASSERT_FALSE(watcher_->StopWatcher());
}

TEST_F(WatcherTest, MoreWorkersThanArtifacts) {
  Build(5);
  for (uint64_t id = 1; id <= 3; ++id) Touch(Install(id));
  ASSERT_FALSE(watcher_->StartWatcher());
  FirePass();
  ASSERT_TRUE(TakeRequest());
  for (int i = 1; i <= 3; ++i) ExpectLine("debug", fmt::format("worker {}: got 1 artifacts to check", i));
  for (int i = 4; i <= 5; ++i) ExpectLine("debug", fmt::format("worker {}: got 0 artifacts to check", i));
  ExpectLine("info", "watcher: checked 3 artifacts, 3 drifted from manifest.");
  ASSERT_FALSE(watcher_->StopWatcher());
}

// With no workers every pass reports the installed artifacts and no drift.
void WatcherTest::ExpectNoDriftReported(long workers) {
  Build(workers);
  for (uint64_t id = 1; id <= 3; ++id) Touch(Install(id));
  ASSERT_FALSE(watcher_->StartWatcher());
  for (size_t pass = 1; pass <= 2; ++pass) {
    FirePass();
    ASSERT_TRUE(log_.AwaitCount("watcher: checked 3 artifacts, 0 drifted from manifest.", pass));
    ASSERT_TRUE(watchClock_.AwaitWaiters(1));
  }
  EXPECT_EQ(log_.Count("watcher: skipping worker dispatch, zero workers"), 2u);
  EXPECT_FALSE(am_->WatcherChannel()->TryRecv().has_value());
  EXPECT_FALSE(Meta(1).wasModified());
  ASSERT_FALSE(watcher_->StopWatcher());
}

TEST_F(WatcherTest, ZeroWorkersReportNoDrift) { ExpectNoDriftReported(0); }

// A negative count cannot size a pass; it is taken as none.
TEST_F(WatcherTest, NegativeWorkersAreTakenAsNone) { ExpectNoDriftReported(-3); }

TEST_F(WatcherTest, IgnoredFileIsNeitherExaminedNorCounted) {
  std::atomic<int> examined{0};
  std::string ignoredPath;
  Build(1, [&](const std::string& path) -> base::Result<struct stat> {
    if (path == ignoredPath) ++examined;
    return common::OSFileSystem().Stat(path);
  });
  ignoredPath = Install(1);
  std::string other = Install(2);
  Touch(ignoredPath);
  Touch(other);
  testing::WriteFile(dir_ + "/manifest_ignore_path", "# operator's list\n" + ignoredPath + "\n");

  ASSERT_FALSE(watcher_->StartWatcher());
  FirePass();
  ASSERT_TRUE(TakeRequest());
  ExpectLine("info", "watcher: checked 2 artifacts, 1 drifted from manifest.");
  EXPECT_EQ(examined.load(), 0);
  EXPECT_FALSE(Meta(1).wasModified());
  EXPECT_TRUE(Meta(2).wasModified());
  ASSERT_FALSE(watcher_->StopWatcher());
}

TEST_F(WatcherTest, UnreadableIgnoreListIsReportedAndCheckingGoesOn) {
  Build(1);
  Touch(Install(1));
  // A directory where the list should be: it cannot be read as a file.
  std::filesystem::create_directories(dir_ + "/manifest_ignore_path");

  ASSERT_FALSE(watcher_->StartWatcher());
  ExpectLine("warn", "watcher: failed to load ignored paths, continuing without path filtering");
  FirePass();
  ASSERT_TRUE(TakeRequest());
  ExpectLine("warn", "watcher: failed to reload ignored paths, continuing without path filtering");
  ExpectLine("info", "watcher: checked 1 artifacts, 1 drifted from manifest.");
  ASSERT_FALSE(watcher_->StopWatcher());
}

TEST_F(WatcherTest, DestroyingTheWatcherGivesUpAPendingRequest) {
  Build(1);
  Touch(Install(1));
  ASSERT_FALSE(watcher_->StartWatcher());
  FirePass();
  ASSERT_TRUE(log_.AwaitCount("watcher: artifacts drifted, requesting manifest reapplication", 1));
  // Nobody takes the request; destruction must still end every task.
  watcher_.reset();
  EXPECT_EQ(log_.Count("watcher: manager exiting"), 1u);
}

// The manager's own operations drive its watcher; its Stop stops it.
TEST_F(WatcherTest, ManagerOperationsDriveItsWatcher) {
  Build(1);
  std::filesystem::remove(Install(1));
  ASSERT_FALSE(am_->StartWatcher());
  ASSERT_FALSE(am_->StartWatcher());
  EXPECT_EQ(log_.Count("watcher: already started, nothing to do"), 1u);
  EXPECT_EQ(log_.Count("watcher: started with period of 60 seconds using 1 workers"), 2u);
  ASSERT_FALSE(am_->StopWatcher());
  ASSERT_TRUE(log_.AwaitCount("watcher: manager exiting", 1));
  ASSERT_FALSE(am_->StopWatcher());
  EXPECT_EQ(log_.Count("watcher: already stopped, nothing to do"), 1u);

  ASSERT_FALSE(am_->StartWatcher());
  am_->Stop();
  ASSERT_TRUE(log_.AwaitCount("watcher: manager exiting", 2));
  EXPECT_EQ(log_.Count("watcher: stopped"), 3u);
  EXPECT_EQ(am_->WatcherChannel(), am_->watcherSettings().requestManifestReapply);
}

// Going through the manager's clock: a pass is reported and the manager's
// destruction ends a hand-over that nobody takes.
TEST_F(WatcherTest, DestroyingTheManagerEndsItsWatcher) {
  Build(1);
  Touch(Install(1));
  // The alarm is armed by the time the start returns.
  ASSERT_FALSE(am_->StartWatcher());
  clock_.Advance(kPeriod);
  ASSERT_TRUE(log_.AwaitCount("watcher: artifacts drifted, requesting manifest reapplication", 1));
  watcher_.reset();
  am_.reset();
  EXPECT_EQ(log_.Count("watcher: manager exiting"), 1u);
}

}  // namespace
}  // namespace varnok::artifactmanager
