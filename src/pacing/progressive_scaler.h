// Progressive scaling of the download workers for extreme volumes.
//
// `ProgressiveScaler` starts the fetch pipeline with `InitialPercentage` of
// its target worker count and then, every `StepInterval`, waits
// `HealthCheckDelay` and adds `StepPercentage` of the target as long as the
// connection stays healthy and throughput keeps improving. The scaling task
// calls the pipeline's add-workers callback with the new total.
//
// `ThroughputMonitor` measures artifacts per second from the pipeline's
// downloaded count and tells when throughput stopped improving by at least
// 5 %. It is never reset: measurements carry over from one run to the next.
//
// Ownership: the artifact manager owns one scaler (with its throughput
// monitor) and lends it the connection health monitor, which must outlive
// it. At most one scaling task runs at a time, on the scaler's task group;
// it ends on its own stop conditions, on `StopScaling`, or on `Stop` (which
// also waits for it). The callbacks run on the scaling task without any lock
// held.
// All public operations are safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "pacing/health_monitor.h"

namespace varnok::artifactmanager {

class ThroughputMonitor {
 public:
  // The reference point of the first measurement is the construction time.
  explicit ThroughputMonitor(base::Clock& clock);
  ThroughputMonitor(const ThroughputMonitor&) = delete;
  ThroughputMonitor& operator=(const ThroughputMonitor&) = delete;

  // Takes a measurement when at least 5 s passed since the last one.
  void UpdateProgress(int64_t downloaded);
  // True once throughput improved by less than 5 % (one stagnant check is
  // enough). False while fewer than two measurements exist.
  bool HasReachedOptimalPoint();
  double GetCurrentThroughput() const;
  // (current - previous) / previous * 100, or 0 without a previous value.
  double GetImprovementPercentage() const;

 private:
  base::Clock& clock_;
  mutable base::SharedMutex mu_;
  int64_t lastArtifactCount_ VARNOK_GUARDED_BY(mu_) = 0;
  std::optional<base::MonoTime> lastMeasurementTime_ VARNOK_GUARDED_BY(mu_);
  double currentThroughput_ VARNOK_GUARDED_BY(mu_) = 0;
  double previousThroughput_ VARNOK_GUARDED_BY(mu_) = 0;
  const double improvementThreshold_ = 0.05;
  const base::Duration measurementInterval_ = base::Seconds(5);
  int stagnationCount_ VARNOK_GUARDED_BY(mu_) = 0;
  const int maxStagnationCount_ = 1;
};

struct ProgressiveScalerConfig {
  bool Enabled = true;
  double InitialPercentage = 0.25;
  double StepPercentage = 0.25;
  base::Duration StepInterval = base::Seconds(120);  // must be > 0
  base::Duration HealthCheckDelay = base::Seconds(30);
  int MaxSteps = 10;
};

class ProgressiveScaler {
 public:
  // Returns the number of artifacts downloaded so far.
  using ProgressCallback = std::function<int64_t()>;
  // Receives the new total number of workers.
  using AddWorkersCallback = std::function<void(int)>;

  // Without a configuration the defaults apply. `healthMonitor` may be null
  // (counts as healthy); otherwise it must outlive the scaler. `starter`
  // creates the scaling task's thread (empty: base::StartThread).
  ProgressiveScaler(base::Clock& clock, std::optional<ProgressiveScalerConfig> config,
                    ConnectionHealthMonitor* healthMonitor, base::ThreadStarter starter = {});
  // Stops and waits for the scaling task.
  ~ProgressiveScaler();
  ProgressiveScaler(const ProgressiveScaler&) = delete;
  ProgressiveScaler& operator=(const ProgressiveScaler&) = delete;

  // Takes the extreme row of the worker plan (worker_plan.h): `target`, the
  // count to grow to, and `initial`, the count the update starts with.
  // Records nothing when scaling is disabled.
  void Begin(int target, int initial);
  // The settings the scaler was made with (the worker plan's inputs).
  const ProgressiveScalerConfig& config() const { return config_; }
  void SetProgressCallback(ProgressCallback callback);
  // Starts the scaling task when enabled, none runs and the current count is
  // below the target; otherwise does nothing. Errors: the task's thread
  // cannot be created ("cannot start task: ..."), or the scaler is stopped
  // ("task group cancelled"); the workers then stay as they are.
  [[nodiscard]] base::Error StartProgressiveScaling(AddWorkersCallback addWorkers);

  int GetCurrentWorkers() const;
  int GetTargetWorkers() const;
  bool IsScaling() const;

  // Asks the running (or the next) scaling task to end. Never blocks.
  void StopScaling();
  // Cancels the scaler for good, ends the scaling task and waits for it.
  // Idempotent. Called from the add-workers callback it only cancels (the
  // task ends once the callback returns).
  void Stop();

  const ThroughputMonitor& throughputMonitor() const { return throughputMonitor_; }

 private:
  void scalingLoop(AddWorkersCallback addWorkers);
  bool shouldContinueScaling(int stepsTaken);
  int calculateNextWorkerCount() const;
  void updateThroughputMonitoring();

  const ProgressiveScalerConfig config_;
  base::Clock& clock_;
  ConnectionHealthMonitor* const healthMonitor_;
  ThroughputMonitor throughputMonitor_;

  mutable base::SharedMutex mu_;
  int currentWorkers_ VARNOK_GUARDED_BY(mu_) = 0;
  int targetWorkers_ VARNOK_GUARDED_BY(mu_) = 0;
  bool isScaling_ VARNOK_GUARDED_BY(mu_) = false;
  ProgressCallback progressCallback_ VARNOK_GUARDED_BY(mu_);

  base::Chan<std::monostate> stopScaling_{1};
  // The scaling task; its context ends at Stop. Declared last: destroyed
  // (joined) first.
  base::TaskGroup tasks_;
};

std::unique_ptr<ProgressiveScaler> NewProgressiveScaler(base::Clock& clock,
                                                        std::optional<ProgressiveScalerConfig> config,
                                                        ConnectionHealthMonitor* healthMonitor,
                                                        base::ThreadStarter starter = {});

}  // namespace varnok::artifactmanager
