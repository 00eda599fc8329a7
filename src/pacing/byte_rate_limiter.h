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
// the reader: with a cap set the session client keeps each stream's HTTP/2
// receive window small (`ReceiveWindowFor`, grpcclient/client.h), and the
// limiter admits only as many streams at once as keep their windows
// together within half a second of the rate (`Admit`), whatever the number
// of workers. What the control plane may send ahead of the reads is then
// bounded by the bucket and those windows.
//
// Owner: the artifact manager. Threads: `Take` from any download worker at
// once; every wait ends when its context does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace varnok::artifactmanager {

// The receive window per stream under a cap of `bytesPerSecond`: a
// sixteenth of a second of it, within 16 to 64 KiB.
int ReceiveWindowFor(int64_t bytesPerSecond);

class ByteRateLimiter {
 public:
  // REQUIRES: bytesPerSecond > 0. `clock` must outlive the limiter.
  ByteRateLimiter(base::Clock& clock, int64_t bytesPerSecond);

  // A stream's place among those the cap admits at once; the place is
  // given back when the object goes.
  class Admission {
   public:
    explicit Admission(base::Chan<bool>* slots) : slots_(slots) {}
    Admission(Admission&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)) {}
    Admission& operator=(Admission&&) = delete;
    ~Admission() {
      if (slots_) (void)slots_->TryRecv();
    }

   private:
    base::Chan<bool>* slots_;
  };
  // Waits for a place for one download (its streams); the error is the
  // context's when it ended first.
  base::Result<Admission> Admit(const base::ContextPtr& ctx);
  // How many downloads the cap admits at once.
  size_t streams() const { return streams_; }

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
  const size_t streams_;
  base::Chan<bool> slots_;  // one value per admitted download
  mutable base::Mutex mu_;
  double tokens_ VARNOK_GUARDED_BY(mu_);  // negative: debt
  base::MonoTime last_ VARNOK_GUARDED_BY(mu_);
  uint64_t taken_ VARNOK_GUARDED_BY(mu_) = 0;
};

}  // namespace varnok::artifactmanager
