/*
 * Remembers which stage files were already verified and hands back their record while both files
 * still look the same. `Remember` fills the table during collecting. `Find` compares states the
 * caller already holds, whereas `Lookup` takes fresh ones through two directory descriptors it
 * opens on first need. Any mismatch or failure yields null, so the caller falls back to reading
 * the files.
 */
#include "stage/verified_stage.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace varnok::artifactmanager {

// Leaves directories that are already open as they are; `Clear` is what closes them.
void VerifiedStage::StartCollecting() {
  entries_.clear();
  collecting_ = true;
}

void VerifiedStage::Clear() {
  // Swapped out rather than cleared, so that the table's memory goes too.
  std::unordered_map<uint64_t, Entry>().swap(entries_);
  collecting_ = false;
  closeDirs();
}

void VerifiedStage::closeDirs() {
  for (int i = 0; i < 2; ++i) {
    // A descriptor below 0 is skipped, so `dirsFs_` is not touched when nothing was opened and
    // closing twice does no harm.
    if (dirs_[i] >= 0) (void)dirsFs_->Close(dirs_[i], dirPaths_[i]);
    dirs_[i] = -1;
  }
  dirsOpened_ = false;
}

ArtifactPtr VerifiedStage::Lookup(common::FileSystem& fs, std::string_view stage, uint64_t id,
                                  std::string_view signature) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.signature != signature) return nullptr;
  if (!dirsOpened_) {
    // Set before the attempt, so a failed open is not retried: each lookup returns null until
    // `Clear`. Until then `stage` is not looked at again either, so one update must keep to one
    // stage.
    dirsOpened_ = true;
    dirsFs_ = &fs;
    const std::string_view subs[2] = {kArtifactsDir, kContentsDir};
    for (int i = 0; i < 2; ++i) {
      dirPaths_[i] = stageDir(stage, subs[i]);
      auto fd = fs.Open(dirPaths_[i], O_PATH | O_DIRECTORY, 0);
      dirs_[i] = fd ? *fd : -1;
    }
  }
  if (dirs_[0] < 0 || dirs_[1] < 0) return nullptr;
  // "<id>_<signature>" is one path element: the signature was checked.
  char name[32 + 256];
  // `head.size` is the full length even when the output was cut. Up to 287 characters fit, leaving
  // the last of the 288 bytes for the NUL; a name of 288 or more is given up.
  const auto head = fmt::format_to_n(name, sizeof name - 1, "{}_{}", id, signature);
  if (head.size >= sizeof name) return nullptr;  // long: read the files again
  *head.out = '\0';
  // A failed look is a changed file: the caller reads both again.
  auto record = fs.StatAt(dirs_[0], name, fmt::format("{}/{}", dirPaths_[0], name), 0);
  if (!record) return nullptr;
  auto content = fs.StatAt(dirs_[1], name, fmt::format("{}/{}", dirPaths_[1], name), 0);
  if (!content) return nullptr;
  const Entry& e = it->second;
  if (e.record != stageFileStateOf(*record) || e.content != stageFileStateOf(*content)) return nullptr;
  return e.verified;
}

bool VerifiedStage::Has(uint64_t id, std::string_view signature) const {
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.signature == signature;
}

void VerifiedStage::Remember(uint64_t id, std::string signature, StageFileState record, StageFileState content,
                             ArtifactPtr verified) {
  // Outside the first pass this does nothing, so callers need not check. Within it, a repeated ID
  // replaces its earlier entry.
  if (!collecting_) return;
  entries_.insert_or_assign(id, Entry{std::move(signature), record, content, std::move(verified)});
}

ArtifactPtr VerifiedStage::Find(uint64_t id, std::string_view signature, const StageFileState& record,
                                const StageFileState& content) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  const Entry& e = it->second;
  if (e.signature != signature || e.record != record || e.content != content) return nullptr;
  return e.verified;
}

}  // namespace varnok::artifactmanager
