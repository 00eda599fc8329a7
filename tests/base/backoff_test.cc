// The reconnection waits: spread over their range by the random source,
// growing while attempts fail, capped, and fixed when jitter is off.
#include "base/backoff.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace varnok::base {
namespace {

using std::chrono::milliseconds;

// Hands out the given numbers in turn.
RandomSource Sequence(std::vector<uint64_t> values) {
  return [values = std::move(values), i = size_t{0}]() mutable { return values[i++ % values.size()]; };
}

TEST(BackoffTest, WaitsCoverTheirWholeRangeAndGrowToTheCap) {
  const BackoffPolicy policy{.Base = Seconds(10), .Max = Seconds(120), .Jitter = true};
  // A source at 0 gives each range's low end; at the range's width in
  // milliseconds its high end.
  Backoff low(policy, Sequence({0}));
  uint64_t next = 0;
  Backoff high(policy, [&next] { return next; });
  EXPECT_EQ(low.AfterDisconnect(), Duration::zero());
  const struct {
    Duration lo, hi;
  } failures[] = {{Seconds(5), Seconds(10)},  {Seconds(10), Seconds(20)}, {Seconds(20), Seconds(40)},
                  {Seconds(40), Seconds(80)}, {Seconds(60), Seconds(120)}, {Seconds(60), Seconds(120)}};
  for (size_t n = 0; n < std::size(failures); ++n) {
    SCOPED_TRACE(n + 1);
    EXPECT_EQ(low.AfterFailure(), failures[n].lo);
    next = static_cast<uint64_t>(std::chrono::duration_cast<milliseconds>(failures[n].hi - failures[n].lo).count());
    EXPECT_EQ(high.AfterFailure(), failures[n].hi);
  }
  // A connection resets the growth.
  low.Reset();
  EXPECT_EQ(low.AfterFailure(), Seconds(5));
  EXPECT_EQ(low.Failures(), 1);
}

TEST(BackoffTest, WaitsAreUniformToTheMillisecond) {
  Backoff b({.Base = Seconds(10), .Max = Seconds(10), .Jitter = true}, Sequence({0, 1, 10000, 10001, 2500}));
  EXPECT_EQ(b.AfterDisconnect(), milliseconds(0));
  EXPECT_EQ(b.AfterDisconnect(), milliseconds(1));
  EXPECT_EQ(b.AfterDisconnect(), milliseconds(10000));
  EXPECT_EQ(b.AfterDisconnect(), milliseconds(0));  // 10001 wraps: [0, 10000] holds 10001 values
  EXPECT_EQ(b.AfterDisconnect(), milliseconds(2500));
}

TEST(BackoffTest, WithoutJitterEveryWaitIsTheFixedPeriod) {
  Backoff b({.Base = Seconds(10), .Max = Seconds(120), .Jitter = false}, Sequence({12345}));
  EXPECT_EQ(b.AfterDisconnect(), Seconds(10));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(b.AfterFailure(), Seconds(10));
}

TEST(BackoffTest, ACapBelowTheBaseAndManyFailuresStayInRange) {
  Backoff b({.Base = Seconds(30), .Max = Seconds(1), .Jitter = true}, Sequence({UINT64_MAX}));
  for (int i = 0; i < 200; ++i) {
    Duration d = b.AfterFailure();
    ASSERT_GE(d, Seconds(15));
    ASSERT_LE(d, Seconds(30));
  }
}

// The longest period the settings allow, under a cap as large as the type
// holds: the doubling stops at the cap instead of running past the type.
TEST(BackoffTest, ALongPeriodUnderTheLargestCapNeverOverflows) {
  Backoff b({.Base = Seconds(86400), .Max = Duration::max(), .Jitter = true}, Sequence({0}));
  Duration last = Duration::zero();
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    Duration d = b.AfterFailure();
    ASSERT_GE(d, Seconds(43200));
    ASSERT_GE(d, last);
    last = d;
  }
}

}  // namespace
}  // namespace varnok::base
