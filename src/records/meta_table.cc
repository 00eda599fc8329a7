#include "records/meta_table.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>

namespace varnok::artifactmanager {

using base::Errorf;

namespace {

const std::string kEmpty;
constexpr size_t kMinSlots = 16;
// Replaced and erased signatures are dropped from the buffer once they are
// this many bytes and more than its live bytes.
constexpr size_t kCompactAfter = 64 * 1024;

size_t lengthBytes(size_t n) {
  size_t k = 1;
  for (; n >= 0x80; n >>= 7) ++k;
  return k;
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Lower-case hex digits, an even number of them, not too many to spell out
// into a view.
bool packable(std::string_view signature) {
  if (signature.empty() || signature.size() % 2 != 0 || signature.size() > ArtifactMeta::kMaxPackedDigits) {
    return false;
  }
  for (char c : signature) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

uint8_t nibble(char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); }

size_t storedSize(std::string_view signature) {
  const size_t n = packable(signature) ? signature.size() / 2 : signature.size();
  return lengthBytes(n * 2 + 1) + n;
}

void appendSignature(std::vector<char>& out, std::string_view signature) {
  const bool packed = packable(signature);
  size_t n = (packed ? signature.size() / 2 : signature.size()) * 2 + (packed ? 1 : 0);
  for (; n >= 0x80; n >>= 7) out.push_back(static_cast<char>((n & 0x7f) | 0x80));
  out.push_back(static_cast<char>(n));
  if (!packed) {
    out.insert(out.end(), signature.begin(), signature.end());
    return;
  }
  for (size_t i = 0; i < signature.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(signature[i]) << 4 | nibble(signature[i + 1])));
  }
}

}  // namespace

TraceContextPtr makeTrace(std::string traceId, std::string spanId, std::string clientId) {
  if (traceId.empty() && spanId.empty() && clientId.empty()) return nullptr;
  return std::make_shared<TraceContext>(TraceContext{std::move(traceId), std::move(spanId), std::move(clientId)});
}

namespace {

uint8_t loadDrift(const uint8_t& drift) {
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(drift)).load(std::memory_order_relaxed);
}

}  // namespace

uint8_t MetaTable::flagsAt(size_t i) const {
  return static_cast<uint8_t>((rows_[i].flags & ~kTraced) | loadDrift(rows_[i].drift));
}

// The plain byte is written only when the bits name one of its flags: the
// drift watcher's marks must not write it.
void MetaTable::setFlagsAt(size_t i, uint8_t bits) {
  if (const auto plain = static_cast<uint8_t>(bits & ~(kTraced | metaFlag::ofDrift))) rows_[i].flags |= plain;
  if (bits & metaFlag::ofDrift) {
    std::atomic_ref<uint8_t>(rows_[i].drift).fetch_or(bits & metaFlag::ofDrift, std::memory_order_relaxed);
  }
}

void MetaTable::clearFlagsAt(size_t i, uint8_t bits) {
  if (const auto plain = static_cast<uint8_t>(bits & ~(kTraced | metaFlag::ofDrift))) {
    rows_[i].flags &= static_cast<uint8_t>(~plain);
  }
  if (bits & metaFlag::ofDrift) {
    std::atomic_ref<uint8_t>(rows_[i].drift)
        .fetch_and(static_cast<uint8_t>(~(bits & metaFlag::ofDrift)), std::memory_order_relaxed);
  }
}

ArtifactMeta ArtifactMeta::fromPacked(std::string_view packed, uint8_t flags, const TraceContext* trace) {
  ArtifactMeta m({}, flags, trace);
  m.text_ = nullptr;
  m.size_ = std::min(packed.size() * 2, kMaxPackedDigits);
  for (size_t i = 0; i < m.size_ / 2; ++i) {
    const auto b = static_cast<uint8_t>(packed[i]);
    m.digits_[2 * i] = kHexDigits[b >> 4];
    m.digits_[2 * i + 1] = kHexDigits[b & 0xf];
  }
  return m;
}

const std::string& ArtifactMeta::traceId() const { return trace_ ? trace_->traceId : kEmpty; }
const std::string& ArtifactMeta::spanId() const { return trace_ ? trace_->spanId : kEmpty; }
const std::string& ArtifactMeta::clientId() const { return trace_ ? trace_->clientId : kEmpty; }

MetaTable::MetaTable(std::initializer_list<std::pair<uint64_t, std::string_view>> rows) {
  for (const auto& [id, signature] : rows) (void)put(id, signature);
}

size_t MetaTable::slotOf(uint64_t id) const {
  const size_t mask = slots_.size() - 1;
  // Fibonacci hashing: consecutive IDs, the common case, spread evenly.
  for (size_t i = (id * 0x9E3779B97F4A7C15ull) >> shift_;; i = (i + 1) & mask) {
    const uint32_t s = slots_[i];
    if (s == 0 || rows_[s - 1].id == id) return i;
  }
}

std::optional<size_t> MetaTable::indexOf(uint64_t id) const {
  if (rows_.empty()) return std::nullopt;
  const uint32_t s = slots_[slotOf(id)];
  if (s == 0) return std::nullopt;
  return s - 1;
}

std::optional<ArtifactMeta> MetaTable::find(uint64_t id) const {
  auto i = indexOf(id);
  if (!i) return std::nullopt;
  return at(*i);
}

ArtifactMeta MetaTable::at(size_t i) const {
  const Row& r = rows_[i];
  const TraceContext* trace = nullptr;
  if (r.flags & kTraced) trace = traces_.find(r.id)->second.get();
  const Stored sig = signatureAt(r.signature);
  if (sig.packed) return ArtifactMeta::fromPacked(sig.bytes, flagsAt(i), trace);
  return ArtifactMeta(sig.bytes, flagsAt(i), trace);
}

TraceContextPtr MetaTable::traceAt(size_t i) const {
  const Row& r = rows_[i];
  return r.flags & kTraced ? traces_.find(r.id)->second : nullptr;
}

MetaTable::Stored MetaTable::signatureAt(uint32_t offset) const {
  const char* const start = bytes_.data() + offset;
  const char* p = start;
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto c = static_cast<unsigned char>(*p++);
    n |= static_cast<size_t>(c & 0x7f) << shift;
    if (!(c & 0x80)) break;
  }
  const size_t bytes = n >> 1;
  return {{p, bytes}, (n & 1) != 0, static_cast<size_t>(p - start) + bytes};
}

void MetaTable::forgetSignature(uint32_t offset) { deadBytes_ += signatureAt(offset).size; }

base::Result<uint32_t> MetaTable::storeSignature(uint64_t id, std::string_view signature) {
  // A signature read from this table would move with the buffer.
  std::string own;
  if (!bytes_.empty() && signature.data() >= bytes_.data() && signature.data() < bytes_.data() + bytes_.size()) {
    own.assign(signature);
    signature = own;
  }
  const size_t need = storedSize(signature);
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  if (bytes_.size() + need > kMax && deadBytes_ > 0) compact();
  if (bytes_.size() + need > kMax) {
    return base::Err(Errorf("artifact {}: no room for its signature: the version's signatures pass 4 GiB", id));
  }
  const auto offset = static_cast<uint32_t>(bytes_.size());
  appendSignature(bytes_, signature);
  return offset;
}

base::Error MetaTable::put(uint64_t id, std::string_view signature, TraceContextPtr trace, uint8_t flags) {
  const auto drift = static_cast<uint8_t>(flags & metaFlag::ofDrift);
  flags = static_cast<uint8_t>(flags & ~(kTraced | metaFlag::ofDrift));
  if (trace) flags |= kTraced;
  if (auto i = indexOf(id)) {
    auto offset = storeSignature(id, signature);
    if (!offset) return offset.error();
    Row& r = rows_[*i];
    forgetSignature(r.signature);
    r.signature = *offset;
    r.flags = flags;
    std::atomic_ref<uint8_t>(r.drift).store(drift, std::memory_order_relaxed);
    if (trace) {
      traces_[id] = std::move(trace);
    } else {
      traces_.erase(id);
    }
    if (deadBytes_ > kCompactAfter && deadBytes_ * 2 > bytes_.size()) compact();
    return {};
  }
  auto offset = storeSignature(id, signature);
  if (!offset) return offset.error();
  if ((rows_.size() + 1) * 4 > slots_.size() * 3) rehash(std::max(kMinSlots, slots_.size() * 2));
  rows_.push_back(Row{id, *offset, flags, drift});
  slots_[slotOf(id)] = static_cast<uint32_t>(rows_.size());
  if (trace) traces_[id] = std::move(trace);
  return {};
}

bool MetaTable::erase(uint64_t id) {
  if (rows_.empty()) return false;
  size_t hole = slotOf(id);
  if (slots_[hole] == 0) return false;
  const size_t i = slots_[hole] - 1;
  forgetSignature(rows_[i].signature);
  if (rows_[i].flags & kTraced) traces_.erase(id);

  // Backward-shift deletion: every later slot of the probe run whose home
  // is not cyclically in (hole, slot] moves up into the hole.
  const size_t mask = slots_.size() - 1;
  for (size_t j = (hole + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
    const size_t home = (rows_[slots_[j] - 1].id * 0x9E3779B97F4A7C15ull) >> shift_;
    const bool stays = hole <= j ? hole < home && home <= j : hole < home || home <= j;
    if (!stays) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = 0;

  // The last row fills the gap.
  const size_t last = rows_.size() - 1;
  if (i != last) {
    slots_[slotOf(rows_[last].id)] = static_cast<uint32_t>(i + 1);
    rows_[i] = rows_[last];
  }
  rows_.pop_back();
  if (deadBytes_ > kCompactAfter && deadBytes_ * 2 > bytes_.size()) compact();
  return true;
}

void MetaTable::clear() {
  std::vector<Row>().swap(rows_);
  std::vector<uint32_t>().swap(slots_);
  std::vector<char>().swap(bytes_);
  std::unordered_map<uint64_t, TraceContextPtr>().swap(traces_);
  shift_ = 64;
  deadBytes_ = 0;
}

void MetaTable::reserve(size_t rows, size_t signatureBytes) {
  rows_.reserve(rows_.size() + rows);
  bytes_.reserve(bytes_.size() + signatureBytes + rows);
  size_t want = kMinSlots;
  while (want * 3 < (rows_.size() + rows) * 4) want *= 2;
  if (want > slots_.size()) rehash(want);
}

void MetaTable::shrinkToFit() {
  if (deadBytes_ > 0) compact();
  bytes_.shrink_to_fit();
  rows_.shrink_to_fit();
  if (rows_.empty()) {
    std::vector<uint32_t>().swap(slots_);
    shift_ = 64;
    return;
  }
  size_t want = kMinSlots;
  while (want * 3 < rows_.size() * 4) want *= 2;
  if (want < slots_.size()) rehash(want);
}

void MetaTable::rehash(size_t slots) {
  std::vector<uint32_t>(slots, 0).swap(slots_);
  shift_ = 64 - std::countr_zero(slots);
  for (size_t i = 0; i < rows_.size(); ++i) slots_[slotOf(rows_[i].id)] = static_cast<uint32_t>(i + 1);
}

void MetaTable::compact() {
  std::vector<char> live;
  live.reserve(bytes_.size() - deadBytes_);
  for (Row& r : rows_) {
    const char* from = bytes_.data() + r.signature;
    const size_t size = signatureAt(r.signature).size;
    r.signature = static_cast<uint32_t>(live.size());
    live.insert(live.end(), from, from + size);
  }
  bytes_.swap(live);
  deadBytes_ = 0;
}

bool MetaTable::setFlags(uint64_t id, uint8_t bits) {
  auto i = indexOf(id);
  if (!i) return false;
  setFlagsAt(*i, bits);
  return true;
}

bool MetaTable::clearFlags(uint64_t id, uint8_t bits) {
  auto i = indexOf(id);
  if (!i) return false;
  clearFlagsAt(*i, bits);
  return true;
}

size_t MetaTable::heapBytes() const {
  // A trace's map node and its three texts (short ones inline).
  constexpr size_t kPerTrace = 48 + sizeof(TraceContext) + 16;
  return rows_.capacity() * sizeof(Row) + slots_.capacity() * sizeof(uint32_t) + bytes_.capacity() +
         traces_.bucket_count() * sizeof(void*) + traces_.size() * kPerTrace;
}

}  // namespace varnok::artifactmanager
