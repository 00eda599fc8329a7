// The control plane's insides, shared by its files: the state every call
// reads and changes (ControlPlane::Impl: the model, the injected faults,
// the sessions and the records, behind one lock) and the two reactors that
// the public methods reach into (push streams, held trace calls).
//
// controlplane.cc holds the lifecycle, the model and the records,
// knobs.cc the fault knobs, reactors.cc the services and the reactors that
// only the server creates. Internal to tools/controlplane.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <grpc/compression.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "controlplane/certs.h"
#include "controlplane/controlplane.h"
#include "controlplane/desired_state.h"
#include "tamrikgrpc.grpc.pb.h"

// Not in the public headers: the compression algorithm of the messages a
// call received, which is how the server learns whether requests came
// gzip-compressed (the runtime consumes the "grpc-encoding" header).
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);

namespace varnok::controlplane {

using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;

inline std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::optional<std::string> MetadataValue(const std::multimap<grpc::string_ref, grpc::string_ref>& md,
                                         const std::string& key) {
  auto it = md.find(key);
  if (it == md.end()) return std::nullopt;
  return std::string(it->second.data(), it->second.size());
}

class PushReactor;
class TraceReactor;

struct ControlPlane::Impl {
  Options opts;
  TLSFiles tls;
  int port = 0;

  mutable std::mutex mu;
  std::vector<ControlPlane::SentChunk> sent;  // guarded by mu
  mutable std::condition_variable cv;  // push stream count changes

  // Model.
  // Shared, so that a call streams the model's bytes without copying them.
  using Blob = std::shared_ptr<const std::string>;
  std::map<uint64_t, Blob> manifests, commitlogs, artifacts, contents;
  // Derived from the desired state; replaced whole by LoadState.
  std::shared_ptr<const DerivedState> state;
  std::vector<std::string> feedback_reply, trace_reply;

  // Faults.
  struct Failure {
    int n = 0;
    int code = 0;
    std::string message;
  };
  std::map<std::string, Failure> fail_next;
  std::map<uint64_t, int> fail_artifact;
  std::map<uint64_t, int> shorten_content;
  std::shared_ptr<ChunkHook> chunk_hook;
  size_t cut_after = 0;
  std::chrono::milliseconds chunk_pause{0};
  FactsReply facts_reply = FactsReply::kReply;
  std::shared_ptr<std::function<void(const std::string&)>> call_hook;

  // Sessions: pending challenge → public key; issued identifiers.
  std::map<std::string, std::string> pending_challenges;
  std::set<std::string> session_set;
  std::vector<std::string> sessions;

  // Records.
  std::vector<CallRecord> calls;
  std::vector<Enrolment> enrolments;
  std::vector<std::map<int, std::string>> facts;
  std::vector<std::string> traces;
  std::vector<uint64_t> feedback;
  int finalizations = 0;

  std::set<PushReactor*> push_streams;
  size_t pushes_opened = 0;
  std::set<TraceReactor*> trace_calls;
  std::set<std::string> stalled;
  std::deque<std::string> next_sessions;

  std::unique_ptr<grpc::Service> service;
  std::unique_ptr<grpc::CallbackGenericService> generic;
  std::unique_ptr<grpc::Server> server;
  bool shut_down = false;

  // Records the call, runs the call hook and applies injected failures and
  // the session check. A non-OK result ends the call with that status.
  Status Begin(grpc::ServerContextBase* ctx, const std::string& method, bool session_bound) {
    const auto& md = ctx->client_metadata();
    std::shared_ptr<std::function<void(const std::string&)>> hook;
    {
      std::lock_guard lock(mu);
      CallRecord rec;
      rec.method = method;
      rec.sessionid = MetadataValue(md, "sessionid");
      grpc_compression_algorithm alg = grpc_call_test_only_get_compression_algorithm(ctx->c_call());
      const char* name = nullptr;
      if (alg != GRPC_COMPRESS_NONE && grpc_compression_algorithm_name(alg, &name) != 0) rec.request_encoding = name;
      calls.push_back(rec);
      hook = call_hook;
    }
    if (hook && *hook) (*hook)(method);
    Stall(ctx, method);
    std::lock_guard lock(mu);
    auto it = fail_next.find(method);
    if (it != fail_next.end() && it->second.n > 0) {
      --it->second.n;
      return Status(static_cast<StatusCode>(it->second.code), it->second.message);
    }
    if (session_bound && opts.require_session) {
      auto sid = MetadataValue(md, "sessionid");
      if (!sid || session_set.count(*sid) == 0) return Status(StatusCode::UNAUTHENTICATED, "invalid session");
    }
    return Status::OK;
  }

  // Holds a call of a stalled method until its caller cancels it, the stall
  // is lifted or the server shuts down. The synchronous API tells of a
  // cancellation only when asked, so it is asked every 50 ms.
  void Stall(grpc::ServerContextBase* ctx, const std::string& method) {
    std::unique_lock lock(mu);
    while (stalled.count(method) > 0 && !shut_down && !ctx->IsCancelled()) {
      cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  void Compress(grpc::ServerContextBase* ctx) const {
    if (opts.gzip_responses) ctx->set_compression_algorithm(GRPC_COMPRESS_GZIP);
  }

  // The payload from the model, else from the desired state, else from
  // `data_dir/<sub>/<name>`.
  Blob Lookup(const std::map<uint64_t, Blob>& model, const char* sub, uint64_t key, const char* suffix) {
    {
      std::lock_guard lock(mu);
      auto it = model.find(key);
      if (it != model.end()) return it->second;
      if (state) {
        const std::map<uint64_t, Blob>& derived = &model == &manifests    ? state->manifests
                                                  : &model == &commitlogs ? state->commitlogs
                                                  : &model == &artifacts  ? state->artifacts
                                                                          : state->contents;
        auto d = derived.find(key);
        if (d != derived.end()) return d->second;
      }
    }
    if (opts.data_dir.empty()) return nullptr;
    auto data = ReadWholeFile(fmt::format("{}/{}/{}{}", opts.data_dir, sub, key, suffix));
    return data ? std::make_shared<const std::string>(std::move(*data)) : nullptr;
  }

  Status FailArtifactIfAsked(uint64_t id) {
    std::lock_guard lock(mu);
    auto it = fail_artifact.find(id);
    if (it != fail_artifact.end() && it->second > 0) {
      --it->second;
      return Status(StatusCode::UNAVAILABLE, fmt::format("artifact {} temporarily unavailable", id));
    }
    return Status::OK;
  }

  // Whether this content stream of `id` is to end early (and OK).
  bool ShortenIfAsked(uint64_t id) {
    std::lock_guard lock(mu);
    auto it = shorten_content.find(id);
    if (it == shorten_content.end() || it->second <= 0) return false;
    --it->second;
    return true;
  }

  // Streams `payload` in chunks, with the configured faults.
  Status ServeChunks(ServerContext* ctx, grpc::ServerWriter<Chunk>* writer, const std::string& method,
                     const std::string& payload) {
    size_t chunk_size, cut;
    std::chrono::milliseconds pause;
    std::shared_ptr<ChunkHook> hook;
    {
      std::lock_guard lock(mu);
      chunk_size = std::max<size_t>(1, opts.chunk_size);
      cut = cut_after;
      pause = chunk_pause;
      hook = chunk_hook;
    }
    Compress(ctx);
    size_t off = 0;
    for (size_t index = 0;; ++index) {
      if (index > 0 && pause.count() > 0 && off < payload.size()) std::this_thread::sleep_for(pause);
      if (hook && *hook && !(*hook)(method, index)) return Status(StatusCode::UNAVAILABLE, "stream cut");
      if (off >= payload.size()) return Status::OK;
      size_t n = std::min(chunk_size, payload.size() - off);
      bool cutting = cut > 0 && off + n >= cut && cut < payload.size();
      if (cutting) n = cut > off ? cut - off : 0;
      if (n > 0) {
        Chunk chunk;
        chunk.set_byteschunk(payload.data() + off, n);
        if (!writer->Write(chunk)) return Status(StatusCode::CANCELLED, "client went away");
        {
          // Sent: the transport took the whole chunk, which its flow
          // control lets it do only as far as the peer's windows allow.
          std::lock_guard lock(mu);
          sent.push_back({std::chrono::steady_clock::now(), method, n});
        }
        off += n;
      }
      if (cutting) return Status(StatusCode::UNAVAILABLE, "stream cut");
    }
  }

  Status ServeList(grpc::ServerWriter<Chunk>* writer, const std::vector<std::string>& chunks) {
    for (const auto& c : chunks) {
      Chunk chunk;
      chunk.set_byteschunk(c);
      if (!writer->Write(chunk)) return Status(StatusCode::CANCELLED, "client went away");
    }
    return Status::OK;
  }

  void AddPush(PushReactor* r);
  void RemovePush(PushReactor* r) {
    std::lock_guard lock(mu);
    push_streams.erase(r);
    cv.notify_all();
  }
};

// One open push stream, served through the generic API so that any bytes
// can be sent as a message. Messages are queued and written one at a time;
// StartWrite and Finish are called without holding the stream's lock.
class PushReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit PushReactor(ControlPlane::Impl* impl) : impl_(impl) {}

  void Enqueue(const PushNotification& n) { EnqueueBytes(n.SerializeAsString()); }
  void EnqueueBytes(std::string bytes) {
    std::unique_lock lock(mu_);
    if (closing_ || finished_) return;
    queue_.push_back(std::move(bytes));
    Pump(lock);
  }
  void Close() {
    std::unique_lock lock(mu_);
    closing_ = true;
    Pump(lock);
  }

  void OnWriteDone(bool ok) override {
    std::unique_lock lock(mu_);
    writing_ = false;
    if (!ok) {
      EndLocked(lock, Status(StatusCode::CANCELLED, "write failed"));
      return;
    }
    Pump(lock);
  }
  void OnCancel() override {
    std::unique_lock lock(mu_);
    EndLocked(lock, Status::CANCELLED);
  }
  void OnDone() override {
    impl_->RemovePush(this);
    delete this;
  }

 private:
  // Starts the next write, or finishes a closing stream once drained.
  void Pump(std::unique_lock<std::mutex>& lock) {
    if (writing_ || finished_) return;
    if (!queue_.empty()) {
      grpc::Slice slice(queue_.front());
      current_ = grpc::ByteBuffer(&slice, 1);
      queue_.pop_front();
      writing_ = true;
      lock.unlock();
      StartWrite(&current_);
      return;
    }
    if (closing_) EndLocked(lock, Status::OK);
  }
  void EndLocked(std::unique_lock<std::mutex>& lock, Status status) {
    if (finished_) return;
    finished_ = true;
    lock.unlock();
    Finish(status);
  }

  ControlPlane::Impl* impl_;
  std::mutex mu_;
  std::deque<std::string> queue_;
  grpc::ByteBuffer current_;
  bool writing_ = false;
  bool closing_ = false;
  bool finished_ = false;
};

inline void ControlPlane::Impl::AddPush(PushReactor* r) {
  std::lock_guard lock(mu);
  const size_t n = pushes_opened++;
  if (n < opts.push_raw_first.size()) r->EnqueueBytes(opts.push_raw_first[n]);
  push_streams.insert(r);
  cv.notify_all();
}

// One SendTrace call: the reply chunks, then OK; or, while traces are held,
// nothing until the caller cancels or ReleaseTraces ends it.
class TraceReactor final : public grpc::ServerWriteReactor<Chunk> {
 public:
  TraceReactor(ControlPlane::Impl* impl, std::vector<std::string> reply, bool hold)
      : impl_(impl), reply_(std::move(reply)), hold_(hold) {}

  void Start() {
    std::unique_lock lock(mu_);
    Next(lock);
  }
  void Release() {
    std::unique_lock lock(mu_);
    hold_ = false;
    Next(lock);
  }

  void OnWriteDone(bool ok) override {
    std::unique_lock lock(mu_);
    writing_ = false;
    if (!ok) {
      EndLocked(lock, Status(StatusCode::CANCELLED, "client went away"));
      return;
    }
    Next(lock);
  }
  void OnCancel() override {
    std::unique_lock lock(mu_);
    EndLocked(lock, Status::CANCELLED);
  }
  void OnDone() override {
    {
      std::lock_guard lock(impl_->mu);
      impl_->trace_calls.erase(this);
    }
    delete this;
  }

 private:
  void Next(std::unique_lock<std::mutex>& lock) {
    if (writing_ || finished_ || hold_) return;
    if (next_ < reply_.size()) {
      current_.set_byteschunk(reply_[next_++]);
      writing_ = true;
      lock.unlock();
      StartWrite(&current_);
      return;
    }
    EndLocked(lock, Status::OK);
  }
  void EndLocked(std::unique_lock<std::mutex>& lock, Status status) {
    if (finished_) return;
    finished_ = true;
    lock.unlock();
    Finish(status);
  }

  ControlPlane::Impl* impl_;
  std::mutex mu_;
  std::vector<std::string> reply_;
  size_t next_ = 0;
  Chunk current_;
  bool hold_;
  bool writing_ = false;
  bool finished_ = false;
};

}  // namespace varnok::controlplane
