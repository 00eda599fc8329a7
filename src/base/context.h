// Cancellation contexts, after Go's context package.
//
// A tree of contexts: `Background()` is the root that never ends;
// `WithCancel`, `WithDeadline`/`WithTimeout` and `WithValue` derive children.
// Ending a context ends all its descendants. A child's deadline is the
// earlier of its own and its parent's. `Err()` tells why a context ended:
// `kCanceled` or `kDeadlineExceeded` (sentinels, test with `Is`).
//
// Waiting: `Done()` is a channel that is closed when the context ends, for
// use in `Select`; `Wait()` blocks until then. Blocking work that cannot
// select (a child process, a gRPC call) registers an action with `OnCancel`
// and unregisters it by dropping the returned handle.
//
// Contexts are shared (shared_ptr) and safe to use from any thread. The
// cancel function of a derived context must be called when the work it
// bounds is done, to release its timer and its place in the parent.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"

namespace varnok::base {

// Cancelled by its owner: our own doing. A deadline that passes is a time
// limit the other side did not meet.
inline const Error kCanceled = Error::Sentinel(ErrorKind::kCancelled, "context canceled");
inline const Error kDeadlineExceeded = Error::Sentinel(ErrorKind::kTransient, "context deadline exceeded");

// Ends a context (with kCanceled). Idempotent, callable from any thread.
using CancelFunc = std::function<void()>;

// Unregisters an OnCancel action when destroyed. Once the destructor has
// returned, the action is not running and will never run.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  explicit CancelRegistration(std::function<void()> unregister) : unregister_(std::move(unregister)) {}
  ~CancelRegistration() { Reset(); }
  CancelRegistration(CancelRegistration&& other) noexcept : unregister_(std::move(other.unregister_)) { other.unregister_ = nullptr; }
  CancelRegistration& operator=(CancelRegistration&& other) noexcept {
    if (this != &other) { Reset(); unregister_ = std::move(other.unregister_); other.unregister_ = nullptr; }
    return *this;
  }
  void Reset() { if (unregister_) { auto f = std::move(unregister_); unregister_ = nullptr; f(); } }

 private:
  std::function<void()> unregister_;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  virtual ~Context() = default;

  // Closed when the context ends. Never receives a value. Only the context
  // closes it: callers get a receive-only view.
  virtual RecvChan<bool> Done() = 0;
  // Empty while the context is live; kCanceled or kDeadlineExceeded after.
  virtual Error Err() const = 0;
  // The effective deadline, if any.
  virtual std::optional<MonoTime> Deadline() const = 0;
  // The value stored under `key` by this context or an ancestor.
  virtual const std::any* Value(const std::string& key) const = 0;
  // Runs `action` once when the context ends (at once, on this thread, when
  // it already has). Actions run on the thread that ends the context - for
  // a deadline, the clock's timer thread - so `action` must not block for
  // long.
  virtual CancelRegistration OnCancel(std::function<void()> action) = 0;

  // Blocks until the context ends.
  void Wait();
  // True once the context has ended.
  bool Ended() const { return static_cast<bool>(Err()); }
};

ContextPtr Background();

struct WithCancelResult {
  ContextPtr ctx;
  CancelFunc cancel;
};
WithCancelResult WithCancel(const ContextPtr& parent);
// Deadlines are measured on `clock`'s monotonic time.
// `deadline` is a time of `clock`, so the clock is never left to a default.
WithCancelResult WithDeadline(const ContextPtr& parent, MonoTime deadline, Clock& clock);
WithCancelResult WithTimeout(const ContextPtr& parent, Duration timeout, Clock& clock = RealClock());
ContextPtr WithValue(const ContextPtr& parent, std::string key, std::any value);

// Typed access to a context value; nullptr when absent or of another type.
template <typename T>
const T* ValueAs(const Context& ctx, const std::string& key) {
  const std::any* v = ctx.Value(key);
  return v ? std::any_cast<T>(v) : nullptr;
}

// Waits `d` on `clock`. Returns empty when the time passed, or ctx's Err()
// when the context ended first.
Error Sleep(const ContextPtr& ctx, Clock& clock, Duration d);

}  // namespace varnok::base
