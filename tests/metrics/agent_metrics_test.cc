// The metrics page, the status document and the progress lines, driven
// through the recorder interfaces as the agent's components drive them.
#include "metrics/agent_metrics.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "testutil/log_capture.h"
#include "testutil/prometheus_text.h"

namespace varnok::metrics {
namespace {

using testutil::PromPage;

// A page that fails to parse is reported with its text but does not stop the test, because
// EXPECT_TRUE is non-fatal. The caller then gets an empty page, so its own lookups still run.
PromPage parse(const std::string& text) {
  std::string error;
  std::optional<PromPage> page = testutil::ParsePromText(text, error);
  EXPECT_TRUE(page) << error << "\n" << text;
  return page.value_or(PromPage{});
}

// Holds one recorder wired to a manual clock and fixed source figures, so expected values in the
// tests can be exact. Time moves only when a test calls Advance, which is why durations and
// timestamps are compared for equality.
class AgentMetricsTest : public ::testing::Test {
 protected:
  // The ten seconds are the progress period that the log tests step through. The three names
  // become the state labels of varnok_session_state, one series for each.
  AgentMetricsTest() : m_(clock_, base::Seconds(10), {"connect", "running", "disconnect"}) {
    Sources s;
    // Reads current_ at the time of the call, so a test can change the version after the sources
    // are set and see it on the next scrape or status.
    s.currentVersion = [this] { return current_.load(); };
    s.hashID = [] { return std::string("node-hash-1"); };
    s.rateLimit = [] { return 125.0; };
    s.breakerState = [] { return int64_t{2}; };
    s.healthScore = [] { return 0.75; };
    s.healthLevel = [] { return int64_t{1}; };
    s.process = [] { return ProcessStats{.residentBytes = 4096 * 1024, .threads = 12, .openFds = 9}; };
    m_.SetSources(std::move(s));
  }
  PromPage scrape() { return parse(m_.MetricsPage()); }
  // This parse throws on malformed JSON, which fails the calling test.
  nlohmann::json status() { return nlohmann::json::parse(m_.StatusDocument()); }

  // Declaration order matters: m_ is built from clock_ and its version source reads current_, so
  // both must come before m_ in order to be constructed first and destroyed last.
  base::ManualClock clock_;
  std::atomic<uint64_t> current_{0};
  AgentMetrics m_;
};

// Each event moves exactly the series it names and leaves every other
// counter where it was.
TEST_F(AgentMetricsTest, EachEventMovesItsCounters) {
  // One row of the table: an event and the counters it should raise. The keys of moved are full
  // series names with their labels, and a counter left out of the map is expected to rise by 0.
  struct Case {
    const char* name;
    std::function<void(AgentMetrics&)> event;
    std::map<std::string, double> moved;  // series → increase
  };
  // The rows run in order against the same recorder, so state carries over from one to the next.
  // The two push stream rows depend on this: the same call raises nothing the first time and
  // counts a reconnect the second time.
  const Case cases[] = {
      {"an update that applies",
       [](AgentMetrics& m) {
         m.UpdateStarted(3, false);
         m.UpdateSucceeded(3);
       },
       {{"varnok_updates_started_total", 1}, {"varnok_updates_succeeded_total", 1}}},
      {"a deferral overruled after two asks",
       [](AgentMetrics& m) {
         m.UpdateStarted(6, false);
         // Both asks count as deferrals, giving 2, while the true passed to UpdateDeferralEnded is
         // what adds the one overruled deferral.
         m.UpdateDeferred(6, 1, "exit status 1", 60, 120);
         m.UpdateDeferred(6, 2, "exit status 1", 60, 60);
         m.UpdateDeferralEnded(6, true);
         m.UpdateSucceeded(6);
       },
       {{"varnok_updates_started_total", 1},
        {"varnok_updates_succeeded_total", 1},
        {"varnok_update_deferrals_total", 2},
        {"varnok_update_deferrals_overruled_total", 1}}},
      {"a download that fails",
       [](AgentMetrics& m) {
         m.UpdateStarted(4, false);
         m.UpdatePhase(Phase::kDownload, 4);
         m.UpdateFailed(4, FailureReason::kDownload);
       },
       {{"varnok_updates_started_total", 1}, {"varnok_updates_failed_total{reason=\"download\"}", 1}}},
      {"an update cut short",
       [](AgentMetrics& m) {
         m.UpdateStarted(4, false);
         m.UpdateFailed(4, FailureReason::kCancelled);
       },
       {{"varnok_updates_started_total", 1}, {"varnok_updates_failed_total{reason=\"cancelled\"}", 1}}},
      {"another updater holds the lock",
       [](AgentMetrics& m) {
         m.UpdateStarted(5, false);
         m.UpdateFailed(5, FailureReason::kLocked);
       },
       {{"varnok_updates_started_total", 1}, {"varnok_updates_failed_total{reason=\"locked\"}", 1}}},
      {"a download with reuse and a failed attempt",
       [](AgentMetrics& m) {
         // Two artifacts are to be fetched and three are reused. The reused ones are counted at
         // planning time, the fetched ones as they arrive: 2 artifacts and 1000 + 24 = 1024 bytes.
         m.DownloadPlanned(2, 3);
         m.FetchAttemptFailed();
         m.ArtifactFetched(1000);
         m.ArtifactFetched(24);
       },
       {{"varnok_artifacts_reused_total", 3},
        {"varnok_artifact_fetch_failures_total", 1},
        {"varnok_artifacts_downloaded_total", 2},
        {"varnok_artifacts_downloaded_bytes_total", 1024}}},
      {"a drift pass that finds changes, and its repair",
       [](AgentMetrics& m) {
         // Six files checked, one modified, two removed. The pass itself does not count a
         // reapplication; that comes from the update started below with true as its second
         // argument, which also counts as an ordinary started update.
         m.DriftPass(6, 1, 2);
         m.UpdateStarted(3, true);
         m.UpdateSucceeded(3);
       },
       {{"varnok_drift_passes_total", 1},
        {"varnok_drift_files_modified_total", 1},
        {"varnok_drift_files_removed_total", 2},
        {"varnok_drift_reapplications_total", 1},
        {"varnok_updates_started_total", 1},
        {"varnok_updates_succeeded_total", 1}}},
      {"a clean drift pass", [](AgentMetrics& m) { m.DriftPass(6, 0, 0); }, {{"varnok_drift_passes_total", 1}}},
      {"the first push stream", [](AgentMetrics& m) { m.PushStreamOpened(); }, {}},
      {"a second push stream", [](AgentMetrics& m) { m.PushStreamOpened(); },
       {{"varnok_push_stream_reconnects_total", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counters accumulate over the rows, so a page is taken before each event and only the
    // difference is judged.
    PromPage before = scrape();
    c.event(m_);
    PromPage after = scrape();
    for (const auto& [key, value] : after.series) {
      // Types are kept by family name, so the label part is cut off first:
      // varnok_updates_failed_total{reason="download"} is looked up as
      // varnok_updates_failed_total. A key without labels is used whole, since find then returns
      // npos. Gauges are skipped because an event may move them freely.
      if (after.types[key.substr(0, key.find('{'))] != "counter") continue;
      SCOPED_TRACE(key);
      auto it = c.moved.find(key);
      EXPECT_EQ(value - before[key], it == c.moved.end() ? 0.0 : it->second);
    }
    // The loop above visits only series present on the page, so an expected series that is missing
    // altogether would go unnoticed without this check.
    for (const auto& [key, value] : c.moved) EXPECT_TRUE(after.has(key)) << key;
  }
}

TEST_F(AgentMetricsTest, PageShowsEveryFamilyWithTheSourcesFigures) {
  current_ = 7;
  m_.SessionState("running");
  // The update starts for version 8 but its phases name 9, and the target gauge must follow the
  // later figure.
  m_.UpdateStarted(8, false);
  m_.UpdatePhase(Phase::kDownload, 9);  // the manifest named a newer version
  // The phases start at 0 s and 3 s and the update ends at 5 s, which gives 3 s of download, 2 s
  // of apply and 5 s in total.
  clock_.Advance(base::Seconds(3));
  m_.UpdatePhase(Phase::kApply, 9);
  clock_.Advance(base::Seconds(2));
  m_.UpdateSucceeded(9);
  PromPage page = scrape();
  EXPECT_EQ(page["varnok_manifest_current_version"], 7);
  EXPECT_EQ(page["varnok_manifest_target_version"], 9);
  EXPECT_EQ(page["varnok_last_update_duration_seconds"], 5);
  EXPECT_EQ(page["varnok_last_update_download_duration_seconds"], 3);
  EXPECT_EQ(page["varnok_last_update_apply_duration_seconds"], 2);
  EXPECT_EQ(page["varnok_rate_limiter_requests_per_second"], 125);
  EXPECT_EQ(page["varnok_circuit_breaker_state"], 2);
  EXPECT_EQ(page["varnok_connection_health_score"], 0.75);
  EXPECT_EQ(page["varnok_connection_health_level"], 1);
  EXPECT_EQ(page["varnok_session_state{state=\"running\"}"], 1);
  EXPECT_EQ(page["varnok_session_state{state=\"connect\"}"], 0);
  EXPECT_EQ(page["varnok_session_state{state=\"disconnect\"}"], 0);
  EXPECT_EQ(page["varnok_process_resident_memory_bytes"], 4096.0 * 1024);
  EXPECT_EQ(page["varnok_process_threads"], 12);
  EXPECT_EQ(page["varnok_process_open_fds"], 9);
  // Every failure reason has its series from the start, at 0.
  for (FailureReason r : kFailureReasons) {
    SCOPED_TRACE(FailureReasonName(r));
    EXPECT_EQ(page["varnok_updates_failed_total{reason=\"" + std::string(FailureReasonName(r)) + "\"}"], 0);
  }
  // Types are looked up by the bare family name, although the series themselves carry a reason
  // label.
  EXPECT_EQ(page.types["varnok_updates_failed_total"], "counter");
  EXPECT_EQ(page.types["varnok_process_threads"], "gauge");
}

// Counters bumped from several threads while the page is read: every
// increment counts, and no scrape sees a counter lower than the one before.
TEST_F(AgentMetricsTest, CountersNeverGoBackwardsUnderConcurrentUpdates) {
  // Four threads with 2000 rounds each make 8000 fetches and 8000 failed attempts; at 3 bytes a
  // fetch that is 24000 bytes. These are whole numbers a double holds exactly, so the final
  // comparisons can use equality.
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([this] {
      for (int i = 0; i < kPerThread; ++i) {
        m_.ArtifactFetched(3);
        m_.FetchAttemptFailed();
      }
    });
  }
  double last = 0;
  for (int i = 0; i < 50; ++i) {
    PromPage page = scrape();
    const double now = page["varnok_artifacts_downloaded_bytes_total"];
    // Must stay a non-fatal check: leaving the test here would destroy threads that are still
    // joinable, which ends the process.
    EXPECT_GE(now, last);
    last = now;
  }
  // The exact totals hold only once the workers have finished, so the last scrape comes after the
  // joins.
  for (auto& w : workers) w.join();
  PromPage page = scrape();
  EXPECT_EQ(page["varnok_artifacts_downloaded_total"], kThreads * kPerThread);
  EXPECT_EQ(page["varnok_artifacts_downloaded_bytes_total"], 3.0 * kThreads * kPerThread);
  EXPECT_EQ(page["varnok_artifact_fetch_failures_total"], kThreads * kPerThread);
}

TEST_F(AgentMetricsTest, StatusDuringAndAfterAnUpdate) {
  nlohmann::json idle = status();
  EXPECT_EQ(idle["hash_id"], "node-hash-1");
  // Indexing a missing key in a non-const json yields null, so these checks hold whether the key
  // is null or absent.
  EXPECT_TRUE(idle["update"].is_null());
  EXPECT_TRUE(idle["last_update"].is_null());
  EXPECT_TRUE(idle["drift_watcher"].is_null());

  m_.SessionState("running");
  // Taken before the update starts; the manual clock stands still in between, so it equals the
  // update's own start time.
  const std::string began = base::FormatRFC3339(clock_.Now());
  m_.UpdateStarted(4, false);
  m_.UpdatePhase(Phase::kDownload, 4);
  // Five to fetch and one reused: artifacts_total below is 5, so reused artifacts are not part of
  // the progress count.
  m_.DownloadPlanned(5, 1);
  m_.ArtifactFetched(100);
  m_.ArtifactFetched(50);
  nlohmann::json during = status();
  EXPECT_EQ(during["session_state"], "running");
  // Compares the whole object, so an additional key, such as a deferral when there is none, would
  // fail the test too.
  EXPECT_EQ(during["update"],
            (nlohmann::json{{"version", 4}, {"phase", "download"}, {"artifacts_done", 2}, {"artifacts_total", 5},
                            {"bytes", 150}, {"since", began}}));

  m_.UpdatePhase(Phase::kApply, 4);
  // The apply phase counts from the beginning again: one action of three, not the two of five
  // reached by the download.
  m_.ApplyPlanned(3);
  m_.ActionApplied();
  during = status();
  EXPECT_EQ(during["update"]["phase"], "apply");
  EXPECT_EQ(during["update"]["artifacts_done"], 1);
  EXPECT_EQ(during["update"]["artifacts_total"], 3);

  clock_.Advance(base::Seconds(5));
  // The recorder does not work out the current version from the finished update; the document
  // takes it from the source, so the test sets it itself.
  current_ = 4;
  m_.UpdateSucceeded(4);
  m_.DriftPass(6, 1, 0);
  nlohmann::json after = status();
  EXPECT_EQ(after["current_version"], 4);
  EXPECT_TRUE(after["update"].is_null());
  // A successful result has exactly these three keys. The reason key is looked for further down,
  // after a failure.
  EXPECT_EQ(after["last_update"], (nlohmann::json{{"version", 4},
                                                  {"result", "succeeded"},
                                                  {"time", base::FormatRFC3339(clock_.Now())}}));
  EXPECT_EQ(after["drift_watcher"], (nlohmann::json{{"last_pass", base::FormatRFC3339(clock_.Now())},
                                                    {"checked", 6},
                                                    {"modified", 1},
                                                    {"removed", 0}}));

  m_.UpdateStarted(5, false);
  m_.UpdateFailed(5, FailureReason::kApply);
  EXPECT_EQ(status()["last_update"]["result"], "failed");
  EXPECT_EQ(status()["last_update"]["reason"], "apply");
}

// While deferred the document says why and until when; the gauge is 1
// until the apply begins.
TEST_F(AgentMetricsTest, StatusShowsADeferral) {
  m_.UpdateStarted(8, false);
  m_.UpdatePhase(Phase::kDownload, 8);
  const std::string since = base::FormatRFC3339(clock_.Now());
  m_.UpdatePhase(Phase::kDeferred, 8);
  m_.UpdateDeferred(8, 1, "exit status 1", 60, 3600);
  // The second ask comes 60 s later with 3540 s left, so the deadline is unchanged: 0 + 3600 = 60
  // + 3540. The next ask falls at 60 + 60 = 120 s. The since field must still hold the time of the
  // first ask, while the reason and the ask count come from the latest.
  clock_.Advance(base::Seconds(60));
  m_.UpdateDeferred(8, 2, "exit status 2", 60, 3540);
  nlohmann::json doc = status();
  EXPECT_EQ(doc["update"]["phase"], "deferred");
  EXPECT_EQ(doc["update"]["deferral"],
            (nlohmann::json{{"since", since},
                            {"asks", 2},
                            {"reason", "exit status 2"},
                            {"next_ask", base::FormatRFC3339(clock_.Now() + base::Seconds(60))},
                            {"apply_by", base::FormatRFC3339(clock_.Now() + base::Seconds(3540))}}));
  EXPECT_EQ(scrape().series["varnok_update_deferred"], 1);

  // False means the deferral ended without being overruled. After this and the move to apply, the
  // deferral object must be gone from the document, not merely null.
  m_.UpdateDeferralEnded(8, false);
  m_.UpdatePhase(Phase::kApply, 8);
  doc = status();
  EXPECT_EQ(doc["update"]["phase"], "apply");
  EXPECT_FALSE(doc["update"].contains("deferral"));
  EXPECT_EQ(scrape().series["varnok_update_deferred"], 0);
}

// Under a byte-rate cap the progress line adds the measured rate and the cap.
TEST_F(AgentMetricsTest, CappedDownloadProgressShowsTheByteRate) {
  testutil::LogCapture logs;
  Sources s;
  // Only the two figures needed for the progress line are set; the other callbacks of this Sources
  // stay empty.
  s.rateLimit = [] { return 125.0; };
  s.byteRateCap = [] { return int64_t{262144}; };
  m_.SetSources(std::move(s));
  m_.UpdateStarted(7, false);
  m_.UpdatePhase(Phase::kDownload, 7);
  m_.DownloadPlanned(16, 0);
  // Ten artifacts of 262144 bytes make 2621440 bytes; over the ten-second period that is 262144
  // bytes/s, exactly the cap.
  for (int i = 0; i < 10; ++i) m_.ArtifactFetched(262144);
  // The progress line is written in the background, so the test waits until something is waiting
  // on the clock before it moves time on.
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(base::Seconds(10));
  nlohmann::json line = logs.WaitFor(
      "update progress: manifest version 7 download, 10 of 16 artifacts, 2621440 bytes, rate 125 requests/s, "
      "262144 bytes/s of a cap of 262144 bytes/s");
  ASSERT_FALSE(line.is_null()) << ::testing::PrintToString(logs.Messages());
  EXPECT_EQ(line["bytes_per_second"], 262144);
  EXPECT_EQ(line["bytes_per_second_cap"], 262144);
  EXPECT_EQ(scrape().series["varnok_download_bytes_per_second_cap"], 262144);
  m_.UpdateSucceeded(7);
}

// Picks out the progress lines in the order logged, so other messages written during an update do
// not disturb the counts.
std::vector<std::string> progressLines(testutil::LogCapture& logs) {
  std::vector<std::string> out;
  for (const std::string& m : logs.Messages()) {
    if (m.starts_with("update progress")) out.push_back(m);
  }
  return out;
}

TEST_F(AgentMetricsTest, AHashIDThatIsNotUTF8StillGivesADocument) {
  // A damaged hash ID file: the document shows it with replacement
  // characters instead of ending the process that writes the status file.
  Sources s;
  // Neither 0xff nor 0xfe can occur in UTF-8, so each is replaced by U+FFFD, whose encoding is the
  // three bytes ef bf bd in the expected string.
  s.hashID = [] { return std::string("abc\xff\xfe"); };
  m_.SetSources(std::move(s));
  // With exceptions turned off, a parse failure gives a discarded value, which the is_object check
  // then reports.
  nlohmann::json doc = nlohmann::json::parse(m_.StatusDocument(), nullptr, false);
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["hash_id"], "abc\xef\xbf\xbd\xef\xbf\xbd");
}

TEST_F(AgentMetricsTest, LongDownloadWritesAProgressLineEveryPeriod) {
  testutil::LogCapture logs;
  m_.UpdateStarted(7, false);
  m_.UpdatePhase(Phase::kDownload, 7);
  m_.DownloadPlanned(2000, 0);
  // 120 artifacts of 8192 bytes make the 983040 bytes expected in the first line.
  for (int i = 0; i < 120; ++i) m_.ArtifactFetched(8192);
  ASSERT_TRUE(clock_.AwaitWaiters(1));

  // Nine seconds fall one short of the period, so nothing may be written yet; the next second
  // completes it.
  clock_.Advance(base::Seconds(9));
  EXPECT_TRUE(progressLines(logs).empty());
  clock_.Advance(base::Seconds(1));
  nlohmann::json first =
      logs.WaitFor("update progress: manifest version 7 download, 120 of 2000 artifacts, 983040 bytes, rate 125 requests/s");
  ASSERT_FALSE(first.is_null()) << ::testing::PrintToString(logs.Messages());
  EXPECT_EQ(first["level"], "info");
  EXPECT_EQ(first["phase"], "download");
  EXPECT_EQ(first["artifacts_done"], 120);
  EXPECT_EQ(first["artifacts_total"], 2000);
  EXPECT_EQ(first["bytes"], 983040);
  EXPECT_EQ(first["rate"], 125);

  // Counts and bytes run on between lines: 120 + 80 = 200 artifacts and 200 * 8192 = 1638400
  // bytes.
  for (int i = 0; i < 80; ++i) m_.ArtifactFetched(8192);
  clock_.Advance(base::Seconds(10));
  ASSERT_FALSE(
      logs.WaitFor("update progress: manifest version 7 download, 200 of 2000 artifacts, 1638400 bytes, rate 125 requests/s")
          .is_null());

  m_.UpdatePhase(Phase::kApply, 7);
  // In the apply phase the count restarts at 10 of 40, while the byte figure keeps the total of
  // the download.
  m_.ApplyPlanned(40);
  for (int i = 0; i < 10; ++i) m_.ActionApplied();
  clock_.Advance(base::Seconds(10));
  ASSERT_FALSE(
      logs.WaitFor("update progress: manifest version 7 apply, 10 of 40 artifacts, 1638400 bytes, rate 125 requests/s")
          .is_null());

  // Once the update ended, nothing more.
  m_.UpdateSucceeded(7);
  clock_.Advance(base::Seconds(60));
  // Two download lines and one apply line. The 60 s after the end would have been room for six
  // more.
  EXPECT_EQ(progressLines(logs).size(), 3u);
}

TEST_F(AgentMetricsTest, UpdateShorterThanThePeriodWritesNoProgress) {
  testutil::LogCapture logs;
  m_.UpdateStarted(7, false);
  m_.UpdatePhase(Phase::kDownload, 7);
  clock_.Advance(base::Seconds(9));
  m_.UpdateSucceeded(7);
  clock_.Advance(base::Seconds(60));
  // A second update starts its own period.
  m_.UpdateStarted(8, false);
  m_.UpdatePhase(Phase::kDownload, 8);
  // The second update starts at 69 s on the test clock. If periods ran on a fixed ten-second grid,
  // a line would appear at 70 s; counted from the update's own start, the period is not complete
  // when it fails after 9 s.
  clock_.Advance(base::Seconds(9));
  m_.UpdateFailed(8, FailureReason::kDownload);
  clock_.Advance(base::Seconds(60));
  EXPECT_TRUE(progressLines(logs).empty()) << ::testing::PrintToString(logs.Messages());
}

}  // namespace
}  // namespace varnok::metrics
