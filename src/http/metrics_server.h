// The metrics endpoint: the agent's metrics page and status document over
// plain HTTP, for operators who enable `Metrics` in the configuration.
//
//   GET "/metrics"  the page in the Prometheus text exposition format
//                   (Content-Type "text/plain; version=0.0.4; charset=utf-8");
//   GET "/status"   one JSON object: hash ID, session state, current
//                   version, the running update or the last one's result,
//                   the drift watcher's last pass.
// Other methods get 405 "Method not allowed"; other paths get 404.
//
// Listens on `Metrics.Address`:`Metrics.Port` (127.0.0.1:9889 by default;
// port 0 lets the system choose). A request must arrive within 10 seconds.
// Threads: `Start` serves on the calling thread until `Stop`; `Stop`, `Port`
// and `Ready` from any thread. Requests are handled on two workers; the page
// is built per request, from atomics and short locks.
#pragma once

#include <string>
#include <variant>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/server.h"

namespace varnok::metrics {
class AgentMetrics;
}

namespace varnok::http {

// "host:port", with an IPv6 host in brackets.
std::string JoinHostPort(const std::string& host, long port);

class MetricsServer {
 public:
  // `metrics` must outlive the server.
  MetricsServer(const std::string& address, long port, metrics::AgentMetrics& metrics, base::Clock& clock);

  // Listens, logs "Starting metrics server on <host>:<bound port>" and
  // serves until `Stop`; then returns kErrServerClosed (or the listening
  // error at once).
  base::Error Start();
  base::Error Stop(const base::ContextPtr& ctx);

  int Port() const { return httpServer_.Port(); }
  base::Chan<std::monostate>& Ready() { return httpServer_.Ready(); }

 private:
  std::string host_;
  Server httpServer_;
};

}  // namespace varnok::http
