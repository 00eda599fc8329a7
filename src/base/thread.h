// Threads with small stacks, and a WaitGroup.
//
// The agent runs hundreds of threads in a 32-bit address space, so the
// default stack of every thread the process creates (std::thread,
// std::jthread and the gRPC runtime's own) is set once at the top of main
// with `SetDefaultThreadStackSize`. `WaitGroup` is Go's sync.WaitGroup,
// with a wait that ends with the caller's context.
#pragma once

#include <cstddef>
#include <memory>

#include "base/channel.h"
#include "base/context.h"
#include "base/mutex.h"

namespace varnok::base {

inline constexpr size_t kDefaultThreadStackSize = 256 * 1024;
// ThreadSanitizer builds raise smaller sizes to this (see thread.cc).
inline constexpr size_t kSanitizerMinStackSize = 2 * 1024 * 1024;

// Sets the stack size of threads created from now on. Call before starting
// any thread. Returns false when the C library refused it (below
// PTHREAD_STACK_MIN). Under ThreadSanitizer, at least
// kSanitizerMinStackSize is used.
bool SetDefaultThreadStackSize(size_t bytes = kDefaultThreadStackSize);

class WaitGroup {
 public:
  WaitGroup();
  void Add(int n = 1);
  void Done();
  // Blocks until the count returns to zero (true), or until `ctx` ends
  // first (false; null: never ends).
  bool Wait(const ContextPtr& ctx = nullptr);

 private:
  Mutex mu_;
  int count_ VARNOK_GUARDED_BY(mu_) = 0;
  std::shared_ptr<Chan<bool>> zero_ VARNOK_GUARDED_BY(mu_);  // closed while the count is zero
};

}  // namespace varnok::base
