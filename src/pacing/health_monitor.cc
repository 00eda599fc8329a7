#include "pacing/health_monitor.h"

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace varnok::artifactmanager {

std::string_view HealthStatusName(HealthStatus status) {
  switch (status) {
    case HealthStatus::kHealthy:
      return "healthy";
    case HealthStatus::kDegraded:
      return "degraded";
    case HealthStatus::kUnhealthy:
      return "unhealthy";
  }
  return "unknown";
}

namespace {

ConnectionHealthConfig Effective(std::optional<ConnectionHealthConfig> config) {
  ConnectionHealthConfig c = config.value_or(ConnectionHealthConfig{});
  // A ticker needs a positive period.
  if (c.CheckInterval <= base::Duration::zero()) c.CheckInterval = ConnectionHealthConfig{}.CheckInterval;
  return c;
}

}  // namespace

ConnectionHealthMonitor::ConnectionHealthMonitor(base::Clock& clock,
                                                 std::optional<ConnectionHealthConfig> config,
                                                 base::ThreadStarter starter)
    : config_(Effective(config)),
      clock_(clock),
      evaluation_(clock, config_.CheckInterval, base::PeriodicRunner::kParkWhenIdle,
                  [this](const base::ContextPtr&) {
                    evaluateHealth();
                    // The judgement depends on the entries alone: until one
                    // is added or dropped, judging again changes nothing.
                    return false;
                  },
                  std::move(starter)) {}

base::Error ConnectionHealthMonitor::Start() { return evaluation_.Start(); }

ConnectionHealthMonitor::~ConnectionHealthMonitor() { Stop(); }

std::unique_ptr<ConnectionHealthMonitor> NewConnectionHealthMonitor(
    base::Clock& clock, std::optional<ConnectionHealthConfig> config, base::ThreadStarter starter) {
  return std::make_unique<ConnectionHealthMonitor>(clock, config, std::move(starter));
}

void ConnectionHealthMonitor::recordLocked(base::MonoTime at, bool success, base::Duration responseTime,
                                           base::Duration streamDuration) {
  // A stretch of the window covers WindowSize/1024 from its first entry.
  const base::Duration stretch = std::max(config_.WindowSize / 1024, base::Duration(1));
  if (metrics_.empty() || at - metrics_.back().First >= stretch) metrics_.push_back(ConnectionMetrics{at, at});
  ConnectionMetrics& m = metrics_.back();
  m.Last = at;
  ++m.Entries;
  if (success) ++m.Successes;
  if (responseTime > base::Duration::zero()) {
    m.ResponseTimeSum += responseTime;
    m.ResponseTimeMax = std::max(m.ResponseTimeMax, responseTime);
  }
  if (streamDuration > config_.StreamTimeoutThreshold) ++m.LongStreams;
  ++entries_;
}

void ConnectionHealthMonitor::RecordRequest(bool success, base::Duration responseTime,
                                            std::string /*errorType*/) {
  totalRequests_.fetch_add(1, std::memory_order_seq_cst);
  if (!success) failedRequests_.fetch_add(1, std::memory_order_seq_cst);

  base::WriterLock lock(mutex_);
  base::MonoTime now = clock_.Monotonic();
  recordLocked(now, success, responseTime, base::Duration{0});
  // Entries are appended in time order, so everything outside the window is
  // at the front. A stretch leaves with its newest entry.
  base::MonoTime cutoff = now - config_.WindowSize;
  while (!metrics_.empty() && !(metrics_.front().Last > cutoff)) {
    entries_ -= metrics_.front().Entries;
    metrics_.pop_front();
  }
  lock.Unlock();
  evaluation_.Wake();
}

void ConnectionHealthMonitor::RecordStreamStart() { activeStreams_.fetch_add(1, std::memory_order_relaxed); }

void ConnectionHealthMonitor::RecordStreamClosed() { activeStreams_.fetch_sub(1, std::memory_order_relaxed); }

void ConnectionHealthMonitor::RecordStreamEnd(base::Duration streamDuration, bool success) {
  activeStreams_.fetch_sub(1, std::memory_order_relaxed);
  base::WriterLock lock(mutex_);
  // Nothing is dropped here: the next request entry does that.
  recordLocked(clock_.Monotonic(), success, base::Duration{0}, streamDuration);
  lock.Unlock();
  evaluation_.Wake();
}


void ConnectionHealthMonitor::evaluateHealth() {
  // Fixed limits on the share of long streams, deliberately not configurable.
  constexpr double kUnhealthyLongStreams = 0.3;
  constexpr double kDegradedLongStreams = 0.1;

  HealthStatus oldStatus;
  HealthStatus newStatus;
  double p = 0;
  double q = 0;
  base::Duration avg{0};
  base::Duration maxResponse{0};
  int64_t n = 0;
  {
    base::WriterLock lock(mutex_);
    n = entries_;
    if (n < 5) return;

    int64_t ok = 0;
    int64_t longStreams = 0;
    base::Duration sum{0};
    for (const ConnectionMetrics& m : metrics_) {
      ok += m.Successes;
      sum += m.ResponseTimeSum;
      maxResponse = std::max(maxResponse, m.ResponseTimeMax);
      longStreams += m.LongStreams;
    }
    p = static_cast<double>(ok) / static_cast<double>(n);
    // Stream entries carry no response time but still count in the divisor.
    avg = sum / n;
    q = static_cast<double>(longStreams) / static_cast<double>(n);

    const base::Duration maxRT = config_.MaxResponseTime;
    if (p < config_.DegradedThreshold || avg > maxRT || maxResponse > 2 * maxRT || q > kUnhealthyLongStreams) {
      newStatus = HealthStatus::kUnhealthy;
    } else if (p < config_.HealthyThreshold || avg > maxRT / 2 || q > kDegradedLongStreams) {
      newStatus = HealthStatus::kDegraded;
    } else {
      newStatus = HealthStatus::kHealthy;
    }
    if (newStatus == currentStatus_) return;
    oldStatus = currentStatus_;
    currentStatus_ = newStatus;
    lastHealthCheck_ = clock_.Now();
  }
  log::Info()
      .Str("old_status", HealthStatusName(oldStatus))
      .Str("new_status", HealthStatusName(newStatus))
      .Float("success_rate", p)
      .Dur("avg_response_time", avg)
      .Dur("max_response_time", maxResponse)
      .Float("long_stream_rate", q)
      .Int("sample_size", n)
      .Msg("Connection health status changed");
}

HealthStatus ConnectionHealthMonitor::GetHealthStatus() const {
  base::ReaderLock lock(mutex_);
  return currentStatus_;
}

bool ConnectionHealthMonitor::ShouldReduceLoad() const { return GetHealthStatus() != HealthStatus::kHealthy; }

double ConnectionHealthMonitor::GetRecommendedWorkerReduction() const {
  switch (GetHealthStatus()) {
    case HealthStatus::kDegraded:
      return 0.3;
    case HealthStatus::kUnhealthy:
      return 0.6;
    default:
      return 0;
  }
}

MetricsMap ConnectionHealthMonitor::GetMetrics() const {
  base::ReaderLock lock(mutex_);
  // Failed first: a request counts in the total before it counts as failed,
  // so this order never shows more failures than requests.
  int64_t failed = failedRequests_.load(std::memory_order_seq_cst);
  int64_t total = totalRequests_.load(std::memory_order_seq_cst);
  MetricsMap m;
  m["status"] = std::string(HealthStatusName(currentStatus_));
  m["active_streams"] = activeStreams_.load(std::memory_order_relaxed);
  m["total_requests"] = total;
  m["failed_requests"] = failed;
  m["success_rate"] = total > 0 ? static_cast<double>(total - failed) / static_cast<double>(total) : 0.0;
  m["sample_size"] = entries_;
  m["last_check"] = lastHealthCheck_;
  return m;
}

void ConnectionHealthMonitor::Stop() { evaluation_.Stop(); }

}  // namespace varnok::artifactmanager
