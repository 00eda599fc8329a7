#include "artifactmanager/install_pass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace varnok::artifactmanager {

using base::Error;

base::Result<struct stat> installPass::Stat(const filePath& path) {
  struct stat st {};
  auto whole = [&]() -> base::Result<struct stat> {
    const std::string p = path.str();
    if (::stat(p.c_str(), &st) != 0) return base::Err(Error::Path("stat", p, errno));
    return st;
  };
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
  if (lookFd_ < 0 || dir != lookDir_) {
    if (lookFd_ >= 0) ::close(lookFd_);
    lookDir_.assign(dir);
    lookFd_ = ::open(lookDir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (lookFd_ < 0) {
      // No directory to hold: the whole path answers (and names the error).
      lookDir_.clear();
      return whole();
    }
  }
  lookName_.assign(name);
  if (::fstatat(lookFd_, lookName_.c_str(), &st, 0) != 0) return base::Err(Error::Path("stat", path.str(), errno));
  return st;
}

}  // namespace varnok::artifactmanager
