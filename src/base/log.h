// The process-wide structured logger.
//
// One JSON object per line on standard error, keys in this order: "level",
// the event's own fields in the order they were added, "time" (local time,
// RFC 3339, whole seconds with the zone offset), "message". Events below the
// process level are dropped cheaply. A fatal event writes its line and exits
// the process with code 1 at once; a panic event writes its line and aborts.
//
//   log::Info().Str("path", p).Msgf("reading configuration file {}", p);
//   log::Error().Err(err).Msg("HTTP trace server failed");
//
// Lines are written whole with one write(2), so lines of many threads never
// interleave. Safe from any thread. Tests redirect output with `SetOutput`.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"

namespace varnok::base {
class Clock;
}  // namespace varnok::base

namespace varnok::log {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

void SetLevel(Level level);
Level GetLevel();
// Lower-case name: "trace", "debug", ...
std::string_view LevelName(Level level);

// Replaces the destination of finished lines (each with its "\n"); pass an
// empty function to return to standard error. Also replaces the exit of
// fatal events when `on_fatal` is given, so tests can observe them.
void SetOutput(std::function<void(std::string_view line)> sink,
               std::function<void()> on_fatal = {});
// The clock that stamps "time" (RealClock by default).
void SetClock(base::Clock* clock);

class Event {
 public:
  explicit Event(Level level);
  Event(Event&&) noexcept;
  Event(const Event&) = delete;
  ~Event();

  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, int64_t value);
  Event& Uint(std::string_view key, uint64_t value);
  Event& Float(std::string_view key, double value);
  Event& Bool(std::string_view key, bool value);
  // Compact duration text ("1m30s").
  Event& Dur(std::string_view key, base::Duration value);
  Event& Time(std::string_view key, base::WallTime value);
  // Adds "error": the error's text (nothing when empty).
  Event& Err(const base::Error& err);
  // Adds a field under `key` holding raw JSON (the caller guarantees it is valid).
  Event& RawJSON(std::string_view key, std::string_view json);

  // Writes the line. An event that is never finished writes nothing.
  void Msg(std::string_view message);
  template <typename... Args>
  void Msgf(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled_) Msg(fmt::format(format, std::forward<Args>(args)...));
  }
  bool enabled() const { return enabled_; }

 private:
  Level level_;
  bool enabled_;
  std::string fields_;
};

inline Event Trace() { return Event(Level::kTrace); }
inline Event Debug() { return Event(Level::kDebug); }
inline Event Info() { return Event(Level::kInfo); }
inline Event Warn() { return Event(Level::kWarn); }
inline Event Error() { return Event(Level::kError); }
inline Event Fatal() { return Event(Level::kFatal); }
inline Event Panic() { return Event(Level::kPanic); }

}  // namespace varnok::log
