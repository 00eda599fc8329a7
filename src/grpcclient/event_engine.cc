#include "grpcclient/event_engine.h"

#include <chrono>
#include <deque>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <grpc/event_engine/memory_allocator.h>

#include "base/log.h"
#include "base/mutex.h"

namespace varnok::grpcclient {

using grpc_event_engine::experimental::EndpointConfig;
using grpc_event_engine::experimental::EventEngine;
using grpc_event_engine::experimental::MemoryAllocator;
using grpc_event_engine::experimental::MemoryAllocatorFactory;

namespace {

using Task = absl::AnyInvocable<void()>;

const absl::Status& Refused() {
  static const absl::Status status =
      absl::UnimplementedError("this event engine runs closures only; the transport connects and resolves");
  return status;
}

}  // namespace

// The engine's state lives apart from the engine so that a clock timer
// firing as the engine goes away (it holds a weak reference) finds it
// stopped instead of freed.
//
// Lock order: `mu`, then the clock's own lock (taken when a timer is armed
// or stopped under `mu`). The clock calls back without its lock, and the
// callbacks take `mu`. Closures run and are destroyed without `mu`: they may
// call the engine again.
struct ClockEventEngine::State : std::enable_shared_from_this<ClockEventEngine::State> {
  State(base::Clock& c, EventEngineOptions o)
      : clock(c), idleExit(o.IdleWorkerExit), starter(o.Starter ? std::move(o.Starter) : base::StartThread) {}

  base::Clock& clock;
  const base::Duration idleExit;
  const base::ThreadStarter starter;

  struct Delayed {
    std::unique_ptr<base::Timer> timer;  // null until armed
    Task task;
  };

  mutable base::Mutex mu;
  base::CondVar work;  // the queue has work, or the engine stops
  base::CondVar left;  // a worker left
  std::deque<Task> queue VARNOK_GUARDED_BY(mu);
  size_t workers VARNOK_GUARDED_BY(mu) = 0;
  size_t idle VARNOK_GUARDED_BY(mu) = 0;  // workers waiting for work
  bool stopping VARNOK_GUARDED_BY(mu) = false;
  intptr_t nextID VARNOK_GUARDED_BY(mu) = 1;
  std::unordered_map<intptr_t, Delayed> delayed VARNOK_GUARDED_BY(mu);  // pending RunAfter tasks

  // Queues `task` and sees that a worker will take it.
  void EnqueueLocked(Task task) VARNOK_REQUIRES(mu);
  void Enqueue(Task task) VARNOK_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    EnqueueLocked(std::move(task));
  }
  // A worker: runs queued tasks until it has waited idleExit for one, or
  // the engine stops.
  void Work() VARNOK_EXCLUDES(mu);
  // The clock's callback for delayed task `id`.
  void Fire(intptr_t id) VARNOK_EXCLUDES(mu);
  TaskHandle After(Duration when, Task task) VARNOK_EXCLUDES(mu);
  bool Cancel(TaskHandle handle) VARNOK_EXCLUDES(mu);
  // Ends the workers and drops every task that has not run. Waits for the
  // workers to leave, except when called on one of them: that one leaves
  // once its closure returns, and must not wait for itself.
  void Stop() VARNOK_EXCLUDES(mu);
  size_t Workers() const VARNOK_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    return workers;
  }

  intptr_t Tag() const { return reinterpret_cast<intptr_t>(this); }
};

namespace {
// The engine whose worker this thread is, if any.
thread_local const ClockEventEngine::State* t_worker_of = nullptr;
}  // namespace

void ClockEventEngine::State::EnqueueLocked(Task task) {
  if (stopping) return;  // dropped: nothing may run once the engine goes
  queue.push_back(std::move(task));
  if (idle > 0) {
    work.Signal();
    return;
  }
  // Every worker is busy (or there is none): one more. The new worker waits
  // for `mu`, which this thread holds, before it looks at the queue. It
  // holds the state until it has left, so the last worker out may be the
  // one that frees it; nobody joins it (see Stop).
  base::Result<std::thread> thread = starter([self = shared_from_this()] { self->Work(); });
  if (!thread) {
    if (workers == 0) {
      log::Error()
          .Err(base::Errorf("cannot start task: {}", thread.error()))
          .Msg("gRPC event engine: cannot start a worker; its work waits for the next one");
    }
    return;
  }
  thread->detach();
  ++workers;
}

void ClockEventEngine::State::Work() {
  t_worker_of = this;
  base::MutexLock lock(mu);
  for (;;) {
    if (queue.empty() && !stopping) {
      ++idle;
      const auto deadline = std::chrono::steady_clock::now() + idleExit;
      while (!stopping && queue.empty()) {
        if (work.WaitUntil(mu, deadline)) break;
      }
      --idle;
    }
    if (stopping || queue.empty()) break;
    Task task = std::move(queue.front());
    queue.pop_front();
    lock.Unlock();
    task();
    task = nullptr;  // released before the lock is taken again
    lock.Lock();
  }
  --workers;
  left.SignalAll();
}

void ClockEventEngine::State::Fire(intptr_t id) {
  Delayed d;  // its timer (fired already) is released after the lock
  base::MutexLock lock(mu);
  auto it = delayed.find(id);
  if (it == delayed.end()) return;  // cancelled as it fell due
  d = std::move(it->second);
  delayed.erase(it);
  EnqueueLocked(std::move(d.task));
}

EventEngine::TaskHandle ClockEventEngine::State::After(Duration when, Task task) {
  base::MutexLock lock(mu);
  if (stopping) return TaskHandle{{0, 0}};
  const intptr_t id = nextID++;
  Delayed& d = delayed[id];
  d.task = std::move(task);
  std::weak_ptr<State> self = weak_from_this();
  // The clock's AfterFunc never calls back on the caller's thread, so the
  // callback cannot find `mu` held by this very thread.
  d.timer = clock.AfterFunc(std::chrono::duration_cast<base::Duration>(when), [self, id] {
    if (auto s = self.lock()) s->Fire(id);
  });
  return TaskHandle{{id, Tag()}};
}

bool ClockEventEngine::State::Cancel(TaskHandle handle) {
  if (handle.keys[1] != Tag()) return false;
  Delayed d;
  {
    base::MutexLock lock(mu);
    auto it = delayed.find(handle.keys[0]);
    if (it == delayed.end()) return false;  // ran, is running, or was cancelled
    d = std::move(it->second);
    delayed.erase(it);
    // A timer that fired meanwhile finds its entry gone and does nothing.
    if (d.timer) d.timer->Stop();
  }
  return true;  // `d` (the task) is destroyed here, without the lock
}

void ClockEventEngine::State::Stop() {
  std::deque<Task> dropped;
  std::vector<Delayed> pending;
  {
    base::MutexLock lock(mu);
    stopping = true;
    dropped.swap(queue);
    for (auto& [id, d] : delayed) {
      if (d.timer) d.timer->Stop();
      pending.push_back(std::move(d));
    }
    delayed.clear();
    work.SignalAll();
  }
  dropped.clear();
  pending.clear();
  // A worker that destroys the engine (the runtime drops its last reference
  // from a closure) cannot wait for itself; the others leave on their own.
  // Either way the state lives on until the last of them has left.
  if (t_worker_of == this) return;
  base::MutexLock lock(mu);
  while (workers != 0) left.Wait(mu);
}

ClockEventEngine::ClockEventEngine(base::Clock& clock, EventEngineOptions options)
    : state_(std::make_shared<State>(clock, std::move(options))) {}

ClockEventEngine::~ClockEventEngine() { state_->Stop(); }

absl::StatusOr<std::unique_ptr<EventEngine::Listener>> ClockEventEngine::CreateListener(
    Listener::AcceptCallback, absl::AnyInvocable<void(absl::Status)>, const EndpointConfig&,
    std::unique_ptr<MemoryAllocatorFactory>) {
  return Refused();
}

EventEngine::ConnectionHandle ClockEventEngine::Connect(OnConnectCallback on_connect, const ResolvedAddress&,
                                                        const EndpointConfig&, MemoryAllocator, Duration) {
  // The callback runs exactly once, and never on the caller's thread.
  state_->Enqueue([cb = std::move(on_connect)]() mutable { cb(Refused()); });
  return ConnectionHandle{{0, 0}};
}

bool ClockEventEngine::CancelConnect(ConnectionHandle) { return false; }

bool ClockEventEngine::IsWorkerThread() { return t_worker_of == state_.get(); }

namespace {

// Lookups fail with UNIMPLEMENTED through their callbacks.
class RefusingResolver final : public EventEngine::DNSResolver {
 public:
  explicit RefusingResolver(std::weak_ptr<ClockEventEngine::State> state) : state_(std::move(state)) {}

  LookupTaskHandle LookupHostname(LookupHostnameCallback on_resolve, absl::string_view, absl::string_view,
                                  EventEngine::Duration) override {
    return refuse(std::move(on_resolve));
  }
  LookupTaskHandle LookupSRV(LookupSRVCallback on_resolve, absl::string_view, EventEngine::Duration) override {
    return refuse(std::move(on_resolve));
  }
  LookupTaskHandle LookupTXT(LookupTXTCallback on_resolve, absl::string_view, EventEngine::Duration) override {
    return refuse(std::move(on_resolve));
  }
  bool CancelLookup(LookupTaskHandle) override { return false; }

 private:
  template <typename Callback>
  LookupTaskHandle refuse(Callback cb) {
    if (auto s = state_.lock()) s->Enqueue([cb = std::move(cb)]() mutable { cb(Refused()); });
    return LookupTaskHandle{{0, 0}};
  }

  std::weak_ptr<ClockEventEngine::State> state_;
};

}  // namespace

std::unique_ptr<EventEngine::DNSResolver> ClockEventEngine::GetDNSResolver(const DNSResolver::ResolverOptions&) {
  return std::make_unique<RefusingResolver>(state_);
}

void ClockEventEngine::Run(Closure* closure) {
  state_->Enqueue([closure] { closure->Run(); });
}

void ClockEventEngine::Run(absl::AnyInvocable<void()> closure) { state_->Enqueue(std::move(closure)); }

EventEngine::TaskHandle ClockEventEngine::RunAfter(Duration when, Closure* closure) {
  return state_->After(when, [closure] { closure->Run(); });
}

EventEngine::TaskHandle ClockEventEngine::RunAfter(Duration when, absl::AnyInvocable<void()> closure) {
  return state_->After(when, std::move(closure));
}

bool ClockEventEngine::Cancel(TaskHandle handle) { return state_->Cancel(handle); }

size_t ClockEventEngine::Workers() const {
  return state_->Workers();
}

}  // namespace varnok::grpcclient
