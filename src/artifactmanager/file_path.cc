#include "artifactmanager/file_path.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>

namespace varnok::artifactmanager {

namespace {

// The piece of `p` that holds byte `offset` of the whole path, from there on.
std::string_view from(const filePath& p, size_t offset) {
  return offset < p.dir.size() ? p.dir.substr(offset) : p.name.substr(offset - p.dir.size());
}

size_t combine(std::string_view dir, std::string_view name) {
  const size_t h = std::hash<std::string_view>{}(name);
  if (dir.empty()) return h;
  return std::hash<std::string_view>{}(dir) * 0x9E3779B97F4A7C15ull ^ h;
}

}  // namespace

std::string filePath::str() const {
  std::string out;
  out.reserve(size());
  appendTo(out);
  return out;
}

bool filePath::contains(std::string_view needle) const {
  if (dir.find(needle) != std::string_view::npos || name.find(needle) != std::string_view::npos) return true;
  if (dir.empty() || name.empty() || needle.size() < 2) return false;
  // Across the split: the end of the directory and the start of the name.
  const size_t keep = needle.size() - 1;
  std::string seam(dir.substr(dir.size() - std::min(keep, dir.size())));
  seam.append(name.substr(0, keep));
  return seam.find(needle) != std::string::npos;
}

bool operator==(const filePath& a, const filePath& b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  for (size_t off = 0; off < n;) {
    const std::string_view x = from(a, off);
    const std::string_view y = from(b, off);
    const size_t k = std::min(x.size(), y.size());
    if (std::memcmp(x.data(), y.data(), k) != 0) return false;
    off += k;
  }
  return true;
}

size_t hashOf(const filePath& path) {
  // The whole path is hashed as its directory part (through the last "/")
  // and the name after it, wherever the pieces split.
  const size_t slash = path.name.rfind('/');
  if (slash != std::string_view::npos) {
    if (path.dir.empty()) return combine(path.name.substr(0, slash + 1), path.name.substr(slash + 1));
  } else if (path.dir.empty() || path.dir.back() == '/') {
    return combine(path.dir, path.name);
  }
  // Split elsewhere than after the last "/" (no record is): hashed whole.
  return hashOf(filePath(path.str()));
}

std::ostream& operator<<(std::ostream& os, const filePath& path) { return os << path.dir << path.name; }

}  // namespace varnok::artifactmanager
