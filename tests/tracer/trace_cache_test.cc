#include "tracer/trace_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/clock.h"

namespace varnok::artifactmanager {
namespace {

TEST(TraceCacheTest, EntriesExpireOnTheClockAndTheSweepFreesThem) {
  base::ManualClock clock;
  TraceCache cache(clock);
  ASSERT_FALSE(cache.Start());
  ASSERT_TRUE(clock.AwaitWaiters(1));  // the sweep ticker

  cache.Set("t60", "", base::Seconds(60));
  cache.Set("default", "v");
  clock.Advance(base::Seconds(59));
  EXPECT_TRUE(cache.Has("t60"));
  clock.Advance(base::Seconds(2));
  EXPECT_FALSE(cache.Has("t60"));  // expired before any sweep
  EXPECT_EQ(cache.Get("default"), "v");
  EXPECT_EQ(cache.ItemCount(), 2u);

  cache.Set("default", "v");  // storing again restarts the expiry
  clock.Advance(base::Seconds(240 - 61));  // the sweep at 240 s
  // The sweep runs on the cache's own task once the tick is delivered.
  for (int i = 0; i < 10000 && cache.ItemCount() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(cache.ItemCount(), 1u);
  EXPECT_TRUE(cache.Has("default"));

  cache.Delete("default");
  EXPECT_FALSE(cache.Has("default"));
  cache.Stop();
  cache.Stop();
}

}  // namespace
}  // namespace varnok::artifactmanager
