// Threads with small stacks, and a WaitGroup.
//
// The agent runs hundreds of threads in a 32-bit address space, so the
// default stack of every thread the process creates (std::thread,
// std::jthread and the gRPC runtime's own) is set once at the top of main
// with `SetDefaultThreadStackSize`. `WaitGroup` is Go's sync.WaitGroup.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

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
  void Add(int n = 1);
  void Done();
  // Blocks until the count returns to zero.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace varnok::base
