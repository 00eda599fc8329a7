#include "manifest/coordinator.h"

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/select.h"
#include "manifest/fakes.h"

namespace varnok::manifest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using namespace varnok::manifest::testing;

using Gate = base::Chan<bool>;

// Blocks until `gate` is closed or `ctx` ends.
void WaitAtGate(Gate& gate, const base::ContextPtr& ctx) {
  // The Done case lets a cancelled update leave a gate that no test closes. Closing the gate is
  // the signal itself, so the receive handler has nothing to do.
  base::Select().Recv(gate, [](std::optional<bool>) {}).Done(ctx).Wait();
}

class CoordinatorTest : public ::testing::Test {
 protected:
  CoordinatorTest() {
    cfg_.Stage.DirPath = dir_.path();
    conn_ = std::make_shared<FakeConn>(journal_);
    am_ = std::make_shared<FakeArtifactManager>(journal_);
    for (uint64_t v : {3, 5, 6, 7}) {
      conn_->SetManifest(v, fmt::format(R"({{"version":{},"artifacts":[{{"id":1,"signature":"s{}"}}]}})", v, v));
    }
    ManifestDeps deps;
    deps.clock = &clock_;
    deps.config = &cfg_;
    deps.traces = &traces_;
    deps.random = [](unsigned char* out, size_t n) {
      std::fill(out, out + n, 0);
      return true;
    };
    deps.watchdogStep = [this] {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++steps_;
      }
      cv_.notify_all();
    };
    // Written only by tests whose artifact manager makes plans (onPlan).
    deps.planFile = planFile();
    m_ = std::make_unique<Manifest>(conn_, am_, deps);
  }
  std::string planFile() const { return dir_.path() + "/plan.json"; }
  // The plan file's document (null when there is none).
  nlohmann::json PlanDoc() const {
    std::ifstream in(planFile());
    return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  }
  ~CoordinatorTest() override {
    if (loop_.valid()) {
      cancel_();
      loop_.wait();
    }
  }

  // Starts the push loop in a task of its own.
  void StartLoop() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    loop_ = std::async(std::launch::async, [this] { return m_->HandlePushNotifications(ctx_); });
    // The watchdog's ticker is armed once the loop runs.
    ASSERT_TRUE(clock_.AwaitWaiters(1));
  }
  // Hands a notification to the loop (waits until it is taken).
  void Push(int32_t type, uint64_t version) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kBound, base::RealClock());
    ASSERT_TRUE(m_->GetNotificationChannel()->Send(ctx, ManifestVersionNotification{version, type}));
    cancel();
  }
  void Drift() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kBound, base::RealClock());
    ASSERT_TRUE(am_->watcher->Send(ctx, std::monostate{}));
    cancel();
  }
  base::Error LoopResult() {
    EXPECT_EQ(loop_.wait_for(kBound), std::future_status::ready);
    return loop_.get();
  }
  // Waits until no update runs.
  void Idle() {
    auto idle = std::async(std::launch::async, [this] { m_->WaitIdle(nullptr); });
    ASSERT_EQ(idle.wait_for(kBound), std::future_status::ready);
  }
  // Waits until the update of `version` has ended.
  void Finished(uint64_t version, size_t n = 1) {
    ASSERT_TRUE(logs_.Await(fmt::format("Cleaning up after manifest version {} processing", version), n));
    Idle();
  }
  // One watchdog tick, handled.
  void Tick() {
    std::unique_lock<std::mutex> lock(mu_);
    const int before = steps_;
    lock.unlock();
    clock_.Advance(kWatchdogTick);
    lock.lock();
    ASSERT_TRUE(cv_.wait_for(lock, kBound, [&] { return steps_ > before; }));
  }
  void Progress() {
    std::unique_lock<std::mutex> lock(mu_);
    const int before = steps_;
    lock.unlock();
    ASSERT_TRUE(m_->progressNotification()->TrySend(std::monostate{}));
    lock.lock();
    ASSERT_TRUE(cv_.wait_for(lock, kBound, [&] { return steps_ > before; }));
  }
  // Makes the next downloads wait at `gates` in turn.
  void BlockDownloads(std::vector<std::shared_ptr<Gate>> gates) {
    auto queue = std::make_shared<std::vector<std::shared_ptr<Gate>>>(std::move(gates));
    auto next = std::make_shared<std::atomic<size_t>>(0);
    am_->onFetch = [queue, next](const base::ContextPtr& ctx) {
      size_t i = next->fetch_add(1);
      if (i < queue->size()) WaitAtGate(*(*queue)[i], ctx);
    };
  }

  TempDir dir_;
  LogCapture logs_;
  Journal journal_;
  config::Config cfg_;
  base::ManualClock clock_;
  tracer::TraceManager traces_;
  std::shared_ptr<FakeConn> conn_;
  std::shared_ptr<FakeArtifactManager> am_;
  // Declared after the config, the clock and the traces, to which its dependencies hold pointers.
  // Members are destroyed in reverse order, so the Manifest goes first.
  std::unique_ptr<Manifest> m_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::future<base::Error> loop_;
  // Guards steps_, which the watchdog hook raises while a test thread waits on cv_.
  std::mutex mu_;
  std::condition_variable cv_;
  int steps_ = 0;
};

// An ongoing version of 0 means that no update runs. Finalize ends the loop with an error and
// removes nothing, whereas a delete ends it without an error and calls RemoveAll.
TEST_F(CoordinatorTest, VersionStartsAnUpdateAndFinalizeEndsTheLoop) {
  StartLoop();
  Push(base::kPushVersion, 5);
  Finished(5);
  EXPECT_EQ(m_->currentVersion(), 5u);
  EXPECT_EQ(m_->onGoingUpdateVersion(), 0u);
  Push(base::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
  EXPECT_EQ(journal_.Count("RemoveAll"), 0u);
}

// Goes through the answers to an announcement: the version being applied, a newer one during that
// update, the current one, an older one, and an unknown type. The gate keeps version 5 running
// while the first two are answered.
TEST_F(CoordinatorTest, RulesForAnnouncedVersions) {
  auto gate = std::make_shared<Gate>(0);
  BlockDownloads({gate});
  StartLoop();
  Push(base::kPushVersion, 5);
  // Once the fetch is in the journal, update 5 is under way and held at the gate, so the next
  // pushes are sure to find it running.
  ASSERT_TRUE(journal_.Await("FetchArtifacts(5)"));
  Push(base::kPushVersion, 5);
  ASSERT_TRUE(logs_.Await("already applying manifest version 5"));
  Push(base::kPushVersion, 6);
  ASSERT_TRUE(logs_.Await("cannot handle new manifest version 6: still applying manifest version 5"));
  gate->Close();
  Finished(5);
  // Version 6 was remembered and follows without a new announcement.
  Finished(6);
  EXPECT_EQ(m_->currentVersion(), 6u);

  Push(base::kPushVersion, 6);
  ASSERT_TRUE(logs_.Await("manifest version 6 is already the current version"));
  Push(base::kPushVersion, 3);
  ASSERT_TRUE(logs_.Await("notified version 3 is older than the current version 6"));
  Push(9, 7);  // an unknown type is ignored
  Push(base::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
  // The two fetches belong to versions 5 and 6. The open bracket in the pattern keeps
  // FetchManifestCommitLog calls out of the count.
  EXPECT_EQ(journal_.Count("FetchManifest("), 2u);
  EXPECT_EQ(journal_.Count("FetchManifest(7)"), 0u);
}

// A fresh agent has current version 0, and 0 also marks that no update runs, so an announced 0
// equals both. The log shows that the comparison with the running update comes first.
TEST_F(CoordinatorTest, VersionZeroOnAFreshAgentIsAlreadyApplying) {
  StartLoop();
  Push(base::kPushVersion, 0);
  ASSERT_TRUE(logs_.Await("already applying manifest version 0"));
  EXPECT_EQ(logs_.Find("manifest version 0 is already the current version").size(), 0u);
  Push(base::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
}

// The version to reapply is the current one, 0, which equals the idle marker. The request is
// logged but counts as already running, so no reapply begins.
TEST_F(CoordinatorTest, ReapplyOnAFreshAgentStartsNothing) {
  StartLoop();
  Drift();
  ASSERT_TRUE(logs_.Await("already reapplying manifest version 0"));
  EXPECT_TRUE(logs_.Has("debug", "manifest reapply requested"));
  Push(base::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
  EXPECT_EQ(journal_.Count("SanitizeReapply"), 0u);
}

TEST_F(CoordinatorTest, ReapplyRules) {
  // Set before the loop starts, so that the loop sees version 5 as current from its first event
  // on.
  m_->setCurrentVersion(5);
  auto gate = std::make_shared<Gate>(0);
  BlockDownloads({gate});
  StartLoop();
  Push(base::kPushVersion, 7);
  ASSERT_TRUE(journal_.Await("FetchArtifacts(7)"));
  Drift();
  ASSERT_TRUE(logs_.Await("cannot reapply manifest version 5: still applying manifest version 7"));
  gate->Close();
  Finished(7);

  // The drift re-applies the current version.
  Drift();
  Finished(7, 2);
  // One call for two drifts: the drift refused during update 7 was dropped, not kept for later as
  // an announced version would be. The two fetches of version 7 are the update itself and the
  // reapply.
  EXPECT_EQ(journal_.Count("SanitizeReapply"), 1u);
  EXPECT_EQ(journal_.Count("FetchManifest(7)"), 2u);
  Push(base::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
}

// Here the running version equals the current one, 5, which gives the "already reapplying" answer.
// In the test above they differ, 7 against 5, and the drift is refused with "cannot reapply".
TEST_F(CoordinatorTest, ReapplyWhileReapplying) {
  m_->setCurrentVersion(5);
  auto gate = std::make_shared<Gate>(0);
  BlockDownloads({gate});
  StartLoop();
  Drift();
  ASSERT_TRUE(journal_.Await("FetchArtifacts(5)"));
  Drift();
  ASSERT_TRUE(logs_.Await("already reapplying manifest version 5"));
  gate->Close();
  Finished(5);
  Push(base::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
}

// With current version 0 nothing is installed, so the delete skips the empty manifest and goes
// from stopping the watcher straight to RemoveAll. The full list of log texts also shows that
// nothing else was reported.
TEST_F(CoordinatorTest, DeleteOnAnEmptyNodeOnlyRemovesTheStage) {
  StartLoop();
  Push(base::kPushDelete, 0);
  EXPECT_FALSE(LoopResult());
  EXPECT_THAT(journal_.Calls(), ElementsAre("StopWatcher", "RemoveAll"));
  EXPECT_THAT(logs_.Texts(), ElementsAre("info: received delete edgenode notification",
                                         "info: removing artifacts work directories"));
}

// Fetch, apply and removal are each made to fail, and the delete still goes through its steps in
// order and ends the loop without an error. Version 0 in the calls stands for the empty manifest.
TEST_F(CoordinatorTest, DeleteAppliesTheEmptyManifest) {
  m_->setCurrentVersion(3);
  am_->fetchError = base::Error("no stage");
  am_->applyError = base::Error("uninstall script failed");
  am_->removeAllError = base::Error("permission denied");
  StartLoop();
  Push(base::kPushDelete, 0);
  EXPECT_FALSE(LoopResult());
  EXPECT_THAT(journal_.Calls(), ElementsAre("StopWatcher", "SanitizeFetchArtifactsFailed", "FetchArtifacts(0)",
                                            "ApplyResources(0)", "RemoveAll"));
  EXPECT_THAT(logs_.Texts(),
              ElementsAre("info: received delete edgenode notification", "info: applying empty manifest",
                          "debug: failed setting target manifest to 0",
                          "error: An error has occurred when trying to delete Varnok agent! The agent was successfully "
                          "removed, but some services or features may not have been uninstalled or removed.",
                          "info: removing artifacts work directories", "info: error removing artifacts and contents"));
  // The cause travels in the error field of the log record, not in its text, which is why the list
  // above does not contain it.
  EXPECT_EQ(logs_.Find("error removing artifacts and contents")[0].error, "permission denied");
  EXPECT_EQ(logs_.Find("failed setting target manifest to 0")[0].error, "no stage");
}

// The push stream and the update are separate lives: a stream that ends
// ends the loop, and the update goes on into the next session, which finds
// its claim in the marker.
TEST_F(CoordinatorTest, AnEndedPushStreamLeavesTheRunningUpdateAlone) {
  auto gate = std::make_shared<Gate>(0);
  BlockDownloads({gate});
  StartLoop();
  Push(base::kPushVersion, 5);
  ASSERT_TRUE(journal_.Await("FetchArtifacts(5)"));
  Push(base::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
  EXPECT_EQ(m_->onGoingUpdateVersion(), 5u);

  // The next session: its loop sees the update still running.
  StartLoop();
  Push(base::kPushVersion, 5);
  ASSERT_TRUE(logs_.Await("already applying manifest version 5"));
  m_->GetNotificationChannel()->Close();  // the stream ends once more
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
  gate->Close();
  Finished(5);
  EXPECT_EQ(journal_.Count("ApplyResources(5)"), 1u);
  EXPECT_EQ(m_->currentVersion(), 5u);
  EXPECT_TRUE(logs_.Has("info", "manifest version 5 processing completed successfully"));
  EXPECT_FALSE(logs_.Has("warn", "context cancelled, will not start watcher"));
}

// An update that runs while no push loop does still ends with the agent.
TEST_F(CoordinatorTest, TheLifetimeContextCancelsAnUpdateBetweenSessions) {
  auto [life, endLife] = base::WithCancel(base::Background());
  ManifestDeps deps;
  deps.clock = &clock_;
  deps.config = &cfg_;
  deps.traces = &traces_;
  deps.lifetime = life;
  m_ = std::make_unique<Manifest>(conn_, am_, deps);
  auto gate = std::make_shared<Gate>(0);  // never opened
  BlockDownloads({gate});
  am_->fetchError = base::Error("stream receive interrupted");
  StartLoop();
  Push(base::kPushVersion, 5);
  ASSERT_TRUE(journal_.Await("FetchArtifacts(5)"));
  Push(base::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
  endLife();
  Finished(5);
  EXPECT_TRUE(logs_.Has("warn", "context cancelled, will not start watcher"));
  EXPECT_EQ(journal_.Count("ApplyResources"), 0u);
}

// The apply hook blocks until the context ends, so the update is certain to be running when the
// loop is cancelled.
TEST_F(CoordinatorTest, EndOfContextWaitsForTheRunningUpdate) {
  am_->onApply = [](const base::ContextPtr& ctx) { ctx->Wait(); };
  am_->applyError = base::Error("script cancelled");
  StartLoop();
  Push(base::kPushVersion, 5);
  ASSERT_TRUE(journal_.Await("ApplyResources(5)"));
  cancel_();
  base::Error err = LoopResult();
  // Ending through the context gives this text without "unexpectedly", which marks a finalize or a
  // closed queue.
  EXPECT_EQ(err.message(), "push receiving ended");
  // By then the update has released the marker.
  EXPECT_EQ(m_->onGoingUpdateVersion(), 0u);
  EXPECT_TRUE(logs_.Has("warn", "context cancelled, performing recovery reset"));
  EXPECT_TRUE(logs_.Has("info", "Cleaning up after manifest version 5 processing"));
}

TEST_F(CoordinatorTest, ClosedPushQueueEndsTheLoop) {
  StartLoop();
  m_->GetNotificationChannel()->Close();
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
}

// --- watchdog -----------------------------------------------------------------------

TEST_F(CoordinatorTest, WatchdogFreesAnUpdateInactiveForMoreThanThreeHours) {
  // Two gates for two downloads: version 5 hangs at the first, and version 6, started after the
  // reset, waits at the second.
  auto stuck = std::make_shared<Gate>(0), next = std::make_shared<Gate>(0);
  BlockDownloads({stuck, next});
  StartLoop();
  Push(base::kPushVersion, 5);
  ASSERT_TRUE(journal_.Await("FetchArtifacts(5)"));
  ASSERT_TRUE(std::filesystem::exists(m_->lockFilePath()));

  // The three hours count from this tick, the first to see version 5, and not from the push. 360
  // ticks make 3 hours, so a tick is 30 seconds. The limit is "more than", so tick 360 after this
  // one changes nothing and tick 361 resets.
  Tick();  // starts tracking version 5
  for (int i = 0; i < 360; ++i) Tick();  // exactly 3 hours later
  EXPECT_EQ(logs_.Find("Manifest version 5 has been inactive for more than 3h0m0s, forcing reset and releasing lock")
                .size(),
            0u);
  EXPECT_EQ(m_->onGoingUpdateVersion(), 5u);

  Tick();
  EXPECT_TRUE(logs_.Has("warn",
                        "Manifest version 5 has been inactive for more than 3h0m0s, forcing reset and releasing lock"));
  EXPECT_TRUE(logs_.Has("info", "watchdog successfully removed stuck lock file"));
  EXPECT_FALSE(std::filesystem::exists(m_->lockFilePath()));
  EXPECT_EQ(m_->onGoingUpdateVersion(), 0u);

  // A new update gets through, with a fresh lock file.
  Push(base::kPushVersion, 6);
  ASSERT_TRUE(journal_.Await("FetchArtifacts(6)"));
  EXPECT_TRUE(std::filesystem::exists(m_->lockFilePath()));
  // The task that was given up ends only now, while version 6 still waits at its own gate. Its
  // cleanup must not disturb version 6, which has to finish normally afterwards.
  stuck->Close();
  ASSERT_TRUE(logs_.Await("Cleaning up after manifest version 5 processing"));
  next->Close();
  Finished(6);
  Push(base::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
}

// The watchdog gives up on a stuck update of 5; 6 is applied; when 5's
// download returns at last, 5 neither applies nor records anything.
TEST_F(CoordinatorTest, AnUpdateTheWatchdogGaveUpOnNeitherAppliesNorRecords) {
  auto stuck = std::make_shared<Gate>(0);
  // The stuck download ignores its context, as a hung call would.
  am_->onFetch = [stuck, first = std::make_shared<std::atomic<bool>>(true)](const base::ContextPtr&) {
    if (first->exchange(false)) WaitAtGate(*stuck, base::Background());
  };
  StartLoop();
  Push(base::kPushVersion, 5);
  ASSERT_TRUE(journal_.Await("FetchArtifacts(5)"));
  for (int i = 0; i < 362; ++i) Tick();
  ASSERT_EQ(m_->onGoingUpdateVersion(), 0u);

  Push(base::kPushVersion, 6);
  Finished(6);
  ASSERT_EQ(m_->currentVersion(), 6u);
  const size_t sanitized = journal_.Count("Sanitize");
  const size_t watcherStarts = journal_.Count("StartWatcher");

  stuck->Close();
  ASSERT_TRUE(logs_.Await("Cleaning up after manifest version 5 processing"));
  EXPECT_TRUE(logs_.Has("warn", "manifest version 5 was given up by the watchdog: dropping its update"));
  EXPECT_EQ(journal_.Count("ApplyResources(5)"), 0u);
  EXPECT_EQ(journal_.Count("Sanitize"), sanitized);
  EXPECT_EQ(journal_.Count("SanitizeOnFailure"), 0u);
  EXPECT_EQ(journal_.Count("StartWatcher"), watcherStarts);
  EXPECT_EQ(m_->currentVersion(), 6u);
  Push(base::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
}

// The plan file is the newest update's: the plan of an update the
// watchdog gives up on is dropped then, and that update writes nothing into
// the file when it ends at last, after a newer update.
TEST_F(CoordinatorTest, AnUpdateTheWatchdogGaveUpOnLeavesTheNewerUpdatesPlan) {
  am_->onPlan = [](uint64_t v) -> base::Result<std::string> {
    return fmt::format(R"({{"version":{},"changes":true,"summary":{{}},"steps":[]}})", v);
  };
  auto stuck = std::make_shared<Gate>(0);
  // The stuck apply ignores its context, as a hung call would.
  am_->onApply = [stuck, first = std::make_shared<std::atomic<bool>>(true)](const base::ContextPtr&) {
    if (first->exchange(false)) WaitAtGate(*stuck, base::Background());
  };
  StartLoop();
  Push(base::kPushVersion, 5);
  ASSERT_TRUE(journal_.Await("ApplyResources(5)"));
  EXPECT_EQ(PlanDoc()["state"], "pending");
  for (int i = 0; i < 362; ++i) Tick();
  ASSERT_EQ(m_->onGoingUpdateVersion(), 0u);
  // Given up on: no longer pending.
  EXPECT_EQ(PlanDoc()["version"], 5);
  EXPECT_EQ(PlanDoc()["state"], "dropped");

  Push(base::kPushVersion, 6);
  Finished(6);
  ASSERT_EQ(m_->currentVersion(), 6u);
  EXPECT_EQ(PlanDoc()["version"], 6);
  EXPECT_EQ(PlanDoc()["state"], "applied");

  stuck->Close();
  ASSERT_TRUE(logs_.Await("Cleaning up after manifest version 5 processing"));
  EXPECT_EQ(PlanDoc()["version"], 6) << PlanDoc().dump();
  EXPECT_EQ(PlanDoc()["state"], "applied") << PlanDoc().dump();
  Push(base::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
}

TEST_F(CoordinatorTest, ProgressKeepsAnUpdateAliveAndAMissingLockFileIsNotReported) {
  auto stuck = std::make_shared<Gate>(0);
  BlockDownloads({stuck});
  StartLoop();
  Push(base::kPushVersion, 5);
  ASSERT_TRUE(journal_.Await("FetchArtifacts(5)"));

  // After this first tick come 200 ticks, a signal and 360 more. That is 560 ticks since tracking
  // began, well over the limit of 360, so the update survives only because the signal restarted
  // the count.
  Tick();
  for (int i = 0; i < 200; ++i) Tick();
  Progress();  // a sign of life: 3 hours from now on
  for (int i = 0; i < 360; ++i) Tick();
  EXPECT_EQ(m_->onGoingUpdateVersion(), 5u);
  Progress();
  for (int i = 0; i < 360; ++i) Tick();
  EXPECT_EQ(m_->onGoingUpdateVersion(), 5u);

  // With the file already gone, the next tick still frees the marker. It logs neither a successful
  // nor a failed removal, because there was nothing to remove.
  std::filesystem::remove(m_->lockFilePath());
  Tick();
  EXPECT_EQ(m_->onGoingUpdateVersion(), 0u);
  EXPECT_TRUE(logs_.Has("warn",
                        "Manifest version 5 has been inactive for more than 3h0m0s, forcing reset and releasing lock"));
  EXPECT_EQ(logs_.Find("watchdog successfully removed stuck lock file").size(), 0u);
  EXPECT_EQ(logs_.Find("watchdog failed to remove stuck lock file").size(), 0u);
  stuck->Close();
  Finished(5);
  Push(base::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
}

// A download sends a signal per artifact: the watchdog takes one and leaves
// the rest in the queue until its next tick, which takes them all. The
// update stays alive exactly as long as if it had taken each one: the last
// signal came at the first tick below, so the update is freed at the first
// tick more than 3 hours after it.
TEST_F(CoordinatorTest, ProgressSignalsWakeTheWatchdogOncePerTick) {
  auto stuck = std::make_shared<Gate>(0);
  BlockDownloads({stuck});
  StartLoop();
  Push(base::kPushVersion, 5);
  ASSERT_TRUE(journal_.Await("FetchArtifacts(5)"));

  Tick();      // starts tracking version 5
  Progress();  // taken
  // Together with the signal just taken this makes 50. The 49 stay queued because the watchdog
  // does not listen for more until it has ticked.
  for (int i = 0; i < 49; ++i) ASSERT_TRUE(m_->progressNotification()->TrySend(std::monostate{}));
  EXPECT_EQ(m_->progressNotification()->Len(), 49u);  // left for the tick
  int before;
  {
    std::lock_guard<std::mutex> lock(mu_);
    before = steps_;
  }
  Tick();
  EXPECT_EQ(m_->progressNotification()->Len(), 0u);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // One step for 49 signals: they were drained by the tick and did not wake the watchdog one by
    // one.
    EXPECT_EQ(steps_, before + 1);  // the tick alone
  }
  // The tick that drained the queue was the first after the signals, so 359 more make 360, exactly
  // 3 hours. If the drained signals were dated to the tick that took them, the update would live
  // one tick longer than the checks below allow.
  for (int i = 0; i < 359; ++i) Tick();  // 3 hours after the signals
  EXPECT_EQ(m_->onGoingUpdateVersion(), 5u);
  Tick();
  EXPECT_EQ(m_->onGoingUpdateVersion(), 0u);
  EXPECT_TRUE(logs_.Has("warn",
                        "Manifest version 5 has been inactive for more than 3h0m0s, forcing reset and releasing lock"));
  stuck->Close();
  Finished(5);
  Push(base::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
}

// Works on the marker directly, with no loop. claimMarker returns a token for the claim, or 0
// while another claim is held; freeMarker clears the marker without a token.
TEST_F(CoordinatorTest, ALateReleaseLeavesANewerClaimAlone) {
  const uint64_t stuck = m_->claimMarker(6);
  ASSERT_NE(stuck, 0u);
  EXPECT_EQ(m_->claimMarker(7), 0u);
  m_->freeMarker();  // the watchdog gives up on the first task
  const uint64_t newer = m_->claimMarker(6);
  ASSERT_NE(newer, 0u);
  // Both claims are for version 6, so the version cannot tell them apart; the token can. That is
  // why the release with the old token below leaves the marker at 6.
  EXPECT_NE(newer, stuck);
  m_->releaseMarker(stuck);  // the task the watchdog gave up on ends
  EXPECT_EQ(m_->onGoingUpdateVersion(), 6u);
  m_->releaseMarker(newer);
  EXPECT_EQ(m_->onGoingUpdateVersion(), 0u);
}

// A task freed by the watchdog ends after a newer update of the same version
// was started: the newer one keeps its claim.
TEST_F(CoordinatorTest, AWatchdogFreedTaskEndingAfterANewerClaimLeavesItAlone) {
  auto stuck = std::make_shared<Gate>(0), next = std::make_shared<Gate>(0);
  BlockDownloads({stuck, next});
  StartLoop();
  Push(base::kPushVersion, 5);
  ASSERT_TRUE(journal_.Await("FetchArtifacts(5)"));
  // One tick to start tracking, 360 to reach 3 hours and one to pass them.
  for (int i = 0; i < 362; ++i) Tick();
  ASSERT_EQ(m_->onGoingUpdateVersion(), 0u);

  Push(base::kPushVersion, 5);
  ASSERT_TRUE(journal_.Await("FetchArtifacts(5)", 2));
  stuck->Close();
  // The second task is still held at its gate, so this first cleanup line can come from the freed
  // task alone.
  ASSERT_TRUE(logs_.Await("Cleaning up after manifest version 5 processing"));
  EXPECT_EQ(m_->onGoingUpdateVersion(), 5u);
  Push(base::kPushVersion, 6);
  ASSERT_TRUE(logs_.Await("cannot handle new manifest version 6: still applying manifest version 5"));
  // Checked while the second task is still held: version 6 has been remembered and starts by
  // itself once the marker clears.
  EXPECT_EQ(journal_.Count("FetchManifest(6)"), 0u);
  next->Close();
  Finished(5, 2);
  Push(base::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
}

// A version announced while another is applied (or while a failed update
// sleeps its back-off) is started once the marker clears, without a second
// announcement; only the newest one is kept.
TEST_F(CoordinatorTest, AVersionAnnouncedWhileBusyIsAppliedWhenTheMarkerClears) {
  auto gate = std::make_shared<Gate>(0);
  BlockDownloads({gate});
  StartLoop();
  Push(base::kPushVersion, 5);
  ASSERT_TRUE(journal_.Await("FetchArtifacts(5)"));
  Push(base::kPushVersion, 6);
  Push(base::kPushVersion, 7);
  // The loop takes pushes in order, so by the time version 7 is refused the line about version 6
  // has been written and needs no wait of its own.
  ASSERT_TRUE(logs_.Await("cannot handle new manifest version 7: still applying manifest version 5"));
  EXPECT_TRUE(logs_.Has("info", "cannot handle new manifest version 6: still applying manifest version 5"));
  gate->Close();
  ASSERT_TRUE(logs_.Await("Cleaning up after manifest version 7 processing"));
  Idle();
  EXPECT_EQ(m_->currentVersion(), 7u);
  // Version 7 replaced version 6 as the pending one, so version 6 is never fetched. A pending
  // version of 0 means that none is waiting.
  EXPECT_EQ(journal_.Count("FetchManifest(6)"), 0u);
  EXPECT_EQ(m_->pendingVersion(), 0u);
  Push(base::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
}

TEST_F(CoordinatorTest, AVersionAnnouncedDuringABackoffSleepIsAppliedAfterIt) {
  am_->fetchError = base::Error("stream receive interrupted");
  cfg_.Services.BackoffTime = 180;
  // These dependencies carry no watchdogStep, so steps_ stays at 0 and Tick and Progress cannot be
  // used here. The test moves the clock itself.
  ManifestDeps deps;
  deps.clock = &clock_;
  deps.config = &cfg_;
  deps.traces = &traces_;
  deps.random = [](unsigned char* out, size_t n) {
    std::fill(out, out + n, 0);
    out[n - 1] = 60;  // a sleep of 60 seconds
    return true;
  };
  m_ = std::make_unique<Manifest>(conn_, am_, deps);
  StartLoop();
  Push(base::kPushVersion, 5);
  ASSERT_TRUE(logs_.Await("backoff sleeping 60 seconds before requesting full manifest"));
  Push(base::kPushVersion, 6);
  ASSERT_TRUE(logs_.Await("cannot handle new manifest version 6: still applying manifest version 5"));
  // The failed fetch is over and the task is in its back-off, so clearing the error now lets the
  // attempts after the sleep succeed.
  am_->fetchError = {};
  // The log line alone does not show that the sleep is registered with the clock. Advancing before
  // that could move the time too early and leave the update asleep.
  ASSERT_TRUE(clock_.AwaitWaiters(2));  // the watchdog's ticker and the sleep
  clock_.Advance(base::Seconds(60));
  ASSERT_TRUE(logs_.Await("manifest version 6 processing completed successfully"));
  EXPECT_EQ(m_->currentVersion(), 6u);
  Push(base::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
}

// A DELETE during an update cancels it and waits for it before it removes
// anything; the update neither reinstalls nor restarts the watcher.
TEST_F(CoordinatorTest, DeleteDuringAnApplyCancelsTheUpdateAndWaitsForIt) {
  m_->setCurrentVersion(3);
  // 99 is no version used here. If the removal never reached the hook, the comparison with 0 below
  // would fail instead of passing by accident.
  std::atomic<uint64_t> markerAtRemoval{99};
  std::atomic<bool> updateEndedFirst{false};
  am_->onApply = [&](const base::ContextPtr& ctx) {
    // One hook serves both applies. The fake journals a call before it runs the hook, so
    // ApplyResources(0) is present once the removal gets here and absent during update 7.
    if (journal_.Count("ApplyResources(0)") == 0) {
      ctx->Wait();  // the update: runs until it is cancelled
      return;
    }
    markerAtRemoval = m_->onGoingUpdateVersion();
    updateEndedFirst = logs_.Has("info", "Cleaning up after manifest version 7 processing");
  };
  am_->applyError = base::Error("script cancelled");
  StartLoop();
  Push(base::kPushVersion, 7);
  ASSERT_TRUE(journal_.Await("ApplyResources(7)"));
  Push(base::kPushDelete, 0);
  EXPECT_FALSE(LoopResult());
  EXPECT_EQ(markerAtRemoval.load(), 0u);
  EXPECT_TRUE(updateEndedFirst.load());
  // The cancelled update kept the installed state for the removal and did
  // not restart the watcher; the removal stopped it first.
  EXPECT_EQ(journal_.Count("SanitizeOnFailure"), 0u);
  EXPECT_EQ(journal_.Count("StartWatcher"), 0u);
  std::vector<std::string> calls = journal_.Calls();
  ASSERT_GE(calls.size(), 5u);
  // Just the last five calls are compared, since the ones before them belong to the cancelled
  // update.
  EXPECT_THAT(std::vector<std::string>(calls.end() - 5, calls.end()),
              ElementsAre("StopWatcher", "SanitizeFetchArtifactsFailed", "FetchArtifacts(0)", "ApplyResources(0)",
                          "RemoveAll"));
}

// The agent stops while a DELETE waits for the cancelled update, which
// takes a while to end (a script given its termination time): the removal
// still waits for it, since nothing may work on the manager beside the
// update, and the agent's own context ends either way.
TEST_F(CoordinatorTest, AStopDuringADeleteStillWaitsForTheUpdateBeforeTheRemoval) {
  m_->setCurrentVersion(3);
  auto ending = std::make_shared<Gate>(0);
  std::atomic<bool> inUpdate{false};
  std::atomic<bool> overlapped{false};
  am_->onApply = [&](const base::ContextPtr& ctx) {
    if (journal_.Count("ApplyResources(0)") > 0) {
      if (inUpdate.load()) overlapped = true;
      return;
    }
    inUpdate = true;
    ctx->Wait();       // cancelled by the DELETE
    ending->Recv(nullptr);  // then ending in its own time
    inUpdate = false;
  };
  am_->applyError = base::Error("script cancelled");
  StartLoop();
  Push(base::kPushVersion, 7);
  ASSERT_TRUE(journal_.Await("ApplyResources(7)"));
  Push(base::kPushDelete, 0);
  ASSERT_TRUE(logs_.Await("received delete edgenode notification"));
  cancel_();  // the agent stops
  // Bounded: the removal, were it to start now, would run beside the update.
  for (int i = 0; i < 200 && journal_.Count("SanitizeFetchArtifactsFailed") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(journal_.Count("SanitizeFetchArtifactsFailed"), 0u) << "the removal started beside the update";
  ending->Close();
  (void)LoopResult();
  EXPECT_FALSE(overlapped.load());
}

// A thread that cannot be created fails that update cleanly: the claim is
// freed, the version is kept, and the next chance starts it.
// An update that outlived its session's push stream is still cancelled
// and waited for by a DELETE that arrives in the next session.
TEST_F(CoordinatorTest, DeleteInALaterSessionCancelsTheUpdateStartedBefore) {
  m_->setCurrentVersion(3);
  std::atomic<uint64_t> markerAtRemoval{99};
  am_->onApply = [&](const base::ContextPtr& ctx) {
    if (journal_.Count("ApplyResources(0)") == 0) {
      ctx->Wait();  // the update: runs until it is cancelled
      return;
    }
    markerAtRemoval = m_->onGoingUpdateVersion();
  };
  am_->applyError = base::Error("script cancelled");
  StartLoop();
  Push(base::kPushVersion, 7);
  ASSERT_TRUE(journal_.Await("ApplyResources(7)"));
  Push(base::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
  EXPECT_EQ(m_->onGoingUpdateVersion(), 7u);

  StartLoop();
  Push(base::kPushDelete, 0);
  EXPECT_FALSE(LoopResult());
  EXPECT_EQ(markerAtRemoval.load(), 0u);
  EXPECT_TRUE(logs_.Has("info", "Cleaning up after manifest version 7 processing"));
  EXPECT_EQ(journal_.Count("RemoveAll"), 1u);
}

// A thread that cannot be created fails that update cleanly: the claim is
// freed, the version is kept, and the next chance starts it.
TEST_F(CoordinatorTest, AnUpdateTaskThatCannotBeStartedIsRetried) {
  auto starts = std::make_shared<std::atomic<int>>(0);
  ManifestDeps deps;
  deps.clock = &clock_;
  deps.config = &cfg_;
  deps.traces = &traces_;
  // fetch_add returns the count before the call: start 0 passes, start 1 fails with EAGAIN, and
  // later ones pass.
  deps.starter = [starts](std::function<void()> body) -> base::Result<std::thread> {
    if (starts->fetch_add(1) == 1) return base::Err(base::Error::FromErrno(EAGAIN));  // the first update task
    return base::StartThread(std::move(body));
  };
  m_ = std::make_unique<Manifest>(conn_, am_, deps);
  StartLoop();
  Push(base::kPushVersion, 5);
  ASSERT_TRUE(logs_.Await("cannot start the update task for manifest version 5"));
  EXPECT_EQ(m_->onGoingUpdateVersion(), 0u);
  // The claim and the pending version are separate: the marker is back at 0, yet version 5 stays
  // remembered until an update for it starts. The second push below provides that chance.
  EXPECT_EQ(m_->pendingVersion(), 5u);
  EXPECT_EQ(journal_.Count("FetchManifest"), 0u);
  Push(base::kPushVersion, 5);
  Finished(5);
  EXPECT_EQ(m_->currentVersion(), 5u);
  EXPECT_EQ(m_->pendingVersion(), 0u);
  Push(base::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
}

TEST_F(CoordinatorTest, WatchdogForgetsAFinishedUpdate) {
  StartLoop();
  Push(base::kPushVersion, 5);
  Finished(5);
  // 400 ticks are 3 hours and 20 minutes, past the limit. No reset may be reported, because
  // tracking ends with the update.
  for (int i = 0; i < 400; ++i) Tick();
  EXPECT_EQ(logs_.Find("Manifest version 5 has been inactive for more than 3h0m0s, forcing reset and releasing lock")
                .size(),
            0u);
  Push(base::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
}

}  // namespace
}  // namespace varnok::manifest
