// Steps arranged during start-up and run, last first, when the main body
// returns, the way deferred calls unwind: each component that needs an
// orderly end arranges its step right after it was started, so the agent
// stops in the reverse order of construction.
//
// Main thread only.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace varnok::app {

class ShutdownSteps {
 public:
  ShutdownSteps() = default;
  ~ShutdownSteps() { Run(); }
  ShutdownSteps(const ShutdownSteps&) = delete;
  ShutdownSteps& operator=(const ShutdownSteps&) = delete;

  // Adds a step to run before every step arranged earlier.
  void Arrange(std::function<void()> step) { steps_.push_back(std::move(step)); }

  // Runs the arranged steps, last first, once each.
  void Run() {
    while (!steps_.empty()) {
      std::function<void()> step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace varnok::app
