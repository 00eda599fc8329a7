#include "artifactmanager/path_set.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>

namespace varnok::artifactmanager {

namespace {

constexpr size_t kLengthBytes = sizeof(uint32_t);
constexpr size_t kMinSlots = 16;
// Shares the 32-bit length word with the length itself, so a path must stay shorter than this
// value.
constexpr uint32_t kBorrowed = uint32_t{1} << 31;
// A slot holds an entry's offset + 1 in 32 bits.
constexpr size_t kMaxBytes = UINT32_MAX;

size_t hashOf(std::string_view path) { return std::hash<std::string_view>{}(path); }

uint32_t lengthAt(const char* p) {
  uint32_t n;
  std::memcpy(&n, p, sizeof n);
  return n;
}

// The path whose entry starts at `p`.
std::string_view pathAt(const char* p) {
  const uint32_t n = lengthAt(p);
  if (!(n & kBorrowed)) return {p + kLengthBytes, n};
  const char* at;
  std::memcpy(&at, p + kLengthBytes, sizeof at);
  return {at, n & ~kBorrowed};
}

// The bytes an entry takes in the buffer.
size_t entryBytes(const char* p) {
  const uint32_t n = lengthAt(p);
  return kLengthBytes + ((n & kBorrowed) ? sizeof(const char*) : n);
}

}  // namespace

PathSet::PathSet(std::initializer_list<std::string_view> paths) {
  for (std::string_view p : paths) insert(p);
}

std::string_view PathSet::iterator::operator*() const { return pathAt(at_); }

PathSet::iterator& PathSet::iterator::operator++() {
  at_ += entryBytes(at_);
  return *this;
}

std::string_view PathSet::at(size_t offset) const { return pathAt(bytes_.data() + offset); }

size_t PathSet::find(std::string_view path, size_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t s = slots_[i];
    if (s == 0 || at(s - 1) == path) return i;
  }
}

bool PathSet::insert(std::string_view path) { return add(path, false); }

bool PathSet::insertBorrowed(std::string_view path) { return add(path, path.size() > sizeof(const char*)); }

bool PathSet::add(std::string_view path, bool borrowed) {
  const size_t offset = bytes_.size();
  const size_t entry = kLengthBytes + (borrowed ? sizeof(const char*) : path.size());
  if (path.size() >= kBorrowed || entry >= kMaxBytes - offset) return false;
  if ((count_ + 1) * 4 > slots_.size() * 3) grow();
  const size_t i = find(path, hashOf(path));
  if (slots_[i] != 0) return false;
  if (borrowed) {
    const uint32_t n = static_cast<uint32_t>(path.size()) | kBorrowed;
    const char* at = path.data();
    bytes_.resize(offset + kLengthBytes + sizeof at);
    std::memcpy(bytes_.data() + offset, &n, sizeof n);
    std::memcpy(bytes_.data() + offset + kLengthBytes, &at, sizeof at);
  } else {
    const auto n = static_cast<uint32_t>(path.size());
    bytes_.resize(offset + kLengthBytes + path.size());
    std::memcpy(bytes_.data() + offset, &n, sizeof n);
    if (!path.empty()) std::memcpy(bytes_.data() + offset + kLengthBytes, path.data(), path.size());
  }
  slots_[i] = static_cast<uint32_t>(offset + 1);
  ++count_;
  return true;
}

bool PathSet::contains(std::string_view path) const {
  if (count_ == 0) return false;
  return slots_[find(path, hashOf(path))] != 0;
}

void PathSet::clear() {
  // Swapping with an empty vector frees the memory, which `clear()` on the vector would not
  // promise.
  std::vector<char>().swap(bytes_);
  std::vector<uint32_t>().swap(slots_);
  count_ = 0;
}

void PathSet::reserve(size_t paths, size_t bytes) {
  bytes_.reserve(bytes_.size() + bytes + paths * kLengthBytes);
  // For 100 paths in an empty set, 128 slots fall short (384 < 400), so 256 are taken.
  size_t want = kMinSlots;
  while (want * 3 < (count_ + paths) * 4) want *= 2;
  if (want > slots_.size()) rehash(want);
}

void PathSet::grow() { rehash(std::max(kMinSlots, slots_.size() * 2)); }

void PathSet::rehash(size_t slots) {
  std::vector<uint32_t> old = std::exchange(slots_, std::vector<uint32_t>(slots, 0));
  for (uint32_t s : old) {
    if (s != 0) slots_[find(at(s - 1), hashOf(at(s - 1)))] = s;
  }
}

bool operator==(const PathSet& a, const PathSet& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&](std::string_view p) { return b.contains(p); });
}

std::ostream& operator<<(std::ostream& os, const PathSet& s) {
  std::vector<std::string_view> paths(s.begin(), s.end());
  std::sort(paths.begin(), paths.end());
  os << "{";
  for (size_t i = 0; i < paths.size(); ++i) os << (i ? ", \"" : "\"") << paths[i] << "\"";
  return os << "}";
}

}  // namespace varnok::artifactmanager
