/*
 * Drives a CircuitBreaker through its closed, open and half-open states on a manual clock and
 * checks the state, metrics and log lines that result. The fixture sends requests through Execute
 * and counts in ran_ how often the operation really ran, so a refusal shows as a call that leaves
 * ran_ alone. Five failures in a row open the circuit, more than 30 s must pass before a request
 * gets through again, and three successes then close it. Time moves only by Advance, which makes
 * these limits exact. Tests that block a request on a second thread wait for its timer before they
 * move the clock.
 */
#include "pacing/circuit_breaker.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/log.h"
#include "testutil/log_capture.h"

namespace varnok::artifactmanager {
namespace {

using base::Millis;
using base::Seconds;

using testutil::LogCapture;

class CircuitBreakerTest : public ::testing::Test {
 protected:
  // Runs one request that fails or succeeds; returns the breaker's answer.
  base::Error Run(bool succeed) {
    // The operation ignores the context it is given and ends at once, so the request's time limit
    // plays no part here.
    return breaker_.Execute(base::Background(), [&](const base::ContextPtr&) -> base::Error {
      ++ran_;
      return succeed ? base::Error() : base::Error("rpc error: unavailable");
    });
  }
  void Fail(int n) {
    for (int i = 0; i < n; ++i) (void)Run(false);
  }
  // Each call's outcome depends on the state the calls lead to; the tests
  // assert the state.
  void Succeed(int n) {
    for (int i = 0; i < n; ++i) (void)Run(true);
  }
  // Works for integer metrics only: std::get throws if the key holds another type, as next_attempt
  // and last_failure do, and at throws if the key is absent.
  int64_t Metric(const std::string& key) { return std::get<int64_t>(breaker_.GetMetrics().at(key)); }

  LogCapture logs_;
  // Must stay declared before breaker_, which is built on it; destruction in reverse order then
  // lets the clock outlive the breaker.
  base::ManualClock clock_;
  CircuitBreaker breaker_{clock_};
  int ran_ = 0;
};

// Eight failures with a success after the fourth leave the circuit closed, as no five come in a
// row; the ninth is the fifth since that success and opens it.
TEST_F(CircuitBreakerTest, ASuccessWhileClosedRestartsTheCount) {
  Fail(4);
  Succeed(1);
  EXPECT_EQ(Metric("failures"), 0);
  Fail(4);
  EXPECT_EQ(breaker_.GetState(), CircuitState::kClosed);
  Fail(1);
  EXPECT_EQ(breaker_.GetState(), CircuitState::kOpen);
  EXPECT_EQ(Metric("state"), 1);
  EXPECT_EQ(Metric("failures"), 5);

  auto lines = logs_.Lines();
  // One line in all: the failures below the threshold and the success log nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[0]["message"], "Circuit breaker opened due to failures");
  EXPECT_EQ(lines[0]["failures"], 5);
  EXPECT_TRUE(lines[0].contains("next_attempt"));
  auto m = breaker_.GetMetrics();
  // The clock has not moved since the last failure, so Now() is still the moment of opening.
  EXPECT_EQ(std::get<base::WallTime>(m.at("next_attempt")), clock_.Now() + Seconds(30));
  EXPECT_EQ(std::get<base::WallTime>(m.at("last_failure")), clock_.Now());
}

TEST_F(CircuitBreakerTest, OpenRefusesUntilStrictlyAfterTheRecoveryTime) {
  Fail(5);
  // The five failures ran the operation too; from zero, the count shows whether a refused request
  // ran.
  ran_ = 0;
  // At exactly 30 s the circuit still refuses; one nanosecond more lets a request in.
  clock_.Advance(Seconds(30));
  base::Error first = Run(true);
  base::Error second = Run(true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.message(), "circuit breaker is open");
  EXPECT_FALSE(first == second);  // a fresh error each time
  EXPECT_EQ(ran_, 0);
  EXPECT_EQ(Metric("failures"), 5);  // refusals are not counted

  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(Run(true));
  EXPECT_EQ(ran_, 1);
  // No timer changes the state: the first request after the period does, and its success is
  // already one of the three needed.
  EXPECT_EQ(breaker_.GetState(), CircuitState::kHalfOpen);
  EXPECT_EQ(Metric("successes"), 1);
  EXPECT_EQ(logs_.Messages().back(), "Circuit breaker transitioning to half-open state");
}

TEST_F(CircuitBreakerTest, HalfOpenFailureReopensForANewPeriod) {
  Fail(5);
  clock_.Advance(Seconds(31));
  // One success short of closing, so that a single failure is shown to reopen the circuit without
  // a new count to five.
  Succeed(2);
  ASSERT_EQ(breaker_.GetState(), CircuitState::kHalfOpen);
  Fail(1);
  EXPECT_EQ(breaker_.GetState(), CircuitState::kOpen);
  // The new period runs from this failure, 31 s after the first opening, and so ends at 61 s.
  EXPECT_EQ(std::get<base::WallTime>(breaker_.GetMetrics().at("next_attempt")), clock_.Now() + Seconds(30));
  clock_.Advance(Seconds(30));
  EXPECT_EQ(Run(true).message(), "circuit breaker is open");
  // The refusal just above adds no line.
  EXPECT_EQ(logs_.Messages(), (std::vector<std::string>{
                                  "Circuit breaker opened due to failures",
                                  "Circuit breaker transitioning to half-open state",
                                  "Circuit breaker opened due to failures",
                              }));
}

TEST_F(CircuitBreakerTest, ThreeHalfOpenSuccessesClose) {
  Fail(5);
  clock_.Advance(Seconds(31));
  // The first of the three also moves the circuit from open to half-open and still counts.
  Succeed(3);
  EXPECT_EQ(breaker_.GetState(), CircuitState::kClosed);
  EXPECT_EQ(Metric("failures"), 0);
  EXPECT_EQ(Metric("successes"), 0);
  EXPECT_EQ(logs_.Messages().back(), "Circuit breaker closed - service recovered");
}

TEST_F(CircuitBreakerTest, EndedContextIsReturnedWithoutCounting) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto op = [&](const base::ContextPtr&) -> base::Error {
    ++ran_;
    return {};
  };
  EXPECT_TRUE(base::Is(breaker_.Execute(ctx, op), base::kCanceled));
  Fail(5);
  // The circuit is open by now, yet the caller gets its own cancellation and not the refusal.
  EXPECT_TRUE(base::Is(breaker_.Execute(ctx, op), base::kCanceled));
  EXPECT_EQ(Metric("failures"), 5);
  // All five runs come from Fail; op ran neither time.
  EXPECT_EQ(ran_, 5);
}

// Only the peer's failures count: our own cancellation and this host's
// failures count neither way, whatever their text says.
TEST_F(CircuitBreakerTest, OnlyThePeersFailuresCount) {
  struct Case {
    std::string name;
    base::Error err;
    int64_t failures;  // after five of them
  };
  const std::vector<Case> cases = {
      {"cancelled context", base::Errorf("stream receive interrupted: {}", base::kCanceled), 0},
      {"cancelled by kind", base::Error(base::ErrorKind::kCancelled, "stream receive interrupted"), 0},
      {"local", base::Error::Path("open", "/stage/x", ENOSPC), 0},
      {"transient", base::Error(base::ErrorKind::kTransient, "chunk timeout"), 5},
      {"permanent", base::Error(base::ErrorKind::kPermanent, "not found"), 5},
      {"passed deadline", base::kDeadlineExceeded, 5},
      {"unclassified", base::Error("context canceled"), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new breaker for each case, so that no count carries over from the one before.
    CircuitBreaker breaker(clock_);
    for (int i = 0; i < 5; ++i) {
      // The operation's error must come back unchanged, whether or not it is counted.
      EXPECT_EQ(breaker.Execute(base::Background(), [&](const base::ContextPtr&) { return c.err; }), c.err);
    }
    EXPECT_EQ(std::get<int64_t>(breaker.GetMetrics().at("failures")), c.failures);
    EXPECT_EQ(breaker.GetState(), c.failures >= 5 ? CircuitState::kOpen : CircuitState::kClosed);
  }
}

TEST_F(CircuitBreakerTest, ResultOfARequestAdmittedBeforeOpening) {
  // A slow request admitted while closed finishes after the circuit opened:
  // its failure is counted, a success would be ignored.
  base::Chan<bool> release(0);
  base::Error slow;
  std::thread t([&] {
    slow = breaker_.Execute(base::Background(), [&](const base::ContextPtr& ctx) -> base::Error {
      release.Recv(ctx);
      return base::Error("connection reset");
    });
  });
  // Without this wait Fail(5) could open the circuit first, and the slow request would be refused
  // instead of admitted.
  ASSERT_TRUE(clock_.AwaitWaiters(1));  // the request's time limit
  Fail(5);
  ASSERT_EQ(breaker_.GetState(), CircuitState::kOpen);
  // Short of the 60 s limit, so the request ends by its own error, and enough to tell its
  // last_failure from that of the five before it.
  clock_.Advance(Seconds(5));
  release.Send(base::Background(), true);
  // The thread writes slow without a lock; it may be read only after the join.
  t.join();
  EXPECT_EQ(slow.message(), "connection reset");
  EXPECT_EQ(breaker_.GetState(), CircuitState::kOpen);
  EXPECT_EQ(Metric("failures"), 6);
  EXPECT_EQ(std::get<base::WallTime>(breaker_.GetMetrics().at("last_failure")), clock_.Now());
}

TEST_F(CircuitBreakerTest, RequestsRunWithTheRequestTimeLimit) {
  base::Error seen;
  const base::MonoTime start = clock_.Monotonic();
  std::thread t([&] {
    seen = breaker_.Execute(base::Background(), [&](const base::ContextPtr& ctx) -> base::Error {
      EXPECT_EQ(ctx->Deadline(), start + Seconds(60));
      // Blocks until the manual clock reaches the deadline and ends the context.
      ctx->Wait();
      return ctx->Err();
    });
  });
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  clock_.Advance(Seconds(59));
  clock_.Advance(Seconds(1));
  t.join();
  EXPECT_TRUE(base::Is(seen, base::kDeadlineExceeded));
  // A request that ran out of time counts as the peer's failure.
  EXPECT_EQ(Metric("failures"), 1);
  // The finished request leaves no timer behind on the clock.
  EXPECT_EQ(clock_.Waiters(), 0u);
}

TEST_F(CircuitBreakerTest, ConcurrentRequests) {
  std::atomic<int> refused{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 1000; ++i) {
        base::Error err = breaker_.Execute(base::Background(), [&](const base::ContextPtr&) -> base::Error {
          // Each worker fails in runs of ten, one run in three, shifted by its number: worker 0
          // fails for i from 0 to 9 and from 30 to 39.
          return (i / 10 + w) % 3 == 0 ? base::Error("timeout") : base::Error();
        });
        if (err && err.message() == "circuit breaker is open") ++refused;
        if (i % 50 == 0) {
          breaker_.GetState();
          breaker_.GetMetrics();
        }
      }
    });
  }
  // 100 s in small steps, so recovery periods of 30 s can end while requests are running.
  for (int i = 0; i < 100; ++i) clock_.Advance(Seconds(1));
  for (auto& t : workers) t.join();
  // The final state depends on how the threads interleave, so only its range can be checked.
  int64_t state = Metric("state");
  EXPECT_GE(state, 0);
  EXPECT_LE(state, 2);
}

}  // namespace
}  // namespace varnok::artifactmanager
