// Clocks and their timers.
//
// Both clocks keep their timers, tickers and AfterFunc actions in one
// `TimerCore`: a min-heap of (due time, sequence) under one mutex. Stopping
// or re-arming an entry does not search the heap; it bumps the entry's
// generation, and heap items of an older generation are dropped when they
// reach the top. The real clock serves the heap with one thread that sleeps
// on a condition variable until the earliest due time (steady clock); the
// manual clock serves it from `Advance`.
//
// Values are delivered (TrySend on a channel of capacity 1, or the AfterFunc
// action) with no lock held, so an action may use the clock again, e.g.
// stop another timer.
#include "base/clock.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/task.h"

namespace varnok::base {
namespace detail {

struct TimerEntry {
  enum class Kind { kTimer, kTicker, kFunc };
  explicit TimerEntry(Kind k) : kind(k) {}

  const Kind kind;
  Chan<WallTime> ch{1};
  std::function<void()> fn;  // kFunc only
  // Guarded by the mutex of the core that holds the entry (TimerCore::mu);
  // the entry does not know its core, so the analysis cannot check these.
  Duration period{};
  bool pending = false;
  uint64_t gen = 0;
};

class TimerCore {
 public:
  virtual ~TimerCore() = default;

  // Held for every field of the core and of its entries.
  mutable Mutex mu;

  virtual MonoTime NowLocked() const VARNOK_REQUIRES(mu) = 0;
  // The wall time to deliver for a firing due at `due`.
  virtual WallTime WallAtLocked(MonoTime due) const VARNOK_REQUIRES(mu) = 0;
  // Called after an entry was armed; `earliest` when it is now the first
  // due (nothing live or stale is due before it).
  virtual void ArmedLocked(bool earliest) VARNOK_REQUIRES(mu) = 0;
  // A pending entry was stopped or fired.
  virtual void DisarmedLocked() VARNOK_REQUIRES(mu) {}

  // Returns whether the entry was pending.
  bool ArmLocked(const std::shared_ptr<TimerEntry>& e, MonoTime due) VARNOK_REQUIRES(mu) {
    const bool was = e->pending;
    if (!was) ++pending_;
    e->pending = true;
    ++e->gen;
    heap_.push_back(Item{due, seq_++, e->gen, e});
    std::push_heap(heap_.begin(), heap_.end(), Later);
    CompactLocked();
    ArmedLocked(heap_.front().entry == e && heap_.front().gen == e->gen);
    return was;
  }
  // Returns whether the entry was pending.
  bool DisarmLocked(const std::shared_ptr<TimerEntry>& e) VARNOK_REQUIRES(mu) {
    const bool was = e->pending;
    if (was) {
      --pending_;
      e->pending = false;
      ++e->gen;
      DisarmedLocked();
    }
    return was;
  }
  // Whether a pending entry falls due at `due`.
  bool PendingAtLocked(MonoTime due) const VARNOK_REQUIRES(mu) {
    for (const Item& i : heap_) {
      if (i.due == due && i.entry->pending && i.gen == i.entry->gen) return true;
    }
    return false;
  }
  // The earliest live due time.
  std::optional<MonoTime> NextDueLocked() VARNOK_REQUIRES(mu) {
    DropStaleLocked();
    if (heap_.empty()) return std::nullopt;
    return heap_.front().due;
  }

  // A firing taken off the heap, delivered with no lock held.
  struct Firing {
    std::shared_ptr<TimerEntry> entry;
    WallTime wall;
  };
  // REQUIRES: NextDueLocked() <= now. Takes the earliest entry off the
  // heap; a ticker is re-armed for its next period after `now`.
  Firing PopLocked(MonoTime now) VARNOK_REQUIRES(mu) {
    std::pop_heap(heap_.begin(), heap_.end(), Later);
    Item item = std::move(heap_.back());
    heap_.pop_back();
    Firing f{item.entry, WallAtLocked(item.due)};
    if (item.entry->kind == TimerEntry::Kind::kTicker) {
      // Skip the periods that already passed (ticks that would be dropped
      // anyway by a reader that is behind).
      const Duration period = item.entry->period;
      MonoTime next = item.due + period;
      if (next <= now) next += period * ((now - next) / period + 1);
      --pending_;  // ArmLocked counts it again
      item.entry->pending = false;
      ArmLocked(item.entry, next);
    } else {
      DisarmLocked(item.entry);
    }
    return f;
  }

  static void Deliver(const Firing& f) {
    if (f.entry->kind == TimerEntry::Kind::kFunc) {
      if (f.entry->fn) f.entry->fn();
    } else {
      f.entry->ch.TrySend(f.wall);
    }
  }

  size_t PendingLocked() const VARNOK_REQUIRES(mu) { return pending_; }

 private:
  struct Item {
    MonoTime due;
    uint64_t seq;
    uint64_t gen;
    std::shared_ptr<TimerEntry> entry;
  };
  static bool Later(const Item& a, const Item& b) {
    if (a.due != b.due) return a.due > b.due;
    return a.seq > b.seq;
  }
  // Stopped and re-armed entries leave stale items behind; when they are
  // the majority, rebuild the heap so that a stream of long, mostly
  // cancelled timeouts does not hold memory until their due times.
  void CompactLocked() VARNOK_REQUIRES(mu) {
    if (heap_.size() < 64 || heap_.size() < 2 * pending_) return;
    std::erase_if(heap_, [](const Item& i) { return i.gen != i.entry->gen; });
    std::make_heap(heap_.begin(), heap_.end(), Later);
  }
  void DropStaleLocked() VARNOK_REQUIRES(mu) {
    while (!heap_.empty() && heap_.front().gen != heap_.front().entry->gen) {
      std::pop_heap(heap_.begin(), heap_.end(), Later);
      heap_.pop_back();
    }
  }

  std::vector<Item> heap_ VARNOK_GUARDED_BY(mu);
  uint64_t seq_ VARNOK_GUARDED_BY(mu) = 0;
  size_t pending_ VARNOK_GUARDED_BY(mu) = 0;
};

namespace {

class TimerImpl final : public Timer {
 public:
  TimerImpl(std::shared_ptr<TimerCore> core, std::shared_ptr<TimerEntry> e)
      : core_(std::move(core)), entry_(std::move(e)) {}
  ~TimerImpl() override { Stop(); }

  Chan<WallTime>& C() override { return entry_->ch; }
  bool Stop() override {
    MutexLock lock(core_->mu);
    return core_->DisarmLocked(entry_);
  }
  bool Reset(Duration d) override {
    MutexLock lock(core_->mu);
    if (d <= Duration::zero() && entry_->kind == TimerEntry::Kind::kTimer) {
      // Fires at once, on the caller's thread.
      const bool was = core_->DisarmLocked(entry_);
      const WallTime wall = core_->WallAtLocked(core_->NowLocked());
      lock.Unlock();
      entry_->ch.TrySend(wall);
      return was;
    }
    return core_->ArmLocked(entry_, core_->NowLocked() + std::max(d, Duration::zero()));
  }

 private:
  std::shared_ptr<TimerCore> core_;
  std::shared_ptr<TimerEntry> entry_;
};

class TickerImpl final : public Ticker {
 public:
  TickerImpl(std::shared_ptr<TimerCore> core, std::shared_ptr<TimerEntry> e)
      : core_(std::move(core)), entry_(std::move(e)) {}
  ~TickerImpl() override { Stop(); }

  Chan<WallTime>& C() override { return entry_->ch; }
  void Stop() override {
    MutexLock lock(core_->mu);
    core_->DisarmLocked(entry_);
  }
  void Reset(Duration period) override {
    MutexLock lock(core_->mu);
    entry_->period = period;
    core_->ArmLocked(entry_, core_->NowLocked() + period);
  }

 private:
  std::shared_ptr<TimerCore> core_;
  std::shared_ptr<TimerEntry> entry_;
};

std::unique_ptr<Timer> MakeTimer(const std::shared_ptr<TimerCore>& core, Duration d) {
  auto e = std::make_shared<TimerEntry>(TimerEntry::Kind::kTimer);
  auto t = std::make_unique<TimerImpl>(core, e);
  t->Reset(d);
  return t;
}

std::unique_ptr<Ticker> MakeTicker(const std::shared_ptr<TimerCore>& core, Duration period) {
  auto e = std::make_shared<TimerEntry>(TimerEntry::Kind::kTicker);
  auto t = std::make_unique<TickerImpl>(core, e);
  t->Reset(period);
  return t;
}

std::unique_ptr<Timer> MakeAfterFunc(const std::shared_ptr<TimerCore>& core, Duration d,
                                     std::function<void()> fn) {
  auto e = std::make_shared<TimerEntry>(TimerEntry::Kind::kFunc);
  e->fn = std::move(fn);
  auto t = std::make_unique<TimerImpl>(core, e);
  t->Reset(d);
  return t;
}

// The real clock's core: one thread, started with the first timer (or by
// Start), serves every timer of the process. When the thread cannot be
// created the armed timers stay pending and the next arm tries again, so a
// refused thread never ends the process; Start reports it as an error.
//
// The thread sleeps until the first due time it saw. An entry armed behind
// that one (a per-chunk time limit re-armed while a shorter timer is
// pending, the common case under load) leaves it asleep: waking it would
// cost two context switches for nothing. Only an entry that becomes the
// first due wakes it. Invariant: the thread's wake-up time is never later
// than the first due item (live or stale); the heap's first item changes to
// an earlier one only here, by an arm that then wakes the thread.
class RealCore final : public TimerCore {
 public:
  explicit RealCore(ThreadStarter starter) : starter_(std::move(starter)) {}

  MonoTime NowLocked() const override VARNOK_REQUIRES(mu) { return std::chrono::steady_clock::now(); }
  WallTime WallAtLocked(MonoTime) const override VARNOK_REQUIRES(mu) { return std::chrono::system_clock::now(); }
  void ArmedLocked(bool earliest) override VARNOK_REQUIRES(mu) {
    (void)StartLocked();
    if (earliest) cv_.Signal();
  }

  Error Start() {
    MutexLock lock(mu);
    Error err = StartLocked();
    if (!err && NextDueLocked()) cv_.Signal();
    return err;
  }

  // The thread holds the core (through `self`) for as long as it runs,
  // which is until the process ends.
  std::weak_ptr<RealCore> self;

 private:
  Error StartLocked() VARNOK_REQUIRES(mu) {
    if (started_) return {};
    Result<std::thread> t = starter_([core = self.lock()] { core->Run(); });
    if (!t) return Errorf("cannot start the clock's timer thread: {}", t.error());
    t->detach();
    started_ = true;
    return {};
  }

  [[noreturn]] void Run() {
    MutexLock lock(mu);
    for (;;) {
      std::optional<MonoTime> next = NextDueLocked();
      if (!next) {
        cv_.Wait(mu);
        continue;
      }
      const MonoTime now = NowLocked();
      if (*next > now) {
        cv_.WaitUntil(mu, *next);
        continue;
      }
      Firing f = PopLocked(now);
      lock.Unlock();
      Deliver(f);
      f = {};  // drop the entry (and its action) before taking the lock
      lock.Lock();
    }
  }

  const ThreadStarter starter_;
  CondVar cv_;
  bool started_ VARNOK_GUARDED_BY(mu) = false;
};

class RealClockImpl final : public Clock {
 public:
  explicit RealClockImpl(ThreadStarter starter) : core_(std::make_shared<RealCore>(std::move(starter))) {
    core_->self = core_;
  }

  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Timer> NewTimer(Duration d) override { return MakeTimer(core_, d); }
  std::unique_ptr<Ticker> NewTicker(Duration period) override { return MakeTicker(core_, period); }
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return MakeAfterFunc(core_, d, std::move(fn));
  }
  Error Start() { return core_->Start(); }

 private:
  std::shared_ptr<RealCore> core_;
};

}  // namespace
}  // namespace detail

namespace {
detail::RealClockImpl& ProcessClock() {
  // Never destroyed: its thread and timers may be in use until exit.
  static auto* clock = new detail::RealClockImpl(StartThread);
  return *clock;
}
}  // namespace

Clock& RealClock() { return ProcessClock(); }

Error StartRealClock() { return ProcessClock().Start(); }

std::unique_ptr<Clock> NewRealClock(ThreadStarter starter, Error* started) {
  auto clock = std::make_unique<detail::RealClockImpl>(std::move(starter));
  if (started) *started = clock->Start();
  return clock;
}

// 2024-01-01T00:00:00Z, and a monotonic origin far from zero.
struct ManualClock::State final : detail::TimerCore {
  const WallTime wall_origin = WallTime(std::chrono::seconds(1704067200));
  const MonoTime mono_origin = MonoTime(std::chrono::hours(24 * 365));
  MonoTime now VARNOK_GUARDED_BY(mu) = mono_origin;
  CondVar armed;
  Mutex advance_mu VARNOK_ACQUIRED_BEFORE(mu);  // serialises Advance calls

  MonoTime NowLocked() const override VARNOK_REQUIRES(mu) { return now; }
  WallTime WallAtLocked(MonoTime t) const override VARNOK_REQUIRES(mu) {
    return wall_origin + std::chrono::duration_cast<WallTime::duration>(t - mono_origin);
  }
  void ArmedLocked(bool) override VARNOK_REQUIRES(mu) { armed.SignalAll(); }
  void DisarmedLocked() override VARNOK_REQUIRES(mu) { armed.SignalAll(); }


  // The real time at which a wait of `limit` for the timers gives up.
  static std::chrono::steady_clock::time_point GiveUpAt(Duration limit) {
    return std::chrono::steady_clock::now() + limit;
  }
};

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}
ManualClock::~ManualClock() = default;

WallTime ManualClock::Now() const {
  MutexLock lock(state_->mu);
  return state_->WallAtLocked(state_->now);
}

MonoTime ManualClock::Monotonic() const {
  MutexLock lock(state_->mu);
  return state_->now;
}

std::unique_ptr<Timer> ManualClock::NewTimer(Duration d) { return detail::MakeTimer(state_, d); }

std::unique_ptr<Ticker> ManualClock::NewTicker(Duration period) { return detail::MakeTicker(state_, period); }

std::unique_ptr<Timer> ManualClock::AfterFunc(Duration d, std::function<void()> fn) {
  return detail::MakeAfterFunc(state_, d, std::move(fn));
}

void ManualClock::Advance(Duration d) {
  MutexLock serial(state_->advance_mu);
  MutexLock lock(state_->mu);
  const MonoTime target = state_->now + std::max(d, Duration::zero());
  for (;;) {
    std::optional<MonoTime> next = state_->NextDueLocked();
    if (!next || *next > target) break;
    // Time moves to each firing in turn, so an action that reads the clock
    // or arms a timer sees the time it fired at.
    state_->now = std::max(state_->now, *next);
    detail::TimerCore::Firing f = state_->PopLocked(state_->now);
    lock.Unlock();
    detail::TimerCore::Deliver(f);
    f = {};
    lock.Lock();
  }
  state_->now = target;
}

bool ManualClock::AwaitWaiters(size_t n, Duration limit) {
  MutexLock lock(state_->mu);
  const auto give_up = State::GiveUpAt(limit);
  while (state_->PendingLocked() < n) {
    if (state_->armed.WaitUntil(state_->mu, give_up)) return state_->PendingLocked() >= n;
  }
  return true;
}

bool ManualClock::AwaitWaiterDueIn(Duration d, Duration limit) {
  MutexLock lock(state_->mu);
  const MonoTime due = state_->now + d;
  const auto give_up = State::GiveUpAt(limit);
  while (!state_->PendingAtLocked(due)) {
    if (state_->armed.WaitUntil(state_->mu, give_up)) return state_->PendingAtLocked(due);
  }
  return true;
}

bool ManualClock::AwaitNoWaiters(Duration limit) {
  MutexLock lock(state_->mu);
  const auto give_up = State::GiveUpAt(limit);
  while (state_->PendingLocked() != 0) {
    if (state_->armed.WaitUntil(state_->mu, give_up)) return state_->PendingLocked() == 0;
  }
  return true;
}

size_t ManualClock::Waiters() const {
  MutexLock lock(state_->mu);
  return state_->PendingLocked();
}

}  // namespace varnok::base
