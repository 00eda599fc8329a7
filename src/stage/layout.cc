/*
 * Builds stage paths, refuses signatures that cannot be a single file name, and reduces a stat
 * result to a state that compares by equality.
 */
#include "stage/layout.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/text.h"
#include "common/files.h"

namespace varnok::artifactmanager {

using base::Error;
using base::Errorf;

std::string stageDir(std::string_view stage, std::string_view dir) {
  return common::CleanPath(fmt::format("{}/{}", stage, dir));
}

// The ID leads the name, so ID 7 with signature "ab" in "artifacts" gives
// "<stage>/artifacts/7_ab". The signature must have passed `CheckSignature`: "x/../../y" would
// make the path name "<stage>/y".
std::string stageFile(std::string_view stage, std::string_view dir, uint64_t id, std::string_view signature) {
  return common::CleanPath(fmt::format("{}/{}/{}_{}", stage, dir, id, signature));
}

Error CheckSignature(uint64_t id, std::string_view signature) {
  if (signature.find('/') != std::string_view::npos || signature.find('\0') != std::string_view::npos ||
      signature == "." || signature == "..") {
    return Errorf("artifact {}: invalid signature {}: must not contain \"/\" or NUL, or be \".\" or \"..\"", id,
                  base::Quote(signature));
  }
  return {};
}

StageFileState stageFileStateOf(const struct stat& st) {
  // Widened to 64 bits before multiplying, so the seconds do not overflow a narrower type: 2 s and
  // 5 ns become 2000000005.
  auto ns = [](const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return StageFileState{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        static_cast<int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

base::Result<StageFileState> statStageFile(common::FileSystem& fs, const std::string& path) {
  auto st = fs.Stat(path);
  if (!st) return base::Err(st.error());
  return stageFileStateOf(*st);
}

}  // namespace varnok::artifactmanager
