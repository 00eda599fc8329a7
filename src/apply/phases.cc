// The four phases (see phases.h).
#include "apply/phases.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "apply/apply.h"
#include "apply/install.h"
#include "apply/plan.h"
#include "apply/resources.h"
#include "artifactmanager/artifactmanager.h"
#include "base/log.h"
#include "common/files.h"
#include "execute/execute.h"
#include "records/path_set.h"
#include "stage/layout.h"

namespace varnok::artifactmanager {

using base::Error;

namespace {

const config::Config& configOf(const ArtifactManager& am) { return am.settings(); }

// The state of one run of the four phases.
class PhaseRun {
 public:
  PhaseRun(ArtifactManager& am, base::ContextPtr scripts, const ApplyPlan& plan, const AppliedStep& applied)
      : am_(am), vs_(am.state()), scripts_(std::move(scripts)), plan_(plan), applied_(applied) {
    exec_.services_log_file = am.servicesLog();
    exec_.termination_timeout = base::Seconds(configOf(am).ArtifactManager.ExecutableTerminationTimeoutSec);
    exec_.progress = am.progressChannel();
    exec_.clock = &am.clock();
    exec_.runner = &am.processRunner();
    exec_.waiters = &am.scriptWaiters();
  }

  ~PhaseRun() {
    if (!keptScripts_.empty()) (void)common::RemoveDir(am_.files(), keptScriptsDir());
  }

  Error Run() {
    if (Error err = scanTarget()) return err;
    if (Error err = preProcess()) return err;
    if (Error err = phase1()) return err;
    if (Error err = keepReusedScripts()) return err;
    if (Error err = phase2()) return err;
    if (Error err = removeMovedArtifacts()) return err;
    if (Error err = phase3()) return err;
    if (Error err = phase4()) return err;
    log::Info().Msg("All phases completed successfully. Manifest application is complete.");
    log::Info().Msgf("Number of artifacts installed: {}", installed_);
    log::Info().Msgf("Number of artifacts removed: {}", removed_);
    log::Info().Msgf("Number of scripts executed: {}", executed_);
    if (executed_ == 0 && executeActions_ > 0) {
      log::Warn().Msgf("Found {} actionExecute entries but no scripts were executed", executeActions_);
    }
    return {};
  }

 private:
  void signal() {
    if (am_.progressChannel()) am_.progressChannel()->TrySend(std::monostate{});
  }
  // Tells the listener of a file handled.
  void handled(StepAction what, uint64_t x, uint64_t a, const Artifact& record,
               InstallChange change = InstallChange::none) {
    if (applied_) applied_(ApplyStep{what, x, a, record.FileName().str(), change});
  }
  void countRemoved() {
    ++removed_;
    if (++total_ % kProgressEvery == 0) signal();
  }

  // One path may change hands within an apply: a resource that goes and
  // another that comes with a file at the same path (a resource recreated
  // with new IDs), or an artifact that moves. The paths this apply places
  // are never removed by it: the install replaces what was there.
  // Built when a removal first asks (most applies remove nothing).
  const PathSet& targetPaths() {
    if (!targetPathsBuilt_) {
      vs_.forEachTargetRecord([&](uint64_t, const Artifact* r) {
        if (r) targetPaths_.insertBorrowed(*r);
      });
      targetPathsBuilt_ = true;
    }
    return targetPaths_;
  }
  // Before anything is placed: the paths this apply may place that the
  // saved artifact list does not name already (those the last apply
  // installed for the same artifact are there), so that a crash part-way
  // leaves no file that nothing remembers. Failing to note them fails the
  // apply before it has changed anything.
  //
  // The artifacts that moved are the plan's.
  Error scanTarget() {
    std::vector<FilePath> fresh;
    const auto& applied = vs_.lastApplied().files;
    vs_.forEachTargetRecord([&](uint64_t a, const Artifact* r) {
      if (!r) return;
      auto before = applied.find(a);
      const Artifact* old = before != applied.end() ? before->second.record.get() : nullptr;
      if (old && old->FileName() == r->FileName()) return;
      if (vs_.listable(r->FileName())) fresh.push_back(r->FileName());
    }, /*updatedOnly=*/true);  // an unchanged artifact has the record, and the path, it had
    if (Error err = am_.saveApplyJournal(fresh)) {
      log::Error().Err(err).Msg("failed to note the files this apply places");
      return err;
    }
    return {};
  }

  // Whether a removal of `record` must leave its path to this apply.
  bool placedByThisApply(const Artifact& record, uint64_t x) {
    if (!targetPaths().contains(record.FileName())) return false;
    log::Info().Msgf("keeping [{}] of removed artifact {} (resource ID {}): this version installs that path",
                     record.FileName(), record.ID, x);
    return true;
  }

  std::string keptScriptsDir() const { return am_.stageDirectory() + "/kept-scripts"; }

  // A removed resource's uninstall script runs with its own content in
  // phase 3, after phase 2 has installed the files of this version. When
  // this version installs another file at the script's path, the script is
  // first copied aside (from its stage file, or else from the path, which
  // still holds it) with its own mode, and runs from there.
  Error keepReusedScripts() {
    for (uint64_t x : plan_.executions) {
      const ResourceMeta* current = vs_.resourceOf(Side::current, x);
      if (!current || !current->toBeRemoved) continue;
      for (uint64_t a : vs_.artifactsOf(Side::current, x)) {
        const Artifact* record = vs_.decoded(a).record;
        if (!record || !isScript(*record) || !targetPaths().contains(record->FileName())) continue;
        if (keptScripts_.empty()) {
          // What a run cut short left there goes first.
          (void)common::RemoveDir(am_.files(), keptScriptsDir());
          if (Error err = common::CreateDir(am_.files(), keptScriptsDir())) return err;
        }
        const std::string kept = keptScriptsDir() + "/" + std::to_string(a);
        std::string source = record->FileName().str();
        if (const std::optional<ArtifactMeta> meta = vs_.currentMeta(a)) {
          std::string staged = stageFile(am_.stageDirectory(), kContentsDir, a, std::string(meta->signature()));
          if (am_.files().Stat(staged)) source = std::move(staged);
        }
        auto mode = parseFileMode(record->Resource ? record->Resource->FileMode : std::string());
        if (!mode) return mode.error();
        if (Error err = common::CopyFile(am_.files(), source, kept, *mode & 0777, "", "")) {
          log::Error().Err(err).Msgf("failed to keep uninstall script {} of resource {} before its path is reused", a,
                                     x);
          return err;
        }
        log::Info().Msgf("uninstall script artifact ID {} (resource ID {}) [{}] kept as {}: this version installs "
                         "another file there",
                         a, x, record->FileName(), kept);
        keptScripts_.emplace(a, kept);
      }
    }
    return {};
  }

  // An artifact installed at a new path (same ID, another record): its old
  // file goes once the new one is in place, unless this version installs
  // something else there or the operator ignores it.
  Error removeMovedArtifacts() {
    for (const auto& [old, now] : plan_.moved) {
      if (targetPaths().contains(old->FileName())) continue;
      log::Info().Msgf("artifact {} moved from [{}] to [{}]: removing its former file", now->ID, old->FileName(),
                       now->FileName());
      if (Error err = removeArtifact(am_, old)) return err;
      handled(StepAction::remove, resourceIdOf(*old), now->ID, *old);
      countRemoved();
    }
    return {};
  }

  // The record of artifact `a` of current resource `x`, for a removal: the
  // decoded one, or, for an artifact of the current version, decoded from
  // the stage now. `found` is false when there is none.
  using Lookup = VersionState::DecodedLookup;
  Lookup recordForRemoval(uint64_t a, uint64_t x) {
    if (Lookup l = vs_.decoded(a); l.found) return l;
    const std::optional<ArtifactMeta> meta = vs_.currentMeta(a);
    if (!meta) return {};
    log::Debug().Msgf("artifact {} of resource {} not found in decodedArtifacts, attempting to decode from disk", a,
                      x);
    auto decoded = am_.decodeArtifact(a, std::string(meta->signature()));
    if (!decoded) {
      log::Error().Err(decoded.error()).Msgf("failed to decode artifact {} from disk: file may remain on disk", a);
      return {};
    }
    Artifact* record = vs_.keepDecoded(std::move(*decoded));
    log::Info().Msgf("successfully decoded artifact {} from disk for removal", a);
    return Lookup{true, record};
  }

  Error preProcess() {
    log::Info().Msg("Pre-processing: Removing artifacts for changed resources");
    for (uint64_t x : plan_.changed) {
      if (!vs_.resourceOf(Side::current, x)) {
        log::Warn().Msgf(
            "resource {} marked as changed but not found in current resources - possible inconsistency in "
            "classifyResources logic",
            x);
        continue;
      }
      for (uint64_t a : vs_.artifactsOf(Side::current, x)) {
        const std::optional<ArtifactMeta> meta = vs_.currentMeta(a);
        if (!meta || !meta->toBeRemoved()) continue;
        Lookup l = recordForRemoval(a, x);
        if (!l.record) {
          log::Warn().Msgf(
              "artifact {} of resource {} marked for removal but not found in decodedArtifacts - file may remain on "
              "disk",
              a, x);
          continue;
        }
        if (placedByThisApply(*l.record, x)) continue;
        if (Error err = removeArtifact(am_, l.record)) return err;
        handled(StepAction::remove, x, a, *l.record);
        countRemoved();
      }
    }
    return {};
  }

  Error phase1() {
    log::Info().Msg("Phase 1: Removing all artifacts");
    for (const uint64_t x : plan_.removals) {
      for (uint64_t a : vs_.artifactsOf(Side::current, x)) {
        Lookup l = recordForRemoval(a, x);
        if (!l.found) {
          log::Error().Msgf(
              "failed to remove artifact {} of resource {}: artifact not found in decodedArtifacts - file may remain "
              "on disk",
              a, x);
          continue;
        }
        if (!l.record) {
          log::Error().Msgf("failed to remove artifact {} of resource {}: nil artifact - file may remain on disk", a,
                            x);
          continue;
        }
        if (isScript(*l.record)) {
          // An uninstall script may still have to run in phase 3.
          log::Debug().Msgf(
              "Skipping removal of uninstall script artifact ID {} (resource ID {}) [{}] - will be removed after "
              "execution",
              a, x, l.record->FileName());
          continue;
        }
        if (placedByThisApply(*l.record, x)) continue;
        if (Error err = removeArtifact(am_, l.record)) {
          log::Error().Err(err).Msgf("failed to remove artifact {} of resource {}", a, x);
          return err;
        }
        handled(StepAction::remove, x, a, *l.record);
        countRemoved();
      }
    }
    return {};
  }

  Error phase2() {
    log::Info().Msg("Phase 2: Installing all artifacts");
    // The install step's state lives as long as the phase: the directory
    // it holds open is let go on every way out.
    struct ResetPass {
      InstallPass& pass;
      ~ResetPass() { pass.Reset(); }
    } pass{am_.installScratch()};
    pass.pass.Reset();
    if (am_.fetchRecorder()) {
      am_.fetchRecorder()->ApplyPlanned(static_cast<int64_t>(plan_.installs.size()));
    }
    // The files in the order the loop below installs them, so that the
    // work on the next few is done while one is put in place.
    std::vector<Artifact*> order;
    for (const uint64_t x : plan_.installs) {
      for (uint64_t a : vs_.artifactsOf(Side::target, x)) {
        if (Artifact* r = vs_.decoded(a).record) order.push_back(r);
      }
    }
    InstallAhead ahead(am_, std::move(order));
    for (const uint64_t x : plan_.installs) {
      if (am_.fetchRecorder()) am_.fetchRecorder()->ActionApplied();
      for (uint64_t a : vs_.artifactsOf(Side::target, x)) {
        Lookup l = vs_.decoded(a);
        if (!l.found) {
          log::Error().Msgf("failed to install artifact {} of resource {}: artifact not found", a, x);
          continue;
        }
        if (!l.record) {
          log::Error().Msgf("failed to install artifact {} of resource {}: nil artifact", a, x);
          continue;
        }
        bool copied = false;
        if (Error err = ahead.Install(l.record, &copied)) {
          log::Error().Err(err).Msgf("failed to install artifact {} of resource {}", a, x);
          return err;
        }
        handled(StepAction::install, x, a, *l.record, installChangeOf(am_, *l.record, copied));
        ++installed_;
        if (++total_ % kProgressEvery == 0 && am_.progressChannel()) {
          signal();
          if (installed_ % kInstallProgressLogEvery == 0) {
            log::Info().Msgf("Installation progress: {} artifacts installed", installed_);
          }
        }
      }
    }
    return {};
  }

  // Runs the scripts among `ids`; plain files are passed on too, and
  // executeArtifact skips them.
  Error runScripts(const std::vector<uint64_t>& ids, bool announce) {
    for (uint64_t a : ids) {
      const Artifact* found = vs_.decoded(a).record;
      if (!found) {
        log::Warn().Msgf("Artifact ID {} is nil in decodedArtifacts", a);
        continue;
      }
      const Artifact& record = *found;
      if (announce) {
        log::Debug().Msgf("Checking artifact ID {} with content type: {}", a,
                          record.Resource ? record.Resource->ContentType : std::string());
      }
      // A removed resource's script whose path this version took over runs
      // from the copy made before the install.
      auto kept = announce ? keptScripts_.find(a) : keptScripts_.end();
      ExecTarget target{record.ID, resourceIdOf(record),
                        kept != keptScripts_.end() ? kept->second : record.FileName().str(),
                        record.Resource ? record.Resource->ContentType : std::string()};
      if (!isScript(record)) {
        (void)executeArtifact(scripts_, &target, exec_);  // logs that it skips the file
        continue;
      }
      log::Info().Msgf("Executing script artifact ID {} (resource ID {}) [{}]", a, resourceIdOf(record),
                       record.FileName());
      if (Error err = executeArtifact(scripts_, &target, exec_)) return err;
      handled(StepAction::execute, resourceIdOf(record), a, record);
      signal();
      ++executed_;
      ++total_;
    }
    return {};
  }

  Error phase3() {
    executeActions_ = plan_.executions.size();
    log::Info().Msg("Phase 3: Executing all scripts");
    for (const uint64_t x : plan_.executions) {
      if (vs_.resourceOf(Side::target, x)) {
        if (Error err = runScripts(vs_.artifactsOf(Side::target, x), false)) return err;
      } else {
        log::Debug().Msgf("Resource ID {} not found in targetResources", x);
      }
      const ResourceMeta* current = vs_.resourceOf(Side::current, x);
      if (!current) {
        log::Debug().Msgf("Resource ID {} not found in currentResources", x);
      } else if (!current->toBeRemoved) {
        log::Debug().Msgf("Resource ID {} in currentResources is not marked for removal, skipping", x);
      } else {
        // A removed resource runs its old (uninstall) scripts.
        log::Debug().Msgf("Resource ID {} in currentResources is marked for removal with {} artifacts", x,
                          current->artifactCount());
        if (Error err = runScripts(vs_.artifactsOf(Side::current, x), true)) return err;
      }
    }
    return {};
  }

  Error phase4() {
    log::Info().Msg("Phase 4: Removing uninstall scripts after execution");
    for (const uint64_t x : plan_.removals) {
      for (uint64_t a : vs_.artifactsOf(Side::current, x)) {
        const Artifact* record = vs_.decoded(a).record;
        if (!record || !isScript(*record)) continue;
        if (placedByThisApply(*record, x)) continue;
        log::Info().Msgf("Removing uninstall script artifact ID {} (resource ID {}) [{}] after execution", a, x,
                         record->FileName());
        if (Error err = removeArtifact(am_, record)) {
          log::Error().Err(err).Msgf("failed to remove uninstall script {} of resource {}", a, x);
          return err;
        }
        handled(StepAction::remove, x, a, *record);
        countRemoved();
      }
    }
    return {};
  }

  ArtifactManager& am_;
  VersionState& vs_;
  base::ContextPtr scripts_;
  const ApplyPlan& plan_;
  const AppliedStep& applied_;
  ExecOptions exec_;
  uint64_t removed_ = 0;
  uint64_t installed_ = 0;
  uint64_t executed_ = 0;
  uint64_t total_ = 0;
  uint64_t executeActions_ = 0;
  PathSet targetPaths_;  // borrowed from the decoded records
  bool targetPathsBuilt_ = false;
  std::unordered_map<uint64_t, std::string> keptScripts_;  // artifact ID → its copy
};

}  // namespace

Error applyActions(ArtifactManager& am, const base::ContextPtr& ctx, const ApplyPlan& plan,
                   const AppliedStep& applied) {
  base::WithCancelResult scripts = base::WithCancel(ctx);
  struct CancelOnExit {
    base::CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } guard{scripts.cancel};
  PhaseRun run(am, scripts.ctx, plan, applied);
  return run.Run();
}

}  // namespace varnok::artifactmanager
