/*
 * Normalises path text without touching the disk, and builds directory trees on top of that.
 * MakeDirs cleans its argument first, so cutting at the last slash drops exactly one element; it
 * climbs with stat, then descends with mkdir. A failure midway leaves the directories already made
 * in place.
 */
#include "base/path.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace varnok::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // A kept ".." cannot be cancelled by the next one: "../../a" stays whole, while "a/../b"
      // becomes "b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Error MakeDirs(const std::string& path, mode_t mode) {
  const std::string clean = CleanPath(path);
  // Find the deepest prefix that exists, then create downwards from it.
  std::vector<std::string> missing;
  std::string dir = clean;
  for (;;) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Error::Path("mkdir", dir, ENOTDIR);
      break;
    }
    if (errno != ENOENT) return Error::Path("stat", dir, errno);
    missing.push_back(dir);
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos) break;          // a relative first element
    dir = slash == 0 ? "/" : dir.substr(0, slash);  // "/" always exists
  }
  // The list runs deepest first, so it is walked backwards: with "a" present, "a/b/c" makes "a/b",
  // then "a/b/c".
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      // Saved now because the stat below may overwrite errno.
      const int code = errno;
      struct stat st {};
      // Made meanwhile by someone else: left as it is.
      if (code == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return Error::Path("mkdir", *it, code == EEXIST ? ENOTDIR : code);
    }
    // mkdir filters the mode through the umask; chmod does not.
    if (::chmod(it->c_str(), mode) != 0) return Error::Path("chmod", *it, errno);
  }
  return {};
}

}  // namespace varnok::base
