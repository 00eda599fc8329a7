// Stage cleanup: the stage files a version no longer needs, and the removal
// of the whole stage after a DELETE. (The state transitions of the Sanitize
// family are the version state's, version_state.h; Sanitize calls
// `sanitize` here first.)

#include <dirent.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "artifactmanager/artifactmanager.h"
#include "base/log.h"
#include "common/files.h"

namespace varnok::artifactmanager {

using base::Error;
using base::Errorf;

namespace {

// The names in `dir` (without "." and ".."); what could be read when the
// listing fails part way, nothing when the directory cannot be opened.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());  // glibc opens it close-on-exec
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// The artifact ID a stage file name starts with ("<id>_<signature>").
std::optional<uint64_t> StageFileID(std::string_view name) {
  std::string_view digits = name.substr(0, name.find('_'));
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

// Removes leftovers of `dir` that no artifact of `newer` accounts for, but
// only when the directory holds more entries than `newer` has artifacts.
void RemoveLeftovers(const std::string& dir, const std::vector<std::string>& names, const manifestSummary& newer) {
  if (newer.Artifacts.size() >= names.size()) return;
  log::Debug().Msgf("removing remaining files from {}", dir);
  for (const std::string& name : names) {
    auto id = StageFileID(name);
    if (id && newer.Artifacts.contains(*id)) continue;
    std::string path = common::CleanPath(dir + "/" + name);
    std::remove(path.c_str());  // failures are of no consequence here
  }
}

}  // namespace

void ArtifactManager::sanitize(const manifestSummary& older, const manifestSummary& newer) {
  const std::string artifactsDir = stageDir(stageDirBase, kArtifactsDir);
  const std::string contentsDir = stageDir(stageDirBase, kContentsDir);

  for (const auto& [id, meta] : older.Artifacts) {
    auto it = newer.Artifacts.find(id);
    if (it != newer.Artifacts.end() && it->second->signature == meta->signature) continue;
    // A signature that cannot name a stage file never got one.
    if (CheckSignature(id, meta->signature)) continue;
    for (std::string_view sub : {kArtifactsDir, kContentsDir}) {
      std::string path = stageFile(stageDirBase, sub, id, meta->signature);
      if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
        log::Info().Err(Error::Path("remove", path, errno)).Msgf("failed to remove artifact content for {}", id);
      }
    }
  }

  // Both listings are taken before any leftover is removed.
  std::vector<std::string> artifactNames = ListDir(artifactsDir);
  std::vector<std::string> contentNames = ListDir(contentsDir);
  RemoveLeftovers(artifactsDir, artifactNames, newer);
  RemoveLeftovers(contentsDir, contentNames, newer);
}

Error ArtifactManager::RemoveAll() {
  if (Error err = common::RemoveDir(stageDir(stageDirBase, kContentsDir))) return err;
  return common::RemoveDir(stageDir(stageDirBase, kArtifactsDir));
}

}  // namespace varnok::artifactmanager
