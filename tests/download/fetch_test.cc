#include "download/fetch.h"

#include <cerrno>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artifactmanager/artifactmanager.h"
#include "base/clock.h"
#include "controlplane/controlplane.h"
#include "download/grpc_conn.h"
#include "download/retry_policy.h"
#include "grpcclient/client.h"
#include "stage/layout.h"
#include "testutil/am_test_util.h"
#include "testutil/thread_starter.h"

namespace varnok::artifactmanager {
namespace {

using namespace testing;

// --- decision rules -------------------------------------------------------

TEST(CalculateOptimalWorkersTest, WorkedExample) {
  LogCapture logs;
  const config::ScalingConfig defaults;
  const ProgressiveScalerConfig initial;  // a quarter of the target to start with
  struct Case {
    int n;
    bool first;
    double reduction;
    std::string status;
    int want;
  };
  for (const auto& c : std::vector<Case>{{99, true, 0, "", 10},
                                         {100, true, 0, "", 10},
                                         {1000, true, 0, "", 20},
                                         {1000, false, 0.3, "degraded", 14},
                                         {1000, false, 0.6, "unhealthy", 10},
                                         {5000, true, 0, "", 30},
                                         {99999, true, 0.6, "unhealthy", 12},
                                         {100000, true, 0.6, "unhealthy", 12},
                                         {300000, true, 0, "", 37}}) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(planWorkers(defaults, c.n, c.first, c.reduction, c.status, initial).workers, c.want);
  }
  EXPECT_EQ(logs.Count("Small volume: 99 artifacts, using minimum 10 workers"), 1u);
  EXPECT_EQ(logs.Count("Normal volume (first manifest): 1000 artifacts, using 20 workers"), 1u);
  EXPECT_EQ(logs.Count("Normal volume (incremental manifest): 1000 artifacts, using 14 workers"), 1u);
  EXPECT_EQ(logs.Count("EXTREME VOLUME: 300000 artifacts, using 150 workers (adaptive scaling)"), 1u);
  auto reduced = logs.Messages("Reducing workers due to connection health");
  ASSERT_EQ(reduced.size(), 3u);  // 1000 degraded, 1000 and 99999 unhealthy
  EXPECT_NE(reduced[0].find(R"("original_workers":20,"adjusted_workers":14,"health_reduction":0.3,"health_status":"degraded")"),
            std::string::npos)
      << reduced[0];
}

TEST(CalculateOptimalWorkersTest, DisabledAndCrossedBounds) {
  LogCapture logs;
  const ProgressiveScalerConfig initial{.Enabled = false};  // the whole target at once
  config::ScalingConfig cfg;
  cfg.Enabled = false;
  EXPECT_EQ(planWorkers(cfg, 500000, true, 0, "", initial).workers, 10);
  EXPECT_EQ(logs.Count("Dynamic scaling disabled, using minimum 10 workers"), 1u);
  cfg.Enabled = true;
  cfg.MinWorkers = 40;  // above MaxWorkersNormal: the minimum wins
  EXPECT_EQ(planWorkers(cfg, 5000, true, 0, "", initial).workers, 40);
}

TEST(CalculateOptimalWorkersTest, ExtremeVolumeThroughTheScaler) {
  LogCapture logs;
  base::ManualClock clock;
  config::Config cfg;
  auto am = New(std::make_shared<FakeConn>(), "/nonexistent/", "", base::Seconds(60), 5, QuietDeps(clock, &cfg));
  EXPECT_EQ(am->calculateOptimalWorkers(300000, true), 37);
  EXPECT_EQ(am->scaler().GetTargetWorkers(), 150);
}

// The health monitor's word for a failure comes from its kind, never its
// text: a text that reads like a cancellation is not one.
TEST(GetErrorTypeTest, NamesTheKind) {
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  };
  EXPECT_EQ(getErrorType(base::Error()), "");
  for (const auto& c : std::vector<Case>{
           {"cancelled context", base::Errorf("stream: {}", base::kCanceled), "context_canceled"},
           {"passed deadline", base::kDeadlineExceeded, "transient"},
           {"kind set where made", base::Error(base::ErrorKind::kPermanent, "no such artifact"), "permanent"},
           {"errno", base::Error::Path("open", "/stage/x", ENOSPC), "local"},
           {"plain text", base::Error("context canceled"), "unknown"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(getErrorType(c.err), c.want);
  }
}

TEST(RetryPauseTest, FiveTenFifteenTwenty) {
  EXPECT_EQ(retryPauseSeconds(4), 5);
  EXPECT_EQ(retryPauseSeconds(3), 10);
  EXPECT_EQ(retryPauseSeconds(2), 15);
  EXPECT_EQ(retryPauseSeconds(1), 20);
}

// --- the pipeline over an in-memory connection ------------------------------

class FetchFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    cfg_.Stage.DirPath = dir_ + "/";
    cfg_.Endpoint.Address = "cp.example";
    conn_ = std::make_shared<FakeConn>();
    am_ = New(conn_, dir_ + "/", "", base::Seconds(60), 5, QuietDeps(base::RealClock(), &cfg_));
  }
  void TearDown() override {
    am_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Serve(uint64_t id, const std::string& sig) {
    std::string content = "content of " + std::to_string(id);
    conn_->Put(id, Record(id, content, "/opt/f/" + std::to_string(id)), content);
    ASSERT_FALSE(am_->AddArtifact(3, id, sig, "", "", ""));
  }

  LogCapture logs_;
  config::Config cfg_;
  std::string dir_;
  std::shared_ptr<FakeConn> conn_;
  std::unique_ptr<ArtifactManager> am_;
};

TEST_F(FetchFakeTest, ProgressLinesEveryFiveHundred) {
  for (uint64_t id = 1; id <= 1000; ++id) Serve(id, "s");
  ASSERT_FALSE(am_->FetchArtifacts(base::Background(), 3));
  EXPECT_EQ(logs_.Count("downloaded 500 of 1000 artifacts"), 1u);
  EXPECT_EQ(logs_.Count("downloaded 1000 of 1000 artifacts"), 1u);
  EXPECT_EQ(logs_.Count("need to fetch 1000 artifacts"), 1u);

  am_->Sanitize();
  for (uint64_t id = 1; id <= 999; ++id) Serve(id, "t");
  ASSERT_FALSE(am_->FetchArtifacts(base::Background(), 4));
  EXPECT_EQ(logs_.Count("downloaded 500 of 999 artifacts"), 1u);
  EXPECT_EQ(logs_.Messages("downloaded 500 of 999 artifacts").size() +
                logs_.Messages("downloaded 999 of 999 artifacts").size(),
            1u);
}

TEST_F(FetchFakeTest, NothingToDownloadAndTheDeleteCase) {
  Serve(1, "s");
  Serve(2, "s");
  ASSERT_FALSE(am_->FetchArtifacts(base::Background(), 3));
  am_->Sanitize();
  int calls = conn_->TotalCalls();

  ASSERT_FALSE(am_->AddArtifact(3, 1, "s", "", "", ""));
  ASSERT_FALSE(am_->AddArtifact(3, 2, "s", "", "", ""));
  ASSERT_FALSE(am_->FetchArtifacts(base::Background(), 3));
  EXPECT_EQ(conn_->TotalCalls(), calls);
  EXPECT_EQ(logs_.Count("no artifacts downloads needed"), 1u);
  am_->Sanitize();

  // Version 0 with an empty target: everything current is to be removed.
  ASSERT_FALSE(am_->FetchArtifacts(base::Background(), 0));
  EXPECT_TRUE(am_->state().currentMeta(1)->toBeRemoved());
  EXPECT_TRUE(am_->state().currentMeta(2)->toBeRemoved());
  EXPECT_EQ(conn_->TotalCalls(), calls);
}

TEST_F(FetchFakeTest, CallerCancellationAbortsWithTheDownloadError) {
  Serve(1, "s");
  conn_->FailNext(1, 1);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&, c = cancel] {
    logs_.AwaitCount("an error has occurred when trying to fetch artifact id 1. will retry (4 retry(ies)) left).", 1);
    c();
  });
  base::Error err = am_->FetchArtifacts(ctx, 3);
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "artifacts download failed. verify your internet connection to cp.example");
}

// Once the breaker has opened, the requests it refuses never reach the
// control plane: they tell the health monitor nothing. One worker: the first
// five artifacts fail at the peer and open the breaker, the sixth is refused.
TEST_F(FetchFakeTest, RequestsTheOpenBreakerRefusesAreNotCountedAsThePeersFailures) {
  cfg_.Scaling.MinWorkers = 1;
  am_ = New(conn_, dir_ + "/", "", base::Seconds(60), 5, QuietDeps(base::RealClock(), &cfg_));
  for (uint64_t id = 1; id <= 6; ++id) {
    Serve(id, "s");
    conn_->FailNext(id, 1);
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&, c = cancel] {
    for (uint64_t id = 1; id <= 6; ++id) {
      logs_.AwaitCount(fmt::format("an error has occurred when trying to fetch artifact id {}. will retry (4 "
                                   "retry(ies)) left).",
                                   id),
                       1);
    }
    c();
  });
  base::Error err = am_->FetchArtifacts(ctx, 3);
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(am_->breaker().GetState(), CircuitState::kOpen);
  // Every request that reached the control plane failed there; none other counts.
  EXPECT_EQ(std::get<int64_t>(am_->connectionHealth().GetMetrics().at("failed_requests")), conn_->TotalCalls());
}

// A thread that cannot be created fails the download with that error, at
// whichever of the pipeline's starts it happens (the pacing tasks, a
// worker, the retry task, the producer): nothing of the run is left behind,
// and the next attempt, with threads available again, downloads everything.
TEST_F(FetchFakeTest, AThreadThatCannotStartFailsTheDownloadCleanly) {
  // Starts of the first download: the rate limiter's, the health monitor's
  // and the trace cache's tasks, 10 workers (the minimum), the retry task,
  // the producer.
  struct Case {
    const char* name;
    int refused;  // the start that fails, counted from 1
  };
  const Case cases[] = {{"a pacing task", 2}, {"the first worker", 4}, {"a later worker", 9},
                        {"the retry task", 14}, {"the producer", 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::ThreadStarterFake threads;
    Deps deps = QuietDeps(base::RealClock(), &cfg_);
    deps.threadStarter = threads.Starter();
    const std::string dir = dir_ + "/" + std::to_string(c.refused);
    am_ = New(conn_, dir + "/", "", base::Seconds(60), 5, std::move(deps));
    for (uint64_t id = 1; id <= 3; ++id) Serve(id, "s");

    threads.RefuseFrom(c.refused);
    base::Error err = am_->FetchArtifacts(base::Background(), 3);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "artifacts download failed: cannot start task: " +
                                 base::Error::FromErrno(EAGAIN).message());
    // Only the pacing tasks that did start are still running.
    EXPECT_EQ(threads.Live(), std::min(c.refused - 1, 3));

    threads.Allow();
    ASSERT_FALSE(am_->FetchArtifacts(base::Background(), 3));
    for (uint64_t id = 1; id <= 3; ++id) {
      EXPECT_TRUE(std::filesystem::exists(stageFile(dir + "/", kContentsDir, id, "s"))) << id;
    }
    am_->Stop();
    EXPECT_EQ(threads.Live(), 0);
  }
}

// --- the pipeline over TLS against the local control plane -----------------

class FetchTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    controlplane::Options o;
    o.tls_dir = dir_ + "/tls";
    o.require_session = false;
    o.chunk_size = 1024;
    auto cp = controlplane::ControlPlane::Start(o);
    ASSERT_TRUE(cp) << cp.error().message();
    cp_ = std::move(*cp);
    grpcclient::Options co;
    co.Address = "127.0.0.1";
    co.Port = std::to_string(cp_->port());
    co.CaFile = cp_->ca_file();
    co.ConnectTimeoutSec = 10;
    client_ = std::make_unique<grpcclient::Client>(co, base::RealClock());
    ASSERT_FALSE(client_->Connect(base::Background()));
    cfg_.Stage.DirPath = dir_ + "/stage/";
    cfg_.Endpoint.Address = "cp.example";
  }
  void TearDown() override {
    am_.reset();
    client_.reset();
    cp_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::unique_ptr<ArtifactManager> Manager(base::Clock& clock) {
    Deps deps = QuietDeps(clock, &cfg_);
    deps.recorder = &recorder_;
    return New(NewGrpcConn(*client_), dir_ + "/stage/", "", base::Seconds(60), 5, deps);
  }
  std::string Content(uint64_t id) { return fmt::format("payload {} {}", id, std::string(id % 3000, 'x')); }
  void Publish(uint64_t id) {
    cp_->SetArtifact(id, Record(id, Content(id), fmt::format("/opt/app/{}", id)));
    cp_->SetArtifactContent(id, Content(id));
  }
  std::string RecordFile(uint64_t id, const std::string& sig) {
    return stageFile(dir_ + "/stage", kArtifactsDir, id, sig);
  }
  std::string ContentFile(uint64_t id, const std::string& sig) {
    return stageFile(dir_ + "/stage", kContentsDir, id, sig);
  }
  size_t RecordCalls() { return cp_->Calls("EdgeNodeFetchArtifact").size(); }

  // What the downloads report to the operator's view.
  struct Recorder final : metrics::FetchRecorder {
    void DownloadPlanned(int64_t toFetch, int64_t reused) override {
      std::lock_guard lock(mu);
      planned.emplace_back(toFetch, reused);
    }
    void ArtifactFetched(uint64_t n) override {
      std::lock_guard lock(mu);
      ++fetched;
      bytes += n;
    }
    void FetchAttemptFailed() override {
      std::lock_guard lock(mu);
      ++failedAttempts;
    }
    void ApplyPlanned(int64_t) override {}
    void ActionApplied() override {}
    std::mutex mu;
    std::vector<std::pair<int64_t, int64_t>> planned;
    int64_t fetched = 0, failedAttempts = 0;
    uint64_t bytes = 0;
  };

  LogCapture logs_;
  Recorder recorder_;
  config::Config cfg_;
  std::string dir_;
  std::unique_ptr<controlplane::ControlPlane> cp_;
  std::unique_ptr<grpcclient::Client> client_;
  std::unique_ptr<ArtifactManager> am_;
};

TEST_F(FetchTLSTest, ManyArtifactsLandAtTheirStageNames) {
  am_ = Manager(base::RealClock());
  constexpr uint64_t kCount = 300;
  for (uint64_t id = 1; id <= kCount; ++id) {
    Publish(id);
    ASSERT_FALSE(am_->AddArtifact(11, id, fmt::format("sig{}", id), "", "", ""));
  }
  mode_t old = ::umask(022);
  base::Error err = am_->FetchArtifacts(base::Background(), 11);
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  for (uint64_t id = 1; id <= kCount; ++id) {
    SCOPED_TRACE(id);
    std::string sig = fmt::format("sig{}", id);
    EXPECT_EQ(ReadFile(ContentFile(id, sig)), Content(id));
    EXPECT_EQ(Perm(RecordFile(id, sig)), 0640u);
    EXPECT_EQ(Perm(ContentFile(id, sig)), 0640u);
    EXPECT_TRUE(am_->state().targetMeta(id)->isNew());
  }
  EXPECT_EQ(RecordCalls(), kCount);
  EXPECT_EQ(cp_->Calls("EdgeNodeFetchArtifactContent").size(), kCount);
  // The staged files decode and verify.
  ASSERT_FALSE(am_->decodeArtifacts());
  EXPECT_EQ(am_->state().decodedRecords().size(), kCount);
  EXPECT_EQ(Perm(dir_ + "/stage/artifacts"), 0700u);
}

TEST_F(FetchTLSTest, ValidStageFilesOfAnEarlierRunAreReused) {
  am_ = Manager(base::RealClock());
  for (uint64_t id = 1; id <= 20; ++id) {
    Publish(id);
    ASSERT_FALSE(am_->AddArtifact(5, id, "v1", "", "", ""));
  }
  ASSERT_FALSE(am_->FetchArtifacts(base::Background(), 5));
  ASSERT_EQ(RecordCalls(), 20u);

  // A restart: a new manager with an empty current version finds the stage.
  // Artifact 3's content was damaged meanwhile and is fetched again.
  am_.reset();
  WriteFile(ContentFile(3, "v1"), "damaged");
  am_ = Manager(base::RealClock());
  for (uint64_t id = 1; id <= 20; ++id) ASSERT_FALSE(am_->AddArtifact(5, id, "v1", "", "", ""));
  ASSERT_FALSE(am_->FetchArtifacts(base::Background(), 5));
  EXPECT_EQ(RecordCalls(), 21u);
  for (uint64_t id = 1; id <= 20; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(am_->state().targetMeta(id)->reusedFromDisk(), id != 3);
    EXPECT_EQ(am_->state().targetMeta(id)->isNew(), id == 3);
  }
  EXPECT_EQ(ReadFile(ContentFile(3, "v1")), Content(3));
  // Reported: the plan of each run, and the bytes of both stage files of
  // every artifact downloaded.
  using Plan = std::pair<int64_t, int64_t>;
  EXPECT_THAT(recorder_.planned, ::testing::ElementsAre(Plan{20, 0}, Plan{1, 19}));
  EXPECT_EQ(recorder_.fetched, 21);
  uint64_t bytes = 0;
  for (uint64_t id = 1; id <= 20; ++id) {
    bytes += ReadFile(RecordFile(id, "v1")).size() + ReadFile(ContentFile(id, "v1")).size();
  }
  bytes += ReadFile(RecordFile(3, "v1")).size() + Content(3).size();
  EXPECT_EQ(recorder_.bytes, bytes);
  EXPECT_EQ(recorder_.failedAttempts, 0);
}

TEST_F(FetchTLSTest, DriftedArtifactsAreFetchedAgain) {
  am_ = Manager(base::RealClock());
  for (uint64_t id = 1; id <= 5; ++id) {
    Publish(id);
    ASSERT_FALSE(am_->AddArtifact(5, id, "v1", "", "", ""));
  }
  ASSERT_FALSE(am_->FetchArtifacts(base::Background(), 5));
  am_->Sanitize();
  // The watcher's marks on the published version.
  ASSERT_TRUE(am_->markDrift(am_->installed()->generation, 2, false));
  ASSERT_TRUE(am_->markDrift(am_->installed()->generation, 4, true));

  for (uint64_t id = 1; id <= 5; ++id) ASSERT_FALSE(am_->AddArtifact(5, id, "v1", "", "", ""));
  ASSERT_FALSE(am_->FetchArtifacts(base::Background(), 5));
  EXPECT_EQ(RecordCalls(), 7u);
  for (uint64_t id = 1; id <= 5; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(am_->state().targetMeta(id)->hasChanged(), id == 2 || id == 4);
  }
}

// A changed artifact whose new files are already valid in the stage (a
// deferred version that a newer one replaced downloaded them) is not
// fetched again; one without them is, and both count as changed.
TEST_F(FetchTLSTest, ChangedArtifactsAlreadyStagedAreNotFetchedAgain) {
  am_ = Manager(base::RealClock());
  for (uint64_t id = 1; id <= 4; ++id) {
    Publish(id);
    ASSERT_FALSE(am_->AddArtifact(5, id, "v1", "", "", ""));
  }
  ASSERT_FALSE(am_->FetchArtifacts(base::Background(), 5));
  am_->Sanitize();
  // Version 6 changes 1 and 2; its download is dropped before the apply.
  for (uint64_t id = 1; id <= 4; ++id) ASSERT_FALSE(am_->AddArtifact(6, id, id <= 2 ? "v2" : "v1", "", "", ""));
  ASSERT_FALSE(am_->FetchArtifacts(base::Background(), 6));
  ASSERT_EQ(RecordCalls(), 6u);
  am_->SanitizeFetchArtifactsFailed();
  // Version 7 keeps 1 at v2, changes 2 again and changes 3.
  const char* const sigs[] = {"", "v2", "v3", "v3", "v1"};
  for (uint64_t id = 1; id <= 4; ++id) ASSERT_FALSE(am_->AddArtifact(7, id, sigs[id], "", "", ""));
  ASSERT_FALSE(am_->FetchArtifacts(base::Background(), 7));
  EXPECT_EQ(RecordCalls(), 8u);  // 2 and 3
  for (uint64_t id = 1; id <= 4; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(am_->state().targetMeta(id)->hasChanged(), id <= 3);
  }
  // The stage holds what the apply of 7 needs: 1 from the dropped download.
  EXPECT_TRUE(am_->decodeArtifact(1, "v2").has_value());
  EXPECT_TRUE(am_->decodeArtifact(2, "v3").has_value());
}

// Under a byte-rate cap the download is paced, the per-chunk time limit
// does not count the waits, and every file still lands whole.
TEST_F(FetchTLSTest, ByteRateCapPacesTheDownload) {
  cfg_.Scaling.MaxDownloadBytesPerSec = 64 * 1024;
  am_ = Manager(base::RealClock());
  ASSERT_NE(am_->byteRate(), nullptr);
  uint64_t total = 0;
  for (uint64_t id = 1; id <= 8; ++id) {
    const std::string content(16 * 1024, static_cast<char>('a' + id));
    const std::string record = Record(id, content, fmt::format("/opt/app/{}", id));
    cp_->SetArtifact(id, record);
    cp_->SetArtifactContent(id, content);
    total += record.size() + content.size();
    ASSERT_FALSE(am_->AddArtifact(5, id, "v1", "", "", ""));
  }
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_FALSE(am_->FetchArtifacts(base::Background(), 5));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  // 128 KiB and more at 64 KiB/s, less the bucket's tenth of a second.
  EXPECT_GE(took, 1.5);
  EXPECT_EQ(am_->byteRate()->taken(), total);
  for (uint64_t id = 1; id <= 8; ++id) {
    EXPECT_EQ(ReadFile(ContentFile(id, "v1")), std::string(16 * 1024, static_cast<char>('a' + id)));
  }
  EXPECT_EQ(recorder_.failedAttempts, 0);
}

// Drives one artifact through failures on a manual clock and checks that
// each retry comes exactly after its pause.
// The download's own end cancels the streams of every worker: those are
// not failures of the control plane. The breaker stays closed, and the next
// download against the healthy control plane goes through.
TEST_F(FetchTLSTest, ACancelledDownloadLeavesTheBreakerClosed) {
  am_ = Manager(base::RealClock());
  for (uint64_t id = 1; id <= 20; ++id) {
    cp_->SetArtifact(id, Record(id, std::string(8 * 1024, 'c'), fmt::format("/opt/app/{}", id)));
    cp_->SetArtifactContent(id, std::string(8 * 1024, 'c'));
    ASSERT_FALSE(am_->AddArtifact(3, id, "s", "", "", ""));
  }
  cp_->SetChunkSize(256);
  cp_->SetChunkPause(std::chrono::milliseconds(50));  // each stream runs a while
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&, c = cancel] {
    // Cancel once ten workers are mid-stream (bounded wait).
    for (int i = 0; i < 1000; ++i) {
      auto m = am_->connectionHealth().GetMetrics();
      if (std::get<int64_t>(m.at("active_streams")) >= 10) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    c();
  });
  base::Error err = am_->FetchArtifacts(ctx, 3);
  canceller.join();
  EXPECT_EQ(err.message(), "artifacts download failed. verify your internet connection to cp.example");
  EXPECT_EQ(am_->breaker().GetState(), CircuitState::kClosed);
  EXPECT_EQ(std::get<int64_t>(am_->breaker().GetMetrics().at("failures")), 0);
  EXPECT_EQ(std::get<int64_t>(am_->connectionHealth().GetMetrics().at("failed_requests")), 0);
  EXPECT_EQ(std::get<int64_t>(am_->connectionHealth().GetMetrics().at("active_streams")), 0);
  EXPECT_EQ(logs_.Count("Circuit breaker opened due to failures"), 0u);

  cp_->SetChunkPause(std::chrono::milliseconds(0));
  ASSERT_FALSE(am_->FetchArtifacts(base::Background(), 3));
}

class FetchRetryTest : public FetchTLSTest {
 protected:
  // Long-lived timers: the rate limiter's and the health monitor's tickers
  // and the trace cache's sweep, armed by Start.
  static constexpr size_t kBaseWaiters = 3;

  base::Error RunWithFailures(int failures) {
    am_ = Manager(clock_);
    EXPECT_FALSE(am_->Start());
    EXPECT_TRUE(clock_.AwaitWaiters(kBaseWaiters));
    Publish(1);
    cp_->FailArtifact(1, failures);
    EXPECT_FALSE(am_->AddArtifact(8, 1, "s", "", "", ""));
    base::Error result;
    std::thread fetch([&] { result = am_->FetchArtifacts(base::Background(), 8); });
    const int pauses[] = {5, 10, 15, 20};
    for (int i = 0; i < std::min(failures, 4); ++i) {
      SCOPED_TRACE(i);
      std::string line = fmt::format(
          "an error has occurred when trying to fetch artifact id 1. will retry ({} retry(ies)) left).", 3 - i + 1);
      EXPECT_TRUE(logs_.AwaitCount(line, 1));
      // The retry's timer. (Counting waiters would not do: the rate
      // limiter's task lets its timer go once it has nothing to judge.)
      EXPECT_TRUE(clock_.AwaitWaiterDueIn(base::Seconds(pauses[i])));
      EXPECT_EQ(RecordCalls(), static_cast<size_t>(i + 1));
      clock_.Advance(base::Seconds(pauses[i]) - base::Millis(1));
      EXPECT_EQ(RecordCalls(), static_cast<size_t>(i + 1));  // not yet
      clock_.Advance(base::Millis(1));
    }
    fetch.join();
    return result;
  }

  base::ManualClock clock_;
};

TEST_F(FetchRetryTest, FourFailuresThenSuccessAfterGrowingPauses) {
  base::Error err = RunWithFailures(4);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(recorder_.failedAttempts, 4);
  EXPECT_EQ(recorder_.fetched, 1);
  EXPECT_EQ(RecordCalls(), 5u);
  EXPECT_EQ(ReadFile(ContentFile(1, "s")), Content(1));
}

TEST_F(FetchRetryTest, FifthFailureAbortsTheDownload) {
  base::Error err = RunWithFailures(5);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "artifacts download failed. verify your internet connection to cp.example");
  EXPECT_EQ(RecordCalls(), 5u);
  EXPECT_EQ(logs_.Count("artifact id 1 exceeded its retry threshold, aborting artifacts download. A new full "
                        "manifest should be requested."),
            1u);
}

// A content stream that ends with OK after half of the bytes leaves a stage
// file that looks complete: it is verified when its download ends and is
// one failed attempt, retried after its pause, not a failed update.
TEST_F(FetchRetryTest, AContentStreamThatEndsOkButShortIsRetried) {
  am_ = Manager(clock_);
  ASSERT_FALSE(am_->Start());
  ASSERT_TRUE(clock_.AwaitWaiters(kBaseWaiters));
  Publish(1);
  cp_->ShortenContent(1, 1);
  ASSERT_FALSE(am_->AddArtifact(8, 1, "s", "", "", ""));
  base::Error result;
  std::thread fetch([&] { result = am_->FetchArtifacts(base::Background(), 8); });
  EXPECT_TRUE(logs_.AwaitCount(
      "an error has occurred when trying to fetch artifact id 1. will retry (4 retry(ies)) left).", 1));
  EXPECT_TRUE(clock_.AwaitWaiterDueIn(base::Seconds(5)));
  clock_.Advance(base::Seconds(5));
  fetch.join();
  EXPECT_FALSE(result) << result.message();
  EXPECT_EQ(logs_.Count("artifact 1 does not match its record after its download"), 1u);
  EXPECT_EQ(RecordCalls(), 2u);
  EXPECT_EQ(ReadFile(ContentFile(1, "s")), Content(1));
  EXPECT_EQ(recorder_.failedAttempts, 1);
}

}  // namespace
}  // namespace varnok::artifactmanager
