#include "clientfsm/clientfsm.h"

#include <array>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/select.h"
#include "base/task.h"

namespace varnok::clientfsm {

using base::ContextPtr;
using base::Error;

struct StateMachine::State {
  int id;
  std::string_view name;
  int on_success;
  int on_failure;
  bool (StateMachine::*actions)(const ContextPtr&);
};

namespace {

// `err` with every occurrence of `secret` in its text replaced by
// "[redacted]". A control plane may quote the request in its refusal, and
// the enrolment token must never reach a log line.
Error withoutSecret(const Error& err, const std::string& secret) {
  std::string text = err.message();
  if (secret.empty() || text.find(secret) == std::string::npos) return err;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "[redacted]");
    at += std::string_view("[redacted]").size();
  }
  return Error(std::move(text));
}

// Indexed by identifier; entry 0 is the end and never run.
constexpr size_t kStates = 11;

}  // namespace

const StateMachine::State* StateMachine::Find(int id) {
  static const std::array<State, kStates> table = {{
      {kEnd, "", kEnd, kEnd, nullptr},
      {kConnect, "connect", kSubscribe, kFetchCredentials, &StateMachine::connect},
      {kFetchCredentials, "fetch_credentials", kConnect, kFetchToken, &StateMachine::fetchCredentials},
      {kGenerateCredentials, "generate_credentials", kConnect, kEnd, &StateMachine::generateCredentials},
      {kFetchToken, "fetch_token", kGenerateCredentials, kFetchToken, &StateMachine::fetchToken},
      {kDisconnect, "disconnect", kConnect, kFetchCredentials, &StateMachine::disconnect},
      {kSubscribe, "subscribe", kChallenge, kDisconnect, &StateMachine::subscribe},
      {kChallenge, "challenge", kSolution, kChallenge, &StateMachine::challenge},
      {kSolution, "solution", kRun, kChallenge, &StateMachine::solution},
      {kRun, "running", kDelete, kDisconnect, &StateMachine::run},
      {kDelete, "deleting edgenode", kEnd, kEnd, &StateMachine::deleteNode},
  }};
  if (id <= kEnd || static_cast<size_t>(id) >= kStates) return nullptr;
  return &table[static_cast<size_t>(id)];
}

std::string_view StateName(int id) {
  const StateMachine::State* state = StateMachine::Find(id);
  return state != nullptr ? state->name : std::string_view();
}

StateMachine::StateMachine(Auth& auth, Conn& conn, Manifest& manifest, StateMachineSettings settings,
                           base::Clock& clock, base::ThreadStarter starter)
    : auth_(auth),
      conn_(conn),
      manifest_(manifest),
      settings_(std::move(settings)),
      clock_(clock),
      starter_(std::move(starter)),
      disconnectWait_({.Base = base::Seconds(settings_.DisconnectRetryIntervalSeconds),
                       .Max = base::Seconds(settings_.DisconnectRetryMaxSeconds),
                       .Jitter = settings_.DisconnectJitter},
                      settings_.Random) {}

void StateMachine::Run(const ContextPtr& ctx) {
  auto [fsm_ctx, cancel] = base::WithCancel(ctx);
  int current = kFetchCredentials;
  for (;;) {
    // Checked before every state, so that a state that ran while the
    // context ended never leads into its successor (a `run` cut short by
    // shutdown must not look like a deleted node).
    if (ctx->Ended()) {
      cancel();
      return;
    }
    const State* state = Find(current);
    waiting_ = state->name;
    if (settings_.Recorder) settings_.Recorder->SessionState(state->name);
    detour_ = kEnd;
    bool succeeded = (this->*state->actions)(fsm_ctx);
    int next = succeeded ? state->on_success : state->on_failure;
    if (!succeeded && detour_ != kEnd) next = detour_;
    if (next == kEnd) break;
    current = next;
  }
  log::Debug().Msg("ending fsm");
  cancel();
}

void StateMachine::retryWait(const ContextPtr& ctx, int64_t seconds) {
  if (settings_.Recorder) settings_.Recorder->SessionRetry(waiting_, seconds);
  (void)base::Sleep(ctx, clock_, base::Seconds(seconds));
}

bool StateMachine::fetchCredentials(const ContextPtr&) {
  if (Error err = auth_.CheckCredentials()) {
    log::Info().Err(err).Msg("no credentials found");
    return false;
  }
  log::Info().Msg("credentials exist");
  return true;
}

bool StateMachine::fetchToken(const ContextPtr& ctx) {
  Error err = auth_.FetchToken();
  if (!err) return true;
  log::Error().Err(err).Msgf(
      "An error has occurred when trying to start Varnok agent! Cannot find token! Please, provide one at {} or "
      "reinstall agent informing a valid token. Retrying in {} seconds",
      settings_.TokenFile, settings_.FetchTokenRetryIntervalSeconds);
  retryWait(ctx, settings_.FetchTokenRetryIntervalSeconds);
  return false;
}

bool StateMachine::generateCredentials(const ContextPtr&) {
  log::Info().Msg("generating credentials");
  if (Error err = auth_.GenerateKeyPair()) {
    log::Error().Err(err).Msgf(
        "An error has occurred when trying to start Varnok agent! It was not possible to generate credentials. "
        "Could not create files or directories {} and {}",
        settings_.PrivateKeyFile, settings_.PublicKeyFile);
    return false;
  }
  log::Info().Msg("credientials ready");
  return true;
}

bool StateMachine::connect(const ContextPtr& ctx) {
  log::Info().Msg("connecting to server");
  if (Error err = conn_.Connect(ctx)) return false;
  log::Info().Msg("connected");
  return true;
}

bool StateMachine::subscribe(const ContextPtr&) {
  if (std::string hash_id = auth_.GetHashID(); !hash_id.empty() && !enrolAgain_) {
    log::Info().Msgf("using hashid [ {} ]. will challenge now", hash_id);
    return true;
  }
  const std::string name = auth_.GetEnrollName();
  log::Info().Msgf("now subscribing to server with name {}", name);
  const std::string token = auth_.GetToken();
  base::Result<std::string> hash_id = conn_.Subscribe(token, auth_.GetPublicKey(), name, auth_.GetGroupNames());
  if (!hash_id) {
    log::Error().Err(withoutSecret(hash_id.error(), token)).Msg(
        "An error has occurred when trying to start Varnok agent! It wasn't possible to subscribe to your "
        "account. Verify informed token.");
    return false;
  }
  log::Info().Msgf("subscribed. using hashid [ {} ]", *hash_id);
  enrolAgain_ = false;
  if (Error err = auth_.SaveHashID(*hash_id)) {
    // The provider keeps the hash ID in memory, so the next visit goes
    // straight to the challenge.
    log::Error().Err(err).Msgf(
        "An error has occurred when trying to start Varnok agent! It wasn't possible to save Hash ID. Verify if "
        "your user has read/write permissions on {}.",
        settings_.HashIDFile);
    return false;
  }
  return true;
}

bool StateMachine::challenge(const ContextPtr& ctx) {
  log::Info().Msg("now asking server for challenge message");
  base::Result<std::string> challenge = conn_.Challenge(auth_.GetPublicKey());
  if (challenge) {
    challenge_ = std::move(*challenge);
    return true;
  }
  challenge_.clear();
  if (leaveSession(ctx, challenge.error())) return false;
  log::Info().Msgf("cannot get challenge: retrying in {} seconds", settings_.ChallengeRetryIntervalSeconds);
  log::Debug().Err(challenge.error()).Msgf("cannot get challenge: retrying in {} seconds",
                                           settings_.ChallengeRetryIntervalSeconds);
  retryWait(ctx, settings_.ChallengeRetryIntervalSeconds);
  return false;
}

bool StateMachine::leaveSession(const ContextPtr& ctx, const Error& err) {
  switch (conn_.Classify(err)) {
    case Conn::Failure::kRefused:
      return false;
    case Conn::Failure::kTransport:
      // Asking again on the same connection cannot help: a control plane
      // that restarted with a new authority, or a link that went, needs a
      // new connection (which reads the CA file again).
      log::Info().Err(err).Msg("challenge call failed on the connection; connecting again");
      detour_ = kDisconnect;
      return true;
    case Conn::Failure::kUnknownNode: {
      // The hash ID names an enrolment the control plane no longer has: it
      // goes, and the node enrols as one without a hash ID does.
      log::Warn().Err(err).Msgf("the control plane does not know hash id [ {} ]; enrolling again", auth_.GetHashID());
      if (Error rm = auth_.RemoveHashID()) log::Debug().Err(rm).Msg("error removing hash id info");
      // The provider keeps the old hash ID in memory; the next subscribe
      // must not take it. The wait keeps a control plane that refuses the
      // new enrolment too from being asked as fast as it answers.
      enrolAgain_ = true;
      detour_ = kFetchCredentials;
      retryWait(ctx, settings_.ChallengeRetryIntervalSeconds);
      return true;
    }
  }
  return false;
}

bool StateMachine::solution(const ContextPtr& ctx) {
  base::Result<std::string> signature = auth_.Sign(challenge_);
  if (!signature) {
    // Key files that do not belong together stay so until an operator
    // mends them: without this wait the machine would ask for challenges
    // as fast as the control plane answers.
    log::Info().Msg("failed signing solution");
    retryWait(ctx, settings_.ChallengeRetryIntervalSeconds);
    return false;
  }
  if (Error err = conn_.SolveChallenge(challenge_, *signature)) {
    if (leaveSession(ctx, err)) return false;
    log::Info().Msgf("challenge solution not accepted ({}). retrying in {} seconds", err,
                     settings_.ChallengeRetryIntervalSeconds);
    retryWait(ctx, settings_.ChallengeRetryIntervalSeconds);
    return false;
  }
  return true;
}

bool StateMachine::run(const ContextPtr& ctx) {
  auto [run_ctx, cancel_run] = base::WithCancel(ctx);
  log::Info().Msg("running");
  log::Debug().Msg("sending facts from client");
  if (Error err = conn_.SendFacts(ctx)) {
    log::Warn().Msg("failed to update facts");
    cancel_run();
    return false;
  }
  log::Debug().Msg("sending facts done");

  if (Error err = conn_.SetUpdateChannel(run_ctx, manifest_.GetNotificationChannel())) {
    // Ends the process; the lines below only run where the fatal exit is
    // replaced (tests).
    log::Fatal().Err(err).Msgf(
        "An error has occurred when trying to start Varnok agent! Verify your internet connection to {}!",
        settings_.EndpointAddress);
    cancel_run();
    return false;
  }

  if (settings_.Recorder) settings_.Recorder->PushStreamOpened();
  sessionRan_ = true;
  base::Chan<Error> result(0);
  base::TaskGroup push(nullptr, starter_);
  if (Error err = push.Spawn([this, &result, push_ctx = run_ctx] {
        Error loopErr = manifest_.HandlePushNotifications(push_ctx);
        // Always taken: the state waits for this result on every path.
        result.Send(base::Background(), std::move(loopErr));
      })) {
    // As a push loop that failed: the session starts over.
    log::Error().Err(err).Msgf(
        "An error has occurred when trying to apply manifest! Verify your internet connection to {}!",
        settings_.EndpointAddress);
    cancel_run();
    return false;
  }

  bool succeeded = false;
  std::optional<Error> outcome;
  base::Select()
      .Done(ctx, [] {})
      .Recv<Error>(result, [&](std::optional<Error> r) { outcome = std::move(r); })
      .Wait();
  if (!outcome) {
    // Shutdown: end the push loop and discard what it reports. Run's next
    // check sees the ended context, so success does not lead to deletion.
    cancel_run();
    (void)result.Recv(base::Background());
    succeeded = true;
  } else if (*outcome) {
    log::Error().Err(*outcome).Msgf(
        "An error has occurred when trying to apply manifest! Verify your internet connection to {}!",
        settings_.EndpointAddress);
    cancel_run();
  } else {
    // The push loop ended without an error: the node was deleted.
    cancel_run();
    succeeded = true;
  }
  // Cancelling the run context ended the push stream; its receiver
  // delivers its final record or drops it, and does not wait on us.
  push.Join();
  return succeeded;
}

bool StateMachine::disconnect(const ContextPtr& ctx) {
  if (Error err = conn_.Disconnect()) {
    log::Error().Err(err).Msgf("An error has occurred! Verify your internet connection to {}!",
                               settings_.EndpointAddress);
    return false;
  }
  // After a session that ran, or the first that failed before running,
  // the wait is spread over the retry period; after more failed sessions
  // in a row it grows with each.
  if (sessionRan_) {
    disconnectWait_.Reset();
    failedSessions_ = 0;
  }
  const base::Duration wait =
      failedSessions_ == 0 ? disconnectWait_.AfterDisconnect() : disconnectWait_.AfterFailure();
  if (!sessionRan_) ++failedSessions_;
  sessionRan_ = false;
  log::Info().Dur("wait", wait).Msgf("disconnect succeeded. will re-connect in {} seconds",
                                      std::chrono::ceil<std::chrono::seconds>(wait).count());
  (void)base::Sleep(ctx, clock_, wait);
  return true;
}

bool StateMachine::deleteNode(const ContextPtr& ctx) {
  auto [delete_ctx, cancel] = base::WithCancel(ctx);
  log::Info().Msg("deleting edgenode");
  if (Error err = conn_.Finalize(delete_ctx)) {
    log::Warn().Err(err).Msg("An error has occurred when trying to delete node from Server! Finalize failed");
  }
  if (Error err = auth_.RemoveHashID()) log::Debug().Err(err).Msg("error removing hash id info");
  if (Error err = auth_.RemoveCredentials()) log::Debug().Err(err).Msg("error removing credentials");
  cancel();
  // The token file stays: the operator may enrol the node again.
  return true;
}

}  // namespace varnok::clientfsm
