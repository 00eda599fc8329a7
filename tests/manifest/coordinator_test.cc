#include "manifest/coordinator.h"

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
    m_ = std::make_unique<Manifest>(conn_, am_, deps);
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
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kBound);
    ASSERT_TRUE(m_->GetNotificationChannel()->Send(ctx, ManifestVersionNotification{version, type}));
    cancel();
  }
  void Drift() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kBound);
    ASSERT_TRUE(am_->watcher->Send(ctx, std::monostate{}));
    cancel();
  }
  base::Error LoopResult() {
    EXPECT_EQ(loop_.wait_for(kBound), std::future_status::ready);
    return loop_.get();
  }
  // Waits until no update runs.
  void Idle() {
    auto idle = std::async(std::launch::async, [this] { m_->WaitIdle(); });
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
  std::unique_ptr<Manifest> m_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::future<base::Error> loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  int steps_ = 0;
};

TEST_F(CoordinatorTest, VersionStartsAnUpdateAndFinalizeEndsTheLoop) {
  StartLoop();
  Push(grpcclient::kPushVersion, 5);
  Finished(5);
  EXPECT_EQ(m_->currentVersion(), 5u);
  EXPECT_EQ(m_->onGoingUpdateVersion(), 0u);
  Push(grpcclient::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
  EXPECT_EQ(journal_.Count("RemoveAll"), 0u);
}

TEST_F(CoordinatorTest, RulesForAnnouncedVersions) {
  auto gate = std::make_shared<Gate>(0);
  BlockDownloads({gate});
  StartLoop();
  Push(grpcclient::kPushVersion, 5);
  ASSERT_TRUE(journal_.Await("FetchArtifacts(5)"));
  Push(grpcclient::kPushVersion, 5);
  ASSERT_TRUE(logs_.Await("already applying manifest version 5"));
  Push(grpcclient::kPushVersion, 6);
  ASSERT_TRUE(logs_.Await("cannot handle new manifest version 6: still applying manifest version 5"));
  gate->Close();
  Finished(5);

  Push(grpcclient::kPushVersion, 5);
  ASSERT_TRUE(logs_.Await("manifest version 5 is already the current version"));
  Push(grpcclient::kPushVersion, 3);
  ASSERT_TRUE(logs_.Await("notified version 3 is older than the current version 5"));
  Push(9, 7);  // an unknown type is ignored
  Push(grpcclient::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
  EXPECT_EQ(journal_.Count("FetchManifest("), 1u);
  EXPECT_EQ(journal_.Count("FetchManifest(7)"), 0u);
}

TEST_F(CoordinatorTest, VersionZeroOnAFreshAgentIsAlreadyApplying) {
  StartLoop();
  Push(grpcclient::kPushVersion, 0);
  ASSERT_TRUE(logs_.Await("already applying manifest version 0"));
  EXPECT_EQ(logs_.Find("manifest version 0 is already the current version").size(), 0u);
  Push(grpcclient::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
}

TEST_F(CoordinatorTest, ReapplyOnAFreshAgentStartsNothing) {
  StartLoop();
  Drift();
  ASSERT_TRUE(logs_.Await("already reapplying manifest version 0"));
  EXPECT_TRUE(logs_.Has("debug", "manifest reapply requested"));
  Push(grpcclient::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
  EXPECT_EQ(journal_.Count("SanitizeReapply"), 0u);
}

TEST_F(CoordinatorTest, ReapplyRules) {
  m_->setCurrentVersion(5);
  auto gate = std::make_shared<Gate>(0);
  BlockDownloads({gate});
  StartLoop();
  Push(grpcclient::kPushVersion, 7);
  ASSERT_TRUE(journal_.Await("FetchArtifacts(7)"));
  Drift();
  ASSERT_TRUE(logs_.Await("cannot reapply manifest version 5: still applying manifest version 7"));
  gate->Close();
  Finished(7);

  // The drift re-applies the current version.
  Drift();
  Finished(7, 2);
  EXPECT_EQ(journal_.Count("SanitizeReapply"), 1u);
  EXPECT_EQ(journal_.Count("FetchManifest(7)"), 2u);
  Push(grpcclient::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
}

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
  Push(grpcclient::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
}

TEST_F(CoordinatorTest, DeleteOnAnEmptyNodeOnlyRemovesTheStage) {
  StartLoop();
  Push(grpcclient::kPushDelete, 0);
  EXPECT_FALSE(LoopResult());
  EXPECT_THAT(journal_.Calls(), ElementsAre("RemoveAll"));
  EXPECT_THAT(logs_.Texts(), ElementsAre("info: received delete edgenode notification",
                                         "info: removing artifacts work directories"));
}

TEST_F(CoordinatorTest, DeleteAppliesTheEmptyManifest) {
  m_->setCurrentVersion(3);
  am_->fetchError = base::Error("no stage");
  am_->applyError = base::Error("uninstall script failed");
  am_->removeAllError = base::Error("permission denied");
  StartLoop();
  Push(grpcclient::kPushDelete, 0);
  EXPECT_FALSE(LoopResult());
  EXPECT_THAT(journal_.Calls(), ElementsAre("FetchArtifacts(0)", "ApplyResources(0)", "RemoveAll"));
  EXPECT_THAT(logs_.Texts(),
              ElementsAre("info: received delete edgenode notification", "info: applying empty manifest",
                          "debug: failed setting target manifest to 0",
                          "error: An error has occurred when trying to delete Varnok agent! The agent was successfully "
                          "removed, but some services or features may not have been uninstalled or removed.",
                          "info: removing artifacts work directories", "info: error removing artifacts and contents"));
  EXPECT_EQ(logs_.Find("error removing artifacts and contents")[0].error, "permission denied");
  EXPECT_EQ(logs_.Find("failed setting target manifest to 0")[0].error, "no stage");
}

TEST_F(CoordinatorTest, FinalizeEndsTheLoopWhileAnUpdateRuns) {
  auto gate = std::make_shared<Gate>(0);  // never opened: only the cancellation frees it
  BlockDownloads({gate});
  am_->fetchError = base::Error("stream receive interrupted");
  StartLoop();
  Push(grpcclient::kPushVersion, 5);
  ASSERT_TRUE(journal_.Await("FetchArtifacts(5)"));
  Push(grpcclient::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
  // The loop's exit cancelled the update, which ends by itself.
  Finished(5);
  EXPECT_TRUE(logs_.Has("warn", "context cancelled, will not start watcher"));
  EXPECT_EQ(m_->onGoingUpdateVersion(), 0u);
  EXPECT_EQ(journal_.Count("ApplyResources"), 0u);
}

TEST_F(CoordinatorTest, EndOfContextWaitsForTheRunningUpdate) {
  am_->onApply = [](const base::ContextPtr& ctx) { ctx->Wait(); };
  am_->applyError = base::Error("script cancelled");
  StartLoop();
  Push(grpcclient::kPushVersion, 5);
  ASSERT_TRUE(journal_.Await("ApplyResources(5)"));
  cancel_();
  base::Error err = LoopResult();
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
  auto stuck = std::make_shared<Gate>(0), next = std::make_shared<Gate>(0);
  BlockDownloads({stuck, next});
  StartLoop();
  Push(grpcclient::kPushVersion, 5);
  ASSERT_TRUE(journal_.Await("FetchArtifacts(5)"));
  ASSERT_TRUE(std::filesystem::exists(m_->lockFilePath()));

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
  Push(grpcclient::kPushVersion, 6);
  ASSERT_TRUE(journal_.Await("FetchArtifacts(6)"));
  EXPECT_TRUE(std::filesystem::exists(m_->lockFilePath()));
  stuck->Close();
  ASSERT_TRUE(logs_.Await("Cleaning up after manifest version 5 processing"));
  next->Close();
  Finished(6);
  Push(grpcclient::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
}

TEST_F(CoordinatorTest, ProgressKeepsAnUpdateAliveAndAMissingLockFileIsNotReported) {
  auto stuck = std::make_shared<Gate>(0);
  BlockDownloads({stuck});
  StartLoop();
  Push(grpcclient::kPushVersion, 5);
  ASSERT_TRUE(journal_.Await("FetchArtifacts(5)"));

  Tick();
  for (int i = 0; i < 200; ++i) Tick();
  Progress();  // a sign of life: 3 hours from now on
  for (int i = 0; i < 360; ++i) Tick();
  EXPECT_EQ(m_->onGoingUpdateVersion(), 5u);
  Progress();
  for (int i = 0; i < 360; ++i) Tick();
  EXPECT_EQ(m_->onGoingUpdateVersion(), 5u);

  std::filesystem::remove(m_->lockFilePath());
  Tick();
  EXPECT_EQ(m_->onGoingUpdateVersion(), 0u);
  EXPECT_TRUE(logs_.Has("warn",
                        "Manifest version 5 has been inactive for more than 3h0m0s, forcing reset and releasing lock"));
  EXPECT_EQ(logs_.Find("watchdog successfully removed stuck lock file").size(), 0u);
  EXPECT_EQ(logs_.Find("watchdog failed to remove stuck lock file").size(), 0u);
  stuck->Close();
  Finished(5);
  Push(grpcclient::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
}

TEST_F(CoordinatorTest, ALateReleaseLeavesANewerClaimAlone) {
  ASSERT_TRUE(m_->claimMarker(6));
  EXPECT_FALSE(m_->claimMarker(7));
  m_->releaseMarker(5);  // the task the watchdog gave up on
  EXPECT_EQ(m_->onGoingUpdateVersion(), 6u);
  m_->releaseMarker(6);
  EXPECT_EQ(m_->onGoingUpdateVersion(), 0u);
}

TEST_F(CoordinatorTest, WatchdogForgetsAFinishedUpdate) {
  StartLoop();
  Push(grpcclient::kPushVersion, 5);
  Finished(5);
  for (int i = 0; i < 400; ++i) Tick();
  EXPECT_EQ(logs_.Find("Manifest version 5 has been inactive for more than 3h0m0s, forcing reset and releasing lock")
                .size(),
            0u);
  Push(grpcclient::kPushFinalize, 0);
  EXPECT_EQ(LoopResult().message(), "push receiving ended unexpectedly");
}

}  // namespace
}  // namespace varnok::manifest
