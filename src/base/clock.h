// Injectable time.
//
// Every component that waits, ticks or measures age takes a `Clock&`, so that
// tests drive 30-second, 10-minute or 3-hour behaviour with a `ManualClock`
// in milliseconds. `RealClock()` is the process's clock; its timers are served
// by one shared timer thread, whatever their number (`StartRealClock` in
// task.h starts it at start-up, where a refused thread is an error).
//
// Timers and tickers deliver on channels of capacity 1 (Go's time.Timer.C):
// a ticker that nobody reads drops ticks instead of queueing them. Receive
// from `C()` in a `Select` to wait for "whichever comes first".
//
// All operations are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/channel.h"

namespace varnok::base {

using Duration = std::chrono::nanoseconds;
// Wall-clock time: for log lines, file ages and anything shown to people.
using WallTime = std::chrono::system_clock::time_point;
// Monotonic time: for deadlines, elapsed times and rates.
using MonoTime = std::chrono::steady_clock::time_point;

// The operating system's wall-clock time. Read with clock_gettime in this
// program's own time_t, which is 64 bits wide on every target: the C++
// library's system_clock::now on Debian's 32-bit ARM is built with a 32-bit
// time_t and stops telling the time in January 2038.
WallTime SystemNow();

inline constexpr Duration Seconds(int64_t s) { return std::chrono::seconds(s); }
inline constexpr Duration Millis(int64_t ms) { return std::chrono::milliseconds(ms); }

// A one-shot timer. `C()` receives the fire time once.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual Chan<WallTime>& C() = 0;
  // Stops the timer; true when it had not fired yet.
  virtual bool Stop() = 0;
  // Re-arms the timer to fire after `d`; true when it was still pending.
  // As with Go, drain C() first when the timer may have fired.
  virtual bool Reset(Duration d) = 0;
};

// A periodic ticker. `C()` receives one value per period, dropping ticks that
// find the previous one unread.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual Chan<WallTime>& C() = 0;
  virtual void Stop() = 0;
  virtual void Reset(Duration period) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Monotonic() const = 0;
  // A timer that fires once after `d` (at once when d <= 0).
  virtual std::unique_ptr<Timer> NewTimer(Duration d) = 0;
  // REQUIRES: period > 0.
  virtual std::unique_ptr<Ticker> NewTicker(Duration period) = 0;
  // Runs `fn` on the clock's timer thread after `d`, unless the returned
  // timer is stopped first. `fn` must be short and must not block. Stopping
  // does not wait for an `fn` that is already running. With d <= 0, `fn`
  // runs as soon as the timer thread gets to it (ManualClock: at the next
  // Advance, even Advance(0)).
  virtual std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The process's real clock. Never destroyed.
Clock& RealClock();

// A clock for tests: time stands still until `Advance` moves it; timers and
// tickers that fall due are fired, in order of their due time, before
// `Advance` returns. Starts at a fixed, arbitrary wall time.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;

  WallTime Now() const override;
  MonoTime Monotonic() const override;
  std::unique_ptr<Timer> NewTimer(Duration d) override;
  std::unique_ptr<Ticker> NewTicker(Duration period) override;
  std::unique_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward by `d`, firing what falls due.
  void Advance(Duration d);
  // Blocks until at least `n` timers or tickers are pending (armed and not
  // fired or stopped; AfterFunc timers, such as a context's deadline, count
  // too), so a test can advance time only once the code under test is
  // waiting. Bounded: gives up after `limit` of real time and
  // returns false.
  bool AwaitWaiters(size_t n, Duration limit = std::chrono::seconds(10));
  // Blocks until a timer, ticker or AfterFunc action is pending that falls
  // due exactly `d` from now, so a test can check one pause whatever other
  // timers the code under test holds or lets go meanwhile. Bounded like
  // AwaitWaiters.
  bool AwaitWaiterDueIn(Duration d, Duration limit = std::chrono::seconds(10));
  // Blocks until no timer or ticker is pending, so a test can see that the
  // code under test armed nothing. Bounded like AwaitWaiters.
  bool AwaitNoWaiters(Duration limit = std::chrono::seconds(10));
  // Number of pending timers and tickers.
  size_t Waiters() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace varnok::base
