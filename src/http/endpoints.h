// Start-up's handles on the two local endpoints: each server runs in a task
// of its own and is shut down, with a time limit, when the agent ends.
//
//   auto relay = http::StartTraceServer(http::NewTraceServer(sender, http::CacheOf(cache), cfg, clock));
//   std::unique_ptr<http::ServerTask> pprof;
//   if (cfg.PProf.Enabled && cfg.PProf.Port > 0) pprof = http::StartPprofServer(cfg.PProf.Address, cfg.PProf.Port, clock);
//   ...
//   if (pprof) pprof->Shutdown();
//   relay->Shutdown();
//
// Messages: the serving task logs "HTTP trace server failed" / "pprof server
// failed" (error level, with the error) when serving ends with anything but
// the normal result of a shutdown, and the same when the task's thread
// cannot be created; `Shutdown` logs "Failed to stop HTTP trace server" /
// "Failed to stop pprof server" when the limit passes first.
//
// Ownership: a task owns its server and its task group. `Shutdown` from one
// thread (start-up's); the destructor shuts down if that was not done.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"

namespace varnok::http {

class TraceServer;

class ServerTask {
 public:
  // Runs `serve` on a task of its own; `stop` shuts the server down within
  // its context. `owner` keeps the server alive as long as the task.
  // `starter` creates the task's thread (empty: base::StartThread).
  ServerTask(std::shared_ptr<void> owner, std::function<base::Error()> serve,
             std::function<base::Error(const base::ContextPtr&)> stop, std::string failedMessage,
             std::string stopFailedMessage, base::ThreadStarter starter = {});
  ~ServerTask();
  ServerTask(const ServerTask&) = delete;
  ServerTask& operator=(const ServerTask&) = delete;

  // Shuts the server down within `limit` and waits for the serving task.
  // A failure is logged, not returned. Idempotent.
  void Shutdown(base::Duration limit = base::Seconds(5));

 private:
  std::shared_ptr<void> owner_;
  std::function<base::Error(const base::ContextPtr&)> stop_;
  std::string stopFailedMessage_;
  base::TaskGroup serving_;
  bool done_ = false;
};

// Runs the relay's `Start` in a task (it returns at once when disabled).
std::unique_ptr<ServerTask> StartTraceServer(std::unique_ptr<TraceServer> server);
// Builds the profiling endpoint on `address`:`port` and runs it in a task.
// The caller checks `PProf.Enabled` and `port > 0`.
std::unique_ptr<ServerTask> StartPprofServer(const std::string& address, long port, base::Clock& clock);

}  // namespace varnok::http
