/*
 * Checks that a select over several channel operations completes one of them and returns that
 * case's position in the order of adding. Cases are added by chained calls or in a loop, and Wait
 * then makes the choice. The early tests take single situations: a default, closed channels, a
 * cancelled context, a timer. The later ones set several threads on the same channels and prove by
 * counts and sums that no value is lost or taken twice. Handlers finish before Wait returns, so
 * plain locals can be read right after it.
 */
#include "base/select.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/context.h"

namespace varnok::base {
namespace {

TEST(SelectTest, DefaultRunsWhenNothingIsReady) {
  Chan<int> a(0);
  Chan<int> b(1);
  int ran = -1;
  size_t idx = Select()
                   .Recv(a, [&](std::optional<int>) { ran = 0; })
                   .Send(a, 1, [&] { ran = 1; })
                   .Default([&] { ran = 2; })
                   .Recv(b, [&](std::optional<int>) { ran = 3; })
                   .Wait();
  // The default takes a position like the other cases: the receive on a is 0, the send 1, the
  // default 2. Adding a case after it does not change that.
  EXPECT_EQ(idx, 2u);
  EXPECT_EQ(ran, 2);
}

TEST(SelectTest, ReadyCaseRunsItsHandlerOnly) {
  Chan<int> a(1);
  Chan<int> b(1);
  ASSERT_TRUE(b.TrySend(42));
  std::vector<int> ran;
  std::optional<int> got;
  size_t idx = Select()
                   .Recv(a, [&](std::optional<int>) { ran.push_back(0); })
                   .Recv(b,
                              [&](std::optional<int> v) {
                                ran.push_back(1);
                                got = v;
                              })
                   .Default([&] { ran.push_back(2); })
                   .Wait();
  EXPECT_EQ(idx, 1u);
  EXPECT_EQ(ran, std::vector<int>{1});
  EXPECT_EQ(got, 42);
}

TEST(SelectTest, RecvOnClosedChannelGetsNullopt) {
  Chan<int> a(0);
  a.Close();
  // Starts with a value, so that an empty result proves the handler ran and overwrote it.
  std::optional<int> got = 5;
  EXPECT_EQ(Select().Recv(a, [&](std::optional<int> v) { got = v; }).Wait(), 0u);
  EXPECT_EQ(got, std::nullopt);
}

TEST(SelectTest, SendOnClosedChannelCompletesWithoutDelivering) {
  Chan<int> a(0);
  a.Close();
  bool plain_ran = false;
  // The case still wins and returns its index, but the plain handler is skipped because nothing
  // was delivered. SendOrClosed below does run its handler and passes false.
  EXPECT_EQ(Select().Send(a, 1, [&] { plain_ran = true; }).Wait(), 0u);
  EXPECT_FALSE(plain_ran);

  std::optional<bool> delivered;
  EXPECT_EQ(Select().SendOrClosed(a, 1, [&](bool d) { delivered = d; }).Wait(), 0u);
  EXPECT_EQ(delivered, false);
}

TEST(SelectTest, BlockingSendIsTakenByReceiver) {
  Chan<int> a(0);
  std::atomic<bool> done{false};
  std::thread t([&] {
    bool sent = false;
    Select().Send(a, 9, [&] { sent = true; }).Wait();
    EXPECT_TRUE(sent);
    done = true;
  });
  EXPECT_EQ(a.Recv(Background()), 9);
  t.join();
  EXPECT_TRUE(done.load());
}

TEST(SelectTest, DoneFiresOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  Chan<int> a(0);
  // The cancel may come before or after the select starts waiting, and the Done case has to win
  // either way.
  std::thread canceller([c = cancel] { c(); });
  bool done = false;
  size_t idx = Select()
                   .Recv(a, [](std::optional<int>) { FAIL() << "nothing was sent"; })
                   .Done(ctx, [&] { done = true; })
                   .Wait();
  canceller.join();
  EXPECT_EQ(idx, 1u);
  EXPECT_TRUE(done);
}

TEST(SelectTest, TimerCaseFiresWithManualClock) {
  ManualClock clock;
  auto timer = clock.NewTimer(Seconds(30));
  Chan<int> a(0);
  std::thread advancer([&] {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    // Advances by exactly the timer's length, so a deadline that is just reached has to count as
    // due.
    clock.Advance(Seconds(30));
  });
  std::optional<WallTime> fired;
  size_t idx = Select()
                   .Recv(a, {})
                   .Recv(timer->C(), [&](std::optional<WallTime> t) { fired = t; })
                   .Wait();
  advancer.join();
  EXPECT_EQ(idx, 1u);
  ASSERT_TRUE(fired);
  EXPECT_EQ(*fired, clock.Now());
}

// A select sending and a select receiving on the same hand-off channel must
// meet, whichever starts waiting first.
TEST(SelectTest, SelectSendMeetsSelectRecvOnHandOffChannel) {
  constexpr int kRounds = 500;
  Chan<int> ch(0);
  // Nobody uses this channel. It gives both selects a losing case that has to be withdrawn in
  // round after round.
  Chan<int> never(0);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread sender([&, c = ctx] {
    for (int i = 0; i < kRounds; ++i) {
      bool sent = false;
      Select().Send(ch, i, [&] { sent = true; }).Recv(never, {}).Done(c, {}).Wait();
      ASSERT_TRUE(sent);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    std::optional<int> got;
    Select().Recv(never, {}).Recv(ch, [&](std::optional<int> v) { got = v; }).Wait();
    // The sender starts value i + 1 only after i was taken, so the values have to arrive in order.
    ASSERT_EQ(got, i);
  }
  sender.join();
  cancel();
}

// Two threads each select over sending and receiving on the same two
// hand-off channels: every completed exchange pairs one send with one
// receive, and no value is counted twice or lost.
TEST(SelectTest, SymmetricSelectsExchangeExactlyOnce) {
  constexpr int kRounds = 400;
  Chan<int> x(0);
  Chan<int> y(0);
  std::atomic<int> sent{0};
  std::atomic<int> received{0};
  auto worker = [&] {
    for (int i = 0; i < kRounds; ++i) {
      // Both workers offer both directions on both channels, so a select must pair with the other
      // thread and not with its own opposite case. Equal round counts leave neither worker without
      // a partner at the end.
      Select()
          .Send(x, 1, [&] { ++sent; })
          .Recv(x, [&](std::optional<int> v) { received += v.value_or(100000); })
          .Send(y, 1, [&] { ++sent; })
          .Recv(y, [&](std::optional<int> v) { received += v.value_or(100000); })
          .Wait();
    }
  };
  std::thread a(worker);
  std::thread b(worker);
  a.join();
  b.join();
  // Each exchange completes one select of each side.
  EXPECT_EQ(sent.load(), kRounds);
  EXPECT_EQ(received.load(), kRounds);
}

TEST(SelectTest, RandomChoiceAmongReadyCases) {
  constexpr int kCases = 4;
  constexpr int kRounds = 4000;
  std::vector<std::unique_ptr<Chan<int>>> chans;
  for (int i = 0; i < kCases; ++i) chans.push_back(std::make_unique<Chan<int>>(1));
  std::map<size_t, int> wins;
  for (int r = 0; r < kRounds; ++r) {
    // A channel that still holds its one value refuses this send, so only the previous round's
    // winner is refilled.
    for (auto& c : chans) c->TrySend(1);  // keep every case ready
    Select s;
    for (auto& c : chans) s.Recv(*c, {});
    ++wins[s.Wait()];
  }
  ASSERT_EQ(wins.size(), static_cast<size_t>(kCases));
  for (auto& [idx, n] : wins) {
    SCOPED_TRACE(idx);
    // Expected 1000 each; a starved or always-first case is far outside.
    EXPECT_GT(n, kRounds / kCases / 2);
  }
}

// The same channels in many concurrent selects on many threads; each value
// is received exactly once.
TEST(SelectTest, ManySelectsShareChannels) {
  constexpr int kChans = 4;
  constexpr int kValues = 3000;
  std::vector<std::unique_ptr<Chan<int>>> chans;
  // Channels 0 and 2 are hand-off channels, 1 and 3 buffer one value, so both kinds compete in the
  // same select.
  for (int i = 0; i < kChans; ++i) chans.push_back(std::make_unique<Chan<int>>(i % 2));
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> receivers;
  for (int r = 0; r < 3; ++r) {
    receivers.emplace_back([&, c = ctx] {
      bool stop = false;
      while (!stop) {
        Select s;
        for (auto& ch : chans) {
          s.Recv(*ch, [&](std::optional<int> v) {
            // Read without a check, since these channels are not closed and a receive cannot come
            // back empty.
            sum += *v;
            ++count;
          });
        }
        s.Done(c, [&] { stop = true; });
        s.Wait();
      }
    });
  }
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&, t] {
      // One sender takes the even numbers and the other the odd ones, so 0 to 2999 are each sent
      // once.
      for (int i = t; i < kValues; i += 2) {
        Select s;
        for (auto& ch : chans) s.Send(*ch, i);
        s.Wait();
      }
    });
  }
  for (auto& t : senders) t.join();
  // Values may still sit in the buffered channels; collect them after the
  // receivers stopped.
  cancel();
  for (auto& t : receivers) t.join();
  for (auto& ch : chans) {
    while (auto v = ch->TryRecv()) {
      sum += *v;
      ++count;
    }
  }
  EXPECT_EQ(count.load(), kValues);
  // The sum of 0 to 2999 is 3000 * 2999 / 2 = 4498500. With the count, it shows up a lost or
  // repeated value.
  EXPECT_EQ(sum.load(), static_cast<long>(kValues) * (kValues - 1) / 2);
}

// More cases than fit the select's inline scratch space.
TEST(SelectTest, ManyCasesBlockUntilOneIsReady) {
  constexpr int kCases = 20;
  std::vector<std::unique_ptr<Chan<int>>> chans;
  for (int i = 0; i < kCases; ++i) chans.push_back(std::make_unique<Chan<int>>(i % 3));
  // Capacities run 0, 1, 2 in turn, so target 0 is a hand-off channel while 7 and 19 buffer one
  // value.
  for (int target : {0, 7, 19}) {
    SCOPED_TRACE(target);
    std::thread sender([&] { ASSERT_TRUE(chans[target]->Send(Background(), target * 10)); });
    std::optional<int> got;
    Select s;
    for (int i = 0; i < kCases; ++i) {
      // The index is captured by value, because the handlers run in Wait, after the loop variable
      // is gone.
      s.Recv(*chans[i], [&, i](std::optional<int> v) {
        EXPECT_EQ(i, target);
        got = v;
      });
    }
    EXPECT_EQ(s.Wait(), static_cast<size_t>(target));
    sender.join();
    EXPECT_EQ(got, target * 10);
  }
  // No entry of the finished selects is left queued: a stale one would be
  // touched (after its memory went) by these sends; ASan would report it.
  for (auto& ch : chans) EXPECT_FALSE(ch->Capacity() == 0 && ch->TrySend(1));
}

TEST(SelectTest, CaseWithoutEndingContextNeverFires) {
  Chan<int> a(1);
  ASSERT_TRUE(a.TrySend(1));
  // The two contexts that cannot end, one of them null, still take positions 0 and 1, so the
  // receive is 2.
  EXPECT_EQ(Select().Done(Background(), [] { FAIL(); }).Done(nullptr, [] { FAIL(); }).Recv(a, {}).Wait(), 2u);
}

}  // namespace
}  // namespace varnok::base
