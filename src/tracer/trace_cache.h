// The trace-ID cache: which trace IDs the agent handed out recently.
//
// The changeset writers store each trace ID they write (with an empty value
// and a lifetime of `TraceTTL` seconds; storing again restarts it); the
// trace relay accepts lines only for IDs found here. An entry past its
// expiry counts as absent at once; a sweep every `sweepInterval` (a
// periodic runner) frees the expired entries. All times come from the
// injected clock.
//
// Ownership: the artifact manager creates the cache and owns it; the trace
// relay borrows it. The sweep task runs from `Start` until `Stop` or
// destruction; a cache that never started only keeps its expired entries
// longer. Every operation is safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"

namespace varnok::artifactmanager {

class TraceCache {
 public:
  static constexpr base::Duration kDefaultExpiration = base::Seconds(180);
  static constexpr base::Duration kSweepInterval = base::Seconds(240);
  // Passed as the lifetime: use the cache's default.
  static constexpr base::Duration kDefault = base::Duration(0);

  // `starter` creates the sweep task's thread (empty: base::StartThread).
  explicit TraceCache(base::Clock& clock, base::Duration defaultExpiration = kDefaultExpiration,
                      base::Duration sweepInterval = kSweepInterval, base::ThreadStarter starter = {});
  ~TraceCache();
  TraceCache(const TraceCache&) = delete;
  TraceCache& operator=(const TraceCache&) = delete;

  // Stores `value` under `key` for `ttl` (kDefault: the default lifetime),
  // replacing an earlier entry and its expiry.
  void Set(std::string key, std::string value, base::Duration ttl = kDefault);
  // The value of a live entry.
  std::optional<std::string> Get(std::string_view key) const;
  bool Has(std::string_view key) const { return Get(key).has_value(); }
  void Delete(std::string_view key);
  // Entries held now, expired ones included until the next sweep.
  size_t ItemCount() const;
  // Frees every expired entry (what the periodic sweep does).
  void DeleteExpired();
  // Starts the sweep task. An error when its thread cannot be created;
  // starting again after that tries again.
  [[nodiscard]] base::Error Start();
  // Ends the sweep task and waits for it. Idempotent.
  void Stop();

 private:
  struct Entry {
    std::string value;
    base::MonoTime expires;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  base::Clock& clock_;
  const base::Duration defaultExpiration_;

  mutable base::Mutex mu_;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> items_ VARNOK_GUARDED_BY(mu_);

  // Declared last: stopped first.
  base::PeriodicRunner sweeper_;
};

}  // namespace varnok::artifactmanager
