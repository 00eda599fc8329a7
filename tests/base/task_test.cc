#include "base/task.h"

#include <cerrno>
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "base/select.h"

namespace varnok::base {
namespace {

// A starter that refuses to create a thread, as the system does at its
// thread limit.
Result<std::thread> refuseThread(std::function<void()>) { return Err(Error::FromErrno(EAGAIN)); }

TEST(TaskGroupTest, SpawnRunsTasksAndJoinWaitsForThem) {
  TaskGroup group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(group.Spawn([&] { ++ran; }));
  group.Join();
  EXPECT_EQ(ran.load(), 8);
  EXPECT_EQ(group.Running(), 0u);
}

TEST(TaskGroupTest, AThreadThatCannotBeCreatedIsAnErrorAndTheTaskDoesNotRun) {
  TaskGroup group(nullptr, refuseThread);
  bool ran = false;
  Error err = group.Spawn([&] { ran = true; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "cannot start task: " + Error::FromErrno(EAGAIN).message());
  EXPECT_FALSE(ran);
  EXPECT_EQ(group.Running(), 0u);
  // Nothing is left to wait for.
  EXPECT_TRUE(group.Wait(nullptr));
}

TEST(TaskGroupTest, CancelEndsTheGroupContextAndRefusesNewTasks) {
  TaskGroup group;
  Chan<int> started(1);
  ASSERT_FALSE(group.Spawn([&] {
    started.Send(nullptr, 1);
    group.Context()->Wait();
  }));
  ASSERT_TRUE(started.Recv(nullptr));
  group.Cancel();
  group.Join();
  EXPECT_TRUE(group.Context()->Ended());
  Error err = group.Spawn([] {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "task group cancelled");
}

TEST(TaskGroupTest, WaitGivesUpWhenTheCallersContextEnds) {
  TaskGroup group;
  Chan<int> release(0);
  ASSERT_FALSE(group.Spawn([&] { release.Recv(nullptr); }));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(group.Wait(ctx));
  EXPECT_EQ(group.Running(), 1u);
  release.Send(nullptr, 1);
  EXPECT_TRUE(group.Wait(nullptr));
}

TEST(TaskGroupTest, FinishedTasksAreReapedWhenTheNextStarts) {
  TaskGroup group;
  for (int round = 0; round < 50; ++round) {
    ASSERT_FALSE(group.Spawn([] {}));
    ASSERT_TRUE(group.Wait(nullptr));
  }
  // Bounded by the reaping, not by the number of rounds: at most the task
  // whose thread had not yet marked itself done when the next was spawned.
  EXPECT_EQ(group.Running(), 0u);
}

TEST(TaskGroupConcurrencyTest, SpawnAndWaitFromManyThreads) {
  TaskGroup group;
  std::atomic<int> ran{0};
  {
    TaskGroup spawners;
    for (int t = 0; t < 4; ++t) {
      ASSERT_FALSE(spawners.Spawn([&] {
        for (int i = 0; i < 25; ++i) EXPECT_FALSE(group.Spawn([&] { ++ran; }));
        group.Wait(nullptr);
      }));
    }
    spawners.Join();
  }
  group.Join();
  EXPECT_EQ(ran.load(), 100);
}

TEST(PeriodicRunnerTest, CallsTheFunctionEveryPeriodOnTheClock) {
  ManualClock clock;
  Chan<int> calls(10);
  PeriodicRunner runner(clock, Seconds(30), [&](const ContextPtr&) { calls.TrySend(1); });
  ASSERT_FALSE(runner.Start());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(Seconds(30));
    ASSERT_TRUE(calls.Recv(nullptr));
  }
  runner.Stop();
  EXPECT_FALSE(calls.TryRecv());
}

TEST(PeriodicRunnerTest, StopEndsARunningCallsContextAndReturns) {
  ManualClock clock;
  Chan<int> inside(1);
  PeriodicRunner runner(clock, Seconds(1), [&](const ContextPtr& ctx) {
    inside.TrySend(1);
    ctx->Wait();  // a long step that honours the stop
  });
  ASSERT_FALSE(runner.Start());
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(Seconds(1));
  ASSERT_TRUE(inside.Recv(nullptr));
  runner.Stop();  // returns only because the call's context ended
  runner.Stop();  // idempotent
}

// A runner whose function finds nothing to do arms nothing until woken,
// and then calls on its first schedule, Start + k × period.
TEST(PeriodicRunnerTest, AnIdleRunnerParksAndAWakeKeepsItsSchedule) {
  struct Case {
    const char* name;
    Duration wakeAt;    // after Start, while parked
    Duration nextCall;  // after Start
  };
  const Case cases[] = {
      {"between two instants", Seconds(35), Seconds(40)},
      {"on an instant", Seconds(40), Seconds(50)},
      {"right after the call that parked", Seconds(10), Seconds(20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Chan<Duration> calls(10);
    const MonoTime start = clock.Monotonic();
    PeriodicRunner runner(clock, Seconds(10), PeriodicRunner::kParkWhenIdle, [&](const ContextPtr&) {
      calls.TrySend(clock.Monotonic() - start);
      return false;
    });
    ASSERT_FALSE(runner.Start());
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(Seconds(10));
    ASSERT_EQ(calls.Recv(nullptr), std::optional<Duration>(Seconds(10)));
    ASSERT_TRUE(clock.AwaitNoWaiters());
    clock.Advance(c.wakeAt - Seconds(10));
    EXPECT_FALSE(calls.TryRecv());
    runner.Wake();
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(c.nextCall - c.wakeAt - Millis(1));
    EXPECT_FALSE(calls.TryRecv());
    clock.Advance(Millis(1));
    EXPECT_EQ(calls.Recv(nullptr), std::optional<Duration>(c.nextCall));
  }
}

// A change that arrives while the call runs (and that the call may have
// missed) keeps the runner going instead of parking it.
TEST(PeriodicRunnerTest, AWakeDuringTheCallIsNotLost) {
  ManualClock clock;
  Chan<int> calls(10);
  std::atomic<int> n{0};
  PeriodicRunner* self = nullptr;
  PeriodicRunner runner(clock, Seconds(10), PeriodicRunner::kParkWhenIdle, [&](const ContextPtr&) {
    if (++n == 1) self->Wake();  // only during the first call
    calls.TrySend(1);
    return false;
  });
  self = &runner;
  ASSERT_FALSE(runner.Start());
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(Seconds(10));
  ASSERT_TRUE(calls.Recv(nullptr));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(Seconds(10));
  ASSERT_TRUE(calls.Recv(nullptr));
  ASSERT_TRUE(clock.AwaitNoWaiters());
}

TEST(PeriodicRunnerTest, AStartThatCannotCreateItsThreadIsAnError) {
  ManualClock clock;
  PeriodicRunner runner(clock, Seconds(1), [](const ContextPtr&) {}, refuseThread);
  EXPECT_TRUE(runner.Start());
  EXPECT_EQ(clock.Waiters(), 0u);  // nothing left ticking
}

}  // namespace
}  // namespace varnok::base
