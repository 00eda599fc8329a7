// The drift watcher (see watcher.h).
//
// Ordering, which every change here must keep:
//
// * A pass is registered (`currentPass_`, `workersRunning_`) by the manager
//   under `mu_`, after checking that its start's context is still live. A
//   stop cancels that context under the same lock. So either the stop sees
//   the pass and waits for it, or the pass is never started: no pass reads
//   the manager's maps once `StopWatcher` has returned.
//
// * The end of a pass is announced twice: to the manager on `workersDone`
//   (a hand-off that gives up when the pass's context ends, so a pass never
//   waits for a manager that is gone), and to a stopping caller through
//   `pass::ended`, a context that any number of waiters can select on
//   (together with their own context, so a stop can be given up). A stop
//   therefore sees the end whoever takes the hand-off.
//
// * Only the manager decides to exit, under `mu_`, and `StartWatcher` decides
//   under the same lock. A start that finds the manager still winding down
//   after a stop (typically handing a request over to the coordinator) gives
//   it a fresh start (`run_`) instead of reporting "already started" and then
//   watching the manager leave: the manager always works for the latest
//   start and leaves only when that start has been stopped.
//
// * Each start has its own context and alarm. The manager waits on the ones
//   of the start it read, and re-reads `run_` whenever it wakes, so a stale
//   alarm of an earlier start can never dispatch a pass.

#include "drift/watcher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/select.h"
#include "base/text.h"

namespace varnok::artifactmanager {

using base::Error;

struct Watcher::Run {
  base::ContextPtr ctx;
  base::CancelFunc cancelCtx;
  std::unique_ptr<base::Timer> alarm;
};

struct Watcher::Pass {
  explicit Pass(std::shared_ptr<Run> r_) : r(std::move(r_)) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ended = std::move(ctx);
    end = std::move(cancel);
  }
  std::shared_ptr<Run> r;  // the start the pass belongs to; its context bounds the pass
  size_t checked = 0;      // files in the snapshot; written before the end is announced
  // Ends when the pass has ended: any number of stopping callers wait on it.
  base::ContextPtr ended;
  base::CancelFunc end;
};

std::vector<size_t> watcherShareSizes(size_t n, long workers) {
  if (workers <= 0) return {};
  const size_t w = static_cast<size_t>(workers);
  std::vector<size_t> sizes(w, 0);
  const size_t per = std::max<size_t>(n / w, 1);
  size_t left = n;
  for (size_t i = 0; i + 1 < w && left > 0; ++i) {
    sizes[i] = std::min(per, left);
    left -= sizes[i];
  }
  sizes[w - 1] += left;
  return sizes;
}

Watcher::Watcher(DriftView& view, base::Clock& clock, const WatcherSetup& setup)
    : view_(view),
      clock_(clock),
      starter_(base::StartThread),
      period_(setup.period),
      // A negative count is treated as none: there is no sensible pass with
      // fewer than zero workers.
      numOfWorkers_(setup.numOfWorkers < 0 ? 0 : setup.numOfWorkers),
      workersDone_(setup.workersDone ? setup.workersDone : std::make_shared<SignalChan>(0)),
      requestManifestReapply_(setup.requestManifestReapply ? setup.requestManifestReapply
                                                           : std::make_shared<SignalChan>(0)) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  lifetime_ = std::move(ctx);
  endLifetime_ = std::move(cancel);
}

Watcher::~Watcher() {
  {
    base::MutexLock lock(mu_);
    if (run_) {
      run_->alarm->Stop();
      run_->cancelCtx();
    }
  }
  endLifetime_();
  // The manager joins the last pass before it leaves.
  managerTask_.Join();
}

base::ContextPtr Watcher::Context() const {
  base::MutexLock lock(mu_);
  return run_ ? run_->ctx : nullptr;
}

Error Watcher::StartWatcher() {
  log::Debug().Msg("watcher: starting");
  bool already = false;
  Error err;
  {
    base::MutexLock lock(mu_);
    if (managerRunning_.load() && run_ && !run_->ctx->Ended()) {
      already = true;
    } else {
      auto r = std::make_shared<Run>();
      auto [ctx, cancel] = base::WithCancel(base::Background());
      r->ctx = std::move(ctx);
      r->cancelCtx = std::move(cancel);
      r->alarm = clock_.NewTimer(period_);
      if (Error loadErr = view_.loadIgnoredPaths()) {
        log::Warn().Err(loadErr).Msg("watcher: failed to load ignored paths, continuing without path filtering");
      }
      if (managerRunning_.load()) {
        // The manager has not yet seen the stop of the previous start; it
        // carries on with this one.
        run_ = std::move(r);
      } else {
        // A manager that has left is past its last use of mu_.
        managerTask_.Join();
        std::shared_ptr<Run> previous = std::exchange(run_, r);
        managerRunning_.store(true);
        if (Error spawnErr = managerTask_.Spawn([this] { watcherManager(); })) {
          managerRunning_.store(false);
          r->alarm->Stop();
          r->cancelCtx();
          run_ = std::move(previous);
          err = base::Errorf("watcher: cannot start manager task: {}", spawnErr);
        }
      }
    }
  }
  if (err) return err;
  if (already) log::Info().Msg("watcher: already started, nothing to do");
  const double seconds = std::chrono::duration<double>(period_).count();
  log::Info().Msgf("watcher: started with period of {} seconds using {} workers", base::FormatFloat(seconds),
                   numOfWorkers_);
  return {};
}

Error Watcher::StopWatcher(const base::ContextPtr& ctx) {
  log::Debug().Msg("watcher: stopping");
  bool stopped = false;
  std::shared_ptr<Pass> running;
  {
    base::MutexLock lock(mu_);
    if (workersRunning_.load() || managerRunning_.load()) {
      stopped = true;
      run_->alarm->Stop();
      run_->cancelCtx();
      running = currentPass_;
    }
  }
  if (running) {
    // Workers notice the cancelled context at their next file. The wait
    // holds no lock: the pass takes mu_ to announce its end.
    bool gaveUp = false;
    base::Select select;
    select.Done(running->ended);
    if (ctx) select.Done(ctx, [&] { gaveUp = !running->ended->Ended(); });
    select.Wait();
    if (gaveUp) return base::Errorf("watcher: stop gave up waiting for the running check pass: {}", ctx->Err());
  }
  if (!stopped) log::Info().Msg("watcher: already stopped, nothing to do");
  log::Info().Msg("watcher: stopped");
  return {};
}

void Watcher::watcherManager() {
  base::TaskGroup passTask(nullptr, starter_);  // at most one pass at a time
  std::shared_ptr<Pass> lastPass;
  for (;;) {
    std::shared_ptr<Run> r;
    {
      base::MutexLock lock(mu_);
      r = run_;
    }
    if (r->ctx->Ended()) {
      // A stopped pass ends at its next artifact; join it before deciding,
      // so that no task of this watcher outlives the manager.
      passTask.Join();
      base::MutexLock lock(mu_);
      if (run_->ctx->Ended()) {
        managerRunning_.store(false);
        break;
      }
      continue;  // started again meanwhile
    }

    bool fired = false;
    bool passEnded = false;
    base::Select()
        .Done(r->ctx)
        .Recv(r->alarm->C(), [&](std::optional<base::WallTime> t) { fired = t.has_value(); })
        .Recv(*workersDone_, [&](std::optional<std::monostate> s) { passEnded = s.has_value(); })
        .Wait();

    if (fired) {
      if (Error err = view_.loadIgnoredPaths()) {
        log::Warn().Err(err).Msg("watcher: failed to reload ignored paths, continuing without path filtering");
      }
      // The previous pass has announced its end (or was cancelled): joining
      // it is quick.
      passTask.Join();
      std::shared_ptr<Pass> p;
      {
        base::MutexLock lock(mu_);
        if (r != run_ || r->ctx->Ended()) continue;  // stopped meanwhile: no pass
        p = std::make_shared<Pass>(r);
        currentPass_ = p;
        workersRunning_.store(true);
      }
      log::Info().Msg("watcher: dispatching workers");
      lastPass = p;
      if (Error spawnErr = passTask.Spawn([this, p] { dispatchWatcherWorkers(p); })) {
        log::Error().Err(spawnErr).Msg("watcher: cannot start check pass");
        {
          base::MutexLock lock(mu_);
          currentPass_.reset();
          workersRunning_.store(false);
          if (r == run_ && !r->ctx->Ended()) r->alarm->Reset(period_);
        }
        p->end();
      }
      continue;
    }

    if (passEnded) {
      log::Info().Msg("watcher: workers finished");
      // A cancelled pass reports nothing; the top of the loop decides
      // whether the manager leaves.
      if (!lastPass || lastPass->r->ctx->Ended()) continue;
      long drifted = 0, modified = 0, removed = 0;
      {
        base::MutexLock lock(mu_);
        modified = modifiedCount_;
        removed = removedCount_;
        drifted = modified + removed;
      }
      if (view_.driftPassRecorder()) view_.driftPassRecorder()->DriftPass(static_cast<int64_t>(lastPass->checked), modified, removed);
      log::Info().Msgf("watcher: checked {} artifacts, {} drifted from manifest.", lastPass->checked, drifted);
      if (drifted > 0) {
        log::Warn().Msg("watcher: artifacts drifted, requesting manifest reapplication");
        // Waits for the coordinator even across a stop: the request is
        // given up only when the watcher itself goes.
        requestManifestReapply_->Send(lifetime_, std::monostate{});
      }
      base::MutexLock lock(mu_);
      if (r == run_ && !r->ctx->Ended()) r->alarm->Reset(period_);
      continue;
    }
    // The context ended: the top of the loop decides.
  }
  log::Debug().Msg("watcher: manager exiting");
}

void Watcher::dispatchWatcherWorkers(const std::shared_ptr<Pass>& p) {
  const base::ContextPtr& ctx = p->r->ctx;
  // The installed files as last published: an apply that replaces the
  // version meanwhile publishes a new snapshot and leaves this one alone.
  const InstalledSnapshotPtr snap = view_.installed();
  const auto& files = snap->files;
  p->checked = files.size();
  if (numOfWorkers_ == 0) {
    log::Debug().Msg("watcher: skipping worker dispatch, zero workers");
    finishPass(p);
    return;
  }

  log::Debug().Msgf("watcher: will check {} artifacts", files.size());
  const std::vector<size_t> sizes = watcherShareSizes(files.size(), numOfWorkers_);
  std::vector<std::vector<const InstalledFile*>> shares(sizes.size());
  {
    size_t s = 0;
    for (size_t i = 0; i < sizes.size(); ++i) shares[i].reserve(sizes[i]);
    for (const auto& [id, f] : files) {
      while (shares[s].size() == sizes[s]) ++s;
      shares[s].push_back(&f);
    }
  }

  std::vector<Counts> results(shares.size());
  {
    base::TaskGroup workers(nullptr, starter_);
    for (size_t i = 0; i < shares.size(); ++i) {
      const long id = static_cast<long>(i) + 1;
      auto work = [this, id, &ctx, &shares, &results, &snap, i] {
        watcherWorker(id, ctx, snap->generation, shares[i], results[i]);
      };
      if (Error err = workers.Spawn(work)) {
        // No thread to spare: this share is checked on the pass's own task.
        work();
      }
    }
    log::Info().Msgf("watcher: dispatched {} workers", numOfWorkers_);
    workers.Join();
  }

  long modified = 0;
  long removed = 0;
  for (const Counts& c : results) {
    modified += c.modified;
    removed += c.removed;
  }
  {
    base::MutexLock lock(mu_);
    modifiedCount_ = modified;
    removedCount_ = removed;
  }
  finishPass(p);
}

void Watcher::finishPass(const std::shared_ptr<Pass>& p) {
  // Gives up when the pass was stopped: the manager may be gone.
  workersDone_->Send(p->r->ctx, std::monostate{});
  {
    base::MutexLock lock(mu_);
    if (currentPass_ == p) {
      currentPass_.reset();
      workersRunning_.store(false);
    }
  }
  p->end();
}

void Watcher::watcherWorker(long id, const base::ContextPtr& ctx, uint64_t generation,
                            const std::vector<const InstalledFile*>& share, Counts& out) {
  log::Debug().Msgf("starting worker with id {}", id);
  log::Debug().Msgf("worker {}: got {} artifacts to check", id, share.size());
  auto mark = [&](const Artifact& a, bool removed) {
    if (!view_.markDrift(generation, a.ID, removed)) {
      log::Error().Msgf("watcher: file {} with artifact {} not found in current version", a.FileName(), a.ID);
    }
  };

  for (const InstalledFile* f : share) {
    const Artifact& a = *f->record;
    if (ctx->Ended()) {
      log::Debug().Msgf("worker {} got preempted, context canceled", id);
      break;
    }
    const std::string path = a.FileName().str();
    if (view_.isPathIgnored(path)) continue;
    base::Result<struct stat> st = view_.files().Stat(path);
    if (!st) {
      if (st.error().Errno() == ENOENT) {
        log::Warn().Msgf("watcher: worker {} - file {} has been removed", id, a.FileName());
        mark(a, true);
        ++out.removed;
      } else {
        log::Error().Err(st.error()).Msgf("watcher: error for worker {}", id);
      }
      continue;
    }
    const base::WallTime mtime{std::chrono::duration_cast<base::WallTime::duration>(
        std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec))};
    // What the install step compares to skip a copy, compared here too: a
    // rewrite with its old modification time put back, or a mode or owner
    // change, moves the change time, which nobody can set back; a file
    // replaced by another has another inode. The re-application then
    // installs the file again, mode and owner included.
    if (mtime != f->installTime || (f->state.known() && installedStateOf(*st) != f->state)) {
      log::Warn().Msgf("watcher: worker {} - file {} has been modified", id, a.FileName());
      mark(a, false);
      ++out.modified;
    }
  }
}

// --- the manager's operations ------------------------------------------------

Watcher& ArtifactManager::driftWatcher() {
  std::call_once(driftWatcherOnce_, [this] { driftWatcher_ = std::make_shared<Watcher>(driftView(), clock_, watcher); });
  return *driftWatcher_;
}

Error ArtifactManager::StartWatcher() { return driftWatcher().StartWatcher(); }

Error ArtifactManager::StopWatcher(const base::ContextPtr& ctx) { return driftWatcher().StopWatcher(ctx); }

}  // namespace varnok::artifactmanager
