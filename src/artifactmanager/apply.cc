#include "artifactmanager/apply.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "artifactmanager/artifactmanager.h"
#include "artifactmanager/changeset.h"
#include "artifactmanager/execute.h"
#include "artifactmanager/resources.h"
#include "base/log.h"
#include "common/atomic_file.h"
#include "common/files.h"

namespace varnok::artifactmanager {

using base::Error;
using base::Errorf;

namespace {

const config::Config& configOf(const ArtifactManager& am) {
  static const config::Config kDefaults;
  return am.config() ? *am.config() : kDefaults;
}

bool isScript(const artifact& record) {
  return record.Resource && record.Resource->ContentType == kScriptContentType;
}

uint64_t resourceIdOf(const artifact& record) { return record.Resource ? record.Resource->ID : 0; }

// Within a resource the artifacts are taken in ascending ID order, so runs
// are reproducible.
std::vector<uint64_t> sortedIds(const std::unordered_set<uint64_t>& ids) {
  std::vector<uint64_t> out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  return out;
}

resourceMeta* findResource(ResourceMetaMap& map, uint64_t id) {
  auto it = map.find(id);
  return it == map.end() ? nullptr : it->second.get();
}

base::WallTime modTime(const struct stat& st) {
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The state of one run of the four phases.
class phaseRun {
 public:
  phaseRun(ArtifactManager& am, base::ContextPtr scripts) : am_(am), scripts_(std::move(scripts)) {
    exec_.services_log_file = am.servicesLogFile;
    exec_.termination_timeout = base::Seconds(configOf(am).ArtifactManager.ExecutableTerminationTimeoutSec);
    exec_.progress = am.progressNotification.get();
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
    if (am_.progressNotification) am_.progressNotification->TrySend(std::monostate{});
  }
  void countRemoved() {
    ++removed_;
    if (++total_ % kProgressEvery == 0) signal();
  }

  // The record of artifact `a` of current resource `x`, for a removal: the
  // decoded one, or, for an artifact of the current version, decoded from
  // the stage now. `found` is false when there is none.
  struct lookup {
    bool found = false;
    artifact* record = nullptr;
  };
  lookup recordForRemoval(uint64_t a, uint64_t x) {
    if (auto it = am_.decodedArtifacts.find(a); it != am_.decodedArtifacts.end()) {
      return lookup{true, it->second.get()};
    }
    auto meta = am_.currentVersion.Artifacts.find(a);
    if (meta == am_.currentVersion.Artifacts.end()) return {};
    log::Debug().Msgf("artifact {} of resource {} not found in decodedArtifacts, attempting to decode from disk", a,
                      x);
    auto decoded = am_.decodeArtifact(a, meta->second->signature);
    if (!decoded) {
      log::Error().Err(decoded.error()).Msgf("failed to decode artifact {} from disk: file may remain on disk", a);
      return {};
    }
    ArtifactPtr& slot = am_.decodedArtifacts[a];
    slot = std::move(*decoded);
    log::Info().Msgf("successfully decoded artifact {} from disk for removal", a);
    return lookup{true, slot.get()};
  }

  Error preProcess() {
    log::Info().Msg("Pre-processing: Removing artifacts for changed resources");
    for (uint64_t x : sortedKeys(am_.targetResources)) {
      if (!am_.targetResources[x]->hasChanged) continue;
      resourceMeta* current = findResource(am_.currentResources, x);
      if (!current) {
        log::Warn().Msgf(
            "resource {} marked as changed but not found in current resources - possible inconsistency in "
            "classifyResources logic",
            x);
        continue;
      }
      for (uint64_t a : sortedIds(current->artifacts)) {
        auto meta = am_.currentVersion.Artifacts.find(a);
        if (meta == am_.currentVersion.Artifacts.end() || !meta->second->toBeRemoved) continue;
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
    for (const action& act : am_.actionsList) {
      if (act.action != actionRemove) continue;
      const uint64_t x = act.resourceID;
      resourceMeta* current = findResource(am_.currentResources, x);
      if (!current) continue;
      for (uint64_t a : sortedIds(current->artifacts)) {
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
              a, x, l.record->FileName);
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
    if (am_.recorder) {
      am_.recorder->ApplyPlanned(std::count_if(am_.actionsList.begin(), am_.actionsList.end(),
                                               [](const action& a) { return a.action == actionInstall; }));
    }
    for (const action& act : am_.actionsList) {
      if (act.action != actionInstall) continue;
      if (am_.recorder) am_.recorder->ActionApplied();
      const uint64_t x = act.resourceID;
      resourceMeta* target = findResource(am_.targetResources, x);
      if (!target) continue;
      for (uint64_t a : sortedIds(target->artifacts)) {
        auto it = am_.decodedArtifacts.find(a);
        if (it == am_.decodedArtifacts.end()) {
          log::Error().Msgf("failed to install artifact {} of resource {}: artifact not found", a, x);
          continue;
        }
        if (!it->second) {
          log::Error().Msgf("failed to install artifact {} of resource {}: nil artifact", a, x);
          continue;
        }
        if (Error err = installArtifact(am_, it->second.get())) {
          log::Error().Err(err).Msgf("failed to install artifact {} of resource {}", a, x);
          return err;
        }
        ++installed_;
        if (++total_ % kProgressEvery == 0 && am_.progressNotification) {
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
      auto it = am_.decodedArtifacts.find(a);
      if (it == am_.decodedArtifacts.end() || !it->second) {
        log::Warn().Msgf("Artifact ID {} is nil in decodedArtifacts", a);
        continue;
      }
      const artifact& record = *it->second;
      if (announce) {
        log::Debug().Msgf("Checking artifact ID {} with content type: {}", a,
                          record.Resource ? record.Resource->ContentType : std::string());
      }
      ExecTarget target{record.ID, resourceIdOf(record), record.FileName,
                        record.Resource ? record.Resource->ContentType : std::string()};
      if (!isScript(record)) {
        (void)executeArtifact(scripts_, &target, exec_);  // logs that it skips the file
        continue;
      }
      log::Info().Msgf("Executing script artifact ID {} (resource ID {}) [{}]", a, resourceIdOf(record),
                       record.FileName);
      if (Error err = executeArtifact(scripts_, &target, exec_)) return err;
      signal();
      ++executed_;
      ++total_;
    }
    return {};
  }

  Error phase3() {
    executeActions_ = static_cast<uint64_t>(std::count_if(am_.actionsList.begin(), am_.actionsList.end(),
                                                          [](const action& a) { return a.action == actionExecute; }));
    log::Info().Msg("Phase 3: Executing all scripts");
    for (const action& act : am_.actionsList) {
      if (act.action != actionExecute) continue;
      const uint64_t x = act.resourceID;
      if (resourceMeta* target = findResource(am_.targetResources, x)) {
        if (Error err = runScripts(sortedIds(target->artifacts), false)) return err;
      } else {
        log::Debug().Msgf("Resource ID {} not found in targetResources", x);
      }
      resourceMeta* current = findResource(am_.currentResources, x);
      if (!current) {
        log::Debug().Msgf("Resource ID {} not found in currentResources", x);
      } else if (!current->toBeRemoved) {
        log::Debug().Msgf("Resource ID {} in currentResources is not marked for removal, skipping", x);
      } else {
        // A removed resource runs its old (uninstall) scripts.
        log::Debug().Msgf("Resource ID {} in currentResources is marked for removal with {} artifacts", x,
                          current->artifacts.size());
        if (Error err = runScripts(sortedIds(current->artifacts), true)) return err;
      }
    }
    return {};
  }

  Error phase4() {
    log::Info().Msg("Phase 4: Removing uninstall scripts after execution");
    for (const action& act : am_.actionsList) {
      if (act.action != actionRemove) continue;
      const uint64_t x = act.resourceID;
      resourceMeta* current = findResource(am_.currentResources, x);
      if (!current) continue;
      for (uint64_t a : sortedIds(current->artifacts)) {
        auto it = am_.decodedArtifacts.find(a);
        if (it == am_.decodedArtifacts.end() || !it->second || !isScript(*it->second)) continue;
        log::Info().Msgf("Removing uninstall script artifact ID {} (resource ID {}) [{}] after execution", a, x,
                         it->second->FileName);
        if (Error err = removeArtifact(am_, it->second.get())) {
          log::Error().Err(err).Msgf("failed to remove uninstall script {} of resource {}", a, x);
          return err;
        }
        countRemoved();
      }
    }
    return {};
  }

  static std::vector<uint64_t> sortedKeys(const ResourceMetaMap& map) {
    std::vector<uint64_t> ids;
    ids.reserve(map.size());
    for (const auto& [id, meta] : map) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  ArtifactManager& am_;
  base::ContextPtr scripts_;
  ExecOptions exec_;
  uint64_t removed_ = 0;
  uint64_t installed_ = 0;
  uint64_t executed_ = 0;
  uint64_t total_ = 0;
  uint64_t executeActions_ = 0;
};

// Creates `dir` with its missing parents, each with exactly `mode`.
Error makeDirs(const std::string& dir, uint32_t mode) {
  std::vector<std::string> missing;
  std::string p = dir;
  struct stat st {};
  while (!p.empty() && p != "/" && p != "." && ::stat(p.c_str(), &st) != 0) {
    if (errno != ENOENT) return Error::Path("stat", p, errno);
    missing.push_back(p);
    p = std::filesystem::path(p).parent_path().string();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), static_cast<mode_t>(mode)) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: left as it is
      return Error::Path("mkdir", *it, errno);
    }
    if (::chmod(it->c_str(), static_cast<mode_t>(mode)) != 0) return Error::Path("chmod", *it, errno);
  }
  return {};
}

// Whether the record the last apply installed asks for the same file as
// `wanted`: same content, mode, owner and group. After a recovery reset a
// changed artifact is no longer flagged as changed (the current version is
// empty then), and an untouched file would otherwise keep its old content
// or mode.
bool sameInstalledFile(const artifact& installed, const artifact& wanted) {
  if (installed.ContentHash != wanted.ContentHash || installed.FileName != wanted.FileName) return false;
  if (!installed.Resource || !wanted.Resource) return installed.Resource == wanted.Resource;
  const resource& a = *installed.Resource;
  const resource& b = *wanted.Resource;
  return a.FileMode == b.FileMode && a.FileOwner == b.FileOwner && a.FileGroup == b.FileGroup;
}

}  // namespace

base::Result<uint32_t> parseFileMode(std::string_view text) {
  // The first problem met decides the error, digit by digit.
  if (text.empty()) return base::Err(Errorf("strconv.ParseUint: parsing {}: invalid syntax", base::Quote(text)));
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') {
      return base::Err(Errorf("strconv.ParseUint: parsing {}: invalid syntax", base::Quote(text)));
    }
    v = v * 8 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) {
      return base::Err(Errorf("strconv.ParseUint: parsing {}: value out of range", base::Quote(text)));
    }
  }
  return static_cast<uint32_t>(v);
}

bool canSkipArtifactInstall(ArtifactManager& am, const artifact& current, const artifactMeta& target) {
  if (target.isNew || target.hasChanged) return false;
  auto st = am.stat(current.FileName);
  if (!st) return false;
  return modTime(*st) == current.InstallTime;
}

Error installArtifact(ArtifactManager& am, artifact* record) {
  if (!record) {
    log::Error().Msg("installArtifact: received nil artifact");
    return Error("invalid artifact: nil");
  }
  const std::string& path = record->FileName;
  const bool script = isScript(*record);
  if (am.isPathIgnored(path)) {
    if (!script) {
      log::Info().Msgf("skipping installation of ignored path: {} (artifact ID {})", path, record->ID);
      return {};
    }
    auto st = am.stat(path);
    if (st) {
      log::Info().Msgf("preserving existing ignored script: {} (artifact ID {})", path, record->ID);
      return {};
    }
    if (st.error().Errno() == ENOENT) {
      log::Info().Msgf("installing ignored script for first time: {} (artifact ID {})", path, record->ID);
    } else {
      log::Warn().Err(st.error()).Msgf("error checking if ignored script exists, will install: {} (artifact ID {})",
                                       path, record->ID);
    }
  }

  // Installed files get exactly the bits their records ask for. The mask
  // stays 0 for the rest of the process; the agent's own files are created
  // with explicit bits for that reason.
  ::umask(0);

  const artifactMeta* meta = nullptr;
  if (auto it = am.targetVersion.Artifacts.find(record->ID); it != am.targetVersion.Artifacts.end()) {
    meta = it->second.get();
  } else if (auto cur = am.currentVersion.Artifacts.find(record->ID);
             cur != am.currentVersion.Artifacts.end() && cur->second->toBeRemoved) {
    meta = cur->second.get();
  }
  if (!meta) return Errorf("failed matchig resource {} meta information with content", resourceIdOf(*record));

  auto mode = parseFileMode(record->Resource ? record->Resource->FileMode : std::string());
  if (!mode) return mode.error();

  // An untouched file skips the copy. Its directory exists then, so the
  // directory step below only matters when the file is copied.
  base::WallTime installTime{};
  const auto& applied = am.lastApplied().files;
  auto current = applied.find(record->ID);
  if (current != applied.end() && sameInstalledFile(*current->second.record, *record) &&
      canSkipArtifactInstall(am, *current->second.record, *meta)) {
    installTime = current->second.installTime;
  } else {
    const std::string dir = std::filesystem::path(path).parent_path().string();
    struct stat dst {};
    if (!dir.empty() && ::stat(dir.c_str(), &dst) != 0 && errno == ENOENT) {
      log::Debug().Msgf("creating directory {}", dir);
      if (Error err = makeDirs(dir, kInstallDirMode)) {
        return Error(fmt::format("failed creating directory {}", dir), err);
      }
    }
    const std::string source = stageFile(am.stageDirBase, kContentsDir, record->ID, meta->signature);
    const std::string owner = record->Resource ? record->Resource->FileOwner : std::string();
    const std::string group = record->Resource ? record->Resource->FileGroup : std::string();
    if (Error err = common::CopyFile(*am.fileSystem, source, path, *mode, owner, group)) return err;
    auto st = am.stat(path);
    if (!st) return Error(fmt::format("error getting file stat {}", path), st.error());
    installTime = modTime(*st);
    // Until the apply completes, the file is known only as its work.
    if (auto it = am.decodedArtifacts.find(record->ID); it != am.decodedArtifacts.end() && it->second.get() == record) {
      am.noteInstalled(it->second);
    }
  }
  record->InstallTime = installTime;
  return {};
}

Error removeArtifact(ArtifactManager& am, const artifact* record) {
  if (!record) {
    log::Error().Msg("removeArtifact: received nil artifact");
    return Error("invalid artifact: nil");
  }
  if (am.isPathIgnored(record->FileName)) {
    log::Info().Msgf("skipping removal of ignored path: {} (artifact ID {})", record->FileName, record->ID);
    return {};
  }
  const std::string path = common::CleanPath(record->FileName);
  common::RemoveAbandonedTemporaryFile(*am.fileSystem, path);
  // remove(3): a file, or a directory only when it is empty.
  if (std::remove(path.c_str()) == 0 || errno == ENOENT) return {};
  Error err = Error::Path("remove", path, errno);
  log::Error().Err(err).Msgf("An error has occurred when trying to apply manifest! Cannot remove resource {} file [{}]",
                             resourceIdOf(*record), record->FileName);
  return err;
}

Error applyActions(ArtifactManager& am, const base::ContextPtr& ctx) {
  base::WithCancelResult scripts = base::WithCancel(ctx);
  struct cancelOnExit {
    base::CancelFunc& cancel;
    ~cancelOnExit() { cancel(); }
  } guard{scripts.cancel};
  phaseRun run(am, scripts.ctx);
  return run.Run();
}

void removeUnfinishedInstalls(ArtifactManager& am) {
  ArtifactMap left = am.takeUnfinishedInstalls();
  if (left.empty()) return;
  // Paths this apply installs, and paths the remove file lists already.
  std::unordered_set<std::string_view> kept;
  for (const auto& [id, meta] : am.targetVersion.Artifacts) {
    auto it = am.decodedArtifacts.find(id);
    if (it != am.decodedArtifacts.end() && it->second) kept.insert(it->second->FileName);
  }
  for (const auto& [id, meta] : am.currentVersion.Artifacts) {
    if (!meta->toBeRemoved) continue;
    auto it = am.decodedArtifacts.find(id);
    if (it != am.decodedArtifacts.end() && it->second) kept.insert(it->second->FileName);
  }
  for (const auto& [id, record] : left) {
    if (kept.contains(record->FileName)) continue;
    log::Info().Msgf("removing artifact left by an unfinished apply: {}", record->FileName);
    if (removeArtifact(am, record.get())) continue;  // logged; the file stays
    if (!am.isPathIgnored(record->FileName)) am.removedArtifactList.insert(record->FileName);
  }
}

Error applyResources(ArtifactManager& am, const base::ContextPtr& ctx, uint64_t version) {
  if (Error err = am.loadIgnoredPaths()) {
    log::Warn().Err(err).Msg("failed to load ignored paths, continuing without path filtering");
  }

  relationTables tables;
  std::vector<dependency> deps = gatherDependencies(am);
  log::Info().Msgf("evaluating dependencies for version {}", version);
  if (Error err = translateDependencies(deps, tables)) return err;
  deps = {};

  log::Info().Msgf("evaluating actions for version {}", version);
  if (Error err = orderResources(am, tables)) return err;
  evaluateActions(am, tables);

  if (Error err = generateChangesetFile(am)) log::Warn().Err(err).Msg("failed to generate changeset files");
  if (Error err = generateStartupFlagFile(am)) log::Warn().Err(err).Msg("failed to generate startup flag file");
  am.removeDeletedResourcesOnStartup();
  removeUnfinishedInstalls(am);
  if (Error err = addToChangesetDeleteFile(am)) {
    log::Warn().Err(err).Msg("failed to add artifacts to changeset delete file");
  }

  log::Info().Msgf("applying actions for version {}", version);
  if (Error err = applyActions(am, ctx)) return err;

  if (Error err = close_traces(am)) log::Warn().Err(err).Msg("close traces failed");
  if (Error err = deleteChangesetFiles(am)) log::Warn().Err(err).Msg("remove changeset files failed");
  if (Error err = deleteStartupFlagFile(am)) log::Warn().Err(err).Msg("remove restart flag file failed");

  ArtifactMap installed;
  installed.reserve(am.targetVersion.Artifacts.size());
  for (const auto& [id, meta] : am.targetVersion.Artifacts) {
    if (meta->toBeRemoved) continue;
    auto it = am.decodedArtifacts.find(id);
    if (it != am.decodedArtifacts.end() && it->second) installed[id] = it->second;
  }
  am.setInstalled(installed);

  if (Error err = am.saveArtifactList()) log::Warn().Err(err).Msg("failed to save latest artifact list");
  return {};
}

Error ApplyResources(ArtifactManager& am, const base::ContextPtr& ctx, uint64_t version) {
  if (am.targetVersion.Artifacts.empty() && am.currentVersion.Artifacts.empty()) {
    log::Info().Msgf("manifest version {} has no artifacts to apply or remove", version);
    return {};
  }
  if (Error err = am.decodeArtifacts()) return err;
  classifyResources(am);
  return applyResources(am, ctx, version);
}

}  // namespace varnok::artifactmanager
