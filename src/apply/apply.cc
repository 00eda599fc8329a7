#include "apply/apply.h"

#include "apply/changeset.h"
#include "apply/resources.h"
#include "artifactmanager/artifactmanager.h"
#include "base/log.h"

namespace varnok::artifactmanager {

using base::Error;

Error applyResources(ArtifactManager& am, const base::ContextPtr& ctx, uint64_t version) {
  if (Error err = am.loadIgnoredPaths()) {
    log::Warn().Err(err).Msg("failed to load ignored paths, continuing without path filtering");
  }

  relationTables tables;
  std::vector<dependency> deps = gatherDependencies(am);
  log::Info().Msgf("evaluating dependencies for version {}", version);
  if (Error err = translateDependencies(deps, tables)) return err;
  deps = {};

  log::Info().Msgf("evaluating actions for version {}", version);
  if (Error err = orderResources(am, tables)) return err;
  evaluateActions(am, tables);

  if (Error err = generateChangesetFile(am)) log::Warn().Err(err).Msg("failed to generate changeset files");
  if (Error err = generateStartupFlagFile(am)) log::Warn().Err(err).Msg("failed to generate startup flag file");
  am.removeDeletedResourcesOnStartup();
  removeUnfinishedInstalls(am);
  if (Error err = addToChangesetDeleteFile(am)) {
    log::Warn().Err(err).Msg("failed to add artifacts to changeset delete file");
  }

  log::Info().Msgf("applying actions for version {}", version);
  if (Error err = applyActions(am, ctx)) return err;

  if (Error err = close_traces(am)) log::Warn().Err(err).Msg("close traces failed");
  if (Error err = deleteChangesetFiles(am)) log::Warn().Err(err).Msg("remove changeset files failed");
  if (Error err = deleteStartupFlagFile(am)) log::Warn().Err(err).Msg("remove restart flag file failed");

  // The installed files, frozen once here; Sanitize publishes this object.
  am.state().freezeInstalled();

  if (Error err = am.saveArtifactList()) {
    log::Warn().Err(err).Msg("failed to save latest artifact list");
  } else {
    am.removeApplyJournal();  // the list names every file now
  }
  return {};
}

Error ApplyResources(ArtifactManager& am, const base::ContextPtr& ctx, uint64_t version) {
  if (am.state().targetSize() == 0 && am.state().currentSize() == 0) {
    log::Info().Msgf("manifest version {} has no artifacts to apply or remove", version);
    return {};
  }
  if (Error err = am.decodeArtifacts()) return err;
  classifyResources(am);
  return applyResources(am, ctx, version);
}

}  // namespace varnok::artifactmanager
