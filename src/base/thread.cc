#include "base/thread.h"

#include <pthread.h>

#include <algorithm>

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

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return count_ <= 0; });
}

}  // namespace varnok::base
