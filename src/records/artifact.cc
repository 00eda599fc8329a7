#include "records/artifact.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_set>

#include "base/mutex.h"
#include "base/text.h"

namespace varnok::artifactmanager {

using base::Error;

std::string hexDigest(const Sha256Digest& digest) { return base::HexEncode(digest.data(), digest.size()); }

std::string Artifact::ContentHashHex() const { return hexDigest(ContentHash); }

template <class T>
uint32_t HandleTable<T>::add(T* p) {
  uint32_t h = 0;
  if (!free_.empty()) {
    h = free_.back();
    free_.pop_back();
  } else if (next_ <= UINT32_MAX) {
    h = static_cast<uint32_t>(next_++);
  } else {
    return 0;
  }
  const auto [segment, offset] = place(h);
  std::atomic<T*>* slots = segments_[segment].load(std::memory_order_relaxed);
  if (slots == nullptr) {
    const size_t size = static_cast<size_t>(kFirst) << segment;
    slots = new std::atomic<T*>[size];
    for (size_t i = 0; i < size; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
    segments_[segment].store(slots, std::memory_order_release);
  }
  slots[offset].store(p, std::memory_order_release);
  return h;
}

template <class T>
void HandleTable<T>::remove(uint32_t h) {
  const auto [segment, offset] = place(h);
  segments_[segment].load(std::memory_order_relaxed)[offset].store(nullptr, std::memory_order_relaxed);
  free_.push_back(h);
}

// The interned directory parts of record paths. Process-wide: records are
// made by download workers and the update task, and may outlive any one
// manager. A part is found or made under the lock; a record gives its
// reference back without it, and the parts no record holds any more are
// swept under the lock whenever the table has doubled since the last
// sweep. So a part is never freed while a lookup can still hand it out, and
// the table stays within twice the parts in use.
struct DirPool {
  struct ByBytes {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    size_t operator()(const InternedDir* d) const noexcept { return (*this)(d->view()); }
  };
  struct SameBytes {
    using is_transparent = void;
    static std::string_view bytes(std::string_view s) { return s; }
    static std::string_view bytes(const InternedDir* d) { return d->view(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return bytes(a) == bytes(b);
    }
  };

  // The handle of `dir`'s part, one reference taken; 0 when no handle is
  // left.
  uint32_t intern(std::string_view dir) VARNOK_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    if (auto it = parts.find(dir); it != parts.end()) {
      (*it)->refs_.fetch_add(1, std::memory_order_relaxed);
      return (*it)->handle_;
    }
    if (parts.size() >= sweepAt) {
      sweep();
      sweepAt = std::max<size_t>(kMinSweep, parts.size() * 2);
    }
    const auto size = static_cast<uint32_t>(dir.size());
    auto* made = new (::operator new(sizeof(InternedDir) + size)) InternedDir(size);
    std::memcpy(reinterpret_cast<char*>(made + 1), dir.data(), size);
    made->refs_.store(1, std::memory_order_relaxed);
    made->handle_ = handles.add(made);
    if (made->handle_ == 0) {
      made->~InternedDir();
      ::operator delete(static_cast<void*>(made));
      return 0;
    }
    parts.insert(made);
    return made->handle_;
  }

  // Frees the parts no record holds. A count seen at zero stays there: only
  // `intern`, under the lock, takes a new reference.
  void sweep() VARNOK_REQUIRES(mu) {
    for (auto it = parts.begin(); it != parts.end();) {
      InternedDir* d = *it;
      if (d->refs_.load(std::memory_order_acquire) != 0) {
        ++it;
        continue;
      }
      it = parts.erase(it);  // may hash the part: freed only after
      handles.remove(d->handle_);
      d->~InternedDir();
      ::operator delete(static_cast<void*>(d));
    }
  }

  size_t live() VARNOK_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    sweep();
    return parts.size();
  }

  static constexpr size_t kMinSweep = 64;
  base::Mutex mu;
  std::unordered_set<InternedDir*, ByBytes, SameBytes> parts VARNOK_GUARDED_BY(mu);
  // Given out and taken back under `mu`; read by the records without it.
  HandleTable<InternedDir> handles;
  size_t sweepAt VARNOK_GUARDED_BY(mu) = kMinSweep;
};

namespace {

// Never destroyed: a record may be released while statics are torn down.
DirPool& dirs() {
  static auto* pool = new DirPool;
  return *pool;
}

}  // namespace

const InternedDir* Artifact::dirOf(uint32_t handle) { return dirs().handles.at(handle); }

Artifact::~Artifact() {
  if (dir_ != 0) dirs().handles.at(dir_)->refs_.fetch_sub(1, std::memory_order_acq_rel);
}

ArtifactPtr makeArtifact(std::string_view fileName) {
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  const size_t slash = fileName.rfind('/');
  uint32_t dir = 0;
  std::string_view name = fileName;
  if (slash != std::string_view::npos && slash < kMax) {
    dir = dirs().intern(fileName.substr(0, slash + 1));
    if (dir != 0) name = fileName.substr(slash + 1);
  }
  const auto size = static_cast<uint16_t>(std::min<size_t>(name.size(), UINT16_MAX));
  auto* record = new (::operator new(std::max(sizeof(Artifact), Artifact::kNameAt + size))) Artifact(dir, size);
  assert(record->nameStart_ == reinterpret_cast<char*>(record) + Artifact::kNameAt);
  std::memcpy(reinterpret_cast<char*>(record) + Artifact::kNameAt, name.data(), size);
  return ArtifactPtr(record);
}

size_t internedDirCount() { return dirs().live(); }

InstalledState installedStateOf(const struct stat& st) {
  // Device numbers are small; the odd multiplier spreads them over the high
  // bits, where inode numbers seldom reach.
  constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;
  return InstalledState{static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
                        static_cast<uint64_t>(st.st_ino) ^ (static_cast<uint64_t>(st.st_dev) * kMix),
                        static_cast<int64_t>(st.st_size)};
}

namespace {

size_t hashOf(const Resource& r) {
  size_t h = 0;
  auto mix = [&h](size_t v) { h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2); };
  for (const std::string* s : {&r.ContentType, &r.FileMode, &r.FileOwner, &r.FileGroup}) {
    mix(std::hash<std::string>{}(*s));
  }
  for (const Dependency& d : r.Dependencies) {
    mix(std::hash<uint64_t>{}(d.ResourceID));
    mix(std::hash<uint64_t>{}(d.TargetID));
    mix(std::hash<uint64_t>{}(d.Relation));
  }
  return h;
}

}  // namespace

// The interned attributes by hash. A block whose count has reached zero
// stays listed until its last holder, which alone can see it at zero (a
// count at zero is never raised again), takes it out under the lock and
// frees it.
struct ResourcePoolState {
  base::Mutex mu;
  std::unordered_map<size_t, std::vector<ResourcePtr::Block*>> byHash VARNOK_GUARDED_BY(mu);
};

// Every attribute block's handle.
struct ResourceHandles {
  base::Mutex mu;
  HandleTable<ResourcePtr::Block> table;  // written under mu
};

namespace {

// Never destroyed: a record may be released while statics are torn down.
ResourceHandles& resourceBlocks() {
  static auto* handles = new ResourceHandles;
  return *handles;
}

}  // namespace

ResourcePtr::Block* ResourcePtr::blockOf(uint32_t h) { return resourceBlocks().table.at(h); }

ResourcePtr ResourcePtr::adopt(Block* adopted) {
  ResourceHandles& handles = resourceBlocks();
  {
    base::MutexLock lock(handles.mu);
    adopted->handle = handles.table.add(adopted);
  }
  // No handle left: not before 2^32 blocks, which memory does not hold.
  if (adopted->handle == 0) {
    delete adopted;
    return ResourcePtr();
  }
  ResourcePtr p;
  p.h_ = adopted->handle;
  return p;
}

void ResourcePtr::release() {
  const uint32_t handle = std::exchange(h_, 0);
  if (handle == 0) return;
  Block* b = blockOf(handle);
  if (b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (std::shared_ptr<ResourcePoolState> pool = std::move(b->pool)) {
    base::MutexLock lock(pool->mu);
    const size_t h = hashOf(b->value);
    auto it = pool->byHash.find(h);
    if (it != pool->byHash.end()) {
      std::erase(it->second, b);
      if (it->second.empty()) pool->byHash.erase(it);
    }
  }
  {
    ResourceHandles& handles = resourceBlocks();
    base::MutexLock lock(handles.mu);
    handles.table.remove(handle);
  }
  delete b;
}

ResourcePtr makeResource(Resource r) { return ResourcePtr::adopt(new ResourcePtr::Block{std::move(r), 1, 0, nullptr}); }

ResourcePool::ResourcePool() : state_(std::make_shared<ResourcePoolState>()) {}

ResourcePtr ResourcePool::Intern(Resource r) {
  const size_t h = hashOf(r);
  base::MutexLock lock(state_->mu);
  auto& slot = state_->byHash[h];
  for (ResourcePtr::Block* b : slot) {
    if (!(b->value == r)) continue;
    // Shared only while some holder keeps it: one at zero is on its way out.
    uint32_t n = b->refs.load(std::memory_order_relaxed);
    while (n != 0 && !b->refs.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
    }
    if (n != 0) {
      ResourcePtr p;
      p.h_ = b->handle;
      return p;
    }
  }
  auto* made = new ResourcePtr::Block{std::move(r), 1, 0, state_};
  ResourcePtr p = ResourcePtr::adopt(made);
  if (p) slot.push_back(made);
  return p;
}

size_t ResourcePool::Size() {
  base::MutexLock lock(state_->mu);
  size_t n = 0;
  for (const auto& [h, blocks] : state_->byHash) {
    for (const ResourcePtr::Block* b : blocks) n += b->refs.load(std::memory_order_relaxed) != 0 ? 1 : 0;
  }
  return n;
}

}  // namespace varnok::artifactmanager
