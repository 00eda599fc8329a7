// Implementation of Chan<T> and the machinery it shares with Select.
// Included by channel.h; not for direct use.
//
// Design (after Go's runtime channels):
//
// Every channel has a mutex (ChanCore::mu), an optional buffer and two wait
// queues: receivers waiting for a value (recvq) and senders waiting to hand
// one over (sendq). A blocked party - a plain Send/Recv or a whole Select -
// is one `Waiter` with one `WaitEntry` per case, queued on each channel its
// cases name. Whoever completes a queued entry first claims the waiter by a
// compare-and-swap on `Waiter::fired` (from -1 to the entry's case index);
// entries of a waiter that is already claimed are stale and skipped. The
// claimer moves the value while holding the channel's mutex and then wakes
// the waiter. So a waiter completes exactly one of its cases, and a value is
// never both delivered and kept.
//
// Lock order: channel mutexes in address order (a Select locks all of its
// channels at once), then a waiter's own mutex. Nothing else is taken while
// a channel mutex is held; handlers and user code run with no lock held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "base/mutex.h"

namespace varnok::base {
namespace detail {

// One blocked party. Lives on the blocked thread's stack for the duration of
// the wait.
//
// Parking is a futex word, not a mutex and condition variable: the waker
// holds the channel's mutex, and a woken thread that first had to take a
// mutex the waker still held would go back to sleep at once (two context
// switches per hand-off instead of one). See select.cc.
struct Waiter {
  // Index of the case that completed this waiter; -1 while none has.
  std::atomic<int> fired{-1};
  // kRunning, kParked (the owner sleeps or is about to) or kWoken.
  std::atomic<uint32_t> state{0};
  static constexpr uint32_t kRunning = 0;
  static constexpr uint32_t kParked = 1;
  static constexpr uint32_t kWoken = 2;

  // Called by the completing party with the channel mutex held.
  bool TryClaim(int index) {
    int expected = -1;
    return fired.compare_exchange_strong(expected, index, std::memory_order_acq_rel);
  }
  // Called by the party that claimed the waiter, after it moved the value.
  // The owner may return (and this Waiter end) as soon as it sees the
  // change: nothing here touches the Waiter's memory after that.
  void Wake();
  // Returns once Wake has been called.
  void Park();
};

// One case of a blocked party, queued on a channel.
struct WaitEntry {
  Waiter* waiter = nullptr;
  int index = -1;
  // Receive: std::optional<T>* to fill. Send: T* to move from.
  void* slot = nullptr;
  // Set by the claimer: true when the value moved, false when the channel
  // was closed instead.
  bool ok = false;
};

// The type-independent part of a channel.
struct ChanCore {
  mutable Mutex mu;
  std::deque<WaitEntry*> recvq VARNOK_GUARDED_BY(mu);
  std::deque<WaitEntry*> sendq VARNOK_GUARDED_BY(mu);
  bool closed VARNOK_GUARDED_BY(mu) = false;

  // The caller holds the mutex of the channel whose queue `q` is. Pops
  // entries until one whose waiter this call could claim; stale entries
  // (waiter completed elsewhere) are dropped.
  static WaitEntry* PopClaimable(std::deque<WaitEntry*>& q) {
    while (!q.empty()) {
      WaitEntry* e = q.front();
      q.pop_front();
      if (e->waiter->TryClaim(e->index)) return e;
    }
    return nullptr;
  }
  // The caller holds the mutex of the channel whose queue `q` is.
  static void Remove(std::deque<WaitEntry*>& q, WaitEntry* e) {
    for (auto it = q.begin(); it != q.end(); ++it) {
      if (*it == e) {
        q.erase(it);
        return;
      }
    }
  }
  // Wakes every queued party with "closed".
  void CloseLocked() VARNOK_REQUIRES(mu) {
    closed = true;
    for (auto* q : {&recvq, &sendq}) {
      while (WaitEntry* e = PopClaimable(*q)) {
        e->ok = false;
        e->waiter->Wake();
      }
    }
  }
};

// One case of a wait: a receive or a send on one channel. `core == nullptr`
// marks a case that can never complete (a Select's default, or the done
// channel of a context that never ends).
struct CaseBase {
  virtual ~CaseBase() = default;
  ChanCore* core = nullptr;
  bool is_send = false;
  WaitEntry entry;
  // Completes the case now when it can.
  virtual bool Poll() VARNOK_REQUIRES(core->mu) = 0;
  // Runs the case's handler after it completed; no lock held.
  virtual void Run() {}
};

// Waits until one of `cases` completes and returns its index. Ready cases
// are tried in random order. With `nonblocking`, returns -1 at once when
// none is ready. Does not run handlers. Defined in select.cc.
int SelectWait(CaseBase* const* cases, size_t n, bool nonblocking);

// The channel behind a receive-only view, for the cases of a wait.
struct RecvChanAccess {
  template <typename T>
  static Chan<T>* Of(RecvChan<T> ch) {
    return ch.ch_;
  }
};

// The done channel of `ctx`, or nullptr when `ctx` is null or can never end.
// Defined in context.cc.
Chan<bool>* DoneChanOf(const ContextPtr& ctx);

}  // namespace detail

template <typename T>
struct Chan<T>::State : detail::ChanCore {
  explicit State(size_t cap) : capacity(cap) {}

  const size_t capacity;
  std::deque<T> buf VARNOK_GUARDED_BY(mu);

  // Receives into `out` when a value or close is there.
  bool PollRecv(std::optional<T>& out) VARNOK_REQUIRES(mu) {
    if (!buf.empty()) {
      out.emplace(std::move(buf.front()));
      buf.pop_front();
      // A sender was blocked on the full buffer: its value takes the slot.
      if (detail::WaitEntry* e = PopClaimable(sendq)) {
        buf.push_back(std::move(*static_cast<T*>(e->slot)));
        e->ok = true;
        e->waiter->Wake();
      }
      return true;
    }
    if (detail::WaitEntry* e = PopClaimable(sendq)) {
      out.emplace(std::move(*static_cast<T*>(e->slot)));
      e->ok = true;
      e->waiter->Wake();
      return true;
    }
    if (closed) {
      out.reset();
      return true;
    }
    return false;
  }

  // Sends `value` when it can; `ok` tells whether the value went (false:
  // the channel is closed).
  bool PollSend(T& value, bool& ok) VARNOK_REQUIRES(mu) {
    if (closed) {
      ok = false;
      return true;
    }
    if (detail::WaitEntry* e = PopClaimable(recvq)) {
      static_cast<std::optional<T>*>(e->slot)->emplace(std::move(value));
      e->ok = true;
      e->waiter->Wake();
      ok = true;
      return true;
    }
    if (buf.size() < capacity) {
      buf.push_back(std::move(value));
      ok = true;
      return true;
    }
    return false;
  }
};

namespace detail {

// A receive case; `Base` lets Select add its own case type in between.
template <typename T, typename Base = CaseBase>
struct RecvCase : Base {
  using Handler = std::function<void(std::optional<T>)>;
  RecvCase(Chan<T>* ch, Handler h) : state(ch ? &ch->state() : nullptr), handler(std::move(h)) {
    this->core = state;
    this->is_send = false;
    this->entry.slot = &result;
  }
  // `state` and `core` name the same channel; the analysis cannot see it.
  bool Poll() override VARNOK_REQUIRES(this->core->mu) {
    state->mu.AssertHeld();
    return state->PollRecv(result);
  }
  void Run() override {
    if (handler) handler(std::move(result));
  }

  typename Chan<T>::State* state;
  std::optional<T> result;
  Handler handler;
};

// A send case. The handler gets whether the value was delivered.
template <typename T, typename Base = CaseBase>
struct SendCase : Base {
  using Handler = std::function<void(bool)>;
  SendCase(Chan<T>* ch, T v, Handler h) : state(&ch->state()), value(std::move(v)), handler(std::move(h)) {
    this->core = state;
    this->is_send = true;
    this->entry.slot = &value;
  }
  bool Poll() override VARNOK_REQUIRES(this->core->mu) {
    state->mu.AssertHeld();
    return state->PollSend(value, ok);
  }
  void Run() override {
    if (handler) handler(Delivered());
  }
  // Once the case completed: whether the value went. A successful Poll sets
  // `ok`; a party that completed the queued entry sets `entry.ok`.
  bool Delivered() const { return ok || this->entry.ok; }

  typename Chan<T>::State* state;
  T value;
  Handler handler;
  bool ok = false;
};

}  // namespace detail

template <typename T>
Chan<T>::Chan(size_t capacity) : state_(std::make_unique<State>(capacity)) {}

template <typename T>
Chan<T>::~Chan() = default;

template <typename T>
bool Chan<T>::Send(const ContextPtr& ctx, T value) {
  detail::SendCase<T> send(this, std::move(value), nullptr);
  detail::RecvCase<bool> done(detail::DoneChanOf(ctx), nullptr);
  detail::CaseBase* cases[] = {&send, &done};
  const size_t n = done.core ? 2 : 1;
  int fired = detail::SelectWait(cases, n, false);
  return fired == 0 && send.Delivered();
}

template <typename T>
bool Chan<T>::TrySend(T value) {
  MutexLock lock(state_->mu);
  bool ok = false;
  return state_->PollSend(value, ok) && ok;
}

template <typename T>
std::optional<T> Chan<T>::Recv(const ContextPtr& ctx) {
  detail::RecvCase<T> recv(this, nullptr);
  detail::RecvCase<bool> done(detail::DoneChanOf(ctx), nullptr);
  detail::CaseBase* cases[] = {&recv, &done};
  const size_t n = done.core ? 2 : 1;
  int fired = detail::SelectWait(cases, n, false);
  if (fired != 0) return std::nullopt;
  return std::move(recv.result);
}

template <typename T>
std::optional<T> Chan<T>::TryRecv() {
  MutexLock lock(state_->mu);
  std::optional<T> out;
  state_->PollRecv(out);
  return out;
}

template <typename T>
void Chan<T>::Close() {
  MutexLock lock(state_->mu);
  if (!state_->closed) state_->CloseLocked();
}

template <typename T>
bool Chan<T>::Closed() const {
  MutexLock lock(state_->mu);
  return state_->closed;
}

template <typename T>
size_t Chan<T>::Capacity() const {
  return state_->capacity;
}

template <typename T>
size_t Chan<T>::Len() const {
  MutexLock lock(state_->mu);
  return state_->buf.size();
}

}  // namespace varnok::base
