#include "http/traceproxy.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "gojson/gojson.h"
#include "tracer/trace_cache.h"
#include "http/metrics_server.h"

namespace varnok::http {

using base::Error;
namespace gojson = artifactmanager::gojson;

namespace {

class TraceCacheAdapter final : public TraceIDCache {
 public:
  explicit TraceCacheAdapter(artifactmanager::TraceCache& cache) : cache_(cache) {}
  bool Has(std::string_view traceId) const override { return cache_.Has(traceId); }

 private:
  // Not owned: the shared_ptr from CacheOf keeps this adapter alive, but not the cache behind it.
  artifactmanager::TraceCache& cache_;
};

// A JSON string as Go's encoder writes it: HTML-sensitive characters and
// the line and paragraph separators escaped too.
void appendGoJSONString(std::string& out, std::string_view s) {
  std::string escaped;
  base::AppendJSONEscaped(escaped, s);
  out += '"';
  for (size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < escaped.size() && escaped[i + 1] == '\x80' &&
               (escaped[i + 2] == '\xA8' || escaped[i + 2] == '\xA9')) {
      // In UTF-8 the two separators are E2 80 A8 and E2 80 A9, so the last byte picks the escape.
      // A sequence cut short at the end of the string fails the length test and is copied byte by
      // byte.
      out += escaped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two remaining bytes; the loop's own increment passes the first.
      i += 2;
    } else {
      out += c;
    }
  }
  out += '"';
}

// Returns a reference to one of its arguments. A literal passed as fallback becomes a temporary
// that dies with the full statement, so the result must be copied there and not kept as a
// reference.
const std::string& orDefault(const std::string& value, const std::string& fallback) {
  return value.empty() ? fallback : value;
}

}  // namespace

std::shared_ptr<TraceIDCache> CacheOf(artifactmanager::TraceCache& cache) {
  return std::make_shared<TraceCacheAdapter>(cache);
}

base::Result<TraceRequest> decodeTraceRequest(std::string_view body) {
  auto value = gojson::ParseFirst(body);
  if (!value) return base::Err(value.error());
  TraceRequest r;
  // Builds a handler that writes into one member of r by reference, so the handlers must run while
  // r is in scope. The field name is held as a view, which is fine for the literals used here.
  auto str = [](std::string_view field, std::string& out) {
    return [field, &out](const gojson::Value& v) { return gojson::DecodeString(v, field, out); };
  };
  Error err = gojson::DecodeObject(
      *value, "http.TraceRequest",
      {
          {"version", [&r](const gojson::Value& v) { return gojson::DecodeInt64(v, "TraceRequest.version", r.Version); }},
          {"clientId", str("TraceRequest.clientId", r.ClientID)},
          {"traceId", str("TraceRequest.traceId", r.TraceID)},
          {"traceFlags", str("TraceRequest.traceFlags", r.TraceFlags)},
          {"spanId", str("TraceRequest.spanId", r.SpanID)},
          {"parentSpanID", str("TraceRequest.parentSpanID", r.ParentSpanID)},
          {"name", str("TraceRequest.name", r.Name)},
          {"status", str("TraceRequest.status", r.Status)},
          {"statusMessage", str("TraceRequest.statusMessage", r.StatusMessage)},
          {"kind", str("TraceRequest.kind", r.Kind)},
          {"attributes", str("TraceRequest.attributes", r.Attributes)},
          {"startTime", str("TraceRequest.startTime", r.StartTime)},
          {"endTime", str("TraceRequest.endTime", r.EndTime)},
          {"message", str("TraceRequest.message", r.Message)},
          {"severity", str("TraceRequest.severity", r.Severity)},
          {"eventAttributes", str("TraceRequest.eventAttributes", r.EventAttrs)},
      });
  // A failed decode drops r, so callers never see a partly filled request.
  if (err) return base::Err(err);
  return r;
}

// Empty settings are still written: Oslo, EU, NO and no region give
// {"city":"Oslo","continent":"EU","country":"NO","state":""}.
std::string locationAttributes(const config::LocationConfig& location) {
  // Keys in sorted order, as Go writes a map.
  std::string out = "{";
  // The output follows the array order, so a new key must go in at its sorted place. Keys are
  // written without escaping and must be plain text.
  const std::pair<const char*, const std::string*> members[] = {
      {"city", &location.City},
      {"continent", &location.Continent},
      {"country", &location.Country},
      {"state", &location.Region},
  };
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":";
    appendGoJSONString(out, *value);
  }
  out += '}';
  return out;
}

// The request's Version, SpanID, Kind and Attributes are not read: the line carries fixed values,
// the given location and the new span ID instead. Times sent by the client pass through as text,
// unparsed.
std::string relayLine(const TraceRequest& req, const std::string& location, base::Clock& clock,
                      const std::string& spanId) {
  static const std::string kDash = "-";
  tracer::TraceLineFields f;
  f.version = "v1";
  f.client_id = orDefault(req.ClientID, kDash);
  f.trace_id = req.TraceID;
  f.trace_flags = orDefault(req.TraceFlags, "00000001");
  f.parent_span_id = orDefault(req.ParentSpanID, kDash);
  f.name = orDefault(req.Name, "trace_event");
  f.status = orDefault(req.Status, "OK");
  f.status_message = orDefault(req.StatusMessage, kDash);
  f.kind = "CONSUMER";
  f.attributes = location;
  // Each default time is read on its own, as the handler fills them in turn.
  f.start_time = req.StartTime.empty() ? base::FormatRFC3339Nano(clock.Now()) : req.StartTime;
  f.end_time = req.EndTime.empty() ? base::FormatRFC3339Nano(clock.Now()) : req.EndTime;
  f.severity = orDefault(req.Severity, "INFO");
  f.event_attributes = orDefault(req.EventAttrs, kDash);
  f.span_id = spanId;
  // No default here, and the false flag below keeps an empty message from becoming a dash.
  f.message = req.Message;
  f.timestamp = base::FormatRFC3339Nano(clock.Now());
  return tracer::FormatTraceLine(f, /*empty_message_as_dash=*/false);
}

TraceServer::TraceServer(std::shared_ptr<tracer::TraceSender> grpcClient, std::shared_ptr<TraceIDCache> cache,
                         const config::Config& cfg, base::Clock& clock)
    : grpcClient_(std::move(grpcClient)),
      cache_(std::move(cache)),
      enabled_(cfg.TraceServer.Enabled),
      addr_(JoinHostPort(cfg.TraceServer.Address, cfg.TraceServer.Port)),
      location_(locationAttributes(cfg.Location)),
      clock_(clock),
      decodeLogLimit_(clock),
      httpServer_(
          ServerOptions{
              .address = addr_,
              .readTimeout = base::Seconds(10),
              .workers = 4,
              .maxBodyBytes = kMaxTraceRequestBytes,
          },
          clock) {
  httpServer_.Handle("/trace", [this](const Request& r, Response& w) { handleTrace(r, w); });
}

Error TraceServer::Start() {
  // A disabled server returns an empty error at once, so a caller cannot take that result as a
  // sign that it is listening.
  if (!enabled_) {
    log::Info().Msg("HTTP trace server is disabled");
    return {};
  }
  log::Info().Msgf("Starting HTTP trace server on {}", addr_);
  return httpServer_.Serve();
}

Error TraceServer::Stop(const base::ContextPtr& ctx) { return httpServer_.Shutdown(ctx); }

void TraceServer::handleTrace(const Request& r, Response& w) {
  if (r.method != "POST") {
    w.Error(405, "Method not allowed");
    return;
  }
  auto req = decodeTraceRequest(r.body);
  if (!req) {
    // Any client can cause this line, as often as it likes, with a body
    // the decoder quotes: the quote is bounded and repeats are counted.
    if (auto suppressed = decodeLogLimit_.Allow()) {
      log::Event line = log::Error();
      line.Err(Error(BoundedText(req.error().message())));
      if (*suppressed > 0) line.Uint("suppressed", *suppressed);
      line.Msg("Failed to decode trace request");
    }
    w.status = 400;
    return;
  }
  if (req->TraceID.empty() || !cache_->Has(req->TraceID)) {
    w.Error(400, "TraceID: invalid");
    return;
  }
  std::string line = relayLine(*req, location_, clock_, tracer::generateSpanID());
  if (Error err = grpcClient_->SendTrace(r.ctx, line)) {
    log::Error().Err(err).Msg("Failed to send trace");
    w.Error(500, "Failed to send trace");
    return;
  }
  w.status = 200;
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.body = "Trace sent successfully!\n";
  w.onWriteError = [](const Error& err) { log::Error().Err(err).Msg("failed to write response"); };
}

std::unique_ptr<TraceServer> NewTraceServer(std::shared_ptr<tracer::TraceSender> grpcClient,
                                            std::shared_ptr<TraceIDCache> cache, const config::Config& cfg,
                                            base::Clock& clock) {
  // Built on the heap, so the address captured by the route handler holds when the pointer is
  // moved.
  return std::make_unique<TraceServer>(std::move(grpcClient), std::move(cache), cfg, clock);
}

}  // namespace varnok::http
