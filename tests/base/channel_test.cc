/*
 * Exercises Chan as a hand-off (capacity 0) and as a bounded buffer, through the blocking Send and
 * Recv, the non-blocking TrySend and TryRecv, and Close. A blocking call needs a partner, so those
 * tests put one side on a std::thread and join it before the channel it captures by reference goes
 * out of scope. Failure comes back as a value, false from a send and nullopt from a receive,
 * whether the channel was closed or the context ended.
 */
#include "base/channel.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"

namespace varnok::base {
namespace {

TEST(ChanTest, HandOffSenderWaitsForReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(Background(), 7));
    sent = true;
  });
  // No buffer: the value cannot be parked anywhere, so TrySend by a second
  // party fails while nobody receives, and the sender has not returned.
  EXPECT_FALSE(ch.TrySend(8));
  // Holds even if the sender thread has not started yet: the flag is set only after Send returns,
  // and that needs the Recv below.
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Len(), 0u);
  EXPECT_EQ(ch.Recv(Background()), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChanTest, HandOffTryOpsNeedAPartner) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChanTest, BufferedKeepsOrderAndCapacity) {
  Chan<int> ch(3);
  EXPECT_EQ(ch.Capacity(), 3u);
  EXPECT_TRUE(ch.TrySend(1));
  // Must return without a receiver because the buffer has room; the test has one thread, so a
  // blocking Send would hang here.
  EXPECT_TRUE(ch.Send(Background(), 2));
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Len(), 3u);
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.Recv(Background()), 2);
  EXPECT_EQ(ch.TryRecv(), 3);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChanTest, CloseDrainsThenReportsClosed) {
  Chan<std::string> ch(2);
  ASSERT_TRUE(ch.TrySend("a"));
  ASSERT_TRUE(ch.TrySend("b"));
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_FALSE(ch.Send(Background(), "c"));
  EXPECT_EQ(ch.Recv(Background()), "a");
  EXPECT_EQ(ch.TryRecv(), "b");
  EXPECT_EQ(ch.Recv(Background()), std::nullopt);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChanTest, CloseWakesBlockedReceiversAndSenders) {
  Chan<int> recv_ch(0);
  Chan<int> send_ch(0);
  std::vector<std::thread> threads;
  std::atomic<int> receivers_closed{0};
  std::atomic<int> senders_failed{0};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (!recv_ch.Recv(Background())) ++receivers_closed;
    });
    threads.emplace_back([&] {
      if (!send_ch.Send(Background(), 1)) ++senders_failed;
    });
  }
  // Close may run before some threads reach their call. The counts hold either way, since an
  // operation begun on a closed channel fails just as a woken one does.
  recv_ch.Close();
  send_ch.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(receivers_closed.load(), 3);
  EXPECT_EQ(senders_failed.load(), 3);
}

TEST(ChanTest, BlockedSenderOnFullBufferMovesIntoBuffer) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  std::thread sender([&] { EXPECT_TRUE(ch.Send(Background(), 2)); });
  EXPECT_EQ(ch.Recv(Background()), 1);
  EXPECT_EQ(ch.Recv(Background()), 2);
  sender.join();
}

TEST(ChanTest, CancelUnblocksSendAndRecv) {
  auto [ctx, cancel] = WithCancel(Background());
  Chan<int> ch(0);
  std::thread sender([&, c = ctx] { EXPECT_FALSE(ch.Send(c, 1)); });
  std::thread receiver([&, c = ctx] {
    // A channel of its own, so this receiver cannot pair with the sender on ch and both must be
    // ended by the cancel.
    Chan<int> other(0);
    EXPECT_EQ(other.Recv(c), std::nullopt);
  });
  cancel();
  sender.join();
  receiver.join();
  // Nothing was left behind in the channel.
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(ChanTest, EndedContextFailsBlockingOps) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Chan<int> ch(0);
  EXPECT_FALSE(ch.Send(ctx, 1));
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
}

TEST(ChanTest, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(0);
  std::thread sender([&] { EXPECT_TRUE(ch.Send(Background(), std::make_unique<int>(5))); });
  auto v = ch.Recv(Background());
  sender.join();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 5);
}

// Many producers and consumers over a hand-off channel and a small buffer:
// every value arrives exactly once and nobody hangs (a lost wake-up would).
TEST(ChanTest, StressNoLostValuesOrWakeups) {
  for (size_t cap : {size_t{0}, size_t{1}, size_t{4}}) {
    SCOPED_TRACE(cap);
    Chan<int> ch(cap);
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> count{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        // Producer p sends p * 2000 to p * 2000 + 1999, so the four together cover 0 to 7999 with
        // no gap or repeat.
        for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(Background(), p * kPerProducer + i));
      });
    }
    std::vector<std::thread> consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.emplace_back([&] {
        while (auto v = ch.Recv(Background())) {
          sum += *v;
          ++count;
        }
      });
    }
    for (auto& t : threads) t.join();
    // Only after the producers are joined, or their Sends would fail. Closing is what ends the
    // consumer loops, once they have drained the buffer.
    ch.Close();
    for (auto& t : consumers) t.join();
    constexpr long kN = kProducers * kPerProducer;
    EXPECT_EQ(count.load(), kN);
    EXPECT_EQ(sum.load(), kN * (kN - 1) / 2);
  }
}

}  // namespace
}  // namespace varnok::base
