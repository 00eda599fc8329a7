// What the update coordinator needs from the other parts of the agent.
//
// The coordinator reaches the session client and the artifact manager only
// through the two small interfaces below, so it is built and tested without
// the gRPC runtime or real installations. Start-up plugs the concrete
// objects in: grpc_conn.h adapts the session client; the artifact manager
// implements `ArtifactManager` through an adapter of its own.
//
// Threads: the coordinator calls `Conn` and the target-version, download,
// apply, sanitize and watcher operations from its update task, one update
// at a time. A DELETE, handled on the push loop, first cancels the running
// update and waits until it has ended; only then does it call
// `StopWatcher`, `SanitizeFetchArtifactsFailed`, `FetchArtifacts`,
// `ApplyResources` and `RemoveAll`, so these never overlap an update either.
// `WatcherChannel` is called from the push loop at any time. The drift
// watcher may be running during any of these calls: the artifact manager
// does not rely on it being stopped first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sink.h"

namespace varnok::tracer {
class TraceSender;
}  // namespace varnok::tracer

namespace varnok::manifest {

// Empty signals: progress of an update, and drift re-application requests.
using SignalChan = base::Chan<std::monostate>;
using ProgressChan = SignalChan;

// Where a document download appends its bytes, and the in-memory sink of
// manifest documents and feedback replies (base/sink.h).
using Sink = base::ByteSink;
using StringSink = base::StringSink;

// The session client, as the coordinator uses it. Each call appends the
// received chunk stream to `sink` in order and returns the call's error; on
// failure the sink may hold a prefix of the payload.
class Conn {
 public:
  virtual ~Conn() = default;
  // The full manifest of `version`.
  virtual base::Error FetchManifest(const base::ContextPtr& ctx, uint64_t version, Sink& sink) = 0;
  // The commit log since `current_version`.
  virtual base::Error FetchManifestCommitLog(const base::ContextPtr& ctx, uint64_t current_version,
                                             Sink& sink) = 0;
  // Tells the control plane which version is installed; the reply is not read.
  virtual base::Error SendManifestSyncFeedback(const base::ContextPtr& ctx, uint64_t installed_version,
                                               Sink& sink) = 0;
  // The sender of trace lines on the established control-plane connection,
  // or null when this implementation is not the control-plane client (the
  // traced actions of a commit log then cannot be decoded).
  virtual std::shared_ptr<tracer::TraceSender> TraceSender() = 0;
};

// The artifact manager, as the coordinator uses it.
class ArtifactManager {
 public:
  virtual ~ArtifactManager() = default;

  // Adds or replaces artifact `id` in the target version, whose number
  // becomes `version`.
  virtual base::Error AddArtifact(uint64_t version, uint64_t id, std::string signature, std::string traceId,
                                  std::string spanId, std::string clientId) = 0;
  // Room in the target version for `count` more artifacts whose signatures
  // take `signatureBytes`, before they are added (a full manifest's first
  // walk knows both). Only a hint: nothing else changes.
  virtual void ReserveArtifacts(size_t count, size_t signatureBytes) {
    (void)count;
    (void)signatureBytes;
  }
  // Works out, before anything is changed, what ApplyResources will do for
  // the downloaded target `version`, and keeps that for it: the plan as a
  // JSON object's text (README, "varnok plan"). Empty: the implementation
  // makes no plans. An error is the one ApplyResources would then return.
  virtual base::Result<std::string> PlanResources(const base::ContextPtr& ctx, uint64_t version) {
    (void)ctx;
    (void)version;
    return std::string();
  }
  // Installs, removes and executes until the node matches the target
  // version; no error means `version` is applied.
  virtual base::Error ApplyResources(const base::ContextPtr& ctx, uint64_t version) = 0;
  // Removes artifact `id` from the target version, whose number becomes
  // `version`. The other arguments are not used.
  virtual base::Error DelArtifactCommitLog(uint64_t version, uint64_t id, std::string signature,
                                           std::string traceId, std::string spanId, std::string clientId) = 0;
  // Makes `version` the target's number, marks what the target lacks for
  // removal and downloads every new or changed artifact into the stage.
  virtual base::Error FetchArtifacts(const base::ContextPtr& ctx, uint64_t version) = 0;
  // Deletes the stage's artifact and content directories.
  virtual base::Error RemoveAll() = 0;
  // After a successful apply: the target becomes the current version.
  virtual void Sanitize() = 0;
  // Forgets both versions and all per-update state.
  virtual void SanitizeOnFailure() = 0;
  // Prepares a re-application of the current version.
  virtual void SanitizeReapply() = 0;
  // Empties the target version (the current version stays): what a failed
  // commit log built is dropped before the full manifest is decoded, and a
  // deferred target (with its plan) that is replaced or cancelled.
  virtual void SanitizeFetchArtifactsFailed() = 0;
  // Start time of the commit-log processing.
  virtual void SetStartTime(base::WallTime t) = 0;
  // Target version := the current version's records (commit-log updates).
  virtual void SetTargetVersionBase() = 0;
  // Starts the drift watcher.
  virtual base::Error StartWatcher() = 0;
  // Stops the drift watcher; an error means it could not be stopped.
  virtual base::Error StopWatcher() = 0;
  // The queue on which the drift watcher asks for a re-application. Null:
  // no watcher. Callers ask for it on every wait, so an implementation may
  // hand out a new queue when its watcher restarts.
  virtual std::shared_ptr<SignalChan> WatcherChannel() = 0;

  // Receives the progress queue at the start of every update. An artifact
  // manager that reports no progress keeps this default, which ignores it.
  virtual void SetProgressNotificationChannel(std::shared_ptr<ProgressChan> ch) { (void)ch; }
};

}  // namespace varnok::manifest
