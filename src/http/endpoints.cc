/*
 * Runs each local HTTP server on a task of its own and ends it within a time limit. The serve and
 * stop callbacks share ownership of the server with the `ServerTask`, so it stays alive while
 * either can still run. Shutdown calls the stop callback first and joins the serving task
 * afterwards, because the task ends only once serving has returned.
 */
#include "http/endpoints.h"

#include "base/log.h"
#include "http/pprof.h"
#include "http/server.h"
#include "http/traceproxy.h"

namespace varnok::http {

ServerTask::ServerTask(std::shared_ptr<void> owner, std::function<base::Error()> serve,
                       std::function<base::Error(const base::ContextPtr&)> stop, std::string failedMessage,
                       std::string stopFailedMessage, base::ThreadStarter starter)
    : owner_(std::move(owner)),
      stop_(std::move(stop)),
      stopFailedMessage_(std::move(stopFailedMessage)),
      serving_(nullptr, std::move(starter)) {
  // `failedMessage` is copied into the task, not moved, because it is needed again below when the
  // spawn itself fails.
  base::Error err = serving_.Spawn([serve = std::move(serve), failed = failedMessage] {
    base::Error serveErr = serve();
    if (serveErr && !base::Is(serveErr, kErrServerClosed)) log::Error().Err(serveErr).Msg(failed);
  });
  // Not served at all: reported as a server that failed.
  if (err) log::Error().Err(err).Msg(failedMessage);
}

ServerTask::~ServerTask() { Shutdown(); }

void ServerTask::Shutdown(base::Duration limit) {
  // The destructor always calls this, so after an explicit Shutdown the second pass ends here and
  // `stop_` runs once.
  if (done_) return;
  done_ = true;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  base::Error err = stop_(ctx);
  cancel();
  if (err) log::Error().Err(err).Msg(stopFailedMessage_);
  // Serving returns as soon as the shutdown began, whatever its outcome.
  serving_.Join();
}

std::unique_ptr<ServerTask> StartTraceServer(std::unique_ptr<TraceServer> server) {
  // `std::function` needs copyable callables, which a lambda holding a `unique_ptr` is not; hence
  // the shared pointer.
  std::shared_ptr<TraceServer> s = std::move(server);
  return std::make_unique<ServerTask>(
      s, [s] { return s->Start(); }, [s](const base::ContextPtr& ctx) { return s->Stop(ctx); },
      "HTTP trace server failed", "Failed to stop HTTP trace server");
}

std::unique_ptr<ServerTask> StartPprofServer(const std::string& address, long port, base::Clock& clock) {
  auto s = std::make_shared<PprofServer>(port, clock, address);
  return std::make_unique<ServerTask>(
      s, [s] { return s->Start(); }, [s](const base::ContextPtr& ctx) { return s->Stop(ctx); },
      "pprof server failed", "Failed to stop pprof server");
}

}  // namespace varnok::http
