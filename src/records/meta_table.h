// The artifacts of one version summary: artifact ID → meta, in one flat
// table.
//
// A version may hold hundreds of thousands of artifacts, and the agent
// keeps two versions (current and target), so a meta costs what it must and
// no more: a 16-byte row (ID, where its signature lives, the flags as bits)
// in one vector, a 4-byte slot per row and a bit in an open-addressing index
// (linear probing, at most three quarters full), and the signature's own
// bytes after a one-byte length (more for long ones) in one shared buffer.
// A signature of lower-case hex digits (what control planes send: a digest
// in hex) is kept two digits to a byte, up to 64 digits; any other text as
// it is.
// Against a node-based map of shared records that is about 30 bytes an
// artifact instead of about 140, plus the signature without an allocation
// of its own. A trace context is rare (only commit-log actions carry one):
// it is held by shared pointer in a side map, and a bit of the row says
// whether there is one.
//
// Rows are visited in the table's order: the order they were added in,
// except that erasing a row moves the last row into its place.
//
// `ArtifactMeta` is a read-only view of one row, valid until the table
// next changes (any `put`, `erase`, `clear`, `reserve` or `shrinkToFit`).
// A packed signature is spelled out into the view itself: its `signature()`
// lives as long as that view object (not a copy of it).
// The trace context it points to lives as long as the row, or longer when
// another table shares it: changing a trace's texts in place (span and
// client IDs) is seen through every view and table that shares it.
//
// Not locked: the owner (the version state) serialises writers and readers,
// with one exception: the drift flags (`metaFlag::ofDrift`) live in a byte
// of their own that every access reads and writes atomically, so that the
// drift watcher may set them on a row (under the owner's exclusive lock)
// while the update task reads the table without one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"

namespace varnok::artifactmanager {

// The trace context of a commit-log action.
struct TraceContext {
  std::string traceId;
  std::string spanId;  // the control plane's span
  std::string clientId;
};
using TraceContextPtr = std::shared_ptr<TraceContext>;

// A trace context of the three texts; none when all three are empty.
TraceContextPtr makeTrace(std::string traceId, std::string spanId, std::string clientId);

// The flags of a meta, one bit each.
namespace metaFlag {
inline constexpr uint8_t isNew = 1 << 0;           // not current and not reusable from the stage
inline constexpr uint8_t hasChanged = 1 << 1;      // current with another signature, or drifted
inline constexpr uint8_t toBeRemoved = 1 << 2;     // current, and the target lacks it
inline constexpr uint8_t reusedFromDisk = 1 << 3;  // valid stage files of an earlier run
inline constexpr uint8_t wasModified = 1 << 4;     // installed file differs (drift watcher)
inline constexpr uint8_t wasRemoved = 1 << 5;      // installed file gone (drift watcher)
// Left to the table's owner: the version state marks target rows that stand
// for the current version's own meta with it.
inline constexpr uint8_t shared = 1 << 6;
// The flags an update sets; a new update starts with them clear.
inline constexpr uint8_t ofUpdate = isNew | hasChanged | toBeRemoved | reusedFromDisk;
inline constexpr uint8_t ofDrift = wasModified | wasRemoved;
}  // namespace metaFlag

// One artifact's meta as a table holds it (see above for how long it is
// valid).
class ArtifactMeta {
 public:
  // The most hex digits a table packs.
  static constexpr size_t kMaxPackedDigits = 64;

  ArtifactMeta(std::string_view signature, uint8_t flags, const TraceContext* trace)
      : text_(signature.data()), size_(signature.size()), flags_(flags), trace_(trace) {}
  // A view of a signature packed two hex digits to a byte (at most half
  // of kMaxPackedDigits bytes).
  static ArtifactMeta fromPacked(std::string_view packed, uint8_t flags, const TraceContext* trace);

  std::string_view signature() const { return {text_ != nullptr ? text_ : digits_.data(), size_}; }
  uint8_t flags() const { return flags_; }
  bool isNew() const { return flags_ & metaFlag::isNew; }
  bool hasChanged() const { return flags_ & metaFlag::hasChanged; }
  bool toBeRemoved() const { return flags_ & metaFlag::toBeRemoved; }
  bool reusedFromDisk() const { return flags_ & metaFlag::reusedFromDisk; }
  bool wasModified() const { return flags_ & metaFlag::wasModified; }
  bool wasRemoved() const { return flags_ & metaFlag::wasRemoved; }

  // The trace fields; empty texts when there is no trace context.
  const TraceContext* trace() const { return trace_; }
  const std::string& traceId() const;
  const std::string& spanId() const;
  const std::string& clientId() const;

 private:
  const char* text_ = nullptr;  // null: the signature is in digits_
  size_t size_ = 0;
  uint8_t flags_ = 0;
  const TraceContext* trace_ = nullptr;
  std::array<char, kMaxPackedDigits> digits_{};
};

class MetaTable {
 public:
  MetaTable() = default;
  // For tests: rows of (ID, signature), flags clear.
  MetaTable(std::initializer_list<std::pair<uint64_t, std::string_view>> rows);
  MetaTable(const MetaTable&) = delete;
  MetaTable& operator=(const MetaTable&) = delete;
  MetaTable(MetaTable&&) noexcept = default;
  MetaTable& operator=(MetaTable&&) noexcept = default;

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  bool contains(uint64_t id) const { return indexOf(id).has_value(); }
  std::optional<ArtifactMeta> find(uint64_t id) const;

  // Stores a meta for `id` with `signature`, `trace` (may be null) and
  // `flags`, replacing the row `id` had (whose place in the order it takes).
  // Fails only when the signature buffer would pass 4 GiB.
  base::Error put(uint64_t id, std::string_view signature, TraceContextPtr trace = nullptr, uint8_t flags = 0);
  // Takes `id` out; false when it was not there.
  bool erase(uint64_t id);
  // Forgets every row and releases the memory.
  void clear();
  // Room for `rows` more rows with `signatureBytes` more signature bytes.
  void reserve(size_t rows, size_t signatureBytes);
  // Gives back spare room, and the bytes of replaced signatures.
  void shrinkToFit();

  // Flags of `id`; false when the table lacks it.
  bool setFlags(uint64_t id, uint8_t bits);
  bool clearFlags(uint64_t id, uint8_t bits);

  // Rows by position, 0 ≤ i < size(), in the table's order.
  std::optional<size_t> indexOf(uint64_t id) const;
  uint64_t idAt(size_t i) const { return rows_[i].id; }
  ArtifactMeta at(size_t i) const;
  uint8_t flagsAt(size_t i) const;
  void setFlagsAt(size_t i, uint8_t bits);
  void clearFlagsAt(size_t i, uint8_t bits);
  // The trace context of row i (null when it has none), to share it.
  TraceContextPtr traceAt(size_t i) const;

  // Calls fn(id, meta) for every row, in the table's order. `fn` must not
  // change the table.
  template <class F>
  void forEach(F&& fn) const {
    for (size_t i = 0; i < rows_.size(); ++i) fn(rows_[i].id, at(i));
  }

  // Heap bytes held (for measurements).
  size_t heapBytes() const;

 private:
  struct Row {
    uint64_t id = 0;
    uint32_t signature = 0;  // offset of its length in bytes_
    uint8_t flags = 0;       // all but the drift flags, and kTraced
    uint8_t drift = 0;       // the drift flags, accessed atomically
  };
  static_assert(sizeof(Row) == 16);
  // Set in a row's flags when traces_ holds its context (not a caller's flag).
  static constexpr uint8_t kTraced = 1 << 7;

  // The slot that holds `id`, or the empty slot where it would go.
  size_t slotOf(uint64_t id) const;
  void rehash(size_t slots);
  // Appends a signature to bytes_; its offset, or an error.
  base::Result<uint32_t> storeSignature(uint64_t id, std::string_view signature);
  // The signature at `offset` as stored: its bytes, whether they are
  // packed hex digits, and how many bytes it takes with its length.
  struct Stored {
    std::string_view bytes;
    bool packed = false;
    size_t size = 0;
  };
  Stored signatureAt(uint32_t offset) const;
  void forgetSignature(uint32_t offset);
  // Rewrites bytes_ with only the live signatures.
  void compact();

  std::vector<Row> rows_;
  // Index + 1 of a row; 0 marks an empty slot. A power of two, at most
  // three quarters used; empty while there are no rows.
  std::vector<uint32_t> slots_;
  int shift_ = 64;  // 64 - log2(slots_.size())
  // Each signature as its stored length times two, plus one when it is
  // packed (LEB128), then its bytes.
  std::vector<char> bytes_;
  size_t deadBytes_ = 0;  // of signatures replaced or erased
  std::unordered_map<uint64_t, TraceContextPtr> traces_;
};

}  // namespace varnok::artifactmanager
