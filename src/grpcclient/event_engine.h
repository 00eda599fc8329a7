// The gRPC runtime's event engine, on the agent's own clock and threads.
//
// gRPC 1.51 creates a default event engine with the first channel: a pool
// of three threads and a timer thread ("timer_manager") that re-checks its
// timer list at least once a second for the life of the process, whether a
// timer is pending or not. On an idle agent that thread alone wakes sixty
// times a minute. The client side of this runtime version runs its
// connections, name resolution and timers on its older I/O manager; of the
// event engine it asks only that closures run, now or after a delay.
// `ClockEventEngine` does that and no more:
//   - Run: the closure runs on a worker thread. Workers are started when
//     work finds none idle (tasks of a base::TaskGroup, with the process's
//     small stacks) and leave after `IdleWorkerExit` without work, so an
//     engine that is not used holds no thread at all.
//   - RunAfter: a timer of the injected clock (one shared timer thread that
//     sleeps until the next due time) hands the closure to a worker;
//     `Cancel` stops it, and is true exactly when the closure will not run.
//   - Listening, connecting and DNS lookups are refused with UNIMPLEMENTED
//     (connects and lookups through their callbacks, run on a worker): the
//     client's transport does not ask the event engine for them.
//
// Threads: every method may be called from any thread, from inside a
// closure too, the destructor included: the runtime drops its last
// reference to the engine from a closure on one of the engine's own workers
// when its last channel goes. The destructor drops the closures that have
// not run (an engine is destroyed only once nothing depends on it) and waits
// until the workers have left; run on a worker, it waits for none, and that
// worker leaves as its closure returns. Workers are never joined: each holds
// the engine's state until it has left, and the last one frees it.
//
// Errors: a worker that cannot be started (the thread limit, a full 32-bit
// address space) is logged; its closure waits for the next worker, which
// the next closure run tries to start.
#pragma once

#include <cstddef>
#include <memory>

#include <grpc/event_engine/event_engine.h>

#include "base/clock.h"
#include "base/task.h"

namespace varnok::grpcclient {

struct EventEngineOptions {
  // How long a worker waits for work before it leaves (real time).
  base::Duration IdleWorkerExit = base::Seconds(30);
  // Creates the workers' threads (empty: base::StartThread).
  base::ThreadStarter Starter;
};

class ClockEventEngine final : public grpc_event_engine::experimental::EventEngine {
 public:
  // `clock` times RunAfter; it must outlive the engine.
  explicit ClockEventEngine(base::Clock& clock, EventEngineOptions options = {});
  ~ClockEventEngine() override;

  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
      Listener::AcceptCallback on_accept, absl::AnyInvocable<void(absl::Status)> on_shutdown,
      const grpc_event_engine::experimental::EndpointConfig& config,
      std::unique_ptr<grpc_event_engine::experimental::MemoryAllocatorFactory> memory_allocator_factory) override;
  ConnectionHandle Connect(OnConnectCallback on_connect, const ResolvedAddress& addr,
                           const grpc_event_engine::experimental::EndpointConfig& args,
                           grpc_event_engine::experimental::MemoryAllocator memory_allocator,
                           Duration timeout) override;
  bool CancelConnect(ConnectionHandle handle) override;
  bool IsWorkerThread() override;
  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions& options) override;
  void Run(Closure* closure) override;
  void Run(absl::AnyInvocable<void()> closure) override;
  TaskHandle RunAfter(Duration when, Closure* closure) override;
  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override;
  bool Cancel(TaskHandle handle) override;

  // Workers alive now, busy or idle.
  size_t Workers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace varnok::grpcclient
