#include "base/thread.h"

#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varnok::base {
namespace {

size_t StackSizeOfNewThread() {
  size_t size = 0;
  std::thread([&] {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }).join();
  return size;
}

TEST(ThreadTest, DefaultStackSizeAppliesToNewThreads) {
#if defined(__SANITIZE_THREAD__)
  constexpr size_t kWant = kSanitizerMinStackSize;
#else
  constexpr size_t kWant = 512 * 1024;
  EXPECT_FALSE(SetDefaultThreadStackSize(1));  // below PTHREAD_STACK_MIN
#endif
  ASSERT_TRUE(SetDefaultThreadStackSize(512 * 1024));
  // The C library may hand out a cached stack of up to four times the size.
  const size_t size = StackSizeOfNewThread();
  EXPECT_GE(size, kWant);
  EXPECT_LE(size, 4 * kWant);
  // Back to the usual size for the other tests.
  ASSERT_TRUE(SetDefaultThreadStackSize(8 * 1024 * 1024));
  EXPECT_GE(StackSizeOfNewThread(), 8u * 1024 * 1024);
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
  EXPECT_TRUE(wg.Wait());
  EXPECT_EQ(done.load(), 4);
  for (auto& t : threads) t.join();
}

TEST(WaitGroupTest, WaitEndsWithTheCallersContext) {
  WaitGroup wg;
  wg.Add(1);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  EXPECT_FALSE(wg.Wait(ctx));  // the count never returned to zero
  canceller.join();
  wg.Done();
  EXPECT_TRUE(wg.Wait(ctx));  // zero: true even with the context ended
  wg.Add(2);
  wg.Done();
  wg.Done();
  EXPECT_TRUE(wg.Wait(nullptr));
}

}  // namespace
}  // namespace varnok::base
