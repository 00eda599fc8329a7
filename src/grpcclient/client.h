// The session client: the agent's only gateway to the control plane.
//
// `Client` dials service Tamrik over TLS (retrying until it succeeds), makes
// the three authentication calls, keeps the session identifier (session_id.h),
// opens the push stream and turns every pushed message into a
// `ManifestVersionNotification` on the push queue, downloads documents and
// files through chunk streams with a per-chunk time limit, uploads the host
// facts, relays trace lines and finalises the session.
//
// Threads: every method may be called from any thread at the same time (the
// state machine, the update task, many download workers and the trace
// relay). The connection and its stub are replaced by `Connect` while other
// threads use them; each call works on a snapshot taken under a lock, so it
// sees the old or the new connection whole. `Disconnect` cancels the calls
// still running on the connection, as closing a gRPC connection does, except
// the chunk streams: those belong to an update, which outlives the session
// (the push stream may end while it downloads), and end with their caller's
// context or their per-chunk time limit. A chunk stream opened between two
// sessions (after `Disconnect`, before the next accepted challenge
// solution) first waits for the next session, at most the per-chunk limit
// and never past its context, so that an update's downloads and its sync
// feedback go out on the next session instead of failing on a closed one.
//
// Threads owned: one push receiver per `SetUpdateChannel`, which ends when
// its stream ends and its FINALIZE record was taken or its context ended;
// one trace thread, started by the first `StartTrace`, which sees the
// exported trace calls to their end (trace_exporter.h). Chunk-stream calls run on the caller's
// thread and leave nothing behind; their per-chunk time limit is watched by
// the clock's shared timer thread. The destructor cancels the push streams
// and trace calls still open and joins the threads.
//
// Lifetime: the client's own context (the agent's, given at construction)
// bounds the calls that no caller's context reaches: the authentication
// calls and the exported trace calls end when it ends.
//
// Errors: status errors of the gRPC runtime are passed on as errors whose
// code `StatusCode` (status.h) recovers; the client's own errors carry the
// texts operators see ("stream receive interrupted", ...).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/backoff.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "grpcclient/notification.h"
#include "grpcclient/session_id.h"
#include "grpcclient/sink.h"

namespace varnok::grpcclient {

// What the client takes from the configuration (section Endpoint, and CaFile
// of section TLS). Times in whole seconds.
struct Options {
  std::string Address;
  std::string Port;
  long ConnectRetrySec = 10;
  // The waits between failed attempts grow to this cap (base/backoff.h).
  long ConnectRetryMaxSec = 120;
  // false: every wait is ConnectRetrySec.
  bool ConnectRetryJitter = true;
  long ConnectTimeoutSec = 60;
  // HTTP/2 keepalive pings, also while no call is open; a ping unanswered
  // for KeepaliveTimeoutSec ends the connection, and its calls with
  // UNAVAILABLE.
  long KeepaliveSec = 360;
  long KeepaliveTimeoutSec = 20;
  long GrpcCallTimeoutSec = 300;
  long PerChunkTimeoutSec = 120;
  // Limit of a whole chunk stream, however steady.
  long StreamTimeoutSec = 10800;
  bool EnableGzipCompression = true;
  // With a download byte-rate cap, the HTTP/2 receive windows stay this
  // small (bytes), so the control plane cannot send far ahead of what the
  // agent reads; 0: the runtime's own, growing windows.
  int ReceiveWindowBytes = 0;
  // PEM file of the only trusted authorities; empty: the system trust store.
  std::string CaFile;
  // HTTP CONNECT proxy URL (netcheck/proxy.h); empty: the runtime reads the
  // proxy environment variables.
  std::string Proxy;
  // Told the wait, in seconds, before each new connection attempt (for the
  // operator's view); may be empty.
  std::function<void(long seconds)> OnConnectRetry;
  // Exported trace lines (StartTrace): calls running at once, and lines
  // waiting for one of them to end.
  size_t TraceCallsInFlight = 16;
  size_t TraceLinesWaiting = 4096;
  // Draws the spread of the waits (empty: base::SystemRandom).
  base::RandomSource Random;
};

// The context key under which start-up stores the host facts map
// (std::map<std::string, std::string>, keyed by fact type names).
inline constexpr std::string_view kFactsKey = "facts";

class Client {
 public:
  // `clock` paces the retry wait and the per-chunk time limit; it must
  // outlive the client. `lifetime` ends the authentication and trace calls
  // when it ends (the agent's context). `starter` creates the threads of
  // the client's tasks, the push receivers and the trace thread (empty:
  // base::StartThread).
  Client(Options options, base::Clock& clock, base::ContextPtr lifetime = base::Background(),
         base::ThreadStarter starter = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Makes connection attempts until one succeeds, waiting between them as
  // base::Backoff's AfterFailure says (ConnectRetrySec, growing to
  // ConnectRetryMaxSec, spread unless ConnectRetryJitter is off); returns
  // early, without an error, when `ctx` ends. A CaFile that cannot be read
  // or holds no certificate is fatal at the process's first attempt (the
  // process exits with code 1 through the logger); later it is logged and
  // the attempt counts as failed, since the file may be rewritten in place.
  base::Error Connect(const base::ContextPtr& ctx);
  // Connection attempts made so far, and the failed ones since the last
  // success.
  uint64_t Attempts() const;
  // Closes the connection, if any, cancelling the calls still on it but the
  // chunk streams. The connection is kept (closed): later calls fail with
  // code Canceled (a chunk stream after waiting for the next session, see
  // above).
  base::Error Disconnect();

  // Authentication calls: each under its own GrpcCallTimeoutSec limit and
  // the client's lifetime context, without session metadata.
  base::Result<std::string> Subscribe(std::string_view token, std::string_view public_key,
                                      std::string_view enroll_name, const std::vector<std::string>& group_names);
  base::Result<std::string> Challenge(std::string_view public_key);
  // On success the reply's session identifier replaces the client's. A
  // reply whose identifier cannot be sent as metadata (CheckSessionID) is an
  // error, and clears the identifier: the old one is not kept either.
  base::Error SolveChallenge(std::string_view challenge, std::string_view signature);

  // Opens the push stream under `ctx` and starts its receiver, which puts one
  // record per pushed message on `queue` and a FINALIZE record (version 0)
  // when the stream ends, each waiting until taken or until `ctx` ends. Any
  // read failure ends the stream, a message that does not parse included
  // (the call is then cancelled before its status is taken), with FINALIZE.
  // An error opening the call on the wire is not returned here: it also
  // ends in FINALIZE, so the session is started over. Errors: no
  // connection, a closed one, or "cannot start task: %w" when the
  // receiver's thread cannot be created (nothing is then opened).
  base::Error SetUpdateChannel(const base::ContextPtr& ctx, std::shared_ptr<PushQueue> queue);

  // Chunk streams: append the payload to `sink` in order. Errors: the
  // call's status, "stream receive interrupted" when `ctx` ends, "stream
  // receive: chunk timeout reached (Ns)" when PerChunkTimeoutSec passes
  // without a chunk, "stream receive: total time limit reached (Ns)" when
  // the stream has run StreamTimeoutSec, or the sink's write error. On failure the sink may hold
  // a prefix of the payload.
  base::Error FetchManifest(const base::ContextPtr& ctx, uint64_t version, ByteSink& sink);
  base::Error FetchManifestCommitLog(const base::ContextPtr& ctx, uint64_t current_version, ByteSink& sink);
  base::Error FetchArtifact(const base::ContextPtr& ctx, uint64_t artifact_id, ByteSink& sink);
  base::Error FetchArtifactContent(const base::ContextPtr& ctx, uint64_t artifact_id, ByteSink& sink);
  base::Error SendManifestSyncFeedback(const base::ContextPtr& ctx, uint64_t installed_version, ByteSink& sink);

  // Uploads the facts map found in `ctx` under kFactsKey, within
  // GrpcCallTimeoutSec (DEADLINE_EXCEEDED after it).
  base::Error SendFacts(const base::ContextPtr& ctx);
  // Sends one trace line and reads the reply stream to its end, on the
  // caller's thread, within GrpcCallTimeoutSec; works without session
  // metadata.
  base::Error SendTrace(const base::ContextPtr& ctx, std::string_view line);
  // Starts one SendTrace call for `line`, a line of trace `trace_id`, and
  // returns without waiting for it; the trace thread reads its replies
  // away. At most TraceCallsInFlight calls run at a time, each under
  // GrpcCallTimeoutSec, and one per trace: the lines of a trace reach the
  // control plane in the order given, each after the previous one's call
  // has ended. The others wait, at most TraceLinesWaiting of them, and start
  // in the order they came. Errors: "client service not initialized", a
  // full waiting list, or the client's lifetime context having ended. Calls
  // still running end with Disconnect, the lifetime context or the client.
  base::Error StartTrace(std::string_view trace_id, std::string_view line);
  // Ends the session (node deleted) within GrpcCallTimeoutSec; succeeds
  // without a call when there is no connection.
  base::Error Finalize(const base::ContextPtr& ctx);

  // The bytes of the last accepted challenge solution (empty before), sent
  // as metadata "sessionid" on every session-bound call.
  std::string SessionID() const;

  // True while a connection is held (open or closed by Disconnect).
  bool HasConnection() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnok::grpcclient
