// The operator's view of the agent: its metrics page, its status document
// and the progress lines of a long update.
//
// `AgentMetrics` is what start-up passes, behind the narrow recorder
// interfaces of recorder.h, to the update coordinator, the artifact
// manager, the drift watcher and the client state machine. It keeps the
// counters and gauges of the page (registry.h) and the little state the
// status document shows (the running update, the last one's result, the
// watcher's last pass, the session state). What other components already
// know (the current version, the hash ID, the rate limiter's rate, the
// circuit breaker's state, the connection health) is read through
// `Sources` when the page or the document is asked for, as are the
// process's memory, threads and descriptors (/proc).
//
// Progress: while an update runs, a task on the injected clock writes one
// info line every `progressEvery` during its download and apply phases:
// "update progress: manifest version 7 download, 120 of 2000 artifacts,
// 1048576 bytes, rate 125 requests/s". An update shorter than that writes
// none: the first line is due one period after the update began.
//
// Changes: the state the document shows (session state, an update's start,
// phase and end, a drift pass, a scheduled retry; the counts of a running
// update once per progress period) calls the change listener, outside the
// lock, so that a copy of the document kept elsewhere (status_file.h) can
// follow it. Per-artifact counts do not: they would call it thousands of
// times a second.
//
// Threads: the recorder operations, `MetricsPage` and `StatusDocument` from
// any thread. `SetSources` before serving the page (it takes the lock, so a
// late call is safe, only not seen by a scrape already running). The
// destructor stops the progress task; no recorder call may run then.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/task.h"
#include "metrics/process.h"
#include "metrics/recorder.h"
#include "metrics/registry.h"

namespace varnok::metrics {

// What the page and the document read from other components; an empty
// function leaves its figure out.
struct Sources {
  std::function<uint64_t()> currentVersion;
  std::function<std::string()> hashID;
  // The download rate limiter's current rate, requests per second.
  std::function<double()> rateLimit;
  // The download byte-rate cap, bytes per second; empty: no cap.
  std::function<int64_t()> byteRateCap;
  // The circuit breaker: 0 closed, 1 open, 2 half-open.
  std::function<int64_t()> breakerState;
  // The connection health: its success ratio (0 to 1) and its level (0
  // healthy, 1 degraded, 2 unhealthy).
  std::function<double()> healthScore;
  std::function<int64_t()> healthLevel;
  // Defaults to ReadProcessStats().
  std::function<ProcessStats()> process;
};

std::string_view PhaseName(Phase phase);

class AgentMetrics final : public UpdateRecorder, public FetchRecorder, public DriftRecorder, public SessionRecorder {
 public:
  // `sessionStates`: every name the session state can take, for the
  // varnok_session_state series. `clock` must outlive the object.
  AgentMetrics(base::Clock& clock, base::Duration progressEvery, std::vector<std::string> sessionStates,
               base::ThreadStarter starter = {});
  ~AgentMetrics() override;
  AgentMetrics(const AgentMetrics&) = delete;
  AgentMetrics& operator=(const AgentMetrics&) = delete;

  void SetSources(Sources sources);
  // Called after every change of what the status document shows (see
  // above); it must be cheap and must not call back into this object.
  void SetChangeListener(std::function<void()> listener);

  // The page of "/metrics" (text exposition format 0.0.4).
  std::string MetricsPage() const;
  // The document of "/status" (one JSON object).
  std::string StatusDocument() const;

  // UpdateRecorder
  void UpdateStarted(uint64_t version, bool reapply) override;
  void UpdatePhase(Phase phase, uint64_t version) override;
  void UpdateSucceeded(uint64_t version) override;
  void UpdateFailed(uint64_t version, FailureReason reason) override;
  void UpdateRetry(int64_t seconds) override;
  void UpdateDeferred(uint64_t version, int64_t asks, std::string_view reason, int64_t nextAskSeconds,
                      int64_t applyBySeconds) override;
  void UpdateDeferralEnded(uint64_t version, bool overruled) override;
  // FetchRecorder
  void DownloadPlanned(int64_t toFetch, int64_t reused) override;
  void ArtifactFetched(uint64_t bytes) override;
  void FetchAttemptFailed() override;
  void ApplyPlanned(int64_t total) override;
  void ActionApplied() override;
  // DriftRecorder
  void DriftPass(int64_t checked, int64_t modified, int64_t removed) override;
  // SessionRecorder
  void SessionState(std::string_view name) override;
  void PushStreamOpened() override;
  void SessionRetry(std::string_view what, int64_t seconds) override;

 private:
  struct Progress {
    int64_t done = 0;
    int64_t total = 0;
    uint64_t bytes = 0;
  };
  void registerMetrics();
  // Ends the running update: phase durations, the last result, the
  // progress task (stopped outside the lock).
  void endUpdate(uint64_t version, bool succeeded, std::string_view reason);
  void logProgress();
  void changed();
  void retryIn(std::string_view what, int64_t seconds);
  Progress progressLocked() const VARNOK_REQUIRES(mu_);
  Sources sources() const;

  base::Clock& clock_;
  const base::Duration progressEvery_;
  const std::vector<std::string> sessionStates_;
  base::ThreadStarter starter_;
  Registry registry_;

  // Counters and gauges of the page.
  Counter* updatesStarted_ = nullptr;
  Counter* updatesSucceeded_ = nullptr;
  std::vector<Counter*> updatesFailed_;  // by FailureReason
  Gauge* targetVersion_ = nullptr;
  Gauge* updateSeconds_ = nullptr;
  Gauge* downloadSeconds_ = nullptr;
  Gauge* applySeconds_ = nullptr;
  Counter* artifactsDownloaded_ = nullptr;
  Counter* bytesDownloaded_ = nullptr;
  Counter* artifactsReused_ = nullptr;
  Counter* fetchFailures_ = nullptr;
  Counter* driftPasses_ = nullptr;
  Counter* driftModified_ = nullptr;
  Counter* driftRemoved_ = nullptr;
  Counter* reapplications_ = nullptr;
  Counter* reconnects_ = nullptr;
  Gauge* deferred_ = nullptr;
  Counter* deferrals_ = nullptr;
  Counter* deferralsOverruled_ = nullptr;

  mutable base::Mutex mu_;
  Sources sources_;  // guarded by mu_
  std::function<void()> listener_;  // guarded by mu_
  // The next retry the agent waits for; guarded by mu_.
  std::string retryWhat_;
  base::WallTime retryAt_{};
  std::string sessionState_;  // guarded by mu_
  bool streamOpened_ = false;  // guarded by mu_
  // The running update; guarded by mu_.
  bool running_ = false;
  uint64_t version_ = 0;
  Phase phase_ = Phase::kIdle;
  base::WallTime since_{};
  base::MonoTime startedAt_{};
  base::MonoTime phaseAt_{};
  int64_t fetchTotal_ = 0;
  int64_t fetched_ = 0;
  uint64_t bytes_ = 0;
  int64_t applyTotal_ = 0;
  int64_t applied_ = 0;
  std::unique_ptr<base::PeriodicRunner> progressTask_;
  // The bytes and time of the last progress line, for its byte rate.
  uint64_t lineBytes_ = 0;
  base::MonoTime lineAt_{};
  // The running update's deferral, while phase_ is kDeferred.
  base::WallTime deferSince_{};
  bool deferring_ = false;  // deferSince_ is set
  int64_t deferAsks_ = 0;
  std::string deferReason_;
  base::WallTime deferNextAsk_{};
  base::WallTime deferApplyBy_{};
  // The last update that ended; guarded by mu_.
  bool hasLast_ = false;
  uint64_t lastVersion_ = 0;
  std::string lastResult_;
  std::string lastReason_;
  base::WallTime lastTime_{};
  // The drift watcher's last pass; guarded by mu_.
  bool hasPass_ = false;
  base::WallTime passTime_{};
  int64_t passChecked_ = 0, passModified_ = 0, passRemoved_ = 0;
};

}  // namespace varnok::metrics
