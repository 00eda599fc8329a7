#include "records/file_path.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <ostream>

namespace varnok::artifactmanager {

namespace {

// The piece of `p` that holds byte `offset` of the whole path, from there on.
std::string_view from(const FilePath& p, size_t offset) {
  return offset < p.dir.size() ? p.dir.substr(offset) : p.name.substr(offset - p.dir.size());
}

}  // namespace

std::string FilePath::str() const {
  std::string out;
  out.reserve(size());
  appendTo(out);
  return out;
}

bool FilePath::contains(std::string_view needle) const {
  if (dir.find(needle) != std::string_view::npos || name.find(needle) != std::string_view::npos) return true;
  // Across the cut: the first `k` bytes of `needle` end the directory part
  // and the rest begin the name.
  for (size_t k = 1; k < needle.size(); ++k) {
    if (dir.ends_with(needle.substr(0, k)) && name.starts_with(needle.substr(k))) return true;
  }
  return false;
}

bool FilePath::equalAcrossPieces(const FilePath& a, const FilePath& b) {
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

size_t hashOf(const FilePath& path) {
  // The whole path's bytes, as one piece: a short path is put together on
  // the stack.
  const std::hash<std::string_view> hash;
  if (path.dir.empty()) return hash(path.name);
  if (path.name.empty()) return hash(path.dir);
  std::array<char, 512> joined;
  if (path.size() > joined.size()) return hash(path.str());
  std::memcpy(joined.data(), path.dir.data(), path.dir.size());
  std::memcpy(joined.data() + path.dir.size(), path.name.data(), path.name.size());
  return hash(std::string_view(joined.data(), path.size()));
}

std::ostream& operator<<(std::ostream& os, const FilePath& path) { return os << path.dir << path.name; }

}  // namespace varnok::artifactmanager
