/*
 * Checks how contexts end and what they carry: cancellation and deadlines travel from parent to
 * child, values are looked up from child to parent, and the first reason for ending is kept.
 * Deadlines and sleeps run on a ManualClock, so a test picks the exact moment they expire and can
 * use Waiters() to see that their timers are released. Where threads are involved, channels or
 * AwaitWaiters make sure the other side has reached the state under test before the test goes on.
 */
#include "base/context.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/select.h"
#include "base/thread.h"

namespace varnok::base {
namespace {

TEST(ContextTest, BackgroundNeverEnds) {
  ContextPtr bg = Background();
  EXPECT_EQ(bg, Background());
  EXPECT_FALSE(bg->Err());
  EXPECT_FALSE(bg->Ended());
  EXPECT_EQ(bg->Deadline(), std::nullopt);
  EXPECT_EQ(bg->Value("facts"), nullptr);
  bool ran = false;
  { CancelRegistration reg = bg->OnCancel([&] { ran = true; }); }
  EXPECT_FALSE(ran);
  EXPECT_EQ(bg->Done().TryRecv(), std::nullopt);
  EXPECT_FALSE(bg->Done().Closed());
}

// Only a context ends its done channel: what Done() hands out cannot send
// on it or close it.
template <typename C>
concept SendsOrCloses = requires(C c) { c.TrySend(true); } || requires(C c) { c.Close(); } ||
                        requires(C c) { c.Send(nullptr, true); };
static_assert(!SendsOrCloses<decltype(std::declval<Context&>().Done())>);
// The counterpart to the line above: a plain channel does satisfy the concept, so the first
// assertion holds because the operations are absent and not because the concept can never match.
static_assert(SendsOrCloses<Chan<bool>&>);

TEST(ContextTest, DoneViewSelectsLikeTheChannel) {
  auto [ctx, cancel] = WithCancel(Background());
  RecvChan<bool> done = ctx->Done();
  EXPECT_FALSE(done.Closed());
  bool defaulted = false;
  // With a Default case, Wait returns at once when no channel is ready; without it this would
  // block on the live context.
  Select().Recv(done, [](std::optional<bool>) { ADD_FAILURE() << "live context's done fired"; }).Default([&] {
    defaulted = true;
  }).Wait();
  EXPECT_TRUE(defaulted);
  cancel();
  // Starts with a value, so that finding it empty afterwards proves the handler ran.
  std::optional<bool> got = true;
  Select().Recv(ctx->Done(), [&](std::optional<bool> v) { got = v; }).Wait();
  EXPECT_EQ(got, std::nullopt);  // closed, never a value
  EXPECT_TRUE(done.Closed());
}

TEST(ContextTest, CancelPropagatesToDescendantsNotAncestors) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  // A value context sits between child and grandchild, so the cancellation has to pass through it.
  auto [grandchild, cancel_grandchild] = WithCancel(WithValue(child, "k", 1));
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(Is(child->Err(), kCanceled));
  EXPECT_TRUE(Is(grandchild->Err(), kCanceled));
  EXPECT_TRUE(grandchild->Done().Closed());
  EXPECT_FALSE(parent->Err());
  EXPECT_FALSE(sibling->Err());

  cancel_parent();
  EXPECT_TRUE(Is(sibling->Err(), kCanceled));
  EXPECT_EQ(sibling->Done().Recv(nullptr), std::nullopt);  // closed, no value
  cancel_parent();  // idempotent
  EXPECT_EQ(parent->Err(), kCanceled);
}

TEST(ContextTest, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  // Deriving from an ended parent still yields a usable context, which takes over the parent's
  // reason at once.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(Is(child->Err(), kCanceled));
  EXPECT_TRUE(child->Done().Closed());
}

TEST(ContextTest, ValuesAreFoundUpTheChain) {
  ContextPtr a = WithValue(Background(), "facts", std::string("x"));
  auto [b, cancel] = WithCancel(a);
  ContextPtr c = WithValue(b, "other", 3);
  ContextPtr d = WithValue(c, "facts", std::string("shadowed"));
  ASSERT_NE(ValueAs<std::string>(*c, "facts"), nullptr);
  // The lookup starts at c and passes through the cancel context b to reach a; from d the nearer
  // entry with the same key wins.
  EXPECT_EQ(*ValueAs<std::string>(*c, "facts"), "x");
  EXPECT_EQ(*ValueAs<std::string>(*d, "facts"), "shadowed");
  EXPECT_EQ(*ValueAs<int>(*c, "other"), 3);
  EXPECT_EQ(ValueAs<std::string>(*c, "other"), nullptr);  // wrong type
  EXPECT_EQ(c->Value("missing"), nullptr);
  // A value context ends with its parent.
  cancel();
  // d has no cancel function of its own; the end comes from b, two levels up.
  EXPECT_TRUE(Is(d->Err(), kCanceled));
  EXPECT_TRUE(d->Done().Closed());
}

TEST(ContextTest, DeadlineFiresOnManualClock) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), Seconds(30), clock);
  EXPECT_EQ(ctx->Deadline(), clock.Monotonic() + Seconds(30));
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(Seconds(29));
  EXPECT_FALSE(ctx->Err());
  // 29 + 1 = 30 s: the context ends on reaching its deadline, not only after passing it.
  clock.Advance(Seconds(1));
  EXPECT_TRUE(Is(ctx->Err(), kDeadlineExceeded));
  EXPECT_FALSE(Is(ctx->Err(), kCanceled));
  EXPECT_TRUE(ctx->Done().Closed());
  cancel();  // keeps the first reason
  EXPECT_TRUE(Is(ctx->Err(), kDeadlineExceeded));
}

TEST(ContextTest, DeadlineIsTheEarlierOfOwnAndParents) {
  ManualClock clock;
  const MonoTime t0 = clock.Monotonic();
  auto [outer, cancel_outer] = WithTimeout(Background(), Seconds(10), clock);
  auto [longer, cancel_longer] = WithTimeout(outer, Seconds(60), clock);
  auto [shorter, cancel_shorter] = WithTimeout(outer, Seconds(5), clock);
  auto [plain, cancel_plain] = WithCancel(outer);
  // A child may shorten the deadline but not extend it: 60 s under a parent with 10 s gives 10 s,
  // while 5 s stays 5 s.
  EXPECT_EQ(longer->Deadline(), t0 + Seconds(10));
  EXPECT_EQ(shorter->Deadline(), t0 + Seconds(5));
  EXPECT_EQ(plain->Deadline(), t0 + Seconds(10));

  clock.Advance(Seconds(5));
  EXPECT_TRUE(Is(shorter->Err(), kDeadlineExceeded));
  EXPECT_FALSE(longer->Err());
  clock.Advance(Seconds(5));
  // The parent's reason reaches the children.
  EXPECT_TRUE(Is(outer->Err(), kDeadlineExceeded));
  EXPECT_TRUE(Is(longer->Err(), kDeadlineExceeded));
  EXPECT_TRUE(Is(plain->Err(), kDeadlineExceeded));
}

TEST(ContextTest, PastDeadlineEndsAtOnce) {
  ManualClock clock;
  auto [ctx, cancel] = WithDeadline(Background(), clock.Monotonic() - Seconds(1), clock);
  EXPECT_TRUE(Is(ctx->Err(), kDeadlineExceeded));
  // No timer is armed for a deadline that has already passed.
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(ContextTest, CancelReleasesTimerAndParentRegistration) {
  ManualClock clock;
  auto [parent, cancel_parent] = WithCancel(Background());
  // Watches the child without keeping it alive.
  std::weak_ptr<Context> weak_child;
  {
    // Leaving this scope drops both the context and its cancel function, so afterwards only a
    // reference held elsewhere, such as in the parent, could keep the child alive.
    auto [child, cancel_child] = WithTimeout(parent, Seconds(30), clock);
    weak_child = child;
    EXPECT_EQ(clock.Waiters(), 1u);
    cancel_child();
    EXPECT_EQ(clock.Waiters(), 0u);
  }
  // The parent holds nothing of the finished child.
  EXPECT_TRUE(weak_child.expired());
  cancel_parent();
}

TEST(ContextTest, OnCancelRunsOnceAndAtOnceWhenEnded) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0;
  CancelRegistration reg = ctx->OnCancel([&] { ++runs; });
  int dropped_runs = 0;
  { CancelRegistration dropped = ctx->OnCancel([&] { ++dropped_runs; }); }
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped_runs, 0);
  int late = 0;
  // On an ended context the action runs before OnCancel returns, which is why the count is checked
  // without waiting.
  CancelRegistration late_reg = ctx->OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

// After a registration's destructor returns, its action is not running and
// never runs; here the action is running on another thread when we drop it.
TEST(ContextTest, DroppingRegistrationWaitsForRunningAction) {
  auto [ctx, cancel] = WithCancel(Background());
  Chan<int> entered(0);
  Chan<int> release(0);
  std::atomic<bool> action_finished{false};
  // Held by pointer so that another thread can destroy the registration at a chosen moment.
  auto reg = std::make_unique<CancelRegistration>(ctx->OnCancel([&] {
    entered.Send(nullptr, 1);
    release.Recv(nullptr);
    action_finished = true;
  }));
  // The action runs inside the cancel call and blocks until released, so the call needs a thread
  // of its own or the test would hang here.
  std::thread canceller([c = cancel] { c(); });
  ASSERT_EQ(entered.Recv(nullptr), 1);  // the action is running now
  std::atomic<bool> reset_returned{false};
  std::thread dropper([&] {
    reg.reset();
    reset_returned = true;
    // The action sets this flag as its last step, so reading it right after the reset shows
    // whether the destructor really waited.
    EXPECT_TRUE(action_finished.load());
  });
  // The dropper cannot return while the action is blocked; release it.
  EXPECT_FALSE(reset_returned.load());
  release.Send(nullptr, 1);
  dropper.join();
  canceller.join();
  EXPECT_TRUE(reset_returned.load());
}

TEST(ContextTest, ActionMayDropItsOwnRegistration) {
  auto [ctx, cancel] = WithCancel(Background());
  // Declared before the action is registered, because the action refers to it. By the time of the
  // cancel the assignment is complete.
  CancelRegistration reg;
  bool ran = false;
  reg = ctx->OnCancel([&] {
    ran = true;
    reg.Reset();  // must not deadlock
  });
  cancel();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, WaitReturnsWhenCancelledElsewhere) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] { c(); });
  // Must return whichever comes first, the cancel in the other thread or this call.
  ctx->Wait();
  t.join();
  EXPECT_TRUE(ctx->Ended());
}

TEST(ContextTest, ConcurrentCancelAndDerive) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel_root] = WithCancel(Background());
    std::vector<std::thread> threads;
    std::atomic<int> ended{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, r = root] {
        for (int i = 0; i < 20; ++i) {
          auto [c, cancel_c] = WithCancel(r);
          // Even rounds cancel the child and odd ones just drop it, so both ways of leaving the
          // parent race with the cancel of the root.
          if (i % 2 == 0) cancel_c();
        }
        // This context may be derived before or after the root ends. It must end either way, by
        // propagation or by being born ended; otherwise Wait hangs and the join below never
        // returns.
        auto [last, cancel_last] = WithCancel(r);
        last->Wait();
        ++ended;
      });
    }
    cancel_root();
    for (auto& t : threads) t.join();
    EXPECT_EQ(ended.load(), 4);
  }
}

TEST(SleepTest, ReturnsAfterDurationOnManualClock) {
  ManualClock clock;
  // Starts as an error, so that an empty result at the end can only come from Sleep.
  Error result = Error("unset");
  std::thread sleeper([&] { result = Sleep(Background(), clock, Seconds(90)); });
  // The sleep has to be armed before time moves. Had the Advance come first, the sleep would be
  // due 90 s after the new time and the join would never return.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(Seconds(90));
  sleeper.join();
  EXPECT_FALSE(result);
}

TEST(SleepTest, CancelEndsSleepWithReason) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  Error result;
  std::thread sleeper([&, c = ctx] { result = Sleep(c, clock, Seconds(3600)); });
  // Makes sure the cancel meets a sleep in progress, not one that has yet to start.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  cancel();
  sleeper.join();
  EXPECT_EQ(result, kCanceled);
  // The sleep's timer was released.
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(SleepTest, DeadlineEndsSleep) {
  ManualClock clock;
  auto [ctx, cancel] = WithTimeout(Background(), Seconds(10), clock);
  Error result;
  std::thread sleeper([&, c = ctx] { result = Sleep(c, clock, Seconds(60)); });
  // Waiting for one would not do, as the deadline's timer is already armed before the sleeper
  // starts.
  ASSERT_TRUE(clock.AwaitWaiters(2));  // the deadline and the sleep
  clock.Advance(Seconds(10));
  sleeper.join();
  // Only 10 of the 60 s have passed, so the sleep ended through its context and returns that
  // reason.
  EXPECT_EQ(result, kDeadlineExceeded);
}

TEST(SleepTest, EndedContextReturnsAtOnce) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // Called on the test's own thread with nobody to advance the clock, so a sleep that blocked
  // would hang. The zero duration below also returns at once, but without an error.
  EXPECT_EQ(Sleep(ctx, clock, Seconds(5)), kCanceled);
  EXPECT_FALSE(Sleep(Background(), clock, Duration::zero()));
}

}  // namespace
}  // namespace varnok::base
