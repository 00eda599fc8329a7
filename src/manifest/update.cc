#include "manifest/update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/select.h"
#include "base/text.h"
#include "execute/defer_check.h"
#include "metrics/status_file.h"

namespace varnok::manifest {

using base::Error;

std::string updateLockPath(std::string_view stageDir) {
  std::filesystem::path p = std::filesystem::path(stageDir) / kUpdateLockFile;
  return p.lexically_normal().string();
}

// --- lock file ---------------------------------------------------------------

UpdateLock::~UpdateLock() {
  if (locked()) (void)Unlock();
}

base::Result<bool> UpdateLock::TryLock() {
  if (locked()) return true;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Err(Error::Path("open", path_, errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return false;
    return base::Err(Error::Path("flock", path_, code));
  }
  fd_ = fd;
  return true;
}

Error UpdateLock::Unlock() {
  Error err;
  if (::flock(fd_, LOCK_UN) != 0) err = Error::Path("flock", path_, errno);
  if (::close(fd_) != 0 && !err) err = Error::Path("close", path_, errno);
  fd_ = -1;
  return err;
}

// --- back-off ------------------------------------------------------------------

long nextBackoffStep(long current, long configured) {
  if (current == 0) return configured / 2;
  if (current == configured / 2) return configured - configured / 4;
  if (current == configured - configured / 4) return configured;
  return current;
}

long backoffLimit(long step) { return std::clamp(step, 0L, kMaxBackoffSeconds); }

long drawBackoffSeconds(long limit, const RandomSource& random) {
  if (limit <= 0) return 0;
  unsigned char bytes[8];
  if (!random(bytes, sizeof bytes)) return 0;
  uint64_t n = 0;
  for (unsigned char b : bytes) n = (n << 8) | b;
  return static_cast<long>(n % (static_cast<uint64_t>(limit) + 1));
}

void Manifest::sleepBackoffTime(const base::ContextPtr& ctx) {
  if (!requestFullManifest_.load()) return;
  const long step = nextBackoffStep(backoffTime_.load(), configuredBackoff_);
  backoffTime_.store(step);
  const long seconds = drawBackoffSeconds(backoffLimit(step), random_);
  log::Info().Msgf("backoff sleeping {} seconds before requesting full manifest", seconds);
  if (recorder_) recorder_->UpdateRetry(seconds);
  std::unique_ptr<base::Timer> timer = clock_.NewTimer(base::Seconds(seconds));
  bool slept = false;
  base::Select()
      .Recv(timer->C(), [&](std::optional<base::WallTime>) { slept = true; })
      .Done(ctx, [] {})
      .Wait();
  timer->Stop();
  if (slept) {
    log::Info().Msg("backoff returning from sleep");
  } else {
    log::Info().Msg("backoff interrupted by context cancellation");
  }
}

// --- recovery ------------------------------------------------------------------

void Manifest::resetForRecovery() {
  log::Info().Msg("resetting in-memory state for clean recovery on next attempt");
  artifactManager_->SanitizeOnFailure();
  // What the reset freed goes back now, not after the back-off sleep that
  // usually follows.
  releaseMemory_();
  currentVersion_.store(0);
  requestFullManifest_.store(true);
}

// --- deferral ------------------------------------------------------------------

// The watchdog frees an update that shows no sign of life for hours; a
// deferral may last longer than that, so the wait tells it every so often
// that the update is alive (as a long script does).
constexpr base::Duration kDeferralProgressInterval = base::Seconds(300);

Manifest::Deferral Manifest::awaitApproval(const base::ContextPtr& ctx, uint64_t version,
                                           std::optional<base::MonoTime>& firstAsk, uint64_t& newer) {
  const artifactmanager::DeferCommandOptions options{deferral_.command, deferral_.timeout, deferral_.servicesLogFile,
                                                     &clock_, &runner_};
  if (!firstAsk) firstAsk = clock_.Monotonic();
  const base::MonoTime applyBy = *firstAsk + deferral_.max;
  auto seconds = [](base::Duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(std::max(d, base::Duration(0))).count();
  };
  int64_t asks = 0;
  for (;;) {
    log::Info().Msgf("asking the deferral command whether manifest version {} may be applied now", version);
    base::Result<artifactmanager::DeferAnswer> answer = artifactmanager::AskDeferCommand(ctx, options);
    if (!answer) return Deferral::kCancelled;
    if (answer->apply) {
      log::Info().Msgf("the deferral command allows manifest version {}: applying it", version);
      if (recorder_ && asks > 0) recorder_->UpdateDeferralEnded(version, false);
      return Deferral::kApply;
    }
    ++asks;
    const base::MonoTime now = clock_.Monotonic();
    if (now >= applyBy) {
      log::Warn().Msgf("manifest version {} was deferred for {}, the longest allowed: applying it now", version,
                       base::FormatDuration(deferral_.max));
      if (recorder_) recorder_->UpdateDeferralEnded(version, true);
      return Deferral::kApply;
    }
    const base::Duration wait = std::min(deferral_.retry, applyBy - now);
    log::Info()
        .Str("reason", answer->reason)
        .Int("asks", asks)
        .Msgf("manifest version {} deferred: the deferral command said not now ({}); asking again in {}", version,
              answer->reason, base::FormatDuration(wait));
    if (recorder_) {
      recorder_->UpdatePhase(metrics::Phase::kDeferred, version);
      recorder_->UpdateDeferred(version, asks, answer->reason, seconds(wait), seconds(applyBy - now));
    }
    if (progressNotification_) progressNotification_->TrySend(std::monostate{});

    // Wait for the next ask, a newer version, or the end.
    std::unique_ptr<base::Timer> timer = clock_.NewTimer(wait);
    std::unique_ptr<base::Ticker> alive = clock_.NewTicker(kDeferralProgressInterval);
    bool due = false;
    bool ended = false;
    while (!due && !ended) {
      if (const uint64_t pending = pendingVersion_.exchange(0); pending != 0) {
        if (pending > version) {
          newer = pending;
          timer->Stop();
          alive->Stop();
          return Deferral::kSuperseded;
        }
      }
      base::Select()
          .Recv(timer->C(), [&](std::optional<base::WallTime>) { due = true; })
          .Recv(alive->C(),
                [&](std::optional<base::WallTime>) {
                  if (progressNotification_) progressNotification_->TrySend(std::monostate{});
                })
          .Recv(*announced_, [](std::optional<std::monostate>) {})
          .Done(ctx, [&] { ended = true; })
          .Wait();
    }
    timer->Stop();
    alive->Stop();
    if (ended) return Deferral::kCancelled;
    if (clock_.Monotonic() >= applyBy) {
      log::Warn().Msgf("manifest version {} was deferred for {}, the longest allowed: applying it now", version,
                       base::FormatDuration(deferral_.max));
      if (recorder_) recorder_->UpdateDeferralEnded(version, true);
      return Deferral::kApply;
    }
  }
}

// --- the plan file ---------------------------------------------------------------

std::string Manifest::planText(std::string_view state, uint64_t version, std::string_view plan,
                               std::string_view error) const {
  nlohmann::ordered_json doc;
  doc["state"] = state;
  doc["version"] = version;
  doc["current_version"] = currentVersion_.load();
  doc["error"] = error.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(error);
  // The plan's text goes in as it is: parsed into a value it would take
  // several times its size, once more for every state written.
  std::string text = doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  text.pop_back();
  text += ",\"plan\":";
  text += plan.starts_with('{') ? plan : std::string_view("null");
  text += '}';
  return text;
}

void Manifest::writePlanLocked(const std::string& text) {
  if (Error err = metrics::WriteAgentDocument(planFile_, text, clock_.Now())) {
    log::Debug().Err(err).Msg("cannot write the plan file");
  }
}

void Manifest::writePlan(uint64_t token, std::string_view state, uint64_t version, std::string_view plan,
                         std::string_view error) {
  if (planFile_.empty()) return;
  const std::string text = planText(state, version, plan, error);
  // Under the claim's lock: an update the watchdog gave up on (its claim
  // gone) leaves the file to the updates after it, which may have written
  // their own plan meanwhile.
  base::MutexLock lock(claimMu_);
  if (token == 0 || token != claimToken_) return;
  planShown_ = state == "pending" || state == "unplannable" ? token : 0;
  writePlanLocked(text);
}

// --- the update ------------------------------------------------------------------

namespace {

// Steps that run when the update ends, however it ends, the later-registered
// first.
class ExitSteps {
 public:
  ~ExitSteps() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void Register(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace

void Manifest::VersionUpdate(const base::ContextPtr& ctx, uint64_t version) {
  versionUpdate(ctx, version, currentToken(), false);
}

void Manifest::ReapplyCurrentVersion(const base::ContextPtr& ctx) { reapplyCurrentVersion(ctx, currentToken()); }

void Manifest::reapplyCurrentVersion(const base::ContextPtr& ctx, uint64_t token) {
  artifactManager_->SanitizeReapply();
  versionUpdate(ctx, currentVersion_.load(), token, true);
}

bool Manifest::recordApplied(uint64_t token, uint64_t version) {
  // Under the claim's lock: the watchdog cannot give up on the update
  // between the check and the record.
  base::MutexLock lock(claimMu_);
  if (token == 0 || token != claimToken_) return false;
  artifactManager_->Sanitize();
  currentVersion_.store(version);
  return true;
}

void Manifest::recoverAfterFailure(const base::ContextPtr& taskCtx) {
  if (taskCtx->Ended() && deleting_.load()) {
    // The node is being deleted: its removal works from what is installed,
    // which the reset would forget.
    log::Warn().Msg("update cancelled for the node's deletion, keeping the installed state for its removal");
    return;
  }
  resetForRecovery();
}

void Manifest::versionUpdate(const base::ContextPtr& ctx, uint64_t version, uint64_t token, bool reapply) {
  // The version this update applies; the commit log or the full manifest
  // may replace it with the version it names.
  uint64_t v = version;
  auto [taskCtx, cancelTask] = base::WithCancel(ctx);
  // Reports how the update ended; an update whose context ended counts
  // as cancelled whatever step noticed it.
  if (recorder_) recorder_->UpdateStarted(v, reapply);
  auto failed = [&, c = taskCtx](metrics::FailureReason reason) {
    if (recorder_) recorder_->UpdateFailed(v, c->Ended() ? metrics::FailureReason::kCancelled : reason);
  };
  auto phase = [&](metrics::Phase p) {
    if (recorder_) recorder_->UpdatePhase(p, v);
  };
  UpdateLock lock(lockFilePath_);
  artifactManager_->SetProgressNotificationChannel(progressNotification_);
  // True once the watchdog has given up on this update and freed its claim:
  // from then on the update touches neither the target, the node nor the
  // coordinator's state (a newer update may own them), it only ends.
  bool dropped = false;
  auto givenUp = [&] {
    if (dropped) return true;
    if (holdsClaim(token)) return false;
    dropped = true;
    log::Warn().Msgf("manifest version {} was given up by the watchdog: dropping its update", v);
    return true;
  };

  // The plan of the version at the deferral point, shown to the operator
  // until the apply ends; an update that ends otherwise marks it dropped.
  // Declared before the exit steps, which use it.
  std::string plan;
  bool planPending = false;
  auto endPlan = [&](std::string_view state, std::string_view error) {
    if (!planPending) return;
    planPending = false;
    writePlan(token, state, v, plan, error);
  };

  ExitSteps exits;
  exits.Register([&, cancel = cancelTask] {
    log::Info().Msgf("Cleaning up after manifest version {} processing", v);
    // The lock goes before the marker: once the marker is clear the push
    // loop may start the next update at once, and that update must not find
    // the lock still held by this one and drop its version.
    if (lock.locked()) {
      if (Error err = lock.Unlock()) log::Warn().Err(err).Msg("failed to unlock manifest lock");
    }
    releaseMarker(token);
    cancel();
  });
  // Runs before the step above, once the artifact manager is done: the
  // decoded documents, records and buffers of this update were freed into
  // the allocator, which would keep most of them (holes below the heap's
  // top are never trimmed by themselves).
  exits.Register([this] { releaseMemory_(); });

  base::Result<bool> taken = lock.TryLock();
  if (!taken) {
    log::Warn().Err(taken.error()).Msgf("failed to acquire lock for manifest version {}", v);
    failed(metrics::FailureReason::kLockError);
    return;
  }
  if (!*taken) {
    log::Info().Msgf("cannot handle new manifest version {}: system update in progress", v);
    failed(metrics::FailureReason::kLocked);
    return;
  }

  if (Error err = artifactManager_->StopWatcher()) {
    log::Info().Msgf("cannot stop watcher to handle new manifest version {}: {}", v, err.message());
    failed(metrics::FailureReason::kWatcher);
    return;
  }
  exits.Register([&, c = taskCtx] {
    if (givenUp()) return;
    if (c->Ended()) {
      log::Warn().Msg("context cancelled, will not start watcher");
      return;
    }
    if (currentVersion_.load() == 0) {
      // A failed update forgot the installed state: there is nothing the
      // watcher could compare the files with until a version is applied.
      log::Debug().Msg("watcher stays stopped until a manifest version is applied");
      return;
    }
    if (Error err = artifactManager_->StartWatcher()) {
      log::Info().Msgf("cannot start watcher after manifest apply: {}", err.message());
    }
  });

  // From the document to the deferral point; a newer version announced
  // while this one is deferred replaces it and starts here again (what is
  // already in the stage is not downloaded twice).
  bool fullManifest = false;
  std::optional<base::MonoTime> firstAsk;
  exits.Register([&] { endPlan("dropped", ""); });
  auto logApplyError = [&](const Error& err) {
    if (fullManifest) {
      log::Error().Err(err).Msgf("An error has occurred when trying to apply full manifest version {}!", v);
    } else {
      log::Error().Err(err).Msgf("An error has occurred when trying to apply manifest commit log version {}!", v);
    }
  };
  for (;;) {
    // Choose the document.
    phase(metrics::Phase::kManifest);
    // The commit log is used only when it named the version it leads to;
    // every other outcome takes the full manifest.
    bool commitLogUsed = false;
    bool commitLogTried = false;
    if (commitLogEnabled_ && reapply) {
      // The commit log since the current version is empty by definition: a
      // re-application takes the current version's full manifest.
      log::Info().Msgf("reapplying manifest version {} from its full manifest", v);
    } else if (commitLogEnabled_) {
      const uint64_t current = currentVersion_.load();
      if (current == 0 || requestFullManifest_.load()) {
        if (requestFullManifest_.load()) {
          log::Info().Msgf("requestFullManifest flag is set, skipping commit log and using full manifest for version {}",
                           v);
        } else {
          log::Info().Msgf("current version is 0 (initial state), using full manifest for version {}", v);
        }
      } else {
        CommitLogFetch fetched = documents_.fetchManifestCommitLog(taskCtx, current, v);
        commitLogTried = true;
        if (givenUp()) {
          failed(metrics::FailureReason::kCancelled);
          return;
        }
        if (fetched.err) {
          log::Error().Err(fetched.err).Msgf(
              "An error has occurred when trying to apply manifest commit log from version {} to {}!", current, v);
          requestFullManifest_.store(true);
          sleepBackoffTime(taskCtx);
        } else if (fetched.alreadyApplied) {
          log::Info().Msgf("manifest version {} already applied, no updates to process", current);
          backoffTime_.store(0);
          if (recorder_) recorder_->UpdateSucceeded(current);
          return;
        } else if (fetched.received > 0 && fetched.lastVersion != 0) {
          v = fetched.lastVersion;
          commitLogUsed = true;
          log::Info().Msgf("applying manifest commit log version {}", v);
        } else {
          log::Warn().Msgf("commit log is empty for version {}, switching to full manifest for version {}", current, v);
        }
      }
    }
    fullManifest = !commitLogUsed || requestFullManifest_.load();

    if (givenUp()) {
      failed(metrics::FailureReason::kCancelled);
      return;
    }
    if (fullManifest) {
      // A commit log that failed part way may have built some of the target
      // from the current version: the full manifest starts from an empty one.
      if (commitLogTried) artifactManager_->SanitizeFetchArtifactsFailed();
      log::Info().Msgf("applying full manifest version {}", v);
      base::Result<uint64_t> named = documents_.fetchManifest(taskCtx, v);
      if (givenUp()) {
        failed(metrics::FailureReason::kCancelled);
        return;
      }
      if (!named) {
        log::Error().Err(named.error()).Msgf("An error has occurred when trying to fetch full manifest version {}!", v);
        failed(metrics::FailureReason::kManifest);
        recoverAfterFailure(taskCtx);
        sleepBackoffTime(taskCtx);
        return;
      }
      v = *named;
      log::Info().Msgf("full manifest version {} fetched", v);
    }

    phase(metrics::Phase::kDownload);
    Error fetchErr = artifactManager_->FetchArtifacts(taskCtx, v);
    if (givenUp()) {
      failed(metrics::FailureReason::kCancelled);
      return;
    }
    if (Error err = std::move(fetchErr)) {
      logApplyError(err);
      failed(metrics::FailureReason::kDownload);
      recoverAfterFailure(taskCtx);
      sleepBackoffTime(taskCtx);
      return;
    }

    // What the apply will do, worked out once the target is in the stage
    // and before anything is removed or installed, whether or not the
    // operator's command is asked.
    if (base::Result<std::string> planned = artifactManager_->PlanResources(taskCtx, v); !planned) {
      plan.clear();
      planPending = true;
      writePlan(token, "unplannable", v, plan, planned.error().message());
    } else if (!planned->empty()) {
      plan = std::move(*planned);
      planPending = true;
      writePlan(token, "pending", v, plan, "");
    }

    if (deferral_.command.empty()) break;
    uint64_t newer = 0;
    const Deferral outcome = awaitApproval(taskCtx, v, firstAsk, newer);
    if (outcome == Deferral::kApply) break;
    if (givenUp()) {
      failed(metrics::FailureReason::kCancelled);
      return;
    }
    // Nothing was removed or installed: the node keeps its version, and the
    // deferred target is dropped (its files stay in the stage).
    artifactManager_->SanitizeFetchArtifactsFailed();
    endPlan("dropped", "");
    if (outcome == Deferral::kCancelled) {
      log::Info().Msgf("deferral of manifest version {} ended: the update was cancelled", v);
      failed(metrics::FailureReason::kCancelled);
      return;
    }
    log::Info().Msgf("deferred manifest version {} replaced by the newer version {}", v, newer);
    if (!retargetClaim(token, newer)) {
      (void)givenUp();
      failed(metrics::FailureReason::kCancelled);
      return;
    }
    v = newer;
  }


  phase(metrics::Phase::kApply);
  Error applyErr = artifactManager_->ApplyResources(taskCtx, v);
  if (givenUp()) {
    failed(metrics::FailureReason::kCancelled);
    return;
  }
  if (Error err = std::move(applyErr)) {
    endPlan("failed", err.message());
    logApplyError(err);
    failed(metrics::FailureReason::kApply);
    if (taskCtx->Ended()) {
      log::Warn().Msg("context cancelled, performing recovery reset");
      recoverAfterFailure(taskCtx);
      return;
    }
    resetForRecovery();
    sleepBackoffTime(taskCtx);
    return;
  }

  if (!recordApplied(token, v)) {
    (void)givenUp();
    failed(metrics::FailureReason::kCancelled);
    return;
  }
  endPlan("applied", "");
  if (commitLogEnabled_) {
    // With the context the task was given: the feedback still goes out when
    // only this update's own context has ended.
    // The reply is not read: a bound keeps a runaway one from filling memory.
    StringSink reply(maxReplyBytes_, "sync feedback reply");
    if (Error err = conn_->SendManifestSyncFeedback(ctx, v, reply)) {
      log::Warn().Err(err).Msgf("failed to send manifest sync feedback for version {}", v);
    }
  }
  if (fullManifest) {
    log::Info().Msgf("apply full manifest {} finished", v);
  } else {
    log::Info().Msgf("apply manifest commit log {} finished", v);
  }
  requestFullManifest_.store(false);
  backoffTime_.store(0);
  log::Info().Msgf("manifest version {} processing completed successfully", v);
  if (recorder_) recorder_->UpdateSucceeded(v);
}

}  // namespace varnok::manifest
