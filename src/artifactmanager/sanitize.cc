// Stage cleanup: the stage files a version no longer needs, and the removal
// of the whole stage after a DELETE. (The state transitions of the Sanitize
// family are the version state's, version_state.h; Sanitize calls
// `sanitize` here first.)

#include <fcntl.h>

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

// Calls `visit` for the entries of `dir` (without "." and ".."), as far as
// they can be read; none when the directory cannot be opened.
void forEachEntry(common::FileSystem& fs, const std::string& dir, const common::DirVisitor& visit) {
  auto fd = fs.Open(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0);
  if (!fd) return;
  (void)fs.ReadDir(*fd, dir, visit);
  (void)fs.Close(*fd, dir);
}

// The names in `dir`; what could be read when the listing fails part way.
std::vector<std::string> ListDir(common::FileSystem& fs, const std::string& dir) {
  std::vector<std::string> names;
  forEachEntry(fs, dir, [&](std::string_view name, unsigned char) {
    names.emplace_back(name);
    return true;
  });
  return names;
}

// The number of entries in `dir`, or of those that could be read. Nothing
// is kept of them: an update that changed little finds as many entries as
// artifacts, and then needs no listing.
size_t CountDir(common::FileSystem& fs, const std::string& dir) {
  size_t n = 0;
  forEachEntry(fs, dir, [&](std::string_view, unsigned char) {
    ++n;
    return true;
  });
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
void RemoveLeftovers(common::FileSystem& fs, const std::string& dir, const std::vector<std::string>& names,
                     const ManifestSummary& newer) {
  if (newer.Artifacts.size() >= names.size()) return;
  log::Debug().Msgf("removing remaining files from {}", dir);
  for (const std::string& name : names) {
    auto id = StageFileID(name);
    if (id && newer.Artifacts.contains(*id)) continue;
    std::string path = common::CleanPath(dir + "/" + name);
    (void)common::RemoveFileOrEmptyDir(fs, path);  // failures are of no consequence here
  }
}

}  // namespace

void ArtifactManager::sanitize(const ManifestSummary& older, const ManifestSummary& newer) {
  const std::string artifactsDir = stageDir(stageDirBase, kArtifactsDir);
  const std::string contentsDir = stageDir(stageDirBase, kContentsDir);

  for (size_t i = 0; i < older.Artifacts.size(); ++i) {
    const uint64_t id = older.Artifacts.idAt(i);
    const ArtifactMeta meta = older.Artifacts.at(i);
    const std::string_view signature = meta.signature();
    auto kept = newer.Artifacts.find(id);
    if (kept && kept->signature() == signature) continue;
    // A signature that cannot name a stage file never got one.
    if (CheckSignature(id, signature)) continue;
    for (std::string_view sub : {kArtifactsDir, kContentsDir}) {
      std::string path = stageFile(stageDirBase, sub, id, signature);
      if (Error err = common::RemoveFileOrEmptyDir(*fileSystem, path); err && err.Errno() != ENOENT) {
        log::Info().Err(err).Msgf("failed to remove artifact content for {}", id);
      }
    }
  }

  // Both listings are taken before any leftover is removed. A directory
  // that holds no more entries than the version has artifacts keeps them
  // all, so its names are only counted.
  const size_t artifactEntries = CountDir(*fileSystem, artifactsDir);
  const size_t contentEntries = CountDir(*fileSystem, contentsDir);
  std::vector<std::string> artifactNames, contentNames;
  if (newer.Artifacts.size() < artifactEntries) artifactNames = ListDir(*fileSystem, artifactsDir);
  if (newer.Artifacts.size() < contentEntries) contentNames = ListDir(*fileSystem, contentsDir);
  RemoveLeftovers(*fileSystem, artifactsDir, artifactNames, newer);
  RemoveLeftovers(*fileSystem, contentsDir, contentNames, newer);
}

Error ArtifactManager::RemoveAll() {
  if (Error err = common::RemoveDir(*fileSystem, stageDir(stageDirBase, kContentsDir))) return err;
  return common::RemoveDir(*fileSystem, stageDir(stageDirBase, kArtifactsDir));
}

}  // namespace varnok::artifactmanager
