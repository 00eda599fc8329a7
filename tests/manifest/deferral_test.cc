// The deferral point of an update: after the download, before anything on
// the node changes, the operator's command decides when the apply goes on.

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

#include "manifest/coordinator.h"
#include "manifest/fakes.h"

namespace varnok::manifest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace varnok::manifest::testing;

// Answers each run of the deferral command with the next exit status
// (the last one repeats), noting when it was asked and the argument vector.
class ScriptedRunner final : public osutil::ProcessRunner {
 public:
  ScriptedRunner(base::Clock& clock, std::vector<int> codes) : clock_(clock), codes_(std::move(codes)) {}
  base::Result<std::unique_ptr<osutil::Process>> Start(const osutil::Command&) override {
    return base::Err(base::Error("not used"));
  }
  base::Result<osutil::Exit> Run(const base::ContextPtr& ctx, const osutil::Command& cmd) override {
    osutil::Exit e;
    {
      std::lock_guard lock(mu_);
      if (ctx->Ended()) return base::Err(ctx->Err());
      asked_.push_back(clock_.Monotonic());
      args_ = cmd.args;
      e.code = codes_[std::min(asked_.size() - 1, codes_.size() - 1)];
    }
    cv_.notify_all();
    return e;
  }
  // Waits until the command was asked `n` times.
  bool AwaitAsks(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return asked_.size() >= n; });
  }
  std::vector<base::MonoTime> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::vector<std::string> Args() {
    std::lock_guard lock(mu_);
    return args_;
  }

 private:
  base::Clock& clock_;
  const std::vector<int> codes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::MonoTime> asked_;
  std::vector<std::string> args_;
};

class DeferralTest : public ::testing::Test {
 protected:
  DeferralTest() {
    cfg_.Stage.DirPath = dir_.path();
    cfg_.Services.LogFile = dir_.path() + "/services.log";
    cfg_.Update.DeferCommand = "busy-check --quiet";
    cfg_.Update.DeferRetrySec = 60;
    cfg_.Update.MaxDeferSec = 3600;
    // Unlike any wait between two asks, so that a test finds those by
    // their due time.
    cfg_.Update.DeferTimeoutSec = 7;
    conn_ = std::make_shared<FakeConn>(journal_);
    am_ = std::make_shared<FakeArtifactManager>(journal_);
    for (uint64_t v : {5, 6}) {
      conn_->SetManifest(v, fmt::format(R"({{"version":{},"artifacts":[{{"id":1,"signature":"s{}"}}]}})", v, v));
    }
  }
  ~DeferralTest() override {
    if (loop_.valid()) {
      cancel_();
      (void)loop_.wait_for(kBound);
    }
  }

  void Make(std::vector<int> codes) {
    runner_ = std::make_unique<ScriptedRunner>(clock_, std::move(codes));
    ManifestDeps deps;
    deps.clock = &clock_;
    deps.config = &cfg_;
    deps.traces = &traces_;
    deps.runner = runner_.get();
    deps.planFile = planFile_;
    deps.random = [](unsigned char* out, size_t n) {
      std::fill(out, out + n, 0);
      return true;
    };
    m_ = std::make_unique<Manifest>(conn_, am_, deps);
  }
  void StartLoop() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    loop_ = std::async(std::launch::async, [this] { return m_->HandlePushNotifications(ctx_); });
    ASSERT_TRUE(clock_.AwaitWaiters(1));  // the watchdog
  }
  void Push(uint64_t version) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kBound, base::RealClock());
    ASSERT_TRUE(m_->GetNotificationChannel()->Send(ctx, ManifestVersionNotification{version, base::kPushVersion}));
    cancel();
  }
  // Once the command was asked `asks` times, lets the next ask come: the
  // wait for it is the one due in `d` (never a multiple of the watchdog's
  // tick, which is due in 30 s at most).
  void AskAgainAfter(size_t asks, base::Duration d) {
    ASSERT_TRUE(runner_->AwaitAsks(asks));
    ASSERT_TRUE(clock_.AwaitWaiterDueIn(d));
    clock_.Advance(d);
  }
  std::vector<int64_t> AskedAtSeconds() {
    std::vector<int64_t> out;
    std::vector<base::MonoTime> asked = runner_->Asked();
    for (base::MonoTime t : asked) {
      out.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - asked.front()).count());
    }
    return out;
  }

  TempDir dir_;
  std::string planFile_;
  LogCapture logs_;
  Journal journal_;
  config::Config cfg_;
  base::ManualClock clock_;
  tracer::TraceManager traces_;
  std::shared_ptr<FakeConn> conn_;
  std::shared_ptr<FakeArtifactManager> am_;
  std::unique_ptr<ScriptedRunner> runner_;
  std::unique_ptr<Manifest> m_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::future<base::Error> loop_;
};

// The command decides; a limit overrules a command that never agrees.
TEST_F(DeferralTest, TheCommandDecidesWhenTheApplyGoesOn) {
  struct Case {
    const char* name;
    std::vector<int> codes;
    long maxDeferSec;
    std::vector<int64_t> asked;  // seconds after the first ask
    bool overruled;
  };
  const Case cases[] = {
      {"yes at once", {0}, 3600, {0}, false},
      {"no twice, then yes", {1, 3, 0}, 3600, {0, 60, 120}, false},
      {"always no: overruled once the limit has passed", {1}, 170, {0, 60, 120}, true},
      {"always no with no deferral allowed", {1}, 0, {0}, true},
  };
  size_t done = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++done;
    cfg_.Update.MaxDeferSec = c.maxDeferSec;
    am_ = std::make_shared<FakeArtifactManager>(journal_);
    Make(c.codes);
    StartLoop();
    const size_t applied = journal_.Count("ApplyResources");
    Push(5);
    ASSERT_TRUE(journal_.Await("FetchArtifacts", done));
    for (size_t i = 1; i < c.asked.size(); ++i) {
      AskAgainAfter(i, base::Seconds(c.asked[i] - c.asked[i - 1]));
    }
    if (c.overruled && c.maxDeferSec > 0) {
      AskAgainAfter(c.asked.size(), base::Seconds(c.maxDeferSec - c.asked.back()));
    }
    ASSERT_TRUE(logs_.Await("manifest version 5 processing completed successfully", done));
    EXPECT_EQ(journal_.Count("ApplyResources"), applied + 1);
    EXPECT_EQ(AskedAtSeconds(), c.asked);
    EXPECT_THAT(runner_->Args(), ElementsAre("/bin/sh", "-c", "busy-check --quiet"));
    EXPECT_EQ(m_->currentVersion(), 5u);
    const std::string overruled = fmt::format(
        "manifest version 5 was deferred for {}, the longest allowed: applying it now",
        base::FormatDuration(base::Seconds(c.maxDeferSec)));
    EXPECT_EQ(logs_.Find(overruled).size(), c.overruled ? 1u : 0u);
    cancel_();
    ASSERT_EQ(loop_.wait_for(kBound), std::future_status::ready);
    loop_ = {};
    m_.reset();
  }
}

// Nothing on the node changes before the command allows it: the apply
// comes after the last ask, and a "no" is logged with its reason.
TEST_F(DeferralTest, NothingIsAppliedWhileDeferred) {
  Make({2, 0});
  StartLoop();
  Push(5);
  ASSERT_TRUE(logs_.Await(
      "manifest version 5 deferred: the deferral command said not now (exit status 2); asking again in 1m0s"));
  EXPECT_EQ(journal_.Count("ApplyResources"), 0u);
  EXPECT_EQ(m_->onGoingUpdateVersion(), 5u);  // the update still holds its claim
  AskAgainAfter(1, base::Seconds(60));
  ASSERT_TRUE(logs_.Await("manifest version 5 processing completed successfully"));
}

// The plan is written before the first ask and says how the update ended:
// applied, failed, or dropped when the deferral was cancelled; a version
// that cannot be planned says why.
TEST_F(DeferralTest, ThePlanFileFollowsTheUpdate) {
  const struct {
    const char* name;
    bool planFails;
    bool applyFails;
    bool cancel;
    const char* during;
    const char* after;
  } cases[] = {
      {"applied", false, false, false, "pending", "applied"},
      {"the apply fails", false, true, false, "pending", "failed"},
      {"the deferral is cancelled", false, false, true, "pending", "dropped"},
      {"the version cannot be planned", true, true, false, "unplannable", "failed"},
  };
  planFile_ = dir_.path() + "/plan.json";
  auto readPlan = [&] {
    std::ifstream in(planFile_);
    return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  };
  size_t failures = 0, successes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(planFile_);
    am_ = std::make_shared<FakeArtifactManager>(journal_);
    am_->onPlan = [&](uint64_t v) -> base::Result<std::string> {
      if (c.planFails) return base::Err(base::Error("cyclic dependency"));
      return fmt::format(R"({{"version":{},"changes":true}})", v);
    };
    if (c.applyFails) am_->applyError = base::Error("no space left on device");
    Make({1, 0});
    m_->setCurrentVersion(3);
    StartLoop();
    Push(5);
    ASSERT_TRUE(runner_->AwaitAsks(1));
    ASSERT_TRUE(clock_.AwaitWaiterDueIn(base::Seconds(60)));
    nlohmann::json doc = readPlan();
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["state"], c.during);
    EXPECT_EQ(doc["version"], 5);
    EXPECT_EQ(doc["current_version"], 3);
    EXPECT_EQ(doc["pid"], ::getpid());
    if (c.planFails) {
      EXPECT_EQ(doc["error"], "cyclic dependency");
      EXPECT_TRUE(doc["plan"].is_null());
    } else {
      EXPECT_EQ(doc["plan"]["version"], 5);
    }
    if (c.cancel) {
      cancel_();
      ASSERT_EQ(loop_.wait_for(kBound), std::future_status::ready);
    } else {
      clock_.Advance(base::Seconds(60));
      // The plan file is written before either line.
      if (c.applyFails) {
        ASSERT_TRUE(logs_.Await("An error has occurred when trying to apply full manifest version 5!", ++failures));
      } else {
        ASSERT_TRUE(logs_.Await("manifest version 5 processing completed successfully", ++successes));
      }
    }
    doc = readPlan();
    EXPECT_EQ(doc["state"], c.after) << doc.dump();
    if (c.applyFails) {
      EXPECT_EQ(doc["error"], "no space left on device");
    }
    cancel_();
    if (loop_.valid()) (void)loop_.wait_for(kBound);
    loop_ = {};
    m_.reset();
  }
}

// Shutdown and DELETE end a deferral at once: nothing is applied, the
// installed state stays for the next start (or the node's removal).
TEST_F(DeferralTest, CancellationEndsTheDeferralAtOnce) {
  for (bool del : {false, true}) {
    SCOPED_TRACE(del ? "delete" : "shutdown");
    am_ = std::make_shared<FakeArtifactManager>(journal_);
    Make({1});
    m_->setCurrentVersion(3);
    StartLoop();
    Push(5);
    ASSERT_TRUE(logs_.Await("asking the deferral command whether manifest version 5 may be applied now",
                            del ? 2 : 1));
    ASSERT_TRUE(clock_.AwaitWaiterDueIn(base::Seconds(60)));
    const size_t applied = journal_.Count("ApplyResources");
    if (del) {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), kBound, base::RealClock());
      ASSERT_TRUE(m_->GetNotificationChannel()->Send(ctx, ManifestVersionNotification{0, base::kPushDelete}));
      cancel();
      ASSERT_EQ(loop_.wait_for(kBound), std::future_status::ready);
      EXPECT_FALSE(loop_.get());
      // Only the removal of the node's version ran.
      EXPECT_EQ(journal_.Count("ApplyResources(0)"), 1u);
      EXPECT_EQ(journal_.Count("ApplyResources(5)"), 0u);
    } else {
      cancel_();
      ASSERT_EQ(loop_.wait_for(kBound), std::future_status::ready);
      EXPECT_EQ(journal_.Count("ApplyResources"), applied);
      EXPECT_EQ(m_->currentVersion(), 3u);
    }
    loop_ = {};
    EXPECT_TRUE(logs_.Has("info", "deferral of manifest version 5 ended: the update was cancelled"));
    m_.reset();
  }
}

// A newer version announced while one is deferred replaces it: the newer
// one is downloaded and asked for, under the same lock and claim, and the
// limit still counts from the first ask.
TEST_F(DeferralTest, NewerVersionReplacesTheDeferredOne) {
  cfg_.Update.MaxDeferSec = 110;
  Make({1});
  StartLoop();
  Push(5);
  ASSERT_TRUE(runner_->AwaitAsks(1));
  ASSERT_TRUE(clock_.AwaitWaiterDueIn(base::Seconds(60)));
  clock_.Advance(base::Seconds(30));
  Push(6);
  ASSERT_TRUE(logs_.Await("deferred manifest version 5 replaced by the newer version 6"));
  ASSERT_TRUE(logs_.Await("asking the deferral command whether manifest version 6 may be applied now"));
  EXPECT_EQ(m_->onGoingUpdateVersion(), 6u);
  // Asked at 30 s and 90 s; the limit then leaves 20 s.
  AskAgainAfter(2, base::Seconds(60));
  AskAgainAfter(3, base::Seconds(20));
  ASSERT_TRUE(logs_.Await("manifest version 6 processing completed successfully"));
  EXPECT_EQ(journal_.Count("ApplyResources(5)"), 0u);
  EXPECT_EQ(journal_.Count("ApplyResources(6)"), 1u);
  EXPECT_EQ(m_->currentVersion(), 6u);
  EXPECT_EQ(AskedAtSeconds(), (std::vector<int64_t>{0, 30, 90}));
}

}  // namespace
}  // namespace varnok::manifest
