// A thread starter for tests: counts the threads a component creates, keeps
// track of those still running, and refuses to create threads on demand, as
// the system does at its thread limit (EAGAIN).
//
// Hand `Starter()` to the component; `RefuseFrom(n)` makes the n-th start
// from now on and every later one fail (n = 1: the next one), `Allow()`
// lifts the refusal. Safe from any thread; the object must outlive every
// thread it started.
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
    return [this](std::function<void()> body) -> base::Result<std::thread> {
      {
        std::lock_guard lock(mu_);
        if (++attempts_ >= refuseFrom_) return base::Err(base::Error::FromErrno(EAGAIN));
        ++started_;
        ++live_;
      }
      return base::StartThread([this, body = std::move(body)] {
        body();
        std::lock_guard lock(mu_);
        --live_;
      });
    };
  }

  // The n-th start attempt from now on, and every later one, fails.
  void RefuseFrom(int n) {
    std::lock_guard lock(mu_);
    refuseFrom_ = attempts_ + n;
  }
  void Allow() {
    std::lock_guard lock(mu_);
    refuseFrom_ = INT_MAX;
  }
  // Threads created so far, and those whose body has not returned.
  int Started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  int Live() const {
    std::lock_guard lock(mu_);
    return live_;
  }

 private:
  mutable std::mutex mu_;
  int attempts_ = 0;
  int refuseFrom_ = INT_MAX;
  int started_ = 0;
  int live_ = 0;
};

}  // namespace varnok::testutil
