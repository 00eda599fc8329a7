#include "records/artifact.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_set>

#include "base/mutex.h"

namespace varnok::artifactmanager {

using base::Error;

std::string hexDigest(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return out;
}

std::string artifact::ContentHashHex() const { return hexDigest(ContentHash); }

// The interned directory parts of record paths. Process-wide: records are
// made by download workers and the update task, and may outlive any one
// manager. A part is found or made under the lock; a record gives its
// reference back without it, and the parts no record holds any more are
// swept under the lock whenever the table has doubled since the last
// sweep. So a part is never freed while a lookup can still hand it out, and
// the table stays within twice the parts in use.
struct dirPool {
  struct byBytes {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    size_t operator()(const internedDir* d) const noexcept { return (*this)(d->view()); }
  };
  struct sameBytes {
    using is_transparent = void;
    static std::string_view bytes(std::string_view s) { return s; }
    static std::string_view bytes(const internedDir* d) { return d->view(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return bytes(a) == bytes(b);
    }
  };

  internedDir* intern(std::string_view dir) VARNOK_EXCLUDES(mu) {
    base::MutexLock lock(mu);
    if (auto it = parts.find(dir); it != parts.end()) {
      (*it)->refs_.fetch_add(1, std::memory_order_relaxed);
      return *it;
    }
    if (parts.size() >= sweepAt) {
      sweep();
      sweepAt = std::max<size_t>(kMinSweep, parts.size() * 2);
    }
    const auto size = static_cast<uint32_t>(dir.size());
    auto* made = new (::operator new(sizeof(internedDir) + size)) internedDir(size);
    std::memcpy(reinterpret_cast<char*>(made + 1), dir.data(), size);
    made->refs_.store(1, std::memory_order_relaxed);
    parts.insert(made);
    return made;
  }

  // Frees the parts no record holds. A count seen at zero stays there: only
  // `intern`, under the lock, takes a new reference.
  void sweep() VARNOK_REQUIRES(mu) {
    for (auto it = parts.begin(); it != parts.end();) {
      internedDir* d = *it;
      if (d->refs_.load(std::memory_order_acquire) != 0) {
        ++it;
        continue;
      }
      it = parts.erase(it);  // may hash the part: freed only after
      d->~internedDir();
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
  std::unordered_set<internedDir*, byBytes, sameBytes> parts VARNOK_GUARDED_BY(mu);
  size_t sweepAt VARNOK_GUARDED_BY(mu) = kMinSweep;
};

namespace {

// Never destroyed: a record may be released while statics are torn down.
dirPool& dirs() {
  static auto* pool = new dirPool;
  return *pool;
}

}  // namespace

artifact::~artifact() {
  if (dir_ != nullptr) dir_->refs_.fetch_sub(1, std::memory_order_acq_rel);
}

ArtifactPtr makeArtifact(std::string_view fileName) {
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  const size_t slash = fileName.rfind('/');
  internedDir* dir = nullptr;
  std::string_view name = fileName;
  if (slash != std::string_view::npos) {
    dir = dirs().intern(fileName.substr(0, std::min(slash + 1, kMax)));
    name = fileName.substr(slash + 1);
  }
  const auto size = static_cast<uint32_t>(std::min(name.size(), kMax));
  auto* record = new (::operator new(sizeof(artifact) + size + 1)) artifact(dir, size);
  char* bytes = reinterpret_cast<char*>(record + 1);
  std::memcpy(bytes, name.data(), size);
  bytes[size] = '\0';
  return ArtifactPtr(record);
}

size_t internedDirCount() { return dirs().live(); }

installedState installedStateOf(const struct stat& st) {
  // Device numbers are small; the odd multiplier spreads them over the high
  // bits, where inode numbers seldom reach.
  constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;
  return installedState{static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
                        static_cast<uint64_t>(st.st_ino) ^ (static_cast<uint64_t>(st.st_dev) * kMix),
                        static_cast<int64_t>(st.st_size)};
}

ResourcePtr ResourcePool::Intern(resource r) {
  base::MutexLock lock(mu_);
  auto& slot = byID_[r.ID];
  for (auto it = slot.begin(); it != slot.end();) {
    if (auto live = it->lock()) {
      if (*live == r) return live;
      ++it;
    } else {
      it = slot.erase(it);
    }
  }
  auto made = std::make_shared<const resource>(std::move(r));
  slot.emplace_back(made);
  return made;
}

size_t ResourcePool::Size() {
  base::MutexLock lock(mu_);
  size_t n = 0;
  for (auto it = byID_.begin(); it != byID_.end();) {
    std::erase_if(it->second, [](const auto& w) { return w.expired(); });
    n += it->second.size();
    it = it->second.empty() ? byID_.erase(it) : std::next(it);
  }
  return n;
}

}  // namespace varnok::artifactmanager
