// The cap on bytes of artifact content per second, over all download
// workers together (`Scaling`/`MaxDownloadBytesPerSec`).
//
// A token bucket on bytes, on the injected clock. The bytes are counted as
// they arrive: each chunk is paid for when it is handed to the stage, and
// the worker that took it waits until the bucket is out of debt before it
// reads the next one. So a chunk larger than the bucket still goes through
// (the cap spreads the wait after it), and over any stretch of time the
// bytes taken stay within the rate plus one bucket. The bucket holds a
// tenth of a second of the rate, so a pause does not let a burst through.
//
// Reading slower only caps the wire when the sender cannot run ahead of
// the reader: with a cap set the session client also keeps the transport's
// receive windows small (grpcclient/client.h).
//
// Owner: the artifact manager. Threads: `Take` from any download worker at
// once; every wait ends when its context does.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace varnok::artifactmanager {

class ByteRateLimiter {
 public:
  // REQUIRES: bytesPerSecond > 0. `clock` must outlive the limiter.
  ByteRateLimiter(base::Clock& clock, int64_t bytesPerSecond);

  // Pays for `n` bytes just received, then waits while the bucket is in
  // debt. The error is the context's when it ended first.
  base::Error Take(const base::ContextPtr& ctx, size_t n);

  int64_t rate() const { return rate_; }
  // The bytes paid for so far.
  uint64_t taken() const;

 private:
  base::Clock& clock_;
  const int64_t rate_;
  const double burst_;
  mutable base::Mutex mu_;
  double tokens_ VARNOK_GUARDED_BY(mu_);  // negative: debt
  base::MonoTime last_ VARNOK_GUARDED_BY(mu_);
  uint64_t taken_ VARNOK_GUARDED_BY(mu_) = 0;
};

}  // namespace varnok::artifactmanager
