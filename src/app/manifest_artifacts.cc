#include "app/manifest_artifacts.h"

#include "apply/apply.h"

namespace varnok::app {

base::Error ManifestArtifacts::AddArtifact(uint64_t version, uint64_t id, std::string signature, std::string traceId,
                                           std::string spanId, std::string clientId) {
  // The strings arrive by value and are moved on, so a caller that gives them up pays for no copy
  // in this layer.
  return am_->AddArtifact(version, id, std::move(signature), std::move(traceId), std::move(spanId),
                          std::move(clientId));
}

void ManifestArtifacts::ReserveArtifacts(size_t count, size_t signatureBytes) {
  // Reaches into the manager's state directly, to size the target for `count` artifacts and their
  // signature bytes.
  am_->state().reserveTarget(count, signatureBytes);
}

void ManifestArtifacts::dropPlan() {
  if (planned_) artifactmanager::DropApplyPlan(*am_, *planned_);
  planned_.reset();
}

base::Result<std::string> ManifestArtifacts::PlanResources(const base::ContextPtr& ctx, uint64_t version) {
  (void)ctx;
  dropPlan();
  base::Result<artifactmanager::ApplyPlan> plan = artifactmanager::BuildApplyPlan(*am_, version);
  if (!plan) return base::Err(plan.error());
  planned_ = std::make_unique<artifactmanager::ApplyPlan>(std::move(*plan));
  return artifactmanager::PlanDocument(*planned_);
}

base::Error ManifestArtifacts::ApplyResources(const base::ContextPtr& ctx, uint64_t version) {
  if (planned_ && planned_->version == version) {
    // Applied once: whatever it ends in, its marks are the apply's.
    std::unique_ptr<artifactmanager::ApplyPlan> plan = std::move(planned_);
    return artifactmanager::ApplyPlanned(*am_, ctx, *plan);
  }
  dropPlan();
  return artifactmanager::ApplyResources(*am_, ctx, version);
}

base::Error ManifestArtifacts::DelArtifactCommitLog(uint64_t version, uint64_t id, std::string signature,
                                                    std::string traceId, std::string spanId, std::string clientId) {
  return am_->DelArtifactCommitLog(version, id, std::move(signature), std::move(traceId), std::move(spanId),
                                   std::move(clientId));
}

base::Error ManifestArtifacts::FetchArtifacts(const base::ContextPtr& ctx, uint64_t version) {
  dropPlan();
  return am_->FetchArtifacts(ctx, version);
}

base::Error ManifestArtifacts::RemoveAll() { return am_->RemoveAll(); }
void ManifestArtifacts::Sanitize() {
  dropPlan();
  am_->Sanitize();
}
void ManifestArtifacts::SanitizeOnFailure() {
  dropPlan();
  am_->SanitizeOnFailure();
}
void ManifestArtifacts::SanitizeReapply() {
  dropPlan();
  am_->SanitizeReapply();
}
void ManifestArtifacts::SanitizeFetchArtifactsFailed() {
  dropPlan();
  am_->SanitizeFetchArtifactsFailed();
}
void ManifestArtifacts::SetStartTime(base::WallTime t) { am_->SetStartTime(t); }
void ManifestArtifacts::SetTargetVersionBase() { am_->SetTargetVersionBase(); }

base::Error ManifestArtifacts::StartWatcher() { return am_->StartWatcher(); }
base::Error ManifestArtifacts::StopWatcher() { return am_->StopWatcher(); }
std::shared_ptr<manifest::SignalChan> ManifestArtifacts::WatcherChannel() { return am_->WatcherChannel(); }

void ManifestArtifacts::SetProgressNotificationChannel(std::shared_ptr<manifest::ProgressChan> ch) {
  am_->SetProgressNotificationChannel(std::move(ch));
}

}  // namespace varnok::app
