// What the agent's components tell the operator's view of them.
//
// Narrow interfaces, one per component that reports, so that a component
// depends on nothing of the metrics library but this header. Start-up passes
// one object (`metrics::AgentMetrics`) behind all of them; a component given
// none reports nothing. Every call is cheap (an atomic add or a short lock)
// and never blocks on I/O, so it may be made on a download worker or while
// the caller holds its own lock.
//
// Threads: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace varnok::metrics {

// The steps of one update, as the operator sees them.
// kDeferred: downloaded and verified, waiting for the operator's deferral
// command to allow the apply.
enum class Phase { kIdle, kManifest, kDownload, kDeferred, kApply };

// Why an update ended without applying its version. The text form is the
// "reason" label of varnok_updates_failed_total.
enum class FailureReason {
  kLocked,     // another updater on the host holds the update lock
  kLockError,  // the lock file could not be opened or locked
  kWatcher,    // the drift watcher could not be stopped
  kManifest,   // the full manifest could not be fetched or decoded
  kDownload,   // the artifacts could not be downloaded
  kApply,      // removing, installing or executing failed
  kCancelled,  // the update's context ended (shutdown, deletion, new session)
};
inline std::string_view FailureReasonName(FailureReason reason) {
  switch (reason) {
    case FailureReason::kLocked: return "locked";
    case FailureReason::kLockError: return "lock_error";
    case FailureReason::kWatcher: return "watcher";
    case FailureReason::kManifest: return "manifest";
    case FailureReason::kDownload: return "download";
    case FailureReason::kApply: return "apply";
    case FailureReason::kCancelled: return "cancelled";
  }
  return "unknown";
}
inline constexpr FailureReason kFailureReasons[] = {
    FailureReason::kLocked,   FailureReason::kLockError, FailureReason::kWatcher,  FailureReason::kManifest,
    FailureReason::kDownload, FailureReason::kApply,     FailureReason::kCancelled,
};

// The update coordinator: one update's life.
class UpdateRecorder {
 public:
  virtual ~UpdateRecorder() = default;
  // An update task began for `version` (a drift re-application when
  // `reapply`).
  virtual void UpdateStarted(uint64_t version, bool reapply) = 0;
  // The update moved on to `phase`, for `version` (which the manifest may
  // have replaced by a newer one).
  virtual void UpdatePhase(Phase phase, uint64_t version) = 0;
  // The update applied `version`.
  virtual void UpdateSucceeded(uint64_t version) = 0;
  // The update ended without applying `version`.
  virtual void UpdateFailed(uint64_t version, FailureReason reason) = 0;
  // After a failure the next attempt waits `seconds` (the back-off).
  virtual void UpdateRetry(int64_t seconds) { (void)seconds; }
  // The downloaded `version` waits: the deferral command said no
  // (`reason`) for the `asks`-th time; it is asked again in
  // `nextAskSeconds`, and the apply goes ahead anyway in `applyBySeconds`.
  virtual void UpdateDeferred(uint64_t version, int64_t asks, std::string_view reason, int64_t nextAskSeconds,
                              int64_t applyBySeconds) {
    (void)version, (void)asks, (void)reason, (void)nextAskSeconds, (void)applyBySeconds;
  }
  // The deferral of `version` ended with its apply: the command said yes,
  // or (`overruled`) the deferral reached its limit.
  virtual void UpdateDeferralEnded(uint64_t version, bool overruled) { (void)version, (void)overruled; }
};

// The artifact manager: downloads and applies.
class FetchRecorder {
 public:
  virtual ~FetchRecorder() = default;
  // A download begins: `toFetch` artifacts will be downloaded, `reused`
  // were found valid in the stage.
  virtual void DownloadPlanned(int64_t toFetch, int64_t reused) = 0;
  // One artifact's record and content are in the stage; `bytes` in all.
  virtual void ArtifactFetched(uint64_t bytes) = 0;
  // One download attempt failed (it may be retried).
  virtual void FetchAttemptFailed() = 0;
  // An apply begins with `total` actions (removals, installs, executions).
  virtual void ApplyPlanned(int64_t total) = 0;
  // One of them is done.
  virtual void ActionApplied() = 0;
};

// The drift watcher.
class DriftRecorder {
 public:
  virtual ~DriftRecorder() = default;
  // A check pass ended: `checked` files, of which `modified` changed and
  // `removed` disappeared.
  virtual void DriftPass(int64_t checked, int64_t modified, int64_t removed) = 0;
};

// The client state machine.
class SessionRecorder {
 public:
  virtual ~SessionRecorder() = default;
  // The machine entered the state named `name` ("connect", "running", ...).
  virtual void SessionState(std::string_view name) = 0;
  // A push stream was opened.
  virtual void PushStreamOpened() = 0;
  // The session waits `seconds` before it tries again: `what` names the
  // state that waits ("fetch_token", "challenge", "solution", "disconnect")
  // or "connect" for the wait between two connection attempts.
  virtual void SessionRetry(std::string_view what, int64_t seconds) {
    (void)what;
    (void)seconds;
  }
};

}  // namespace varnok::metrics
