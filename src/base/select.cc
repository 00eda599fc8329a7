// Select and the one wait loop that every blocking channel operation uses.
//
// SelectWait follows Go's selectgo:
//   1. Lock every distinct channel of the cases, in address order.
//   2. Try the cases in a random order; the first that can complete does,
//      and we are done (a non-blocking wait gives up here).
//   3. Otherwise queue one entry per case on its channel, unlock, and park.
//      A party that operates on one of those channels later claims us (CAS
//      on Waiter::fired), moves the value and wakes us.
//   4. Once woken, lock the channels again and take our remaining (now
//      stale) entries off their queues before their memory goes away.
// Because all channels stay locked from step 1 until the entries are queued,
// no party can complete a case in between: no wake-up is lost. Because the
// claim is a CAS, at most one case completes, even when several channels
// are operated on at the same moment.
#include "base/select.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace varnok::base {
namespace detail {

// The owner announces that it sleeps (kRunning -> kParked) and sleeps while
// the word says so; the waker sets kWoken and enters the kernel only when
// the owner announced a sleep. After the exchange the owner may already
// have returned and its stack frame been reused: the futex wake then names
// an address nobody waits on, or wakes a later waiter there early, which
// re-checks its own word and sleeps again. The waker reads nothing after
// the exchange.
void Waiter::Wake() {
  if (state.exchange(kWoken, std::memory_order_acq_rel) == kParked) {
    ::syscall(SYS_futex, &state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

void Waiter::Park() {
  uint32_t expected = kRunning;
  if (!state.compare_exchange_strong(expected, kParked, std::memory_order_acq_rel)) return;  // woken already
  while (state.load(std::memory_order_acquire) == kParked) {
    ::syscall(SYS_futex, &state, FUTEX_WAIT_PRIVATE, kParked, nullptr, nullptr, 0);
  }
}

namespace {

// A small, fast per-thread generator for the poll order; quality needs are
// low (fairness among ready cases), speed matters.
uint64_t NextRandom() {
  thread_local uint64_t state = [] {
    uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    seed ^= std::hash<std::thread::id>{}(std::this_thread::get_id()) * 0x9E3779B97F4A7C15ULL;
    return seed | 1;
  }();
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

}  // namespace

// Scratch space that lives on the stack for the common small selects.
template <typename T, size_t N>
class SmallVec {
 public:
  explicit SmallVec(size_t n) : size_(n) {
    if (n > N) heap_.resize(n);
  }
  T* data() { return size_ > N ? heap_.data() : inline_.data(); }
  T& operator[](size_t i) { return data()[i]; }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::array<T, N> inline_{};
  std::vector<T> heap_;
};

namespace {

// Locks a set of channels in address order, each once. The analysis cannot
// follow a set of locks; SelectWait states at each use that the set holds
// the case's channel.
class MultiLock {
 public:
  MultiLock(CaseBase* const* cases, const size_t* active, size_t n) : cores_(n) {
    for (size_t i = 0; i < n; ++i) cores_[i] = cases[active[i]]->core;
    std::sort(cores_.data(), cores_.data() + n);
    count_ = static_cast<size_t>(std::unique(cores_.data(), cores_.data() + n) - cores_.data());
  }
  void Lock() VARNOK_NO_THREAD_SAFETY_ANALYSIS {
    for (size_t i = 0; i < count_; ++i) cores_[i]->mu.Lock();
  }
  void Unlock() VARNOK_NO_THREAD_SAFETY_ANALYSIS {
    for (size_t i = count_; i > 0; --i) cores_[i - 1]->mu.Unlock();
  }

 private:
  SmallVec<ChanCore*, 8> cores_;
  size_t count_ = 0;
};

}  // namespace

int SelectWait(CaseBase* const* cases, size_t n, bool nonblocking) {
  // The cases that can complete at all, in a random order (Fisher-Yates).
  SmallVec<size_t, 8> order(n);
  size_t active = 0;
  for (size_t i = 0; i < n; ++i) {
    if (cases[i]->core != nullptr) order[active++] = i;
  }
  for (size_t i = active; i > 1; --i) {
    std::swap(order[i - 1], order[NextRandom() % i]);
  }

  MultiLock locks(cases, order.data(), active);
  locks.Lock();
  for (size_t k = 0; k < active; ++k) {
    CaseBase* c = cases[order[k]];
    c->core->mu.AssertHeld();  // by `locks`
    if (c->Poll()) {
      locks.Unlock();
      return static_cast<int>(order[k]);
    }
  }
  if (nonblocking) {
    locks.Unlock();
    return -1;
  }

  Waiter waiter;
  for (size_t k = 0; k < active; ++k) {
    CaseBase* c = cases[order[k]];
    c->entry.waiter = &waiter;
    c->entry.index = static_cast<int>(order[k]);
    c->entry.ok = false;
    c->core->mu.AssertHeld();  // by `locks`
    (c->is_send ? c->core->sendq : c->core->recvq).push_back(&c->entry);
  }
  locks.Unlock();

  waiter.Park();

  // The claimer already popped the entry it completed; the others are
  // stale and must leave their queues before `waiter` goes out of scope.
  const int fired = waiter.fired.load(std::memory_order_acquire);
  locks.Lock();
  for (size_t k = 0; k < active; ++k) {
    CaseBase* c = cases[order[k]];
    if (static_cast<int>(order[k]) == fired) continue;
    c->core->mu.AssertHeld();  // by `locks`
    ChanCore::Remove(c->is_send ? c->core->sendq : c->core->recvq, &c->entry);
  }
  locks.Unlock();
  return fired;
}

}  // namespace detail

Select::Select() = default;
Select::~Select() = default;

Select& Select::Done(const ContextPtr& ctx, std::function<void()> handler) {
  std::function<void(std::optional<bool>)> on_done;
  if (handler) {
    on_done = [h = std::move(handler)](std::optional<bool>) { h(); };
  }
  cases_.push_back(std::make_unique<detail::RecvCase<bool, Case>>(detail::DoneChanOf(ctx), std::move(on_done)));
  return *this;
}

Select& Select::Default(std::function<void()> handler) {
  // Kept as a case without a channel (never polled), so that indices follow
  // the order of registration and Wait can run it like any other.
  std::function<void(std::optional<bool>)> on_default;
  if (handler) {
    on_default = [h = std::move(handler)](std::optional<bool>) { h(); };
  }
  default_index_ = static_cast<int>(cases_.size());
  cases_.push_back(std::make_unique<detail::RecvCase<bool, Case>>(nullptr, std::move(on_default)));
  return *this;
}

size_t Select::Wait() {
  detail::SmallVec<detail::CaseBase*, 8> ptrs(cases_.size());
  for (size_t i = 0; i < cases_.size(); ++i) ptrs[i] = cases_[i].get();
  int fired = detail::SelectWait(ptrs.data(), ptrs.size(), default_index_ >= 0);
  const size_t index = fired >= 0 ? static_cast<size_t>(fired) : static_cast<size_t>(default_index_);
  cases_[index]->Run();
  return index;
}

}  // namespace varnok::base
