/*
 * Serves two read-only pages over HTTP, each built anew for every request from the metrics object
 * that the handlers hold by reference. Start binds the port, logs it and then blocks in Serve
 * until Stop, called from another thread, shuts the server down.
 */
#include "http/metrics_server.h"

#include <fmt/format.h>

#include "base/log.h"
#include "metrics/agent_metrics.h"

namespace varnok::http {

std::string JoinHostPort(const std::string& host, long port) {
  // A colon can only come from an IPv6 literal, whose own colons would run into the port's: "::1"
  // with 9889 gives "[::1]:9889".
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

// Both pages are read-only: GET only.
bool onlyGet(const Request& req, Response& resp) {
  // On false the 405 is already written, so the handler must return without touching the response.
  // HEAD is refused too.
  if (req.method == "GET") return true;
  resp.SetHeader("Allow", "GET");
  resp.Error(405, "Method not allowed");
  return false;
}

}  // namespace

MetricsServer::MetricsServer(const std::string& address, long port, metrics::AgentMetrics& metrics,
                             base::Clock& clock)
    : host_(address),
      httpServer_(
          ServerOptions{
              .address = JoinHostPort(address, port),
              .readTimeout = base::Seconds(10),
              .workers = 2,
              .maxConns = 16,
              .maxBodyBytes = 64 * 1024,
              .maxBufferedBytes = 1024 * 1024,
          },
          clock) {
  httpServer_.Handle("/metrics", [&metrics](const Request& req, Response& resp) {
    if (!onlyGet(req, resp)) return;
    resp.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    resp.body = metrics.MetricsPage();
  });
  httpServer_.Handle("/status", [&metrics](const Request& req, Response& resp) {
    if (!onlyGet(req, resp)) return;
    resp.SetHeader("Content-Type", "application/json");
    resp.body = metrics.StatusDocument() + "\n";
  });
}

base::Error MetricsServer::Start() {
  // Listening comes before the log line so that, with port 0 configured, `Port()` yields the port
  // the system chose.
  if (base::Error err = httpServer_.Listen()) return err;
  log::Info().Msgf("Starting metrics server on {}", JoinHostPort(host_, httpServer_.Port()));
  return httpServer_.Serve();
}

base::Error MetricsServer::Stop(const base::ContextPtr& ctx) { return httpServer_.Shutdown(ctx); }

}  // namespace varnok::http
