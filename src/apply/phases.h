// The four phases of an apply: carrying out the action list.
//
// Purpose. Once the applier has decoded, classified and ordered a version
// (apply.h, resources.h) and written the changeset files (changeset.h), the
// plan's work lists (plan.h) are carried out in four phases:
//
//   0. (pre-processing) remove the files that changed resources no longer
//      have,
//   1. remove the files of removed resources (uninstall scripts are kept),
//   2. install the files of every target resource (install.h),
//   3. execute the scripts the relations call for, one at a time,
//   4. remove the uninstall scripts kept in phase 1.
//
// The first failing removal, installation or script fails the phases; what
// was done stays done. A removal whose record cannot be found is logged and
// skipped. Counts are logged at the end ("Number of artifacts installed:
// %d", ...), and one progress signal goes out per kProgressEvery handled
// artifacts and per script.
//
// Owner: the manager's applier; nothing here keeps state between calls.
// Threads: the update task only. Scripts run as child processes under a
// child of the given context, one at a time.
#pragma once

#include <cstdint>

#include "apply/plan.h"
#include "base/context.h"
#include "base/error.h"

namespace varnok::artifactmanager {

class ArtifactManager;

// Handled artifacts between two progress signals.
inline constexpr uint64_t kProgressEvery = 1000;
// Installed artifacts between two "Installation progress" lines.
inline constexpr uint64_t kInstallProgressLogEvery = 10'000;

// The four phases over the work lists of `plan` (plan.h), which must be
// the plan of the version state's target. Scripts run under a child of
// `ctx`. `applied`, when set, hears of every file removed, installed or
// executed, as it is.
base::Error applyActions(ArtifactManager& am, const base::ContextPtr& ctx, const ApplyPlan& plan,
                         const AppliedStep& applied);

}  // namespace varnok::artifactmanager
