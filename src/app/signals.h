// Interrupt handling of the agent.
//
// `SignalWatcher` subscribes to a set of signals (SIGINT and SIGTERM in the
// agent) and runs a watcher task: the first signal calls `on_first`
// (cancels the root context), every later one calls `on_second` (ends the
// process at once with code 2). `Stop` ends the subscription: the previous
// dispositions come back and the watcher task is joined. When the task's
// thread cannot be created nothing is subscribed: the signals keep their
// default action and still end the process.
//
// The signal handler only writes the signal number to a pipe (write(2) is
// async-signal-safe); all real work happens on the watcher thread. Handlers,
// unlike a blocked signal mask, are not inherited across exec, so the
// scripts and service tools the agent runs see the default dispositions.
//
// One watcher per process at a time. Construct and stop it on the main
// thread; the callbacks run on the watcher thread.
#pragma once

#include <functional>
#include <vector>

#include <signal.h>

#include "base/task.h"

namespace varnok::app {

class SignalWatcher {
 public:
  // `starter` creates the watcher's thread (empty: base::StartThread).
  SignalWatcher(std::vector<int> signals, std::function<void()> on_first, std::function<void()> on_second,
                base::ThreadStarter starter = {});
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Restores the previous dispositions and joins the watcher thread.
  // Idempotent.
  void Stop();

 private:
  void watch();

  std::vector<int> signals_;
  std::vector<struct sigaction> previous_;
  std::function<void()> on_first_;
  std::function<void()> on_second_;
  base::TaskGroup watcher_;
  bool stopped_ = false;
};

}  // namespace varnok::app
