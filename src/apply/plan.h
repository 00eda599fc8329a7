// The apply plan: what applying the target version will do, in order.
//
// Purpose. `BuildApplyPlan` is the one place that works out an apply: it
// decodes and classifies the target (apply.h), reads the relations and
// orders the resources (resources.h), and turns the action list into the
// work of each phase: the changed resources whose dropped files go first,
// the removals (phases 1 and 4), the installs (phase 2), the artifacts that
// moved, and the executions (phase 3). The phases (phases.h) run from these
// lists and nothing else; the plan's `steps` are what they come to, file by
// file, in the order the apply takes them, for the operator (`varnok plan`)
// and for the apply's own account of what it did (`AppliedStep`).
//
// A plan is a prediction where the node may change under it: a file is
// planned as unchanged when the last apply installed the same record and
// the drift watcher has not marked it since; the install decides again,
// from one stat of the file at that moment (install.h), so a file touched
// meanwhile is copied although the plan said unchanged. Planning reads no
// installed file. Building a plan changes nothing on
// the node; it sets the flags of the version state that the phases read, so
// a plan is applied at most once, and a plan dropped unapplied puts back the
// marks it set on the current resources (`DropApplyPlan`).
//
// Owner: the update task; a plan refers to records the version state holds
// until the update ends. Threads: the update task only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "artifactmanager/version_state.h"
#include "base/context.h"
#include "base/error.h"
#include "records/artifact.h"

namespace varnok::artifactmanager {

class ArtifactManager;

// What one step does.
enum class StepAction { remove, install, execute };
// How an installed file compares with the one the last apply left.
enum class InstallChange { none, fresh, changed, unchanged };

// One file of the plan, or one file the apply handled.
struct ApplyStep {
  StepAction action = StepAction::remove;
  uint64_t resource = 0;
  uint64_t artifact = 0;
  std::string path;
  InstallChange change = InstallChange::none;  // installs only

  bool operator==(const ApplyStep&) const = default;
};

// A plan lists this many files at most (a version may hold millions);
// its counts cover them all.
inline constexpr size_t kPlanStepsListed = 10'000;

struct ApplyPlan {
  uint64_t version = 0;
  // Neither version has an artifact: the apply does nothing at all.
  bool nothing = false;
  // The work of each phase, by resource, in the order the phases take it.
  std::vector<uint64_t> changed;     // pre-processing: target resources whose artifact set changed
  std::vector<uint64_t> removals;    // phases 1 and 4: remove actions
  std::vector<uint64_t> installs;    // phase 2: install actions
  std::vector<uint64_t> executions;  // phase 3: execute actions
  // Artifacts installed at another path than the last apply's: former and
  // new record (removed after phase 2).
  std::vector<std::pair<const Artifact*, const Artifact*>> moved;
  // The files, in the order the apply takes them: the first
  // kPlanStepsListed of them; `omitted` counts the rest.
  std::vector<ApplyStep> steps;
  size_t omitted = 0;
  // Counts over every file, listed or not.
  size_t removes = 0, executes = 0;
  size_t installsNew = 0, installsChanged = 0, installsUnchanged = 0;
  // The current resources' marks before planning, for DropApplyPlan.
  std::vector<uint8_t> currentMarks;

  // Adds the file at `path`: counted, and listed while there is room.
  void add(ApplyStep step, const FilePath& path);
  // Whether applying it changes anything: a removal, an execution, or an
  // install that is not an unchanged file.
  bool changes() const { return removes + executes + installsNew + installsChanged > 0; }
};

// Receives each file the apply handled, as it handles it (tests and
// diagnostics); may be empty.
using AppliedStep = std::function<void(const ApplyStep&)>;

// Decodes, classifies and orders the target version `version` and builds
// its plan. Changes nothing on the node. Errors are the decoding's and the
// ordering's (the cyclic-dependency errors).
base::Result<ApplyPlan> BuildApplyPlan(ArtifactManager& am, uint64_t version);

// Carries out `plan` (built by BuildApplyPlan for this target and not yet
// applied): changeset files, start-up cleanup, the four phases, traces,
// artifact list. `applied`, when set, hears of every file handled.
base::Error ApplyPlanned(ArtifactManager& am, const base::ContextPtr& ctx, const ApplyPlan& plan,
                         const AppliedStep& applied = {});

// Puts back the current resources' marks that building `plan` set, before
// its target is dropped unapplied (a deferred version that is replaced or
// cancelled).
void DropApplyPlan(ArtifactManager& am, const ApplyPlan& plan);

// The plan as a JSON object's text (README, "varnok plan"):
// {"version", "changes", "summary":{"remove","install":{"new","changed",
// "unchanged"},"execute"}, "steps":[{"action","resource","artifact","path"
// [,"change"]}], "steps_omitted"}.
std::string PlanDocument(const ApplyPlan& plan);

// Whether the install of `record` is planned to leave its file as it is (an
// ignored path, or the record the last apply installed, not marked as
// drifted since),
// and how an install that did or did not copy compares with the last
// apply's file.
bool installUnchanged(ArtifactManager& am, const Artifact& record);
InstallChange installChangeOf(const ArtifactManager& am, const Artifact& record, bool copied);

// "remove", "install", "execute"; "new", "changed", "unchanged".
std::string_view stepActionName(StepAction a);
std::string_view installChangeName(InstallChange c);

}  // namespace varnok::artifactmanager
