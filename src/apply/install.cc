// Placing and removing one artifact's file (see install.h).
#include "apply/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "apply/apply.h"
#include "artifactmanager/artifactmanager.h"
#include "base/log.h"
#include "common/atomic_file.h"
#include "common/files.h"
#include "stage/layout.h"

namespace varnok::artifactmanager {

using base::Error;
using base::Errorf;

namespace {

base::WallTime modTime(const struct stat& st) {
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Creates `dir` with its missing parents through `fs`, each with exactly
// `mode`.
Error makeDirs(common::FileSystem& fs, const std::string& dir, uint32_t mode) {
  std::vector<std::string> missing;
  std::string p = dir;
  while (!p.empty() && p != "/" && p != ".") {
    auto st = fs.Stat(p);
    if (st) break;
    if (st.error().Errno() != ENOENT) return st.error();
    missing.push_back(p);
    p = std::filesystem::path(p).parent_path().string();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (Error err = fs.MakeDir(*it, mode)) {
      if (err.Errno() == EEXIST) continue;  // made meanwhile by someone else: left as it is
      return err;
    }
    auto fd = fs.Open(*it, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (!fd) return fd.error();
    Error err = fs.Chmod(*fd, *it, mode);
    (void)fs.Close(*fd, *it);
    if (err) return err;
  }
  return {};
}

}  // namespace

// Whether the record the last apply installed asks for the same file as
// `wanted`: same content, mode, owner and group. After a recovery reset a
// changed artifact is no longer flagged as changed (the current version is
// empty then), and an untouched file would otherwise keep its old content
// or mode.
bool sameInstalledFile(const artifact& installed, const artifact& wanted) {
  if (installed.ContentHash != wanted.ContentHash || installed.FileName() != wanted.FileName()) return false;
  if (!installed.Resource || !wanted.Resource) return installed.Resource == wanted.Resource;
  const resource& a = *installed.Resource;
  const resource& b = *wanted.Resource;
  return a.FileMode == b.FileMode && a.FileOwner == b.FileOwner && a.FileGroup == b.FileGroup;
}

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

namespace {

// The status of an installed file, through the manager's file system and
// the install phase's open directory.
base::Result<struct stat> statInstalled(ArtifactManager& am, const filePath& path) {
  return am.installScratch().Stat(am.files(), path);
}

}  // namespace

bool canSkipArtifactInstall(ArtifactManager& am, const installedFile& current, const artifactMeta& target) {
  if (target.isNew() || target.hasChanged() || !current.state.known()) return false;
  auto st = statInstalled(am, current.record->FileName());
  if (!st) return false;
  return modTime(*st) == current.installTime && installedStateOf(*st) == current.state;
}

Error installArtifact(ArtifactManager& am, artifact* record, bool* copied) {
  if (copied) *copied = false;
  if (!record) {
    log::Error().Msg("installArtifact: received nil artifact");
    return Error("invalid artifact: nil");
  }
  const filePath path = record->FileName();
  const bool script = isScript(*record);
  if (am.isPathIgnored(path)) {
    if (!script) {
      log::Info().Msgf("skipping installation of ignored path: {} (artifact ID {})", path, record->ID);
      return {};
    }
    auto st = am.files().Stat(path.str());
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
  // with explicit bits for that reason. Set once per apply: nothing else in
  // the agent changes it.
  installPass& pass = am.installScratch();
  if (!pass.maskCleared) {
    ::umask(0);
    pass.maskCleared = true;
  }

  const std::optional<artifactMeta> meta = am.state().metaForInstall(record->ID);
  if (!meta) return Errorf("failed matchig resource {} meta information with content", resourceIdOf(*record));

  auto mode = parseFileMode(record->Resource ? record->Resource->FileMode : std::string());
  if (!mode) return mode.error();

  // An untouched file skips the copy. Its directory exists then, so the
  // directory step below only matters when the file is copied.
  base::WallTime installTime{};
  installedState state;
  const auto& applied = am.state().lastApplied().files;
  auto current = applied.find(record->ID);
  if (current != applied.end() && sameInstalledFile(*current->second.record, *record) &&
      canSkipArtifactInstall(am, current->second, *meta)) {
    installTime = current->second.installTime;
    state = current->second.state;
  } else {
    const std::string dst = path.str();
    // Files of one directory follow each other: a directory found or made
    // for the previous file is not looked at again (this phase removes
    // nothing).
    std::string dir = std::filesystem::path(dst).parent_path().string();
    if (!dir.empty() && dir != pass.lastDir) {
      if (auto dirSt = am.files().Stat(dir); !dirSt && dirSt.error().Errno() == ENOENT) {
        log::Debug().Msgf("creating directory {}", dir);
        if (Error err = makeDirs(am.files(), dir, kInstallDirMode)) {
          return Error(fmt::format("failed creating directory {}", dir), err);
        }
      }
      pass.lastDir = std::move(dir);
    }
    const std::string source = stageFile(am.stageDirectory(), kContentsDir, record->ID, meta->signature());
    const std::string owner = record->Resource ? record->Resource->FileOwner : std::string();
    const std::string group = record->Resource ? record->Resource->FileGroup : std::string();
    if (Error err = common::CopyFile(am.files(), source, dst, *mode, owner, group)) return err;
    auto st = statInstalled(am, dst);
    if (!st) return Error(fmt::format("error getting file stat {}", path), st.error());
    installTime = modTime(*st);
    state = installedStateOf(*st);
    // Until the apply completes, the file is known only as its work.
    am.state().noteInstalled(record->ID, record);
    if (copied) *copied = true;
  }
  record->InstallTime = installTime;
  am.state().noteInstalledState(record->ID, state);
  return {};
}

Error removeArtifact(ArtifactManager& am, const artifact* record) {
  if (!record) {
    log::Error().Msg("removeArtifact: received nil artifact");
    return Error("invalid artifact: nil");
  }
  if (am.isPathIgnored(record->FileName())) {
    log::Info().Msgf("skipping removal of ignored path: {} (artifact ID {})", record->FileName(), record->ID);
    return {};
  }
  const std::string path = common::CleanPath(record->FileName().str());
  common::RemoveAbandonedTemporaryFile(am.files(), path);
  // remove(3): a file, or a directory only when it is empty.
  Error err = common::RemoveFileOrEmptyDir(am.files(), path);
  if (!err || err.Errno() == ENOENT) return {};
  log::Error().Err(err).Msgf("An error has occurred when trying to apply manifest! Cannot remove resource {} file [{}]",
                             resourceIdOf(*record), record->FileName());
  return err;
}

void removeUnfinishedInstalls(ArtifactManager& am) {
  const idMap<ArtifactPtr> left = am.state().takeUnfinishedInstalls();
  if (left.empty()) return;
  // Paths this apply installs, and paths the remove file lists already.
  const PathSet kept = am.state().pathsOfThisApply();
  for (const auto& [id, record] : left) {
    if (kept.contains(record->FileName())) continue;
    log::Info().Msgf("removing artifact left by an unfinished apply: {}", record->FileName());
    if (removeArtifact(am, record.get())) continue;  // logged; the file stays
    if (!am.isPathIgnored(record->FileName())) am.state().noteRemovedPath(record->FileName());
  }
}

}  // namespace varnok::artifactmanager
