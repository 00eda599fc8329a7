// A local control plane: service Tamrik over TLS on loopback.
//
// For development and tests. It enrols nodes (hash IDs derived from their
// public key), issues challenges and verifies the Ed25519 solutions against
// the presented key, hands out session identifiers and checks that
// session-bound calls carry one, receives facts, holds push streams and
// pushes notifications on command, serves manifests, commit logs, artifact
// records and contents in chunks of a configurable size (from a programmatic
// model, falling back to a directory), and records feedback, traces and
// finalisations. Faults can be injected: an error for the next N calls of a
// method or artifact, a hook before every chunk (pause or cut a stream), a
// stream cut after K bytes, facts closed without a reply, push streams closed,
// raw bytes as a push message, trace replies held open, a method that never
// answers, and a session identifier of the caller's choosing.
//
// Directory layout (Options::data_dir), all optional:
//   manifests/<version>.json     full manifest of <version>
//   commitlogs/<version>.json    commit log after current version <version>
//   artifacts/<id>.json          artifact record of artifact <id>
//   contents/<id>                content of artifact <id>
//
// A desired state (Options::state_dir, a directory per version, see
// desired_state.h) is the higher-level source: the documents derived from it
// are served before the data directory's and after the programmatic model.
// `LoadState` reads it again (at start and whenever asked).
//
// `Start` returns a running server; the destructor shuts it down (open
// streams are cancelled). Every method is safe from any thread. Hooks run on
// the server's threads and must not call back into `Shutdown`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace varnok::controlplane {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;                 // 0: an ephemeral port (see ControlPlane::port)
  std::string tls_dir;          // where the CA and server certificate are generated
  bool keep_tls = false;        // use the CA and certificate already in tls_dir, if any
  std::string data_dir;         // optional directory layout (see above)
  size_t chunk_size = 64 * 1024;
  bool require_session = true;  // session-bound calls need an issued "sessionid"
  bool gzip_responses = false;  // compress replies with gzip
  // Optional desired state: a directory per version (desired_state.h).
  std::string state_dir;
  // Replaces ${ROOT} in the state's paths; ${USER} and ${GROUP} become the
  // user and group this process runs as unless given here.
  std::string state_root;
  std::string state_user;
  std::string state_group;
  bool state_trace_commit_log = true;
  // The n-th push stream opened is first sent the n-th of these messages,
  // exactly as given (malformed ones included).
  std::vector<std::string> push_raw_first;
  // SendTrace records the line and then holds its reply stream open until
  // the caller cancels it (or the server shuts down).
  bool hold_traces = false;
  // Methods (e.g. "EdgeNodeSolveChallenge") whose calls are never answered:
  // each waits until the caller cancels it or the server shuts down.
  std::vector<std::string> stall;
  // The least time between two pings without data that the server accepts
  // (0: the stock 5 minutes, after which two early pings end the
  // connection with GOAWAY "too_many_pings").
  int min_ping_interval_ms = 0;
  // EdgeNodeGetChallenge answers NOT_FOUND "unknown node" for a key not
  // enrolled since this control plane started: one that lost its store.
  bool known_nodes_only = false;
};

// Push types (PushNotification.PushType).
inline constexpr int kPushVersion = 0;
inline constexpr int kPushFinalize = 1;
inline constexpr int kPushDelete = 2;

// One call as the server saw it.
struct CallRecord {
  std::string method;                  // e.g. "EdgeNodeFetchManifest"
  std::optional<std::string> sessionid;  // metadata "sessionid", when sent
  std::string request_encoding;        // compression of the request: "gzip", or "" for none
};

struct Enrolment {
  std::string token;
  std::string public_key;  // DER
  std::string enroll_name;
  std::vector<std::string> group_names;
  std::string hash_id;
};

// How the facts upload ends.
enum class FactsReply { kReply, kNoReply, kError };

class ControlPlane {
 public:
  static base::Result<std::unique_ptr<ControlPlane>> Start(Options options);
  ~ControlPlane();
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  int port() const;
  // "127.0.0.1:<port>"
  std::string target() const;
  // PEM file of the CA that signed the server certificate.
  const std::string& ca_file() const;
  // Stops accepting calls, cancels open streams and waits for handlers.
  void Shutdown();

  // --- model (overrides the directory) -----------------------------------
  void SetManifest(uint64_t version, std::string document);
  void SetCommitLog(uint64_t current_version, std::string document);
  void SetArtifact(uint64_t id, std::string record);
  void SetArtifactContent(uint64_t id, std::string content);
  // Chunks streamed back by SendManifestSyncFeedback and SendTrace.
  void SetFeedbackReply(std::vector<std::string> chunks);
  void SetTraceReply(std::vector<std::string> chunks);
  void SetChunkSize(size_t bytes);

  // --- desired state --------------------------------------------------------
  // Reads Options::state_dir again and serves what it derives from now on;
  // returns the latest version (0: none). On an error the documents served
  // so far stay.
  base::Result<uint64_t> LoadState();
  // The latest version of the state loaded last (0: none).
  uint64_t StateVersion() const;

  // --- push streams --------------------------------------------------------
  // Number of push streams open now.
  size_t PushStreams() const;
  // Waits until at least `n` push streams are open; false after `limit`.
  bool AwaitPushStreams(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Sends one notification on every open push stream.
  void Push(int type, uint64_t version);
  // Sends `bytes` as one message on every open push stream, unchecked.
  void PushRaw(std::string bytes);
  // Ends every open push stream normally (after what was queued).
  void ClosePushStreams();

  // --- faults --------------------------------------------------------------
  // The next `n` calls of `method` fail with status `code` and `message`.
  void FailNext(const std::string& method, int n, int code, std::string message);
  // The next `n` requests for artifact `id` (record or content) fail UNAVAILABLE.
  void FailArtifact(uint64_t id, int n);
  // The next `n` content streams of artifact `id` end with status OK after
  // half of the content (a proxy that cuts a stream short and says nothing).
  void ShortenContent(uint64_t id, int n);
  // Runs before chunk `index` of every chunk stream of `method`; returning
  // false cuts the stream there with UNAVAILABLE "stream cut". May block.
  using ChunkHook = std::function<bool(const std::string& method, size_t index)>;
  void SetChunkHook(ChunkHook hook);
  // Every chunk stream ends with UNAVAILABLE "stream cut" after `bytes` (0: off).
  void SetCutAfterBytes(size_t bytes);
  // Sleeps this long before every chunk after the first (0: off).
  void SetChunkPause(std::chrono::milliseconds pause);
  void SetFactsReply(FactsReply reply);
  // Runs at the start of every single-reply call (and chunk stream) with the
  // method name, before anything else. May block.
  void SetCallHook(std::function<void(const std::string& method)> hook);
  // See Options::hold_traces. Turning it off does not release the calls
  // already held; ReleaseTraces does.
  void SetHoldTraces(bool hold);
  // Ends every held SendTrace call with OK.
  void ReleaseTraces();
  // SendTrace calls open now (held or still replying).
  size_t OpenTraceCalls() const;
  // See Options::stall. A stalled call also ends when the stall is lifted.
  void SetStall(const std::string& method, bool stalled);
  // The session identifiers that the next accepted solutions hand out, in
  // order, instead of random ones (any bytes).
  void SetNextSessions(std::vector<std::string> ids);

  // --- records -------------------------------------------------------------
  std::vector<CallRecord> Calls() const;
  std::vector<CallRecord> Calls(const std::string& method) const;
  std::vector<Enrolment> Enrolments() const;
  // One map per completed facts upload: fact type number → value.
  std::vector<std::map<int, std::string>> Facts() const;
  std::vector<std::string> Traces() const;
  std::vector<uint64_t> Feedback() const;
  int Finalizations() const;
  // Session identifiers handed out, in order.
  std::vector<std::string> Sessions() const;
  // Bytes of chunk payload as the server sends them: one entry per chunk,
  // stamped when the transport has taken all of it (the write returned),
  // which HTTP/2 flow control allows only within the peer's windows.
  struct SentChunk {
    std::chrono::steady_clock::time_point at;
    std::string method;
    size_t bytes = 0;
  };
  std::vector<SentChunk> Sent() const;
  // The most chunk bytes of artifact records and contents sent within any
  // stretch of `window`, counting each chunk at its stamp.
  size_t MostArtifactBytesWithin(std::chrono::milliseconds window) const;

  struct Impl;

 private:
  explicit ControlPlane(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnok::controlplane
