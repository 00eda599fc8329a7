// The trace relay: local processes post trace events over plain HTTP, and
// the agent forwards each one to the control plane as a trace line.
//
// POST "/trace" with one JSON `TraceRequest`. The trace ID must be one the
// agent handed out recently (a live key of the trace-ID cache); defaults
// fill the empty members, and the line of 17 tab-separated fields goes out
// through the session client's `SendTrace` with the request's own context
// (it ends when the caller hangs up). Replies:
//   405 "Method not allowed"       any method but "POST"
//   400 (empty body)               the body is not one JSON trace request
//   400 "TraceID: invalid"         the trace ID is empty, unknown or expired
//   500 "Failed to send trace"     the control plane could not be reached
//   200 "Trace sent successfully!"
// Other paths get 404. Request bodies above 1 MiB are refused (413). A
// request must arrive in full within 10 seconds of its first byte; a
// connection with no request under way is closed after 10 seconds. A
// success reply that cannot be written is logged, "failed to write
// response" (error level, with the error).
//
// Ownership: the server borrows the trace sender (the session client) and
// the trace-ID cache; both must outlive it. Threads: `Start` serves on the
// calling thread until `Stop`; `Stop` and `Port` from any thread. Requests
// are handled on the server's small worker pool, concurrently.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/conf.h"
#include "http/log_limit.h"
#include "http/server.h"
#include "tracer/tracer.h"

namespace varnok::artifactmanager {
class TraceCache;
}

namespace varnok::http {

// The largest request body the relay reads.
inline constexpr size_t kMaxTraceRequestBytes = 1024 * 1024;

// What the relay needs from the trace-ID cache.
class TraceIDCache {
 public:
  virtual ~TraceIDCache() = default;
  // True while `traceId` is stored and not expired.
  virtual bool Has(std::string_view traceId) const = 0;
};

// The artifact manager's cache as a `TraceIDCache`; `cache` must outlive it.
std::shared_ptr<TraceIDCache> CacheOf(artifactmanager::TraceCache& cache);

// The JSON body of a relay request (lower camel case keys, matched without
// regard to case).
struct TraceRequest {
  int64_t Version = 0;
  std::string ClientID;       // "clientId"
  std::string TraceID;        // "traceId"
  std::string TraceFlags;     // "traceFlags"
  std::string SpanID;         // "spanId"
  std::string ParentSpanID;   // "parentSpanID"
  std::string Name;           // "name"
  std::string Status;         // "status"
  std::string StatusMessage;  // "statusMessage"
  std::string Kind;           // "kind"
  std::string Attributes;     // "attributes"
  std::string StartTime;      // "startTime"
  std::string EndTime;        // "endTime"
  std::string Message;        // "message"
  std::string Severity;       // "severity"
  std::string EventAttrs;     // "eventAttributes"
};

// Decodes the first JSON value of `body` the way Go's decoder fills a
// struct: keys without regard to case (an exact match preferred), unknown
// keys ignored, null leaves a member empty, the rest of the body unread.
// Errors: "EOF" for an empty body, or the decoder's text, e.g.
// "json: cannot unmarshal string into Go struct field TraceRequest.version of type int".
base::Result<TraceRequest> decodeTraceRequest(std::string_view body);

// The location object of field 12: {"city","continent","country","state"}
// from City, Continent, Country and Region, compact, with <, > and &
// written as \u003c, \u003e and \u0026.
std::string locationAttributes(const config::LocationConfig& location);

// The relay line for a decoded request, with defaults applied; `now` gives
// each time read ("the moment of handling" for start and end, and the line's
// own timestamp), `spanId` the new span ID.
std::string relayLine(const TraceRequest& req, const std::string& location, base::Clock& clock,
                      const std::string& spanId);

class TraceServer {
 public:
  // Use NewTraceServer.
  TraceServer(std::shared_ptr<tracer::TraceSender> grpcClient, std::shared_ptr<TraceIDCache> cache,
              const config::Config& cfg, base::Clock& clock);

  // When enabled: logs "Starting HTTP trace server on :<port>" and serves
  // until `Stop`, then returns kErrServerClosed (or the listening error at
  // once). When disabled: logs "HTTP trace server is disabled" and returns
  // no error.
  base::Error Start();
  // Graceful shutdown within `ctx`; the context's error if it ends first.
  base::Error Stop(const base::ContextPtr& ctx);

  // The listening port once serving (0 before, or when disabled).
  int Port() const { return httpServer_.Port(); }
  // Closed once `Start` has bound its port or failed to.
  base::Chan<std::monostate>& Ready() { return httpServer_.Ready(); }
  const std::string& Addr() const { return addr_; }

 private:
  void handleTrace(const Request& r, Response& w);

  std::shared_ptr<tracer::TraceSender> grpcClient_;
  std::shared_ptr<TraceIDCache> cache_;
  bool enabled_;
  std::string addr_;
  std::string location_;
  base::Clock& clock_;
  LogLimit decodeLogLimit_;
  Server httpServer_;
};

// A relay for the session client `grpcClient` and the trace-ID cache, on
// ":<TraceServer.Port>" of `cfg`, reporting the Location section.
std::unique_ptr<TraceServer> NewTraceServer(std::shared_ptr<tracer::TraceSender> grpcClient,
                                            std::shared_ptr<TraceIDCache> cache,
                                            const config::Config& cfg, base::Clock& clock);

}  // namespace varnok::http
