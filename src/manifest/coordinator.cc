#include "manifest/coordinator.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include <openssl/rand.h>

#include "base/allocator.h"
#include "base/log.h"
#include "base/select.h"
#include "base/text.h"
#include "manifest/update.h"

namespace varnok::manifest {

using base::Error;

bool SecureRandom(unsigned char* out, size_t count) {
  return RAND_bytes(out, static_cast<int>(count)) == 1;
}

namespace {

DocumentSettings documentSettings(const config::Config& cfg) {
  return DocumentSettings{cfg.Endpoint.Address, cfg.Location, static_cast<size_t>(cfg.Services.MaxManifestBytes),
                          static_cast<size_t>(cfg.Services.MaxCommitLogBytes)};
}

DeferralSettings deferralSettings(const config::Config& cfg) {
  return DeferralSettings{cfg.Update.DeferCommand, base::Seconds(cfg.Update.DeferRetrySec),
                          base::Seconds(cfg.Update.MaxDeferSec), base::Seconds(cfg.Update.DeferTimeoutSec),
                          cfg.Services.LogFile};
}

}  // namespace

Manifest::Manifest(std::shared_ptr<Conn> conn, std::shared_ptr<ArtifactManager> artifacts, ManifestDeps deps)
    : conn_(std::move(conn)),
      artifactManager_(std::move(artifacts)),
      clock_(*deps.clock),
      random_(deps.random ? std::move(deps.random) : RandomSource(SecureRandom)),
      watchdogStep_(std::move(deps.watchdogStep)),
      recorder_(deps.recorder),
      releaseMemory_(deps.releaseMemory ? std::move(deps.releaseMemory)
                                        : std::function<void()>(base::ReleaseFreeMemory)),
      stageDirBase_(deps.config->Stage.DirPath),
      lockFilePath_(updateLockPath(stageDirBase_)),
      endpointAddress_(deps.config->Endpoint.Address),
      commitLogEnabled_(deps.config->Services.CommitLogEnabled),
      configuredBackoff_(deps.config->Services.BackoffTime),
      maxReplyBytes_(static_cast<size_t>(deps.config->Services.MaxReplyBytes)),
      lifetime_(deps.lifetime ? deps.lifetime : base::Background()),
      deferral_(deferralSettings(*deps.config)),
      runner_(deps.runner ? *deps.runner : osutil::DefaultProcessRunner()),
      planFile_(std::move(deps.planFile)),
      pushNotificationChannel_(std::make_shared<PushQueue>(0)),
      progressNotification_(std::make_shared<ProgressChan>(kProgressQueueCapacity)),
      documents_(*conn_, *artifactManager_, documentSettings(*deps.config), clock_, *deps.traces,
                 requestFullManifest_),
      markerCleared_(std::make_shared<SignalChan>(1)),
      announced_(std::make_shared<SignalChan>(1)),
      tasks_(nullptr, std::move(deps.starter)) {}

Manifest::~Manifest() {
  tasks_.Cancel();
  cancelRunning();
  tasks_.Join();
}

uint64_t Manifest::claimMarker(uint64_t version) {
  base::MutexLock lock(claimMu_);
  uint64_t expected = 0;
  if (!onGoingUpdateVersion_.compare_exchange_strong(expected, version)) return 0;
  claimToken_ = ++lastToken_;
  auto [ctx, cancel] = base::WithCancel(lifetime_);
  claimCtx_ = std::move(ctx);
  claimCancel_ = std::move(cancel);
  idle_ = std::make_shared<base::Chan<bool>>(0);
  return claimToken_;
}

base::ContextPtr Manifest::claimContext(uint64_t token) {
  base::MutexLock lock(claimMu_);
  if (token == claimToken_ && claimCtx_) return claimCtx_;
  // A claim already gone: an update that starts under it ends at once.
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  return ended;
}

bool Manifest::holdsClaim(uint64_t token) {
  base::MutexLock lock(claimMu_);
  return token != 0 && token == claimToken_;
}

void Manifest::cancelRunning() {
  base::MutexLock lock(claimMu_);
  if (claimCancel_) claimCancel_();
}

uint64_t Manifest::currentToken() {
  base::MutexLock lock(claimMu_);
  return claimToken_;
}

void Manifest::clearMarkerLocked() {
  onGoingUpdateVersion_.store(0);
  claimToken_ = 0;
  // The update that held the claim has ended, or was given up on: either
  // way nothing may run under it any more.
  if (claimCancel_) claimCancel_();
  claimCancel_ = nullptr;
  claimCtx_ = nullptr;
  if (idle_) idle_->Close();
  markerCleared_->TrySend(std::monostate{});
}

void Manifest::releaseMarker(uint64_t token) {
  base::MutexLock lock(claimMu_);
  // A task that the watchdog gave up on must not free the claim of the
  // update that replaced it, whatever version that one applies.
  if (token != 0 && token == claimToken_) clearMarkerLocked();
}

void Manifest::freeMarker() {
  base::MutexLock lock(claimMu_);
  // The plan of the update given up on is not pending any more; the
  // update, when it ends at last, no longer writes the file.
  if (planShown_ != 0 && planShown_ == claimToken_ && !planFile_.empty()) {
    writePlanLocked(planText("dropped", onGoingUpdateVersion_.load(), "", ""));
  }
  planShown_ = 0;
  clearMarkerLocked();
}

bool Manifest::WaitIdle(const base::ContextPtr& ctx) {
  for (;;) {
    std::shared_ptr<base::Chan<bool>> idle;
    {
      base::MutexLock lock(claimMu_);
      if (onGoingUpdateVersion_.load() == 0) return true;
      idle = idle_;
    }
    bool ended = false;
    base::Select sel;
    sel.Recv(*idle, [](std::optional<bool>) {});
    if (ctx) sel.Done(ctx, [&] { ended = true; });
    sel.Wait();
    if (ended) return false;
  }
}

void Manifest::startTask(uint64_t version, uint64_t token, std::function<void()> fn) {
  if (Error err = tasks_.Spawn(std::move(fn))) {
    // Nothing ran: free the claim and keep the version for the next chance
    // (the next announcement, or the next time the marker clears).
    releaseMarker(token);
    // Not at once (that would spin while the system has no thread to give):
    // the version waits for the next announcement or the next cleared marker.
    (void)markerCleared_->TryRecv();
    remember(version);
    log::Error().Err(err).Msgf("cannot start the update task for manifest version {}", version);
  }
}

void Manifest::remember(uint64_t version) {
  if (version > pendingVersion_.load()) pendingVersion_.store(version);
  announced_->TrySend(std::monostate{});
}

bool Manifest::retargetClaim(uint64_t token, uint64_t version) {
  base::MutexLock lock(claimMu_);
  if (token == 0 || token != claimToken_) return false;
  onGoingUpdateVersion_.store(version);
  return true;
}

void Manifest::startPending() {
  if (onGoingUpdateVersion_.load() != 0) return;
  const uint64_t pending = pendingVersion_.exchange(0);
  if (pending == 0) return;
  const uint64_t current = currentVersion_.load();
  if (current != 0 && pending <= current) return;  // applied meanwhile, or older
  handleVersion(pending);
}

Error Manifest::HandlePushNotifications(const base::ContextPtr& ctx) {
  auto [watchdogCtx, cancelWatchdog] = base::WithCancel(ctx);
  // The watchdog ends with its context; the group joins it with the tasks.
  auto watchdogDone = std::make_shared<base::Chan<bool>>(0);
  if (Error err = tasks_.Spawn([this, c = watchdogCtx, watchdogDone] {
        watchdog(c);
        watchdogDone->Close();
      })) {
    cancelWatchdog();
    return base::Errorf("cannot start the watchdog: {}", err);
  }

  bool deleted = false;
  Error result;
  for (;;) {
    bool ended = false;
    bool reapply = false;
    bool cleared = false;
    std::optional<ManifestVersionNotification> note;
    bool pushClosed = false;
    // Asked afresh on every pass: a restarted watcher may hand out a new queue.
    std::shared_ptr<SignalChan> watcher = artifactManager_->WatcherChannel();
    base::Select select;
    select.Done(ctx, [&] { ended = true; });
    select.Recv(*pushNotificationChannel_, [&](std::optional<ManifestVersionNotification> n) {
      if (n) {
        note = *n;
      } else {
        pushClosed = true;
      }
    });
    if (watcher && !watcher->Closed()) {
      select.Recv(*watcher, [&](std::optional<std::monostate> s) { reapply = s.has_value(); });
    }
    select.Recv(*markerCleared_, [&](std::optional<std::monostate> s) { cleared = s.has_value(); });
    select.Wait();

    if (ended) {
      // The agent stops: the running update is cancelled, ends through its
      // failure path, and is waited for.
      cancelRunning();
      WaitIdle(nullptr);
      result = Error("push receiving ended");
      break;
    }
    if (pushClosed) {
      // Nothing can arrive any more; treat it as the end of the stream
      // rather than spinning on the closed queue.
      result = Error("push receiving ended unexpectedly");
      break;
    }
    if (cleared) {
      startPending();
      continue;
    }
    if (reapply) {
      handleReapply();
      continue;
    }
    if (!note) continue;
    if (note->Type == base::kPushFinalize) {
      // The stream ended, not the update: a running one goes on, and the
      // next session's loop finds its claim.
      result = Error("push receiving ended unexpectedly");
      break;
    }
    if (note->Type == base::kPushDelete) {
      handleDelete(ctx);
      deleted = true;
      break;
    }
    if (note->Type == base::kPushVersion) handleVersion(note->CurrentVersion);
    // Any other type is ignored.
  }

  if (deleted) cleanup();
  cancelWatchdog();
  watchdogDone->Recv(nullptr);
  return result;
}

void Manifest::handleVersion(uint64_t version) {
  const uint64_t marker = onGoingUpdateVersion_.load();
  const uint64_t current = currentVersion_.load();
  if (marker == version) {
    log::Info().Msgf("already applying manifest version {}", version);
  } else if (version == current) {
    log::Info().Msgf("manifest version {} is already the current version", version);
  } else if (version < current) {
    log::Info().Msgf("notified version {} is older than the current version {}", version, current);
  } else if (marker != 0) {
    log::Info().Msgf("cannot handle new manifest version {}: still applying manifest version {}", version, marker);
    remember(version);
  } else if (uint64_t token = claimMarker(version)) {
    if (pendingVersion_.load() <= version) pendingVersion_.store(0);
    startTask(version, token, [this, c = claimContext(token), version, token] { versionUpdate(c, version, token, false); });
  } else {
    log::Info().Msgf("cannot handle new manifest version {}: another manifest version is being applied", version);
    remember(version);
  }
}

void Manifest::handleReapply() {
  log::Debug().Msg("manifest reapply requested");
  const uint64_t marker = onGoingUpdateVersion_.load();
  const uint64_t current = currentVersion_.load();
  if (marker == current) {
    log::Info().Msgf("already reapplying manifest version {}", current);
  } else if (marker != 0) {
    log::Info().Msgf("cannot reapply manifest version {}: still applying manifest version {}", current, marker);
  } else if (uint64_t token = claimMarker(current)) {
    startTask(current, token, [this, c = claimContext(token), token] { reapplyCurrentVersion(c, token); });
  } else {
    log::Info().Msgf("cannot reapply manifest version {}: another manifest version is being applied", current);
  }
}

void Manifest::handleDelete(const base::ContextPtr& ctx) {
  log::Info().Msg("received delete edgenode notification");
  // Nothing may work on the node beside the removal: the running update is
  // cancelled and waited for (it keeps the installed state for us, see
  // recoverAfterFailure), and the watcher is stopped for good.
  deleting_.store(true);
  cancelRunning();
  // The agent may stop meanwhile; the cancelled update is still waited for,
  // as at any stop, before anything below touches what it works on.
  if (!WaitIdle(ctx)) WaitIdle(nullptr);
  if (Error err = artifactManager_->StopWatcher()) {
    log::Warn().Err(err).Msg("cannot stop watcher to delete the node");
  }
  if (currentVersion_.load() == 0) return;
  log::Info().Msg("applying empty manifest");
  // A cancelled update may have left a partly built target behind.
  artifactManager_->SanitizeFetchArtifactsFailed();
  if (Error err = artifactManager_->FetchArtifacts(ctx, 0)) {
    log::Debug().Err(err).Msg("failed setting target manifest to 0");
  }
  // The removal runs under the loop's own context.
  if (Error err = artifactManager_->ApplyResources(ctx, 0)) {
    log::Error().Err(err).Msg(
        "An error has occurred when trying to delete Varnok agent! The agent was successfully removed, but some "
        "services or features may not have been uninstalled or removed.");
  }
}

void Manifest::cleanup() {
  log::Info().Msg("removing artifacts work directories");
  if (Error err = artifactManager_->RemoveAll()) {
    log::Info().Err(err).Msg("error removing artifacts and contents");
  }
}

// A download sends a progress signal per artifact. Taking each one would
// wake this task hundreds of times a second for a clock that only matters
// at the next tick; so after one signal the task stops listening until
// the next tick, and the signals sent meanwhile wait in the queue (a full
// queue drops them, which loses nothing: one is enough). The tick takes
// them. They came between the signal that was taken and the tick; the
// activity is then placed half a tick before it (never before the signal
// taken): on the schedule of the ticks, any instant of that last interval
// but its very end puts the limit at the same tick, and half a tick keeps
// the lateness of a real timer's ticks from moving it to the next one.
void Manifest::watchdog(const base::ContextPtr& ctx) {
  std::unique_ptr<base::Ticker> ticker = clock_.NewTicker(kWatchdogTick);
  WatchdogState state;
  bool listening = true;  // false from a taken signal to the next tick
  for (;;) {
    bool ended = false;
    bool tick = false;
    bool progress = false;
    base::Select select;
    select.Done(ctx, [&] { ended = true; });
    select.Recv(ticker->C(), [&](std::optional<base::WallTime> t) { tick = t.has_value(); });
    if (listening && !progressNotification_->Closed()) {
      select.Recv(*progressNotification_, [&](std::optional<std::monostate> s) { progress = s.has_value(); });
    }
    select.Wait();

    if (ended) {
      ticker->Stop();
      return;
    }
    if (progress) {
      // A sign of life; the tracked version stays.
      state.lastActivity = clock_.Monotonic();
      state.active = true;
      listening = false;
    } else if (tick) {
      bool waited = false;
      while (progressNotification_->TryRecv()) waited = true;
      if (waited) {
        const base::MonoTime within = clock_.Monotonic() - kWatchdogTick / 2;
        state.lastActivity = state.active ? std::max(state.lastActivity, within) : within;
        state.active = true;
      }
      listening = true;
      watchdogTick(state);
    }
    if ((progress || tick) && watchdogStep_) watchdogStep_();
  }
}

void Manifest::watchdogTick(WatchdogState& state) {
  const base::MonoTime now = clock_.Monotonic();
  const uint64_t marker = onGoingUpdateVersion_.load();
  if (marker == 0) {
    state = WatchdogState{};
  } else if (marker != state.tracked) {
    state.tracked = marker;
    state.lastActivity = now;
    state.active = true;
  } else if (state.active && now - state.lastActivity > kInactivityLimit) {
    log::Warn().Msgf("Manifest version {} has been inactive for more than {}, forcing reset and releasing lock",
                     marker, base::FormatDuration(kInactivityLimit));
    // The stuck task keeps its lock on the old file; the next update
    // creates and locks a fresh one.
    if (::unlink(lockFilePath_.c_str()) != 0) {
      if (errno != ENOENT) {
        log::Warn().Err(Error::Path("remove", lockFilePath_, errno)).Msg("watchdog failed to remove stuck lock file");
      }
    } else {
      log::Info().Msg("watchdog successfully removed stuck lock file");
    }
    freeMarker();
    state = WatchdogState{};
  }
}

}  // namespace varnok::manifest
