// A compact set of file paths.
//
// The artifact list names every installed file (up to 2,000,000 of them),
// and a start-up reads as many back from disk, so its set is built for
// memory: the path bytes live one after another in a single buffer, each
// behind its length, and an open-addressing table of buffer offsets finds
// them. A path costs its own bytes plus about 10 (against about 120 in a
// hash set of strings, with its node, bucket and separate allocation).
//
// Semantics are those of a set: an equal path is stored once. Paths are
// visited in the order they were first inserted. Nothing is erased one at a
// time; `clear` gives the memory back.
//
// The path of a record that stays alive for as long as the set holds it
// (one the version state holds) may be borrowed instead (`insertBorrowed`):
// the buffer then holds the record's address (the size of a pointer), not
// the path's bytes.
//
// Not locked: the owner serialises access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <string_view>
#include <vector>

#include "records/file_path.h"

namespace varnok::artifactmanager {

class Artifact;

class PathSet {
 public:
  PathSet() = default;
  PathSet(std::initializer_list<std::string_view> paths);

  // Adds `path`; false when an equal path is already there, or when the
  // set has no room for it: its buffer stays under 4 GiB (as it must on a
  // 32-bit node), and a path is shorter than 2 GiB.
  bool insert(const FilePath& path);
  // Adds the path of `record` without copying its bytes; the record must
  // stay alive until the set is cleared or destroyed.
  bool insertBorrowed(const Artifact& record);
  bool contains(const FilePath& path) const;
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Forgets every path and releases the memory.
  void clear();
  // Makes room for `paths` more paths of `bytes` bytes in all.
  void reserve(size_t paths, size_t bytes);
  // Gives back the unused end of the path buffer.
  void shrinkToFit() { bytes_.shrink_to_fit(); }
  // Heap bytes held (for measurements).
  size_t heapBytes() const { return bytes_.capacity() + slots_.capacity() * sizeof(uint32_t); }

  // Visits the paths in insertion order.
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FilePath;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = FilePath;

    iterator() = default;
    FilePath operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }

   private:
    friend class PathSet;
    explicit iterator(const char* at) : at_(at) {}
    const char* at_ = nullptr;
  };
  iterator begin() const { return iterator(bytes_.data()); }
  iterator end() const { return iterator(bytes_.data() + bytes_.size()); }

  // The same paths, in whatever order.
  friend bool operator==(const PathSet& a, const PathSet& b);
  // The paths sorted, for test failure messages.
  friend std::ostream& operator<<(std::ostream& os, const PathSet& s);

 private:
  FilePath at(size_t offset) const;
  // The slot that holds `path`, or the empty slot where it would go.
  size_t find(const FilePath& path, size_t hash) const;
  void grow();
  void rehash(size_t slots);
  bool add(const FilePath& path, const Artifact* borrowedFrom);

  // Each path as its length (4 bytes, native order) and its bytes, or, for
  // a borrowed path, its record's address alone, told apart by its lowest
  // bit (path_set.cc).
  std::vector<char> bytes_;
  // Offset + 1 of a path in bytes_; 0 marks an empty slot. The size is a
  // power of two, at most three quarters used.
  std::vector<uint32_t> slots_;
  size_t count_ = 0;
};

}  // namespace varnok::artifactmanager
