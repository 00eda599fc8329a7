#include "pacing/adaptive_rate_limiter.h"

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

class AdaptiveRateLimiterTestPeer {
 public:
  static void AdjustRate(AdaptiveRateLimiter& l) { l.adjustRate(); }
  // Waits (bounded) until the adjustment task has parked after a tick.
  static bool AwaitParked(AdaptiveRateLimiter& l) {
    for (int i = 0; i < 10000 && !l.adjustment_.Parked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return l.adjustment_.Parked();
  }
  static std::vector<RequestResult> ValidResults(AdaptiveRateLimiter& l) {
    base::ReaderLock lock(l.mutex_);
    return l.getValidResults();
  }
};

namespace {

using base::Millis;
using base::Seconds;
using Peer = AdaptiveRateLimiterTestPeer;

using testutil::LogCapture;

// ---------------------------------------------------------------------------
// Token bucket

TEST(TokenBucketTest, StartsFullAndRefillsAtItsRate) {
  base::ManualClock clock;
  TokenBucket bucket(clock, 10, 3);
  EXPECT_TRUE(bucket.Allow());
  EXPECT_TRUE(bucket.Allow());
  EXPECT_TRUE(bucket.Allow());
  EXPECT_FALSE(bucket.Allow());
  clock.Advance(Millis(100));
  EXPECT_TRUE(bucket.Allow());
  EXPECT_FALSE(bucket.Allow());
  // Never more than the bucket size accrues.
  clock.Advance(Seconds(60));
  EXPECT_DOUBLE_EQ(bucket.Tokens(), 3);
}

TEST(TokenBucketTest, RateChangeKeepsAccruedTokens) {
  base::ManualClock clock;
  TokenBucket bucket(clock, 1, 10);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(bucket.Allow());
  clock.Advance(Seconds(2));
  bucket.SetRate(100);
  EXPECT_DOUBLE_EQ(bucket.Rate(), 100);
  EXPECT_TRUE(bucket.Allow());
  EXPECT_TRUE(bucket.Allow());
  EXPECT_FALSE(bucket.Allow());
  clock.Advance(Millis(10));  // one token at the new rate
  EXPECT_TRUE(bucket.Allow());
}

TEST(TokenBucketTest, WaitReturnsOnceTheTokenHasAccrued) {
  base::ManualClock clock;
  TokenBucket bucket(clock, 10, 1);
  ASSERT_TRUE(bucket.Allow());
  base::Error err = base::Error("not returned");
  std::thread waiter([&] { err = bucket.Wait(base::Background()); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(Millis(100));
  waiter.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(bucket.Allow());
}

TEST(TokenBucketTest, WaitFailsAtOnceWhenTheDeadlineWouldPassFirst) {
  base::ManualClock clock;
  TokenBucket bucket(clock, 10, 1);
  ASSERT_TRUE(bucket.Allow());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), Millis(50), clock);
  base::Error err = bucket.Wait(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "rate: Wait(n=1) would exceed context deadline");
  // Nothing was reserved.
  clock.Advance(Millis(100));
  EXPECT_TRUE(bucket.Allow());
  cancel();
}

TEST(TokenBucketTest, WaitOnAnEndedContextReturnsItsError) {
  base::ManualClock clock;
  TokenBucket bucket(clock, 10, 5);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_TRUE(base::Is(bucket.Wait(ctx), base::kCanceled));
  EXPECT_DOUBLE_EQ(bucket.Tokens(), 5);
}

TEST(TokenBucketTest, CancelledWaitGivesItsTokenBack) {
  base::ManualClock clock;
  TokenBucket bucket(clock, 10, 1);
  ASSERT_TRUE(bucket.Allow());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Error err;
  std::thread waiter([&, c = ctx] { err = bucket.Wait(c); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  cancel();
  waiter.join();
  EXPECT_TRUE(base::Is(err, base::kCanceled));
  clock.Advance(Millis(100));
  EXPECT_TRUE(bucket.Allow());
  EXPECT_FALSE(bucket.Allow());
}

// ---------------------------------------------------------------------------
// Adaptive rate limiter

void Record(AdaptiveRateLimiter& l, int successes, int failures, base::Duration d) {
  for (int i = 0; i < successes; ++i) l.RecordResult(true, d);
  for (int i = 0; i < failures; ++i) l.RecordResult(false, d);
}

TEST(AdaptiveRateLimiterTest, AdjustmentRules) {
  struct Case {
    const char* name;
    int successes;
    int failures;
    base::Duration duration;
    double rate;
  };
  const Case cases[] = {
      {"nine failures are too few to judge", 0, 9, Seconds(1), 100},
      {"error rate 0.2 decreases", 8, 2, Seconds(1), 80},
      {"average of exactly 30s keeps", 10, 0, Seconds(30), 100},
      {"average above 30s decreases", 10, 0, Seconds(30) + Millis(1), 80},
      {"fast successes increase", 10, 0, Millis(4900), 125},
      {"average of exactly 5s keeps", 10, 0, Seconds(5), 100},
      {"error rate exactly 0.05 keeps", 19, 1, Seconds(1), 100},
      {"error rate exactly 0.1 keeps", 9, 1, Seconds(1), 100},
  };
  LogCapture logs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    AdaptiveRateLimiter limiter(clock);
    Record(limiter, c.successes, c.failures, c.duration);
    Peer::AdjustRate(limiter);
    EXPECT_DOUBLE_EQ(limiter.GetCurrentRate(), c.rate);
  }
}

TEST(AdaptiveRateLimiterTest, AdjustmentLogNamesRatesBeforeAndAfter) {
  LogCapture logs;
  base::ManualClock clock;
  AdaptiveRateLimiter limiter(clock);
  Record(limiter, 8, 2, Seconds(1));
  Peer::AdjustRate(limiter);
  EXPECT_EQ(logs.Messages(),
            std::vector<std::string>{"Adaptive rate limiter adjusted: action=decreased old_rate=100 new_rate=80 "
                                     "error_rate=0.2 avg_duration=1s sample_size=10 buffer_size=10"});
}

TEST(AdaptiveRateLimiterTest, DecreasesDownToTheFloorThenStaysQuiet) {
  LogCapture logs;
  base::ManualClock clock;
  AdaptiveRateLimiter limiter(clock);
  Record(limiter, 0, 10, Millis(850));
  std::vector<double> expected;
  for (double r = 100 * 0.8; r > 10; r *= 0.8) expected.push_back(r);
  expected.push_back(10);
  for (double want : expected) {
    Peer::AdjustRate(limiter);
    EXPECT_DOUBLE_EQ(limiter.GetCurrentRate(), want);
  }
  Peer::AdjustRate(limiter);  // already at the floor: nothing changes
  EXPECT_DOUBLE_EQ(limiter.GetCurrentRate(), 10);
  std::vector<std::string> messages = logs.Messages();
  ASSERT_EQ(messages.size(), expected.size());
  EXPECT_EQ(messages[2],
            "Adaptive rate limiter adjusted: action=decreased old_rate=64 new_rate=51.2 error_rate=1 "
            "avg_duration=850ms sample_size=10 buffer_size=10");
}

TEST(AdaptiveRateLimiterTest, IncreasesUpToTheCeiling) {
  LogCapture logs;
  base::ManualClock clock;
  AdaptiveRateLimiter limiter(clock);
  Record(limiter, 10, 0, Millis(10));
  Peer::AdjustRate(limiter);
  EXPECT_DOUBLE_EQ(limiter.GetCurrentRate(), 125);
  Peer::AdjustRate(limiter);
  EXPECT_DOUBLE_EQ(limiter.GetCurrentRate(), 156.25);
  for (int i = 0; i < 20; ++i) Peer::AdjustRate(limiter);
  EXPECT_DOUBLE_EQ(limiter.GetCurrentRate(), 1000);
  EXPECT_EQ(logs.Messages()[1],
            "Adaptive rate limiter adjusted: action=increased old_rate=125 new_rate=156.25 error_rate=0 "
            "avg_duration=10ms sample_size=10 buffer_size=10");
}

TEST(AdaptiveRateLimiterTest, RingKeepsTheNewest5000Results) {
  base::ManualClock clock;
  AdaptiveRateLimiter limiter(clock);
  for (int i = 0; i <= 5000; ++i) limiter.RecordResult(true, Millis(i));
  auto valid = Peer::ValidResults(limiter);
  ASSERT_EQ(valid.size(), 5000u);
  EXPECT_EQ(valid.front().Duration, Millis(1));  // the first one is gone
  EXPECT_EQ(valid.back().Duration, Millis(5000));
  MetricsMap m = limiter.GetMetrics();
  EXPECT_EQ(std::get<int64_t>(m.at("buffer_size")), 5000);
  EXPECT_EQ(std::get<int64_t>(m.at("sample_size")), 5000);
}

TEST(AdaptiveRateLimiterTest, ResultsExpireAfterTheWindow) {
  base::ManualClock clock;
  AdaptiveRateLimiter limiter(clock);
  limiter.RecordResult(false, Seconds(1));
  clock.Advance(Seconds(60));  // recorded exactly one window ago: no longer valid
  MetricsMap m = limiter.GetMetrics();
  EXPECT_EQ(std::get<int64_t>(m.at("sample_size")), 0);
  EXPECT_EQ(std::get<int64_t>(m.at("buffer_size")), 1);
  // The sweep after the 100th recording removes it from the ring.
  for (int i = 0; i < 99; ++i) limiter.RecordResult(true, Seconds(1));
  m = limiter.GetMetrics();
  EXPECT_EQ(std::get<int64_t>(m.at("buffer_size")), 99);
  EXPECT_EQ(std::get<int64_t>(m.at("sample_size")), 99);
  EXPECT_DOUBLE_EQ(std::get<double>(m.at("error_rate")), 0);
}

TEST(AdaptiveRateLimiterTest, MetricsOfAFreshAndABusyLimiter) {
  base::ManualClock clock;
  AdaptiveRateLimiter limiter(clock);
  MetricsMap m = limiter.GetMetrics();
  EXPECT_DOUBLE_EQ(std::get<double>(m.at("current_rate")), 100);
  EXPECT_EQ(std::get<int64_t>(m.at("sample_size")), 0);
  EXPECT_EQ(std::get<int64_t>(m.at("buffer_size")), 0);
  EXPECT_DOUBLE_EQ(std::get<double>(m.at("error_rate")), 0);
  EXPECT_EQ(std::get<int64_t>(m.at("avg_duration")), 0);

  limiter.RecordResult(true, Seconds(1));
  limiter.RecordResult(false, Seconds(2));
  m = limiter.GetMetrics();
  EXPECT_EQ(std::get<int64_t>(m.at("sample_size")), 2);
  EXPECT_DOUBLE_EQ(std::get<double>(m.at("error_rate")), 0.5);
  EXPECT_EQ(std::get<base::Duration>(m.at("avg_duration")), Millis(1500));
}

TEST(AdaptiveRateLimiterTest, AdjustmentTaskRunsEveryInterval) {
  LogCapture logs;
  base::ManualClock clock;
  AdaptiveRateLimiter limiter(clock);
  ASSERT_FALSE(limiter.Start());
  Record(limiter, 0, 10, Seconds(1));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(Seconds(9));
  EXPECT_DOUBLE_EQ(limiter.GetCurrentRate(), 100);
  clock.Advance(Seconds(1));
  ASSERT_FALSE(logs.WaitFor("Adaptive rate limiter adjusted: action=decreased old_rate=100 new_rate=80 error_rate=1 "
                            "avg_duration=1s sample_size=10 buffer_size=10")
                   .is_null());
  EXPECT_DOUBLE_EQ(limiter.GetCurrentRate(), 80);
}

// Without ten results in the window no adjustment can happen: the task arms
// no timer then. Results re-arm it on its schedule, and it adjusts every
// interval for as long as they stay in the window.
TEST(AdaptiveRateLimiterTest, AdjustsOnScheduleWhileResultsAreInTheWindowAndParksOtherwise) {
  base::ManualClock clock;
  AdaptiveRateLimiter limiter(clock);
  ASSERT_FALSE(limiter.Start());
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(Seconds(10));
  ASSERT_TRUE(Peer::AwaitParked(limiter));
  EXPECT_EQ(clock.Waiters(), 0u);  // idle: nothing armed

  clock.Advance(Seconds(25));  // 35 s after the start
  Record(limiter, 0, 10, Seconds(1));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(Seconds(4));
  EXPECT_DOUBLE_EQ(limiter.GetCurrentRate(), 100);
  // Adjustments at 40, 50, … 90 s; the results, recorded at 35 s, leave the
  // window before the one at 100 s.
  double rate = 100;
  for (int t = 40; t <= 90; t += 10) {
    SCOPED_TRACE(t);
    clock.Advance(Seconds(t == 40 ? 1 : 10));
    ASSERT_TRUE(clock.AwaitWaiters(1));
    rate *= 0.8;
    EXPECT_DOUBLE_EQ(limiter.GetCurrentRate(), rate);
  }
  clock.Advance(Seconds(10));
  ASSERT_TRUE(Peer::AwaitParked(limiter));
  EXPECT_EQ(clock.Waiters(), 0u);
  EXPECT_DOUBLE_EQ(limiter.GetCurrentRate(), rate);
}

TEST(AdaptiveRateLimiterTest, StopTwiceEndsTheTaskOnce) {
  base::ManualClock clock;
  AdaptiveRateLimiter limiter(clock);
  ASSERT_FALSE(limiter.Start());
  ASSERT_TRUE(clock.AwaitWaiters(1));
  limiter.Stop();
  limiter.Stop();
  EXPECT_EQ(clock.Waiters(), 0u);
  // Still usable for pacing.
  EXPECT_TRUE(limiter.Allow());
}

TEST(AdaptiveRateLimiterTest, ConcurrentWorkersRecordWaitAndRead) {
  LogCapture logs;
  base::ManualClock clock;
  AdaptiveRateLimiterConfig config;
  config.BaseBurst = 100000;
  AdaptiveRateLimiter limiter(clock, config);
  ASSERT_FALSE(limiter.Start());
  ASSERT_TRUE(clock.AwaitWaiters(1));
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i) {
        if (i % 2 == 0) {
          EXPECT_FALSE(limiter.Wait(base::Background()));
        } else {
          limiter.Allow();
        }
        limiter.RecordResult((i + w) % 7 != 0, Millis(i % 50));
        if (i % 100 == 0) {
          limiter.GetMetrics();
          limiter.GetCurrentRate();
        }
      }
    });
  }
  for (int i = 0; i < 50; ++i) clock.Advance(Seconds(2));
  for (auto& t : workers) t.join();
  limiter.Stop();
  MetricsMap m = limiter.GetMetrics();
  EXPECT_LE(std::get<int64_t>(m.at("buffer_size")), 5000);
}

}  // namespace
}  // namespace varnok::artifactmanager
