/*
 * Checks the clocks that hand out timers, tickers and delayed actions. Most tests drive a
 * ManualClock, whose wall and monotonic time move together through Advance, so due times, firing
 * order and dropped ticks can be compared exactly. Timers and tickers deliver a time through their
 * channel C(), AfterFunc runs an action instead, and Waiters() shows how many entries are still
 * armed. The later tests use real clocks and wait on channels for delivery, since real durations
 * vary from run to run.
 */
#include "base/clock.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/select.h"
#include "base/task.h"

namespace varnok::base {
namespace {

TEST(ManualClockTest, TimeStandsStillUntilAdvanced) {
  ManualClock clock;
  const WallTime w0 = clock.Now();
  const MonoTime m0 = clock.Monotonic();
  EXPECT_EQ(clock.Now(), w0);
  clock.Advance(Millis(1500));
  EXPECT_EQ(clock.Now() - w0, Millis(1500));
  EXPECT_EQ(clock.Monotonic() - m0, Millis(1500));
}

TEST(ManualClockTest, TimerFiresOnceWithItsDueTime) {
  ManualClock clock;
  auto timer = clock.NewTimer(Seconds(10));
  const WallTime due = clock.Now() + Seconds(10);
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(Seconds(9));
  EXPECT_EQ(timer->C().TryRecv(), std::nullopt);
  // This overshoots the due time by 4 seconds. The clock then stands at 14 s, yet the value
  // received is the 10 s at which the timer was due.
  clock.Advance(Seconds(5));
  EXPECT_EQ(timer->C().TryRecv(), due);
  EXPECT_EQ(clock.Waiters(), 0u);
  clock.Advance(Seconds(100));
  EXPECT_EQ(timer->C().TryRecv(), std::nullopt);
}

TEST(ManualClockTest, StopAndReset) {
  ManualClock clock;
  auto timer = clock.NewTimer(Seconds(10));
  // Stop tells whether the timer was still pending, so the second call returns false.
  EXPECT_TRUE(timer->Stop());
  EXPECT_FALSE(timer->Stop());
  clock.Advance(Seconds(20));
  EXPECT_EQ(timer->C().TryRecv(), std::nullopt);

  // Reset arms the timer either way; its result says whether it was pending before, which it is
  // not after the Stop above.
  EXPECT_FALSE(timer->Reset(Seconds(5)));
  EXPECT_TRUE(timer->Reset(Seconds(8)));  // re-armed while pending: the later time counts
  // 5 s is the due time that the second Reset replaced, so nothing may arrive yet; 5 + 3 = 8 s is
  // the one that counts.
  clock.Advance(Seconds(5));
  EXPECT_EQ(timer->C().TryRecv(), std::nullopt);
  clock.Advance(Seconds(3));
  EXPECT_TRUE(timer->C().TryRecv());
}

TEST(ManualClockTest, NonPositiveTimerFiresAtOnce) {
  ManualClock clock;
  auto timer = clock.NewTimer(Duration::zero());
  // The value is already in the channel without an Advance, and the timer never counts as a
  // waiter.
  EXPECT_EQ(timer->C().TryRecv(), clock.Now());
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(ManualClockTest, FiresInDueOrderAtTheirOwnTimes) {
  ManualClock clock;
  const MonoTime t0 = clock.Monotonic();
  std::vector<std::pair<int, Duration>> fired;
  // Armed out of order on purpose. Each action reads the clock while it runs and must see its own
  // due time, not the 10 s at which Advance ends.
  auto c = clock.AfterFunc(Seconds(3), [&] { fired.emplace_back(3, clock.Monotonic() - t0); });
  auto a = clock.AfterFunc(Seconds(1), [&] { fired.emplace_back(1, clock.Monotonic() - t0); });
  auto b = clock.AfterFunc(Seconds(2), [&] { fired.emplace_back(2, clock.Monotonic() - t0); });
  // Due together with the entry above: equal due times fire in the order they were armed, so 2
  // comes before 22.
  auto b2 = clock.AfterFunc(Seconds(2), [&] { fired.emplace_back(22, clock.Monotonic() - t0); });
  clock.Advance(Seconds(10));
  std::vector<std::pair<int, Duration>> want = {
      {1, Seconds(1)}, {2, Seconds(2)}, {22, Seconds(2)}, {3, Seconds(3)}};
  EXPECT_EQ(fired, want);
  EXPECT_EQ(clock.Monotonic() - t0, Seconds(10));
}

TEST(ManualClockTest, ActionMayArmTimersThatFallDueInTheSameAdvance) {
  ManualClock clock;
  int chained = 0;
  // Declared outside the action because destroying a timer stops it; a local one would be gone
  // before it fell due.
  std::unique_ptr<Timer> second;
  auto first = clock.AfterFunc(Seconds(1), [&] { second = clock.AfterFunc(Seconds(1), [&] { ++chained; }); });
  // The first action runs at 1 s and arms the second for 2 s, exactly where this Advance ends, so
  // the end point itself is included.
  clock.Advance(Seconds(2));
  EXPECT_EQ(chained, 1);
}

TEST(ManualClockTest, StoppedAfterFuncNeverRuns) {
  ManualClock clock;
  bool ran = false;
  auto t = clock.AfterFunc(Seconds(1), [&] { ran = true; });
  EXPECT_TRUE(t->Stop());
  clock.Advance(Seconds(5));
  EXPECT_FALSE(ran);
  // Destroying the timer stops it too.
  clock.AfterFunc(Seconds(1), [&] { ran = true; }).reset();
  clock.Advance(Seconds(5));
  EXPECT_FALSE(ran);
}

// A ticker nobody reads keeps one tick and drops the rest.
TEST(ManualClockTest, TickerDropsUnreadTicks) {
  ManualClock clock;
  const WallTime w0 = clock.Now();
  auto ticker = clock.NewTicker(Seconds(1));
  clock.Advance(Seconds(5));
  EXPECT_EQ(ticker->C().Len(), 1u);
  EXPECT_EQ(ticker->C().TryRecv(), w0 + Seconds(1));  // the first tick, not the latest
  EXPECT_EQ(ticker->C().TryRecv(), std::nullopt);
  clock.Advance(Seconds(1));
  // The ticks at 2 to 5 s were dropped, not queued. Reading the first one freed the slot, so the
  // next to arrive is the one at 6 s.
  EXPECT_EQ(ticker->C().TryRecv(), w0 + Seconds(6));
  // Unlike a timer, a ticker stays armed after it fires.
  EXPECT_EQ(clock.Waiters(), 1u);
}

TEST(ManualClockTest, TickerResetAndStop) {
  ManualClock clock;
  auto ticker = clock.NewTicker(Seconds(10));
  clock.Advance(Seconds(5));
  // The new period counts from the moment of the Reset: the next tick is due at 5 + 2 = 7 s, not
  // at the former 10 s.
  ticker->Reset(Seconds(2));
  clock.Advance(Seconds(2));
  EXPECT_TRUE(ticker->C().TryRecv());
  ticker->Stop();
  EXPECT_EQ(clock.Waiters(), 0u);
  clock.Advance(Seconds(60));
  EXPECT_EQ(ticker->C().TryRecv(), std::nullopt);
}

TEST(ManualClockTest, AwaitWaitersGivesUpAfterLimit) {
  ManualClock clock;
  // The limit runs out although nobody advances the manual clock, so it is not measured on that
  // clock.
  EXPECT_FALSE(clock.AwaitWaiters(1, Millis(1)));
  auto t = clock.NewTimer(Seconds(1));
  EXPECT_TRUE(clock.AwaitWaiters(1, Millis(1)));
}

// Only a pending entry due exactly that far from now counts: not one due
// at another time, nor one re-armed or stopped since.
TEST(ManualClockTest, AwaitWaiterDueInSeesOnlyAPendingEntryDueThen) {
  ManualClock clock;
  auto t = clock.NewTimer(Seconds(5));
  auto other = clock.NewTicker(Seconds(3));
  EXPECT_TRUE(clock.AwaitWaiterDueIn(Seconds(5), Millis(1)));
  EXPECT_FALSE(clock.AwaitWaiterDueIn(Seconds(4), Millis(1)));
  // Distances are taken from the current time: the timer due at 5 s is now 4 s away, and the
  // ticker due at 3 s is 2 s away.
  clock.Advance(Seconds(1));
  EXPECT_TRUE(clock.AwaitWaiterDueIn(Seconds(4), Millis(1)));
  t->Reset(Seconds(7));
  EXPECT_FALSE(clock.AwaitWaiterDueIn(Seconds(4), Millis(1)));
  EXPECT_TRUE(clock.AwaitWaiterDueIn(Seconds(7), Millis(1)));
  t->Stop();
  EXPECT_FALSE(clock.AwaitWaiterDueIn(Seconds(7), Millis(1)));
  EXPECT_TRUE(clock.AwaitWaiterDueIn(Seconds(2), Millis(1)));  // the ticker
}

TEST(ManualClockTest, TickerDrivesALoopInAnotherThread) {
  ManualClock clock;
  auto ticker = clock.NewTicker(Seconds(30));
  auto [ctx, cancel] = WithCancel(Background());
  // Without a buffer, receiving a number shows that the loop has taken the tick, so the next
  // Advance finds the ticker's slot empty and no tick is lost.
  Chan<int> ticks(0);
  std::thread loop([&, c = ctx] {
    int n = 0;
    for (bool stop = false; !stop;) {
      Select()
          .Recv(ticker->C(), [&](std::optional<WallTime>) { ticks.Send(c, ++n); })
          .Done(c, [&] { stop = true; })
          .Wait();
    }
  });
  for (int i = 1; i <= 3; ++i) {
    clock.Advance(Seconds(30));
    EXPECT_EQ(ticks.Recv(ctx), i);
  }
  // The loop leaves only through its Done case, so the cancel has to come before the join.
  cancel();
  loop.join();
}

// The real clock: only ordering and delivery are checked, never durations.
TEST(RealClockTest, TimersAndAfterFuncFire) {
  Clock& clock = RealClock();
  EXPECT_EQ(&clock, &RealClock());
  auto timer = clock.NewTimer(Millis(1));
  auto started = clock.Now();
  auto fired = timer->C().Recv(nullptr);
  ASSERT_TRUE(fired);
  // The start is read after the timer is armed, so a delay between the two lines could put the
  // firing before it; the second of slack allows for that.
  EXPECT_GE(*fired, started - Seconds(1));

  Chan<int> done(1);
  auto f = clock.AfterFunc(Millis(1), [&] { done.TrySend(1); });
  EXPECT_EQ(done.Recv(nullptr), 1);

  auto stopped = clock.AfterFunc(Seconds(3600), [] { ADD_FAILURE(); });
  EXPECT_TRUE(stopped->Stop());

  auto ticker = clock.NewTicker(Millis(1));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ticker->C().Recv(nullptr));
  ticker->Stop();
}

TEST(RealClockTest, ManyTimersShareOneThread) {
  Clock& clock = RealClock();
  std::vector<std::unique_ptr<Timer>> timers;
  // There is room for one value from each timer, because TrySend would drop a value that finds the
  // channel full.
  Chan<int> done(100);
  for (int i = 0; i < 100; ++i) timers.push_back(clock.AfterFunc(Millis(i % 5), [&, i] { done.TrySend(i); }));
  long sum = 0;
  for (int i = 0; i < 100; ++i) sum += *done.Recv(nullptr);
  // The numbers 0 to 99 add up to 4950; a lost timer would leave the loop above waiting.
  EXPECT_EQ(sum, 99 * 100 / 2);
}

// A timer thread the system refuses is an error from the start and leaves
// the armed timers pending; the next arm starts the thread and every
// pending timer fires.
TEST(RealClockTest, RefusedTimerThreadIsAnErrorAndTriedAgain) {
  static std::atomic<bool> refuse{true};  // static: the thread outlives the test
  ThreadStarter starter = [](std::function<void()> body) -> Result<std::thread> {
    if (refuse) return Err(Error::FromErrno(EAGAIN));
    return StartThread(std::move(body));
  };
  Error started;
  std::unique_ptr<Clock> clock = NewRealClock(starter, &started);
  ASSERT_TRUE(started);
  EXPECT_NE(started.message().find("cannot start the clock's timer thread"), std::string::npos) << started.message();

  auto early = clock->NewTimer(Millis(1));  // armed while no thread can start
  // Switched between the two arms, so the call to AfterFunc below is the first that can get a
  // thread.
  refuse = false;
  Chan<int> done(1);
  auto later = clock->AfterFunc(Millis(1), [&] { done.TrySend(1); });
  EXPECT_EQ(done.Recv(nullptr), 1);
  EXPECT_TRUE(early->C().Recv(nullptr));
}

// Here the deadline is fired by the real clock while the test thread blocks in Wait.
TEST(RealClockTest, WithTimeoutEnds) {
  auto [ctx, cancel] = WithTimeout(Background(), Millis(1), RealClock());
  ctx->Wait();
  EXPECT_EQ(ctx->Err(), kDeadlineExceeded);
}

}  // namespace
}  // namespace varnok::base
