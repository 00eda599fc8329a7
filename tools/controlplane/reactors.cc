// The services: the typed Tamrik methods, the generic ones (push streams,
// facts) and their reactors, and Start, which builds the server from them.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "base/text.h"
#include "controlplane/server_state.h"

namespace varnok::controlplane {
namespace {

// The string serves as a byte buffer, so the result may hold zero bytes and has to be handled by
// size, not as a C string.
std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

// True when `signature` is a valid Ed25519 signature of `message` by the
// key whose SubjectPublicKeyInfo DER is `public_key`.
bool VerifyEd25519(const std::string& public_key, const std::string& message, const std::string& signature) {
  // d2i_PUBKEY advances the pointer it is given, so it gets this copy rather than the string's own
  // data pointer.
  const auto* p = reinterpret_cast<const unsigned char*>(public_key.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(public_key.size()));
  if (key == nullptr) return false;
  bool ok = false;
  // The DER form can carry other key types, such as RSA or EC. Those decode without error and are
  // turned down here, leaving ok false.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The digest argument stays null because Ed25519 hashes the message itself. OpenSSL supports
    // it only through the one-shot EVP_DigestVerify, not through update and final calls.
    ok = md != nullptr && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(md);
  }
  EVP_PKEY_free(key);
  return ok;
}

// EdgeNodeFacts is served through the generic API so that the server can end
// the stream without a reply, which the typed API cannot express.
class FactsReactor final : public grpc::ServerGenericBidiReactor {
 public:
  FactsReactor(ControlPlane::Impl* impl, grpc::GenericCallbackServerContext* ctx) : impl_(impl), ctx_(ctx) {
    // Begin runs before the first read, so a call that it turns down ends without any fact being
    // read or recorded.
    Status st = impl_->Begin(ctx, "EdgeNodeFacts", true);
    if (!st.ok()) {
      Finish(st);
      return;
    }
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    // Each read that succeeds brings one message, and the next read is started only after that one
    // is handled, so received_ needs no lock. A false ok means that the client has finished
    // sending or the call has broken off.
    if (ok) {
      std::vector<grpc::Slice> slices;
      std::string bytes;
      if (in_.Dump(&slices).ok()) {
        for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
      }
      Fact fact;
      // Facts are keyed by type, so a repeated type keeps its last value: type 3 sent as "a" and
      // then "b" is recorded as "b". A message that does not parse is skipped and the stream goes
      // on.
      if (fact.ParseFromString(bytes)) received_[static_cast<int>(fact.type())] = fact.value();
      StartRead(&in_);
      return;
    }
    FactsReply reply;
    {
      std::lock_guard lock(impl_->mu);
      // The facts of one call are recorded together as one map, and only once reading has ended. A
      // cancelled call adds nothing, while a client that finishes without sending a fact adds an
      // empty map.
      if (!ctx_->IsCancelled()) impl_->facts.push_back(received_);
      reply = impl_->facts_reply;
    }
    switch (reply) {
      case FactsReply::kReply: {
        std::string empty;
        grpc::Slice slice(empty);
        // The write goes on after this function returns, so the buffer has to be a member; a local
        // one would be gone before gRPC had sent it.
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

  // gRPC calls OnDone last, once no other reaction is pending, so the reactor can delete itself
  // here. Nothing else owns it.
  void OnDone() override { delete this; }

 private:
  ControlPlane::Impl* impl_;
  grpc::GenericCallbackServerContext* ctx_;
  grpc::ByteBuffer in_, out_;
  std::map<int, std::string> received_;
};

// Ends the call from its constructor and lives on only until OnDone. It answers the paths that
// CreateReactor does not know.
class UnimplementedReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UnimplementedReactor() { Finish(Status(StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

class GenericService final : public grpc::CallbackGenericService {
 public:
  explicit GenericService(ControlPlane::Impl* impl) : impl_(impl) {}
  // Calls arrive here by path when no typed handler takes them. That includes the two methods that
  // ServiceBase marks as generic, so a method moved to the generic API needs both the mark there
  // and a branch here.
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    if (ctx->method() == "/Tamrik/EdgeNodeFacts") return new FactsReactor(impl_, ctx);
    if (ctx->method() == "/Tamrik/EdgeNodePush") return Push(ctx);
    return new UnimplementedReactor();
  }

 private:
  grpc::ServerGenericBidiReactor* Push(grpc::GenericCallbackServerContext* ctx) {
    // Created ahead of the check because gRPC needs a reactor even for a refused call, to carry
    // the status back.
    auto* reactor = new PushReactor(impl_);
    Status st = impl_->Begin(ctx, "EdgeNodePush", true);
    if (!st.ok()) {
      // Never registered, so Push() cannot reach it; OnDone's removal is a no-op.
      reactor->Finish(st);
      return reactor;
    }
    // Has to come before AddPush, which may start the first write at once; the compression choice
    // travels in the initial metadata that goes out with it.
    impl_->Compress(ctx);
    impl_->AddPush(reactor);
    return reactor;
  }

  ControlPlane::Impl* impl_;
};

using ServiceBase = Tamrik::WithCallbackMethod_SendTrace<
    Tamrik::WithGenericMethod_EdgeNodePush<Tamrik::WithGenericMethod_EdgeNodeFacts<Tamrik::Service>>>;

// The typed methods. Each handler calls Begin first, so that the call is recorded and the injected
// failures apply before any other check. Its last argument says whether the call needs an issued
// session. The handlers for enrolment, challenges and traces pass false, and the others pass true.
// SendTrace uses the callback API; the rest are synchronous and may block their thread.
class Service final : public ServiceBase {
 public:
  explicit Service(ControlPlane::Impl* impl) : impl_(impl) {}

  // Any token that is not empty is accepted and recorded as it came. Enrolling the same key again
  // appends another record and returns the same identifier, since that depends on the key alone.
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
    // Only the first 16 of the 32 digest bytes are used, which gives an identifier of 32 hex
    // digits.
    e.hash_id = base::HexEncode(digest, 16);
    resp->set_hashid(e.hash_id);
    std::lock_guard lock(impl_->mu);
    impl_->enrolments.push_back(std::move(e));
    return Status::OK;
  }

  Status EdgeNodeGetChallenge(ServerContext* ctx, const ChallengeRequest* req, ChallengeGenerated* resp) override {
    if (Status st = impl_->Begin(ctx, "EdgeNodeGetChallenge", false); !st.ok()) return st;
    if (req->edgenodepublickey().empty()) return Status(StatusCode::INVALID_ARGUMENT, "missing public key");
    // The lock is confined to this block because the function takes it again below, and a
    // std::mutex cannot be locked twice by one thread.
    if (impl_->opts.known_nodes_only) {
      std::lock_guard lock(impl_->mu);
      const bool known = std::any_of(impl_->enrolments.begin(), impl_->enrolments.end(),
                                     [&](const Enrolment& e) { return e.public_key == req->edgenodepublickey(); });
      if (!known) return Status(StatusCode::NOT_FOUND, "unknown node");
    }
    std::string challenge = RandomBytes(32);
    resp->set_challenge(challenge);
    std::lock_guard lock(impl_->mu);
    // Keyed by the challenge, not by the node, so one node can have several challenges open and
    // each stays tied to the key it was issued for.
    impl_->pending_challenges[challenge] = req->edgenodepublickey();
    return Status::OK;
  }

  // Turns a signed challenge into a session. The signature is checked against the key stored with
  // the challenge, so the request need not name the node.
  Status EdgeNodeSolveChallenge(ServerContext* ctx, const ChallengeSolution* req, ChallengeResponse* resp) override {
    if (Status st = impl_->Begin(ctx, "EdgeNodeSolveChallenge", false); !st.ok()) return st;
    std::string key;
    {
      std::lock_guard lock(impl_->mu);
      auto it = impl_->pending_challenges.find(req->challenge());
      if (it == impl_->pending_challenges.end()) return Status(StatusCode::UNAUTHENTICATED, "unknown challenge");
      // The key is copied out so that the signature check below runs without the lock and does not
      // hold up other calls.
      key = it->second;
    }
    if (!VerifyEd25519(key, req->challenge(), req->challengesignature())) {
      return Status(StatusCode::UNAUTHENTICATED, "challenge solution rejected");
    }
    unsigned char raw[16];
    RAND_bytes(raw, sizeof raw);
    std::string sid = base::HexEncode(raw, sizeof raw);
    std::lock_guard lock(impl_->mu);
    // Identifiers queued in next_sessions are handed out first, in order. The random one, 16 bytes
    // as 32 hex digits, is used only when the queue is empty.
    if (!impl_->next_sessions.empty()) {
      sid = std::move(impl_->next_sessions.front());
      impl_->next_sessions.pop_front();
    }
    resp->set_sessionid(sid);
    impl_->pending_challenges.erase(req->challenge());
    // session_set is what Begin searches when it checks a call's "sessionid" metadata, while
    // sessions keeps the identifiers in the order of issue.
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
    // The result shares ownership of the bytes, so they stay alive for the whole stream even if
    // the model entry is replaced meanwhile.
    auto doc = impl_->Lookup(impl_->manifests, "manifests", req->manifestversion(), ".json");
    if (!doc) return Status(StatusCode::NOT_FOUND, fmt::format("manifest version {} not found", req->manifestversion()));
    return impl_->ServeChunks(ctx, writer, method, *doc);
  }

  Status EdgeNodeFetchManifestCommitLog(ServerContext* ctx, const ManifestCurrentVersion* req,
                                        grpc::ServerWriter<Chunk>* writer) override {
    const std::string method = "EdgeNodeFetchManifestCommitLog";
    if (Status st = impl_->Begin(ctx, method, true); !st.ok()) return st;
    // Logs are filed under the version that the caller already has, not the one they lead to: a
    // node at version 7 gets entry 7.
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
      // This reactor is neither started nor put in trace_calls; it only carries the status. OnDone
      // still tries to erase it from the set, which then changes nothing.
      auto* failed = new TraceReactor(impl_, {}, false);
      failed->Finish(st);
      return failed;
    }
    TraceReactor* reactor;
    {
      std::lock_guard lock(impl_->mu);
      // The log is recorded before any reply is sent, so it is kept even when the call is held or
      // cancelled later.
      impl_->traces.push_back(req->rawlog());
      reactor = new TraceReactor(impl_, impl_->trace_reply, impl_->opts.hold_traces);
      impl_->trace_calls.insert(reactor);
    }
    // Called once the lock is released, because starting may finish the call at once and OnDone
    // takes the same mutex.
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
      // Copied under the lock so that the writes, which can block on a slow client, run without
      // it. ServeList applies none of the chunk faults that ServeChunks does.
      reply = impl_->feedback_reply;
    }
    return impl_->ServeList(writer, reply);
  }

 private:
  // Shared body of the two artifact calls. `model` has to be a reference to one of Impl's own
  // maps: Lookup compares its address to pick the matching map of the desired state, so a copy
  // would be taken for `contents`.
  Status Artifact(ServerContext* ctx, const ArtifactRequest* req, grpc::ServerWriter<Chunk>* writer,
                  const std::string& method, const std::map<uint64_t, ControlPlane::Impl::Blob>& model, const char* sub,
                  const char* suffix) {
    if (Status st = impl_->Begin(ctx, method, true); !st.ok()) return st;
    // Comes before the lookup, so an injected failure is used up and returned even for an artifact
    // that does not exist.
    if (Status st = impl_->FailArtifactIfAsked(req->artifactid()); !st.ok()) return st;
    auto data = impl_->Lookup(model, sub, req->artifactid(), suffix);
    if (!data) return Status(StatusCode::NOT_FOUND, fmt::format("artifact {} not found", req->artifactid()));
    // ShortenIfAsked uses up one of the requested shortenings, so `sub` is tested first; otherwise
    // a plain artifact call would spend one meant for the contents.
    if (std::string_view(sub) == "contents" && impl_->ShortenIfAsked(req->artifactid())) {
      // Half the size, rounded down: 1001 bytes become 500. The stream still ends with OK unless
      // another fault cuts it, so the status does not tell the client that bytes are absent.
      return impl_->ServeChunks(ctx, writer, method, data->substr(0, data->size() / 2));
    }
    return impl_->ServeChunks(ctx, writer, method, *data);
  }

  ControlPlane::Impl* impl_;
};

}  // namespace

// Prepares everything before the server exists, since calls can arrive as soon as it starts. An
// early return destroys impl and all it holds so far.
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
    // Const and shared: Lookup hands out blobs from it, and a later state can replace it whole
    // without changing bytes that a call is still streaming.
    impl->state = std::make_shared<const DerivedState>(std::move(*state));
  }

  grpc::SslServerCredentialsOptions ssl;
  // No client certificate is asked for, as that is the gRPC default. Nodes prove themselves by the
  // challenge and then by the session identifier.
  ssl.pem_key_cert_pairs.push_back({impl->tls.server_key_pem, impl->tls.server_cert_pem});
  // Both services keep a plain pointer to the Impl. It stays valid when the unique_ptr is moved
  // into the ControlPlane below, because the object itself does not move.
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
  // The builder does not take ownership, so both services have to outlive the server. Impl
  // declares `server` after them, so it is destroyed first.
  builder.RegisterService(impl->service.get());
  builder.RegisterCallbackGenericService(impl->generic.get());
  impl->server = builder.BuildAndStart();
  // BuildAndStart fills in the port that was bound, which matters when port 0 asked for an
  // ephemeral one. It stays 0 when binding failed.
  if (!impl->server || impl->port == 0) {
    return base::Err(base::Errorf("control plane: cannot listen on {}:{}", impl->opts.host, impl->opts.port));
  }
  return std::unique_ptr<ControlPlane>(new ControlPlane(std::move(impl)));
}

}  // namespace varnok::controlplane
