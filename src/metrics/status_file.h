// The agent's status document, kept in a file for the operator's command.
//
// `StatusFile` owns one small file, "status.json" in the stage directory,
// that holds the status document (agent_metrics.h) with three more members
// first: "pid" (the agent's process), "running" (false once the agent has
// shut down) and "written_at" (RFC 3339), then "process_start" and
// "boot_id" (`ProcessStart`, `BootID`; absent where /proc has no answer),
// which tell the agent's process from a later one that got its pid. `varnok status` reads it, so the
// operator sees the agent's state without any listener, port or socket. The
// file is owner-only (0600: it names the hash ID) and replaced atomically
// (common/atomic_file.h), so a reader sees one whole document.
//
// When it is written: at Start; after each `Changed` (at most once per
// `minGap`: changes meanwhile are taken together); every `refresh` when
// nothing changes, so that a reader can tell a live agent from a hung one
// by the age; and a last time at Stop with "running" false. An idle agent
// is woken by it once per `refresh` only.
//
// Threads: `Changed` from any thread, also from inside the recorder calls
// of AgentMetrics (it never blocks). `Start` and `Stop` from one thread;
// the destructor stops. A write that fails is logged at debug once per
// kind of failure and tried again at the next write.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/task.h"

namespace varnok::metrics {

// The status file of an agent whose stage directory is `stageDir`.
std::string StatusFilePath(std::string_view stageDir);

// The plan file beside it, "plan.json": what the pending update will do
// (README, "varnok plan").
std::string PlanFilePath(std::string_view stageDir);

// Writes `document` (a JSON object's text) to `path` the way the status
// file is written: owner-only (0600), replaced atomically (a link at the
// path is replaced, never followed), with the writer's "pid",
// "written_at", "process_start" and "boot_id" first, so that a reader can
// tell whether the process that wrote it still runs.
base::Error WriteAgentDocument(const std::string& path, std::string_view document, base::WallTime now);

// When process `pid` started, in clock ticks after boot (/proc/<pid>/stat);
// -1 when there is no such process or no /proc.
int64_t ProcessStart(int64_t pid);
// This boot's identity (/proc/sys/kernel/random/boot_id); empty when
// unknown.
std::string BootID();

class StatusFile {
 public:
  StatusFile(std::string path, std::function<std::string()> document, base::Clock& clock,
             base::Duration refresh = base::Seconds(300), base::Duration minGap = std::chrono::milliseconds(250),
             base::ThreadStarter starter = {});
  ~StatusFile();
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;

  // Writes the file and starts the task that keeps it current; an error
  // when its thread cannot be created (the file is then written at Stop
  // only).
  [[nodiscard]] base::Error Start();
  // What the document shows changed.
  void Changed();
  // Ends the task and writes the last document ("running": false).
  // Idempotent.
  void Stop();

  const std::string& path() const { return path_; }

 private:
  void loop(const base::ContextPtr& ctx);
  void write(bool running);

  const std::string path_;
  const std::function<std::string()> document_;
  base::Clock& clock_;
  const base::Duration refresh_;
  const base::Duration minGap_;
  base::Chan<bool> changed_{1};
  base::TaskGroup group_;
  bool started_ = false;
  bool stopped_ = false;
  std::string lastError_;  // touched by the writing thread only
};

}  // namespace varnok::metrics
