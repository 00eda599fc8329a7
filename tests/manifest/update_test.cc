#include "manifest/update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "manifest/coordinator.h"
#include "manifest/fakes.h"

namespace varnok::manifest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using namespace varnok::manifest::testing;

// A random source that hands out fixed bytes, or fails.
RandomSource Bytes(std::vector<unsigned char> bytes, bool ok = true) {
  // The bytes are captured by value, so the source can be called repeatedly and gives the same
  // answer each time. Missing bytes are filled with 0. With ok false the buffer is still written,
  // so a caller that ignores the result would use those bytes.
  return [bytes, ok](unsigned char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = i < bytes.size() ? bytes[i] : 0;
    return ok;
  };
}

std::string Doc(uint64_t version, const std::string& artifacts = R"({"id":1,"signature":"a"})") {
  // Doubled braces are fmt's escape for single ones: Doc(7) gives
  // {"version":7,"artifacts":[{"id":1,"signature":"a"}]}. The version inside may differ from the
  // one the document is stored under, which is how a newer manifest is simulated.
  return fmt::format(R"({{"version":{},"artifacts":[{}]}})", version, artifacts);
}

class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() {
    // The trailing slash is deliberate input: the lock path must still come out with a single
    // slash.
    cfg_.Stage.DirPath = dir_.path() + "/";
    cfg_.Endpoint.Address = "cp.example";
    conn_ = std::make_shared<FakeConn>(journal_);
    am_ = std::make_shared<FakeArtifactManager>(journal_);
  }

  // Replaces any earlier coordinator, so its version, flag and back-off step start afresh, while
  // the journal, logs and recorder carry on. It hands over the present conn_ and am_ and copies
  // random_; assigning new ones afterwards does not reach the coordinator.
  Manifest& Make() {
    ManifestDeps deps;
    deps.clock = &clock_;
    deps.config = &cfg_;
    deps.traces = &traces_;
    deps.random = random_;
    deps.recorder = &recorder_;
    // Stores how many calls the journal held at the moment of the release. A value of n means that
    // calls[n - 1] was the last call before it.
    deps.releaseMemory = [this] { releases_.push_back(journal_.Calls().size()); };
    m_ = std::make_unique<Manifest>(conn_, am_, deps);
    return *m_;
  }

  // Runs one update as the push loop would, after claiming the marker.
  void Update(uint64_t version, const base::ContextPtr& ctx = base::Background()) {
    // A failed claim leaves this helper only, and the calling test goes on.
    ASSERT_TRUE(m_->claimMarker(version));
    m_->VersionUpdate(ctx, version);
    // The marker must be back at 0 however the update ended, or the next version could not be
    // claimed.
    EXPECT_EQ(m_->onGoingUpdateVersion(), 0u);
  }

  // Leaves out debug lines and nothing else, so warnings and errors are in the result too.
  std::vector<std::string> Infos() {
    std::vector<std::string> out;
    for (const LogLine& l : logs_.Lines()) {
      if (l.level != "debug") out.push_back(l.level + ": " + l.message);
    }
    return out;
  }

  // Takes the lock as another updater on the host would; -1 on failure.
  int HoldLock() {
    // flock locks belong to the open file, not to the process, so this second open conflicts with
    // the coordinator's lock just as another process would. LOCK_NB makes the attempt fail at once
    // instead of waiting. The caller closes the returned descriptor, which also frees the lock.
    int fd = ::open((dir_.path() + "/update.lck").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // What the update reports to the operator's view, as text.
  class Recorder final : public metrics::UpdateRecorder {
   public:
    void UpdateStarted(uint64_t v, bool reapply) override { add(fmt::format("started {}{}", v, reapply ? " reapply" : "")); }
    void UpdatePhase(metrics::Phase p, uint64_t v) override {
      static const char* const names[] = {"idle", "manifest", "download", "deferred", "apply"};
      add(fmt::format("{} {}", names[static_cast<int>(p)], v));
    }
    void UpdateSucceeded(uint64_t v) override { add(fmt::format("succeeded {}", v)); }
    void UpdateFailed(uint64_t v, metrics::FailureReason r) override {
      add(fmt::format("failed {} {}", v, metrics::FailureReasonName(r)));
    }
    std::vector<std::string> Events() {
      std::lock_guard lock(mu_);
      return events_;
    }

   private:
    void add(std::string e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    std::mutex mu_;
    std::vector<std::string> events_;
  };

  // The coordinator keeps pointers to the recorder, configuration, clock and traces, and the fakes
  // refer to the journal. These are declared before m_, so they are still alive when it is
  // destroyed.
  TempDir dir_;
  LogCapture logs_;
  Journal journal_;
  Recorder recorder_;
  config::Config cfg_;
  base::ManualClock clock_;
  tracer::TraceManager traces_;
  RandomSource random_ = Bytes({});  // sleeps of 0 seconds
  std::shared_ptr<FakeConn> conn_;
  std::shared_ptr<FakeArtifactManager> am_;
  std::unique_ptr<Manifest> m_;
  // The journal's length at each release of free memory.
  std::vector<size_t> releases_;
};

TEST_F(UpdateTest, FullManifestUpdateRunsItsStepsInOrder) {
  Manifest& m = Make();
  conn_->SetManifest(5, Doc(5, R"({"id":1,"signature":"a"},{"id":2,"signature":"b"})"));
  Update(5);
  // The order is the point of this check. The watcher stops before anything is fetched and starts
  // again after Sanitize has made the target current, so it does not compare files while they are
  // being replaced.
  EXPECT_THAT(journal_.Calls(),
              ElementsAre("SetProgressNotificationChannel", "StopWatcher", "FetchManifest(5)", "AddArtifact(5,1,a)",
                          "AddArtifact(5,2,b)", "FetchArtifacts(5)", "ApplyResources(5)", "Sanitize",
                          "StartWatcher"));
  EXPECT_THAT(Infos(), ElementsAre("info: applying full manifest version 5", "info: full manifest version 5 fetched",
                                   "info: apply full manifest 5 finished",
                                   "info: manifest version 5 processing completed successfully",
                                   "info: Cleaning up after manifest version 5 processing"));
  EXPECT_EQ(m.currentVersion(), 5u);
  EXPECT_FALSE(m.requestFullManifest());
  // The artifact manager must hold the very channel the coordinator exposes, not another one of
  // the same kind.
  EXPECT_EQ(am_->progress, m.progressNotification());
  EXPECT_EQ(m.progressNotification()->Capacity(), 100u);

  // The lock file stays, with 0600, and is free again.
  struct stat st {};
  ASSERT_EQ(::stat(m.lockFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(m.lockFilePath(), dir_.path() + "/update.lck");
  // Taking the lock here succeeds only if the finished update has let go of it.
  int fd = HoldLock();
  EXPECT_GE(fd, 0);
  ::close(fd);
}

// Every way an update ends is reported once, with the version it ended on
// and why it failed.
TEST_F(UpdateTest, EachEndOfAnUpdateIsReportedWithItsReason) {
  // Each arrange function runs later, inside the loop, so it acts on the fakes made for its own
  // round.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<std::string> events;
    bool holdLock = false;
  };
  // In the first case the notification says 5 and the document says 6: the events before the
  // document is read carry 5 and the later ones 6. A failure stops the sequence at the phase it
  // happened in, so no later phase may show up.
  const Case cases[] = {
      {"applied (as the newer version the manifest names)", [this] { conn_->SetManifest(5, Doc(6)); },
       {"started 5", "manifest 5", "download 6", "apply 6", "succeeded 6"}},
      {"lock held by another updater", [] {}, {"started 5", "failed 5 locked"}, true},
      {"lock file cannot be opened", [this] { cfg_.Stage.DirPath = dir_.path() + "/missing/"; },
       {"started 5", "failed 5 lock_error"}},
      {"watcher cannot be stopped", [this] { am_->stopWatcherError = base::Error("busy"); },
       {"started 5", "failed 5 watcher"}},
      {"manifest cannot be fetched", [this] { conn_->manifestError = base::Error("unavailable"); },
       {"started 5", "manifest 5", "failed 5 manifest"}},
      {"download fails",
       [this] {
         conn_->SetManifest(5, Doc(5));
         am_->fetchError = base::Error("artifacts download failed");
       },
       {"started 5", "manifest 5", "download 5", "failed 5 download"}},
      {"apply fails",
       [this] {
         conn_->SetManifest(5, Doc(5));
         am_->applyError = base::Error("script failed");
       },
       {"started 5", "manifest 5", "download 5", "apply 5", "failed 5 apply"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the case that points the stage at a missing directory. New fakes likewise drop the
    // errors of the round before, and they must exist before arrange and be handed over by Make
    // after it.
    cfg_.Stage.DirPath = dir_.path() + "/";
    conn_ = std::make_shared<FakeConn>(journal_);
    am_ = std::make_shared<FakeArtifactManager>(journal_);
    c.arrange();
    Make();
    const int held = c.holdLock ? HoldLock() : -1;
    // The recorder collects events over all rounds, so the comparison below starts from this
    // position.
    const size_t before = recorder_.Events().size();
    Update(5);
    // Closing the descriptor frees the lock; otherwise the next case would end as locked.
    if (held >= 0) ::close(held);
    std::vector<std::string> all = recorder_.Events();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.events);
  }
}

// Whatever an update freed goes back to the system when it ends, after the
// artifact manager's last step; a failed one also gives back what its reset
// freed before it sleeps the back-off.
TEST_F(UpdateTest, FreedMemoryIsReleasedWhenAnUpdateEnds) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool reset = false;  // the update ends with a recovery reset
    bool holdLock = false;
  };
  const Case cases[] = {
      {"applied", [this] { conn_->SetManifest(5, Doc(5)); }},
      {"lock held by another updater", [] {}, false, true},
      {"manifest cannot be fetched", [this] { conn_->manifestError = base::Error("unavailable"); }, true},
      {"download fails",
       [this] {
         conn_->SetManifest(5, Doc(5));
         am_->fetchError = base::Error("artifacts download failed");
       },
       true},
      {"apply fails",
       [this] {
         conn_->SetManifest(5, Doc(5));
         am_->applyError = base::Error("script failed");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conn_ = std::make_shared<FakeConn>(journal_);
    am_ = std::make_shared<FakeArtifactManager>(journal_);
    c.arrange();
    Make();
    const int held = c.holdLock ? HoldLock() : -1;
    const size_t before = journal_.Calls().size();
    // Positions from earlier rounds must go, since the counts below are for one update.
    releases_.clear();
    Update(5);
    if (held >= 0) ::close(held);
    const std::vector<std::string> calls = journal_.Calls();
    ASSERT_FALSE(releases_.empty());
    // Equality with the journal's length means that no call followed the final release.
    EXPECT_EQ(releases_.back(), calls.size()) << "the artifact manager was called after the last release";
    if (c.reset) {
      ASSERT_EQ(releases_.size(), 2u);
      // Makes sure the position lies inside this round, and that subtracting 1 below gives a valid
      // index.
      ASSERT_GT(releases_.front(), before);
      // The first release comes directly after the reset, so the memory is returned before the
      // back-off and not after it.
      EXPECT_EQ(calls[releases_.front() - 1], "SanitizeOnFailure");
    } else {
      EXPECT_EQ(releases_.size(), 1u);
    }
  }
}

TEST_F(UpdateTest, CancelledApplyIsReportedAsCancelled) {
  Make();
  conn_->SetManifest(5, Doc(5));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  am_->applyError = base::Error("stream receive interrupted");
  // The hook cancels while the apply is running, and the apply then returns its error. With the
  // context cancelled the reason must be "cancelled", where the same error without cancellation is
  // reported as "apply".
  am_->onApply = [cancel = cancel](const base::ContextPtr&) { cancel(); };
  Update(5, ctx);
  EXPECT_THAT(recorder_.Events(), ElementsAre("started 5", "manifest 5", "download 5", "apply 5", "failed 5 cancelled"));
}

TEST_F(UpdateTest, NewerFullManifestIsAppliedAsThatVersion) {
  Manifest& m = Make();
  // Requested as 5, but the document calls itself 7; the version in the document wins for the
  // download, the apply and the recorded state.
  conn_->SetManifest(5, Doc(7));
  Update(5);
  EXPECT_EQ(m.currentVersion(), 7u);
  EXPECT_THAT(journal_.Calls(), IsSupersetOf({"FetchArtifacts(7)", "ApplyResources(7)"}));
  EXPECT_TRUE(logs_.Has("info", "Cleaning up after manifest version 7 processing"));
}

TEST_F(UpdateTest, LockHeldByAnotherUpdater) {
  Manifest& m = Make();
  // Taken before the updates, so both attempts find the file locked.
  int fd = HoldLock();
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 2; ++i) Update(5);
  ::close(fd);
  EXPECT_EQ(logs_.Find("cannot handle new manifest version 5: system update in progress").size(), 2u);
  // Each attempt got no further than setting the channel. The watcher was not stopped, so a
  // blocked update leaves it as it was.
  EXPECT_THAT(journal_.Calls(), ElementsAre("SetProgressNotificationChannel", "SetProgressNotificationChannel"));
  EXPECT_EQ(m.currentVersion(), 0u);

  Update(5);  // released: the next notification goes through
  EXPECT_EQ(journal_.Count("StopWatcher"), 1u);
}

TEST_F(UpdateTest, LockFileCannotBeOpened) {
  // O_CREAT creates the file but not its parent directory, so the open fails.
  cfg_.Stage.DirPath = dir_.path() + "/missing/";
  Make();
  Update(5);
  auto lines = logs_.Find("failed to acquire lock for manifest version 5");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "warn");
  // The system's own error text follows the path and is left out of the match.
  EXPECT_THAT(lines[0].error, HasSubstr("open " + dir_.path() + "/missing/update.lck: "));
  EXPECT_EQ(journal_.Count("StopWatcher"), 0u);
}

TEST_F(UpdateTest, WatcherThatCannotBeStoppedEndsTheUpdate) {
  Make();
  am_->stopWatcherError = base::Error("still checking");
  Update(5);
  EXPECT_TRUE(logs_.Has("info", "cannot stop watcher to handle new manifest version 5: still checking"));
  // Nothing is fetched after the refusal, so the installed files are not touched while the watcher
  // may still be checking them.
  EXPECT_THAT(journal_.Calls(), ElementsAre("SetProgressNotificationChannel", "StopWatcher"));
}

TEST_F(UpdateTest, FullManifestFailureResetsAndBacksOff) {
  Manifest& m = Make();
  // Starting from 4 makes the reset visible, because a new coordinator is already at 0.
  m.setCurrentVersion(4);
  conn_->manifestError = base::Error("unavailable");
  Update(5);
  EXPECT_THAT(Infos(), ElementsAre("info: applying full manifest version 5",
                                   "error: An error has occurred when trying to fetch full manifest version 5!",
                                   "info: resetting in-memory state for clean recovery on next attempt",
                                   "info: backoff sleeping 0 seconds before requesting full manifest",
                                   "info: backoff returning from sleep",
                                   "info: Cleaning up after manifest version 5 processing"));
  EXPECT_EQ(logs_.Find("An error has occurred when trying to fetch full manifest version 5!")[0].error,
            "fetch manifest failed: verify your internet connection to cp.example - unavailable");
  EXPECT_EQ(m.currentVersion(), 0u);
  EXPECT_TRUE(m.requestFullManifest());
  // The step moved to 90, the first rung for a configured time of 180, although the sleep was 0
  // seconds: the random draw, all zero bytes here, picks the sleep and does not affect the step.
  EXPECT_EQ(m.backoffTime(), 90);
  EXPECT_EQ(journal_.Count("SanitizeOnFailure"), 1u);
  // Nothing is known to be installed: the watcher stays stopped.
  EXPECT_EQ(journal_.Count("StartWatcher"), 0u);
}

// After a failed update the watcher has no installed state to compare the
// files with; it stays stopped until the next version is applied.
TEST_F(UpdateTest, AFailedUpdateLeavesTheWatcherStoppedUntilAVersionIsApplied) {
  Manifest& m = Make();
  conn_->SetManifest(5, Doc(5));
  conn_->SetManifest(6, Doc(6));
  Update(5);
  // The first update has started the watcher once. The count must stay at 1 through the failure
  // and reach 2 after the retry succeeds.
  ASSERT_EQ(journal_.Count("StartWatcher"), 1u);
  am_->fetchError = base::Error("artifacts download failed");
  Update(6);
  EXPECT_EQ(m.currentVersion(), 0u);
  EXPECT_EQ(journal_.Count("StartWatcher"), 1u);
  EXPECT_TRUE(logs_.Has("debug", "watcher stays stopped until a manifest version is applied"));
  am_->fetchError = {};
  Update(6);
  EXPECT_EQ(m.currentVersion(), 6u);
  EXPECT_EQ(journal_.Count("StartWatcher"), 2u);
}

TEST_F(UpdateTest, DownloadAndApplyFailuresResetAndBackOff) {
  for (bool download : {true, false}) {
    SCOPED_TRACE(download ? "download" : "apply");
    // A new coordinator per round, but the same fakes and journal, so counts add up. The download
    // round has to come first: it must leave ApplyResources at 0, and the apply round then brings
    // it to 1.
    Manifest& m = Make();
    conn_->SetManifest(5, Doc(5));
    am_->fetchError = download ? base::Error("artifacts download failed") : base::Error();
    am_->applyError = download ? base::Error() : base::Error("script failed");
    Update(5);
    auto lines = logs_.Find("An error has occurred when trying to apply full manifest version 5!");
    ASSERT_FALSE(lines.empty());
    // The log holds the lines of both rounds, and the last one belongs to this round.
    EXPECT_EQ(lines.back().error, download ? "artifacts download failed" : "script failed");
    EXPECT_TRUE(m.requestFullManifest());
    EXPECT_EQ(m.currentVersion(), 0u);
    // Count matches by prefix, so "Sanitize" includes the SanitizeOnFailure calls. Equal counts
    // mean that no other call beginning with Sanitize was made.
    EXPECT_EQ(journal_.Count("Sanitize"), journal_.Count("SanitizeOnFailure"));  // no plain Sanitize
    EXPECT_EQ(journal_.Count("ApplyResources"), download ? 0u : 1u);
  }
}

TEST_F(UpdateTest, ApplyFailureAfterCancellationSkipsTheBackoff) {
  Manifest& m = Make();
  conn_->SetManifest(5, Doc(5));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  am_->applyError = base::Error("stream receive interrupted");
  am_->onApply = [cancel = cancel](const base::ContextPtr&) { cancel(); };
  Update(5, ctx);
  // No back-off lines appear between the reset and the cleanup. The state is still reset, so the
  // next attempt starts from a full manifest.
  EXPECT_THAT(Infos(), ElementsAre("info: applying full manifest version 5", "info: full manifest version 5 fetched",
                                   "error: An error has occurred when trying to apply full manifest version 5!",
                                   "warn: context cancelled, performing recovery reset",
                                   "info: resetting in-memory state for clean recovery on next attempt",
                                   "warn: context cancelled, will not start watcher",
                                   "info: Cleaning up after manifest version 5 processing"));
  EXPECT_EQ(journal_.Count("StartWatcher"), 0u);
  EXPECT_TRUE(m.requestFullManifest());
}

TEST_F(UpdateTest, WatcherRestartFailureIsOnlyLogged) {
  Manifest& m = Make();
  conn_->SetManifest(5, Doc(5));
  am_->startWatcherError = base::Error("no period");
  Update(5);
  EXPECT_TRUE(logs_.Has("info", "cannot start watcher after manifest apply: no period"));
  // The version was recorded before the watcher was restarted, and a failed restart does not take
  // it back.
  EXPECT_EQ(m.currentVersion(), 5u);
}

TEST_F(UpdateTest, NoFeedbackWithoutCommitLog) {
  Make();
  conn_->SetManifest(5, Doc(5));
  Update(5);
  // Services.CommitLogEnabled is left at its default in this fixture, and the feedback goes with
  // the commit log feature.
  EXPECT_EQ(journal_.Count("SendManifestSyncFeedback"), 0u);
  EXPECT_EQ(journal_.Count("FetchManifestCommitLog"), 0u);
}

class CommitLogUpdateTest : public UpdateTest {
 protected:
  // Set in the constructor, so it is in place before any test calls Make.
  CommitLogUpdateTest() { cfg_.Services.CommitLogEnabled = true; }
};

TEST_F(CommitLogUpdateTest, FirstUpdateUsesTheFullManifestAndSendsFeedback) {
  Manifest& m = Make();
  conn_->SetManifest(5, Doc(5));
  Update(5);
  // Version 0 means that nothing is installed, so there is no base a list of changes could be
  // applied to.
  EXPECT_TRUE(logs_.Has("info", "current version is 0 (initial state), using full manifest for version 5"));
  EXPECT_THAT(journal_.Calls(), IsSupersetOf({"FetchManifest(5)", "SendManifestSyncFeedback(5)"}));
  EXPECT_TRUE(logs_.Has("info", "apply full manifest 5 finished"));
  EXPECT_EQ(m.currentVersion(), 5u);
}

TEST_F(CommitLogUpdateTest, CommitLogUpdate) {
  Manifest& m = Make();
  m.setCurrentVersion(4);
  conn_->SetCommitLog(4, R"([{"version":5,"artifactactions":[{"id":1,"signature":"a","action":"A"}]},)"
                         R"({"version":6,"artifactactions":[{"id":2,"signature":"b","action":"A"}]}])");
  Update(5);
  // The notification says 5, but the log runs to 6, so both artifacts are filed under 6 and that
  // version is applied. SetTargetVersionBase comes before the additions because the log lists
  // changes only. The feedback follows Sanitize, when the version is really in place.
  EXPECT_THAT(journal_.Calls(),
              ElementsAre("SetProgressNotificationChannel", "StopWatcher", "FetchManifestCommitLog(4)",
                          "SetTargetVersionBase", "SetStartTime", "AddArtifact(6,1,a)", "AddArtifact(6,2,b)",
                          "FetchArtifacts(6)", "ApplyResources(6)", "Sanitize", "SendManifestSyncFeedback(6)",
                          "StartWatcher"));
  EXPECT_THAT(Infos(), ElementsAre("info: processing 2 commit log entries (versions 5 to 6)",
                                   "info: applying manifest commit log version 6",
                                   "info: apply manifest commit log 6 finished",
                                   "info: manifest version 6 processing completed successfully",
                                   "info: Cleaning up after manifest version 6 processing"));
  EXPECT_EQ(m.currentVersion(), 6u);
}

TEST_F(CommitLogUpdateTest, CommitLogFailureFallsBackToTheFullManifest) {
  Manifest& m = Make();
  m.setCurrentVersion(4);
  conn_->commitLogError = base::Error("unavailable");
  conn_->SetManifest(6, Doc(6));
  Update(6);
  // The failure and the recovery belong to one update: it sleeps the back-off, then fetches the
  // full manifest under the same marker, without a new notification.
  EXPECT_THAT(Infos(),
              ElementsAre("error: An error has occurred when trying to apply manifest commit log from version 4 to 6!",
                          "info: backoff sleeping 0 seconds before requesting full manifest",
                          "info: backoff returning from sleep", "info: applying full manifest version 6",
                          "info: full manifest version 6 fetched", "info: apply full manifest 6 finished",
                          "info: manifest version 6 processing completed successfully",
                          "info: Cleaning up after manifest version 6 processing"));
  EXPECT_EQ(journal_.Count("SendManifestSyncFeedback(6)"), 1u);
  EXPECT_FALSE(m.requestFullManifest());
  // Success clears both the flag and the step that the failed commit log had set, so a later
  // failure starts at the first rung again.
  EXPECT_EQ(m.backoffTime(), 0);
  EXPECT_EQ(m.currentVersion(), 6u);
}

TEST_F(CommitLogUpdateTest, EmptyCommitLogSwitchesToTheFullManifest) {
  size_t round = 0;
  for (std::string body : {"", "[]"}) {
    SCOPED_TRACE(body);
    ++round;
    // The new coordinator is at version 0 and has to be put back to 4, or it would skip the commit
    // log for a different reason.
    Manifest& m = Make();
    m.setCurrentVersion(4);
    conn_->SetCommitLog(4, body);
    conn_->SetManifest(6, Doc(6));
    Update(6);
    // The log capture spans both rounds, so the expected number of matches is 1 and then 2.
    EXPECT_EQ(logs_.Find("commit log is empty for version 4, switching to full manifest for version 6").size(), round);
    EXPECT_EQ(logs_.Find("apply full manifest 6 finished").size(), round);
    EXPECT_EQ(m.currentVersion(), 6u);
    EXPECT_FALSE(m.requestFullManifest());
  }
}

// A commit log whose entries carry no version is a gap: the update takes the
// full manifest, and reports the version it applied, not the one announced.
TEST_F(CommitLogUpdateTest, CommitLogWithoutVersionsFallsBackToTheFullManifest) {
  for (std::string body : {std::string(R"([{"artifactactions":[{"id":1,"signature":"a","action":"A"}]}])"),
                           std::string("[null]"), std::string("[{}]")}) {
    SCOPED_TRACE(body);
    Manifest& m = Make();
    m.setCurrentVersion(4);
    conn_->SetCommitLog(4, body);
    conn_->SetManifest(6, Doc(7));
    const size_t before = journal_.Calls().size();
    Update(6);
    std::vector<std::string> calls = journal_.Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
    EXPECT_THAT(calls, IsSupersetOf({"FetchManifest(6)", "FetchArtifacts(7)", "ApplyResources(7)",
                                     "SendManifestSyncFeedback(7)"}));
    EXPECT_THAT(calls, ::testing::Not(::testing::Contains("SendManifestSyncFeedback(6)")));
    EXPECT_THAT(calls, ::testing::Not(::testing::Contains("AddArtifact(0,1,a)")));
    EXPECT_EQ(m.currentVersion(), 7u);
  }
  EXPECT_EQ(logs_.Find("An error has occurred when trying to apply manifest commit log from version 4 to 6!").size(), 3u);
}

// A full manifest that names no version is refused: nothing is downloaded,
// applied or removed, and no version is recorded or reported.
TEST_F(CommitLogUpdateTest, FullManifestWithoutAVersionIsRefused) {
  for (std::string body : {std::string("{}"), std::string(R"({"artifacts":[{"id":1,"signature":"a"}]})")}) {
    SCOPED_TRACE(body);
    Manifest& m = Make();
    conn_->SetManifest(5, body);
    const size_t before = journal_.Calls().size();
    Update(5);
    std::vector<std::string> calls = journal_.Calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
    EXPECT_THAT(calls, ElementsAre("SetProgressNotificationChannel", "StopWatcher", "FetchManifest(5)",
                                   "SanitizeOnFailure"));
    EXPECT_FALSE(logs_.Has("info", "manifest version 0 processing completed successfully"));
    EXPECT_TRUE(logs_.Has("error", "An error has occurred when trying to fetch full manifest version 5!"));
    EXPECT_EQ(m.currentVersion(), 0u);
  }
  EXPECT_EQ(logs_.Find("An error has occurred when trying to fetch full manifest version 5!")[0].error,
            "decode manifest failed: verify your internet connection to cp.example - manifest has no version");
}

TEST_F(CommitLogUpdateTest, RequestFullManifestSkipsTheCommitLog) {
  Manifest& m = Make();
  m.setCurrentVersion(4);
  // With a current version of 4 the commit log would be used, so the flag alone makes the
  // difference here.
  m.setRequestFullManifest(true);
  conn_->SetManifest(6, Doc(6));
  Update(6);
  EXPECT_TRUE(
      logs_.Has("info", "requestFullManifest flag is set, skipping commit log and using full manifest for version 6"));
  EXPECT_EQ(journal_.Count("FetchManifestCommitLog"), 0u);
}

// A drift re-application takes the current version's full manifest: the
// commit log since the current version has nothing to re-apply.
TEST_F(CommitLogUpdateTest, ReapplyUsesTheFullManifestOfTheCurrentVersion) {
  Manifest& m = Make();
  m.setCurrentVersion(6);
  // A step left over from earlier failures, set so that its return to 0 after the success can be
  // seen.
  m.setBackoffTime(135);
  conn_->SetManifest(6, Doc(6));
  ASSERT_TRUE(m.claimMarker(6));
  m.ReapplyCurrentVersion(base::Background());
  // SanitizeReapply precedes the usual update steps. SetTargetVersionBase is absent, because the
  // full manifest lists everything and needs no base.
  EXPECT_THAT(journal_.Calls(),
              ElementsAre("SanitizeReapply", "SetProgressNotificationChannel", "StopWatcher", "FetchManifest(6)",
                          "AddArtifact(6,1,a)", "FetchArtifacts(6)", "ApplyResources(6)", "Sanitize",
                          "SendManifestSyncFeedback(6)", "StartWatcher"));
  EXPECT_TRUE(logs_.Has("info", "reapplying manifest version 6 from its full manifest"));
  EXPECT_TRUE(logs_.Has("info", "apply full manifest 6 finished"));
  EXPECT_EQ(m.backoffTime(), 0);
  EXPECT_EQ(m.onGoingUpdateVersion(), 0u);
}

// A commit log that fails after it built part of the target from the
// current version: the full manifest then starts from an empty target, so
// what it no longer lists is not kept.
TEST_F(CommitLogUpdateTest, TheFullManifestAfterAFailedCommitLogStartsFromAnEmptyTarget) {
  Manifest& m = Make();
  conn_->SetManifest(5, Doc(5, R"({"id":1,"signature":"a"},{"id":2,"signature":"b"})"));
  Update(5);
  ASSERT_EQ(m.currentVersion(), 5u);
  // Version 7 is missing: the decoding stops after adding artifact 3.
  conn_->SetCommitLog(5, R"([{"version":6,"artifactactions":[{"id":3,"signature":"c","action":"A"}]},)"
                         R"({"version":8,"artifactactions":[{"id":4,"signature":"d","action":"A"}]}])");
  conn_->SetManifest(8, Doc(8, R"({"id":1,"signature":"a"})"));
  std::map<uint64_t, FakeArtifactManager::Entry> fetched;
  am_->onFetch = [&](const base::ContextPtr&) { fetched = am_->Target(); };
  Update(8);
  EXPECT_TRUE(logs_.Has("error", "An error has occurred when trying to apply manifest commit log from version 5 to 8!"));
  EXPECT_EQ(m.currentVersion(), 8u);
  std::vector<uint64_t> ids;
  for (const auto& [id, e] : fetched) ids.push_back(id);
  EXPECT_THAT(ids, ElementsAre(1u));
}

TEST_F(CommitLogUpdateTest, FeedbackFailureStillCountsAsApplied) {
  Manifest& m = Make();
  conn_->SetManifest(5, Doc(5));
  conn_->feedbackError = base::Error("unavailable");
  Update(5);
  auto lines = logs_.Find("failed to send manifest sync feedback for version 5");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "warn");
  // By the time the feedback is sent the version is installed, so a lost message must not cause a
  // reset or another download.
  EXPECT_EQ(m.currentVersion(), 5u);
}

TEST_F(UpdateTest, ReapplyRunsTheUpdateForTheCurrentVersion) {
  Manifest& m = Make();
  m.setCurrentVersion(5);
  conn_->SetManifest(5, Doc(5));
  ASSERT_TRUE(m.claimMarker(5));
  m.ReapplyCurrentVersion(base::Background());
  EXPECT_THAT(journal_.Calls(), IsSupersetOf({"SanitizeReapply", "FetchManifest(5)", "ApplyResources(5)"}));
  // The matcher above ignores order, so the position of the reset is checked on its own.
  EXPECT_EQ(journal_.Calls().front(), "SanitizeReapply");
  EXPECT_EQ(m.onGoingUpdateVersion(), 0u);
}

// --- back-off ---------------------------------------------------------------------

TEST(BackoffTest, StepsFollowTheLadder) {
  struct Case {
    long configured;
    std::vector<long> steps;
  };
  // The rungs are a half, three quarters and the whole of the configured time: 180 gives 90, 135,
  // 180 and then stays there. With 1 the half rounds down to 0, which is also the starting step,
  // so the ladder never climbs.
  for (const Case& c : {Case{180, {90, 135, 180, 180, 180}}, Case{1, {0, 0, 0}}, Case{2, {1, 2, 2}},
                        Case{10000, {5000, 7500, 10000, 10000}}, Case{0, {0, 0}}}) {
    SCOPED_TRACE(c.configured);
    long step = 0;
    std::vector<long> got;
    // Each result is the input of the next call, as with repeated failures.
    for (size_t i = 0; i < c.steps.size(); ++i) got.push_back(step = nextBackoffStep(step, c.configured));
    EXPECT_EQ(got, c.steps);
  }
  // A configuration changed between failures leaves an unknown step alone.
  EXPECT_EQ(nextBackoffStep(100, 180), 100);
  // The limit is held between 0 and 3600. The ladder itself is not capped, as the steps for 10000
  // above show, so the two functions have to be used together.
  EXPECT_EQ(backoffLimit(10000), 3600);
  EXPECT_EQ(backoffLimit(-5), 0);
  EXPECT_EQ(backoffLimit(135), 135);
}

TEST(BackoffTest, SleepIsDrawnFromEightBigEndianBytes) {
  // The eight bytes form one number, highest byte first, which is reduced modulo the limit plus
  // one: 200 % 91 is 18. In the next line the 1 stands one place higher and counts 256, giving 74;
  // another byte order would give a different result.
  EXPECT_EQ(drawBackoffSeconds(90, Bytes({0, 0, 0, 0, 0, 0, 0, 200})), 200 % 91);
  EXPECT_EQ(drawBackoffSeconds(90, Bytes({0, 0, 0, 0, 0, 0, 1, 0})), 256 % 91);
  EXPECT_EQ(drawBackoffSeconds(3600, Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})),
            static_cast<long>(UINT64_MAX % 3601));
  EXPECT_EQ(drawBackoffSeconds(90, Bytes({0, 0, 0, 0, 0, 0, 0, 90})), 90);  // the limit is included
  // The source has written its bytes but reported failure, so they must not be used and the sleep
  // is 0.
  EXPECT_EQ(drawBackoffSeconds(90, Bytes({1, 2, 3}, /*ok=*/false)), 0);
  EXPECT_EQ(drawBackoffSeconds(0, Bytes({0, 0, 0, 0, 0, 0, 0, 7})), 0);
  // The system's random source gives no fixed value, so only the range can be checked.
  long v = drawBackoffSeconds(3600, SecureRandom);
  EXPECT_GE(v, 0);
  EXPECT_LE(v, 3600);
}

TEST_F(UpdateTest, BackoffSleepsOnTheClock) {
  // The draw gives 60 % 91, which is 60 seconds on the first rung of 90.
  random_ = Bytes({0, 0, 0, 0, 0, 0, 0, 60});
  Manifest& m = Make();
  m.sleepBackoffTime(base::Background());  // flag clear: nothing
  EXPECT_TRUE(logs_.Lines().empty());

  m.setRequestFullManifest(true);
  // The sleep needs its own thread, because the manual clock moves only when this thread advances
  // it.
  auto sleeper = std::async(std::launch::async, [&] { m.sleepBackoffTime(base::Background()); });
  // Advancing before the sleeper is registered could let the time pass unnoticed and leave it
  // waiting.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(sleeper.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock_.Advance(base::Seconds(59));
  EXPECT_EQ(sleeper.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // 59 and 1 add up to the 60 seconds drawn, so the sleep ends now and not earlier.
  clock_.Advance(base::Seconds(1));
  ASSERT_EQ(sleeper.wait_for(kBound), std::future_status::ready);
  EXPECT_THAT(logs_.Texts(), ElementsAre("info: backoff sleeping 60 seconds before requesting full manifest",
                                         "info: backoff returning from sleep"));
  EXPECT_EQ(m.backoffTime(), 90);
}

TEST_F(UpdateTest, BackoffSleepEndsWithTheContext) {
  random_ = Bytes({0, 0, 0, 0, 0, 0, 0, 60});
  Manifest& m = Make();
  m.setRequestFullManifest(true);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto sleeper = std::async(std::launch::async, [&, c = ctx] { m.sleepBackoffTime(c); });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  // The clock is never advanced in this test, so nothing but the cancellation can end the wait.
  cancel();
  ASSERT_EQ(sleeper.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(logs_.Has("info", "backoff interrupted by context cancellation"));
}

TEST_F(UpdateTest, BackoffOfOneSecondSleepsZero) {
  cfg_.Services.BackoffTime = 1;
  // The largest possible number. The step for a configured time of 1 is 0, and any number modulo 1
  // is 0, so the bytes have no influence.
  random_ = Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
  Manifest& m = Make();
  m.setRequestFullManifest(true);
  m.sleepBackoffTime(base::Background());
  EXPECT_THAT(logs_.Texts(), ElementsAre("info: backoff sleeping 0 seconds before requesting full manifest",
                                         "info: backoff returning from sleep"));
  EXPECT_EQ(m.backoffTime(), 0);
}

TEST_F(UpdateTest, LockFilePathIsCleaned) {
  EXPECT_EQ(updateLockPath("/var/lib/kelvo/"), "/var/lib/kelvo/update.lck");
  // Doubled slashes and "." elements are dropped, while a relative directory stays relative, as
  // the next line shows.
  EXPECT_EQ(updateLockPath("/var/lib//kelvo/./"), "/var/lib/kelvo/update.lck");
  EXPECT_EQ(updateLockPath("stage"), "stage/update.lck");
}

TEST_F(UpdateTest, UpdateLockIsExclusiveAndCloseOnExec) {
  // Two objects on one path inside one process must exclude each other just as two processes
  // would.
  UpdateLock a(dir_.path() + "/update.lck"), b(dir_.path() + "/update.lck");
  auto got = a.TryLock();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  // A lock held elsewhere is a normal answer, a result holding false; an error is kept for
  // failures such as a file that cannot be opened.
  got = b.TryLock();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_FALSE(b.locked());
  // The descriptor does not leak into child processes.
  bool cloexec = false;
  // On Linux each entry here is a link named after a descriptor number and pointing to the open
  // file, which finds the lock's descriptor without access to the object's internals.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error_code form does not throw when an entry can no longer be read; it gives an empty
    // path, which does not match.
    if (std::filesystem::read_symlink(e.path(), ec).string() == dir_.path() + "/update.lck") {
      int fd = std::stoi(e.path().filename().string());
      cloexec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    }
  }
  EXPECT_TRUE(cloexec);
  // Unlock returns an error object, so false means success. The second lock can then be taken
  // although the first object still exists.
  EXPECT_FALSE(a.Unlock());
  got = b.TryLock();
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
}

}  // namespace
}  // namespace varnok::manifest
