#include "base/thread.h"

#include <pthread.h>

#include <algorithm>

#include "base/select.h"

namespace varnok::base {

bool SetDefaultThreadStackSize(size_t bytes) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps a large per-thread state in static TLS, which
  // glibc places on each thread's stack: with small stacks pthread_create
  // fails with EINVAL. Sanitizer builds are for tests, not for the device.
  bytes = std::max(bytes, kSanitizerMinStackSize);
#endif
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, bytes) == 0 && pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  return ok;
}

WaitGroup::WaitGroup() : zero_(std::make_shared<Chan<bool>>(0)) { zero_->Close(); }

// A count leaving zero gets a fresh channel, under the same lock; one
// returning to zero closes it, waking exactly the waiters of that period.
void WaitGroup::Add(int n) {
  MutexLock lock(mu_);
  const bool wasZero = count_ <= 0;
  count_ += n;
  if (wasZero && count_ > 0) zero_ = std::make_shared<Chan<bool>>(0);
  if (!wasZero && count_ <= 0) zero_->Close();
}

void WaitGroup::Done() { Add(-1); }

bool WaitGroup::Wait(const ContextPtr& ctx) {
  std::shared_ptr<Chan<bool>> zero;
  {
    MutexLock lock(mu_);
    if (count_ <= 0) return true;
    zero = zero_;
  }
  bool ended = false;
  Select sel;
  sel.Recv(*zero, [](std::optional<bool>) {});
  if (ctx) sel.Done(ctx, [&] { ended = true; });
  sel.Wait();
  return !ended;
}

}  // namespace varnok::base
