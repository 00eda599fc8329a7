#include "artifactmanager/trace_cache.h"

#include <memory>

#include "base/context.h"
#include "base/select.h"

namespace varnok::artifactmanager {

TraceCache::TraceCache(base::Clock& clock, base::Duration defaultExpiration, base::Duration sweepInterval)
    : clock_(clock), defaultExpiration_(defaultExpiration), sweepInterval_(sweepInterval) {
  // The ticker is created here, not on the task, so that a test that
  // advances a manual clock right after construction cannot miss it.
  std::shared_ptr<base::Ticker> ticker = clock_.NewTicker(sweepInterval_);
  sweeper_ = std::thread([this, ticker] {
    bool running = true;
    while (running) {
      base::Select()
          .Recv(ticker->C(), [this](std::optional<base::WallTime>) { DeleteExpired(); })
          .Recv(stop_, [&](std::optional<std::monostate>) { running = false; })
          .Wait();
    }
    ticker->Stop();
  });
}

// The sweep callback uses `this`, so the task must end before the map and mutex go.
TraceCache::~TraceCache() { Stop(); }

void TraceCache::Stop() {
  stop_.Close();
  std::lock_guard lock(join_mu_);
  if (sweeper_.joinable()) sweeper_.join();
}

void TraceCache::Set(std::string key, std::string value, base::Duration ttl) {
  // A `ttl` of zero equals `kDefault`: stored at 10 s with a 180 s default, the entry expires at
  // 190 s.
  base::MonoTime expires = clock_.Monotonic() + (ttl == kDefault ? defaultExpiration_ : ttl);
  std::lock_guard lock(mu_);
  items_.insert_or_assign(std::move(key), Entry{std::move(value), expires});
}

std::optional<std::string> TraceCache::Get(std::string_view key) const {
  base::MonoTime now = clock_.Monotonic();
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  // The expiry instant itself counts as expired: an entry due at 190 s is absent at 190 s.
  if (it == items_.end() || now >= it->second.expires) return std::nullopt;
  return it->second.value;
}

void TraceCache::Delete(std::string_view key) {
  std::lock_guard lock(mu_);
  // Looked up first because erasing by `string_view` directly needs C++23; an absent key is a
  // no-op.
  auto it = items_.find(key);
  if (it != items_.end()) items_.erase(it);
}

size_t TraceCache::ItemCount() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void TraceCache::DeleteExpired() {
  base::MonoTime now = clock_.Monotonic();
  std::lock_guard lock(mu_);
  std::erase_if(items_, [now](const auto& kv) { return now >= kv.second.expires; });
}

}  // namespace varnok::artifactmanager
