/*
 * Turns spans and events into tab-separated lines and passes them to an exporter. `NewTracer`
 * fixes the trace's identity, `NewSpan` makes spans that hold their tracer, and a span's `Start`,
 * `End` and `AddEvent` call back into that tracer, which fills the fields, formats the line and
 * exports it on the calling thread. Exporters return errors, and the tracer logs them and goes on.
 * The key-span-ID map and the trace manager let later steps find the span ID or tracer of earlier
 * work.
 */
#include "tracer/tracer.h"

#include <fcntl.h>
#include <unistd.h>


#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/text.h"

namespace varnok::tracer {

using base::Error;

namespace {

// Serves twice: the generators return it on failure, and `NewTracer` reads it as "no trace ID
// given".
constexpr char kZeroID[] = "0000000000000000";

std::string OrDash(const std::string& s) { return s.empty() ? "-" : s; }

// Eight binary digits, zero-padded: flags 1 become "00000001".
std::string FlagsText(uint8_t flags) { return fmt::format("{:08b}", flags); }

// A missing key gives an empty text, which the formatter later writes as "-".
std::string AttributesValue(const std::map<std::string, std::string>& attrs) {
  auto it = attrs.find("attributes");
  return it == attrs.end() ? std::string() : it->second;
}

}  // namespace

bool SecureRandom(unsigned char* out, size_t count) {
  return RAND_bytes(out, static_cast<int>(count)) == 1;
}

std::string generateTraceID(const RandomSource& random) {
  unsigned char buf[16];
  // The error code logged below is the oldest one in this thread's OpenSSL queue; it is 0 when the
  // queue is empty, as it can be with a `random` that does not use OpenSSL.
  if (!random(buf, sizeof buf)) {
    log::Error().Err(Error(fmt::format("random source failed (OpenSSL error {:#x})", ERR_get_error())))
        .Msg("failed to generate Trace ID");
    return kZeroID;
  }
  return base::HexEncode(buf, sizeof buf);
}

std::string generateSpanID(const RandomSource& random) {
  unsigned char buf[8];
  if (!random(buf, sizeof buf)) {
    log::Error().Err(Error(fmt::format("random source failed (OpenSSL error {:#x})", ERR_get_error())))
        .Msg("failed to generate Span ID");
    return kZeroID;
  }
  return base::HexEncode(buf, sizeof buf);
}

std::string FormatTraceLine(const TraceLineFields& f, bool empty_message_as_dash) {
  // One branch is a temporary, so the conditional yields a new string, and binding it to the
  // reference keeps it alive to the end of the function.
  const std::string& message = f.message.empty() && !empty_message_as_dash ? f.message : OrDash(f.message);
  return fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}", OrDash(f.version),
                     OrDash(f.timestamp), OrDash(f.client_id), OrDash(f.trace_id), OrDash(f.trace_flags),
                     OrDash(f.span_id), OrDash(f.parent_span_id), OrDash(f.name), OrDash(f.status),
                     OrDash(f.status_message), OrDash(f.kind), OrDash(f.attributes), OrDash(f.start_time),
                     OrDash(f.end_time), message, OrDash(f.severity), OrDash(f.event_attributes));
}

// The result points into `line` and lives no longer than its text. For "v1\tT\tC\tabc\t01" three
// rounds strip "v1", "T" and "C", leaving "abc" before the next tab. A line that ends with its
// fourth field works too, since the rest is then taken whole.
std::string_view TraceIDOf(std::string_view line) {
  for (int field = 1; field < 4; ++field) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return {};
    line.remove_prefix(tab + 1);
  }
  return line.substr(0, line.find('\t'));
}

// --- exporters ---

Error FileExporter::Export(const std::string& line) {
  // `O_APPEND` puts each write at the end of the file as it is at that moment, so writers with
  // descriptors of their own do not overwrite each other.
  base::Result<base::UniqueFd> fd = base::Open(FilePath, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!fd) return fd.error();
  // One write per line, so lines of concurrent writers never interleave.
  Error err = base::WriteAll(fd->Get(), line + "\n", FilePath);
  // Closed even after a failed write; the write's error then takes precedence over the one from
  // closing.
  Error closed = fd->Close(FilePath);
  return err ? err : closed;
}

Error GRPCExporter::Export(const std::string& line) {
  if (!sender_) return Error("trace sender not set");
  return sender_->StartTrace(TraceIDOf(line), line);
}

// --- tracer ---

std::shared_ptr<Tracer> NewTracer(int version, const std::string& trace_id, uint8_t trace_flags,
                                  const std::string& client_id, std::shared_ptr<Exporter> exporter,
                                  base::Clock& clock) {
  TracerConfig config;
  config.Version = version == 0 ? 1 : version;
  // An all-zero ID is replaced, so traces from callers without an ID do not merge into one. If the
  // random source fails, the zeros remain and the tracer still works.
  config.TraceID = trace_id.empty() || trace_id == kZeroID ? generateTraceID() : trace_id;
  config.TraceFlags = trace_flags;
  config.ClientID = client_id;
  config.Exporter = std::move(exporter);
  // Must be owned by a shared pointer, because `NewSpan` calls `shared_from_this`, which throws
  // otherwise.
  return std::make_shared<Tracer>(std::move(config), clock);
}

Span Tracer::NewSpan(const std::string& parent_span_id, const std::string& kind, const std::string& attributes,
                     const std::string& name) {
  Span span;
  span.ctx = base::Background();
  span.tracer = shared_from_this();
  span.SpanID = generateSpanID();
  span.ParentSpanID = parent_span_id;
  span.Kind = kind.empty() ? "INTERNAL" : kind;
  span.Name = name.empty() ? "no_span_name" : name;
  span.Attributes = {{"attributes", attributes}};
  // Provisional: `Start` overwrites it with its own time.
  span.StartTime = clock_->Now();
  return span;
}

void Tracer::SetKeySpanID(uint64_t key, const std::string& span_id) {
  base::WriterLock lock(mu_);
  keySpanIDs_[key] = span_id;
}

// An unknown key and a key stored with an empty ID look the same to the caller.
std::string Tracer::GetKeySpanID(uint64_t key) const {
  base::ReaderLock lock(mu_);
  auto it = keySpanIDs_.find(key);
  return it == keySpanIDs_.end() ? std::string() : it->second;
}

void Tracer::RemoveKeySpanID(uint64_t key) {
  base::WriterLock lock(mu_);
  keySpanIDs_.erase(key);
}

namespace {

// The fields a span line and an event line share.
TraceLineFields SpanFields(const TracerConfig& c, const Span& span, base::WallTime timestamp) {
  TraceLineFields f;
  f.version = fmt::format("v{}", c.Version);
  f.timestamp = base::FormatRFC3339Nano(timestamp);
  f.client_id = c.ClientID;
  f.trace_id = c.TraceID;
  f.trace_flags = FlagsText(c.TraceFlags);
  f.span_id = span.SpanID;
  f.parent_span_id = span.ParentSpanID;
  f.name = span.Name;
  // Any status code other than exactly "ERROR", the unset one included, is written as "OK".
  f.status = span.StatusCode == "ERROR" ? "ERROR" : "OK";
  f.status_message = span.StatusMessage;
  f.kind = span.Kind;
  // The span's attributes are not part of the line.
  f.attributes = "{}";
  // Both time columns stay "-": a span's start and end travel as the timestamps of its separate
  // START and END lines.
  f.start_time = "-";
  f.end_time = "-";
  return f;
}

}  // namespace

void Tracer::exportSpan(const Span& span, base::WallTime timestamp, const std::string& message) {
  // The copied pointer keeps the exporter alive for the whole call, whatever happens to other
  // references to it.
  std::shared_ptr<Exporter> exporter = config_.Exporter;
  if (!exporter) return;
  TraceLineFields f = SpanFields(config_, span, timestamp);
  f.message = message;
  f.severity = span.Severity;
  f.event_attributes = "-";
  if (Error err = exporter->Export(FormatTraceLine(f))) log::Error().Err(err).Msg("failed to export span log");
}

void Tracer::exportEvent(const Span& span, const Event& event) {
  std::shared_ptr<Exporter> exporter = config_.Exporter;
  if (!exporter) return;
  TraceLineFields f = SpanFields(config_, span, clock_->Now());
  f.message = event.Message;
  f.severity = event.Severity;
  f.event_attributes = AttributesValue(event.Attributes);
  if (Error err = exporter->Export(FormatTraceLine(f))) {
    log::Error().Err(err).Msgf("failed to export event: {}", err.message());
  }
}

// Needs `tracer` to be set, as `NewSpan` does; a default-constructed span has none. The same holds
// for `End` and `AddEvent`.
void Span::Start(std::optional<base::WallTime> at) {
  Severity = "TRACE";
  StartTime = at ? *at : tracer->clock().Now();
  tracer->exportSpan(*this, StartTime, "START");
}

void Span::End(std::optional<base::WallTime> at) {
  Severity = "TRACE";
  EndTime = at ? *at : tracer->clock().Now();
  tracer->exportSpan(*this, EndTime, "END");
}

void Span::AddEvent(const std::string& message, const std::string& severity, const std::string& attributes,
                    std::optional<base::WallTime> at) {
  Event event{message, severity, {{"attributes", attributes}}, at ? *at : tracer->clock().Now()};
  // Kept in the span even when the tracer has no exporter, so the list grows until the span goes.
  // The span's own `Severity` is left alone; the event's line uses the event's.
  Events.push_back(event);
  tracer->exportEvent(*this, event);
}

// --- trace manager ---

void TraceManager::SetTrace(const std::string& trace_id, std::shared_ptr<Tracer> tracer) {
  base::WriterLock lock(mu_);
  traces_[trace_id] = std::move(tracer);
}

// Returns a shared pointer, so a tracer found here stays usable after `EndTrace` drops the entry.
std::shared_ptr<Tracer> TraceManager::GetTrace(const std::string& trace_id) const {
  base::ReaderLock lock(mu_);
  auto it = traces_.find(trace_id);
  return it == traces_.end() ? nullptr : it->second;
}

// Only the map entry goes: nothing is exported, and spans still open keep their tracer and can go
// on writing lines.
Error TraceManager::EndTrace(const std::string& trace_id) {
  base::WriterLock lock(mu_);
  if (traces_.erase(trace_id) == 0) return Error(fmt::format("trace with ID {} not found", trace_id));
  return {};
}

TraceManager& GlobalTraceManager() {
  // Allocated and never deleted, so code that runs during static destruction can still use it. The
  // first call creates it, even when several threads arrive together.
  static TraceManager* manager = new TraceManager();
  return *manager;
}

std::string LocationAttributes(std::string_view region, std::string_view continent, std::string_view country,
                               std::string_view city) {
  // Doubled braces are fmt's escape for literal ones. An empty value still gets its key, as in
  // "city": "".
  return fmt::format(R"({{"region": "{}", "continent": "{}", "country": "{}", "city": "{}"}})", region, continent,
                     country, city);
}

}  // namespace varnok::tracer
