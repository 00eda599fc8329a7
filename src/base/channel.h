// Channels: Go-style typed queues between threads.
//
// `Chan<T>(0)` is a hand-off: `Send` waits until a receiver has taken the
// value. `Chan<T>(n)` buffers up to n values. `Close` wakes every waiter;
// receives then drain the buffer and afterwards report "closed" (nullopt);
// a send on a closed channel fails (returns false) instead of panicking.
//
// Blocking operations take a context and give up when it ends (a null
// context never ends). When the operation could complete and the context
// has ended at the same time, either may win, as in Go. Use
// `Select` (select.h) to wait on several channels, contexts and timers at
// once. A `Chan` is shared by reference (it is neither copied nor moved);
// hold it in a shared_ptr or as a member that outlives its users.
//
// `RecvChan<T>` is a receive-only view of a channel, as Go's `<-chan T`:
// an owner that alone may send and close hands it out instead of the
// channel (a context's done channel).
//
// All operations are safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

namespace varnok::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;

namespace detail {
struct RecvChanAccess;
}  // namespace detail

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0);
  ~Chan();
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is taken (capacity 0) or buffered. Returns false
  // when the channel is closed or `ctx` ends first (the value is dropped).
  bool Send(const ContextPtr& ctx, T value);
  // Never blocks: true when the value was buffered or handed to a waiting
  // receiver.
  bool TrySend(T value);

  // Blocks until a value arrives. nullopt when the channel is closed and
  // drained, or `ctx` ends first.
  std::optional<T> Recv(const ContextPtr& ctx);
  // Never blocks: a value when one is buffered or a sender is waiting.
  std::optional<T> TryRecv();

  // Idempotent. Pending and later sends fail; receivers drain, then get nullopt.
  void Close();
  bool Closed() const;

  size_t Capacity() const;
  // Values buffered now (always 0 for a hand-off channel).
  size_t Len() const;

  // The implementation (select.h and channel_impl.h) reaches the state.
  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Receives from a channel it does not own; it can neither send nor close.
// Copied freely; must not outlive the channel.
template <typename T>
class RecvChan {
 public:
  // Implicit, like Go's conversion of a channel to its receive-only type.
  RecvChan(Chan<T>& ch) : ch_(&ch) {}  // NOLINT(google-explicit-constructor)

  std::optional<T> Recv(const ContextPtr& ctx) const { return ch_->Recv(ctx); }
  std::optional<T> TryRecv() const { return ch_->TryRecv(); }
  bool Closed() const { return ch_->Closed(); }
  size_t Capacity() const { return ch_->Capacity(); }
  size_t Len() const { return ch_->Len(); }

 private:
  friend struct detail::RecvChanAccess;
  Chan<T>* ch_;
};

}  // namespace varnok::base

#include "base/channel_impl.h"
