// The update coordinator: one manifest version update at a time.
//
// `Manifest` takes the push notifications the session client reads from the
// control plane (`GetNotificationChannel`), decides for each announced
// version whether to apply it, and runs at most one update task at a time
// (`VersionUpdate`, update.cc). It re-applies the current version when the
// drift watcher asks, empties the node when the control plane deletes it,
// and runs a watchdog that frees an update that has shown no progress for
// three hours.
//
// One update at a time rests on the in-progress marker: 0 when idle, else
// the version the running task was started for. Only the push loop sets it,
// by compare-and-swap from 0; the task's release step and the watchdog clear
// it. The update lock file "update.lck" in the stage directory keeps this
// agent apart from other updaters on the host.
//
// One update at a time rests on the claim: the push loop claims the marker
// for a version and gets a claim token (a generation number, never reused);
// the task releases only its own claim, so a task the watchdog gave up on
// cannot free the claim of the update that replaced it, even for the same
// version. A VERSION that arrives while the marker is held is remembered
// (the newest one) and started when the marker clears, so no announced
// version is lost.
//
// Once a version is downloaded and verified, before anything is removed or
// installed, the update asks the artifact manager for its plan and writes
// it to the plan file (`ManifestDeps::planFile`) as "pending"; when the
// update ends the file says "applied", "failed" or "dropped", so the
// operator's `varnok plan` never shows a finished update as pending.
//
// The push stream and the update are separate lives. Each update runs
// under a context of its own, a child of the coordinator's lifetime
// context, not of the push loop's: a push stream that ends (FINALIZE, or
// the queue closed) ends the loop and leaves the running update alone, and
// the next session's loop finds its claim in the marker. The update is
// cancelled by a DELETE (which waits for it before it touches the node), by
// the end of the push loop's own context (shutdown; the loop waits for it),
// by the end of the lifetime context, by the watchdog giving up on it, and
// by the destructor. An update whose claim was taken away (the watchdog)
// neither applies nor records anything: it only ends.
//
// Threads: `HandlePushNotifications` runs the push loop on the caller's
// thread (the state machine's run task), one run at a time; the watchdog and
// the update tasks run on the coordinator's task group. An update task may
// outlive the loop that started it; the destructor cancels and joins what is
// left. `currentVersion` is read by the
// push loop while the update task writes it (atomic); the other update state
// is the task's own. The observers may be called from any thread; the
// setters are for start-up and tests, while no loop runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "config/conf.h"
#include "base/push.h"
#include "manifest/documents.h"
#include "manifest/interfaces.h"
#include "metrics/recorder.h"
#include "osutil/process.h"
#include "tracer/tracer.h"

namespace varnok::manifest {

using base::ManifestVersionNotification;
using base::PushQueue;

// Fills `count` bytes from a secure random source; false on failure.
using RandomSource = std::function<bool(unsigned char* out, size_t count)>;
// The operating system's secure random source, through OpenSSL.
bool SecureRandom(unsigned char* out, size_t count);

// The watchdog ticks this often, and frees an update whose last sign of
// life is more than kInactivityLimit old.
inline constexpr base::Duration kWatchdogTick = base::Seconds(30);
inline constexpr base::Duration kInactivityLimit = base::Seconds(3 * 3600);
// The progress queue's capacity.
inline constexpr size_t kProgressQueueCapacity = 100;

// Seams and settings. Start-up passes the process's clock, configuration
// and trace manager; nothing here falls back to them.
struct ManifestDeps {
  // Required: the clock of the back-off sleeps and the watchdog.
  base::Clock* clock = nullptr;
  // Required: Stage.DirPath, Services.CommitLogEnabled, BackoffTime and
  // LogFile, Endpoint.Address, Location, the Update section. Read at
  // construction.
  const config::Config* config = nullptr;
  // Required: where the updates' traces go.
  tracer::TraceManager* traces = nullptr;
  RandomSource random;  // empty: SecureRandom
  // Sync point for tests: called by the watchdog after it has handled each
  // tick or progress signal.
  std::function<void()> watchdogStep;
  // How task threads are created; empty: base::StartThread.
  base::ThreadStarter starter;
  // Where each update's start, phases and end are reported; none: nowhere.
  metrics::UpdateRecorder* recorder = nullptr;
  // The context every update runs under, besides its own cancellation: the
  // agent's context, so that shutdown ends an update that runs while no
  // push loop does. Null: updates end only as the header says.
  base::ContextPtr lifetime;
  // Hands the memory an update freed back to the system; called when an
  // update ends, however it ends, and after a recovery reset. Empty:
  // base::ReleaseFreeMemory.
  std::function<void()> releaseMemory;
  // Runs the deferral command (Update.DeferCommand); null: real processes.
  osutil::ProcessRunner* runner = nullptr;
  // Where the plan of the update about to be applied is written for the
  // operator (metrics::PlanFilePath, README "varnok plan"); empty: nowhere.
  std::string planFile;
};

// Whether a downloaded version waits for the operator's command: the
// Update section of the configuration. No command: never.
struct DeferralSettings {
  std::string command;
  base::Duration retry = base::Seconds(60);
  base::Duration max = base::Seconds(3600);
  base::Duration timeout = base::Seconds(60);
  std::string servicesLogFile;
};

class Manifest {
 public:
  // `conn` and `artifacts` must outlive the coordinator.
  Manifest(std::shared_ptr<Conn> conn, std::shared_ptr<ArtifactManager> artifacts, ManifestDeps deps = {});
  // Joins the update tasks still running (they end once their context is
  // cancelled, which every exit of the push loop does).
  ~Manifest();
  Manifest(const Manifest&) = delete;
  Manifest& operator=(const Manifest&) = delete;

  // The push queue (hand-off), for the session client to send into.
  std::shared_ptr<PushQueue> GetNotificationChannel() { return pushNotificationChannel_; }

  // Runs the push loop until `ctx` ends ("push receiving ended", once no
  // update task runs), a FINALIZE arrives ("push receiving ended
  // unexpectedly", at once), or a DELETE was handled (no error).
  base::Error HandlePushNotifications(const base::ContextPtr& ctx);

  // The update procedure for `version` (update.cc), under the claim held
  // now. REQUIRES: the marker was claimed for it.
  void VersionUpdate(const base::ContextPtr& ctx, uint64_t version);
  // Re-applies the current version after a drift, always from its full
  // manifest. REQUIRES: the marker was claimed for it.
  void ReapplyCurrentVersion(const base::ContextPtr& ctx);

  // --- internal steps, public for tests ----------------------------------------
  // Forgets everything so that the next update starts from the full manifest.
  void resetForRecovery();
  // Sleeps the randomised back-off while `requestFullManifest` is set.
  void sleepBackoffTime(const base::ContextPtr& ctx);
  // Deletes the stage's artifact and content directories (after a DELETE).
  void cleanup();
  // "update.lck" in the stage directory.
  const std::string& lockFilePath() const { return lockFilePath_; }
  Documents& documents() { return documents_; }

  // --- state ---------------------------------------------------------------
  uint64_t currentVersion() const { return currentVersion_.load(); }
  bool requestFullManifest() const { return requestFullManifest_.load(); }
  long backoffTime() const { return backoffTime_.load(); }
  uint64_t onGoingUpdateVersion() const { return onGoingUpdateVersion_.load(); }
  std::shared_ptr<ProgressChan> progressNotification() const { return progressNotification_; }
  void setCurrentVersion(uint64_t v) { currentVersion_.store(v); }
  void setRequestFullManifest(bool v) { requestFullManifest_.store(v); }
  void setBackoffTime(long v) { backoffTime_.store(v); }
  // Claims the marker for `version` as the push loop does. Returns the
  // claim's token, 0 when the marker is taken.
  uint64_t claimMarker(uint64_t version) VARNOK_EXCLUDES(claimMu_);
  // Clears the marker while it still holds the claim `token`; a later claim
  // is left alone.
  void releaseMarker(uint64_t token) VARNOK_EXCLUDES(claimMu_);
  // Clears the marker whoever holds it (the watchdog's reset), and cancels
  // the update that held it.
  void freeMarker() VARNOK_EXCLUDES(claimMu_);
  // True while `token` is the claim on the marker.
  bool holdsClaim(uint64_t token) VARNOK_EXCLUDES(claimMu_);
  // Blocks until the marker is 0 (no update task runs, or the watchdog gave
  // up on it): true; false when `ctx` ends first (null: never ends).
  bool WaitIdle(const base::ContextPtr& ctx) VARNOK_EXCLUDES(claimMu_);
  // The newest version announced while the marker was held, still to be
  // started (0: none).
  uint64_t pendingVersion() const { return pendingVersion_.load(); }

 private:
  // Starts `fn` as an update task under the claim `token`; when no thread
  // can be created, the claim is released and the version stays pending.
  void startTask(uint64_t version, uint64_t token, std::function<void()> fn);
  // Clears the marker and wakes whoever waits.
  void clearMarkerLocked() VARNOK_REQUIRES(claimMu_);
  // Starts the remembered version once the marker is clear.
  void startPending();
  void remember(uint64_t version);
  // The watchdog's view of the running update.
  struct WatchdogState {
    uint64_t tracked = 0;
    bool active = false;  // lastActivity is set
    base::MonoTime lastActivity{};
  };
  void watchdog(const base::ContextPtr& ctx);
  void watchdogTick(WatchdogState& state);
  void handleVersion(uint64_t version);
  void handleReapply();
  void handleDelete(const base::ContextPtr& ctx);
  // The context of the claim `token` (ended when the claim is gone).
  base::ContextPtr claimContext(uint64_t token) VARNOK_EXCLUDES(claimMu_);
  // Cancels the running update, if any; its claim stays until it ends.
  void cancelRunning() VARNOK_EXCLUDES(claimMu_);
  // The update procedure for `version`, run by a task that holds the claim
  // `token`; a re-application uses the full manifest.
  void versionUpdate(const base::ContextPtr& ctx, uint64_t version, uint64_t token, bool reapply);
  void reapplyCurrentVersion(const base::ContextPtr& ctx, uint64_t token);
  // The recovery reset of a failed update, unless a DELETE cancelled it: the
  // node's removal then needs the installed state.
  void recoverAfterFailure(const base::ContextPtr& taskCtx);
  // After a successful apply: the target becomes the current version and
  // `version` is recorded, while `token` still holds the claim. False (and
  // nothing recorded) once the claim was taken away.
  bool recordApplied(uint64_t token, uint64_t version) VARNOK_EXCLUDES(claimMu_);
  uint64_t currentToken() VARNOK_EXCLUDES(claimMu_);
  // How the wait at the deferral point ended.
  enum class Deferral { kApply, kSuperseded, kCancelled };
  // Asks the deferral command until it says yes, the deferral outlasts
  // its limit since `firstAsk` (set at the first ask of the update, kept
  // across a newer version that replaced the deferred one), a newer
  // version is announced (`newer` names it), or `ctx` ends.
  Deferral awaitApproval(const base::ContextPtr& ctx, uint64_t version, std::optional<base::MonoTime>& firstAsk,
                         uint64_t& newer);
  // Makes `version` the marker's value while `token` holds the claim.
  bool retargetClaim(uint64_t token, uint64_t version) VARNOK_EXCLUDES(claimMu_);
  // Writes the plan file, when there is one and `token` still holds the
  // claim: the plan `plan` (a JSON object's text, or empty) of `version` in
  // `state`, with `error` when not empty. A failure is logged at debug
  // level.
  void writePlan(uint64_t token, std::string_view state, uint64_t version, std::string_view plan,
                 std::string_view error) VARNOK_EXCLUDES(claimMu_);
  // The plan file's document for the arguments of writePlan.
  std::string planText(std::string_view state, uint64_t version, std::string_view plan,
                       std::string_view error) const;
  // Writes the plan file (one writer at a time: the claim's holder).
  void writePlanLocked(const std::string& text) VARNOK_REQUIRES(claimMu_);

  std::shared_ptr<Conn> conn_;
  std::shared_ptr<ArtifactManager> artifactManager_;
  base::Clock& clock_;
  RandomSource random_;
  std::function<void()> watchdogStep_;
  metrics::UpdateRecorder* const recorder_;
  std::function<void()> releaseMemory_;
  const std::string stageDirBase_;
  const std::string lockFilePath_;
  const std::string endpointAddress_;
  const bool commitLogEnabled_;
  const long configuredBackoff_;
  const size_t maxReplyBytes_;
  const base::ContextPtr lifetime_;
  const DeferralSettings deferral_;
  osutil::ProcessRunner& runner_;
  const std::string planFile_;

  std::shared_ptr<PushQueue> pushNotificationChannel_;
  std::atomic<uint64_t> currentVersion_{0};
  std::atomic<bool> requestFullManifest_{false};
  std::atomic<long> backoffTime_{0};
  std::atomic<uint64_t> onGoingUpdateVersion_{0};
  std::shared_ptr<ProgressChan> progressNotification_;

  Documents documents_;

  // The claim: the marker's writes and the token change together.
  base::Mutex claimMu_;
  uint64_t claimToken_ VARNOK_GUARDED_BY(claimMu_) = 0;  // 0: no claim
  uint64_t lastToken_ VARNOK_GUARDED_BY(claimMu_) = 0;
  base::ContextPtr claimCtx_ VARNOK_GUARDED_BY(claimMu_);     // the claim's update context
  base::CancelFunc claimCancel_ VARNOK_GUARDED_BY(claimMu_);  // ends claimCtx_
  std::shared_ptr<base::Chan<bool>> idle_ VARNOK_GUARDED_BY(claimMu_);  // closed when the marker clears
  // The claim whose plan the plan file shows as pending (or unplannable);
  // 0: none.
  uint64_t planShown_ VARNOK_GUARDED_BY(claimMu_) = 0;
  // One signal each time the marker clears, for the push loop.
  std::shared_ptr<SignalChan> markerCleared_;
  // Written by the push loop, and taken by a deferred update that a newer
  // version replaces.
  std::atomic<uint64_t> pendingVersion_{0};
  // One signal each time a version is remembered, for a deferred update.
  std::shared_ptr<SignalChan> announced_;
  // Set while a DELETE cancels the running update.
  std::atomic<bool> deleting_{false};

  // The watchdog and the update tasks. Declared last: destroyed (joined)
  // first, while the state the tasks use is still there.
  base::TaskGroup tasks_;
};

}  // namespace varnok::manifest
