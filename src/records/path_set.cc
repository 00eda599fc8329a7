#include "records/path_set.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <utility>

#include "records/artifact.h"

namespace varnok::artifactmanager {

namespace {

constexpr size_t kLengthBytes = sizeof(uint32_t);
constexpr size_t kMinSlots = 16;
// A slot holds an entry's offset + 1 in 32 bits.
constexpr size_t kMaxBytes = UINT32_MAX;
// An entry opens with a 32-bit word in native order: a path's length times
// two, its bytes after it; or, for a borrowed path, the low half of its
// record's address with the lowest bit set (a record's address is even),
// then on 64-bit hosts the high half.
constexpr uint32_t kBorrowed = 1;
constexpr size_t kBorrowedBytes = sizeof(const Artifact*);
static_assert(alignof(Artifact) >= 2);
static_assert(kBorrowedBytes == 4 || kBorrowedBytes == 8);
constexpr size_t kMaxPath = size_t{UINT32_MAX} >> 1;

uint32_t wordAt(const char* p) {
  uint32_t n;
  std::memcpy(&n, p, sizeof n);
  return n;
}

void putWord(char* to, uint32_t n) { std::memcpy(to, &n, sizeof n); }

const Artifact* recordAt(const char* p) {
  auto address = static_cast<uintptr_t>(wordAt(p) & ~kBorrowed);
  if constexpr (kBorrowedBytes == 8) address |= static_cast<uintptr_t>(uint64_t{wordAt(p + kLengthBytes)} << 32);
  return reinterpret_cast<const Artifact*>(address);
}

void putRecord(char* to, const Artifact* record) {
  const auto address = reinterpret_cast<uintptr_t>(record);
  putWord(to, static_cast<uint32_t>(address) | kBorrowed);
  if constexpr (kBorrowedBytes == 8) putWord(to + kLengthBytes, static_cast<uint32_t>(uint64_t{address} >> 32));
}

// The path whose entry starts at `p`.
FilePath pathAt(const char* p) {
  const uint32_t n = wordAt(p);
  if (n & kBorrowed) return recordAt(p)->FileName();
  return std::string_view(p + kLengthBytes, n >> 1);
}

// The bytes an entry takes in the buffer.
size_t entryBytes(const char* p) {
  const uint32_t n = wordAt(p);
  return (n & kBorrowed) ? kBorrowedBytes : kLengthBytes + (n >> 1);
}

}  // namespace

PathSet::PathSet(std::initializer_list<std::string_view> paths) {
  for (std::string_view p : paths) insert(p);
}

FilePath PathSet::iterator::operator*() const { return pathAt(at_); }

PathSet::iterator& PathSet::iterator::operator++() {
  at_ += entryBytes(at_);
  return *this;
}

FilePath PathSet::at(size_t offset) const { return pathAt(bytes_.data() + offset); }

size_t PathSet::find(const FilePath& path, size_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t s = slots_[i];
    if (s == 0 || at(s - 1) == path) return i;
  }
}

bool PathSet::insert(const FilePath& path) { return add(path, nullptr); }

bool PathSet::insertBorrowed(const Artifact& record) {
  const FilePath path = record.FileName();
  return add(path, kLengthBytes + path.size() > kBorrowedBytes ? &record : nullptr);
}

bool PathSet::add(const FilePath& path, const Artifact* borrowedFrom) {
  const bool borrowed = borrowedFrom != nullptr;
  const size_t offset = bytes_.size();
  const size_t entry = borrowed ? kBorrowedBytes : kLengthBytes + path.size();
  if (path.size() > kMaxPath || entry >= kMaxBytes - offset) return false;
  if ((count_ + 1) * 4 > slots_.size() * 3) grow();
  const size_t i = find(path, hashOf(path));
  if (slots_[i] != 0) return false;
  bytes_.resize(offset + entry);
  char* to = bytes_.data() + offset;
  if (borrowed) {
    putRecord(to, borrowedFrom);
  } else {
    putWord(to, static_cast<uint32_t>(path.size() << 1));
    to += kLengthBytes;
    if (!path.dir.empty()) std::memcpy(to, path.dir.data(), path.dir.size());
    if (!path.name.empty()) std::memcpy(to + path.dir.size(), path.name.data(), path.name.size());
  }
  slots_[i] = static_cast<uint32_t>(offset + 1);
  ++count_;
  return true;
}

bool PathSet::contains(const FilePath& path) const {
  if (count_ == 0) return false;
  return slots_[find(path, hashOf(path))] != 0;
}

void PathSet::clear() {
  std::vector<char>().swap(bytes_);
  std::vector<uint32_t>().swap(slots_);
  count_ = 0;
}

void PathSet::reserve(size_t paths, size_t bytes) {
  bytes_.reserve(bytes_.size() + bytes + paths * kLengthBytes);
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
  return std::all_of(a.begin(), a.end(), [&](const FilePath& p) { return b.contains(p); });
}

std::ostream& operator<<(std::ostream& os, const PathSet& s) {
  std::vector<std::string> paths;
  for (const FilePath& p : s) paths.push_back(p.str());
  std::sort(paths.begin(), paths.end());
  os << "{";
  for (size_t i = 0; i < paths.size(); ++i) os << (i ? ", \"" : "\"") << paths[i] << "\"";
  return os << "}";
}

}  // namespace varnok::artifactmanager
