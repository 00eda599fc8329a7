// The drift watcher: between updates, checks every installed artifact file
// on a fixed period, with one status query through the manager's file
// system. A file that has disappeared, or whose modification time, change
// time, inode or size is no longer what the install step saw right after
// installing it, has drifted (a content rewrite with its modification time
// set back, and a mode or owner change, show in the change time):
// the watcher sets `wasRemoved` or `wasModified` on the artifact's meta
// record in the current version and hands one signal per drifting pass to
// the update coordinator, whose push loop re-applies the current version
// (the download then fetches exactly the marked artifacts again).
//
// Tasks: one manager while started; one task per check pass, started when
// the alarm fires; `numOfWorkers` worker tasks per pass, each checking its
// share of the installed files. The alarm is re-armed only once a pass has
// been reported, so passes never overlap. The manager hands a re-application
// request over on `requestManifestReapply` (capacity 0) and waits until the
// coordinator takes it.
//
// Ownership: the watcher belongs to its `ArtifactManager`, and sees of it
// only a `DriftView` (drift_view.h). Each pass checks the manager's
// published snapshot of the installed files (`installed()`,
// an immutable `std::shared_ptr<const ...>`), and sets the drift flags
// through `markDrift`, which takes the manager's lock and ignores a snapshot
// whose version has been replaced meanwhile. So a pass may overlap an apply
// without reading what the apply writes: no caller has to stop the watcher
// first for safety. The coordinator stops it around updates only so that a
// re-application request is not raised for a version being replaced.
//
// Threads: `StartWatcher` and `StopWatcher` are called by the coordinator's
// update task (and `StopWatcher` by the manager's `Stop`); they may be called
// from any thread, one call at a time per caller. `WatcherChannel` is safe
// from any thread. Destroying the watcher stops it, gives up a pending
// hand-over and joins every task.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "artifactmanager/artifactmanager.h"
#include "artifactmanager/drift_view.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"

namespace varnok::artifactmanager {

class Watcher {
 public:
  // `view` must outlive the watcher; `setup` gives the period, the worker
  // count and the two hand-off queues.
  Watcher(DriftView& view, base::Clock& clock, const WatcherSetup& setup);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts the manager task; the first pass follows one period later.
  // Starting a started watcher changes nothing. Fails only when the
  // manager's thread cannot be created.
  base::Error StartWatcher();
  // Cancels the watcher and, when a pass is running, waits until it has
  // ended (its findings are not reported; the flags it set stay). Fails
  // only when `ctx` (none: no limit) ends before the pass does; the
  // watcher is stopped then all the same, and the pass ends at its next
  // file.
  base::Error StopWatcher(const base::ContextPtr& ctx = nullptr);
  // The receiving side of the re-application requests. Never replaced.
  std::shared_ptr<SignalChan> WatcherChannel() const { return requestManifestReapply_; }

  // Observers, for diagnostics and tests.
  bool ManagerRunning() const { return managerRunning_.load(); }
  bool WorkersRunning() const { return workersRunning_.load(); }
  // The context of the latest start (null before the first): it ends when
  // that start is stopped.
  base::ContextPtr Context() const;

 private:
  struct Run;   // one start: context, cancel operation, alarm
  struct Pass;  // one check pass
  struct Counts {
    long modified = 0;
    long removed = 0;
  };

  void watcherManager();
  void dispatchWatcherWorkers(const std::shared_ptr<Pass>& p);
  void watcherWorker(long id, const base::ContextPtr& ctx, uint64_t generation,
                     const std::vector<const InstalledFile*>& share, Counts& out);
  // Announces the end of `p` to the manager and to a waiting stop.
  void finishPass(const std::shared_ptr<Pass>& p);

  DriftView& view_;
  base::Clock& clock_;
  base::ThreadStarter starter_;  // default: base::StartThread
  const base::Duration period_;
  const long numOfWorkers_;
  const std::shared_ptr<SignalChan> workersDone_;
  const std::shared_ptr<SignalChan> requestManifestReapply_;
  // Ends a hand-over that nobody takes when the watcher is destroyed.
  base::ContextPtr lifetime_;
  base::CancelFunc endLifetime_;

  // Written under mu_; read atomically by the observers.
  std::atomic<bool> workersRunning_{false};
  std::atomic<bool> managerRunning_{false};

  mutable base::Mutex mu_;
  std::shared_ptr<Run> run_ VARNOK_GUARDED_BY(mu_);  // the latest start
  std::shared_ptr<Pass> currentPass_ VARNOK_GUARDED_BY(mu_);
  long modifiedCount_ VARNOK_GUARDED_BY(mu_) = 0;
  long removedCount_ VARNOK_GUARDED_BY(mu_) = 0;
  // The manager's task: spawned and joined by Start callers under mu_ and by
  // the destructor.
  base::TaskGroup managerTask_{nullptr, starter_};
};

// The sizes of the shares a pass gives its workers: per := n / workers
// (truncated, at least 1); the first workers - 1 shares get per artifacts
// each while they last and the last share gets the rest. 12 artifacts and 5
// workers give 2, 2, 2, 2, 4; 3 and 5 give 1, 1, 1, 0, 0. Empty for
// workers <= 0.
std::vector<size_t> watcherShareSizes(size_t n, long workers);

}  // namespace varnok::artifactmanager
