// The fetch pipeline: FetchArtifacts and its steps.
//
// Tasks of one call: W workers (more may be added by the progressive
// scaler), one producer that feeds the first round of IDs into the dispatch
// queue, and one retry task that hands failed IDs back after their pause.
// The call's own thread collects the outcomes. All of them run on the run's
// task group, under its context, which is cancelled on every exit; the call
// then joins every task it started, so nothing of the download outlives it
// (workers that the scaler asks for afterwards are not started). A task
// that cannot be started at the beginning fails the download with that
// error (the update is retried as any failed one); a worker that the scaler
// adds later and that cannot be started leaves the workers as they are.
//
// Retries: instead of one sleeping task per failure (a bad connection with
// many thousands of artifacts would mean as many threads), the retry task
// keeps the pending IDs ordered by due time and waits on one clock timer
// for the earliest. The pauses are the same.

#include "download/fetch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <string>

#include "artifactmanager/artifactmanager.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/select.h"
#include "base/task.h"
#include "common/files.h"
#include "download/retry_policy.h"
#include "records/decode_record.h"
#include "stage/layout.h"
#include "stage/sha256.h"

namespace varnok::artifactmanager {

using base::Error;
using base::Errorf;

std::string getErrorType(const Error& err) {
  if (!err) return "";
  const base::ErrorKind kind = base::KindOf(err);
  if (kind == base::ErrorKind::kCancelled) return "context_canceled";
  return std::string(base::ErrorKindName(kind));
}

WorkerPlan planWorkers(const config::ScalingConfig& cfg, int n, bool firstManifest, double healthReduction,
                       std::string_view healthStatus, const ProgressiveScalerConfig& progressive) {
  const WorkerPlan plan = PlanWorkers({.artifacts = n,
                                       .scaling = cfg,
                                       .healthReduction = healthReduction,
                                       .progressive = progressive.Enabled,
                                       .initialPercentage = progressive.InitialPercentage});
  switch (plan.volume) {
    case WorkerVolume::kScalingDisabled:
      log::Info().Msgf("Dynamic scaling disabled, using minimum {} workers", plan.workers);
      break;
    case WorkerVolume::kSmall:
      log::Info().Msgf("Small volume: {} artifacts, using minimum {} workers", n, plan.workers);
      break;
    case WorkerVolume::kExtreme:
      log::Info().Msgf("EXTREME VOLUME: {} artifacts, using {} workers (adaptive scaling)", n, plan.target);
      break;
    case WorkerVolume::kNormal:
      if (healthReduction > 0) {
        log::Warn()
            .Int("original_workers", plan.target)
            .Int("adjusted_workers", plan.workers)
            .Float("health_reduction", healthReduction)
            .Str("health_status", healthStatus)
            .Msg("Reducing workers due to connection health");
      }
      log::Info().Msgf("Normal volume ({} manifest): {} artifacts, using {} workers",
                       firstManifest ? "first" : "incremental", n, plan.workers);
      break;
  }
  return plan;
}

int ArtifactManager::calculateOptimalWorkers(int artifactCount, bool firstManifest) {
  const config::ScalingConfig cfg = config_ ? config_->Scaling : config::ScalingConfig{};
  double reduction = healthMonitor->GetRecommendedWorkerReduction();
  std::string status;
  if (reduction > 0) {
    auto m = healthMonitor->GetMetrics();
    if (auto it = m.find("status"); it != m.end()) {
      if (auto* s = std::get_if<std::string>(&it->second)) status = *s;
    }
  }
  const WorkerPlan plan =
      planWorkers(cfg, artifactCount, firstManifest, reduction, status, progressiveScaler->config());
  if (plan.volume == WorkerVolume::kExtreme) progressiveScaler->Begin(plan.target, plan.workers);
  return plan.workers;
}

std::unordered_map<uint64_t, int> ArtifactManager::createDownloadList() {
  log::Debug().Msgf("creating download list from {} target artifacts", state_.targetSize());
  // Stage files found valid here are not read again when the records are
  // decoded for the apply (decodeArtifacts), unless they change meanwhile.
  verifiedStage.StartCollecting();
  std::unordered_map<uint64_t, int> list;
  state_.classifyTarget([&](uint64_t id, const ArtifactMeta& meta, const ArtifactMeta* cur) {
    updateTask().Assume();  // called by classifyTarget, on this task
    if (cur) {
      if (!cur->wasModified() && !cur->wasRemoved() && cur->signature() == meta.signature()) {
        return TargetChange::unchanged;
      }
      // A new signature whose files are already valid in the stage (a
      // deferred version that a newer one replaced downloaded them) is not
      // fetched again. A drift keeps its signature: that one is.
      if (cur->signature() != meta.signature() && decodeArtifact(id, std::string(meta.signature()))) {
        return TargetChange::changed;
      }
      list.emplace(id, kFetchAttempts);
      return TargetChange::changed;
    }
    if (decodeArtifact(id, std::string(meta.signature()))) return TargetChange::reused;
    list.emplace(id, kFetchAttempts);
    return TargetChange::fresh;
  });
  verifiedStage.StopCollecting();
  return list;
}

Error ArtifactManager::createArtifactDirs() {
  for (std::string_view sub : {kContentsDir, kArtifactsDir}) {
    if (Error err = common::CreateDir(*fileSystem, stageDir(stageDirBase, sub))) {
      return Errorf("could not create file or directory {}/{} - ({})", stageDirBase, sub, err);
    }
  }
  return {};
}

namespace {

// Runs `fn` when the scope ends.
template <typename F>
struct Defer {
  F fn;
  ~Defer() { fn(); }
};
template <typename F>
Defer(F) -> Defer<F>;

// A stage file as a download sink. The record's sink also keeps its bytes
// (a record is a small JSON object; past kKeptRecordBytes it is not kept),
// the content's hashes them as they pass, so that the pair is verified when
// the download ends without reading either file again. With a byte-rate
// cap, each chunk is paid for as it arrives and the stream reads on once the
// cap allows (the session client's per-chunk time limit does not run
// meanwhile).
class StageSink final : public Sink {
 public:
  enum class Keep { kBytes, kDigest };
  StageSink(common::File& file, Keep keep, ByteRateLimiter* cap, base::ContextPtr ctx)
      : file_(file), keep_(keep), cap_(cap), ctx_(std::move(ctx)) {}
  Error Write(std::string_view bytes) override {
    written_ += bytes.size();
    if (keep_ == Keep::kDigest) {
      digest_.Update(bytes.data(), bytes.size());
    } else if (written_ <= kKeptRecordBytes) {
      bytes_.append(bytes);
    }
    if (Error err = file_.Write(bytes)) return err;
    return cap_ ? cap_->Take(ctx_, bytes.size()) : Error();
  }
  uint64_t written() const { return written_; }
  // The record's bytes, when all of them were kept.
  std::optional<std::string_view> bytes() const {
    if (written_ > kKeptRecordBytes) return std::nullopt;
    return std::string_view(bytes_);
  }
  base::Result<Sha256Digest> digest() { return digest_.Final(); }

 private:
  static constexpr uint64_t kKeptRecordBytes = 1 << 20;
  common::File& file_;
  Keep keep_;
  ByteRateLimiter* const cap_;
  const base::ContextPtr ctx_;
  uint64_t written_ = 0;
  std::string bytes_;
  Sha256Stream digest_;
};

// Whether the content that `content` received is what the record that
// `record` received names: the same check as the apply's decoding, on the
// bytes as they came. A record that cannot be read is left to that
// decoding, which reports it.
Error verifyDownload(uint64_t id, const StageSink& record, StageSink& content) {
  std::optional<std::string_view> text = record.bytes();
  if (!text) return {};
  auto decoded = decodeArtifactRecord(*text);
  if (!decoded) return {};
  auto digest = content.digest();
  if (!digest) return Errorf("cannot calculate hash: artifact {} content", id);
  const std::string hex = hexDigest(*digest);
  if (hex == decoded->contentHash) return {};
  return Errorf("artifact {}: invalid hash | contentHash: {} | a.CH: {}", id, hex, decoded->contentHash);
}

// A stage file could not be written for lack of space.
bool stageFull(const Error& err) { return err.Errno() == ENOSPC || err.Errno() == EDQUOT; }


struct ArtifactReadyNotification {
  uint64_t ID = 0;
  Error err;
};

}  // namespace

Error ArtifactManager::fetchSingleArtifact(const base::ContextPtr& ctx, const TargetReader& target, uint64_t id) {
  std::optional<std::string> found = target.signature(id);
  if (!found) {
    log::Error().Msgf("artifact ID {} not found in target version artifacts, will retry", id);
    return Error(base::ErrorKind::kLocal, fmt::format("artifact ID {} not found in target version artifacts", id));
  }
  std::string signature = std::move(*found);
  if (Error err = CheckSignature(id, signature)) return err;

  auto record = common::CreateFile(*fileSystem, stageFile(stageDirBase, kArtifactsDir, id, signature), 0640, "", "");
  if (!record) {
    log::Debug().Err(record.error()).Msgf("cannot save artifact {} to file", id);
    return record.error();
  }
  Defer closeRecord{[&] {
    if (Error err = record->Close()) log::Error().Err(err).Msg("Error closing artifact file");
  }};

  healthMonitor->RecordStreamStart();
  const base::MonoTime start = clock_.Monotonic();
  // Only the peer's failures tell about the connection: a stream we ended
  // ourselves, or one that failed on this host, is only closed.
  auto streamFailed = [&](const Error& err) {
    if (base::IsPeerFailure(err)) {
      healthMonitor->RecordStreamEnd(clock_.Monotonic() - start, false);
    } else {
      healthMonitor->RecordStreamClosed();
    }
  };

  // A download that fails leaves no partial stage file behind: it would
  // only hold space (on a full disk, the space the next attempt needs).
  auto discard = [&](const common::File& file) { (void)fileSystem->Unlink(file.path()); };

  StageSink recordSink(*record, StageSink::Keep::kBytes, byteRateLimiter.get(), ctx);
  if (Error err = conn->FetchArtifact(ctx, id, recordSink)) {
    log::Warn().Err(err).Msgf("Error fetching artifact {}", id);
    streamFailed(err);
    discard(*record);
    return err;
  }

  // Both files are complete only once they are closed (a close may report
  // a write that failed).
  if (Error err = record->Close()) {
    log::Error().Err(err).Msg("Error closing artifact file");
    streamFailed(err);
    discard(*record);
    return err;
  }
  auto content = common::CreateFile(*fileSystem, stageFile(stageDirBase, kContentsDir, id, signature), 0640, "", "");
  if (!content) {
    log::Debug().Err(content.error()).Msgf("cannot save artifact {} content to file", id);
    streamFailed(content.error());
    discard(*record);
    return content.error();
  }
  // Declared after closeRecord: the content file is closed first.
  Defer closeContent{[&] {
    if (Error err = content->Close()) log::Error().Err(err).Msg("Error closing content file");
  }};

  StageSink contentSink(*content, StageSink::Keep::kDigest, byteRateLimiter.get(), ctx);
  if (Error err = conn->FetchArtifactContent(ctx, id, contentSink)) {
    log::Warn().Err(err).Msgf("error fetching artifact {} content", id);
    streamFailed(err);
    discard(*content);
    discard(*record);
    return err;
  }
  if (Error err = content->Close()) {
    log::Error().Err(err).Msg("Error closing content file");
    streamFailed(err);
    discard(*content);
    discard(*record);
    return err;
  }
  // A stream that ends with OK after part of the bytes (a control plane or
  // a proxy cut short) leaves a stage file that looks complete. Verified
  // here, it is one more failed attempt of this artifact, retried like a
  // cut stream, instead of an update that fails as a whole when the records
  // are decoded for the apply.
  if (Error err = verifyDownload(id, recordSink, contentSink)) {
    log::Warn().Err(err).Msgf("artifact {} does not match its record after its download", id);
    streamFailed(err);  // the peer's bytes: counts against it
    discard(*content);
    discard(*record);
    return err;
  }
  healthMonitor->RecordStreamEnd(clock_.Monotonic() - start, true);
  if (recorder) recorder->ArtifactFetched(recordSink.written() + contentSink.written());
  return {};
}

// The shared state of one FetchArtifacts call. Held by shared pointer
// because the progressive scaler's callbacks may outlive the call.
struct ArtifactManager::FetchRun {
  FetchRun(const base::ContextPtr& parent, base::ThreadStarter starter, TargetReader reader)
      : tasks(parent, std::move(starter)), ctx(tasks.Context()), target(reader) {}

  // Every task of the run; cancelling it ends the run and refuses new tasks.
  base::TaskGroup tasks;
  const base::ContextPtr ctx;
  // All a worker reads of the version state.
  const TargetReader target;
  base::Chan<uint64_t> dispatch{0};
  base::Chan<ArtifactReadyNotification> ready{0};
  std::atomic<int64_t> downloaded{0};

  // Retries waiting for their pause, by due time.
  base::Mutex retryMu;
  std::multimap<base::MonoTime, uint64_t> retries VARNOK_GUARDED_BY(retryMu);
  base::Chan<std::monostate> retryWake{1};

  base::Mutex mu;
  int workers VARNOK_GUARDED_BY(mu) = 0;

  // Ends the run: no more tasks start; waits for those that did.
  void cancelAndJoin() {
    tasks.Cancel();
    tasks.Join();
  }
};

void ArtifactManager::fetcher(const std::shared_ptr<FetchRun>& run) {
  for (;;) {
    std::optional<uint64_t> id = run->dispatch.Recv(run->ctx);
    if (!id) return;
    // A run that ends during the pause is seen by the rate limiter's wait
    // below, which reports this artifact as failed.
    if (healthMonitor->GetHealthStatus() != HealthStatus::kHealthy) {
      (void)base::Sleep(run->ctx, clock_, kUnhealthyConnectionPause);
    }

    ArtifactReadyNotification note{*id, {}};
    // Outcomes are told to the pacing components by their kind: our own
    // cancellation (the run ending) and this host's failures say nothing
    // about the control plane, and must neither slow the rate nor count
    // against the connection's health (the breaker decides the same way).
    if (Error err = adaptiveRateLimiter->Wait(run->ctx)) {
      if (base::IsPeerFailure(err)) adaptiveRateLimiter->RecordResult(false, base::Duration(0));
      note.err = err;
    } else {
      // Under a byte-rate cap, only so many downloads stream at once; the
      // wait for a place is neither the request's time nor a failure.
      std::optional<ByteRateLimiter::Admission> admitted;
      if (byteRateLimiter) {
        auto place = byteRateLimiter->Admit(run->ctx);
        if (!place) return;  // the run ended
        admitted.emplace(std::move(*place));
      }
      const base::MonoTime start = clock_.Monotonic();
      note.err = circuitBreaker->Execute(
          run->ctx, [this, &run, i = *id](const base::ContextPtr& c) { return fetchSingleArtifact(c, run->target, i); });
      const base::Duration d = clock_.Monotonic() - start;
      // The open breaker's refusal never reached the peer either.
      if (!note.err || (base::IsPeerFailure(note.err) && !base::Is(note.err, kCircuitOpen))) {
        adaptiveRateLimiter->RecordResult(!note.err, d);
        healthMonitor->RecordRequest(!note.err, d, getErrorType(note.err));
      }
      if (!note.err && progressNotification) progressNotification->TrySend(std::monostate{});
    }
    if (!run->ready.Send(run->ctx, std::move(note))) return;
  }
}

void ArtifactManager::retrier(const std::shared_ptr<FetchRun>& run) {
  for (;;) {
    std::optional<uint64_t> due;
    std::optional<base::Duration> wait;
    {
      base::MutexLock lock(run->retryMu);
      if (!run->retries.empty()) {
        auto first = run->retries.begin();
        base::MonoTime now = clock_.Monotonic();
        if (first->first <= now) {
          due = first->second;
          run->retries.erase(first);
        } else {
          wait = first->first - now;
        }
      }
    }
    if (due) {
      if (!run->dispatch.Send(run->ctx, *due)) return;
      continue;
    }
    bool stop = false;
    std::unique_ptr<base::Timer> timer;
    base::Select sel;
    sel.Recv(run->retryWake, [](std::optional<std::monostate>) {}).Done(run->ctx, [&] { stop = true; });
    if (wait) {
      timer = clock_.NewTimer(*wait);
      sel.Recv(timer->C(), [](std::optional<base::WallTime>) {});
    }
    sel.Wait();
    if (timer) timer->Stop();
    if (stop) return;
  }
}

Error ArtifactManager::FetchArtifacts(const base::ContextPtr& ctx, uint64_t version) {
  auto run = std::make_shared<FetchRun>(ctx, threadStarter_, state_.reader());
  Defer finish{[&] { run->cancelAndJoin(); }};
  auto cannotStart = [](const Error& err) { return Errorf("artifacts download failed: {}", err); };

  state_.setTargetVersion(version);
  const uint64_t current = state_.currentVersion();
  log::Info().Msgf("evaluating differences in artifacts between manifests versions {} and {}", current, version);

  std::unordered_map<uint64_t, int> downloads = createDownloadList();
  if (recorder) recorder->DownloadPlanned(static_cast<int64_t>(downloads.size()), state_.reusedFromDiskCount());
  state_.markRemovedFromTarget();
  if (downloads.empty()) {
    log::Info().Msg("no artifacts downloads needed");
    return {};
  }

  const int total = static_cast<int>(downloads.size());
  log::Info().Msgf("initializing workers to fetch manifest version {} artifacts", version);
  log::Info().Msgf("need to fetch {} artifacts", total);
  if (Error err = createArtifactDirs()) return err;
  // The pacing components' own tasks; a start that failed before is tried
  // again here.
  if (Error err = Start()) return cannotStart(err);

  const int initial = calculateOptimalWorkers(total, current == 0);
  {
    base::MutexLock lock(run->mu);
    for (int i = 0; i < initial; ++i) {
      if (Error err = run->tasks.Spawn([this, run] { fetcher(run); })) return cannotStart(err);
      ++run->workers;
    }
    if (Error err = run->tasks.Spawn([this, run] { retrier(run); })) return cannotStart(err);
  }

  const int scalerCurrent = progressiveScaler->GetCurrentWorkers();
  const int scalerTarget = progressiveScaler->GetTargetWorkers();
  bool counting = false;
  if (scalerCurrent < scalerTarget) {
    counting = true;
    progressiveScaler->SetProgressCallback([run] { return run->downloaded.load(); });
    Error err = progressiveScaler->StartProgressiveScaling([this, run](int n) {
      base::MutexLock lock(run->mu);
      if (run->ctx->Ended() || run->workers >= n) return;
      log::Info()
          .Int("current_workers", run->workers)
          .Int("new_workers", n)
          .Int("workers_to_add", n - run->workers)
          .Msg("Progressive scaling: adding workers");
      for (int i = run->workers; i < n; ++i) {
        if (Error spawnErr = run->tasks.Spawn([this, run] { fetcher(run); })) {
          if (!run->ctx->Ended()) log::Warn().Err(spawnErr).Int("workers", run->workers).Msg("Progressive scaling: cannot add workers");
          return;
        }
        ++run->workers;
      }
    });
    if (err) log::Warn().Err(err).Int("workers", initial).Msg("Progressive scaling: cannot start, keeping the initial workers");
  }

  std::vector<uint64_t> order;
  order.reserve(downloads.size());
  for (const auto& [id, attempts] : downloads) {
    if (state_.inTarget(id)) {
      order.push_back(id);
    } else {
      log::Warn().Msgf("skipping artifact ID {} as it's not in target version artifacts", id);
    }
  }
  if (Error err = run->tasks.Spawn([run, order = std::move(order)] {
        for (uint64_t id : order) {
          if (!run->dispatch.Send(run->ctx, id)) return;
        }
      })) {
    return cannotStart(err);
  }
  log::Info().Msgf("downloading artifacts for manifest version {}", version);

  bool aborted = false;
  Error stageError;
  while (!downloads.empty() && !aborted) {
    base::Select()
        .Done(ctx, [&] { aborted = true; })
        .Recv(run->ready,
              [&](std::optional<ArtifactReadyNotification> note) {
                if (!note) return;
                auto entry = downloads.find(note->ID);
                if (entry == downloads.end()) {
                  log::Debug().Msgf("invalid notification of artifact download ready: undispatched ID {}", note->ID);
                  return;
                }
                if (note->err) {
                  if (recorder) recorder->FetchAttemptFailed();
                  int& remaining = entry->second;
                  if (stageFull(note->err)) {
                    // Retrying cannot help until space returns: the update
                    // fails now, naming the file and the cause, and the
                    // next announcement tries again.
                    log::Error().Err(note->err).Msgf(
                        "artifact id {} cannot be stored in the stage, aborting artifacts download", note->ID);
                    stageError = note->err;
                    aborted = true;
                    return;
                  }
                  if (remaining <= 1) {
                    log::Error().Err(note->err).Msgf(
                        "artifact id {} exceeded its retry threshold, aborting artifacts download. A new full "
                        "manifest should be requested.",
                        note->ID);
                    aborted = true;
                    return;
                  }
                  --remaining;
                  log::Error().Err(note->err).Msgf(
                      "an error has occurred when trying to fetch artifact id {}. will retry ({} retry(ies)) left).",
                      note->ID, remaining);
                  {
                    base::MutexLock lock(run->retryMu);
                    run->retries.emplace(clock_.Monotonic() + base::Seconds(retryPauseSeconds(remaining)), note->ID);
                  }
                  run->retryWake.TrySend(std::monostate{});
                  return;
                }
                downloads.erase(entry);
                const int done = total - static_cast<int>(downloads.size());
                if (counting) run->downloaded.store(done);
                if (done % 500 == 0) log::Info().Msgf("downloaded {} of {} artifacts", done, total);
              })
        .Wait();
  }

  run->tasks.Cancel();
  if (stageError) return Errorf("artifacts download failed: {}", stageError);
  if (!downloads.empty()) {
    std::string address = config_ ? config_->Endpoint.Address : config::EndpointConfig{}.Address;
    return Errorf("artifacts download failed. verify your internet connection to {}", address);
  }
  return {};
}

}  // namespace varnok::artifactmanager
