// A bound on how often one log line may be written, for lines that a client
// of a local endpoint can cause at will (a malformed request each time):
// `burst` lines at once, then one per `interval` on average. A line let
// through after others were held back carries their number, so the log
// still says how often it happened.
//
//   static LogLimit limit(clock);
//   if (auto suppressed = limit.Allow()) {
//     auto e = log::Error().Err(err);
//     if (*suppressed > 0) e.Uint("suppressed", *suppressed);
//     e.Msg("...");
//   }
//
// Also: `BoundedText`, a message cut to a length, for error texts that
// quote what a client sent.
//
// Thread-safe; `Allow` from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace varnok::http {

class LogLimit {
 public:
  explicit LogLimit(base::Clock& clock, size_t burst = 10, base::Duration interval = base::Seconds(1))
      : clock_(clock), burst_(burst), interval_(interval) {}

  // The number of lines held back since the last one let through, when
  // this one may be written; nullopt when it is to be held back.
  std::optional<uint64_t> Allow();

 private:
  base::Clock& clock_;
  const size_t burst_;
  const base::Duration interval_;
  std::mutex mu_;
  bool started_ = false;
  base::MonoTime full_{};  // when the bucket is (or was) full again
  uint64_t suppressed_ = 0;
};

// `text` cut to at most `max` bytes (not inside a UTF-8 sequence), with "..."
// after a cut.
std::string BoundedText(std::string_view text, size_t max = 256);

}  // namespace varnok::http
