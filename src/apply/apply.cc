/*
 * Runs one version's apply from plan to saved artifact list: ApplyResources builds the plan, and
 * ApplyPlanned carries out its actions between writing and deleting the bookkeeping files, where a
 * failed write is only logged.
 */
#include "apply/apply.h"

#include "apply/changeset.h"
#include "apply/plan.h"
#include "apply/resources.h"
#include "artifactmanager/artifactmanager.h"
#include "base/log.h"

namespace varnok::artifactmanager {

using base::Error;

Error ApplyPlanned(ArtifactManager& am, const base::ContextPtr& ctx, const ApplyPlan& plan,
                   const AppliedStep& applied) {
  const uint64_t version = plan.version;
  if (plan.nothing) {
    log::Info().Msgf("manifest version {} has no artifacts to apply or remove", version);
    return {};
  }
  if (Error err = generateChangesetFile(am)) log::Warn().Err(err).Msg("failed to generate changeset files");
  if (Error err = generateStartupFlagFile(am)) log::Warn().Err(err).Msg("failed to generate startup flag file");
  am.removeDeletedResourcesOnStartup();
  removeUnfinishedInstalls(am);
  // Comes after both cleanups and after generateChangesetFile, because it appends the paths they
  // removed to the remove file written there.
  if (Error err = addToChangesetDeleteFile(am)) {
    log::Warn().Err(err).Msg("failed to add artifacts to changeset delete file");
  }

  log::Info().Msgf("applying actions for version {}", version);
  // Returning here also skips the list save and the journal removal, so files already placed stay
  // recorded as unfinished work.
  if (Error err = applyActions(am, ctx, plan, applied)) return err;

  if (Error err = close_traces(am)) log::Warn().Err(err).Msg("close traces failed");
  if (Error err = deleteChangesetFiles(am)) log::Warn().Err(err).Msg("remove changeset files failed");
  // The flag is created only when the current version is 0; deleting a missing one is no error.
  if (Error err = deleteStartupFlagFile(am)) log::Warn().Err(err).Msg("remove restart flag file failed");

  // The installed files, frozen once here; Sanitize publishes this object.
  am.state().freezeInstalled();

  // If the save fails, the journal is kept and the apply still returns success.
  if (Error err = am.saveArtifactList()) {
    log::Warn().Err(err).Msg("failed to save latest artifact list");
  } else {
    am.removeApplyJournal();  // the list names every file now
  }
  return {};
}

Error ApplyResources(ArtifactManager& am, const base::ContextPtr& ctx, uint64_t version) {
  base::Result<ApplyPlan> plan = BuildApplyPlan(am, version);
  // A plan that cannot be built ends the apply before any changeset file is written.
  if (!plan) return plan.error();
  return ApplyPlanned(am, ctx, *plan);
}

}  // namespace varnok::artifactmanager
