#include "app/manifest_artifacts.h"

#include "apply/apply.h"

namespace varnok::app {

base::Error ManifestArtifacts::AddArtifact(uint64_t version, uint64_t id, std::string signature, std::string traceId,
                                           std::string spanId, std::string clientId) {
  return am_->AddArtifact(version, id, std::move(signature), std::move(traceId), std::move(spanId),
                          std::move(clientId));
}

void ManifestArtifacts::ReserveArtifacts(size_t count, size_t signatureBytes) {
  am_->state().reserveTarget(count, signatureBytes);
}

base::Error ManifestArtifacts::ApplyResources(const base::ContextPtr& ctx, uint64_t version) {
  return artifactmanager::ApplyResources(*am_, ctx, version);
}

base::Error ManifestArtifacts::DelArtifactCommitLog(uint64_t version, uint64_t id, std::string signature,
                                                    std::string traceId, std::string spanId, std::string clientId) {
  return am_->DelArtifactCommitLog(version, id, std::move(signature), std::move(traceId), std::move(spanId),
                                   std::move(clientId));
}

base::Error ManifestArtifacts::FetchArtifacts(const base::ContextPtr& ctx, uint64_t version) {
  return am_->FetchArtifacts(ctx, version);
}

base::Error ManifestArtifacts::RemoveAll() { return am_->RemoveAll(); }
void ManifestArtifacts::Sanitize() { am_->Sanitize(); }
void ManifestArtifacts::SanitizeOnFailure() { am_->SanitizeOnFailure(); }
void ManifestArtifacts::SanitizeReapply() { am_->SanitizeReapply(); }
void ManifestArtifacts::SanitizeFetchArtifactsFailed() { am_->SanitizeFetchArtifactsFailed(); }
void ManifestArtifacts::SetStartTime(base::WallTime t) { am_->SetStartTime(t); }
void ManifestArtifacts::SetTargetVersionBase() { am_->SetTargetVersionBase(); }

base::Error ManifestArtifacts::StartWatcher() { return am_->StartWatcher(); }
base::Error ManifestArtifacts::StopWatcher() { return am_->StopWatcher(); }
std::shared_ptr<manifest::SignalChan> ManifestArtifacts::WatcherChannel() { return am_->WatcherChannel(); }

void ManifestArtifacts::SetProgressNotificationChannel(std::shared_ptr<manifest::ProgressChan> ch) {
  am_->SetProgressNotificationChannel(std::move(ch));
}

}  // namespace varnok::app
