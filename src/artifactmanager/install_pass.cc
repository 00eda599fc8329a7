#include "artifactmanager/install_pass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace varnok::artifactmanager {

using base::Error;

base::Result<struct stat> InstallPass::Stat(common::FileSystem& fs, const FilePath& path) {
  auto whole = [&]() -> base::Result<struct stat> { return fs.Stat(path.str()); };
  // The directory part through the last "/", and the name after it.
  std::string_view dir = path.dir;
  std::string_view name = path.name;
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    if (!dir.empty()) return whole();
    dir = name.substr(0, slash + 1);
    name = name.substr(slash + 1);
  }
  if (dir.empty() || dir.front() != '/' || dir.back() != '/' || name.empty() || name == "." || name == "..") {
    return whole();
  }
  if (dir.size() > 1) dir.remove_suffix(1);
  if (lookFd_ < 0 || dir != lookDir_ || fs_ != &fs) {
    closeLook();
    lookDir_.assign(dir);
    auto fd = fs.Open(lookDir_, O_PATH | O_DIRECTORY, 0);
    if (!fd) {
      // No directory to hold: the whole path answers (and names the error).
      lookDir_.clear();
      return whole();
    }
    lookFd_ = *fd;
    fs_ = &fs;
  }
  lookName_.assign(name);
  // The whole path, for errors (and for the faults a test injects by
  // path), in a buffer that keeps its room from one file to the next.
  lookPath_.clear();
  path.appendTo(lookPath_);
  return fs.StatAt(lookFd_, lookName_.c_str(), lookPath_, 0);
}

}  // namespace varnok::artifactmanager
