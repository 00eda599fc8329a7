// The client state machine: the agent's main loop over control-plane
// sessions.
//
// `StateMachine::Run` walks a fixed table of ten states. It loads or creates
// the node's identity, connects, enrols when no hash ID is known, proves the
// identity with a signed challenge, uploads the host facts, opens the push
// stream and hands the session to the update coordinator until it ends. A
// lost session is disconnected and started over after a wait; a node the
// control plane deletes is finalised, its identity files are removed and the
// loop ends. Failures that can heal are retried; only a failure to create
// the key files ends the loop, and a failure to open the push stream ends
// the process (fatal log).
//
// The machine reaches the credentials provider, the session client and the
// update coordinator through the small interfaces `Auth`, `Conn` and
// `Manifest` declared here; start-up plugs the concrete objects in. Waits
// run on the injected clock and end early when the context ends.
//
// Threads: `Run` and every state run on the caller's thread (the main
// thread). The `run` state adds one task for `HandlePushNotifications` and
// always waits for it before leaving the state; a task that cannot be
// started ends the session like a failed push loop. The machine does not own the
// objects behind its interfaces; they must outlive `Run`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/backoff.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"

#include "base/push.h"
#include "metrics/recorder.h"

namespace varnok::clientfsm {

// The push queue (hand-off): the session client puts a notification on it
// for every pushed message, the update coordinator takes them.
using base::PushQueue;

// What the machine needs from the credentials provider.
class Auth {
 public:
  virtual ~Auth() = default;
  virtual base::Error CheckCredentials() = 0;
  virtual base::Error FetchToken() = 0;
  virtual base::Error GenerateKeyPair() = 0;
  virtual std::string GetEnrollName() = 0;
  virtual std::vector<std::string> GetGroupNames() = 0;
  virtual std::string GetHashID() = 0;
  virtual std::string GetPublicKey() = 0;
  virtual std::string GetToken() = 0;
  virtual base::Error RemoveCredentials() = 0;
  virtual base::Error RemoveHashID() = 0;
  virtual base::Error SaveHashID(const std::string& hash_id) = 0;
  virtual base::Result<std::string> Sign(const std::string& message) = 0;
};

// What the machine needs from the session client.
class Conn {
 public:
  virtual ~Conn() = default;
  // Returns once connected, or when `ctx` has ended.
  virtual base::Error Connect(const base::ContextPtr& ctx) = 0;
  virtual base::Error Disconnect() = 0;
  // Enrols the node; returns its hash ID.
  virtual base::Result<std::string> Subscribe(const std::string& token, const std::string& public_key,
                                              const std::string& enroll_name,
                                              const std::vector<std::string>& group_names) = 0;
  // Returns the challenge to sign.
  virtual base::Result<std::string> Challenge(const std::string& public_key) = 0;
  virtual base::Error SolveChallenge(const std::string& challenge, const std::string& signature) = 0;
  // Uploads the facts that `ctx` carries.
  virtual base::Error SendFacts(const base::ContextPtr& ctx) = 0;
  // Opens the push stream, which feeds `queue` until `ctx` ends or the
  // server ends it.
  virtual base::Error SetUpdateChannel(const base::ContextPtr& ctx, std::shared_ptr<PushQueue> queue) = 0;
  virtual base::Error Finalize(const base::ContextPtr& ctx) = 0;

  // What a failed challenge call says about the way on.
  enum class Failure {
    kRefused,      // the control plane answered no: ask again after a wait
    kTransport,    // the connection is gone or never held (handshake, time limit): connect again
    kUnknownNode,  // the control plane does not know this node: enrol again
  };
  virtual Failure Classify(const base::Error&) { return Failure::kRefused; }
};

// What the machine needs from the update coordinator.
class Manifest {
 public:
  virtual ~Manifest() = default;
  // The push queue the coordinator reads.
  virtual std::shared_ptr<PushQueue> GetNotificationChannel() = 0;
  // Runs the push loop until the session ends (an error) or the node was
  // deleted (no error).
  virtual base::Error HandlePushNotifications(const base::ContextPtr& ctx) = 0;
};

// State identifiers; 0 ends the loop.
enum StateID : int {
  kEnd = 0,
  kConnect = 1,
  kFetchCredentials = 2,
  kGenerateCredentials = 3,
  kFetchToken = 4,
  kDisconnect = 5,
  kSubscribe = 6,
  kChallenge = 7,
  kSolution = 8,
  kRun = 9,
  kDelete = 10,
};

// The state's text form ("fetch_credentials", "running", ...); empty for an
// unknown identifier.
std::string_view StateName(int id);

struct StateMachineSettings {
  // Wait after a failed challenge request, a challenge that could not be
  // signed, or a rejected solution.
  int64_t ChallengeRetryIntervalSeconds = 10;
  // Wait after a disconnect before reconnecting: drawn from [0, this] so
  // that a fleet that lost its control plane at once does not come back at
  // once, or exactly this when DisconnectJitter is off.
  int64_t DisconnectRetryIntervalSeconds = 10;
  // A session that ended before its push stream opened (a challenge call
  // that lost its connection, a facts upload that ran out) failed: after
  // the second such session in a row, the waits grow as failed connection
  // attempts' do, drawn from [c/2, c] with c doubling up to this cap (below
  // DisconnectRetryIntervalSeconds: that), so that a control plane that
  // takes connections but fails every session is not met with a new
  // handshake from its whole fleet every few seconds.
  int64_t DisconnectRetryMaxSeconds = 120;
  bool DisconnectJitter = true;
  // Draws the disconnect wait (empty: base::SystemRandom).
  base::RandomSource Random;
  // Wait before reading the token file again.
  int64_t FetchTokenRetryIntervalSeconds = 30;
  // Named in messages to the operator.
  std::string TokenFile;
  std::string PrivateKeyFile;
  std::string PublicKeyFile;
  std::string HashIDFile;
  std::string EndpointAddress;
  // Where the states entered and the push streams opened are reported;
  // none: nowhere.
  metrics::SessionRecorder* Recorder = nullptr;
};

class StateMachine {
 public:
  // `clock` runs the retry waits; `starter` creates the push loop's thread
  // (empty: base::StartThread).
  StateMachine(Auth& auth, Conn& conn, Manifest& manifest, StateMachineSettings settings, base::Clock& clock,
               base::ThreadStarter starter = {});
  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  // Runs the states, starting with fetchCredentials, until one leads to the
  // end or `ctx` ends. `ctx` should carry the host facts.
  void Run(const base::ContextPtr& ctx);

 private:
  friend std::string_view StateName(int id);
  struct State;
  static const State* Find(int id);

  // Each returns whether the state succeeded on this visit.
  bool connect(const base::ContextPtr& ctx);
  bool fetchCredentials(const base::ContextPtr& ctx);
  bool generateCredentials(const base::ContextPtr& ctx);
  bool fetchToken(const base::ContextPtr& ctx);
  bool disconnect(const base::ContextPtr& ctx);
  bool subscribe(const base::ContextPtr& ctx);
  bool challenge(const base::ContextPtr& ctx);
  bool solution(const base::ContextPtr& ctx);
  bool run(const base::ContextPtr& ctx);
  bool deleteNode(const base::ContextPtr& ctx);

  // For a failed challenge call: true when the failure leaves the session
  // (detour_ then says where to); false for a refusal, retried as before.
  bool leaveSession(const base::ContextPtr& ctx, const base::Error& err);
  // Waits `seconds`, or less when `ctx` ends first.
  void retryWait(const base::ContextPtr& ctx, int64_t seconds);

  Auth& auth_;
  Conn& conn_;
  Manifest& manifest_;
  const StateMachineSettings settings_;
  base::Clock& clock_;
  const base::ThreadStarter starter_;
  base::Backoff disconnectWait_;
  // Received in `challenge`, signed and answered in `solution`.
  std::string challenge_;
  // The state running now, named in the retry its wait reports.
  std::string_view waiting_;
  // Set by a state whose failure leads elsewhere than its table entry
  // says (a challenge call that lost its connection); kEnd: none.
  int detour_ = kEnd;
  // The control plane forgot the hash ID: enrol even though the provider
  // still holds it, until an enrolment succeeds.
  bool enrolAgain_ = false;
  // The session since the last disconnect opened its push stream; the
  // sessions in a row that ended before theirs did.
  bool sessionRan_ = false;
  int failedSessions_ = 0;
};

}  // namespace varnok::clientfsm
