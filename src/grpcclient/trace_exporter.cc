#include "grpcclient/trace_exporter.h"

#include <grpcpp/grpcpp.h>

#include "base/log.h"
#include "grpcclient/conn.h"
#include "tamrikgrpc.grpc.pb.h"

namespace varnok::grpcclient {

using base::Error;

// One exported trace line's call, owned by the trace thread once started.
// The completion-queue tag is the call itself; `step` says which operation
// completed.
struct TraceExporter::Call {
  std::string trace_id;
  grpc::ClientContext cctx;
  std::unique_ptr<CallScope> scope;  // released before cctx
  std::unique_ptr<grpc::ClientAsyncReaderInterface<Chunk>> reader;
  Chunk chunk;
  grpc::Status status;
  enum Step { kStarting, kReading, kFinishing } step = kStarting;
};

TraceExporter::TraceExporter(Limits limits, base::ContextPtr lifetime, base::TaskGroup& tasks,
                             std::function<std::shared_ptr<Conn>()> service)
    : limits_(limits), lifetime_(std::move(lifetime)), tasks_(tasks), service_(std::move(service)) {
  // The lines still waiting go with the lifetime; the running calls end
  // through their own registrations.
  stop_ = lifetime_->OnCancel([this] {
    base::MutexLock lock(mu_);
    stopped_ = true;
    waiting_.clear();
    waiting_per_trace_.clear();
  });
}

TraceExporter::~TraceExporter() = default;

Error TraceExporter::Queue(std::string trace_id, std::string line) {
  base::MutexLock lock(mu_);
  if (stopped_) return base::Errorf("failed to send trace: {}", lifetime_->Err());
  if (running_.size() < limits_.CallsInFlight && busy_.count(trace_id) == 0 &&
      waiting_per_trace_.count(trace_id) == 0) {
    if (Error err = StartLocked(std::move(trace_id), std::move(line))) {
      return base::Errorf("failed to send trace: {}", err);
    }
    return {};
  }
  if (waiting_.size() >= limits_.LinesWaiting) {
    return base::Errorf("failed to send trace: {} lines are waiting already", waiting_.size());
  }
  ++waiting_per_trace_[trace_id];
  waiting_.push_back(WaitingLine{std::move(trace_id), std::move(line)});
  return {};
}

void TraceExporter::StartWaitingLocked() {
  // The first waiting line of each trace is the oldest; a trace met again
  // further on is busy by then and keeps its order.
  for (auto it = waiting_.begin(); it != waiting_.end() && running_.size() < limits_.CallsInFlight;) {
    if (busy_.count(it->trace_id) > 0) {
      ++it;
      continue;
    }
    auto count = waiting_per_trace_.find(it->trace_id);
    if (--count->second == 0) waiting_per_trace_.erase(count);
    WaitingLine next = std::move(*it);
    it = waiting_.erase(it);
    // The trace thread runs (this is called on it), so nothing fails here.
    (void)StartLocked(std::move(next.trace_id), std::move(next.line));
  }
}

Error TraceExporter::StartLocked(std::string trace_id, std::string line) {
  auto conn = service_();
  if (!conn) return {};  // StartTrace checked; kept for the waiting lines
  auto call = std::make_unique<Call>();
  call->trace_id = trace_id;
  call->cctx.set_deadline(DeadlineIn(limits_.CallTimeoutSec));
  call->scope = std::make_unique<CallScope>(conn, &call->cctx, lifetime_);
  if (!call->scope->ok()) {
    log::Debug().Err(ClosingError()).Msg("failed to send trace");
    return {};
  }
  if (!cq_) {
    auto cq = std::make_unique<grpc::CompletionQueue>();
    grpc::CompletionQueue* served = cq.get();
    if (Error err = tasks_.Spawn([this, served] { Serve(*served); })) {
      // Never used: shut down and drained at once.
      cq->Shutdown();
      void* tag = nullptr;
      bool ok = false;
      while (cq->Next(&tag, &ok)) {
      }
      return err;
    }
    cq_ = std::move(cq);
  }
  TraceData req;
  req.set_rawlog(std::move(line));
  call->reader = conn->stub().PrepareAsyncSendTrace(&call->cctx, req, cq_.get());
  Call* raw = call.release();
  running_.insert(raw);
  busy_.insert(std::move(trace_id));
  raw->reader->StartCall(raw);
  return {};
}

void TraceExporter::Serve(grpc::CompletionQueue& cq) {
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
    auto* call = static_cast<Call*>(tag);
    switch (call->step) {
      case Call::kStarting:
      case Call::kReading:
        if (ok) {
          // The replies mean nothing to the agent; they are read only so
          // that the call can end.
          call->step = Call::kReading;
          call->reader->Read(&call->chunk, call);
        } else {
          call->step = Call::kFinishing;
          call->reader->Finish(&call->status, call);
        }
        break;
      case Call::kFinishing:
        End(call);
        break;
    }
  }
}

void TraceExporter::End(Call* call) {
  if (Error err = FromStatus(call->status)) log::Debug().Err(err).Msg("trace call ended");
  base::MutexLock lock(mu_);
  running_.erase(call);
  busy_.erase(call->trace_id);
  delete call;
  if (!stopped_) StartWaitingLocked();
  if (running_.empty()) idle_.SignalAll();
}

void TraceExporter::Stop() {
  stop_.Reset();
  base::MutexLock lock(mu_);
  stopped_ = true;
  waiting_.clear();
  waiting_per_trace_.clear();
  for (Call* call : running_) call->cctx.TryCancel();
  // Cancelled calls complete their operations at once.
  while (!running_.empty()) idle_.Wait(mu_);
  // The trace thread ends once the queue is drained; the group joins it.
  if (cq_) cq_->Shutdown();
}

}  // namespace varnok::grpcclient
