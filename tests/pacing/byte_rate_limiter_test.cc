#include "pacing/byte_rate_limiter.h"

#include <future>
#include <optional>

#include <gtest/gtest.h>

namespace varnok::artifactmanager {
namespace {

using std::chrono::milliseconds;

constexpr auto kBound = std::chrono::seconds(10);

// 1000 bytes per second hold a bucket of 100.
class ByteRateLimiterTest : public ::testing::Test {
 protected:
  base::ManualClock clock_;
  ByteRateLimiter cap_{clock_, 1000};
};

TEST_F(ByteRateLimiterTest, WithinTheBucketNothingWaits) {
  EXPECT_FALSE(cap_.Take(base::Background(), 100));
  EXPECT_EQ(clock_.Waiters(), 0u);
  EXPECT_EQ(cap_.taken(), 100u);
}

// A chunk larger than the bucket still goes through: the wait comes after
// it, as long as the cap needs to catch up.
TEST_F(ByteRateLimiterTest, ChunkLargerThanTheBucketIsPaidForAfterwards) {
  auto take = std::async(std::launch::async, [&] { return cap_.Take(base::Background(), 600); });
  ASSERT_TRUE(clock_.AwaitWaiterDueIn(milliseconds(500)));
  EXPECT_EQ(take.wait_for(milliseconds(20)), std::future_status::timeout);
  clock_.Advance(milliseconds(500));
  ASSERT_EQ(take.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(take.get());
}

// Workers share the cap: the second waits for the first one's debt too.
TEST_F(ByteRateLimiterTest, WorkersArePacedOneAfterAnother) {
  auto first = std::async(std::launch::async, [&] { return cap_.Take(base::Background(), 1000); });
  ASSERT_TRUE(clock_.AwaitWaiterDueIn(milliseconds(900)));
  auto second = std::async(std::launch::async, [&] { return cap_.Take(base::Background(), 1000); });
  ASSERT_TRUE(clock_.AwaitWaiterDueIn(milliseconds(1900)));
  clock_.Advance(milliseconds(900));
  ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(second.wait_for(milliseconds(20)), std::future_status::timeout);
  clock_.Advance(milliseconds(1000));
  ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
}

// Over a long stretch the bytes taken stay within the rate plus one
// bucket, whatever the chunk size.
TEST_F(ByteRateLimiterTest, LongRunKeepsToTheRate) {
  for (size_t chunk : {250u, 333u, 4096u}) {
    SCOPED_TRACE(chunk);
    base::ManualClock clock;
    ByteRateLimiter cap(clock, 1000);
    const base::MonoTime start = clock.Monotonic();
    uint64_t bytes = 0;
    while (clock.Monotonic() - start < std::chrono::seconds(10)) {
      auto take = std::async(std::launch::async, [&] { return cap.Take(base::Background(), chunk); });
      while (take.wait_for(milliseconds(1)) != std::future_status::ready) {
        if (clock.Waiters() > 0) clock.Advance(milliseconds(10));
      }
      EXPECT_FALSE(take.get());
      bytes += chunk;
      const double elapsed = std::chrono::duration<double>(clock.Monotonic() - start).count();
      ASSERT_LE(static_cast<double>(bytes), 1000 * elapsed + 100 + static_cast<double>(chunk));
    }
    EXPECT_GE(bytes, 9000u);
  }
}

TEST_F(ByteRateLimiterTest, WaitEndsWithTheContext) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto take = std::async(std::launch::async, [&, c = ctx] { return cap_.Take(c, 5000); });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  cancel();
  ASSERT_EQ(take.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(take.get());
}

// The streams the cap admits at once hold about half a second of it in
// their windows; a second download waits for the first one's place.
TEST_F(ByteRateLimiterTest, OnlySoManyDownloadsStreamAtOnce) {
  struct Case {
    int64_t rate;
    int window;
    size_t streams;
  };
  const Case cases[] = {
      {1000, 16 * 1024, 1}, {256 * 1024, 16 * 1024, 8}, {1024 * 1024, 64 * 1024, 8}, {64L << 20, 64 * 1024, 512}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(ReceiveWindowFor(c.rate), c.window);
    EXPECT_EQ(ByteRateLimiter(clock_, c.rate).streams(), c.streams);
  }

  auto first = std::make_optional(*cap_.Admit(base::Background()));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kBound, base::RealClock());
  auto second = std::async(std::launch::async, [&, c = ctx] { return cap_.Admit(c).has_value(); });
  EXPECT_EQ(second.wait_for(milliseconds(20)), std::future_status::timeout);
  first.reset();
  ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(second.get());
  cancel();

  // The place of the second went with it: a third is admitted at once, and
  // a wait ends with its context.
  auto third = cap_.Admit(base::Background());
  ASSERT_TRUE(third.has_value());
  auto [ended, stop] = base::WithCancel(base::Background());
  stop();
  EXPECT_FALSE(cap_.Admit(ended).has_value());
}

}  // namespace
}  // namespace varnok::artifactmanager
