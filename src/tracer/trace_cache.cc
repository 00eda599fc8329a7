/*
 * Keeps string values under string keys until a time on the monotonic clock. `Get` judges expiry
 * itself, so correctness does not depend on the sweep, which only frees memory. One mutex guards
 * the table for callers and the sweep thread alike.
 */
#include "tracer/trace_cache.h"

#include <memory>


namespace varnok::artifactmanager {

TraceCache::TraceCache(base::Clock& clock, base::Duration defaultExpiration, base::Duration sweepInterval,
                       base::ThreadStarter starter)
    : clock_(clock),
      defaultExpiration_(defaultExpiration),
      sweeper_(clock, sweepInterval, [this](const base::ContextPtr&) { DeleteExpired(); }, std::move(starter)) {}

// The sweep calls back into this object, so it must have ended before the table and mutex go.
TraceCache::~TraceCache() { Stop(); }

// The runner arms its ticker in Start, before its task runs, so a test that
// advances a manual clock right after Start cannot miss the first sweep.
base::Error TraceCache::Start() { return sweeper_.Start(); }

void TraceCache::Stop() { sweeper_.Stop(); }

void TraceCache::Set(std::string key, std::string value, base::Duration ttl) {
  // With the default of 180 s, an entry set at 100 s expires at 280 s and is already absent when
  // read at exactly 280 s.
  base::MonoTime expires = clock_.Monotonic() + (ttl == kDefault ? defaultExpiration_ : ttl);
  base::MutexLock lock(mu_);
  items_.insert_or_assign(std::move(key), Entry{std::move(value), expires});
}

std::optional<std::string> TraceCache::Get(std::string_view key) const {
  base::MonoTime now = clock_.Monotonic();
  base::MutexLock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end() || now >= it->second.expires) return std::nullopt;
  return it->second.value;
}

void TraceCache::Delete(std::string_view key) {
  base::MutexLock lock(mu_);
  auto it = items_.find(key);
  // Erased by iterator because the lookup takes a string view, without building a key string.
  if (it != items_.end()) items_.erase(it);
}

size_t TraceCache::ItemCount() const {
  base::MutexLock lock(mu_);
  return items_.size();
}

void TraceCache::DeleteExpired() {
  base::MonoTime now = clock_.Monotonic();
  base::MutexLock lock(mu_);
  std::erase_if(items_, [now](const auto& kv) { return now >= kv.second.expires; });
}

}  // namespace varnok::artifactmanager
