// Running code on a thread stack of a given size, and measuring how much of
// that stack it used.
//
// The agent's threads have small stacks (base::kDefaultThreadStackSize), so
// a decoder that recursed without bound over outside input would crash the
// agent where a test thread with the default 8 MiB stack survives. Tests of
// such inputs run the code with `RunOnStack(AgentStackSize(), ...)`.
#pragma once

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "base/thread.h"

namespace varnok::testutil {

namespace stackdetail {

inline constexpr unsigned char kPaint = 0xA5;

inline void* trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

// Reads memory that a sanitizer may still mark as a dead stack frame.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("address", "thread")))
#endif
inline size_t
untouchedBytes(const unsigned char* low, size_t size) {
  size_t i = 0;
  while (i < size && low[i] == kPaint) ++i;
  return i;
}

}  // namespace stackdetail

// Runs `fn` on a new thread whose stack is exactly `size` bytes (mapped
// here, painted first) and returns how many bytes of it were written: the
// thread's high-water mark, including what the C library keeps at the top
// of a thread's stack. Returns 0 when the thread could not be started (the
// failure is recorded).
inline size_t RunOnStack(size_t size, const std::function<void()>& fn) {
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) {
    ADD_FAILURE() << "mmap of a " << size << "-byte stack failed";
    return 0;
  }
  std::memset(mem, stackdetail::kPaint, size);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, mem, size);
  pthread_t thread;
  size_t used = 0;
  if (int rc = pthread_create(&thread, &attr, stackdetail::trampoline, const_cast<std::function<void()>*>(&fn)); rc != 0) {
    ADD_FAILURE() << "pthread_create: " << std::strerror(rc);
  } else {
    pthread_join(thread, nullptr);
    used = size - stackdetail::untouchedBytes(static_cast<const unsigned char*>(mem), size);
  }
  pthread_attr_destroy(&attr);
  ::munmap(mem, size);
  return used;
}

// The stack size the agent's threads get in this build (ThreadSanitizer
// builds raise it, see base::SetDefaultThreadStackSize).
inline size_t AgentStackSize() {
#if defined(__SANITIZE_THREAD__)
  return std::max(base::kDefaultThreadStackSize, base::kSanitizerMinStackSize);
#else
  return base::kDefaultThreadStackSize;
#endif
}

// What a decoder may use of an agent-sized stack on the deepest document it
// accepts: a quarter of it; three quarters under AddressSanitizer, whose
// unoptimised frames with red zones are about ten times larger (the
// decoders' figures are printed by their tests).
inline size_t StackBudget() {
#if defined(__SANITIZE_ADDRESS__)
  return AgentStackSize() / 4 * 3;
#else
  return AgentStackSize() / 4;
#endif
}

// How many bytes of an agent-sized stack `fn` itself uses: the high-water
// mark of `fn` less that of a thread that does nothing.
inline size_t StackUseOf(const std::function<void()>& fn) {
  const size_t idle = RunOnStack(AgentStackSize(), [] {});
  const size_t used = RunOnStack(AgentStackSize(), fn);
  return used > idle ? used - idle : 0;
}

}  // namespace varnok::testutil
