// Mutexes whose locking rules the compiler checks.
//
// `Mutex` and `SharedMutex` are std::mutex and std::shared_mutex with
// clang's thread-safety attributes, so a field says which lock guards it and
// a function says which lock it needs, and clang's -Wthread-safety (the
// VARNOK_THREAD_SAFETY build) refuses an access without the lock:
//
//   class Counter {
//    public:
//     void Add(int n) VARNOK_EXCLUDES(mu_) {
//       MutexLock lock(mu_);
//       AddLocked(n);
//     }
//    private:
//     void AddLocked(int n) VARNOK_REQUIRES(mu_) { total_ += n; }
//     Mutex mu_;
//     int total_ VARNOK_GUARDED_BY(mu_) = 0;
//   };
//
// The attributes expand to nothing on other compilers. They carry the
// project's prefix because gRPC's headers bring abseil's unprefixed
// GUARDED_BY and friends along.
//
// Locks are taken through the scoped types (`MutexLock`, `WriterLock`,
// `ReaderLock`); a scope that must drop the lock for a while (to run a
// callback or deliver a value) calls Unlock and Lock on its scoped lock, and
// the analysis follows. `CondVar` waits on a `Mutex` the caller holds.
//
// Where the analysis cannot follow a lock (a set of locks taken in address
// order, a lock held across a virtual call), `AssertHeld` states that the
// caller holds it; it checks nothing at run time.
//
// All types are safe for concurrent use, like the standard ones they wrap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VARNOK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VARNOK_THREAD_ANNOTATION(x)
#endif

// On a type: it is a lock ("mutex").
#define VARNOK_CAPABILITY(x) VARNOK_THREAD_ANNOTATION(capability(x))
// On a type: an object that holds a lock for its lifetime.
#define VARNOK_SCOPED_CAPABILITY VARNOK_THREAD_ANNOTATION(scoped_lockable)
// On a field: read or written only with the lock held (reads: shared is enough).
#define VARNOK_GUARDED_BY(x) VARNOK_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: what it points to is guarded by the lock.
#define VARNOK_PT_GUARDED_BY(x) VARNOK_THREAD_ANNOTATION(pt_guarded_by(x))
// On a lock: the order in which locks are taken.
#define VARNOK_ACQUIRED_BEFORE(...) VARNOK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VARNOK_ACQUIRED_AFTER(...) VARNOK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// On a function: the caller holds the lock (exclusively, or at least shared).
#define VARNOK_REQUIRES(...) VARNOK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VARNOK_REQUIRES_SHARED(...) VARNOK_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// leveldb's spelling of VARNOK_REQUIRES.
#define VARNOK_EXCLUSIVE_LOCKS_REQUIRED(...) VARNOK_REQUIRES(__VA_ARGS__)
// On a function: it takes or drops the lock.
#define VARNOK_ACQUIRE(...) VARNOK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VARNOK_ACQUIRE_SHARED(...) VARNOK_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VARNOK_RELEASE(...) VARNOK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VARNOK_RELEASE_SHARED(...) VARNOK_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VARNOK_TRY_ACQUIRE(...) VARNOK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: the caller must not hold the lock (the function takes it).
#define VARNOK_EXCLUDES(...) VARNOK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: after it returns, the lock counts as held.
#define VARNOK_ASSERT_CAPABILITY(x) VARNOK_THREAD_ANNOTATION(assert_capability(x))
#define VARNOK_ASSERT_SHARED_CAPABILITY(x) VARNOK_THREAD_ANNOTATION(assert_shared_capability(x))
// On a function: it returns a reference to the lock.
#define VARNOK_RETURN_CAPABILITY(x) VARNOK_THREAD_ANNOTATION(lock_returned(x))
// On a function: not analysed (say why next to it).
#define VARNOK_NO_THREAD_SAFETY_ANALYSIS VARNOK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace varnok::base {

class CondVar;

class VARNOK_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() VARNOK_ACQUIRE() { mu_.lock(); }
  void Unlock() VARNOK_RELEASE() { mu_.unlock(); }
  bool TryLock() VARNOK_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds this mutex.
  void AssertHeld() const VARNOK_ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

class VARNOK_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() VARNOK_ACQUIRE() { mu_.lock(); }
  void Unlock() VARNOK_RELEASE() { mu_.unlock(); }
  void LockShared() VARNOK_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() VARNOK_RELEASE_SHARED() { mu_.unlock_shared(); }
  void AssertHeld() const VARNOK_ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const VARNOK_ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex (MutexLock) or a SharedMutex exclusively (WriterLock) for
// its scope. Unlock and Lock drop and retake it inside the scope; the
// destructor releases it only when held.
template <typename M>
class VARNOK_SCOPED_CAPABILITY ExclusiveLock {
 public:
  explicit ExclusiveLock(M& mu) VARNOK_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~ExclusiveLock() VARNOK_RELEASE() {
    if (held_) mu_.Unlock();
  }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  void Unlock() VARNOK_RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() VARNOK_ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  M& mu_;
  bool held_ = true;
};
using MutexLock = ExclusiveLock<Mutex>;
using WriterLock = ExclusiveLock<SharedMutex>;

// Holds a SharedMutex shared for its scope.
class VARNOK_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) VARNOK_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() VARNOK_RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A role a thread plays, not a lock it takes: the one task that may reach
// some state (one writer, say) holds it. Fields say VARNOK_GUARDED_BY(role)
// and functions VARNOK_REQUIRES(role), and the analysis refuses a call from
// code that does not hold it. The task's entry point says it runs as the
// role with Assume; nothing is checked or taken at run time.
class VARNOK_CAPABILITY("role") Role {
 public:
  Role() = default;
  Role(const Role&) = delete;
  Role& operator=(const Role&) = delete;

  // From here to the end of the caller's scope, the caller holds the role.
  void Assume() const VARNOK_ASSERT_CAPABILITY(this) {}
};

// A condition variable over a Mutex. Every wait may wake without a notify:
// callers re-check their condition in a loop.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `mu` while it waits; holds it again on return.
  void Wait(Mutex& mu) VARNOK_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Like Wait, returning no later than `deadline`; true when the deadline
  // passed.
  template <typename ClockT, typename DurationT>
  bool WaitUntil(Mutex& mu, std::chrono::time_point<ClockT, DurationT> deadline) VARNOK_REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool timed_out = cv_.wait_until(lock, deadline) == std::cv_status::timeout;
    lock.release();
    return timed_out;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace varnok::base
