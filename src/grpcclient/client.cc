// Session client over gRPC C++.
//
// API choices. Chunk streams use the synchronous API on the caller's
// thread: a download worker is a thread already, so a second receiver task
// per call (as a channel-and-select design would have) buys nothing. The
// per-chunk time limit and the caller's cancellation both end a blocked
// Read() through ClientContext::TryCancel: the limit is one AfterFunc timer
// per call, re-armed before every read and served by the clock's single
// timer thread; the cancellation is an OnCancel registration on the
// caller's context. Whichever fires first records why the call was
// cancelled, so the error names the cause and not the runtime's CANCELLED.
//
// The facts upload goes through the generic stub and reads the reply as a
// raw message: the typed synchronous API reports a client stream that the
// server ended without a reply as success with an empty Empty, which cannot
// be told apart from a real reply.
//
// Connections. `Conn` bundles a channel with its stubs and the set of calls
// running on it, so that Disconnect can cancel them (a closed gRPC-Go
// connection ends its streams, and the push receiver's FINALIZE depends on
// that). The client holds `connection_` and `service_` as shared_ptr
// snapshots under one mutex; a call copies the snapshot and never touches
// the fields again.
#include "grpcclient/client.h"

#include <atomic>
#include <fstream>
#include <list>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <grpcpp/alarm.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/log.h"
#include "grpcclient/status.h"
#include "tamrikgrpc.grpc.pb.h"

namespace varnok::grpcclient {
namespace {

using base::ContextPtr;
using base::Error;

constexpr const char* kTLSFatal =
    "An error has occured when trying to start Varnok client! Cannot load TLS file, verify you custom configuration "
    "file.";
constexpr const char* kNoResponse = "cardinality violation: received no response message from non-server-streaming RPC";

std::mutex g_session_mu;
std::string& SessionStore() {
  static std::string id;
  return id;
}

Error FromStatus(const grpc::Status& st) {
  if (st.ok()) return {};
  return StatusError(static_cast<int>(st.error_code()), st.error_message());
}

std::chrono::system_clock::time_point DeadlineIn(long seconds) {
  return std::chrono::system_clock::now() + std::chrono::seconds(seconds);
}

// The PEM certificates of `path`, which must hold at least one.
base::Result<std::string> ReadCertificates(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Err(Error::Path("open", path, errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return base::Err(Error::Path("read", path, errno ? errno : EIO));
  std::string pem = buf.str();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  bool found = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  if (!found) return base::Err(Error("credentials: failed to append certificates"));
  return pem;
}

// The system trust store as PEM, or empty to leave the choice to gRPC.
std::string SystemRoots() {
  for (const char* path : {X509_get_default_cert_file(), "/etc/ssl/certs/ca-certificates.crt"}) {
    auto pem = ReadCertificates(path);
    if (pem) return *pem;
  }
  return {};
}

}  // namespace

std::string SessionID() {
  std::lock_guard lock(g_session_mu);
  return SessionStore();
}

void SetSessionID(std::string id) {
  std::lock_guard lock(g_session_mu);
  SessionStore() = std::move(id);
}

// A channel, its stubs and the calls running on it.
struct Conn {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<Tamrik::Stub> stub;
  std::unique_ptr<grpc::GenericStub> generic;

  std::mutex mu;
  bool closed = false;
  std::set<grpc::ClientContext*> active;

  // Close: cancels every running call; later calls fail.
  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    for (auto* c : active) c->TryCancel();
  }
};

namespace {

Error ClosingError() { return StatusError(kCodeCanceled, "grpc: the client connection is closing"); }

// Ties one call's ClientContext to its connection (cancelled by Disconnect)
// and, when given, to the caller's context (cancelled when it ends). Declare
// it after the ClientContext so that it is released first.
class CallScope {
 public:
  CallScope(const std::shared_ptr<Conn>& conn, grpc::ClientContext* cctx, const ContextPtr& ctx,
            std::function<void()> on_cancel = {})
      : conn_(conn), cctx_(cctx) {
    {
      std::lock_guard lock(conn_->mu);
      if (conn_->closed) return;
      conn_->active.insert(cctx_);
      registered_ = true;
    }
    if (ctx) {
      reg_ = ctx->OnCancel(on_cancel ? std::move(on_cancel) : std::function<void()>([c = cctx_] { c->TryCancel(); }));
    }
  }
  ~CallScope() {
    reg_.Reset();
    if (registered_) {
      std::lock_guard lock(conn_->mu);
      conn_->active.erase(cctx_);
    }
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // False when the connection was already closed: make no call.
  bool ok() const { return registered_; }

 private:
  std::shared_ptr<Conn> conn_;
  grpc::ClientContext* cctx_;
  bool registered_ = false;
  base::CancelRegistration reg_;
};

void AddSession(grpc::ClientContext& cctx) { cctx.AddMetadata("sessionid", SessionID()); }

// Why a chunk stream was cancelled by us.
enum Reason : int { kNone = 0, kInterrupted = 1, kTimedOut = 2 };

// Shared with the timer and the cancel action, which may run after the call
// has returned (a timer stopped too late); they only touch this.
struct StreamState {
  grpc::ClientContext cctx;
  std::atomic<int> reason{kNone};
  void Cancel(Reason why) {
    int expected = kNone;
    if (reason.compare_exchange_strong(expected, why)) cctx.TryCancel();
  }
};

}  // namespace

struct Client::Impl {
  Options opts;
  base::Clock& clock;

  mutable std::mutex mu;
  std::shared_ptr<Conn> connection;  // none after a failed attempt
  std::shared_ptr<Conn> service;     // from the last successful attempt

  // Push receivers: each with the cancel function of its derived context.
  struct Receiver {
    std::thread thread;
    base::CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex receivers_mu;
  std::list<Receiver> receivers;

  Impl(Options o, base::Clock& c) : opts(std::move(o)), clock(c) {}

  std::shared_ptr<Conn> Service() const {
    std::lock_guard lock(mu);
    return service;
  }
  std::shared_ptr<Conn> Connection() const {
    std::lock_guard lock(mu);
    return connection;
  }

  // One connection attempt: success, a dial error, or (only when the fatal
  // log event did not end the process) the TLS file error.
  Error Attempt(const ContextPtr& ctx, bool& fatal);
  bool WaitReady(std::shared_ptr<grpc::Channel>& channel, const ContextPtr& ctx,
                 std::chrono::system_clock::time_point deadline);

  // The chunk receive loop shared by the five chunk-stream calls. `open`
  // starts the call on the given stub and context.
  template <typename Open>
  Error ReceiveChunks(const ContextPtr& ctx, ByteSink& sink, Open open);

  void ReapReceivers(bool all);
};

Client::Client(Options options, base::Clock& clock) : impl_(std::make_unique<Impl>(std::move(options), clock)) {}

Client::~Client() { impl_->ReapReceivers(true); }

void Client::Impl::ReapReceivers(bool all) {
  std::list<Receiver> finished;
  {
    std::lock_guard lock(receivers_mu);
    for (auto it = receivers.begin(); it != receivers.end();) {
      if (all || it->done->load()) {
        finished.splice(finished.end(), receivers, it++);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : finished) {
    r.cancel();
    r.thread.join();
  }
}

bool Client::HasConnection() const { return impl_->Connection() != nullptr; }

// Waits until `channel` is ready, the deadline passes or `ctx` ends. On
// failure the channel is released here: destroying it shuts it down, which
// completes the pending state watch at once instead of at the deadline.
bool Client::Impl::WaitReady(std::shared_ptr<grpc::Channel>& channel, const ContextPtr& ctx,
                             std::chrono::system_clock::time_point deadline) {
  grpc::CompletionQueue cq;
  grpc::Alarm cancel_alarm;
  std::atomic<bool> alarm_set{false};
  int kWatch = 0, kCancel = 0;
  base::CancelRegistration reg = ctx->OnCancel([&] {
    alarm_set = true;
    cancel_alarm.Set(&cq, std::chrono::system_clock::now(), &kCancel);
  });

  bool ready = false, cancelled = false, watching = false;
  grpc_connectivity_state state = channel->GetState(true);
  while (true) {
    if (state == GRPC_CHANNEL_READY) {
      ready = true;
      break;
    }
    channel->NotifyOnStateChange(state, deadline, &cq, &kWatch);
    watching = true;
    void* tag = nullptr;
    bool ok = false;
    if (!cq.Next(&tag, &ok)) break;
    if (tag == &kCancel) {
      cancelled = true;
      break;
    }
    watching = false;
    if (!ok) break;  // deadline
    state = channel->GetState(true);
  }
  reg.Reset();
  if (!ready) channel.reset();
  (void)watching;
  (void)cancelled;
  // Drains the alarm (if set and not yet taken) and any pending watch.
  if (alarm_set) cancel_alarm.Cancel();
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
  return ready;
}

Error Client::Impl::Attempt(const ContextPtr& ctx, bool& fatal) {
  const std::string target = opts.Address + ":" + opts.Port;
  grpc::SslCredentialsOptions ssl;
  if (!opts.CaFile.empty()) {
    auto pem = ReadCertificates(opts.CaFile);
    if (!pem) {
      log::Fatal().Err(pem.error()).Msg(kTLSFatal);
      fatal = true;
      return pem.error();
    }
    ssl.pem_root_certs = *pem;
  } else {
    ssl.pem_root_certs = SystemRoots();
  }
  // TLS 1.2 is the runtime's minimum, "h2" its protocol; no client certificate.
  grpc::ChannelArguments args;
  if (opts.EnableGzipCompression) {
    log::Info().Msg("using gzip compression for gRPC");
    args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  }
  auto channel = grpc::CreateCustomChannel(target, grpc::SslCredentials(ssl), args);
  const bool ready = WaitReady(channel, ctx, DeadlineIn(opts.ConnectTimeoutSec));

  std::shared_ptr<Conn> conn;
  if (ready) {
    conn = std::make_shared<Conn>();
    conn->channel = channel;
    conn->stub = Tamrik::NewStub(channel);
    conn->generic = std::make_unique<grpc::GenericStub>(channel);
  }
  {
    std::lock_guard lock(mu);
    connection = conn;
    if (conn) service = conn;
  }
  if (ready) return {};
  if (ctx->Ended()) return Error(fmt::format("dial {}: {}", target, ctx->Err().message()), ctx->Err());
  return Error(fmt::format("dial {}: {}", target, base::kDeadlineExceeded.message()), base::kDeadlineExceeded);
}

Error Client::Connect(const ContextPtr& ctx) {
  for (;;) {
    bool fatal = false;
    Error err = impl_->Attempt(ctx, fatal);
    if (!err) return {};
    if (fatal) return err;  // only reached when the fatal event did not exit
    log::Error().Err(err).Msgf(
        "An error has occurred when trying to start Varnok agent! The Varnok server is unreacheable! Verify your "
        "internet connection to {}! Will try to reconnect in {} seconds",
        impl_->opts.Address, impl_->opts.ConnectRetrySec);
    if (base::Sleep(ctx, impl_->clock, base::Seconds(impl_->opts.ConnectRetrySec))) return {};
  }
}

Error Client::Disconnect() {
  if (auto conn = impl_->Connection()) conn->Close();
  return {};
}

base::Result<std::string> Client::Subscribe(std::string_view token, std::string_view public_key,
                                            std::string_view enroll_name, const std::vector<std::string>& group_names) {
  auto conn = impl_->Service();
  if (!conn) return base::Err(Error("client service not initialized"));
  AnnouncementRequest req;
  req.set_edgenodetoken(std::string(token));
  req.set_edgenodepublickey(std::string(public_key));
  req.set_enrollname(std::string(enroll_name));
  for (const auto& g : group_names) req.add_groupnames(g);
  AnnouncementResponse resp;
  grpc::ClientContext cctx;
  cctx.set_deadline(DeadlineIn(impl_->opts.GrpcCallTimeoutSec));
  CallScope scope(conn, &cctx, nullptr);
  if (!scope.ok()) return base::Err(ClosingError());
  if (Error err = FromStatus(conn->stub->EdgeNodeSubscribe(&cctx, req, &resp))) return base::Err(err);
  return resp.hashid();
}

base::Result<std::string> Client::Challenge(std::string_view public_key) {
  auto conn = impl_->Service();
  if (!conn) return base::Err(Error("client service not initialized"));
  ChallengeRequest req;
  req.set_edgenodepublickey(std::string(public_key));
  ChallengeGenerated resp;
  grpc::ClientContext cctx;
  cctx.set_deadline(DeadlineIn(impl_->opts.GrpcCallTimeoutSec));
  CallScope scope(conn, &cctx, nullptr);
  if (!scope.ok()) return base::Err(ClosingError());
  if (Error err = FromStatus(conn->stub->EdgeNodeGetChallenge(&cctx, req, &resp))) return base::Err(err);
  return resp.challenge();
}

Error Client::SolveChallenge(std::string_view challenge, std::string_view signature) {
  auto conn = impl_->Service();
  if (!conn) return Error("client service not initialized");
  ChallengeSolution req;
  req.set_challenge(std::string(challenge));
  req.set_challengesignature(std::string(signature));
  ChallengeResponse resp;
  grpc::ClientContext cctx;
  cctx.set_deadline(DeadlineIn(impl_->opts.GrpcCallTimeoutSec));
  CallScope scope(conn, &cctx, nullptr);
  if (!scope.ok()) return ClosingError();
  if (Error err = FromStatus(conn->stub->EdgeNodeSolveChallenge(&cctx, req, &resp))) return err;
  SetSessionID(resp.sessionid());
  return {};
}

Error Client::SetUpdateChannel(const ContextPtr& ctx, std::shared_ptr<PushQueue> queue) {
  impl_->ReapReceivers(false);
  auto conn = impl_->Service();
  if (!conn) return Error("client service not initialized");
  {
    std::lock_guard lock(conn->mu);
    if (conn->closed) return ClosingError();
  }
  // The receiver's own context: ends with the caller's, or when the client
  // is destroyed.
  auto [rctx, cancel] = base::WithCancel(ctx);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([conn, rctx = rctx, queue = std::move(queue), done] {
    {
      grpc::ClientContext cctx;
      AddSession(cctx);
      CallScope scope(conn, &cctx, rctx);
      grpc::Status status;
      bool dropped = false;
      if (!scope.ok()) {
        status = grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing");
      } else {
        auto reader = conn->stub->EdgeNodePush(&cctx, Empty());
        PushNotification msg;
        while (reader->Read(&msg)) {
          ManifestVersionNotification n{msg.currentmanifestversion(), static_cast<int32_t>(msg.type())};
          if (!queue->Send(rctx, n)) {
            dropped = true;  // the context ended while the record waited
            cctx.TryCancel();
            break;
          }
        }
        status = reader->Finish();
      }
      if (!dropped) {
        Error err = FromStatus(status);
        log::Info().Msg("push stream ended");
        log::Debug().Msgf("push stream ended ({})", err ? err.message() : std::string("EOF"));
        queue->Send(rctx, ManifestVersionNotification{0, kPushFinalize});
      }
    }
    done->store(true);
  });
  std::lock_guard lock(impl_->receivers_mu);
  impl_->receivers.push_back(Impl::Receiver{std::move(thread), cancel, done});
  return {};
}

template <typename Open>
Error Client::Impl::ReceiveChunks(const ContextPtr& ctx, ByteSink& sink, Open open) {
  auto conn = Service();
  if (!conn) return Error("client service not initialized");
  const long limit = opts.PerChunkTimeoutSec;
  auto state = std::make_shared<StreamState>();
  AddSession(state->cctx);
  CallScope scope(conn, &state->cctx, ctx, [state] { state->Cancel(kInterrupted); });
  if (!scope.ok()) return ClosingError();

  auto reader = open(*conn->stub, &state->cctx);
  auto timer = clock.AfterFunc(base::Seconds(limit), [state] { state->Cancel(kTimedOut); });
  Chunk chunk;
  Error write_err;
  while (reader->Read(&chunk)) {
    if (!timer->Stop()) break;  // the limit passed as the chunk came: the call is cancelled
    if (Error err = sink.Write(chunk.byteschunk())) {
      write_err = err;
      state->cctx.TryCancel();
      break;
    }
    timer->Reset(base::Seconds(limit));
  }
  timer->Stop();
  grpc::Status status = reader->Finish();
  if (write_err) return write_err;
  switch (state->reason.load()) {
    case kInterrupted:
      if (status.ok()) return {};  // everything arrived before the interruption
      return Error("stream receive interrupted");
    case kTimedOut:
      if (status.ok()) return {};
      return base::Errorf("stream receive: chunk timeout reached ({}s)", limit);
    default:
      return FromStatus(status);
  }
}

Error Client::FetchManifest(const ContextPtr& ctx, uint64_t version, ByteSink& sink) {
  ManifestRequest req;
  req.set_manifestversion(version);
  return impl_->ReceiveChunks(ctx, sink, [&](Tamrik::Stub& s, grpc::ClientContext* c) {
    return s.EdgeNodeFetchManifest(c, req);
  });
}

Error Client::FetchManifestCommitLog(const ContextPtr& ctx, uint64_t current_version, ByteSink& sink) {
  ManifestCurrentVersion req;
  req.set_manifescurrentversion(current_version);
  return impl_->ReceiveChunks(ctx, sink, [&](Tamrik::Stub& s, grpc::ClientContext* c) {
    return s.EdgeNodeFetchManifestCommitLog(c, req);
  });
}

Error Client::FetchArtifact(const ContextPtr& ctx, uint64_t artifact_id, ByteSink& sink) {
  ArtifactRequest req;
  req.set_artifactid(artifact_id);
  return impl_->ReceiveChunks(ctx, sink, [&](Tamrik::Stub& s, grpc::ClientContext* c) {
    return s.EdgeNodeFetchArtifact(c, req);
  });
}

Error Client::FetchArtifactContent(const ContextPtr& ctx, uint64_t artifact_id, ByteSink& sink) {
  ArtifactRequest req;
  req.set_artifactid(artifact_id);
  return impl_->ReceiveChunks(ctx, sink, [&](Tamrik::Stub& s, grpc::ClientContext* c) {
    return s.EdgeNodeFetchArtifactContent(c, req);
  });
}

Error Client::SendManifestSyncFeedback(const ContextPtr& ctx, uint64_t installed_version, ByteSink& sink) {
  ManifestInstalledVersion req;
  req.set_manifestinstalledversion(installed_version);
  return impl_->ReceiveChunks(ctx, sink, [&](Tamrik::Stub& s, grpc::ClientContext* c) {
    return s.SendManifestSyncFeedback(c, req);
  });
}

Error Client::SendFacts(const ContextPtr& ctx) {
  auto conn = impl_->Service();
  if (!conn) return Error("client service not initialized");
  // Looked up before the stream is opened, so a missing map costs no call.
  const auto* facts = base::ValueAs<std::map<std::string, std::string>>(*ctx, std::string(kFactsKey));
  if (facts == nullptr) return Error("failed to retrieve facts from client context");
  const std::string unreachable = fmt::format(
      "An error has occurred when trying to start Varnok agent! The Varnok server is unreachable! Verify your "
      "internet connection to {}!",
      impl_->opts.Address);

  grpc::CompletionQueue cq;
  grpc::ClientContext cctx;
  AddSession(cctx);
  grpc::Status status;
  bool got_reply = false;
  {
    CallScope scope(conn, &cctx, ctx);
    if (!scope.ok()) return ClosingError();
    auto call = conn->generic->PrepareCall(&cctx, "/Tamrik/EdgeNodeFacts", &cq);
    // One operation in flight at a time; each is waited for on this thread.
    auto wait = [&cq]() {
      void* tag = nullptr;
      bool ok = false;
      if (!cq.Next(&tag, &ok)) return false;
      return ok;
    };
    int tag = 0;
    call->StartCall(&tag);
    if (wait()) {
      const auto* enum_desc = Fact_FactType_descriptor();
      for (int i = 0; i < enum_desc->value_count(); ++i) {
        const auto* value = enum_desc->value(i);
        auto it = facts->find(value->name());
        if (it == facts->end()) continue;
        Fact fact;
        fact.set_type(static_cast<Fact_FactType>(value->number()));
        fact.set_value(it->second);
        std::string bytes = fact.SerializeAsString();
        grpc::Slice slice(bytes);
        grpc::ByteBuffer buffer(&slice, 1);
        call->Write(buffer, &tag);
        if (!wait()) {
          log::Error().Err(Error("failed to send fact: the stream is broken")).Msg(unreachable);
          break;
        }
      }
      call->WritesDone(&tag);
      wait();
      grpc::ByteBuffer reply;
      call->Read(&reply, &tag);
      got_reply = wait();
    }
    call->Finish(&status, &tag);
    wait();
  }
  cq.Shutdown();
  {
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
  }

  Error err = FromStatus(status);
  if (!err && !got_reply) err = StatusError(kCodeInternal, kNoResponse);
  if (!err) return {};
  if (isNoResponseCardinalityViolation(err)) {
    log::Warn().Err(err).Msg(
        "server returned no response for EdgeNodeFacts after stream close; continuing for backward compatibility");
    return {};
  }
  log::Error().Err(err).Msg(unreachable);
  return err;
}

Error Client::SendTrace(const ContextPtr& ctx, std::string_view line) {
  auto conn = impl_->Service();
  if (!conn) return Error("client service not initialized");
  TraceData req;
  req.set_rawlog(std::string(line));
  grpc::ClientContext cctx;
  CallScope scope(conn, &cctx, ctx);
  if (!scope.ok()) return base::Errorf("failed to send trace: {}", ClosingError());
  auto reader = conn->stub->SendTrace(&cctx, req);
  Chunk chunk;
  bool any = false;
  while (reader->Read(&chunk)) {
    any = true;
    log::Debug().Msgf("push stream ended ({})", chunk.ShortDebugString());
  }
  grpc::Status status = reader->Finish();
  Error err = FromStatus(status);
  if (!err) return {};
  // The synchronous API opens the stream lazily: a connection that is not
  // available before anything arrived is what an opening failure looks like.
  if (!any && status.error_code() == grpc::StatusCode::UNAVAILABLE && cctx.GetServerInitialMetadata().empty()) {
    return base::Errorf("failed to send trace: {}", err);
  }
  return base::Errorf("error receiving chunk: {}", err);
}

Error Client::Finalize(const ContextPtr& ctx) {
  auto conn = impl_->Connection();
  if (!conn) return {};
  grpc::ClientContext cctx;
  AddSession(cctx);
  CallScope scope(conn, &cctx, ctx);
  if (!scope.ok()) return ClosingError();
  Empty req, resp;
  return FromStatus(conn->stub->EdgeNodeFinalizeSession(&cctx, req, &resp));
}

}  // namespace varnok::grpcclient
