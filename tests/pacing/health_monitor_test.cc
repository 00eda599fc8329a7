/*
 * Checks how a ConnectionHealthMonitor turns recorded requests and streams into a status, a
 * recommended worker reduction, metrics and a log line on each change. Most tests record entries
 * on a manual clock and call the judgement directly through the test peer, so no background task
 * is involved. The later ones call Start and let the clock drive the task, which judges on a 30 s
 * schedule. Since the task runs on its own thread, they wait for its timer before advancing and
 * for its log line or its parking before checking the outcome. Entries count for 300 s, and only
 * recording a request drops older ones.
 */
#include "pacing/health_monitor.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"
#include "testutil/log_capture.h"

namespace varnok::artifactmanager {

// Gives the tests access to the monitor's internals. It stands outside the unnamed namespace,
// where it would be a different type from the one other files can name.
class ConnectionHealthMonitorTestPeer {
 public:
  // Judges on the calling thread, so the result is there on return and neither Start nor a clock
  // tick is needed.
  static void Evaluate(ConnectionHealthMonitor& m) { m.evaluateHealth(); }
  // How many records the monitor holds for its window.
  static size_t HeldRecords(ConnectionHealthMonitor& m) {
    base::ReaderLock lock(m.mutex_);
    return m.metrics_.size();
  }
  // Waits (bounded) until the evaluation task has parked after a tick.
  static bool AwaitParked(ConnectionHealthMonitor& m) {
    // Real time, about 10 s at most: the task parks on its own thread, which the manual clock
    // cannot show.
    for (int i = 0; i < 10000 && !m.evaluation_.Parked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return m.evaluation_.Parked();
  }
};

namespace {

using base::Millis;
using base::Seconds;
using Peer = ConnectionHealthMonitorTestPeer;

using testutil::LogCapture;

struct Entry {
  bool stream;
  bool success;
  base::Duration d;
};

std::vector<Entry> Repeat(int n, Entry e) { return std::vector<Entry>(n, e); }
std::vector<Entry> Join(std::vector<Entry> a, const std::vector<Entry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each stream is started and ended in one go, so the active count is back where it was; all
// entries get the clock's present time.
void Feed(ConnectionHealthMonitor& m, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    if (e.stream) {
      m.RecordStreamStart();
      m.RecordStreamEnd(e.d, e.success);
    } else {
      m.RecordRequest(e.success, e.d, e.success ? "" : "rpc_error");
    }
  }
}

TEST(ConnectionHealthMonitorTest, Classification) {
  const Entry ok{false, true, Seconds(1)};
  const Entry failed{false, false, Seconds(1)};
  const Entry shortStream{true, true, Seconds(1)};
  const Entry longStream{true, true, Seconds(601)};
  // The rows sit on both sides of each limit. In most of them a single measure decides: with 19
  // requests of 1 s and one of 61 s the average is only 80 / 20 = 4 s, so the slowest request
  // alone makes it unhealthy. For the divisor row, ten requests of 20 s and ten streams give 200 /
  // 20 = 10 s, which is healthy, while the same requests without streams average 20 s and are
  // degraded.
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    HealthStatus want;
    double reduction;
  };
  const Case cases[] = {
      {"four failures are too few to judge", Repeat(4, failed), HealthStatus::kHealthy, 0},
      {"success rate 0.8 is degraded", Join(Repeat(4, ok), Repeat(1, failed)), HealthStatus::kDegraded, 0.3},
      {"success rate 0.6 is unhealthy", Join(Repeat(3, ok), Repeat(2, failed)), HealthStatus::kUnhealthy, 0.6},
      {"success rate 0.95 is healthy", Join(Repeat(19, ok), Repeat(1, failed)), HealthStatus::kHealthy, 0},
      {"stream entries count in the average's divisor",
       Join(Repeat(10, {false, true, Seconds(20)}), Repeat(10, shortStream)), HealthStatus::kHealthy, 0},
      {"20s average is degraded", Repeat(10, {false, true, Seconds(20)}), HealthStatus::kDegraded, 0.3},
      {"15s average is healthy", Repeat(10, {false, true, Seconds(15)}), HealthStatus::kHealthy, 0},
      {"31s average is unhealthy", Repeat(10, {false, true, Seconds(31)}), HealthStatus::kUnhealthy, 0.6},
      {"one 61s request is unhealthy", Join(Repeat(19, ok), Repeat(1, {false, true, Seconds(61)})),
       HealthStatus::kUnhealthy, 0.6},
      {"one 60s request is not", Join(Repeat(39, {false, true, Millis(1)}), Repeat(1, {false, true, Seconds(60)})),
       HealthStatus::kHealthy, 0},
      {"20% long streams is degraded", Join(Repeat(8, ok), Repeat(2, longStream)), HealthStatus::kDegraded, 0.3},
      {"10% long streams is healthy", Join(Repeat(9, ok), Repeat(1, longStream)), HealthStatus::kHealthy, 0},
      {"40% long streams is unhealthy", Join(Repeat(6, ok), Repeat(4, longStream)), HealthStatus::kUnhealthy,
       0.6},
      {"a 600s stream is not long", Join(Repeat(6, ok), Repeat(4, {true, true, Seconds(600)})),
       HealthStatus::kHealthy, 0},
  };
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock and monitor for each row, so every one starts healthy with an empty window.
    base::ManualClock clock;
    ConnectionHealthMonitor monitor(clock);
    Feed(monitor, c.entries);
    Peer::Evaluate(monitor);
    EXPECT_EQ(monitor.GetHealthStatus(), c.want);
    // Degraded is enough to ask for less load; only the size of the reduction differs between the
    // two worse states.
    EXPECT_EQ(monitor.ShouldReduceLoad(), c.want != HealthStatus::kHealthy);
    EXPECT_DOUBLE_EQ(monitor.GetRecommendedWorkerReduction(), c.reduction);
  }
}

TEST(ConnectionHealthMonitorTest, StatusChangeIsLoggedOnce) {
  LogCapture logs;
  base::ManualClock clock;
  ConnectionHealthMonitor monitor(clock);
  // Four of five succeed, which gives 0.8 and so degraded. The stream's 4 s enters neither time:
  // the average is (1 + 1 + 3 + 2) / 5 = 1.4 s, divided by all five entries, and the maximum is 3
  // s. The failed request's 2 s does count.
  Feed(monitor, {{false, true, Seconds(1)}, {false, true, Seconds(1)}, {false, true, Seconds(3)},
                 {true, true, Seconds(4)}, {false, false, Seconds(2)}});
  Peer::Evaluate(monitor);
  Peer::Evaluate(monitor);  // unchanged: nothing logged
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto& l = lines[0];
  EXPECT_EQ(l["level"], "info");
  EXPECT_EQ(l["message"], "Connection health status changed");
  EXPECT_EQ(l["old_status"], "healthy");
  EXPECT_EQ(l["new_status"], "degraded");
  EXPECT_DOUBLE_EQ(l["success_rate"].get<double>(), 0.8);
  EXPECT_EQ(l["avg_response_time"], "1.4s");
  EXPECT_EQ(l["max_response_time"], "3s");
  EXPECT_DOUBLE_EQ(l["long_stream_rate"].get<double>(), 0);
  EXPECT_EQ(l["sample_size"], 5);
  EXPECT_EQ(std::get<base::WallTime>(monitor.GetMetrics().at("last_check")), clock.Now());
}

TEST(ConnectionHealthMonitorTest, RequestsDropEntriesOlderThanTheWindow) {
  base::ManualClock clock;
  ConnectionHealthMonitor monitor(clock);
  Feed(monitor, Repeat(3, {false, false, Seconds(1)}));
  clock.Advance(Seconds(100));
  Feed(monitor, Repeat(2, {true, true, Seconds(1)}));
  clock.Advance(Seconds(200));  // the first three are now exactly 300 s old
  monitor.RecordStreamEnd(Seconds(1), true);  // stream entries drop nothing
  // Three requests, two streams and the stream just added; reading the metrics drops nothing
  // either.
  EXPECT_EQ(std::get<int64_t>(monitor.GetMetrics().at("sample_size")), 6);
  monitor.RecordRequest(true, Seconds(1), "");
  // An age of exactly 300 s is already outside: the first three go, and two streams of 200 s, one
  // new stream and this request remain.
  EXPECT_EQ(std::get<int64_t>(monitor.GetMetrics().at("sample_size")), 4);
  clock.Advance(Seconds(301));
  monitor.RecordRequest(true, Seconds(1), "");
  // The youngest of the earlier entries is now 301 s old, so only the new request is left.
  EXPECT_EQ(std::get<int64_t>(monitor.GetMetrics().at("sample_size")), 1);
}

// A fast download fills the window with many entries, and an idle agent
// keeps the last window until its next download: what the monitor holds
// for it stays small whatever the rate, while the judgement still counts
// every entry.
TEST(ConnectionHealthMonitorTest, AWindowOfManyEntriesIsHeldInBoundedMemory) {
  base::ManualClock clock;
  ConnectionHealthMonitor monitor(clock);
  // 100,000 steps of 2.5 ms make 250 s, less than the window, so no entry may drop out of the
  // count.
  constexpr int kAttempts = 100'000;  // over 250 s: 400 a second
  for (int i = 0; i < kAttempts; ++i) {
    monitor.RecordStreamStart();
    monitor.RecordStreamEnd(Millis(20), true);
    monitor.RecordRequest(true, Millis(25), "");
    clock.Advance(std::chrono::microseconds(2500));
  }
  // Each attempt leaves two entries, a stream and a request.
  EXPECT_EQ(std::get<int64_t>(monitor.GetMetrics().at("sample_size")), 2 * kAttempts);
  // 200,000 entries in at most 2048 records: a record has to stand for many entries, not one.
  EXPECT_LE(Peer::HeldRecords(monitor), 2048u);
}

// The judgement over a busy window: bursts of requests and streams every
// second for longer than the window, with failures, slow requests and long
// streams, the oldest (and slowest) of them leaving the window. What it
// logs is what every entry of the window gives.
TEST(ConnectionHealthMonitorTest, JudgementOverABusyWindowCountsEveryEntryInIt) {
  // The test's own full list of what it recorded, from which the expected figures are worked out
  // independently of the monitor.
  struct Sample {
    base::MonoTime at;
    bool stream, success;
    base::Duration d;
  };
  LogCapture logs;
  base::ManualClock clock;
  ConnectionHealthMonitor monitor(clock);
  std::vector<Sample> fed;
  // 400 s against a window of 300 s, so roughly the first quarter has left it by the end.
  for (int second = 0; second < 400; ++second) {
    // Bursts of one to seven pairs, all within one instant of the clock.
    for (int i = 0; i < 1 + second % 7; ++i) {
      const bool success = (second * 7 + i) % 9 != 0;
      // 700 s is over the 600 s above which a stream counts as long.
      const base::Duration stream = (second + i) % 13 == 0 ? Seconds(700) : Millis(300 + i);
      // The 90 s requests occur only in the first 50 s. Were one still counted at the end, the
      // maximum would pass 60 s and the status would be unhealthy instead of degraded.
      const base::Duration response = second < 50 && i == 0 ? Seconds(90) : Millis(500 * (i + 1) + second);
      monitor.RecordStreamStart();
      monitor.RecordStreamEnd(stream, success);
      fed.push_back({clock.Monotonic(), true, success, stream});
      monitor.RecordRequest(success, response, success ? "" : "rpc_error");
      fed.push_back({clock.Monotonic(), false, success, response});
    }
    clock.Advance(Seconds(1));
  }
  // Comes after the last advance because only a request drops old entries; it brings the window up
  // to the present before the judgement.
  monitor.RecordRequest(true, Seconds(2), "");
  fed.push_back({clock.Monotonic(), false, true, Seconds(2)});
  Peer::Evaluate(monitor);

  const base::MonoTime cutoff = clock.Monotonic() - Seconds(300);
  int64_t n = 0, ok = 0, longStreams = 0;
  base::Duration sum{0}, max{0};
  for (const Sample& e : fed) {
    // Strictly later than the cutoff, as in the monitor: the clock stands at 400 s, so entries
    // made at 100 s are out and those made at 101 s are in.
    if (!(e.at > cutoff)) continue;
    ++n;
    ok += e.success;
    if (e.stream) {
      longStreams += e.d > Seconds(600);
    } else {
      // Only requests add to the sum and the maximum, but the sum is later divided by n, which
      // counts streams too.
      sum += e.d;
      max = std::max(max, e.d);
    }
  }
  // The task was never started, so the one direct judgement accounts for the only line.
  ASSERT_EQ(logs.Lines().size(), 1u);
  const auto l = logs.Lines()[0];
  // About one entry in nine fails, which is what makes it degraded; long streams are too few to
  // matter.
  EXPECT_EQ(l["new_status"], "degraded");
  EXPECT_EQ(l["sample_size"], n);
  EXPECT_DOUBLE_EQ(l["success_rate"].get<double>(), static_cast<double>(ok) / static_cast<double>(n));
  EXPECT_EQ(l["avg_response_time"], base::FormatDuration(sum / n));
  EXPECT_EQ(l["max_response_time"], base::FormatDuration(max));
  EXPECT_DOUBLE_EQ(l["long_stream_rate"].get<double>(), static_cast<double>(longStreams) / static_cast<double>(n));
}

TEST(ConnectionHealthMonitorTest, Metrics) {
  base::ManualClock clock;
  ConnectionHealthMonitor monitor(clock);
  MetricsMap m = monitor.GetMetrics();
  EXPECT_EQ(std::get<std::string>(m.at("status")), "healthy");
  EXPECT_EQ(std::get<int64_t>(m.at("active_streams")), 0);
  EXPECT_EQ(std::get<int64_t>(m.at("total_requests")), 0);
  EXPECT_EQ(std::get<int64_t>(m.at("failed_requests")), 0);
  // With no requests the rate is reported as 0, not as the result of a division by zero, although
  // the status is healthy.
  EXPECT_DOUBLE_EQ(std::get<double>(m.at("success_rate")), 0);
  EXPECT_EQ(std::get<int64_t>(m.at("sample_size")), 0);
  // Stays at the default time until a first judgement is made.
  EXPECT_EQ(std::get<base::WallTime>(m.at("last_check")), base::WallTime{});

  monitor.RecordStreamStart();
  monitor.RecordStreamStart();
  monitor.RecordStreamEnd(Seconds(2), true);
  for (int i = 0; i < 3; ++i) monitor.RecordRequest(true, Seconds(1), "");
  monitor.RecordRequest(false, Seconds(1), "timeout");
  // The entries are past the window by now, but with no new request to drop them the sample size
  // stays at 5.
  clock.Advance(Seconds(400));  // the success rate counts since construction
  m = monitor.GetMetrics();
  EXPECT_EQ(std::get<int64_t>(m.at("active_streams")), 1);
  // Streams are not requests: four requests, one of them failed, give 0.75, while the sample size
  // includes the ended stream.
  EXPECT_EQ(std::get<int64_t>(m.at("total_requests")), 4);
  EXPECT_EQ(std::get<int64_t>(m.at("failed_requests")), 1);
  EXPECT_DOUBLE_EQ(std::get<double>(m.at("success_rate")), 0.75);
  EXPECT_EQ(std::get<int64_t>(m.at("sample_size")), 5);
}

TEST(ConnectionHealthMonitorTest, StatusNames) {
  EXPECT_EQ(HealthStatusName(HealthStatus::kHealthy), "healthy");
  EXPECT_EQ(HealthStatusName(HealthStatus::kDegraded), "degraded");
  EXPECT_EQ(HealthStatusName(HealthStatus::kUnhealthy), "unhealthy");
  // A value outside the enumerators still gets a name.
  EXPECT_EQ(HealthStatusName(static_cast<HealthStatus>(7)), "unknown");
}

TEST(ConnectionHealthMonitorTest, EvaluationTaskRunsEveryCheckInterval) {
  LogCapture logs;
  base::ManualClock clock;
  ConnectionHealthMonitor monitor(clock);
  // Start returns an error, so false means that the task is running.
  ASSERT_FALSE(monitor.Start());
  Feed(monitor, Repeat(5, {false, false, Seconds(1)}));
  // The task sets its timer on its own thread; advancing before that could pass the tick
  // unnoticed.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(Seconds(29));
  EXPECT_EQ(monitor.GetHealthStatus(), HealthStatus::kHealthy);
  clock.Advance(Seconds(1));
  // The judgement happens on the task's thread, so the log line is awaited before the status is
  // read.
  ASSERT_FALSE(logs.WaitFor("Connection health status changed").is_null());
  EXPECT_EQ(monitor.GetHealthStatus(), HealthStatus::kUnhealthy);
}

// A judgement depends on the entries alone: after one, the task arms no
// timer until an entry is added, and then judges on its schedule.
TEST(ConnectionHealthMonitorTest, JudgesOnScheduleAfterNewEntriesAndParksOtherwise) {
  LogCapture logs;
  base::ManualClock clock;
  ConnectionHealthMonitor monitor(clock);
  ASSERT_FALSE(monitor.Start());
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // The first tick comes with nothing recorded, and the task parks after it all the same.
  clock.Advance(Seconds(30));
  ASSERT_TRUE(Peer::AwaitParked(monitor));
  EXPECT_EQ(clock.Waiters(), 0u);  // idle: nothing armed

  clock.Advance(Seconds(15));  // 45 s after the start
  Feed(monitor, Repeat(5, {false, false, Seconds(1)}));
  // The new entries wake the parked task, which sets its timer again.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // 59 s after the start. The schedule keeps to multiples of 30 s from the start, so entries added
  // at 45 s are judged at 60 s, not at 75 s.
  clock.Advance(Seconds(14));
  EXPECT_EQ(monitor.GetHealthStatus(), HealthStatus::kHealthy);
  clock.Advance(Seconds(1));  // the instant 60 s after the start
  ASSERT_FALSE(logs.WaitFor("Connection health status changed").is_null());
  EXPECT_EQ(monitor.GetHealthStatus(), HealthStatus::kUnhealthy);
  ASSERT_TRUE(Peer::AwaitParked(monitor));
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(ConnectionHealthMonitorTest, StopTwiceEndsTheTaskOnce) {
  base::ManualClock clock;
  ConnectionHealthMonitor monitor(clock);
  ASSERT_FALSE(monitor.Start());
  ASSERT_TRUE(clock.AwaitWaiters(1));
  monitor.Stop();
  monitor.Stop();
  // The task's timer is gone once Stop has returned, and the second call changes nothing.
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(ConnectionHealthMonitorTest, ConcurrentRecordingAndEvaluation) {
  LogCapture logs;
  base::ManualClock clock;
  ConnectionHealthMonitor monitor(clock);
  ASSERT_FALSE(monitor.Start());
  ASSERT_TRUE(clock.AwaitWaiters(1));
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 1000; ++i) {
        monitor.RecordStreamStart();
        monitor.RecordStreamEnd(Millis(i), (i + w) % 5 != 0);
        // Over 1000 values of i each worker fails 250 requests, whatever its shift w, so the four
        // together give exactly 1000 failures.
        monitor.RecordRequest((i + w) % 4 != 0, Millis(i * 40), "unknown");
        if (i % 50 == 0) {
          monitor.GetMetrics();
          monitor.ShouldReduceLoad();
        }
      }
    });
  }
  // 600 s in steps of 15 s: judgements fall due and entries leave the window while the workers are
  // still recording.
  for (int i = 0; i < 40; ++i) clock.Advance(Seconds(15));
  for (auto& t : workers) t.join();
  monitor.Stop();
  MetricsMap m = monitor.GetMetrics();
  EXPECT_EQ(std::get<int64_t>(m.at("active_streams")), 0);
  // Totals do not shrink with the window, so they are exact however the threads interleave.
  EXPECT_EQ(std::get<int64_t>(m.at("total_requests")), 4000);
  EXPECT_EQ(std::get<int64_t>(m.at("failed_requests")), 1000);
}

}  // namespace
}  // namespace varnok::artifactmanager
