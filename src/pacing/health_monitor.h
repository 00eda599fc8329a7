// Health of the connection to the control plane, judged from downloads.
//
// Download workers record one entry per attempt (`RecordRequest`) and one
// per download stream (`RecordStreamEnd`). Every `CheckInterval` a
// background task classifies the entries of the last `WindowSize` as
// healthy, degraded or unhealthy (success rate, average and maximum response
// time, share of long streams). The fetch pipeline reduces its workers and
// pauses requests while the connection is not healthy; the progressive
// scaler stops adding workers.
//
// Ownership: the artifact manager owns one monitor for the life of the
// process; the evaluation task (a periodic runner on the injected clock)
// runs from `Start` until `Stop` (or destruction). A judgement depends on
// the entries alone, so after one the task parks until an entry is added,
// and then judges again on its schedule: an idle agent is not woken every
// interval to repeat the last judgement. All operations are safe
// from any thread.
//
// Memory: a window holds two entries per download attempt, and an idle
// agent keeps its last window until the next download, so the window does
// not keep entries one by one: a judgement needs only the entries' count,
// successes, response time sum and maximum and long streams, which add up.
// Entries recorded within WindowSize/1024 of each other share one record of
// those sums; the window holds at most about 1,025 of them for any rate. A
// record leaves the window when its newest entry does, so an entry may be
// counted up to WindowSize/1024 (about 0.3 s) longer than the window.
#pragma once

#include <atomic>
#include <deque>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pacing/pacing_metrics.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/error.h"
#include "base/task.h"

namespace varnok::artifactmanager {

enum class HealthStatus : int32_t {
  kHealthy = 0,
  kDegraded = 1,
  kUnhealthy = 2,
};

// "healthy", "degraded", "unhealthy"; "unknown" for any other value.
std::string_view HealthStatusName(HealthStatus status);

struct ConnectionHealthConfig {
  base::Duration CheckInterval = base::Seconds(30);  // must be > 0
  double HealthyThreshold = 0.95;
  double DegradedThreshold = 0.8;
  base::Duration WindowSize = base::Seconds(300);
  base::Duration MaxResponseTime = base::Seconds(30);
  base::Duration StreamTimeoutThreshold = base::Seconds(600);
};

// The entries of a stretch of the window, summed (see above).
struct ConnectionMetrics {
  base::MonoTime First{};  // the stretch's first entry
  base::MonoTime Last{};   // and its newest
  int64_t Entries = 0;
  int64_t Successes = 0;
  base::Duration ResponseTimeSum{};  // of request entries
  base::Duration ResponseTimeMax{};
  int64_t LongStreams = 0;  // streams longer than StreamTimeoutThreshold
};

class ConnectionHealthMonitor {
 public:
  // Without a configuration the defaults apply. `starter` creates the
  // evaluation task's thread (empty: base::StartThread).
  explicit ConnectionHealthMonitor(base::Clock& clock,
                                   std::optional<ConnectionHealthConfig> config = std::nullopt,
                                   base::ThreadStarter starter = {});
  ~ConnectionHealthMonitor();
  ConnectionHealthMonitor(const ConnectionHealthMonitor&) = delete;
  ConnectionHealthMonitor& operator=(const ConnectionHealthMonitor&) = delete;

  // One download attempt; drops the entries that have left the window. The
  // error type is the pipeline's word for the failure; no judgement uses it.
  void RecordRequest(bool success, base::Duration responseTime, std::string errorType);
  void RecordStreamStart();
  void RecordStreamEnd(base::Duration streamDuration, bool success);
  // A stream that ended without telling about the connection (we cancelled
  // it, or this host failed): it is no longer open; nothing is recorded.
  void RecordStreamClosed();

  HealthStatus GetHealthStatus() const;
  // True while the status is not healthy.
  bool ShouldReduceLoad() const;
  // 0.3 while degraded, 0.6 while unhealthy, else 0.
  double GetRecommendedWorkerReduction() const;
  // "status" (string), "active_streams", "total_requests", "failed_requests"
  // (int64), "success_rate" (double, since construction), "sample_size"
  // (int64, entries in the window), "last_check" (WallTime of the last
  // status change; the epoch until the first).
  MetricsMap GetMetrics() const;
  // Starts the evaluation task: the status is judged every CheckInterval
  // from now on. An error when its thread cannot be created; starting again
  // after that tries again, starting a running monitor changes nothing.
  [[nodiscard]] base::Error Start();
  // Ends the evaluation task and waits for it. Idempotent; a stopped
  // monitor cannot start again.
  void Stop();

 private:
  friend class ConnectionHealthMonitorTestPeer;

  void evaluateHealth() VARNOK_EXCLUDES(mutex_);
  // Adds one entry to the window.
  void recordLocked(base::MonoTime at, bool success, base::Duration responseTime, base::Duration streamDuration)
      VARNOK_REQUIRES(mutex_);

  const ConnectionHealthConfig config_;
  base::Clock& clock_;

  mutable base::SharedMutex mutex_;
  std::deque<ConnectionMetrics> metrics_ VARNOK_GUARDED_BY(mutex_);  // oldest first
  int64_t entries_ VARNOK_GUARDED_BY(mutex_) = 0;                    // in metrics_ altogether
  HealthStatus currentStatus_ VARNOK_GUARDED_BY(mutex_) = HealthStatus::kHealthy;
  base::WallTime lastHealthCheck_ VARNOK_GUARDED_BY(mutex_){};

  std::atomic<int64_t> activeStreams_{0};
  std::atomic<int64_t> totalRequests_{0};
  std::atomic<int64_t> failedRequests_{0};

  // The evaluation task. Declared last: stopped first.
  base::PeriodicRunner evaluation_;
};

std::unique_ptr<ConnectionHealthMonitor> NewConnectionHealthMonitor(
    base::Clock& clock, std::optional<ConnectionHealthConfig> config = std::nullopt,
    base::ThreadStarter starter = {});

}  // namespace varnok::artifactmanager
