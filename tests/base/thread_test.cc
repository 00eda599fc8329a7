#include "base/thread.h"

#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varnok::base {
namespace {

TEST(ThreadTest, DefaultStackSizeAppliesToNewThreads) {
  ASSERT_TRUE(SetDefaultThreadStackSize(512 * 1024));
  size_t size = 0;
  std::thread([&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }).join();
  EXPECT_GE(size, 512u * 1024);
  EXPECT_LT(size, 1024u * 1024);
  EXPECT_FALSE(SetDefaultThreadStackSize(1));  // below PTHREAD_STACK_MIN
}

TEST(WaitGroupTest, WaitsForAll) {
  WaitGroup wg;
  wg.Wait();  // zero: returns at once
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  wg.Add(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      ++done;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done.load(), 4);
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace varnok::base
