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
// Trace exports are the trace exporter's (trace_exporter.h), the trusted
// authorities credentials.h's.
//
// Connections. `Conn` (conn.h) bundles a channel with its stubs and the set
// of calls running on it, so that Disconnect can cancel them (a closed
// gRPC-Go connection ends its streams, and the push receiver's FINALIZE
// depends on that). The client holds `connection` and `service` as
// shared_ptr snapshots under one mutex; a call copies the snapshot and
// never touches the fields again.
#include "grpcclient/client.h"

#include <unistd.h>

#include <atomic>
#include <map>

#include <absl/strings/escaping.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>

#include "base/channel.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/select.h"
#include "base/task.h"
#include "grpcclient/conn.h"
#include "grpcclient/credentials.h"
#include "grpcclient/status.h"
#include "grpcclient/trace_exporter.h"
#include "netcheck/proxy.h"
#include "tamrikgrpc.grpc.pb.h"

namespace varnok::grpcclient {
namespace {

using base::ContextPtr;
using base::Error;

constexpr const char* kTLSFatal =
    "An error has occured when trying to start Varnok client! Cannot load TLS file, verify you custom configuration "
    "file.";
// The channel argument of the runtime's CONNECT handshake that carries
// extra request headers ("Name:value", one per line).
constexpr const char* kConnectHeaders = "grpc.http_connect_headers";
constexpr const char* kNoResponse = "cardinality violation: received no response message from non-server-streaming RPC";

// A chunk in the text format's one-line form (`BytesChunk: "..."`, nothing
// for an empty one), as the lite runtime has no text format.
std::string ChunkText(const Chunk& chunk) {
  if (chunk.byteschunk().empty()) return {};
  return "BytesChunk: \"" + absl::CEscape(chunk.byteschunk()) + "\"";
}

// Why a chunk stream was cancelled by us.
enum Reason : int { kNone = 0, kInterrupted = 1, kTimedOut = 2, kTooLong = 3 };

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

// The push stream's messages are read as raw bytes and parsed here, so
// that a message that does not parse is told apart from the end of the
// stream (the typed reader reports both as a failed read).
const grpc::internal::RpcMethod kPushMethod("/Tamrik/EdgeNodePush", grpc::internal::RpcMethod::SERVER_STREAMING);

Error ParsePush(const grpc::ByteBuffer& buffer, PushNotification& msg) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (buffer.Dump(&slices).ok()) {
    for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  if (!msg.ParseFromString(bytes)) return base::Errorf("push message of {} bytes does not parse", bytes.size());
  return {};
}

}  // namespace

struct Client::Impl {
  Options opts;
  base::Clock& clock;
  base::ContextPtr lifetime;

  mutable base::Mutex mu;
  std::shared_ptr<Conn> connection VARNOK_GUARDED_BY(mu);  // none after a failed attempt
  std::shared_ptr<Conn> service VARNOK_GUARDED_BY(mu);     // from the last successful attempt
  // Between two sessions: from a Disconnect to the next accepted challenge
  // solution. An update outlives its session, and the chunk streams it
  // opens meanwhile wait for the next session (AwaitSession) rather than
  // fail on the closed connection, which would use up their attempts in a
  // moment. `session_opened` is closed when the next session opens.
  bool between_sessions VARNOK_GUARDED_BY(mu) = false;
  std::shared_ptr<base::Chan<bool>> session_opened VARNOK_GUARDED_BY(mu);

  // The identifier of the session the last accepted solution opened.
  SessionIdentity session_id;

  // The push receivers and the trace thread. Cancelling the group ends the
  // receivers' contexts; the trace thread ends with the exporter's Stop.
  base::TaskGroup tasks;
  TraceExporter traces;

  // The connect loop's waits and counts; Connect runs on one thread at a
  // time (the state machine's).
  base::Backoff backoff;
  std::atomic<uint64_t> attempts{0};

  Impl(Options o, base::Clock& c, base::ContextPtr l, base::ThreadStarter starter)
      : opts(std::move(o)),
        clock(c),
        lifetime(std::move(l)),
        tasks(nullptr, std::move(starter)),
        traces({.CallsInFlight = opts.TraceCallsInFlight,
                .LinesWaiting = opts.TraceLinesWaiting,
                .CallTimeoutSec = opts.GrpcCallTimeoutSec},
               lifetime, tasks, [this] { return Service(); }),
        backoff({.Base = base::Seconds(opts.ConnectRetrySec),
                 .Max = base::Seconds(opts.ConnectRetryMaxSec),
                 .Jitter = opts.ConnectRetryJitter},
                opts.Random) {}

  std::shared_ptr<Conn> Service() const VARNOK_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    return service;
  }
  std::shared_ptr<Conn> Connection() const VARNOK_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    return connection;
  }
  void SessionClosed() VARNOK_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    if (between_sessions) return;
    between_sessions = true;
    session_opened = std::make_shared<base::Chan<bool>>(0);
  }
  void SessionOpened() VARNOK_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    between_sessions = false;
    if (session_opened) session_opened->Close();
    session_opened = nullptr;
  }
  // An identifier that could not travel is never stored (SolveChallenge);
  // the check here keeps the runtime's abort out of reach all the same.
  void AddSession(grpc::ClientContext& cctx) const {
    std::string id = session_id.Get();
    if (!CheckSessionID(id)) cctx.AddMetadata("sessionid", id);
  }
  // Between sessions, waits for the next one to open, for `ctx` to end, or
  // for the per-chunk limit, whichever comes first (then the call goes on
  // the connection there is, and fails as it would have).
  void AwaitSession(const ContextPtr& ctx) VARNOK_EXCLUDES(mu);

  // One connection attempt: success, a dial error, or (only when the fatal
  // log event did not end the process) the TLS file error.
  Error Attempt(const ContextPtr& ctx, bool& fatal) VARNOK_EXCLUDES(mu);
  // `cause`, when the first connection failed: the runtime's words for why.
  bool WaitReady(std::shared_ptr<grpc::Channel>& channel, const ContextPtr& ctx,
                 std::chrono::system_clock::time_point deadline, std::string* cause);

  // The chunk receive loop shared by the five chunk-stream calls. `open`
  // starts the call on the given stub and context.
  template <typename Open>
  Error ReceiveChunks(const ContextPtr& ctx, ByteSink& sink, Open open);
};

Client::Client(Options options, base::Clock& clock, base::ContextPtr lifetime, base::ThreadStarter starter)
    : impl_(std::make_unique<Impl>(std::move(options), clock, std::move(lifetime), std::move(starter))) {}

Client::~Client() {
  // The receivers' contexts end; the trace thread ends once its queue is
  // shut down. Then every task is joined.
  impl_->tasks.Cancel();
  impl_->traces.Stop();
  impl_->tasks.Join();
}

std::string Client::SessionID() const { return impl_->session_id.Get(); }

bool Client::HasConnection() const { return impl_->Connection() != nullptr; }

namespace {

const grpc::internal::RpcMethod kProbeMethod("/varnok.Probe/Cause", grpc::internal::RpcMethod::NORMAL_RPC);

// Why a channel's connection failed, in the runtime's words ("...: Ssl
// handshake failed: ... certificate verify failed"). The runtime keeps the
// reason in the channel and hands it only to calls: one that does not wait
// for a connection fails at once with it, and never leaves the process.
std::string FailureCause(grpc::Channel& channel) {
  grpc::ClientContext cctx;
  cctx.set_deadline(DeadlineIn(1));
  grpc::Slice empty(std::string{});
  grpc::ByteBuffer req(&empty, 1), resp;
  grpc::Status st = grpc::internal::BlockingUnaryCall(&channel, kProbeMethod, &cctx, req, &resp);
  if (st.error_code() != grpc::StatusCode::UNAVAILABLE) return {};
  return st.error_message();
}

}  // namespace

// Waits until `channel` is ready, its first connection attempt fails, the
// deadline passes or `ctx` ends. On
// failure the channel is released here: destroying it shuts it down, which
// completes the pending state watch at once instead of at the deadline.
bool Client::Impl::WaitReady(std::shared_ptr<grpc::Channel>& channel, const ContextPtr& ctx,
                             std::chrono::system_clock::time_point deadline, std::string* cause) {
  grpc::CompletionQueue cq;
  grpc::Alarm cancel_alarm;
  std::atomic<bool> alarm_set{false};
  int kWatch = 0, kCancel = 0;
  base::CancelRegistration reg = ctx->OnCancel([&] {
    alarm_set = true;
    cancel_alarm.Set(&cq, base::SystemNow(), &kCancel);
  });

  bool ready = false, cancelled = false, watching = false;
  grpc_connectivity_state state = channel->GetState(true);
  while (true) {
    if (state == GRPC_CHANNEL_READY) {
      ready = true;
      break;
    }
    // The first connection attempt failed (refused, the handshake failed):
    // so does this attempt. The channel's own retries would otherwise
    // hammer the control plane until the limit, out of reach of the waits
    // that spread a fleet's attempts.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      if (cause != nullptr) *cause = FailureCause(*channel);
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
  const bool first = attempts.fetch_add(1) == 0;
  if (!opts.CaFile.empty()) {
    auto pem = ReadCertificates(opts.CaFile);
    if (!pem) {
      // At start-up the file is the operator's mistake; later it is most
      // likely being rewritten in place, and the next attempt reads it again.
      if (first) {
        log::Fatal().Err(pem.error()).Msg(kTLSFatal);
        fatal = true;
      } else {
        log::Error().Err(pem.error()).Msg(kTLSFatal);
      }
      return pem.error();
    }
    ssl.pem_root_certs = *pem;
  } else {
    ssl.pem_root_certs = SystemRoots();
  }
  // TLS 1.2 is the runtime's minimum, "h2" its protocol; no client certificate.
  grpc::ChannelArguments args;
  // Keepalive: a link that died without a word (a NAT that forgot the
  // mapping, a frozen middlebox) is noticed within KeepaliveSec +
  // KeepaliveTimeoutSec, also while the push stream is silent. Pings go out
  // without calls in flight and without data in between (the runtime's own
  // limit of two such pings would stop them on an idle push stream).
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(opts.KeepaliveSec * 1000));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(opts.KeepaliveTimeoutSec * 1000));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  if (opts.EnableGzipCompression) {
    log::Info().Msg("using gzip compression for gRPC");
    args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  }
  if (opts.ReceiveWindowBytes > 0) {
    // No bandwidth-delay probing (it grows the windows to megabytes), and
    // a fixed window per stream: what is in flight stays bounded.
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, opts.ReceiveWindowBytes);
  }
  // The runtime applies the proxy (the setting, or its environment
  // variables); the choice is made here too, to name it in the messages.
  const netcheck::ProxyChoice proxy = netcheck::ChooseProxy(opts.Proxy, opts.Address);
  // The runtime is given the proxy without its credentials, and these as
  // the CONNECT request's header: it splits the URL's authority at every
  // "@", so a password that holds one (plain or escaped) would make it
  // drop the proxy and dial directly.
  if (proxy.proxy) {
    args.SetString(GRPC_ARG_HTTP_PROXY, "http://" + proxy.proxy->Authority());
    if (proxy.proxy->credentials) {
      args.SetString(kConnectHeaders, "Proxy-Authorization:" + proxy.proxy->BasicCredentials());
    }
  } else {
    // No proxy (none set, left out by no_proxy, or a value that is no proxy
    // URL): an empty value tells the runtime so, and keeps it from reading
    // the environment itself, whose value it would quote whole, password
    // and all, in a log line of its own when it does not parse.
    args.SetString(GRPC_ARG_HTTP_PROXY, "");
    if (proxy.err) log::Error().Err(proxy.err).Msg("the proxy environment is not used: gRPC connects directly");
  }
  if (proxy.proxy) log::Info().Msgf("connecting through proxy {} (from {})", proxy.proxy->Redacted(), proxy.source);
  auto channel = grpc::CreateCustomChannel(target, grpc::SslCredentials(ssl), args);
  std::string cause;
  const bool ready = WaitReady(channel, ctx, DeadlineIn(opts.ConnectTimeoutSec), &cause);

  std::shared_ptr<Conn> conn;
  if (ready) conn = std::make_shared<Conn>(channel);
  {
    base::MutexLock lock(mu);
    connection = conn;
    if (conn) service = conn;
  }
  if (ready) return {};
  if (ctx->Ended()) return Error(fmt::format("dial {}: {}", target, ctx->Err().message()), ctx->Err());
  if (proxy.proxy) {
    // The runtime's words for a refused tunnel are a bare response code; a
    // tunnel of our own says what the proxy answered, briefly.
    auto tunnel = netcheck::OpenTunnel(*proxy.proxy, opts.Address, opts.Port,
                                       std::chrono::steady_clock::now() + std::chrono::seconds(2), ctx);
    if (ctx->Ended()) return Error(fmt::format("dial {}: {}", target, ctx->Err().message()), ctx->Err());
    if (!tunnel) return base::Errorf("dial {}: {}", target, tunnel.error());
    ::close(*tunnel);
    if (!cause.empty()) {
      return StatusError(kCodeUnavailable,
                         fmt::format("dial {} through proxy {}: {}", target, proxy.proxy->Redacted(), cause));
    }
    return Error(fmt::format("dial {} through proxy {}: {}", target, proxy.proxy->Redacted(),
                             base::kDeadlineExceeded.message()), base::kDeadlineExceeded);
  }
  if (!cause.empty()) return StatusError(kCodeUnavailable, fmt::format("dial {}: {}", target, cause));
  return Error(fmt::format("dial {}: {}", target, base::kDeadlineExceeded.message()), base::kDeadlineExceeded);
}

Error Client::Connect(const ContextPtr& ctx) {
  for (;;) {
    bool fatal = false;
    Error err = impl_->Attempt(ctx, fatal);
    if (!err) {
      impl_->backoff.Reset();
      return {};
    }
    if (fatal) return err;  // only reached when the fatal event did not exit
    const base::Duration wait = impl_->backoff.AfterFailure();
    log::Error().Err(err).Dur("wait", wait).Msgf(
        "An error has occurred when trying to start Varnok agent! The Varnok server is unreacheable! Verify your "
        "internet connection to {}! Will try to reconnect in {} seconds",
        impl_->opts.Address, std::chrono::ceil<std::chrono::seconds>(wait).count());
    if (impl_->opts.OnConnectRetry) {
      impl_->opts.OnConnectRetry(std::chrono::ceil<std::chrono::seconds>(wait).count());
    }
    if (base::Sleep(ctx, impl_->clock, wait)) return {};
  }
}

uint64_t Client::Attempts() const { return impl_->attempts.load(); }

Error Client::Disconnect() {
  if (auto conn = impl_->Connection()) {
    conn->Close();
    impl_->SessionClosed();
  }
  return {};
}

void Client::Impl::AwaitSession(const ContextPtr& ctx) {
  std::shared_ptr<base::Chan<bool>> opened;
  {
    base::MutexLock lock(mu);
    if (!between_sessions) return;
    opened = session_opened;
  }
  auto timer = clock.NewTimer(base::Seconds(opts.PerChunkTimeoutSec));
  base::Select()
      .Recv(*opened, [](std::optional<bool>) {})
      .Recv(timer->C(), [](std::optional<base::WallTime>) {})
      .Done(ctx)
      .Wait();
  timer->Stop();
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
  CallScope scope(conn, &cctx, impl_->lifetime);
  if (!scope.ok()) return base::Err(ClosingError());
  if (Error err = FromStatus(conn->stub().EdgeNodeSubscribe(&cctx, req, &resp))) return base::Err(err);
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
  CallScope scope(conn, &cctx, impl_->lifetime);
  if (!scope.ok()) return base::Err(ClosingError());
  if (Error err = FromStatus(conn->stub().EdgeNodeGetChallenge(&cctx, req, &resp))) return base::Err(err);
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
  CallScope scope(conn, &cctx, impl_->lifetime);
  if (!scope.ok()) return ClosingError();
  if (Error err = FromStatus(conn->stub().EdgeNodeSolveChallenge(&cctx, req, &resp))) return err;
  // The session the old identifier named is over either way; an
  // identifier the runtime would abort on is not taken.
  if (Error err = CheckSessionID(resp.sessionid())) {
    impl_->session_id.Set("");
    return err;
  }
  impl_->session_id.Set(resp.sessionid());
  impl_->SessionOpened();
  return {};
}

Error Client::SetUpdateChannel(const ContextPtr& ctx, std::shared_ptr<PushQueue> queue) {
  auto conn = impl_->Service();
  if (!conn) return Error("client service not initialized");
  if (conn->Closed()) return ClosingError();
  // The receiver's own context: ends with the caller's, or when the client
  // is destroyed (its task group is cancelled). The receiver is a task of
  // the client's group, reaped by a later spawn or joined by the
  // destructor.
  auto [rctx, cancel] = base::WithCancel(ctx);
  auto ended_with_client = std::make_shared<base::CancelRegistration>(impl_->tasks.Context()->OnCancel(cancel));
  Error spawned = impl_->tasks.Spawn([impl = impl_.get(), conn, rctx = rctx, queue = std::move(queue), ended_with_client, cancel] {
    {
      grpc::ClientContext cctx;
      impl->AddSession(cctx);
      CallScope scope(conn, &cctx, rctx);
      Error ended;  // why the stream ended, when known before its status
      grpc::Status status;
      bool dropped = false;
      if (!scope.ok()) {
        status = grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing");
      } else {
        std::unique_ptr<grpc::ClientReader<grpc::ByteBuffer>> reader(
            grpc::internal::ClientReaderFactory<grpc::ByteBuffer>::Create(&conn->channel(), kPushMethod, &cctx,
                                                                          Empty()));
        grpc::ByteBuffer buffer;
        bool open = true;  // the server may still be sending
        while ((open = reader->Read(&buffer))) {
          PushNotification msg;
          if (Error err = ParsePush(buffer, msg)) {
            ended = err;
            break;
          }
          ManifestVersionNotification n{msg.currentmanifestversion(), static_cast<int32_t>(msg.type())};
          if (!queue->Send(rctx, n)) {
            dropped = true;  // the context ended while the record waited
            break;
          }
        }
        // Reads that stop while the stream is open (a message that did not
        // parse, a record nobody takes) cancel the call before its status is
        // awaited: the server may keep the stream open, and Finish would
        // wait for ever. A failed read means the stream is over already (the
        // server's status, a broken connection, or the runtime's own
        // cancellation after a message it could not take); its status comes
        // at once, and cancelling would replace it with CANCELLED.
        if (open) cctx.TryCancel();
        status = reader->Finish();
      }
      if (!dropped) {
        Error err = ended ? ended : FromStatus(status);
        log::Info().Msg("push stream ended");
        log::Debug().Msgf("push stream ended ({})", err ? err.message() : std::string("EOF"));
        queue->Send(rctx, ManifestVersionNotification{0, kPushFinalize});
      }
    }
    ended_with_client->Reset();
    cancel();
  });
  if (spawned) {
    ended_with_client->Reset();
    cancel();
    return spawned;
  }
  return {};
}

template <typename Open>
Error Client::Impl::ReceiveChunks(const ContextPtr& ctx, ByteSink& sink, Open open) {
  AwaitSession(ctx);
  auto conn = Service();
  if (!conn) return Error("client service not initialized");
  const long limit = opts.PerChunkTimeoutSec;
  auto state = std::make_shared<StreamState>();
  AddSession(state->cctx);
  CallScope scope(conn, &state->cctx, ctx, [state] { state->Cancel(kInterrupted); }, /*chunk_stream=*/true);
  if (!scope.ok()) return ClosingError();

  auto reader = open(conn->stub(), &state->cctx);
  auto timer = clock.AfterFunc(base::Seconds(limit), [state] { state->Cancel(kTimedOut); });
  const long total = opts.StreamTimeoutSec;
  auto whole = clock.AfterFunc(base::Seconds(total), [state] { state->Cancel(kTooLong); });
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
  whole->Stop();
  grpc::Status status = reader->Finish();
  if (write_err) return write_err;
  switch (state->reason.load()) {
    case kInterrupted:
      if (status.ok()) return {};  // everything arrived before the interruption
      // Ours when the caller cancelled; a time limit the peer did not meet
      // when the caller's deadline passed.
      return Error(base::Is(ctx->Err(), base::kDeadlineExceeded) ? base::ErrorKind::kTransient
                                                                 : base::ErrorKind::kCancelled,
                   "stream receive interrupted");
    case kTimedOut:
      if (status.ok()) return {};
      return Error(base::ErrorKind::kTransient, fmt::format("stream receive: chunk timeout reached ({}s)", limit));
    case kTooLong:
      if (status.ok()) return {};
      return Error(base::ErrorKind::kTransient, fmt::format("stream receive: total time limit reached ({}s)", total));
    default:
      // We cancelled nothing (the cases above; Close leaves chunk streams
      // alone): a CANCELLED status was sent by the peer or a proxy on the
      // way, which says the peer failed, not that we gave up.
      if (status.error_code() == grpc::StatusCode::CANCELLED) {
        return FromStatus(status).WithKind(base::ErrorKind::kTransient);
      }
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
  cctx.set_deadline(DeadlineIn(impl_->opts.GrpcCallTimeoutSec));
  impl_->AddSession(cctx);
  grpc::Status status;
  bool got_reply = false;
  {
    CallScope scope(conn, &cctx, ctx);
    if (!scope.ok()) return ClosingError();
    auto call = conn->generic().PrepareCall(&cctx, "/Tamrik/EdgeNodeFacts", &cq);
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
      for (int i = Fact_FactType_FactType_MIN; i <= Fact_FactType_FactType_MAX; ++i) {
        if (!Fact_FactType_IsValid(i)) continue;
        const auto type = static_cast<Fact_FactType>(i);
        auto it = facts->find(Fact_FactType_Name(type));
        if (it == facts->end()) continue;
        Fact fact;
        fact.set_type(type);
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
  cctx.set_deadline(DeadlineIn(impl_->opts.GrpcCallTimeoutSec));
  CallScope scope(conn, &cctx, ctx);
  if (!scope.ok()) return base::Errorf("failed to send trace: {}", ClosingError());
  auto reader = conn->stub().SendTrace(&cctx, req);
  Chunk chunk;
  bool any = false;
  while (reader->Read(&chunk)) {
    any = true;
    log::Debug().Msgf("push stream ended ({})", ChunkText(chunk));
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

Error Client::StartTrace(std::string_view trace_id, std::string_view line) {
  if (!impl_->Service()) return Error("client service not initialized");
  return impl_->traces.Queue(std::string(trace_id), std::string(line));
}

Error Client::Finalize(const ContextPtr& ctx) {
  auto conn = impl_->Connection();
  if (!conn) return {};
  grpc::ClientContext cctx;
  cctx.set_deadline(DeadlineIn(impl_->opts.GrpcCallTimeoutSec));
  impl_->AddSession(cctx);
  CallScope scope(conn, &cctx, ctx);
  if (!scope.ok()) return ClosingError();
  Empty req, resp;
  return FromStatus(conn->stub().EdgeNodeFinalizeSession(&cctx, req, &resp));
}

}  // namespace varnok::grpcclient
