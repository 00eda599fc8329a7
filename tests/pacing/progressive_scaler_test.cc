#include "pacing/progressive_scaler.h"
#include "pacing/worker_plan.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/log.h"
#include "testutil/log_capture.h"

namespace varnok::artifactmanager {
namespace {

using base::Seconds;

using testutil::LogCapture;

// What the fetch pipeline does for an extreme volume: the worker plan's
// share of `target`, which the scaler then takes.
int StartAt(ProgressiveScaler& scaler, int target) {
  const int initial = InitialWorkers(target, scaler.config().Enabled, scaler.config().InitialPercentage);
  scaler.Begin(target, initial);
  return initial;
}

// Drives a scaling task with a manual clock and records what it asks for.
class ScalerTest : public ::testing::Test {
 protected:
  // Waits (bounded by real time) for the next add-workers call.
  int NextAdd() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), Seconds(10), base::RealClock());
    std::optional<int> n = adds_.Recv(ctx);
    cancel();
    return n.value_or(-1);
  }
  ProgressiveScaler::AddWorkersCallback Recorder() {
    return [this](int n) { adds_.Send(base::Background(), n); };
  }
  // Moves time to the scaling task's next tick: ticks come every 120 s
  // from the start of the task.
  void Tick() {
    clock_.Advance(nextTick_ - elapsed_);
    elapsed_ = nextTick_;
    nextTick_ += Seconds(120);
  }
  // The next tick and the health-check delay after it. `others` counts the
  // timers and tickers that are not the scaler's.
  void Step(size_t others = 0) {
    ASSERT_TRUE(clock_.AwaitWaiters(others + 1));
    Tick();
    ASSERT_TRUE(clock_.AwaitWaiters(others + 2));  // the health-check delay
    clock_.Advance(Seconds(30));
    elapsed_ += Seconds(30);
  }

  LogCapture logs_;
  base::ManualClock clock_;
  base::Chan<int> adds_{16};
  base::Duration elapsed_{0};  // since the scaling task started
  base::Duration nextTick_ = Seconds(120);
};

TEST_F(ScalerTest, InitialWorkers) {
  struct Case {
    int target;
    int initial;
  };
  const Case cases[] = {{3, 1}, {1, 1}, {4, 1}, {8, 2}, {150, 37}, {200, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ProgressiveScaler scaler(clock_, std::nullopt, nullptr);
    EXPECT_EQ(StartAt(scaler, c.target), c.initial);
    EXPECT_EQ(scaler.GetCurrentWorkers(), c.initial);
    EXPECT_EQ(scaler.GetTargetWorkers(), c.target);
  }
  EXPECT_EQ(logs_.WaitFor("Progressive scaling: starting with conservative worker count")["initial_workers"], 1);
}

TEST_F(ScalerTest, DisabledChangesNothing) {
  ProgressiveScalerConfig config;
  config.Enabled = false;
  ProgressiveScaler scaler(clock_, config, nullptr);
  EXPECT_EQ(StartAt(scaler, 150), 150);
  EXPECT_EQ(scaler.GetCurrentWorkers(), 0);
  EXPECT_EQ(scaler.GetTargetWorkers(), 0);
  ASSERT_FALSE(scaler.StartProgressiveScaling(Recorder()));
  EXPECT_FALSE(scaler.IsScaling());
  EXPECT_TRUE(logs_.Messages().empty());
}

TEST_F(ScalerTest, ScalesInQuartersUpToTheTarget) {
  ProgressiveScaler scaler(clock_, std::nullopt, nullptr);
  ASSERT_EQ(StartAt(scaler, 150), 37);
  ASSERT_FALSE(scaler.StartProgressiveScaling(Recorder()));
  EXPECT_TRUE(scaler.IsScaling());
  for (int want : {74, 111, 148, 150}) {
    Step();
    EXPECT_EQ(NextAdd(), want);
  }
  EXPECT_EQ(scaler.GetCurrentWorkers(), 150);
  Tick();
  EXPECT_FALSE(logs_.WaitFor("Progressive scaling: completed or stopped").is_null());
  scaler.Stop();
  EXPECT_FALSE(scaler.IsScaling());

  auto start = logs_.WaitFor("Progressive scaling: starting scaling loop");
  EXPECT_EQ(start["current_workers"], 37);
  EXPECT_EQ(start["target_workers"], 150);
  EXPECT_EQ(start["step_interval"], "2m0s");
  auto messages = logs_.Messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "Progressive scaling: reached target workers");
  EXPECT_EQ(messages.back(), "Progressive scaling: completed or stopped");
}

TEST_F(ScalerTest, SmallTargetStepsByOne) {
  ProgressiveScaler scaler(clock_, std::nullopt, nullptr);
  ASSERT_EQ(StartAt(scaler, 3), 1);
  ASSERT_FALSE(scaler.StartProgressiveScaling(Recorder()));
  Step();
  EXPECT_EQ(NextAdd(), 2);
  Step();
  EXPECT_EQ(NextAdd(), 3);
  auto increased = logs_.WaitFor("Progressive scaling: increased worker count");
  EXPECT_EQ(increased["old_workers"], 1);
  EXPECT_EQ(increased["new_workers"], 2);
  EXPECT_EQ(increased["target_workers"], 3);
  EXPECT_EQ(increased["step"], 1);
}

TEST_F(ScalerTest, StopsWhenTheConnectionIsDegraded) {
  ConnectionHealthConfig healthConfig;
  healthConfig.CheckInterval = Seconds(10);
  ConnectionHealthMonitor health(clock_, healthConfig);
  ASSERT_FALSE(health.Start());
  for (int i = 0; i < 4; ++i) health.RecordRequest(true, Seconds(1), "");
  health.RecordRequest(false, Seconds(1), "rpc_error");
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(Seconds(10));
  ASSERT_FALSE(logs_.WaitFor("Connection health status changed").is_null());
  ASSERT_EQ(health.GetHealthStatus(), HealthStatus::kDegraded);

  ProgressiveScaler scaler(clock_, std::nullopt, &health);
  ASSERT_EQ(StartAt(scaler, 150), 37);
  ASSERT_FALSE(scaler.StartProgressiveScaling(Recorder()));
  Step();  // the monitor, having judged, arms nothing until new entries come
  auto warn = logs_.WaitFor("Progressive scaling: stopping due to system health degradation");
  ASSERT_FALSE(warn.is_null());
  EXPECT_EQ(warn["level"], "warn");
  EXPECT_EQ(warn["health_status"], "degraded");
  scaler.Stop();
  EXPECT_EQ(scaler.GetCurrentWorkers(), 37);
  EXPECT_FALSE(adds_.TryRecv().has_value());
}

TEST_F(ScalerTest, StopsOnceThroughputStagnates) {
  std::atomic<int64_t> downloaded{0};
  ProgressiveScaler scaler(clock_, std::nullopt, nullptr);
  scaler.SetProgressCallback([&] { return downloaded.load(); });
  ASSERT_EQ(StartAt(scaler, 150), 37);
  ASSERT_FALSE(scaler.StartProgressiveScaling(Recorder()));
  downloaded = 1500;  // 10 artifacts/s over the first 150 s
  Step();
  EXPECT_EQ(NextAdd(), 74);
  downloaded = 1500 + 1248;  // 10.4 artifacts/s over the next 120 s
  Step();
  auto stop = logs_.WaitFor("Progressive scaling: optimal throughput point reached, stopping");
  ASSERT_FALSE(stop.is_null());
  EXPECT_DOUBLE_EQ(stop["current_throughput"].get<double>(), 10.4);
  EXPECT_NEAR(stop["improvement_pct"].get<double>(), 4, 1e-9);
  EXPECT_EQ(stop["optimal_workers"], 74);
  EXPECT_FALSE(logs_.WaitFor("Progressive scaling: throughput improvement below threshold").is_null());
  scaler.Stop();
  EXPECT_EQ(scaler.GetCurrentWorkers(), 74);
}

TEST_F(ScalerTest, SecondStartWhileScalingDoesNothing) {
  ProgressiveScaler scaler(clock_, std::nullopt, nullptr);
  StartAt(scaler, 150);
  ASSERT_FALSE(scaler.StartProgressiveScaling(Recorder()));
  std::atomic<int> otherCalls{0};
  ASSERT_FALSE(scaler.StartProgressiveScaling([&](int) { ++otherCalls; }));
  Step();
  EXPECT_EQ(NextAdd(), 74);
  scaler.Stop();
  EXPECT_EQ(otherCalls.load(), 0);
}

TEST_F(ScalerTest, StopScalingSignalEndsTheRunAndLingers) {
  ProgressiveScaler scaler(clock_, std::nullopt, nullptr);
  StartAt(scaler, 150);
  scaler.StopScaling();  // left in the queue: the next run ends at once
  ASSERT_FALSE(scaler.StartProgressiveScaling(Recorder()));
  ASSERT_FALSE(logs_.WaitFor("Progressive scaling: stopped due to health degradation").is_null());
  scaler.Stop();
  EXPECT_EQ(scaler.GetCurrentWorkers(), 37);
}

TEST_F(ScalerTest, StopDuringTheHealthCheckDelay) {
  ProgressiveScaler scaler(clock_, std::nullopt, nullptr);
  StartAt(scaler, 150);
  ASSERT_FALSE(scaler.StartProgressiveScaling(Recorder()));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  Tick();
  ASSERT_TRUE(clock_.AwaitWaiters(2));
  scaler.Stop();
  EXPECT_FALSE(scaler.IsScaling());
  EXPECT_EQ(clock_.Waiters(), 0u);
  EXPECT_EQ(logs_.Messages().back(), "Progressive scaling: context cancelled");
}

TEST_F(ScalerTest, ConcurrentReadersWhileScaling) {
  ProgressiveScaler scaler(clock_, std::nullopt, nullptr);
  std::atomic<int64_t> downloaded{0};
  scaler.SetProgressCallback([&] { return downloaded.load(); });
  StartAt(scaler, 100);
  ASSERT_FALSE(scaler.StartProgressiveScaling(Recorder()));
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 100000 && !done; ++i) {
        scaler.GetCurrentWorkers();
        scaler.GetTargetWorkers();
        scaler.IsScaling();
        scaler.throughputMonitor().GetCurrentThroughput();
      }
    });
  }
  int64_t count = 0;
  int64_t rate = 10;
  for (int want : {50, 75, 100}) {
    count += rate * 150;
    rate *= 2;
    downloaded = count;
    Step();
    EXPECT_EQ(NextAdd(), want);
  }
  done = true;
  for (auto& t : readers) t.join();
  scaler.Stop();
  EXPECT_EQ(scaler.GetCurrentWorkers(), 100);
}

// ---------------------------------------------------------------------------
// Throughput monitor

TEST(ThroughputMonitorTest, MeasuresAtMostEveryFiveSeconds) {
  LogCapture logs;
  base::ManualClock clock;
  ThroughputMonitor monitor(clock);
  clock.Advance(Seconds(4));
  monitor.UpdateProgress(100);  // too early: ignored, the reference stays
  EXPECT_DOUBLE_EQ(monitor.GetCurrentThroughput(), 0);
  clock.Advance(Seconds(1));
  monitor.UpdateProgress(100);
  EXPECT_DOUBLE_EQ(monitor.GetCurrentThroughput(), 20);
  EXPECT_DOUBLE_EQ(monitor.GetImprovementPercentage(), 0);
}

TEST(ThroughputMonitorTest, NoProgressMovesOnlyTheReference) {
  LogCapture logs;
  base::ManualClock clock;
  ThroughputMonitor monitor(clock);
  clock.Advance(Seconds(10));
  monitor.UpdateProgress(100);
  clock.Advance(Seconds(10));
  monitor.UpdateProgress(100);
  EXPECT_DOUBLE_EQ(monitor.GetCurrentThroughput(), 10);
  clock.Advance(Seconds(10));
  monitor.UpdateProgress(300);  // measured from the moved reference
  EXPECT_DOUBLE_EQ(monitor.GetCurrentThroughput(), 20);
  EXPECT_DOUBLE_EQ(monitor.GetImprovementPercentage(), 100);
  EXPECT_FALSE(monitor.HasReachedOptimalPoint());
}

TEST(ThroughputMonitorTest, StagnationBelowFivePercent) {
  LogCapture logs;
  base::ManualClock clock;
  ThroughputMonitor monitor(clock);
  EXPECT_FALSE(monitor.HasReachedOptimalPoint());  // nothing measured yet
  clock.Advance(Seconds(10));
  monitor.UpdateProgress(100);
  EXPECT_FALSE(monitor.HasReachedOptimalPoint());  // no previous value
  clock.Advance(Seconds(10));
  monitor.UpdateProgress(204);
  EXPECT_DOUBLE_EQ(monitor.GetCurrentThroughput(), 10.4);
  EXPECT_TRUE(monitor.HasReachedOptimalPoint());
  EXPECT_EQ(logs.Messages(),
            std::vector<std::string>{"Progressive scaling: throughput improvement below threshold"});
  clock.Advance(Seconds(10));
  monitor.UpdateProgress(204 + 120);  // 12/s: enough improvement again
  EXPECT_FALSE(monitor.HasReachedOptimalPoint());
}

}  // namespace
}  // namespace varnok::artifactmanager
