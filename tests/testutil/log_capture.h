// Collects the process logger's lines, parsed, for the lifetime of the
// object, at level info. Safe to use while the code under test logs from
// other threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"

namespace varnok::testutil {

class LogCapture {
 public:
  LogCapture() {
    log::SetLevel(log::Level::kInfo);
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back(nlohmann::json::parse(line));
      cv_.notify_all();
    });
  }
  ~LogCapture() { log::SetOutput({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<nlohmann::json> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& l : Lines()) out.push_back(l.at("message").get<std::string>());
    return out;
  }
  // Waits, bounded by 10 s of real time, for a line with `message` and
  // returns it; null when none came.
  nlohmann::json WaitFor(const std::string& message) {
    std::unique_lock lock(mu_);
    nlohmann::json found;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& l : lines_) {
        if (l.at("message") == message) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> lines_;
};

}  // namespace varnok::testutil
