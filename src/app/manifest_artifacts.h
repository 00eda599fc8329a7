// `ManifestArtifacts` lets the update coordinator use the artifact manager
// through the coordinator's own `manifest::ArtifactManager` interface.
//
// Every call is forwarded to the artifact manager, to its apply operation
// and to its drift watcher. The adapter keeps the plan that PlanResources
// built (apply/plan.h) for the ApplyResources of the same version, which
// runs it rather than working it out again; a plan whose target is dropped
// unapplied puts back the marks it set. The adapter shares ownership of the
// manager, so the manager lives as long as the coordinator that holds the
// adapter. Threads: those of the coordinator (its update task, and its push
// loop for DELETE and the watcher queue); the manager documents which of its
// operations tolerate them.
#pragma once

#include <memory>

#include "apply/plan.h"
#include "artifactmanager/artifactmanager.h"
#include "manifest/interfaces.h"

namespace varnok::app {

class ManifestArtifacts final : public manifest::ArtifactManager {
 public:
  explicit ManifestArtifacts(std::shared_ptr<artifactmanager::ArtifactManager> am) : am_(std::move(am)) {}

  base::Error AddArtifact(uint64_t version, uint64_t id, std::string signature, std::string traceId,
                          std::string spanId, std::string clientId) override;
  void ReserveArtifacts(size_t count, size_t signatureBytes) override;
  base::Result<std::string> PlanResources(const base::ContextPtr& ctx, uint64_t version) override;
  base::Error ApplyResources(const base::ContextPtr& ctx, uint64_t version) override;
  base::Error DelArtifactCommitLog(uint64_t version, uint64_t id, std::string signature, std::string traceId,
                                   std::string spanId, std::string clientId) override;
  base::Error FetchArtifacts(const base::ContextPtr& ctx, uint64_t version) override;
  base::Error RemoveAll() override;
  void Sanitize() override;
  void SanitizeOnFailure() override;
  void SanitizeReapply() override;
  void SanitizeFetchArtifactsFailed() override;
  void SetStartTime(base::WallTime t) override;
  void SetTargetVersionBase() override;
  base::Error StartWatcher() override;
  base::Error StopWatcher() override;
  std::shared_ptr<manifest::SignalChan> WatcherChannel() override;
  void SetProgressNotificationChannel(std::shared_ptr<manifest::ProgressChan> ch) override;

 private:
  // Forgets the kept plan; one never applied gives back its marks first.
  void dropPlan();

  std::shared_ptr<artifactmanager::ArtifactManager> am_;
  std::unique_ptr<artifactmanager::ApplyPlan> planned_;  // the update task's
};

}  // namespace varnok::app
