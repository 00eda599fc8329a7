// Span tracer: spans and events of traced work, written as trace lines.
//
// Every span start, span end and event becomes one trace line: 17 fields
// separated by tabs, no line end (the file exporter adds "\n"):
//
//   v1 <time> <client> <trace> <flags> <span> <parent> <name> <status>
//   <status message> <kind> {} - - <START|END|event message> <severity>
//   <event attributes>
//
// Empty texts are written as "-". The line is a wire format: the control
// plane receives it as it is, and the trace relay builds lines of the same
// layout (see `FormatTraceLine`).
//
// A `Tracer` hands each line to the `Exporter` set at that moment (none:
// nothing is exported). Export failures are logged, never returned: tracing
// never fails the traced work.
//
// Ownership and threads: tracers are shared (`std::shared_ptr`); a span keeps
// its tracer alive. A tracer's key-span-ID map is locked and may be used
// from any thread. Its configuration, including the exporter, is not: a
// caller must not replace the exporter while another thread exports through
// the same tracer. A span is used by one thread at a time.
//
// `TraceManager` maps trace IDs to tracers so that work spread over several
// steps continues the same trace; `GlobalTraceManager()` is the process-wide
// instance. It is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace varnok::tracer {

// Receives finished trace lines.
class Exporter {
 public:
  virtual ~Exporter() = default;
  virtual base::Error Export(const std::string& line) = 0;
};

// Appends each line plus "\n" to `FilePath` in one write, opening and
// closing the file for every line. A new file gets permission bits 0600.
// "/dev/null" discards lines.
class FileExporter final : public Exporter {
 public:
  explicit FileExporter(std::string path = "") : FilePath(std::move(path)) {}
  base::Error Export(const std::string& line) override;

  std::string FilePath;
};

// What the control plane's trace senders need from the session client: a
// `SendTrace` call carrying the line as the `RawLog` of a `TraceData`.
class TraceSender {
 public:
  virtual ~TraceSender() = default;
  // Sends the line and waits for the call to end (the trace relay reports
  // the outcome to its own client).
  virtual base::Error SendTrace(const base::ContextPtr& ctx, std::string_view line) = 0;
  // Starts the call for a line of trace `trace_id` and returns without
  // waiting for its replies; the error is the one of starting it. The lines
  // of one trace reach the control plane in the order they were started.
  // The session client's sender bounds the calls in number and time and
  // ends them at shutdown; this default, for senders that have nothing to
  // wait for (test doubles), sends through SendTrace.
  virtual base::Error StartTrace(std::string_view trace_id, std::string_view line) {
    (void)trace_id;
    return SendTrace(base::Background(), line);
  }
};

// Hands each line to the control plane through `sender`'s StartTrace, as a
// line of the trace it names (field 4): the traced work never waits for the
// control plane's replies.
class GRPCExporter final : public Exporter {
 public:
  explicit GRPCExporter(std::shared_ptr<TraceSender> sender) : sender_(std::move(sender)) {}
  base::Error Export(const std::string& line) override;

 private:
  std::shared_ptr<TraceSender> sender_;
};

struct TracerConfig {
  int Version = 1;
  std::string ClientID;
  std::string TraceID;
  uint8_t TraceFlags = 0;
  // The exporter for the next line, or none.
  std::shared_ptr<tracer::Exporter> Exporter;
};

struct Event {
  std::string Message;
  std::string Severity;
  std::map<std::string, std::string> Attributes;  // {"attributes": <attribute text>}
  base::WallTime Timestamp;
};

class Tracer;

// One span of traced work. Public members may be set directly (callers
// replace SpanID to continue a remembered span, and set the status).
// Start, End and AddEvent may be called in any order and any number of
// times; each exports one line when the tracer has an exporter.
struct Span {
  base::ContextPtr ctx;  // always the background context
  std::shared_ptr<Tracer> tracer;

  std::string SpanID;
  std::string ParentSpanID;
  std::string Name;
  std::string StatusCode;
  std::string StatusMessage;
  std::string Kind;
  std::string Severity;
  std::map<std::string, std::string> Attributes;  // {"attributes": <attribute text>}
  std::vector<Event> Events;
  base::WallTime StartTime;
  base::WallTime EndTime;

  // Sets Severity "TRACE" and StartTime (`at`, or now) and exports "START".
  void Start(std::optional<base::WallTime> at = std::nullopt);
  // Sets Severity "TRACE" and EndTime (`at`, or now) and exports "END".
  void End(std::optional<base::WallTime> at = std::nullopt);
  // Appends an event (timestamp `at`, or now) and exports its line, which
  // carries the time the line is built.
  void AddEvent(const std::string& message, const std::string& severity, const std::string& attributes,
                std::optional<base::WallTime> at = std::nullopt);
};

class Tracer : public std::enable_shared_from_this<Tracer> {
 public:
  // Use NewTracer.
  Tracer(TracerConfig config, base::Clock& clock) : config_(std::move(config)), clock_(&clock) {}

  // A new span with a fresh span ID; `kind` defaults to "INTERNAL" and
  // `name` to "no_span_name". Exports nothing.
  Span NewSpan(const std::string& parent_span_id, const std::string& kind, const std::string& attributes,
               const std::string& name);

  const TracerConfig& config() const { return config_; }
  // Replaces the exporter used from the next line on (none: no export).
  // Not while another thread exports through this tracer.
  void SetExporter(std::shared_ptr<Exporter> exporter) { config_.Exporter = std::move(exporter); }

  void SetKeySpanID(uint64_t key, const std::string& span_id);
  // The span ID remembered under `key`, or "".
  std::string GetKeySpanID(uint64_t key) const;
  void RemoveKeySpanID(uint64_t key);

  base::Clock& clock() const { return *clock_; }

 private:
  friend struct Span;
  // Builds the line for `span` and exports it; failures are logged.
  void exportSpan(const Span& span, base::WallTime timestamp, const std::string& message);
  void exportEvent(const Span& span, const Event& event);

  TracerConfig config_;
  base::Clock* clock_;
  mutable base::SharedMutex mu_;
  std::unordered_map<uint64_t, std::string> keySpanIDs_ VARNOK_GUARDED_BY(mu_);
};

// A tracer for trace `trace_id` (empty or "0000000000000000": a new ID);
// version 0 becomes 1. Never fails.
std::shared_ptr<Tracer> NewTracer(int version, const std::string& trace_id, uint8_t trace_flags,
                                  const std::string& client_id, std::shared_ptr<Exporter> exporter,
                                  base::Clock& clock);

// Fills `count` bytes from a secure random source; false on failure.
using RandomSource = std::function<bool(unsigned char* out, size_t count)>;
// The operating system's secure random source (through OpenSSL).
bool SecureRandom(unsigned char* out, size_t count);

// 32 lower-case hex digits; on a random-source failure logs
// "failed to generate Trace ID" and returns sixteen zeros.
std::string generateTraceID(const RandomSource& random = SecureRandom);
// 16 lower-case hex digits; on failure logs "failed to generate Span ID"
// and returns sixteen zeros.
std::string generateSpanID(const RandomSource& random = SecureRandom);

// The 17 fields of one trace line, already in their text form except that
// empty texts are still to become "-" (where the layout says so).
struct TraceLineFields {
  std::string version;  // "v1"
  std::string timestamp;
  std::string client_id;
  std::string trace_id;
  std::string trace_flags;
  std::string span_id;
  std::string parent_span_id;
  std::string name;
  std::string status;
  std::string status_message;
  std::string kind;
  std::string attributes;
  std::string start_time;
  std::string end_time;
  std::string message;
  std::string severity;
  std::string event_attributes;
};
// The trace ID of a trace line (its fourth field), or "" when it has none.
std::string_view TraceIDOf(std::string_view line);
// Joins the fields with tabs, writing "-" for each empty field except
// `message` when `empty_message_as_dash` is false (the relay keeps an empty
// message empty).
std::string FormatTraceLine(const TraceLineFields& f, bool empty_message_as_dash = true);

class TraceManager {
 public:
  // Stores or replaces the tracer of `trace_id`.
  void SetTrace(const std::string& trace_id, std::shared_ptr<Tracer> tracer);
  // The tracer of `trace_id`, or nullptr when there is none.
  std::shared_ptr<Tracer> GetTrace(const std::string& trace_id) const;
  // Forgets `trace_id`; "trace with ID %s not found" when there is no entry.
  base::Error EndTrace(const std::string& trace_id);

 private:
  mutable base::SharedMutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Tracer>> traces_ VARNOK_GUARDED_BY(mu_);
};

// The process-wide trace manager. Never destroyed.
TraceManager& GlobalTraceManager();

// The location attributes that the agent's own spans carry, in the form
// the control plane reads: {"region": "...", "continent": "...", ...}.
std::string LocationAttributes(std::string_view region, std::string_view continent, std::string_view country,
                               std::string_view city);

}  // namespace varnok::tracer
