// The install step's scratch state within one install phase.
//
// Owner: the manager holds one (apply/install.h uses it), guarded by the
// update task's role (`installScratch()` requires it). Threads: the update
// task only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/error.h"
#include "common/filesystem.h"
#include "records/file_path.h"

namespace varnok::artifactmanager {

// What the install step carries from one file to the next within one
// install phase, where the files of a directory follow each other: whether
// it has cleared the file-creation mask, the directory it last found or
// made, and the last directory it looked into, held open (close-on-exec)
// so that a look at the next file of it is one lookup of its name instead
// of a walk of the whole path. The manager holds one; every install phase
// starts it afresh (`Reset`), so nothing is held between applies.
class InstallPass {
 public:
  InstallPass() = default;
  InstallPass(const InstallPass&) = delete;
  InstallPass& operator=(const InstallPass&) = delete;
  ~InstallPass() { Reset(); }
  void Reset() {
    maskCleared = false;
    lastDir.clear();
    closeLook();
  }

  bool maskCleared = false;
  std::string lastDir;

  // stat(2) of `path` (following symbolic links) through `fs`, by its
  // name in the open directory when `path` is absolute; the error names
  // `path`.
  base::Result<struct stat> Stat(common::FileSystem& fs, const FilePath& path);

 private:
  void closeLook() {
    if (lookFd_ >= 0) (void)fs_->Close(lookFd_, lookDir_);
    lookFd_ = -1;
    lookDir_.clear();
  }

  common::FileSystem* fs_ = nullptr;  // the one `lookFd_` came from
  std::string lookDir_;
  std::string lookName_;  // the name looked up, NUL-terminated
  std::string lookPath_;  // the whole path looked up
  int lookFd_ = -1;
};

}  // namespace varnok::artifactmanager
