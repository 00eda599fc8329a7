// Building the apply plan (see plan.h).
#include "apply/plan.h"

#include <nlohmann/json.hpp>

#include "apply/apply.h"
#include "apply/install.h"
#include "apply/resources.h"
#include "artifactmanager/artifactmanager.h"
#include "base/log.h"
#include "records/path_set.h"

namespace varnok::artifactmanager {

using base::Error;

namespace {

// Derives the steps from the phase lists, asking of each file what the
// phase that takes it will ask (phases.cc), without changing anything.
class StepWalk {
 public:
  StepWalk(ArtifactManager& am, ApplyPlan& plan) : am_(am), vs_(am.state()), plan_(plan) {}

  void Run() {
    for (uint64_t x : plan_.changed) {
      if (!vs_.resourceOf(Side::current, x)) continue;
      for (uint64_t a : vs_.artifactsOf(Side::current, x)) {
        const std::optional<ArtifactMeta> meta = vs_.currentMeta(a);
        if (!meta || !meta->toBeRemoved()) continue;
        const Artifact* r = forRemoval(a);
        if (r && !placedHere(r->FileName())) remove(*r, x);
      }
    }
    for (uint64_t x : plan_.removals) {
      for (uint64_t a : vs_.artifactsOf(Side::current, x)) {
        const Artifact* r = forRemoval(a);
        if (r && !isScript(*r) && !placedHere(r->FileName())) remove(*r, x);
      }
    }
    for (uint64_t x : plan_.installs) {
      for (uint64_t a : vs_.artifactsOf(Side::target, x)) {
        const Artifact* r = vs_.decoded(a).record;
        if (!r) continue;
        plan_.add(ApplyStep{StepAction::install, x, a, {}, installChangeOf(am_, *r, !installUnchanged(am_, *r))},
                  r->FileName());
      }
    }
    for (const auto& [old, now] : plan_.moved) {
      if (!placedHere(old->FileName())) remove(*old, resourceIdOf(*old), now->ID);
    }
    for (uint64_t x : plan_.executions) {
      if (vs_.resourceOf(Side::target, x)) execute(vs_.artifactsOf(Side::target, x));
      const ResourceMeta* current = vs_.resourceOf(Side::current, x);
      if (current && current->toBeRemoved) execute(vs_.artifactsOf(Side::current, x));
    }
    for (uint64_t x : plan_.removals) {
      for (uint64_t a : vs_.artifactsOf(Side::current, x)) {
        const Artifact* r = forRemoval(a);
        if (r && isScript(*r) && !placedHere(r->FileName())) remove(*r, x);
      }
    }
  }

 private:
  // The record a removal of `a` will use: the decoded one, or the one the
  // last apply installed (the phase decodes it from the stage then).
  const Artifact* forRemoval(uint64_t a) const {
    if (VersionState::DecodedLookup l = vs_.decoded(a); l.found) return l.record;
    return vs_.currentMeta(a) ? vs_.earlierRecord(a) : nullptr;
  }
  void remove(const Artifact& r, uint64_t x) { remove(r, x, r.ID); }
  void remove(const Artifact& r, uint64_t x, uint64_t id) {
    plan_.add(ApplyStep{StepAction::remove, x, id, {}, InstallChange::none}, r.FileName());
  }
  void execute(const std::vector<uint64_t>& ids) {
    for (uint64_t a : ids) {
      const Artifact* r = vs_.decoded(a).record;
      if (!r || !isScript(*r)) continue;
      plan_.add(ApplyStep{StepAction::execute, resourceIdOf(*r), a, {}, InstallChange::none}, r->FileName());
    }
  }

  // Whether this version installs a file at `path` (a removal leaves it to
  // the install then). Built when a removal first asks, as the phases do.
  bool placedHere(const FilePath& path) {
    if (!targetPathsBuilt_) {
      vs_.forEachTargetRecord([&](uint64_t, const Artifact* r) {
        if (r) targetPaths_.insertBorrowed(*r);
      });
      targetPathsBuilt_ = true;
    }
    return targetPaths_.contains(path);
  }

  ArtifactManager& am_;
  VersionState& vs_;
  ApplyPlan& plan_;
  PathSet targetPaths_;  // borrowed from the decoded records
  bool targetPathsBuilt_ = false;
};

std::vector<uint64_t> actionsOf(const std::vector<Action>& actions, int code) {
  std::vector<uint64_t> out;
  for (const Action& a : actions) {
    if (a.action == code) out.push_back(a.resourceID);
  }
  return out;
}

}  // namespace

bool installUnchanged(ArtifactManager& am, const Artifact& record) {
  if (am.isPathIgnored(record.FileName())) {
    return !isScript(record) || static_cast<bool>(am.files().Stat(record.FileName().str()));
  }
  const std::optional<ArtifactMeta> meta = am.state().metaForInstall(record.ID);
  if (!meta) return false;
  const auto& applied = am.state().lastApplied().files;
  auto current = applied.find(record.ID);
  return current != applied.end() && sameInstalledFile(*current->second.record, record) && !meta->isNew() &&
         !meta->hasChanged() && current->second.state.known();
}

InstallChange installChangeOf(const ArtifactManager& am, const Artifact& record, bool copied) {
  if (!copied) return InstallChange::unchanged;
  return am.state().lastApplied().files.contains(record.ID) ? InstallChange::changed : InstallChange::fresh;
}

void ApplyPlan::add(ApplyStep step, const FilePath& path) {
  switch (step.action) {
    case StepAction::remove:
      ++removes;
      break;
    case StepAction::execute:
      ++executes;
      break;
    case StepAction::install:
      if (step.change == InstallChange::fresh) ++installsNew;
      if (step.change == InstallChange::changed) ++installsChanged;
      if (step.change == InstallChange::unchanged) ++installsUnchanged;
      break;
  }
  if (steps.size() < kPlanStepsListed) {
    step.path = path.str();
    steps.push_back(std::move(step));
  } else {
    ++omitted;
  }
}

base::Result<ApplyPlan> BuildApplyPlan(ArtifactManager& am, uint64_t version) {
  ApplyPlan plan;
  plan.version = version;
  VersionState& vs = am.state();
  if (vs.targetSize() == 0 && vs.currentSize() == 0) {
    plan.nothing = true;
    return plan;
  }
  plan.currentMarks = vs.currentResourceFlags();
  if (Error err = am.decodeArtifacts()) return base::Err(std::move(err));
  classifyResources(am);

  if (Error err = am.loadIgnoredPaths()) {
    log::Warn().Err(err).Msg("failed to load ignored paths, continuing without path filtering");
  }
  RelationTables tables;
  std::vector<Dependency> deps = gatherDependencies(am);
  log::Info().Msgf("evaluating dependencies for version {}", version);
  if (Error err = translateDependencies(deps, tables)) return base::Err(std::move(err));
  deps = {};
  log::Info().Msgf("evaluating actions for version {}", version);
  if (Error err = orderResources(am, tables)) return base::Err(std::move(err));
  evaluateActions(am, tables);

  for (uint64_t x : vs.resourceIds(Side::target)) {
    if (vs.resourceOf(Side::target, x)->hasChanged) plan.changed.push_back(x);
  }
  plan.removals = actionsOf(vs.actions(), actionRemove);
  plan.installs = actionsOf(vs.actions(), actionInstall);
  plan.executions = actionsOf(vs.actions(), actionExecute);
  // Same ID, another path than the last apply installed it at. An
  // unchanged artifact has the record, and the path, it had.
  const auto& applied = vs.lastApplied().files;
  vs.forEachTargetRecord([&](uint64_t a, const Artifact* r) {
    if (!r) return;
    auto before = applied.find(a);
    const Artifact* old = before != applied.end() ? before->second.record.get() : nullptr;
    if (old && old->FileName() != r->FileName()) plan.moved.emplace_back(old, r);
  }, /*updatedOnly=*/true);
  StepWalk(am, plan).Run();
  return plan;
}

void DropApplyPlan(ArtifactManager& am, const ApplyPlan& plan) {
  if (!plan.nothing) am.state().restoreCurrentResourceFlags(plan.currentMarks);
}

std::string_view stepActionName(StepAction a) {
  switch (a) {
    case StepAction::remove:
      return "remove";
    case StepAction::install:
      return "install";
    case StepAction::execute:
      return "execute";
  }
  return "";
}

std::string_view installChangeName(InstallChange c) {
  switch (c) {
    case InstallChange::fresh:
      return "new";
    case InstallChange::changed:
      return "changed";
    case InstallChange::unchanged:
      return "unchanged";
    case InstallChange::none:
      break;
  }
  return "";
}

std::string PlanDocument(const ApplyPlan& plan) {
  // Written as text rather than built as a JSON value first: a value of
  // ten thousand steps takes several times the memory of its text, at the
  // point of the update where the target's records are all held.
  auto number = [](size_t n) { return std::to_string(n); };
  std::string out = "{\"version\":" + std::to_string(plan.version) +
                    ",\"changes\":" + (plan.changes() ? "true" : "false") +
                    ",\"summary\":{\"remove\":" + number(plan.removes) + ",\"install\":{\"new\":" +
                    number(plan.installsNew) + ",\"changed\":" + number(plan.installsChanged) +
                    ",\"unchanged\":" + number(plan.installsUnchanged) + "},\"execute\":" + number(plan.executes) +
                    "},\"steps\":[";
  bool first = true;
  for (const ApplyStep& s : plan.steps) {
    if (!first) out += ',';
    first = false;
    out += "{\"action\":\"";
    out += stepActionName(s.action);
    out += "\",\"resource\":" + std::to_string(s.resource) + ",\"artifact\":" + std::to_string(s.artifact) +
           ",\"path\":";
    out += nlohmann::ordered_json(s.path).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (s.action == StepAction::install) {
      out += ",\"change\":\"";
      out += installChangeName(s.change);
      out += '"';
    }
    out += '}';
  }
  out += "],\"steps_omitted\":" + number(plan.omitted) + "}";
  return out;
}

}  // namespace varnok::artifactmanager
