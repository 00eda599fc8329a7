// The operator's ignore list: paths the agent must neither overwrite nor
// remove. Reloaded at every apply and every watcher pass.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "artifactmanager/artifact_list.h"
#include "artifactmanager/artifactmanager.h"
#include "base/log.h"
#include "common/files.h"

namespace varnok::artifactmanager {

using base::Error;
using base::Errorf;

namespace {

// Returns a view into the caller's text, so it lives no longer than that text. Only the ends are
// cut: a blank inside a path stays, and a line of nothing but blanks comes back empty.
std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Error ArtifactManager::loadIgnoredPaths() {
  if (!config_ || stageDirBase.empty()) return {};
  std::string path = common::CleanPath(stageDirBase + "/" + std::string(kIgnoreListFile));
  if (auto st = fileSystem->Stat(path); !st) {
    if (st.error().Errno() != ENOENT) return st.error();
    log::Debug().Msg("manifest_ignore_path file does not exist, no paths will be ignored");
    base::WriterLock lock(ignoredMu);
    ignoredPaths = {};
    return {};
  }
  // The operator's file: a FIFO there must not hold the update up.
  auto opened = fileSystem->Open(path, O_RDONLY | O_NONBLOCK, 0);
  if (!opened) return opened.error();
  const int fd = *opened;

  IgnoredPathSet paths;
  int taken = 0;
  int lines = 0;
  Error err = scanLines(*fileSystem, fd, path, [&](std::string_view raw) {
    ++lines;
    std::string_view p = Trim(raw);
    if (p.empty() || p.front() == '#') return true;
    if (taken >= kMaxIgnoredPaths) {
      log::Warn().Msgf("manifest_ignore_path file has more than {} paths, only the first {} will be loaded",
                       kMaxIgnoredPaths, kMaxIgnoredPaths);
      return false;
    }
    // Matched as the cleaned path that artifacts' file names are cleaned
    // to, so that "/x/./a", "//x/a" or "/x/y/../a" protect "/x/a" too.
    // Links are not resolved: the match is on the path the agent writes,
    // which it never follows at its last element; a directory link on the
    // way is the node's own, and resolving it would make the match depend on
    // whatever the node's links say at the moment of each check. An entry
    // ending in "/" names a directory and matches no file.
    paths.emplace(p.back() == '/' ? std::string(p) : common::CleanPath(p));
    ++taken;
    log::Debug().Msgf("added ignored path: {}", p);
    return true;
  });
  if (Error cerr = fileSystem->Close(fd, path)) log::Error().Err(cerr).Msg("failed to close manifest_ignore_path file");
  if (err) return err;

  if (taken > 0) {
    log::Info().Msgf("loaded {} ignored paths from manifest_ignore_path (total lines: {})", taken, lines);
    for (const std::string& p : paths) log::Debug().Msgf("ignored path loaded: {}", p);
  }
  base::WriterLock lock(ignoredMu);
  ignoredPaths = std::move(paths);
  return {};
}

size_t ArtifactManager::ignoredPathCount() const {
  base::ReaderLock lock(ignoredMu);
  return ignoredPaths.size();
}

bool ArtifactManager::isPathIgnored(const FilePath& path) const {
  base::ReaderLock lock(ignoredMu);
  if (ignoredPaths.empty()) return false;
  return path.dir.empty() ? ignoredPaths.contains(path.name) : ignoredPaths.contains(path.str());
}

}  // namespace varnok::artifactmanager
