// The four phases (see phases.h).
#include "apply/phases.h"

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "apply/apply.h"
#include "apply/resources.h"
#include "artifactmanager/artifactmanager.h"
#include "base/log.h"
#include "execute/execute.h"

namespace varnok::artifactmanager {

using base::Error;

namespace {

const config::Config& configOf(const ArtifactManager& am) {
  static const config::Config kDefaults;
  return am.config() ? *am.config() : kDefaults;
}

// The state of one run of the four phases.
class phaseRun {
 public:
  phaseRun(ArtifactManager& am, base::ContextPtr scripts) : am_(am), vs_(am.state()), scripts_(std::move(scripts)) {
    exec_.services_log_file = am.servicesLog();
    exec_.termination_timeout = base::Seconds(configOf(am).ArtifactManager.ExecutableTerminationTimeoutSec);
    exec_.progress = am.progressChannel();
    exec_.clock = &am.clock();
    exec_.runner = &osutil::DefaultProcessRunner();
    exec_.waiters = &am.scriptWaiters();
  }

  Error Run() {
    if (Error err = preProcess()) return err;
    if (Error err = phase1()) return err;
    if (Error err = phase2()) return err;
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
  void countRemoved() {
    ++removed_;
    if (++total_ % kProgressEvery == 0) signal();
  }

  // The record of artifact `a` of current resource `x`, for a removal: the
  // decoded one, or, for an artifact of the current version, decoded from
  // the stage now. `found` is false when there is none.
  using lookup = VersionState::decodedLookup;
  lookup recordForRemoval(uint64_t a, uint64_t x) {
    if (lookup l = vs_.decoded(a); l.found) return l;
    const std::optional<artifactMeta> meta = vs_.currentMeta(a);
    if (!meta) return {};
    log::Debug().Msgf("artifact {} of resource {} not found in decodedArtifacts, attempting to decode from disk", a,
                      x);
    auto decoded = am_.decodeArtifact(a, std::string(meta->signature()));
    if (!decoded) {
      log::Error().Err(decoded.error()).Msgf("failed to decode artifact {} from disk: file may remain on disk", a);
      return {};
    }
    artifact* record = vs_.keepDecoded(std::move(*decoded));
    log::Info().Msgf("successfully decoded artifact {} from disk for removal", a);
    return lookup{true, record};
  }

  Error preProcess() {
    log::Info().Msg("Pre-processing: Removing artifacts for changed resources");
    for (uint64_t x : vs_.resourceIds(side::target)) {
      if (!vs_.resourceOf(side::target, x)->hasChanged) continue;
      if (!vs_.resourceOf(side::current, x)) {
        log::Warn().Msgf(
            "resource {} marked as changed but not found in current resources - possible inconsistency in "
            "classifyResources logic",
            x);
        continue;
      }
      for (uint64_t a : vs_.artifactsOf(side::current, x)) {
        const std::optional<artifactMeta> meta = vs_.currentMeta(a);
        if (!meta || !meta->toBeRemoved()) continue;
        lookup l = recordForRemoval(a, x);
        if (!l.record) {
          log::Warn().Msgf(
              "artifact {} of resource {} marked for removal but not found in decodedArtifacts - file may remain on "
              "disk",
              a, x);
          continue;
        }
        if (Error err = removeArtifact(am_, l.record)) return err;
        countRemoved();
      }
    }
    return {};
  }

  Error phase1() {
    log::Info().Msg("Phase 1: Removing all artifacts");
    for (const action& act : vs_.actions()) {
      if (act.action != actionRemove) continue;
      const uint64_t x = act.resourceID;
      for (uint64_t a : vs_.artifactsOf(side::current, x)) {
        lookup l = recordForRemoval(a, x);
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
        if (Error err = removeArtifact(am_, l.record)) {
          log::Error().Err(err).Msgf("failed to remove artifact {} of resource {}", a, x);
          return err;
        }
        countRemoved();
      }
    }
    return {};
  }

  Error phase2() {
    log::Info().Msg("Phase 2: Installing all artifacts");
    // The install step's state lives as long as the phase: the directory
    // it holds open is let go on every way out.
    struct resetPass {
      installPass& pass;
      ~resetPass() { pass.Reset(); }
    } pass{am_.installScratch()};
    pass.pass.Reset();
    if (am_.fetchRecorder()) {
      am_.fetchRecorder()->ApplyPlanned(std::count_if(vs_.actions().begin(), vs_.actions().end(),
                                               [](const action& a) { return a.action == actionInstall; }));
    }
    for (const action& act : vs_.actions()) {
      if (act.action != actionInstall) continue;
      if (am_.fetchRecorder()) am_.fetchRecorder()->ActionApplied();
      const uint64_t x = act.resourceID;
      for (uint64_t a : vs_.artifactsOf(side::target, x)) {
        lookup l = vs_.decoded(a);
        if (!l.found) {
          log::Error().Msgf("failed to install artifact {} of resource {}: artifact not found", a, x);
          continue;
        }
        if (!l.record) {
          log::Error().Msgf("failed to install artifact {} of resource {}: nil artifact", a, x);
          continue;
        }
        if (Error err = installArtifact(am_, l.record)) {
          log::Error().Err(err).Msgf("failed to install artifact {} of resource {}", a, x);
          return err;
        }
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
      const artifact* found = vs_.decoded(a).record;
      if (!found) {
        log::Warn().Msgf("Artifact ID {} is nil in decodedArtifacts", a);
        continue;
      }
      const artifact& record = *found;
      if (announce) {
        log::Debug().Msgf("Checking artifact ID {} with content type: {}", a,
                          record.Resource ? record.Resource->ContentType : std::string());
      }
      ExecTarget target{record.ID, resourceIdOf(record), record.FileName().str(),
                        record.Resource ? record.Resource->ContentType : std::string()};
      if (!isScript(record)) {
        (void)executeArtifact(scripts_, &target, exec_);  // logs that it skips the file
        continue;
      }
      log::Info().Msgf("Executing script artifact ID {} (resource ID {}) [{}]", a, resourceIdOf(record),
                       record.FileName());
      if (Error err = executeArtifact(scripts_, &target, exec_)) return err;
      signal();
      ++executed_;
      ++total_;
    }
    return {};
  }

  Error phase3() {
    executeActions_ = static_cast<uint64_t>(std::count_if(vs_.actions().begin(), vs_.actions().end(),
                                                          [](const action& a) { return a.action == actionExecute; }));
    log::Info().Msg("Phase 3: Executing all scripts");
    for (const action& act : vs_.actions()) {
      if (act.action != actionExecute) continue;
      const uint64_t x = act.resourceID;
      if (vs_.resourceOf(side::target, x)) {
        if (Error err = runScripts(vs_.artifactsOf(side::target, x), false)) return err;
      } else {
        log::Debug().Msgf("Resource ID {} not found in targetResources", x);
      }
      const resourceMeta* current = vs_.resourceOf(side::current, x);
      if (!current) {
        log::Debug().Msgf("Resource ID {} not found in currentResources", x);
      } else if (!current->toBeRemoved) {
        log::Debug().Msgf("Resource ID {} in currentResources is not marked for removal, skipping", x);
      } else {
        // A removed resource runs its old (uninstall) scripts.
        log::Debug().Msgf("Resource ID {} in currentResources is marked for removal with {} artifacts", x,
                          current->artifactCount());
        if (Error err = runScripts(vs_.artifactsOf(side::current, x), true)) return err;
      }
    }
    return {};
  }

  Error phase4() {
    log::Info().Msg("Phase 4: Removing uninstall scripts after execution");
    for (const action& act : vs_.actions()) {
      if (act.action != actionRemove) continue;
      const uint64_t x = act.resourceID;
      for (uint64_t a : vs_.artifactsOf(side::current, x)) {
        const artifact* record = vs_.decoded(a).record;
        if (!record || !isScript(*record)) continue;
        log::Info().Msgf("Removing uninstall script artifact ID {} (resource ID {}) [{}] after execution", a, x,
                         record->FileName());
        if (Error err = removeArtifact(am_, record)) {
          log::Error().Err(err).Msgf("failed to remove uninstall script {} of resource {}", a, x);
          return err;
        }
        countRemoved();
      }
    }
    return {};
  }

  ArtifactManager& am_;
  VersionState& vs_;
  base::ContextPtr scripts_;
  ExecOptions exec_;
  uint64_t removed_ = 0;
  uint64_t installed_ = 0;
  uint64_t executed_ = 0;
  uint64_t total_ = 0;
  uint64_t executeActions_ = 0;
};

}  // namespace

Error applyActions(ArtifactManager& am, const base::ContextPtr& ctx) {
  base::WithCancelResult scripts = base::WithCancel(ctx);
  struct cancelOnExit {
    base::CancelFunc& cancel;
    ~cancelOnExit() { cancel(); }
  } guard{scripts.cancel};
  phaseRun run(am, scripts.ctx);
  return run.Run();
}

}  // namespace varnok::artifactmanager
