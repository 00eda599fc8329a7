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
// Threads: `HandlePushNotifications` runs the push loop on the caller's
// thread (the state machine's run task), one run at a time, and starts the
// watchdog thread (joined before it returns) and one thread per update task.
// An update task may outlive the loop that started it: the loop cancels it
// and returns, and the destructor joins what is left. `currentVersion` is
// read by the push loop while the update task writes it (atomic); the other
// update state is the task's own. The observers may be called from any
// thread; the setters are for start-up and tests, while no loop runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/conf.h"
#include "grpcclient/notification.h"
#include "manifest/documents.h"
#include "manifest/interfaces.h"
#include "tracer/tracer.h"

namespace varnok::manifest {

using grpcclient::ManifestVersionNotification;
using grpcclient::PushQueue;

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

// Seams and settings; the defaults are the process's own.
struct ManifestDeps {
  base::Clock* clock = &base::RealClock();
  // Stage.DirPath, Services.CommitLogEnabled and BackoffTime,
  // Endpoint.Address, Location. Read at construction.
  const config::Config* config = &config::Get();
  tracer::TraceManager* traces = &tracer::GlobalTraceManager();
  RandomSource random;  // empty: SecureRandom
  // Sync point for tests: called by the watchdog after it has handled each
  // tick or progress signal.
  std::function<void()> watchdogStep;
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

  // The update procedure for `version` (update.cc). REQUIRES: the marker was
  // claimed for it.
  void VersionUpdate(const base::ContextPtr& ctx, uint64_t version);
  // Re-applies the current version after a drift. REQUIRES: the marker was
  // claimed for it.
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
  // Claims the marker for `version` as the push loop does; false when taken.
  bool claimMarker(uint64_t version);
  // Clears the marker (only while it still holds `claimed`, when given) and
  // wakes a push loop waiting for it.
  void releaseMarker(std::optional<uint64_t> claimed = std::nullopt);
  // Blocks until the marker is 0: no update task runs, or the watchdog gave
  // up on it.
  void WaitIdle();

 private:
  // Starts `fn` as an update task.
  void startTask(std::function<void()> fn);
  // The watchdog's view of the running update.
  struct watchdogState {
    uint64_t tracked = 0;
    bool active = false;  // lastActivity is set
    base::MonoTime lastActivity{};
  };
  void watchdog(const base::ContextPtr& ctx);
  void watchdogTick(watchdogState& state);
  void handleVersion(const base::ContextPtr& updateCtx, uint64_t version);
  void handleReapply(const base::ContextPtr& updateCtx);
  void handleDelete(const base::ContextPtr& ctx, const base::ContextPtr& updateCtx);
  // The update procedure for `version`, run by a task that claimed the
  // marker with `claimed`.
  void versionUpdate(const base::ContextPtr& ctx, uint64_t version, uint64_t claimed);
  void reapplyCurrentVersion(const base::ContextPtr& ctx, uint64_t claimed);

  std::shared_ptr<Conn> conn_;
  std::shared_ptr<ArtifactManager> artifactManager_;
  base::Clock& clock_;
  RandomSource random_;
  std::function<void()> watchdogStep_;
  const std::string stageDirBase_;
  const std::string lockFilePath_;
  const std::string endpointAddress_;
  const bool commitLogEnabled_;
  const long configuredBackoff_;

  std::shared_ptr<PushQueue> pushNotificationChannel_;
  std::atomic<uint64_t> currentVersion_{0};
  std::atomic<bool> requestFullManifest_{false};
  std::atomic<long> backoffTime_{0};
  std::atomic<uint64_t> onGoingUpdateVersion_{0};
  std::shared_ptr<ProgressChan> progressNotification_;

  Documents documents_;

  // Wakes a push loop that waits for the marker to return to 0.
  std::mutex idleMu_;
  std::condition_variable idleCv_;

  // Update task threads; finished ones are joined when the next starts.
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasksMu_;
  std::vector<task> tasks_;
};

}  // namespace varnok::manifest
