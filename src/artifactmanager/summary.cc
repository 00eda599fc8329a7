#include "artifactmanager/summary.h"

#include "artifactmanager/artifactmanager.h"
#include "base/log.h"

namespace varnok::artifactmanager {

namespace {
const std::string kEmpty;
}  // namespace

const std::string& artifactMeta::traceId() const { return trace ? trace->traceId : kEmpty; }
const std::string& artifactMeta::spanId() const { return trace ? trace->spanId : kEmpty; }
const std::string& artifactMeta::clientId() const { return trace ? trace->clientId : kEmpty; }

void artifactMeta::setTrace(std::string traceId_, std::string spanId_, std::string clientId_) {
  if (traceId_.empty() && spanId_.empty() && clientId_.empty()) {
    trace.reset();
    return;
  }
  trace = std::make_unique<traceContext>(traceContext{std::move(traceId_), std::move(spanId_), std::move(clientId_)});
}

void artifactMeta::setSpanId(std::string spanId_) {
  if (!trace) trace = std::make_unique<traceContext>();
  trace->spanId = std::move(spanId_);
}

void artifactMeta::setClientId(std::string clientId_) {
  if (!trace) trace = std::make_unique<traceContext>();
  trace->clientId = std::move(clientId_);
}

// Target-version operations. The manifest decoders call them from the
// update task while nothing else touches the target, so no lock is taken.

base::Error ArtifactManager::AddArtifact(uint64_t version, uint64_t id, std::string signature, std::string traceId,
                                         std::string spanId, std::string clientId) {
  // The signature names the artifact's stage files: refuse one that would
  // lead out of the stage directories.
  if (base::Error err = CheckSignature(id, signature)) return err;
  if (targetVersion.Version != version) {
    log::Debug().Msgf("creating artifact fetch list for version {}", version);
    targetVersion.Version = version;
  }
  auto meta = std::make_shared<artifactMeta>();
  meta->signature = std::move(signature);
  meta->setTrace(std::move(traceId), std::move(spanId), std::move(clientId));
  targetVersion.Artifacts[id] = std::move(meta);
  return {};
}

base::Error ArtifactManager::DelArtifactCommitLog(uint64_t version, uint64_t id, std::string /*signature*/,
                                                  std::string /*traceId*/, std::string /*spanId*/,
                                                  std::string /*clientId*/) {
  if (targetVersion.Version != version) {
    log::Debug().Msgf("removing artifact from list for version {}", version);
    targetVersion.Version = version;
  }
  targetVersion.Artifacts.erase(id);
  return {};
}

void ArtifactManager::SetTargetVersionBase() {
  targetVersion.Artifacts.reserve(targetVersion.Artifacts.size() + currentVersion.Artifacts.size());
  for (const auto& [id, meta] : currentVersion.Artifacts) {
    targetVersion.Artifacts[id] = meta;
    meta->hasChanged = false;
    meta->isNew = false;
    meta->toBeRemoved = false;
    meta->reusedFromDisk = false;
  }
}

}  // namespace varnok::artifactmanager
