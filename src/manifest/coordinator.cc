#include "manifest/coordinator.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include <openssl/rand.h>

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
  return DocumentSettings{cfg.Endpoint.Address, cfg.Location};
}

}  // namespace

Manifest::Manifest(std::shared_ptr<Conn> conn, std::shared_ptr<ArtifactManager> artifacts, ManifestDeps deps)
    : conn_(std::move(conn)),
      artifactManager_(std::move(artifacts)),
      clock_(*deps.clock),
      random_(deps.random ? std::move(deps.random) : RandomSource(SecureRandom)),
      watchdogStep_(std::move(deps.watchdogStep)),
      stageDirBase_(deps.config->Stage.DirPath),
      lockFilePath_(updateLockPath(stageDirBase_)),
      endpointAddress_(deps.config->Endpoint.Address),
      commitLogEnabled_(deps.config->Services.CommitLogEnabled),
      configuredBackoff_(deps.config->Services.BackoffTime),
      pushNotificationChannel_(std::make_shared<PushQueue>(0)),
      progressNotification_(std::make_shared<ProgressChan>(kProgressQueueCapacity)),
      documents_(*conn_, *artifactManager_, documentSettings(*deps.config), clock_, *deps.traces,
                 requestFullManifest_) {}

Manifest::~Manifest() {
  std::vector<task> tasks;
  {
    std::lock_guard<std::mutex> lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (task& t : tasks) t.thread.join();
}

bool Manifest::claimMarker(uint64_t version) {
  uint64_t expected = 0;
  return onGoingUpdateVersion_.compare_exchange_strong(expected, version);
}

void Manifest::releaseMarker(std::optional<uint64_t> claimed) {
  {
    // Under the mutex, so that a push loop between its check and its wait
    // cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(idleMu_);
    if (claimed) {
      // A task that the watchdog gave up on must not free the marker of the
      // update that replaced it.
      uint64_t expected = *claimed;
      onGoingUpdateVersion_.compare_exchange_strong(expected, 0);
    } else {
      onGoingUpdateVersion_.store(0);
    }
  }
  idleCv_.notify_all();
}

void Manifest::WaitIdle() {
  std::unique_lock<std::mutex> lock(idleMu_);
  idleCv_.wait(lock, [&] { return onGoingUpdateVersion_.load() == 0; });
}

void Manifest::startTask(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(tasksMu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([fn = std::move(fn), done] {
    fn();
    done->store(true);
  });
  tasks_.push_back(task{std::move(thread), std::move(done)});
}

Error Manifest::HandlePushNotifications(const base::ContextPtr& ctx) {
  auto [watchdogCtx, cancelWatchdog] = base::WithCancel(ctx);
  auto [updateCtx, cancelUpdate] = base::WithCancel(ctx);
  std::thread watchdogThread([this, c = watchdogCtx] { watchdog(c); });

  bool deleted = false;
  Error result;
  for (;;) {
    bool ended = false;
    bool reapply = false;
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
    select.Wait();

    if (ended) {
      // The update context is a child of the ended one: a running task sees
      // the cancellation and ends through its failure path.
      WaitIdle();
      result = Error("push receiving ended");
      break;
    }
    if (pushClosed) {
      // Nothing can arrive any more; treat it as the end of the stream
      // rather than spinning on the closed queue.
      result = Error("push receiving ended unexpectedly");
      break;
    }
    if (reapply) {
      handleReapply(updateCtx);
      continue;
    }
    if (!note) continue;
    if (note->Type == grpcclient::kPushFinalize) {
      result = Error("push receiving ended unexpectedly");
      break;
    }
    if (note->Type == grpcclient::kPushDelete) {
      handleDelete(ctx, updateCtx);
      deleted = true;
      break;
    }
    if (note->Type == grpcclient::kPushVersion) handleVersion(updateCtx, note->CurrentVersion);
    // Any other type is ignored.
  }

  cancelUpdate();
  if (deleted) cleanup();
  cancelWatchdog();
  watchdogThread.join();
  return result;
}

void Manifest::handleVersion(const base::ContextPtr& updateCtx, uint64_t version) {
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
  } else if (claimMarker(version)) {
    startTask([this, updateCtx, version] { versionUpdate(updateCtx, version, version); });
  } else {
    log::Info().Msgf("cannot handle new manifest version {}: another manifest version is being applied", version);
  }
}

void Manifest::handleReapply(const base::ContextPtr& updateCtx) {
  log::Debug().Msg("manifest reapply requested");
  const uint64_t marker = onGoingUpdateVersion_.load();
  const uint64_t current = currentVersion_.load();
  if (marker == current) {
    log::Info().Msgf("already reapplying manifest version {}", current);
  } else if (marker != 0) {
    log::Info().Msgf("cannot reapply manifest version {}: still applying manifest version {}", current, marker);
  } else if (claimMarker(current)) {
    startTask([this, updateCtx, current] { reapplyCurrentVersion(updateCtx, current); });
  } else {
    log::Info().Msgf("cannot reapply manifest version {}: another manifest version is being applied", current);
  }
}

void Manifest::handleDelete(const base::ContextPtr& ctx, const base::ContextPtr& updateCtx) {
  log::Info().Msg("received delete edgenode notification");
  if (currentVersion_.load() == 0) return;
  log::Info().Msg("applying empty manifest");
  if (Error err = artifactManager_->FetchArtifacts(ctx, 0)) {
    log::Debug().Err(err).Msg("failed setting target manifest to 0");
  }
  if (Error err = artifactManager_->ApplyResources(updateCtx, 0)) {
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

void Manifest::watchdog(const base::ContextPtr& ctx) {
  std::unique_ptr<base::Ticker> ticker = clock_.NewTicker(kWatchdogTick);
  watchdogState state;
  for (;;) {
    bool ended = false;
    bool tick = false;
    bool progress = false;
    base::Select select;
    select.Done(ctx, [&] { ended = true; });
    select.Recv(ticker->C(), [&](std::optional<base::WallTime> t) { tick = t.has_value(); });
    if (!progressNotification_->Closed()) {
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
    } else if (tick) {
      watchdogTick(state);
    }
    if ((progress || tick) && watchdogStep_) watchdogStep_();
  }
}

void Manifest::watchdogTick(watchdogState& state) {
  const base::MonoTime now = clock_.Monotonic();
  const uint64_t marker = onGoingUpdateVersion_.load();
  if (marker == 0) {
    state = watchdogState{};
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
    releaseMarker();
    state = watchdogState{};
  }
}

}  // namespace varnok::manifest
