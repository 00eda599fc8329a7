#include "pacing/progressive_scaler.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/select.h"

namespace varnok::artifactmanager {

// ---------------------------------------------------------------------------
// ThroughputMonitor

ThroughputMonitor::ThroughputMonitor(base::Clock& clock)
    : clock_(clock), lastMeasurementTime_(clock.Monotonic()) {}

void ThroughputMonitor::UpdateProgress(int64_t downloaded) {
  base::WriterLock lock(mu_);
  base::MonoTime now = clock_.Monotonic();
  if (!lastMeasurementTime_) {
    lastMeasurementTime_ = now;
    lastArtifactCount_ = downloaded;
    return;
  }
  base::Duration elapsed = now - *lastMeasurementTime_;
  if (elapsed < measurementInterval_) return;

  int64_t delta = downloaded - lastArtifactCount_;
  double seconds = std::chrono::duration<double>(elapsed).count();
  if (delta > 0 && seconds > 0) {
    previousThroughput_ = currentThroughput_;
    currentThroughput_ = static_cast<double>(delta) / seconds;
    log::Debug()
        .Float("current_throughput", currentThroughput_)
        .Float("previous_throughput", previousThroughput_)
        .Int("artifacts_delta", delta)
        .Dur("elapsed", elapsed)
        .Msg("Throughput measurement updated");
  }
  // The reference moves also when nothing was downloaded; the throughput
  // values then stay as they were.
  lastMeasurementTime_ = now;
  lastArtifactCount_ = downloaded;
}

bool ThroughputMonitor::HasReachedOptimalPoint() {
  base::WriterLock lock(mu_);
  if (previousThroughput_ == 0 || currentThroughput_ == 0) return false;
  double improvement = (currentThroughput_ - previousThroughput_) / previousThroughput_;
  if (improvement < improvementThreshold_) {
    ++stagnationCount_;
    log::Info()
        .Float("improvement", improvement * 100)
        .Float("threshold", improvementThreshold_ * 100)
        .Int("stagnation_count", stagnationCount_)
        .Int("max_stagnation", maxStagnationCount_)
        .Msg("Progressive scaling: throughput improvement below threshold");
  } else {
    stagnationCount_ = 0;
  }
  return stagnationCount_ >= maxStagnationCount_;
}

double ThroughputMonitor::GetCurrentThroughput() const {
  base::ReaderLock lock(mu_);
  return currentThroughput_;
}

double ThroughputMonitor::GetImprovementPercentage() const {
  base::ReaderLock lock(mu_);
  if (previousThroughput_ == 0) return 0;
  return (currentThroughput_ - previousThroughput_) / previousThroughput_ * 100;
}

// ---------------------------------------------------------------------------
// ProgressiveScaler

namespace {

ProgressiveScalerConfig Effective(std::optional<ProgressiveScalerConfig> config) {
  ProgressiveScalerConfig c = config.value_or(ProgressiveScalerConfig{});
  // A ticker needs a positive period.
  if (c.StepInterval <= base::Duration::zero()) c.StepInterval = ProgressiveScalerConfig{}.StepInterval;
  return c;
}

}  // namespace

ProgressiveScaler::ProgressiveScaler(base::Clock& clock, std::optional<ProgressiveScalerConfig> config,
                                     ConnectionHealthMonitor* healthMonitor, base::ThreadStarter starter)
    : config_(Effective(config)),
      clock_(clock),
      healthMonitor_(healthMonitor),
      throughputMonitor_(clock),
      tasks_(nullptr, std::move(starter)) {}

ProgressiveScaler::~ProgressiveScaler() { Stop(); }

std::unique_ptr<ProgressiveScaler> NewProgressiveScaler(base::Clock& clock,
                                                        std::optional<ProgressiveScalerConfig> config,
                                                        ConnectionHealthMonitor* healthMonitor,
                                                        base::ThreadStarter starter) {
  return std::make_unique<ProgressiveScaler>(clock, config, healthMonitor, std::move(starter));
}

void ProgressiveScaler::Begin(int target, int initial) {
  if (!config_.Enabled) return;
  {
    base::WriterLock lock(mu_);
    targetWorkers_ = target;
    currentWorkers_ = initial;
  }
  log::Info()
      .Int("target_workers", target)
      .Int("initial_workers", initial)
      .Float("initial_percentage", config_.InitialPercentage)
      .Msg("Progressive scaling: starting with conservative worker count");
}

void ProgressiveScaler::SetProgressCallback(ProgressCallback callback) {
  base::WriterLock lock(mu_);
  progressCallback_ = std::move(callback);
}

namespace {
// The scaler whose scaling task runs on this thread, if any: Stop called
// from the add-workers callback must not wait for its own task.
thread_local const ProgressiveScaler* scalingOnThisThread = nullptr;
}  // namespace

base::Error ProgressiveScaler::StartProgressiveScaling(AddWorkersCallback addWorkers) {
  base::WriterLock lock(mu_);
  if (!config_.Enabled || isScaling_ || currentWorkers_ >= targetWorkers_) return {};
  // A previous task has cleared isScaling_ as its last step under mu_; the
  // group reaps its thread at this spawn. The new task waits for mu_ until
  // this call returns.
  if (base::Error err = tasks_.Spawn([this, add = std::move(addWorkers)]() mutable {
        scalingOnThisThread = this;
        scalingLoop(std::move(add));
        scalingOnThisThread = nullptr;
      })) {
    return err;
  }
  isScaling_ = true;
  return {};
}

int ProgressiveScaler::GetCurrentWorkers() const {
  base::ReaderLock lock(mu_);
  return currentWorkers_;
}

int ProgressiveScaler::GetTargetWorkers() const {
  base::ReaderLock lock(mu_);
  return targetWorkers_;
}

bool ProgressiveScaler::IsScaling() const {
  base::ReaderLock lock(mu_);
  return isScaling_;
}

void ProgressiveScaler::StopScaling() { stopScaling_.TrySend(std::monostate{}); }

void ProgressiveScaler::Stop() {
  tasks_.Cancel();
  stopScaling_.TrySend(std::monostate{});
  // Called from a callback on the scaling task itself: the task ends on its
  // own once the callback returns, since its context is cancelled; the
  // destructor joins it.
  if (scalingOnThisThread == this) return;
  tasks_.Join();
}

void ProgressiveScaler::scalingLoop(AddWorkersCallback addWorkers) {
  std::unique_ptr<base::Ticker> ticker = clock_.NewTicker(config_.StepInterval);
  {
    int current;
    int target;
    {
      base::ReaderLock lock(mu_);
      current = currentWorkers_;
      target = targetWorkers_;
    }
    log::Info()
        .Int("current_workers", current)
        .Int("target_workers", target)
        .Dur("step_interval", config_.StepInterval)
        .Msg("Progressive scaling: starting scaling loop");
  }

  int stepsTaken = 0;
  for (;;) {
    enum class Event { kStop, kCancelled, kTick } event = Event::kTick;
    base::Select()
        .Recv<std::monostate>(stopScaling_, [&](std::optional<std::monostate>) { event = Event::kStop; })
        .Done(tasks_.Context(), [&] { event = Event::kCancelled; })
        .Recv<base::WallTime>(ticker->C(), [&](std::optional<base::WallTime>) { event = Event::kTick; })
        .Wait();
    if (event == Event::kStop) {
      log::Info().Msg("Progressive scaling: stopped due to health degradation");
      break;
    }
    if (event == Event::kCancelled) {
      log::Info().Msg("Progressive scaling: context cancelled");
      break;
    }

    if (!shouldContinueScaling(stepsTaken)) {
      log::Info().Msg("Progressive scaling: completed or stopped");
      break;
    }
    // Give the workers of the last step time to show their effect. The pause
    // ends early when the scaler is stopped.
    if (base::Sleep(tasks_.Context(), clock_, config_.HealthCheckDelay)) {
      log::Info().Msg("Progressive scaling: context cancelled");
      break;
    }
    updateThroughputMonitoring();

    // No monitor counts as healthy. One reading of the status serves both
    // the decision and the log line.
    if (healthMonitor_ != nullptr) {
      if (HealthStatus status = healthMonitor_->GetHealthStatus(); status != HealthStatus::kHealthy) {
        log::Warn()
            .Str("health_status", HealthStatusName(status))
            .Msg("Progressive scaling: stopping due to system health degradation");
        break;
      }
    }
    if (throughputMonitor_.HasReachedOptimalPoint()) {
      log::Info()
          .Float("current_throughput", throughputMonitor_.GetCurrentThroughput())
          .Float("improvement_pct", throughputMonitor_.GetImprovementPercentage())
          .Int("optimal_workers", GetCurrentWorkers())
          .Msg("Progressive scaling: optimal throughput point reached, stopping");
      break;
    }

    int next = calculateNextWorkerCount();
    int old;
    int target;
    {
      base::WriterLock lock(mu_);
      old = currentWorkers_;
      target = targetWorkers_;
      if (old < next) currentWorkers_ = next;
    }
    if (old >= next) {
      log::Info().Msg("Progressive scaling: reached target workers");
      break;
    }
    ++stepsTaken;
    log::Info()
        .Int("old_workers", old)
        .Int("new_workers", next)
        .Int("target_workers", target)
        .Int("step", stepsTaken)
        .Msg("Progressive scaling: increased worker count");
    if (addWorkers) addWorkers(next);
  }

  ticker->Stop();
  base::WriterLock lock(mu_);
  isScaling_ = false;
}

bool ProgressiveScaler::shouldContinueScaling(int stepsTaken) {
  bool atTarget;
  {
    base::ReaderLock lock(mu_);
    atTarget = currentWorkers_ >= targetWorkers_;
  }
  if (stepsTaken >= config_.MaxSteps) {
    log::Info().Int("max_steps", config_.MaxSteps).Msg("Progressive scaling: reached maximum steps");
    return false;
  }
  if (atTarget) {
    log::Info().Msg("Progressive scaling: reached target workers");
    return false;
  }
  return true;
}

int ProgressiveScaler::calculateNextWorkerCount() const {
  base::ReaderLock lock(mu_);
  int step = std::max(1, static_cast<int>(targetWorkers_ * config_.StepPercentage));
  return std::min(targetWorkers_, currentWorkers_ + step);
}

void ProgressiveScaler::updateThroughputMonitoring() {
  ProgressCallback callback;
  {
    base::ReaderLock lock(mu_);
    callback = progressCallback_;
  }
  if (!callback) return;
  int64_t downloaded = callback();
  throughputMonitor_.UpdateProgress(downloaded);
  log::Debug()
      .Int("current_progress", downloaded)
      .Float("throughput", throughputMonitor_.GetCurrentThroughput())
      .Msg("Progressive scaling: throughput monitoring updated");
}

}  // namespace varnok::artifactmanager
