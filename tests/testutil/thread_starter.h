// A thread starter for tests: counts the threads a component creates, keeps
// track of those still running, and refuses to create threads on demand, as
// the system does at its thread limit (EAGAIN).
//
// Hand `Starter()` to the component; `RefuseFrom(n)` makes the n-th start
// from now on and every later one fail (n = 1: the next one), `Allow()`
// lifts the refusal. Safe from any thread. Each thread it starts holds the
// counts it updates as its body returns, so the fake may go before the
// threads it started do: a component that detaches its threads knows when
// their bodies have returned, never when the wrapper around them has.
#pragma once

#include <cerrno>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/task.h"

namespace varnok::testutil {

class ThreadStarterFake {
 public:
  base::ThreadStarter Starter() {
    return [counts = counts_](std::function<void()> body) -> base::Result<std::thread> {
      {
        std::lock_guard lock(counts->mu);
        if (++counts->attempts >= counts->refuseFrom) return base::Err(base::Error::FromErrno(EAGAIN));
        ++counts->started;
        ++counts->live;
      }
      return base::StartThread([counts, body = std::move(body)] {
        body();
        std::lock_guard lock(counts->mu);
        --counts->live;
      });
    };
  }

  // The n-th start attempt from now on, and every later one, fails.
  void RefuseFrom(int n) {
    std::lock_guard lock(counts_->mu);
    counts_->refuseFrom = counts_->attempts + n;
  }
  void Allow() {
    std::lock_guard lock(counts_->mu);
    counts_->refuseFrom = INT_MAX;
  }
  // Threads created so far, and those whose body has not returned.
  int Started() const {
    std::lock_guard lock(counts_->mu);
    return counts_->started;
  }
  int Live() const {
    std::lock_guard lock(counts_->mu);
    return counts_->live;
  }

 private:
  struct Counts {
    std::mutex mu;
    int attempts = 0;
    int refuseFrom = INT_MAX;
    int started = 0;
    int live = 0;
  };
  const std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

}  // namespace varnok::testutil
