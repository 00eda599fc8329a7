#include "controlplane/controlplane.h"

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
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "controlplane/certs.h"
#include "controlplane/desired_state.h"
#include "tamrikgrpc.grpc.pb.h"

// Not in the public headers: the compression algorithm of the messages a
// call received, which is how the server learns whether requests came
// gzip-compressed (the runtime consumes the "grpc-encoding" header).
grpc_compression_algorithm grpc_call_test_only_get_compression_algorithm(grpc_call* call);

namespace varnok::controlplane {
namespace {

using grpc::ServerContext;
using grpc::Status;
using grpc::StatusCode;

std::string Hex(const unsigned char* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// True when `signature` is a valid Ed25519 signature of `message` by the
// key whose SubjectPublicKeyInfo DER is `public_key`.
bool VerifyEd25519(const std::string& public_key, const std::string& message, const std::string& signature) {
  const auto* p = reinterpret_cast<const unsigned char*>(public_key.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(public_key.size()));
  if (key == nullptr) return false;
  bool ok = false;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(md);
  }
  EVP_PKEY_free(key);
  return ok;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<std::string> MetadataValue(const std::multimap<grpc::string_ref, grpc::string_ref>& md,
                                         const std::string& key) {
  auto it = md.find(key);
  if (it == md.end()) return std::nullopt;
  return std::string(it->second.data(), it->second.size());
}

}  // namespace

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

void ControlPlane::Impl::AddPush(PushReactor* r) {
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

namespace {

// EdgeNodeFacts is served through the generic API so that the server can end
// the stream without a reply, which the typed API cannot express.
class FactsReactor final : public grpc::ServerGenericBidiReactor {
 public:
  FactsReactor(ControlPlane::Impl* impl, grpc::GenericCallbackServerContext* ctx) : impl_(impl), ctx_(ctx) {
    Status st = impl_->Begin(ctx, "EdgeNodeFacts", true);
    if (!st.ok()) {
      Finish(st);
      return;
    }
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      std::vector<grpc::Slice> slices;
      std::string bytes;
      if (in_.Dump(&slices).ok()) {
        for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
      }
      Fact fact;
      if (fact.ParseFromString(bytes)) received_[static_cast<int>(fact.type())] = fact.value();
      StartRead(&in_);
      return;
    }
    FactsReply reply;
    {
      std::lock_guard lock(impl_->mu);
      if (!ctx_->IsCancelled()) impl_->facts.push_back(received_);
      reply = impl_->facts_reply;
    }
    switch (reply) {
      case FactsReply::kReply: {
        std::string empty;
        grpc::Slice slice(empty);
        out_ = grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&out_, grpc::WriteOptions(), Status::OK);
        break;
      }
      case FactsReply::kNoReply:
        Finish(Status::OK);
        break;
      case FactsReply::kError:
        Finish(Status(StatusCode::INTERNAL, "facts rejected"));
        break;
    }
  }

  void OnDone() override { delete this; }

 private:
  ControlPlane::Impl* impl_;
  grpc::GenericCallbackServerContext* ctx_;
  grpc::ByteBuffer in_, out_;
  std::map<int, std::string> received_;
};

class UnimplementedReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UnimplementedReactor() { Finish(Status(StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

class GenericService final : public grpc::CallbackGenericService {
 public:
  explicit GenericService(ControlPlane::Impl* impl) : impl_(impl) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    if (ctx->method() == "/Tamrik/EdgeNodeFacts") return new FactsReactor(impl_, ctx);
    if (ctx->method() == "/Tamrik/EdgeNodePush") return Push(ctx);
    return new UnimplementedReactor();
  }

 private:
  grpc::ServerGenericBidiReactor* Push(grpc::GenericCallbackServerContext* ctx) {
    auto* reactor = new PushReactor(impl_);
    Status st = impl_->Begin(ctx, "EdgeNodePush", true);
    if (!st.ok()) {
      // Never registered, so Push() cannot reach it; OnDone's removal is a no-op.
      reactor->Finish(st);
      return reactor;
    }
    impl_->Compress(ctx);
    impl_->AddPush(reactor);
    return reactor;
  }

  ControlPlane::Impl* impl_;
};

using ServiceBase = Tamrik::WithCallbackMethod_SendTrace<
    Tamrik::WithGenericMethod_EdgeNodePush<Tamrik::WithGenericMethod_EdgeNodeFacts<Tamrik::Service>>>;

class Service final : public ServiceBase {
 public:
  explicit Service(ControlPlane::Impl* impl) : impl_(impl) {}

  Status EdgeNodeSubscribe(ServerContext* ctx, const AnnouncementRequest* req, AnnouncementResponse* resp) override {
    if (Status st = impl_->Begin(ctx, "EdgeNodeSubscribe", false); !st.ok()) return st;
    if (req->edgenodetoken().empty()) return Status(StatusCode::UNAUTHENTICATED, "invalid token");
    if (req->edgenodepublickey().empty()) return Status(StatusCode::INVALID_ARGUMENT, "missing public key");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(req->edgenodepublickey().data()), req->edgenodepublickey().size(),
           digest);
    Enrolment e;
    e.token = req->edgenodetoken();
    e.public_key = req->edgenodepublickey();
    e.enroll_name = req->enrollname();
    e.group_names.assign(req->groupnames().begin(), req->groupnames().end());
    e.hash_id = Hex(digest, 16);
    resp->set_hashid(e.hash_id);
    std::lock_guard lock(impl_->mu);
    impl_->enrolments.push_back(std::move(e));
    return Status::OK;
  }

  Status EdgeNodeGetChallenge(ServerContext* ctx, const ChallengeRequest* req, ChallengeGenerated* resp) override {
    if (Status st = impl_->Begin(ctx, "EdgeNodeGetChallenge", false); !st.ok()) return st;
    if (req->edgenodepublickey().empty()) return Status(StatusCode::INVALID_ARGUMENT, "missing public key");
    if (impl_->opts.known_nodes_only) {
      std::lock_guard lock(impl_->mu);
      const bool known = std::any_of(impl_->enrolments.begin(), impl_->enrolments.end(),
                                     [&](const Enrolment& e) { return e.public_key == req->edgenodepublickey(); });
      if (!known) return Status(StatusCode::NOT_FOUND, "unknown node");
    }
    std::string challenge = RandomBytes(32);
    resp->set_challenge(challenge);
    std::lock_guard lock(impl_->mu);
    impl_->pending_challenges[challenge] = req->edgenodepublickey();
    return Status::OK;
  }

  Status EdgeNodeSolveChallenge(ServerContext* ctx, const ChallengeSolution* req, ChallengeResponse* resp) override {
    if (Status st = impl_->Begin(ctx, "EdgeNodeSolveChallenge", false); !st.ok()) return st;
    std::string key;
    {
      std::lock_guard lock(impl_->mu);
      auto it = impl_->pending_challenges.find(req->challenge());
      if (it == impl_->pending_challenges.end()) return Status(StatusCode::UNAUTHENTICATED, "unknown challenge");
      key = it->second;
    }
    if (!VerifyEd25519(key, req->challenge(), req->challengesignature())) {
      return Status(StatusCode::UNAUTHENTICATED, "challenge solution rejected");
    }
    unsigned char raw[16];
    RAND_bytes(raw, sizeof raw);
    std::string sid = Hex(raw, sizeof raw);
    std::lock_guard lock(impl_->mu);
    if (!impl_->next_sessions.empty()) {
      sid = std::move(impl_->next_sessions.front());
      impl_->next_sessions.pop_front();
    }
    resp->set_sessionid(sid);
    impl_->pending_challenges.erase(req->challenge());
    impl_->session_set.insert(sid);
    impl_->sessions.push_back(sid);
    return Status::OK;
  }

  Status EdgeNodeFetchBuilderPublicKey(ServerContext* ctx, const Empty*, BuilderPublicKeyResponse*) override {
    return impl_->Begin(ctx, "EdgeNodeFetchBuilderPublicKey", true);
  }

  Status EdgeNodeFetchManifest(ServerContext* ctx, const ManifestRequest* req,
                               grpc::ServerWriter<Chunk>* writer) override {
    const std::string method = "EdgeNodeFetchManifest";
    if (Status st = impl_->Begin(ctx, method, true); !st.ok()) return st;
    auto doc = impl_->Lookup(impl_->manifests, "manifests", req->manifestversion(), ".json");
    if (!doc) return Status(StatusCode::NOT_FOUND, fmt::format("manifest version {} not found", req->manifestversion()));
    return impl_->ServeChunks(ctx, writer, method, *doc);
  }

  Status EdgeNodeFetchManifestCommitLog(ServerContext* ctx, const ManifestCurrentVersion* req,
                                        grpc::ServerWriter<Chunk>* writer) override {
    const std::string method = "EdgeNodeFetchManifestCommitLog";
    if (Status st = impl_->Begin(ctx, method, true); !st.ok()) return st;
    auto doc = impl_->Lookup(impl_->commitlogs, "commitlogs", req->manifescurrentversion(), ".json");
    if (!doc) {
      return Status(StatusCode::NOT_FOUND, fmt::format("no commit log after version {}", req->manifescurrentversion()));
    }
    return impl_->ServeChunks(ctx, writer, method, *doc);
  }

  Status EdgeNodeFetchArtifact(ServerContext* ctx, const ArtifactRequest* req,
                               grpc::ServerWriter<Chunk>* writer) override {
    return Artifact(ctx, req, writer, "EdgeNodeFetchArtifact", impl_->artifacts, "artifacts", ".json");
  }

  Status EdgeNodeFetchArtifactContent(ServerContext* ctx, const ArtifactRequest* req,
                                      grpc::ServerWriter<Chunk>* writer) override {
    return Artifact(ctx, req, writer, "EdgeNodeFetchArtifactContent", impl_->contents, "contents", "");
  }

  Status EdgeNodeFinalizeSession(ServerContext* ctx, const Empty*, Empty*) override {
    if (Status st = impl_->Begin(ctx, "EdgeNodeFinalizeSession", true); !st.ok()) return st;
    std::lock_guard lock(impl_->mu);
    ++impl_->finalizations;
    return Status::OK;
  }

  grpc::ServerWriteReactor<Chunk>* SendTrace(grpc::CallbackServerContext* ctx, const TraceData* req) override {
    if (Status st = impl_->Begin(ctx, "SendTrace", false); !st.ok()) {
      auto* failed = new TraceReactor(impl_, {}, false);
      failed->Finish(st);
      return failed;
    }
    TraceReactor* reactor;
    {
      std::lock_guard lock(impl_->mu);
      impl_->traces.push_back(req->rawlog());
      reactor = new TraceReactor(impl_, impl_->trace_reply, impl_->opts.hold_traces);
      impl_->trace_calls.insert(reactor);
    }
    reactor->Start();
    return reactor;
  }

  Status SendManifestSyncFeedback(ServerContext* ctx, const ManifestInstalledVersion* req,
                                  grpc::ServerWriter<Chunk>* writer) override {
    if (Status st = impl_->Begin(ctx, "SendManifestSyncFeedback", true); !st.ok()) return st;
    std::vector<std::string> reply;
    {
      std::lock_guard lock(impl_->mu);
      impl_->feedback.push_back(req->manifestinstalledversion());
      reply = impl_->feedback_reply;
    }
    return impl_->ServeList(writer, reply);
  }

 private:
  Status Artifact(ServerContext* ctx, const ArtifactRequest* req, grpc::ServerWriter<Chunk>* writer,
                  const std::string& method, const std::map<uint64_t, ControlPlane::Impl::Blob>& model, const char* sub,
                  const char* suffix) {
    if (Status st = impl_->Begin(ctx, method, true); !st.ok()) return st;
    if (Status st = impl_->FailArtifactIfAsked(req->artifactid()); !st.ok()) return st;
    auto data = impl_->Lookup(model, sub, req->artifactid(), suffix);
    if (!data) return Status(StatusCode::NOT_FOUND, fmt::format("artifact {} not found", req->artifactid()));
    return impl_->ServeChunks(ctx, writer, method, *data);
  }

  ControlPlane::Impl* impl_;
};

}  // namespace

base::Result<std::unique_ptr<ControlPlane>> ControlPlane::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  impl->stalled.insert(impl->opts.stall.begin(), impl->opts.stall.end());
  if (impl->opts.tls_dir.empty()) return base::Err(base::Error("control plane: no TLS directory given"));
  auto tls = impl->opts.keep_tls ? LoadOrGenerateTLS(impl->opts.tls_dir) : GenerateTLS(impl->opts.tls_dir);
  if (!tls) return base::Err(base::Errorf("control plane: generating TLS files: {}", tls.error()));
  impl->tls = *tls;
  if (!impl->opts.state_dir.empty()) {
    if (impl->opts.state_user.empty()) impl->opts.state_user = CurrentUserName();
    if (impl->opts.state_group.empty()) impl->opts.state_group = CurrentGroupName();
    StateOptions so{impl->opts.state_root, impl->opts.state_user, impl->opts.state_group,
                    impl->opts.state_trace_commit_log};
    auto state = DeriveState(impl->opts.state_dir, so);
    if (!state) return base::Err(base::Errorf("control plane: desired state: {}", state.error()));
    impl->state = std::make_shared<const DerivedState>(std::move(*state));
  }

  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({impl->tls.server_key_pem, impl->tls.server_cert_pem});
  impl->service = std::make_unique<Service>(impl.get());
  impl->generic = std::make_unique<GenericService>(impl.get());

  grpc::ServerBuilder builder;
  if (impl->opts.min_ping_interval_ms > 0) {
    // Pings without data more often than a stock server's 5 minutes, and
    // while no call is open.
    builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, impl->opts.min_ping_interval_ms);
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  }
  builder.AddListeningPort(fmt::format("{}:{}", impl->opts.host, impl->opts.port), grpc::SslServerCredentials(ssl),
                           &impl->port);
  builder.RegisterService(impl->service.get());
  builder.RegisterCallbackGenericService(impl->generic.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0) {
    return base::Err(base::Errorf("control plane: cannot listen on {}:{}", impl->opts.host, impl->opts.port));
  }
  return std::unique_ptr<ControlPlane>(new ControlPlane(std::move(impl)));
}

ControlPlane::ControlPlane(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlPlane::~ControlPlane() { Shutdown(); }

void ControlPlane::Shutdown() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->shut_down) return;
    impl_->shut_down = true;
    impl_->cv.notify_all();  // stalled calls
  }
  // A deadline of now cancels every call still running, push streams included.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
}

int ControlPlane::port() const { return impl_->port; }
std::string ControlPlane::target() const { return fmt::format("{}:{}", impl_->opts.host, impl_->port); }
const std::string& ControlPlane::ca_file() const { return impl_->tls.ca_file; }

void ControlPlane::SetManifest(uint64_t version, std::string document) {
  std::lock_guard lock(impl_->mu);
  impl_->manifests[version] = std::make_shared<const std::string>(std::move(document));
}
void ControlPlane::SetCommitLog(uint64_t current_version, std::string document) {
  std::lock_guard lock(impl_->mu);
  impl_->commitlogs[current_version] = std::make_shared<const std::string>(std::move(document));
}
void ControlPlane::SetArtifact(uint64_t id, std::string record) {
  std::lock_guard lock(impl_->mu);
  impl_->artifacts[id] = std::make_shared<const std::string>(std::move(record));
}
void ControlPlane::SetArtifactContent(uint64_t id, std::string content) {
  std::lock_guard lock(impl_->mu);
  impl_->contents[id] = std::make_shared<const std::string>(std::move(content));
}
void ControlPlane::SetFeedbackReply(std::vector<std::string> chunks) {
  std::lock_guard lock(impl_->mu);
  impl_->feedback_reply = std::move(chunks);
}
void ControlPlane::SetTraceReply(std::vector<std::string> chunks) {
  std::lock_guard lock(impl_->mu);
  impl_->trace_reply = std::move(chunks);
}
void ControlPlane::SetChunkSize(size_t bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->opts.chunk_size = bytes;
}

base::Result<uint64_t> ControlPlane::LoadState() {
  StateOptions so;
  std::string dir;
  {
    std::lock_guard lock(impl_->mu);
    dir = impl_->opts.state_dir;
    so = StateOptions{impl_->opts.state_root, impl_->opts.state_user, impl_->opts.state_group,
                      impl_->opts.state_trace_commit_log};
  }
  if (dir.empty()) return base::Err(base::Error("control plane: no desired state directory"));
  if (so.user.empty()) so.user = CurrentUserName();
  if (so.group.empty()) so.group = CurrentGroupName();
  auto state = DeriveState(dir, so);
  if (!state) return base::Err(base::Errorf("control plane: desired state: {}", state.error()));
  const uint64_t latest = state->latest;
  std::lock_guard lock(impl_->mu);
  impl_->state = std::make_shared<const DerivedState>(std::move(*state));
  return latest;
}

uint64_t ControlPlane::StateVersion() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state ? impl_->state->latest : 0;
}

size_t ControlPlane::PushStreams() const {
  std::lock_guard lock(impl_->mu);
  return impl_->push_streams.size();
}
bool ControlPlane::AwaitPushStreams(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->push_streams.size() >= n; });
}
void ControlPlane::Push(int type, uint64_t version) {
  PushNotification n;
  n.set_type(static_cast<PushNotification::PushType>(type));
  n.set_currentmanifestversion(version);
  // Holding the lock keeps every stream alive: OnDone removes it under the lock.
  std::lock_guard lock(impl_->mu);
  for (PushReactor* r : impl_->push_streams) r->Enqueue(n);
}
void ControlPlane::PushRaw(std::string bytes) {
  std::lock_guard lock(impl_->mu);
  for (PushReactor* r : impl_->push_streams) r->EnqueueBytes(bytes);
}
void ControlPlane::ClosePushStreams() {
  std::lock_guard lock(impl_->mu);
  for (PushReactor* r : impl_->push_streams) r->Close();
}

void ControlPlane::FailNext(const std::string& method, int n, int code, std::string message) {
  std::lock_guard lock(impl_->mu);
  impl_->fail_next[method] = Impl::Failure{n, code, std::move(message)};
}
void ControlPlane::FailArtifact(uint64_t id, int n) {
  std::lock_guard lock(impl_->mu);
  impl_->fail_artifact[id] = n;
}
void ControlPlane::SetChunkHook(ChunkHook hook) {
  std::lock_guard lock(impl_->mu);
  impl_->chunk_hook = std::make_shared<ChunkHook>(std::move(hook));
}
void ControlPlane::SetCutAfterBytes(size_t bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->cut_after = bytes;
}
void ControlPlane::SetChunkPause(std::chrono::milliseconds pause) {
  std::lock_guard lock(impl_->mu);
  impl_->chunk_pause = pause;
}
void ControlPlane::SetFactsReply(FactsReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->facts_reply = reply;
}
void ControlPlane::SetCallHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->call_hook = std::make_shared<std::function<void(const std::string&)>>(std::move(hook));
}

void ControlPlane::SetHoldTraces(bool hold) {
  std::lock_guard lock(impl_->mu);
  impl_->opts.hold_traces = hold;
}
void ControlPlane::ReleaseTraces() {
  // Holding the lock keeps every call alive: OnDone removes it under the lock.
  std::lock_guard lock(impl_->mu);
  for (TraceReactor* r : impl_->trace_calls) r->Release();
}
size_t ControlPlane::OpenTraceCalls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->trace_calls.size();
}
void ControlPlane::SetStall(const std::string& method, bool stalled) {
  std::lock_guard lock(impl_->mu);
  if (stalled) {
    impl_->stalled.insert(method);
  } else {
    impl_->stalled.erase(method);
  }
  impl_->cv.notify_all();
}
void ControlPlane::SetNextSessions(std::vector<std::string> ids) {
  std::lock_guard lock(impl_->mu);
  impl_->next_sessions.assign(ids.begin(), ids.end());
}

std::vector<CallRecord> ControlPlane::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}
std::vector<CallRecord> ControlPlane::Calls(const std::string& method) const {
  std::lock_guard lock(impl_->mu);
  std::vector<CallRecord> out;
  for (const auto& c : impl_->calls) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}
std::vector<Enrolment> ControlPlane::Enrolments() const {
  std::lock_guard lock(impl_->mu);
  return impl_->enrolments;
}
std::vector<std::map<int, std::string>> ControlPlane::Facts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->facts;
}
std::vector<std::string> ControlPlane::Traces() const {
  std::lock_guard lock(impl_->mu);
  return impl_->traces;
}
std::vector<uint64_t> ControlPlane::Feedback() const {
  std::lock_guard lock(impl_->mu);
  return impl_->feedback;
}
int ControlPlane::Finalizations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->finalizations;
}
std::vector<std::string> ControlPlane::Sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions;
}

std::vector<ControlPlane::SentChunk> ControlPlane::Sent() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sent;
}

size_t ControlPlane::MostArtifactBytesWithin(std::chrono::milliseconds window) const {
  std::vector<SentChunk> all = Sent();
  std::vector<SentChunk> chunks;
  for (SentChunk& c : all) {
    if (c.method == "EdgeNodeFetchArtifact" || c.method == "EdgeNodeFetchArtifactContent") chunks.push_back(std::move(c));
  }
  // Two pointers over the chunks in time order: every stretch that starts
  // at a chunk.
  std::sort(chunks.begin(), chunks.end(), [](const SentChunk& a, const SentChunk& b) { return a.at < b.at; });
  size_t most = 0, sum = 0, end = 0;
  for (size_t begin = 0; begin < chunks.size(); ++begin) {
    while (end < chunks.size() && chunks[end].at < chunks[begin].at + window) sum += chunks[end++].bytes;
    most = std::max(most, sum);
    sum -= chunks[begin].bytes;
  }
  return most;
}

}  // namespace varnok::controlplane
