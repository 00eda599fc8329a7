// The trace exporter: sends exported trace lines (Client::StartTrace) without
// making the caller wait for their calls.
//
// Each line is one SendTrace call, started here and then served by the
// trace thread, which reads the reply stream away and takes its status: a
// control plane that holds the replies open costs a slot until the call's
// deadline, never the caller's time. At most `CallsInFlight` calls run at
// once, and one per trace: a trace's next line starts when its last call
// has ended, because calls that run at once may be handled in any order by
// the server. The others wait, at most `LinesWaiting` of them, and start in
// the order they came.
//
// Owner: the session client, one exporter per client. Threads: `Queue` from
// any thread; `Stop` once, from the client's destructor. Threads owned: the
// trace thread, a task of the client's group started with the first call,
// which ends once Stop has shut its completion queue down (the group joins
// it). The lifetime context's end drops the waiting lines and, through each
// call's registration, cancels the running ones.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"

namespace grpc {
class CompletionQueue;
}

namespace varnok::grpcclient {

class Conn;

class TraceExporter {
 public:
  struct Limits {
    size_t CallsInFlight = 16;
    size_t LinesWaiting = 4096;
    // Each call's time limit.
    long CallTimeoutSec = 300;
  };
  // `service` names the connection to start a call on (none: the line is
  // dropped); it may be called with the exporter's lock held, so it must
  // not call back into the exporter. `tasks` runs the trace thread and must
  // outlive the exporter.
  TraceExporter(Limits limits, base::ContextPtr lifetime, base::TaskGroup& tasks,
                std::function<std::shared_ptr<Conn>()> service);
  ~TraceExporter();
  TraceExporter(const TraceExporter&) = delete;
  TraceExporter& operator=(const TraceExporter&) = delete;

  // Starts a call for `line` of trace `trace_id`, or queues the line.
  // Errors: a full waiting list, the lifetime context having ended, or the
  // trace thread failing to start.
  base::Error Queue(std::string trace_id, std::string line) VARNOK_EXCLUDES(mu_);
  // Cancels every call and waits until they are over; later lines are
  // refused.
  void Stop() VARNOK_EXCLUDES(mu_);

  struct Call;

 private:
  struct WaitingLine {
    std::string trace_id, line;
  };

  // Starts a call for `line`; a line whose connection was closed meanwhile
  // is dropped (logged at debug). An error when the trace thread cannot be
  // started (the line is then dropped).
  base::Error StartLocked(std::string trace_id, std::string line) VARNOK_REQUIRES(mu_);
  // Starts the waiting lines that may start now.
  void StartWaitingLocked() VARNOK_REQUIRES(mu_);
  // The trace thread: moves each call from step to step until it is over.
  void Serve(grpc::CompletionQueue& cq) VARNOK_EXCLUDES(mu_);
  void End(Call* call) VARNOK_EXCLUDES(mu_);

  const Limits limits_;
  const base::ContextPtr lifetime_;
  base::TaskGroup& tasks_;
  const std::function<std::shared_ptr<Conn>()> service_;

  base::Mutex mu_;
  base::CondVar idle_;  // running_ became empty
  std::deque<WaitingLine> waiting_ VARNOK_GUARDED_BY(mu_);
  std::map<std::string, size_t> waiting_per_trace_ VARNOK_GUARDED_BY(mu_);
  std::set<std::string> busy_ VARNOK_GUARDED_BY(mu_);  // traces with a call running
  std::set<Call*> running_ VARNOK_GUARDED_BY(mu_);
  bool stopped_ VARNOK_GUARDED_BY(mu_) = false;
  // With a task serving it, from the first started call on.
  std::unique_ptr<grpc::CompletionQueue> cq_ VARNOK_GUARDED_BY(mu_);
  base::CancelRegistration stop_;
};

}  // namespace varnok::grpcclient
