// The stage's layout and the state of its files.
//
// Stage layout: "<stage>/artifacts/<id>_<signature>" for the record and
// "<stage>/contents/<id>_<signature>" for the content. A signature comes
// from the control plane; one that would lead the name out of its directory
// ("/" or NUL in it, or "." or "..") is refused by `CheckSignature`.
//
// Pure; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/filesystem.h"

namespace varnok::artifactmanager {

// Stage directory names and file names.
inline constexpr std::string_view kArtifactsDir = "artifacts";
inline constexpr std::string_view kContentsDir = "contents";

// "<stage>/<dir>" cleaned.
std::string stageDir(std::string_view stage, std::string_view dir);
// "<stage>/<dir>/<id>_<signature>" cleaned.
std::string stageFile(std::string_view stage, std::string_view dir, uint64_t id, std::string_view signature);

// Refuses a signature that cannot name a file inside its stage directory:
// "artifact %d: invalid signature %q: must not contain \"/\" or NUL, or be \".\" or \"..\"".
base::Error CheckSignature(uint64_t id, std::string_view signature);

// What stat(2) says of a stage file: a file rewritten, truncated, touched or
// replaced since shows another state (its size, modification or change
// time, or its inode differs).
struct StageFileState {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  friend bool operator==(const StageFileState&, const StageFileState&) = default;
};
StageFileState stageFileStateOf(const struct stat& st);
// stat(2) of `path` through `fs`: "stat <path>: ...".
base::Result<StageFileState> statStageFile(common::FileSystem& fs, const std::string& path);

}  // namespace varnok::artifactmanager
