// Tasks: the one way the agent starts threads of its own.
//
// `TaskGroup` runs functions on threads of their own (with the process's
// small default stack, thread.h) and keeps track of them. `Spawn` returns an
// error value when the system cannot create a thread (EAGAIN at the thread
// limit, ENOMEM in a full 32-bit address space): the caller decides, for
// example by failing the update so that it is retried. Nothing here throws
// across the call or ends the process.
//
// Every group has a cancellation context (`Context()`), a child of the one it
// was built with; `Cancel` ends it, and tasks that select on it stop. `Wait`
// blocks until no task runs, or until the caller's context ends; `Join` waits
// for good and joins every thread. Finished tasks are reaped (their threads
// joined) whenever a new one is spawned, so a long-lived group does not
// collect dead threads.
//
// `PeriodicRunner` calls a function every period on the injected clock, on a
// task of its own; `Stop` ends it promptly (a running call finishes first,
// and gets a context that ends at the stop). Built with `kParkWhenIdle`, the
// function says after each call whether a later call could find anything to
// do; when it could not, the runner arms no timer (an idle process is not
// woken for nothing) until `Wake` says that the function's input changed.
// The calls keep their schedule: the first one after a `Wake` falls on the
// next of the instants Start + k × period, as if every call in between had
// run and found nothing to do.
//
// Threads: all operations are safe from any thread, except that a task must
// not `Join` its own group, and the destructor must not run on one of the
// group's tasks. The destructor cancels and joins.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace varnok::base {

// Creates a thread that runs `body`. The seam through which tests make
// thread creation fail; the default is `StartThread`.
using ThreadStarter = std::function<Result<std::thread>(std::function<void()> body)>;

// Starts `body` on a new thread; an error (with the system's errno) when
// the thread cannot be created.
Result<std::thread> StartThread(std::function<void()> body);

// Starts the timer thread of the process's real clock now instead of with
// the first timer, so that start-up sees a thread that cannot be created
// as an error. Should it fail, the first timer tries again; timers armed
// meanwhile stay pending. Idempotent.
Error StartRealClock();

// A real clock with its own timer thread, created through `starter` at once
// (`started`, when given, receives the outcome) and otherwise with the
// first timer. For tests of a refused thread; the process uses RealClock().
// The thread, once running, lives until the process ends.
std::unique_ptr<Clock> NewRealClock(ThreadStarter starter, Error* started = nullptr);

class TaskGroup {
 public:
  // Tasks run under a child of `parent` (null: a context that ends only
  // with Cancel). `starter` empty: StartThread.
  explicit TaskGroup(const ContextPtr& parent = nullptr, ThreadStarter starter = {});
  // Cancels, then joins every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a new thread. Errors: "cannot start task: %w" when the
  // thread cannot be created (`fn` is then not run), "task group cancelled"
  // after Cancel.
  [[nodiscard]] Error Spawn(std::function<void()> fn);
  // Ends the group's context. New spawns are refused from now on.
  void Cancel();
  // True once no task runs. False when `ctx` ended first (null: never ends).
  bool Wait(const ContextPtr& ctx);
  // Waits until no task runs and joins every thread.
  void Join();

  // The group's context: tasks select on it to notice Cancel.
  const ContextPtr& Context() const { return ctx_; }
  // Tasks still running.
  size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void finished();
  void reapLocked() VARNOK_REQUIRES(mu_);

  ThreadStarter starter_;
  ContextPtr ctx_;
  CancelFunc cancel_;

  mutable Mutex mu_;
  bool cancelled_ VARNOK_GUARDED_BY(mu_) = false;
  size_t running_ VARNOK_GUARDED_BY(mu_) = 0;
  std::shared_ptr<Chan<bool>> idle_ VARNOK_GUARDED_BY(mu_);  // closed when running_ drops to 0
  std::list<Task> tasks_ VARNOK_GUARDED_BY(mu_);
};

class PeriodicRunner {
 public:
  // Tag of the constructor whose function may let the runner park.
  struct ParkWhenIdle {};
  static constexpr ParkWhenIdle kParkWhenIdle{};

  // Calls `fn` every `period` (REQUIRES: period > 0) on `clock`, the first
  // time one period after Start. `fn` gets a context that ends at Stop.
  PeriodicRunner(Clock& clock, Duration period, std::function<void(const ContextPtr&)> fn,
                 ThreadStarter starter = {});
  // The same, but `fn` returns false when no later call can find anything
  // to do until `Wake` is called: the runner then parks. REQUIRES: whatever
  // changes what `fn` reads calls `Wake` after the change.
  PeriodicRunner(Clock& clock, Duration period, ParkWhenIdle, std::function<bool(const ContextPtr&)> fn,
                 ThreadStarter starter = {});
  ~PeriodicRunner();  // Stop
  PeriodicRunner(const PeriodicRunner&) = delete;
  PeriodicRunner& operator=(const PeriodicRunner&) = delete;

  // Starts the task; an error when its thread cannot be created. Starting a
  // started runner changes nothing; a stopped runner cannot start again.
  [[nodiscard]] Error Start();
  // Ends the task and waits for it. Idempotent.
  void Stop();
  // Changes the period: the next call comes one new period from now.
  void Reset(Duration period);
  // The function's input changed: a parked runner arms its timer for the
  // next instant of its schedule. Cheap when not parked (two atomic
  // operations), so it may be called on every change. Safe from any thread,
  // also from `fn` itself.
  void Wake();
  // True while parked (for tests and metrics).
  bool Parked() const { return parked_.load(); }

 private:
  void loop();
  // Arms the timer for the first instant of the schedule after now; with
  // `catchUp`, for now when an instant has passed since the last one armed.
  void armNextLocked(bool catchUp) VARNOK_REQUIRES(mu_);

  Clock& clock_;
  std::function<bool(const ContextPtr&)> fn_;
  std::unique_ptr<Timer> timer_;
  TaskGroup group_;
  Mutex mu_;
  Duration period_ VARNOK_GUARDED_BY(mu_){};
  MonoTime due_ VARNOK_GUARDED_BY(mu_){};  // the schedule's last instant armed
  bool started_ VARNOK_GUARDED_BY(mu_) = false;
  // Parking: the loop sets parked_ and then reads woken_; Wake sets woken_
  // and then reads parked_. Both sequentially consistent, so one of them
  // sees the other and a wake is never lost.
  std::atomic<bool> parked_{false};
  std::atomic<bool> woken_{false};
};

}  // namespace varnok::base
