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
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Error::Path("stat", path, errno);
    log::Debug().Msg("manifest_ignore_path file does not exist, no paths will be ignored");
    base::WriterLock lock(ignoredMu);
    ignoredPaths = {};
    return {};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Path("open", path, errno);

  ignoredPathSet paths;
  int taken = 0;
  int lines = 0;
  Error err = scanLines(fd, path, [&](std::string_view raw) {
    ++lines;
    std::string_view p = Trim(raw);
    if (p.empty() || p.front() == '#') return true;
    if (taken >= kMaxIgnoredPaths) {
      log::Warn().Msgf("manifest_ignore_path file has more than {} paths, only the first {} will be loaded",
                       kMaxIgnoredPaths, kMaxIgnoredPaths);
      return false;
    }
    paths.emplace(p);
    ++taken;
    log::Debug().Msgf("added ignored path: {}", p);
    return true;
  });
  if (::close(fd) != 0) log::Error().Err(Error::Path("close", path, errno)).Msg("failed to close manifest_ignore_path file");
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

bool ArtifactManager::isPathIgnored(const filePath& path) const {
  base::ReaderLock lock(ignoredMu);
  if (ignoredPaths.empty()) return false;
  return path.dir.empty() ? ignoredPaths.contains(path.name) : ignoredPaths.contains(path.str());
}

}  // namespace varnok::artifactmanager
