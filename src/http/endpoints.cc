#include "http/endpoints.h"

#include "base/log.h"
#include "http/pprof.h"
#include "http/server.h"
#include "http/traceproxy.h"

namespace varnok::http {

ServerTask::ServerTask(std::shared_ptr<void> owner, std::function<base::Error()> serve,
                       std::function<base::Error(const base::ContextPtr&)> stop, std::string failedMessage,
                       std::string stopFailedMessage)
    : owner_(std::move(owner)), stop_(std::move(stop)), stopFailedMessage_(std::move(stopFailedMessage)) {
  thread_ = std::thread([serve = std::move(serve), failed = std::move(failedMessage)] {
    base::Error err = serve();
    if (err && !base::Is(err, kErrServerClosed)) log::Error().Err(err).Msg(failed);
  });
}

ServerTask::~ServerTask() { Shutdown(); }

void ServerTask::Shutdown(base::Duration limit) {
  if (done_) return;
  done_ = true;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  base::Error err = stop_(ctx);
  cancel();
  if (err) log::Error().Err(err).Msg(stopFailedMessage_);
  // Serving returns as soon as the shutdown began, whatever its outcome.
  thread_.join();
}

std::unique_ptr<ServerTask> StartTraceServer(std::unique_ptr<TraceServer> server) {
  std::shared_ptr<TraceServer> s = std::move(server);
  return std::make_unique<ServerTask>(
      s, [s] { return s->Start(); }, [s](const base::ContextPtr& ctx) { return s->Stop(ctx); },
      "HTTP trace server failed", "Failed to stop HTTP trace server");
}

std::unique_ptr<ServerTask> StartPprofServer(long port) {
  auto s = std::make_shared<PprofServer>(port);
  return std::make_unique<ServerTask>(
      s, [s] { return s->Start(); }, [s](const base::ContextPtr& ctx) { return s->Stop(ctx); },
      "pprof server failed", "Failed to stop pprof server");
}

}  // namespace varnok::http
