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
#include "stage/layout.h"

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

// The number of entries in `dir` (without "." and ".."), or of those that
// could be read; 0 when it cannot be opened. Nothing is kept of them: an
// update that changed little finds as many entries as artifacts, and then
// needs no listing.
size_t CountDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  size_t n = 0;
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    ++n;
  }
  ::closedir(d);
  return n;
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

  for (size_t i = 0; i < older.Artifacts.size(); ++i) {
    const uint64_t id = older.Artifacts.idAt(i);
    const artifactMeta meta = older.Artifacts.at(i);
    const std::string_view signature = meta.signature();
    auto kept = newer.Artifacts.find(id);
    if (kept && kept->signature() == signature) continue;
    // A signature that cannot name a stage file never got one.
    if (CheckSignature(id, signature)) continue;
    for (std::string_view sub : {kArtifactsDir, kContentsDir}) {
      std::string path = stageFile(stageDirBase, sub, id, signature);
      if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
        log::Info().Err(Error::Path("remove", path, errno)).Msgf("failed to remove artifact content for {}", id);
      }
    }
  }

  // Both listings are taken before any leftover is removed. A directory
  // that holds no more entries than the version has artifacts keeps them
  // all, so its names are only counted.
  const size_t artifactEntries = CountDir(artifactsDir);
  const size_t contentEntries = CountDir(contentsDir);
  std::vector<std::string> artifactNames, contentNames;
  if (newer.Artifacts.size() < artifactEntries) artifactNames = ListDir(artifactsDir);
  if (newer.Artifacts.size() < contentEntries) contentNames = ListDir(contentsDir);
  RemoveLeftovers(artifactsDir, artifactNames, newer);
  RemoveLeftovers(contentsDir, contentNames, newer);
}

Error ArtifactManager::RemoveAll() {
  if (Error err = common::RemoveDir(stageDir(stageDirBase, kContentsDir))) return err;
  return common::RemoveDir(stageDir(stageDirBase, kArtifactsDir));
}

}  // namespace varnok::artifactmanager
