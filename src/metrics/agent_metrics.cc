#include "metrics/agent_metrics.h"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/text.h"

namespace varnok::metrics {

std::string_view PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kIdle: return "idle";
    case Phase::kManifest: return "manifest";
    case Phase::kDownload: return "download";
    case Phase::kDeferred: return "deferred";
    case Phase::kApply: return "apply";
  }
  return "unknown";
}

namespace {

// Keeps the fraction: a phase of 250 ms is reported as 0.25, not 0.
double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

AgentMetrics::AgentMetrics(base::Clock& clock, base::Duration progressEvery, std::vector<std::string> sessionStates,
                           base::ThreadStarter starter)
    : clock_(clock),
      progressEvery_(progressEvery),
      sessionStates_(std::move(sessionStates)),
      starter_(std::move(starter)) {
  // The metric pointers are set here and not reassigned later, which is why the recorder calls may
  // read them without mu_.
  registerMetrics();
}

AgentMetrics::~AgentMetrics() {
  std::unique_ptr<base::PeriodicRunner> task;
  {
    base::MutexLock lock(mu_);
    task = std::move(progressTask_);
  }
  if (task) task->Stop();
}

void AgentMetrics::SetSources(Sources sources) {
  base::MutexLock lock(mu_);
  sources_ = std::move(sources);
}

void AgentMetrics::SetChangeListener(std::function<void()> listener) {
  base::MutexLock lock(mu_);
  listener_ = std::move(listener);
}

void AgentMetrics::changed() {
  std::function<void()> listener;
  {
    base::MutexLock lock(mu_);
    listener = listener_;
  }
  if (listener) listener();
}

void AgentMetrics::retryIn(std::string_view what, int64_t seconds) {
  {
    base::MutexLock lock(mu_);
    retryWhat_ = std::string(what);
    retryAt_ = clock_.Now() + base::Seconds(seconds);
  }
  changed();
}

void AgentMetrics::UpdateRetry(int64_t seconds) { retryIn("update", seconds); }

void AgentMetrics::SessionRetry(std::string_view what, int64_t seconds) { retryIn(what, seconds); }

Sources AgentMetrics::sources() const {
  base::MutexLock lock(mu_);
  return sources_;
}

void AgentMetrics::registerMetrics() {
  Registry& r = registry_;
  // Versions.
  r.NewCallback("varnok_manifest_current_version", "Manifest version the node has applied (0: none since start or reset).",
                Type::kGauge, [this]() -> std::vector<Sample> {
                  Sources s = sources();
                  if (!s.currentVersion) return {};
                  return {{{}, static_cast<double>(s.currentVersion())}};
                });
  targetVersion_ = &r.NewGauge("varnok_manifest_target_version",
                               "Manifest version of the running update, or of the last one (0: none yet).");
  // Updates.
  updatesStarted_ = &r.NewCounter("varnok_updates_started_total", "Updates started, drift re-applications included.");
  updatesSucceeded_ = &r.NewCounter("varnok_updates_succeeded_total", "Updates that applied their version.");
  for (FailureReason reason : kFailureReasons) {
    updatesFailed_.push_back(&r.NewCounter("varnok_updates_failed_total", "Updates that ended without applying their version, by reason.",
                                           {{"reason", std::string(FailureReasonName(reason))}}));
  }
  updateSeconds_ = &r.NewGauge("varnok_last_update_duration_seconds", "Duration of the last update that ended.");
  downloadSeconds_ =
      &r.NewGauge("varnok_last_update_download_duration_seconds", "Duration of the last update's download phase.");
  applySeconds_ = &r.NewGauge("varnok_last_update_apply_duration_seconds", "Duration of the last update's apply phase.");
  // Downloads.
  artifactsDownloaded_ = &r.NewCounter("varnok_artifacts_downloaded_total", "Artifacts downloaded into the stage.");
  bytesDownloaded_ = &r.NewCounter("varnok_artifacts_downloaded_bytes_total",
                                   "Bytes of artifact records and contents downloaded into the stage.");
  artifactsReused_ =
      &r.NewCounter("varnok_artifacts_reused_total", "Artifacts found valid in the stage and not downloaded again.");
  fetchFailures_ = &r.NewCounter("varnok_artifact_fetch_failures_total", "Artifact download attempts that failed.");
  // Pacing.
  r.NewCallback("varnok_rate_limiter_requests_per_second", "Current rate of the download rate limiter.", Type::kGauge,
                [this]() -> std::vector<Sample> {
                  Sources s = sources();
                  if (!s.rateLimit) return {};
                  return {{{}, s.rateLimit()}};
                });
  r.NewCallback("varnok_circuit_breaker_state", "State of the download circuit breaker: 0 closed, 1 open, 2 half-open.",
                Type::kGauge, [this]() -> std::vector<Sample> {
                  Sources s = sources();
                  if (!s.breakerState) return {};
                  return {{{}, static_cast<double>(s.breakerState())}};
                });
  r.NewCallback("varnok_connection_health_score",
                "Share of download requests that succeeded since start (0 to 1; 0 before the first).", Type::kGauge,
                [this]() -> std::vector<Sample> {
                  Sources s = sources();
                  if (!s.healthScore) return {};
                  return {{{}, s.healthScore()}};
                });
  r.NewCallback("varnok_connection_health_level",
                "Connection health level: 0 healthy, 1 degraded, 2 unhealthy.", Type::kGauge,
                [this]() -> std::vector<Sample> {
                  Sources s = sources();
                  if (!s.healthLevel) return {};
                  return {{{}, static_cast<double>(s.healthLevel())}};
                });
  r.NewCallback("varnok_download_bytes_per_second_cap",
                "Cap on the bytes of artifact content downloaded per second (absent: no cap).", Type::kGauge,
                [this]() -> std::vector<Sample> {
                  Sources s = sources();
                  if (!s.byteRateCap) return {};
                  return {{{}, static_cast<double>(s.byteRateCap())}};
                });
  // Drift.
  driftPasses_ = &r.NewCounter("varnok_drift_passes_total", "Drift watcher check passes completed.");
  driftModified_ = &r.NewCounter("varnok_drift_files_modified_total", "Installed files the drift watcher found modified.");
  driftRemoved_ = &r.NewCounter("varnok_drift_files_removed_total", "Installed files the drift watcher found removed.");
  reapplications_ =
      &r.NewCounter("varnok_drift_reapplications_total", "Re-applications of the current version after a drift.");
  // Deferral.
  deferred_ = &r.NewGauge("varnok_update_deferred",
                          "1 while a downloaded version waits for the deferral command to allow its apply.");
  deferrals_ = &r.NewCounter("varnok_update_deferrals_total", "Times the deferral command said not now.");
  deferralsOverruled_ = &r.NewCounter("varnok_update_deferrals_overruled_total",
                                      "Deferred versions applied because the deferral reached its limit.");
  // Session.
  reconnects_ = &r.NewCounter("varnok_push_stream_reconnects_total", "Push streams opened after the first one.");
  r.NewCallback("varnok_session_state", "Session state of the agent: 1 for the current state, 0 for the others.",
                Type::kGauge, [this]() -> std::vector<Sample> {
                  std::string current;
                  {
                    base::MutexLock lock(mu_);
                    current = sessionState_;
                  }
                  std::vector<Sample> out;
                  for (const std::string& name : sessionStates_) {
                    out.push_back({{{"state", name}}, name == current ? 1.0 : 0.0});
                  }
                  return out;
                });
  // The process, read at scrape time.
  auto process = [this] {
    Sources s = sources();
    return s.process ? s.process() : ReadProcessStats();
  };
  r.NewCallback("varnok_process_resident_memory_bytes", "Resident memory of the agent's process.", Type::kGauge,
                [process]() -> std::vector<Sample> {
                  ProcessStats p = process();
                  if (!p.residentBytes) return {};
                  return {{{}, static_cast<double>(*p.residentBytes)}};
                });
  r.NewCallback("varnok_process_threads", "Threads of the agent's process.", Type::kGauge,
                [process]() -> std::vector<Sample> {
                  ProcessStats p = process();
                  if (!p.threads) return {};
                  return {{{}, static_cast<double>(*p.threads)}};
                });
  r.NewCallback("varnok_process_open_fds", "Open file descriptors of the agent's process.", Type::kGauge,
                [process]() -> std::vector<Sample> {
                  ProcessStats p = process();
                  if (!p.openFds) return {};
                  return {{{}, static_cast<double>(*p.openFds)}};
                });
}

std::string AgentMetrics::MetricsPage() const { return registry_.Render(); }

// --- updates -------------------------------------------------------------------

void AgentMetrics::UpdateStarted(uint64_t version, bool reapply) {
  updatesStarted_->Add();
  if (reapply) reapplications_->Add();
  targetVersion_->Set(static_cast<double>(version));
  auto task = std::make_unique<base::PeriodicRunner>(
      clock_, progressEvery_, [this](const base::ContextPtr&) { logProgress(); }, starter_);
  std::unique_ptr<base::PeriodicRunner> previous;
  {
    base::MutexLock lock(mu_);
    running_ = true;
    version_ = version;
    phase_ = Phase::kManifest;
    since_ = clock_.Now();
    startedAt_ = phaseAt_ = lineAt_ = clock_.Monotonic();
    lineBytes_ = 0;
    fetchTotal_ = fetched_ = applyTotal_ = applied_ = 0;
    bytes_ = 0;
    deferring_ = false;
    deferAsks_ = 0;
    previous = std::move(progressTask_);
    progressTask_ = std::move(task);
    // Without a thread for it the update goes on without progress lines.
    if (base::Error err = progressTask_->Start()) {
      log::Debug().Err(err).Msg("no progress lines for this update");
    }
  }
  if (previous) previous->Stop();
  changed();
}

void AgentMetrics::UpdatePhase(Phase phase, uint64_t version) {
  targetVersion_->Set(static_cast<double>(version));
  {
    base::MutexLock lock(mu_);
    const base::MonoTime now = clock_.Monotonic();
    if (phase_ == Phase::kDownload && phase != Phase::kDownload) downloadSeconds_->Set(seconds(now - phaseAt_));
    if (phase == Phase::kDownload) downloadSeconds_->Set(0);
    if (phase == Phase::kApply) applySeconds_->Set(0);
    version_ = version;
    phase_ = phase;
    phaseAt_ = now;
    // A newer version replaced the deferred one: its download comes first.
    if (phase == Phase::kManifest || phase == Phase::kDownload) deferred_->Set(0);
    if (phase == Phase::kApply) {
      deferred_->Set(0);
      deferring_ = false;
    }
  }
  changed();
}

void AgentMetrics::UpdateDeferred(uint64_t version, int64_t asks, std::string_view reason, int64_t nextAskSeconds,
                                  int64_t applyBySeconds) {
  deferrals_->Add();
  deferred_->Set(1);
  {
    base::MutexLock lock(mu_);
    const base::WallTime now = clock_.Now();
    if (!deferring_) deferSince_ = now;
    deferring_ = true;
    version_ = version;
    deferAsks_ = asks;
    deferReason_ = std::string(reason);
    deferNextAsk_ = now + base::Seconds(nextAskSeconds);
    deferApplyBy_ = now + base::Seconds(applyBySeconds);
  }
  changed();
}

void AgentMetrics::UpdateDeferralEnded(uint64_t version, bool overruled) {
  (void)version;
  if (overruled) deferralsOverruled_->Add();
  deferred_->Set(0);
}

void AgentMetrics::UpdateSucceeded(uint64_t version) {
  updatesSucceeded_->Add();
  // The empty reason makes StatusDocument() leave out the "reason" member.
  endUpdate(version, true, "");
}

void AgentMetrics::UpdateFailed(uint64_t version, FailureReason reason) {
  // at() throws std::out_of_range for a value without a registered counter, before any other state
  // has changed.
  updatesFailed_.at(static_cast<size_t>(reason))->Add();
  endUpdate(version, false, FailureReasonName(reason));
}

void AgentMetrics::endUpdate(uint64_t version, bool succeeded, std::string_view reason) {
  std::unique_ptr<base::PeriodicRunner> task;
  {
    base::MutexLock lock(mu_);
    const base::MonoTime now = clock_.Monotonic();
    if (running_) {
      if (phase_ == Phase::kDownload) downloadSeconds_->Set(seconds(now - phaseAt_));
      if (phase_ == Phase::kApply) applySeconds_->Set(seconds(now - phaseAt_));
      updateSeconds_->Set(seconds(now - startedAt_));
    }
    running_ = false;
    phase_ = Phase::kIdle;
    deferring_ = false;
    deferred_->Set(0);
    hasLast_ = true;
    lastVersion_ = version;
    lastResult_ = succeeded ? "succeeded" : "failed";
    lastReason_ = std::string(reason);
    lastTime_ = clock_.Now();
    task = std::move(progressTask_);
  }
  targetVersion_->Set(static_cast<double>(version));
  // Outside the lock: the task's last call may be waiting for it.
  if (task) task->Stop();
  changed();
}

// --- downloads and applies -----------------------------------------------------

void AgentMetrics::DownloadPlanned(int64_t toFetch, int64_t reused) {
  if (reused > 0) artifactsReused_->Add(static_cast<uint64_t>(reused));
  {
    base::MutexLock lock(mu_);
    fetchTotal_ = toFetch;
    fetched_ = 0;
  }
  changed();
}

void AgentMetrics::ArtifactFetched(uint64_t bytes) {
  artifactsDownloaded_->Add();
  bytesDownloaded_->Add(bytes);
  base::MutexLock lock(mu_);
  ++fetched_;
  bytes_ += bytes;
}

void AgentMetrics::FetchAttemptFailed() { fetchFailures_->Add(); }

void AgentMetrics::ApplyPlanned(int64_t total) {
  {
    base::MutexLock lock(mu_);
    applyTotal_ = total;
    applied_ = 0;
  }
  changed();
}

void AgentMetrics::ActionApplied() {
  base::MutexLock lock(mu_);
  ++applied_;
}

AgentMetrics::Progress AgentMetrics::progressLocked() const {
  if (phase_ == Phase::kApply) return {applied_, applyTotal_, bytes_};
  return {fetched_, fetchTotal_, bytes_};
}

void AgentMetrics::logProgress() {
  uint64_t version = 0;
  Phase phase = Phase::kIdle;
  Progress p;
  std::function<double()> rate;
  std::function<int64_t()> cap;
  double bytesPerSecond = 0;
  bool report = false;
  {
    base::MutexLock lock(mu_);
    if (!running_) return;
    const base::MonoTime now = clock_.Monotonic();
    const double elapsed = std::chrono::duration<double>(now - lineAt_).count();
    if (elapsed > 0) bytesPerSecond = static_cast<double>(bytes_ - lineBytes_) / elapsed;
    lineAt_ = now;
    lineBytes_ = bytes_;
    cap = sources_.byteRateCap;
    report = phase_ == Phase::kDownload || phase_ == Phase::kApply;
    version = version_;
    phase = phase_;
    p = progressLocked();
    rate = sources_.rateLimit;
  }
  // The counts of the running update moved: the status document's copies
  // follow once a period.
  changed();
  if (!report) return;
  const double r = rate ? rate() : 0;
  log::Event line = log::Info();
  line.Uint("version", version)
      .Str("phase", PhaseName(phase))
      .Int("artifacts_done", p.done)
      .Int("artifacts_total", p.total)
      .Uint("bytes", p.bytes)
      .Float("rate", r);
  const std::string text = fmt::format("update progress: manifest version {} {}, {} of {} artifacts, {} bytes, rate {} "
                                       "requests/s",
                                       version, PhaseName(phase), p.done, p.total, p.bytes, base::FormatFloat(r));
  if (!cap) {
    line.Msg(text);
    return;
  }
  // Under a byte-rate cap the line says how the download keeps to it.
  const int64_t c = cap();
  const int64_t measured = static_cast<int64_t>(bytesPerSecond);
  line.Int("bytes_per_second", measured)
      .Int("bytes_per_second_cap", c)
      .Msgf("{}, {} bytes/s of a cap of {} bytes/s", text, measured, c);
}

// --- drift and session -----------------------------------------------------------

void AgentMetrics::DriftPass(int64_t checked, int64_t modified, int64_t removed) {
  driftPasses_->Add();
  if (modified > 0) driftModified_->Add(static_cast<uint64_t>(modified));
  if (removed > 0) driftRemoved_->Add(static_cast<uint64_t>(removed));
  {
    base::MutexLock lock(mu_);
    hasPass_ = true;
    passTime_ = clock_.Now();
    passChecked_ = checked;
    passModified_ = modified;
    passRemoved_ = removed;
  }
  changed();
}

void AgentMetrics::SessionState(std::string_view name) {
  {
    base::MutexLock lock(mu_);
    if (sessionState_ == name) return;
    sessionState_ = std::string(name);
  }
  changed();
}

void AgentMetrics::PushStreamOpened() {
  bool again = false;
  {
    base::MutexLock lock(mu_);
    again = streamOpened_;
    streamOpened_ = true;
  }
  if (again) reconnects_->Add();
}

// --- the status document -----------------------------------------------------------

std::string AgentMetrics::StatusDocument() const {
  Sources s = sources();
  nlohmann::ordered_json doc;
  doc["hash_id"] = s.hashID ? s.hashID() : std::string();
  const uint64_t current = s.currentVersion ? s.currentVersion() : 0;
  base::MutexLock lock(mu_);
  doc["session_state"] = sessionState_;
  doc["current_version"] = current;
  // The running update's version, or the last one's.
  doc["target_version"] = running_ ? version_ : hasLast_ ? lastVersion_ : 0;
  if (running_) {
    const Progress p = progressLocked();
    doc["update"] = {
        {"version", version_},
        {"phase", PhaseName(phase_)},
        {"artifacts_done", p.done},
        {"artifacts_total", p.total},
        {"bytes", p.bytes},
        {"since", base::FormatRFC3339(since_)},
    };
    if (phase_ == Phase::kDeferred && deferring_) {
      doc["update"]["deferral"] = {
          {"since", base::FormatRFC3339(deferSince_)},
          {"asks", deferAsks_},
          {"reason", deferReason_},
          {"next_ask", base::FormatRFC3339(deferNextAsk_)},
          {"apply_by", base::FormatRFC3339(deferApplyBy_)},
      };
    }
  } else {
    doc["update"] = nullptr;
  }
  if (hasLast_) {
    nlohmann::ordered_json last = {
        {"version", lastVersion_},
        {"result", lastResult_},
    };
    if (!lastReason_.empty()) last["reason"] = lastReason_;
    last["time"] = base::FormatRFC3339(lastTime_);
    doc["last_update"] = std::move(last);
  } else {
    doc["last_update"] = nullptr;
  }
  if (hasPass_) {
    doc["drift_watcher"] = {
        {"last_pass", base::FormatRFC3339(passTime_)},
        {"checked", passChecked_},
        {"modified", passModified_},
        {"removed", passRemoved_},
    };
  } else {
    doc["drift_watcher"] = nullptr;
  }
  // A retry whose time has come is no longer ahead.
  if (!retryWhat_.empty() && retryAt_ > clock_.Now()) {
    doc["next_retry"] = {{"what", retryWhat_}, {"at", base::FormatRFC3339(retryAt_)}};
  } else {
    doc["next_retry"] = nullptr;
  }
  // The hash ID comes from a file: bytes that are not UTF-8 show as U+FFFD
  // rather than throw.
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace varnok::metrics
