// The event engine the agent gives the gRPC runtime: closures run on its
// workers, delayed ones on a ManualClock, and Cancel says truly whether a
// closure will run.
#include "grpcclient/event_engine.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/thread_starter.h"

namespace varnok::grpcclient {
namespace {

using grpc_event_engine::experimental::EventEngine;

// Waits use real time because a ManualClock moves only when a test advances it. A wait that
// succeeds returns at once, so only a failing test spends the ten seconds.
constexpr auto kBound = std::chrono::seconds(10);

// Counts what ran, and on which kind of thread; waits for a count, bounded.
class Record {
 public:
  // Both counters change under one lock, so a waiter that sees the nth run also sees whether that
  // run was off a worker.
  void Ran(bool onWorker) {
    std::lock_guard lock(mu_);
    ++ran_;
    if (!onWorker) ++offWorker_;
    cv_.notify_all();
  }
  // `n` is a total since construction, not an increase, and runs that came before the call count
  // too. More than `n` runs also pass, so a test that needs an exact number must read ran() as
  // well.
  bool AwaitRan(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return ran_ >= n; });
  }
  int ran() const {
    std::lock_guard lock(mu_);
    return ran_;
  }
  int offWorker() const {
    std::lock_guard lock(mu_);
    return offWorker_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int ran_ = 0;
  int offWorker_ = 0;
};

// A Closure that records each run.
class RecordingClosure final : public EventEngine::Closure {
 public:
  // Engine and record are held by reference and must outlive each run. The tests keep the closure
  // itself on the stack and hand out its address, so they must see it run or cancel it before
  // leaving the scope.
  RecordingClosure(EventEngine& engine, Record& record) : engine_(engine), record_(record) {}
  void Run() override { record_.Ran(engine_.IsWorkerThread()); }

 private:
  EventEngine& engine_;
  Record& record_;
};

// Set when the object that holds it is destroyed: tells a task that was
// dropped from one still held.
struct DestroyedFlag {
  explicit DestroyedFlag(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
  // Moving empties the source pointer, so temporaries left behind while a task is moved into the
  // engine do not set the flag; only the final holder does. Declaring this constructor also
  // removes copying, which keeps it to one holder.
  DestroyedFlag(DestroyedFlag&& o) noexcept : flag(std::move(o.flag)) {}
  ~DestroyedFlag() {
    // Null in a moved-from object, which must stay silent.
    if (flag) *flag = true;
  }
  std::shared_ptr<std::atomic<bool>> flag;
};

TEST(ClockEventEngineTest, RunRunsEveryClosureOnceOnAWorkerAlsoFromInsideAClosure) {
  base::ManualClock clock;
  ClockEventEngine engine(clock);
  Record record;
  RecordingClosure closure(engine, record);
  EXPECT_FALSE(engine.IsWorkerThread());
  EXPECT_EQ(engine.Workers(), 0u);  // nothing runs before there is work

  constexpr int kEach = 50;
  for (int i = 0; i < kEach; ++i) {
    // The same closure object is queued fifty times and may run on several workers at once, which
    // Record's lock allows.
    engine.Run(&closure);
    engine.Run([&] { record.Ran(engine.IsWorkerThread()); });
  }
  // A closure that schedules more work, and cancels a delayed task, while
  // it runs.
  engine.Run([&] {
    // These calls come from inside a running closure and would hang if the engine ran closures
    // under a lock that Run, RunAfter or Cancel also takes.
    engine.Run([&] { record.Ran(engine.IsWorkerThread()); });
    EventEngine::TaskHandle h = engine.RunAfter(std::chrono::hours(1), [] {});
    // The clock never moves in this test, so the one-hour task is surely still pending and the
    // cancel has to succeed.
    EXPECT_TRUE(engine.Cancel(h));
    // Recorded last, so once the full count is reached the nested Run and the cancel check are
    // over too.
    record.Ran(engine.IsWorkerThread());
  });
  // 2 * 50 from the loop, one from the outer closure and one from the closure it scheduled: 102
  // runs.
  ASSERT_TRUE(record.AwaitRan(2 * kEach + 2));
  EXPECT_EQ(record.offWorker(), 0);
  EXPECT_GE(engine.Workers(), 1u);
}

TEST(ClockEventEngineTest, DelayedClosureRunsWhenDueAndCancelTellsWhetherItWill) {
  enum Kind { kClosure, kInvocable };
  struct Case {
    std::string name;
    Kind kind;
    bool cancelFirst;  // Cancel before the time is due
  };
  const Case cases[] = {
      {"closure, cancelled before due", kClosure, true},
      {"closure, due first", kClosure, false},
      {"invocable, cancelled before due", kInvocable, true},
      {"invocable, due first", kInvocable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    ClockEventEngine engine(clock);
    Record record;
    RecordingClosure closure(engine, record);
    auto destroyed = std::make_shared<std::atomic<bool>>(false);

    // The guard travels only in the invocable. For a Closure pointer nothing sets `destroyed`,
    // which is why the check after the cancel depends on the kind.
    EventEngine::TaskHandle h =
        c.kind == kClosure
            ? engine.RunAfter(std::chrono::seconds(30), &closure)
            : engine.RunAfter(std::chrono::seconds(30),
                              [&record, &engine, guard = DestroyedFlag(destroyed)] {
                                record.Ran(engine.IsWorkerThread());
                              });
    // One second short of the 30 the task asked for; the later one-second step lands exactly on
    // the due time.
    clock.Advance(std::chrono::seconds(29));
    EXPECT_EQ(record.ran(), 0);
    if (c.cancelFirst) {
      EXPECT_TRUE(engine.Cancel(h));
      // The invocable is gone with the cancel, so it can never run.
      if (c.kind == kInvocable) {
        // Read without waiting, so the task must be destroyed before Cancel returns, not at some
        // later time on a worker.
        EXPECT_TRUE(destroyed->load());
      }
      EXPECT_FALSE(engine.Cancel(h));  // once only
      clock.Advance(std::chrono::seconds(1));
      EXPECT_EQ(clock.Waiters(), 0u);  // its timer was stopped
    } else {
      clock.Advance(std::chrono::seconds(1));
      // Advance makes the task due, but the closure runs on a worker thread, so its effect has to
      // be waited for.
      ASSERT_TRUE(record.AwaitRan(1));
      EXPECT_FALSE(engine.Cancel(h));  // it ran: too late
      EXPECT_EQ(record.offWorker(), 0);
    }
    if (!c.cancelFirst) {
      // AwaitRan would also accept a second run; this rules one out.
      EXPECT_EQ(record.ran(), 1);
    }
  }
}

TEST(ClockEventEngineTest, HandlesOfAnotherEngineOrNeverIssuedCancelNothing) {
  base::ManualClock clock;
  ClockEventEngine engine(clock);
  ClockEventEngine other(clock);
  Record record;
  EventEngine::TaskHandle h = engine.RunAfter(std::chrono::seconds(1), [&] { record.Ran(true); });
  // Both engines share the clock, but `other` issued no handle, so it must not recognise one from
  // its neighbour.
  EXPECT_FALSE(other.Cancel(h));
  // Tried while the engine's first task is pending: if that task's handle were {0, 0}, this call
  // would cancel it and the wait below would fail.
  EXPECT_FALSE(engine.Cancel(EventEngine::TaskHandle{{0, 0}}));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(record.AwaitRan(1));
}

TEST(ClockEventEngineTest, DestroyingTheEngineDropsWhatHasNotRun) {
  base::ManualClock clock;
  // The clock and both flags are declared outside the inner block because they are read after the
  // engine is gone.
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> ran{false};
  {
    ClockEventEngine engine(clock);
    engine.RunAfter(std::chrono::seconds(5), [&ran, guard = DestroyedFlag(destroyed)] { ran = true; });
    EXPECT_EQ(clock.Waiters(), 1u);
  }
  EXPECT_TRUE(destroyed->load());
  // The clock outlives the engine, so the destructor must take its timer off the clock; a timer
  // left there could fire into a destroyed engine.
  EXPECT_EQ(clock.Waiters(), 0u);
  // Ten seconds is well past the five the task was due at.
  clock.Advance(std::chrono::seconds(10));
  EXPECT_FALSE(ran.load());
}

// The runtime drops its last reference to the engine from a closure that
// runs on one of the engine's own workers (the last channel goes). That
// worker must leave once its closure returns, and so must every other.
TEST(ClockEventEngineTest, DestroyedFromItsOwnWorkerEveryWorkerLeaves) {
  base::ManualClock clock;
  testutil::ThreadStarterFake threads;
  auto destroyed = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> dropped{false};
  std::mutex mu;
  std::condition_variable cv;
  bool blockerIn = false;
  bool release = false;
  Record record;
  {
    auto engine = std::make_shared<ClockEventEngine>(clock, EventEngineOptions{.Starter = threads.Starter()});
    // A second worker, busy while the first destroys the engine.
    engine->Run([&] {
      std::unique_lock lock(mu);
      blockerIn = true;
      cv.notify_all();
      cv.wait_for(lock, kBound, [&] { return release; });
    });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return blockerIn; }));
    }
    engine->RunAfter(std::chrono::seconds(5), [&dropped, guard = DestroyedFlag(destroyed)] { dropped = true; });
    std::shared_ptr<ClockEventEngine> last = std::move(engine);
    auto* raw = last.get();
    raw->Run([&record, last = std::move(last)]() mutable {
      last.reset();  // the engine goes, on its own worker
      record.Ran(true);
    });
    ASSERT_TRUE(record.AwaitRan(1));
    {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
  }
  // Bounded: both workers leave once their closures return.
  for (int i = 0; i < 1000 && threads.Live() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(threads.Live(), 0);
  EXPECT_TRUE(destroyed->load());
  EXPECT_EQ(clock.Waiters(), 0u);
  clock.Advance(std::chrono::seconds(10));
  EXPECT_FALSE(dropped.load());
}

// An endpoint configuration without any setting.
class NoSettings final : public grpc_event_engine::experimental::EndpointConfig {
 public:
  absl::optional<int> GetInt(absl::string_view) const override { return absl::nullopt; }
  absl::optional<absl::string_view> GetString(absl::string_view) const override { return absl::nullopt; }
  void* GetVoidPointer(absl::string_view) const override { return nullptr; }
};

TEST(ClockEventEngineTest, ConnectListenAndLookupsAreRefusedThroughTheirCallbacks) {
  base::ManualClock clock;
  ClockEventEngine engine(clock);
  Record record;
  std::mutex mu;
  std::vector<absl::StatusCode> codes;
  // The callbacks may run on different workers at once, hence the mutex. The code is stored before
  // the run is recorded, so when the fourth run is seen all four codes are in the vector.
  auto note = [&](const absl::Status& s) {
    {
      std::lock_guard lock(mu);
      codes.push_back(s.code());
    }
    record.Ran(engine.IsWorkerThread());
  };

  auto listener = engine.CreateListener(
      [](std::unique_ptr<EventEngine::Endpoint>, grpc_event_engine::experimental::MemoryAllocator) {},
      [](absl::Status) {}, NoSettings(), nullptr);
  // A listener is refused in the return value, while the connect and the lookups below report
  // through their callbacks.
  EXPECT_EQ(listener.status().code(), absl::StatusCode::kUnimplemented);

  EventEngine::ConnectionHandle connecting = engine.Connect(
      [&](absl::StatusOr<std::unique_ptr<EventEngine::Endpoint>> r) { note(r.status()); },
      EventEngine::ResolvedAddress(), NoSettings(), grpc_event_engine::experimental::MemoryAllocator(),
      std::chrono::seconds(1));
  EXPECT_FALSE(engine.CancelConnect(connecting));  // its callback runs regardless

  auto resolver = engine.GetDNSResolver({});
  // The resolver itself is handed out; it is its lookups that fail.
  ASSERT_NE(resolver, nullptr);
  resolver->LookupHostname([&](absl::StatusOr<std::vector<EventEngine::ResolvedAddress>> r) { note(r.status()); },
                           "localhost", "443", std::chrono::seconds(1));
  resolver->LookupSRV([&](absl::StatusOr<std::vector<EventEngine::DNSResolver::SRVRecord>> r) { note(r.status()); },
                      "localhost", std::chrono::seconds(1));
  resolver->LookupTXT([&](absl::StatusOr<std::string> r) { note(r.status()); }, "localhost",
                      std::chrono::seconds(1));
  // One connect and three lookups.
  ASSERT_TRUE(record.AwaitRan(4));
  EXPECT_EQ(record.offWorker(), 0);  // never on the caller's thread
  std::lock_guard lock(mu);
  EXPECT_EQ(codes, std::vector<absl::StatusCode>(4, absl::StatusCode::kUnimplemented));
}

TEST(ClockEventEngineTest, IdleWorkersLeaveAndWorkBringsThemBack) {
  base::ManualClock clock;
  // Declared before the engine so that it is destroyed after it.
  testutil::ThreadStarterFake threads;
  // The idle time has to pass in real time, since this test never moves the clock.
  ClockEventEngine engine(clock, EventEngineOptions{.IdleWorkerExit = std::chrono::milliseconds(1),
                                                    .Starter = threads.Starter()});
  Record record;
  engine.Run([&] { record.Ran(engine.IsWorkerThread()); });
  ASSERT_TRUE(record.AwaitRan(1));
  // Bounded: the worker leaves once it has found no work for a moment.
  for (int i = 0; i < 1000 && engine.Workers() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above gives up after 1000 * 10 ms, so a worker that stays on fails here instead of
  // hanging the test.
  EXPECT_EQ(engine.Workers(), 0u);

  engine.Run([&] { record.Ran(engine.IsWorkerThread()); });
  ASSERT_TRUE(record.AwaitRan(2));
  // One thread for each closure: the first had left, so the second Run had to start another.
  EXPECT_EQ(threads.Started(), 2);
  EXPECT_EQ(record.offWorker(), 0);
}

TEST(ClockEventEngineTest, WorkThatFindsNoThreadWaitsForTheNextWorker) {
  base::ManualClock clock;
  testutil::ThreadStarterFake threads;
  ClockEventEngine engine(clock, EventEngineOptions{.Starter = threads.Starter()});
  Record record;
  // Starts are counted from 1, so already the first one fails.
  threads.RefuseFrom(1);
  engine.Run([&] { record.Ran(engine.IsWorkerThread()); });
  EXPECT_EQ(engine.Workers(), 0u);
  // With no thread to be had, the closure must not run on the caller's thread instead.
  EXPECT_EQ(record.ran(), 0);

  threads.Allow();
  // This second Run is what asks for a thread again, and the worker it gets must also take the
  // closure left from before.
  engine.Run([&] { record.Ran(engine.IsWorkerThread()); });
  ASSERT_TRUE(record.AwaitRan(2));  // both: the first waited in the queue
  EXPECT_EQ(record.offWorker(), 0);
}

}  // namespace
}  // namespace varnok::grpcclient
