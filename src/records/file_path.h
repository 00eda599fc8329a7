// A file path read as one string, held in up to two pieces.
//
// A record keeps its path as the directory part (up to and including the
// last "/"), interned and shared by every record of that directory, and the
// name after it, stored with the record's fields (artifact.h). At hundreds
// of thousands of records in a few hundred directories the shared part is
// most of each path's bytes. `FilePath` is the view that reads the two
// pieces as the path they make; a plain string converts to it as one piece.
//
// Equality, hashing and searching go by the bytes of the whole path, not by
// where the pieces split.
//
// Pure value type: the bytes belong to whoever made the view, and it is
// valid as long as they are. Any thread.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace varnok::artifactmanager {

struct FilePath {
  std::string_view dir;   // the first piece: a record's directory part, through its last "/"
  std::string_view name;  // the rest: the whole path when `dir` is empty

  FilePath() = default;
  // One piece: any path, as it is. Implicit, as a string_view is.
  FilePath(std::string_view whole) : name(whole) {}   // NOLINT(google-explicit-constructor)
  FilePath(const std::string& whole) : name(whole) {}  // NOLINT(google-explicit-constructor)
  FilePath(const char* whole) : name(whole) {}         // NOLINT(google-explicit-constructor)
  FilePath(std::string_view d, std::string_view n) : dir(d), name(n) {}

  size_t size() const { return dir.size() + name.size(); }
  bool empty() const { return dir.empty() && name.empty(); }
  // The whole path in one string.
  std::string str() const;
  void appendTo(std::string& out) const {
    out.append(dir);
    out.append(name);
  }
  // Whether `needle` occurs in the whole path (also across the pieces).
  bool contains(std::string_view needle) const;

  friend bool operator==(const FilePath& a, const FilePath& b) {
    if (a.dir.size() == b.dir.size()) return a.dir == b.dir && a.name == b.name;
    return equalAcrossPieces(a, b);
  }

 private:
  static bool equalAcrossPieces(const FilePath& a, const FilePath& b);
};

// The same value for the same bytes, however they are split.
size_t hashOf(const FilePath& path);
// The whole path (test failure messages).
std::ostream& operator<<(std::ostream& os, const FilePath& path);

}  // namespace varnok::artifactmanager

template <>
struct fmt::formatter<varnok::artifactmanager::FilePath> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const varnok::artifactmanager::FilePath& p, Context& ctx) const {
    if (p.dir.empty()) return fmt::formatter<std::string_view>::format(p.name, ctx);
    return fmt::formatter<std::string_view>::format(p.str(), ctx);
  }
};
