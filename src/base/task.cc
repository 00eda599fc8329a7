// Tasks (see task.h).
//
// A task's bookkeeping: `running_` counts the tasks whose function has not
// returned; the task decrements it as its last step, and when it reaches 0
// closes `idle_`, the channel a `Wait` selects on together with its own
// context. `idle_` is replaced by a fresh channel when a spawn takes the
// count from 0 to 1, under the same lock, so a waiter that read the channel
// while tasks ran is woken by exactly the close that ends them.
//
// The thread object itself is joined later: by the next Spawn (reaping the
// tasks whose `done` flag is set, which they set after their last use of the
// group) or by Join.

#include "base/task.h"

#include <system_error>
#include <utility>

#include "base/select.h"

namespace varnok::base {

Result<std::thread> StartThread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Err(Error::FromErrno(e.code().value()));
  }
}

TaskGroup::TaskGroup(const ContextPtr& parent, ThreadStarter starter)
    : starter_(starter ? std::move(starter) : ThreadStarter(StartThread)) {
  WithCancelResult c = WithCancel(parent ? parent : Background());
  ctx_ = std::move(c.ctx);
  cancel_ = std::move(c.cancel);
  idle_ = std::make_shared<Chan<bool>>(0);
  idle_->Close();
}

TaskGroup::~TaskGroup() {
  Cancel();
  Join();
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::finished() {
  MutexLock lock(mu_);
  if (--running_ == 0) idle_->Close();
}

Error TaskGroup::Spawn(std::function<void()> fn) {
  MutexLock lock(mu_);
  if (cancelled_) return Error("task group cancelled");
  reapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  if (running_ == 0) idle_ = std::make_shared<Chan<bool>>(0);
  ++running_;
  Result<std::thread> thread = starter_([this, fn = std::move(fn), done] {
    fn();
    finished();
    // The last touch of the group: after this the thread may be joined.
    done->store(true);
  });
  if (!thread) {
    if (--running_ == 0) idle_->Close();
    return Errorf("cannot start task: {}", thread.error());
  }
  tasks_.push_back(Task{std::move(*thread), std::move(done)});
  return {};
}

void TaskGroup::Cancel() {
  {
    MutexLock lock(mu_);
    cancelled_ = true;
  }
  cancel_();
}

bool TaskGroup::Wait(const ContextPtr& ctx) {
  std::shared_ptr<Chan<bool>> idle;
  {
    MutexLock lock(mu_);
    if (running_ == 0) return true;
    idle = idle_;
  }
  bool ended = false;
  Select sel;
  sel.Recv(*idle, [](std::optional<bool>) {});
  if (ctx) sel.Done(ctx, [&] { ended = true; });
  sel.Wait();
  return !ended;
}

void TaskGroup::Join() {
  Wait(nullptr);
  std::list<Task> tasks;
  {
    MutexLock lock(mu_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
}

size_t TaskGroup::Running() const {
  MutexLock lock(mu_);
  return running_;
}

// --- PeriodicRunner ---------------------------------------------------------
//
// One timer, re-armed after each call for the next instant of the schedule
// Start + k × period. Instants that passed while a call ran give one call
// at once and the rest are dropped, as a ticker keeps one tick for a late
// reader. A parked runner leaves the timer stopped; Wake re-arms it for the
// next instant to come (the ones that passed while parked had nothing to do).

PeriodicRunner::PeriodicRunner(Clock& clock, Duration period, std::function<void(const ContextPtr&)> fn,
                               ThreadStarter starter)
    : PeriodicRunner(clock, period, kParkWhenIdle,
                     [fn = std::move(fn)](const ContextPtr& ctx) {
                       fn(ctx);
                       return true;
                     },
                     std::move(starter)) {}

PeriodicRunner::PeriodicRunner(Clock& clock, Duration period, ParkWhenIdle,
                               std::function<bool(const ContextPtr&)> fn, ThreadStarter starter)
    : clock_(clock), fn_(std::move(fn)), group_(nullptr, std::move(starter)) {
  timer_ = clock_.NewTimer(period);
  // Not running until Start.
  timer_->Stop();
  period_ = period;
}

PeriodicRunner::~PeriodicRunner() { Stop(); }

Error PeriodicRunner::Start() {
  MutexLock lock(mu_);
  if (started_) return {};
  due_ = clock_.Monotonic() + period_;
  timer_->Reset(period_);
  if (Error err = group_.Spawn([this] { loop(); })) {
    timer_->Stop();
    return err;
  }
  started_ = true;
  return {};
}

void PeriodicRunner::Stop() {
  group_.Cancel();
  group_.Join();
  MutexLock lock(mu_);
  timer_->Stop();
}

void PeriodicRunner::Reset(Duration period) {
  MutexLock lock(mu_);
  period_ = period;
  if (!started_) return;
  due_ = clock_.Monotonic();
  if (!parked_.load()) armNextLocked(false);
}

void PeriodicRunner::armNextLocked(bool catchUp) {
  const MonoTime now = clock_.Monotonic();
  due_ += period_;
  if (due_ > now) {
    timer_->Reset(due_ - now);
  } else if (catchUp) {
    // Instants that passed while the call ran: one call now for them all
    // (a ticker keeps one tick for a late reader and drops the rest).
    due_ += ((now - due_) / period_) * period_;
    timer_->Reset(Duration::zero());
  } else {
    due_ += ((now - due_) / period_ + 1) * period_;
    timer_->Reset(due_ - now);
  }
}

void PeriodicRunner::Wake() {
  woken_.store(true);
  if (!parked_.load()) return;
  MutexLock lock(mu_);
  if (!parked_.load() || group_.Context()->Ended()) return;
  parked_.store(false);
  armNextLocked(false);
}

void PeriodicRunner::loop() {
  const ContextPtr& ctx = group_.Context();
  for (;;) {
    bool fired = false;
    Select()
        .Recv(timer_->C(), [&](std::optional<WallTime> t) { fired = t.has_value(); })
        .Done(ctx, [] {})
        .Wait();
    if (!fired || ctx->Ended()) return;
    // A change from here on keeps the runner going: the call may not see it.
    woken_.store(false);
    const bool busy = fn_(ctx);
    MutexLock lock(mu_);
    if (!busy) {
      parked_.store(true);
      if (!woken_.load()) continue;
      // Woken meanwhile: as if the wake had found the runner parked.
      parked_.store(false);
    }
    armNextLocked(/*catchUp=*/busy);
  }
}

}  // namespace varnok::base
