/*
 * Builds one JSON line per event and writes it to a process-wide sink. An Event decides at
 * construction whether it is enabled; the field methods then append text to it, and nothing is
 * written until Msg assembles the line. The level and the clock are atomics, while the sink and
 * the fatal hook share a mutex. After writing a fatal or panic event, Msg runs the hook if there
 * is one and otherwise ends the process.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/clock.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/text.h"

namespace varnok::log {

namespace {

struct Sink {
  base::Mutex mu;  // serialises whole lines
  std::function<void(std::string_view)> write VARNOK_GUARDED_BY(mu);
  std::function<void()> on_fatal VARNOK_GUARDED_BY(mu);
};

Sink& TheSink() {
  static Sink* sink = new Sink();  // never destroyed: threads may log during exit
  return *sink;
}

std::atomic<Level> g_level{Level::kInfo};
// Null makes Msg use the system clock.
std::atomic<base::Clock*> g_clock{nullptr};

// The leading comma is always right because Msg writes the level as the first member.
void AppendKey(std::string& out, std::string_view key) {
  out += ",\"";
  base::AppendJSONEscaped(out, key);
  out += "\":";
}

void AppendString(std::string& out, std::string_view value) {
  out += '"';
  base::AppendJSONEscaped(out, value);
  out += '"';
}

}  // namespace

void SetLevel(Level level) { g_level.store(level, std::memory_order_relaxed); }
Level GetLevel() { return g_level.load(std::memory_order_relaxed); }

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
    case Level::kPanic: return "panic";
  }
  return "unknown";
}

// Both values are replaced together: an empty sink brings back stderr, and an empty hook brings
// back ending the process.
void SetOutput(std::function<void(std::string_view line)> sink, std::function<void()> on_fatal) {
  Sink& s = TheSink();
  base::MutexLock lock(s.mu);
  s.write = std::move(sink);
  s.on_fatal = std::move(on_fatal);
}

// The release store pairs with the acquire load in Msg, so a thread that sees the pointer also
// sees the clock's earlier setup. Only the pointer is kept, so the clock must outlive its use
// here.
void SetClock(base::Clock* clock) { g_clock.store(clock, std::memory_order_release); }

Event::Event(Level level) : level_(level), enabled_(level >= GetLevel()) {}

// The source is disabled so that a later Msg on it writes nothing.
Event::Event(Event&& other) noexcept
    : level_(other.level_), enabled_(other.enabled_), fields_(std::move(other.fields_)) {
  other.enabled_ = false;
}

Event::~Event() = default;

Event& Event::Str(std::string_view key, std::string_view value) {
  if (enabled_) {
    AppendKey(fields_, key);
    AppendString(fields_, value);
  }
  return *this;
}

Event& Event::Int(std::string_view key, int64_t value) {
  if (enabled_) {
    AppendKey(fields_, key);
    fields_ += std::to_string(value);
  }
  return *this;
}

Event& Event::Uint(std::string_view key, uint64_t value) {
  if (enabled_) {
    AppendKey(fields_, key);
    fields_ += std::to_string(value);
  }
  return *this;
}

Event& Event::Float(std::string_view key, double value) {
  if (enabled_) {
    AppendKey(fields_, key);
    fields_ += base::FormatJSONNumber(value);
  }
  return *this;
}

Event& Event::Bool(std::string_view key, bool value) {
  if (enabled_) {
    AppendKey(fields_, key);
    fields_ += value ? "true" : "false";
  }
  return *this;
}

Event& Event::Dur(std::string_view key, base::Duration value) {
  return Str(key, base::FormatDuration(value));
}

Event& Event::Time(std::string_view key, base::WallTime value) {
  return Str(key, base::FormatRFC3339(value));
}

Event& Event::Err(const base::Error& err) {
  if (err) Str("error", err.message());
  return *this;
}

// The text goes in unescaped and unchecked, so it must be one complete JSON value, without raw
// newlines if the event is to stay on one line.
Event& Event::RawJSON(std::string_view key, std::string_view json) {
  if (enabled_) {
    AppendKey(fields_, key);
    fields_ += json;
  }
  return *this;
}

void Event::Msg(std::string_view message) {
  if (!enabled_) return;
  enabled_ = false;  // one line per event
  base::Clock* clock = g_clock.load(std::memory_order_acquire);
  base::WallTime now = clock ? clock->Now() : std::chrono::system_clock::now();

  std::string line;
  line.reserve(64 + fields_.size() + message.size());
  line += "{\"level\":\"";
  line += LevelName(level_);
  line += '"';
  // Carries its own leading comma, or is empty. A warn event with Int("n", 3) starts
  // {"level":"warn","n":3 and goes on with the time.
  line += fields_;
  AppendKey(line, "time");
  AppendString(line, base::FormatRFC3339(now));
  AppendKey(line, "message");
  AppendString(line, message);
  line += "}\n";

  Sink& s = TheSink();
  std::function<void()> on_fatal;
  {
    base::MutexLock lock(s.mu);
    if (s.write) {
      s.write(line);
    } else {
      (void)base::WriteAll(STDERR_FILENO, line, "stderr");  // nowhere left to report a failure
    }
    // Copied under the lock but called after it is released, so the hook may itself log or call
    // SetOutput.
    on_fatal = s.on_fatal;
  }
  if (level_ == Level::kFatal) {
    if (on_fatal) {
      on_fatal();
      return;
    }
    // _exit does not flush stdio buffers, so pending stdout text would be lost without this.
    std::fflush(stdout);
    ::_exit(1);
  }
  if (level_ == Level::kPanic) {
    if (on_fatal) {
      on_fatal();
      return;
    }
    std::abort();
  }
}

}  // namespace varnok::log
