// The stage files an update has verified once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/filesystem.h"
#include "records/artifact.h"
#include "stage/layout.h"

namespace varnok::artifactmanager {

// The stage files verified by the first pass of an update (the download
// list reuses valid stage files of an earlier run), so that the second pass
// (decoding the records to apply) does not read and hash them again. An
// entry holds the verified record and the state of both files when they were
// read; it serves only while both files still show that state.
//
// Lifetime: per update. `StartCollecting` begins the first pass (and
// forgets what an earlier update left), `StopCollecting` ends it (the
// entries stay for the second pass), `Clear` ends the update.
// Owner: the update task; not locked.
class VerifiedStage {
 public:
  VerifiedStage() = default;
  VerifiedStage(const VerifiedStage&) = delete;
  VerifiedStage& operator=(const VerifiedStage&) = delete;
  ~VerifiedStage() { closeDirs(); }

  void StartCollecting();
  void StopCollecting() { collecting_ = false; }
  // Forgets every entry and stops collecting.
  void Clear();
  // Whether an entry exists for `id` with `signature` (whatever the state).
  bool Has(uint64_t id, std::string_view signature) const;
  void Remember(uint64_t id, std::string signature, StageFileState record, StageFileState content, ArtifactPtr verified);
  // The record verified for exactly these files, or null.
  ArtifactPtr Find(uint64_t id, std::string_view signature, const StageFileState& record,
                   const StageFileState& content) const;
  // The record verified for `id` with `signature` while both its stage
  // files under `stage` still show the states they had when they were read;
  // null otherwise (also when there is no entry, or a look fails). The
  // first look of an update opens the two stage directories through `fs`
  // (close-on-exec, kept until `Clear`, which closes them through the same
  // `fs`), so that each look costs two one-element lookups instead of two
  // walks of the whole path.
  ArtifactPtr Lookup(common::FileSystem& fs, std::string_view stage, uint64_t id, std::string_view signature);
  size_t Size() const { return entries_.size(); }

 private:
  void closeDirs();

  struct Entry {
    std::string signature;
    StageFileState record, content;
    ArtifactPtr verified;
  };
  bool collecting_ = false;
  std::unordered_map<uint64_t, Entry> entries_;
  // The "artifacts" and "contents" directories, once opened; -1 before or
  // when they could not be.
  int dirs_[2] = {-1, -1};
  std::string dirPaths_[2];
  common::FileSystem* dirsFs_ = nullptr;  // the one that opened them
  bool dirsOpened_ = false;
};

}  // namespace varnok::artifactmanager
