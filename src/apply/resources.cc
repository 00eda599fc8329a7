#include "apply/resources.h"

#include <algorithm>
#include <iterator>

#include "artifactmanager/artifactmanager.h"
#include "base/log.h"

namespace varnok::artifactmanager {

using base::Error;
using base::Errorf;

namespace {

// Whether `table[key]` holds `value`, without creating an entry.
bool holds(const RelationTable& table, uint64_t key, uint64_t value) {
  auto it = table.find(key);
  return it != table.end() && std::find(it->second.begin(), it->second.end(), value) != it->second.end();
}

const ResourceList& listOf(const RelationTable& table, uint64_t key) {
  static const ResourceList kEmpty;
  auto it = table.find(key);
  return it == table.end() ? kEmpty : it->second;
}

}  // namespace

void classifyResources(ArtifactManager& am) { am.state().classifyResources(); }

std::vector<Dependency> gatherDependencies(const ArtifactManager& am) {
  std::vector<Dependency> deps;
  am.state().decodedRecords().forEach([&](uint64_t, const ArtifactPtr& record) {
    if (!record || !record->Resource) return;
    const auto& d = record->Resource->Dependencies;
    deps.insert(deps.end(), d.begin(), d.end());
  });
  return deps;
}

Error translateDependencies(const std::vector<Dependency>& deps, RelationTables& t) {
  for (const Dependency& d : deps) {
    const uint64_t r = d.ResourceID;
    const uint64_t tg = d.TargetID;
    switch (d.Relation) {
      case relationInstallBefore:
        if (r == tg || holds(t.before, tg, r)) {
          return Errorf(
              "cyclic dependency: install resource {} previous to resource {} since a previous dependency is install "
              "resource {} previous to resource {}",
              tg, r, r, tg);
        }
        t.before[r].push_back(tg);
        log::Debug().Msgf("install resource {} previous to resource {}", tg, r);
        break;

      case relationInstallAfter:
        // A cycle here is cut by the ordering walk.
        if (r == tg || holds(t.beforeToo, r, tg)) {
          log::Debug().Msgf("ignoring cyclic dependency resource {} posterior to resource {}", tg, r);
        }
        t.beforeToo[tg].push_back(r);
        break;

      case relationRunOnCreate:
        log::Debug().Msgf("run resource {} on creating resource {}", tg, r);
        if (r != tg && holds(t.onCreate, tg, r)) {
          return Errorf(
              "cyclic dependency: run resource {} on create resource {} since a previous dependency is run resource {} "
              "on create resource {}",
              tg, r, r, tg);
        }
        if (holds(t.onCreate, r, tg)) {
          log::Debug().Msgf("skipped: repeated dependency: run resource {} on create resource {}", tg, r);
        } else {
          t.onCreate[r].push_back(tg);
        }
        break;

      case relationRunOnChange:
        log::Debug().Msgf("run resource {} on change of resource {}", tg, r);
        if (holds(t.onChange, r, tg)) {
          if (r == tg) {
            log::Debug().Msgf("skipped: repeated dependency: run resource {} on change resource {}", tg, r);
            break;
          }
          return Errorf(
              "cyclic dependency: run resource {} on change resource {} since a previous dependency is run resource {} "
              "on change resource {}",
              tg, r, r, tg);
        }
        if (holds(t.onChange, tg, r)) {
          log::Debug().Msgf("skipped: repeated dependency: run resource {} on change resource {}", tg, r);
        } else {
          t.onChange[tg].push_back(r);
        }
        break;

      case relationRunOnRemove:
        t.onRemove[r].push_back(tg);
        t.removedBy[tg].push_back(r);
        break;

      default:  // unknown relations are ignored
        break;
    }
  }
  return {};
}

std::vector<Action> InstallOrder::take() {
  std::vector<Action> out;
  out.reserve(front_.size() + back_.size());
  out.insert(out.end(), front_.rbegin(), front_.rend());
  out.insert(out.end(), back_.begin(), back_.end());
  front_.clear();
  back_.clear();
  return out;
}

void OrderWalk::expect(const std::vector<uint64_t>& target, const std::vector<uint64_t>& current) {
  known_.clear();
  known_.reserve(target.size() + current.size());
  std::set_union(target.begin(), target.end(), current.begin(), current.end(), std::back_inserter(known_));
  entered_.assign(known_.size(), false);
  others_.clear();
}

bool OrderWalk::enter(uint64_t id) {
  auto it = std::lower_bound(known_.begin(), known_.end(), id);
  if (it == known_.end() || *it != id) return others_.insert(id).second;
  auto bit = entered_[static_cast<size_t>(it - known_.begin())];
  if (bit) return false;
  bit = true;
  return true;
}

Error evaluateDependencies(const ArtifactManager& am, const RelationTables& tables, uint64_t id, OrderWalk& walk,
                           InstallOrder& order) {
  // A depth-first walk with an explicit stack. A resource met again while
  // its own evaluation is under way counts as done: that is where every
  // cycle the translation let through is cut.
  struct Frame {
    uint64_t id;
    const ResourceList* before;
    const ResourceList* beforeToo;
    size_t next = 0;  // index over before, then beforeToo
  };
  std::vector<Frame> stack;
  auto enter = [&](uint64_t x) {
    if (!walk.enter(x)) return;  // in evaluation or evaluated
    stack.push_back(Frame{x, &listOf(tables.before, x), &listOf(tables.beforeToo, x)});
  };

  enter(id);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.before->size() + f.beforeToo->size()) {
      const size_t i = f.next++;
      const uint64_t y = i < f.before->size() ? (*f.before)[i] : (*f.beforeToo)[i - f.before->size()];
      enter(y);  // may invalidate `f`
      continue;
    }
    const uint64_t x = f.id;
    stack.pop_back();
    const ResourceMeta* current = am.state().resourceOf(Side::current, x);
    if (current && current->toBeRemoved) {
      order.prepend(Action{actionRemove, x});
    } else {
      order.append(Action{actionInstall, x});
    }
  }
  return {};
}

Error orderResources(ArtifactManager& am, const RelationTables& tables) {
  const std::vector<uint64_t> target = am.state().resourceIds(Side::target);
  const std::vector<uint64_t> current = am.state().resourceIds(Side::current);
  OrderWalk walk;
  walk.expect(target, current);
  InstallOrder order;
  for (uint64_t id : target) {
    if (Error err = evaluateDependencies(am, tables, id, walk, order)) return err;
  }
  for (uint64_t id : current) {
    if (Error err = evaluateDependencies(am, tables, id, walk, order)) return err;
  }
  am.state().setInstallList(order.take());
  return {};
}

void evaluateActions(ArtifactManager& am, const RelationTables& tables) {
  log::Debug().Msg("Starting action evaluation");
  VersionState& vs = am.state();
  std::vector<Action> out;
  auto install = [&](uint64_t x) {
    if (vs.markForInstall(x)) out.push_back(Action{actionInstall, x});
  };
  auto execute = [&](Side s, uint64_t x) {
    if (!vs.markForExecution(s, x)) return;
    log::Debug().Msgf("will execute artifacts of resource ID {}", x);
    out.push_back(Action{actionExecute, x});
  };

  for (const Action& entry : vs.installList()) {
    const uint64_t x = entry.resourceID;
    if (entry.action == actionInstall) {
      const bool inTarget = vs.resourceOf(Side::target, x) != nullptr;
      install(x);
      for (uint64_t t : listOf(tables.onCreate, x)) {
        const ResourceMeta* created = vs.resourceOf(Side::target, t);
        if (!created || !created->isNew) continue;
        install(t);
        execute(Side::target, t);
      }
      for (uint64_t y : listOf(tables.onChange, x)) {
        const ResourceMeta* changed = vs.resourceOf(Side::target, y);
        if (!changed || !changed->hasChanged) continue;
        if (inTarget) {
          install(x);
          execute(Side::target, x);
        }
        break;  // only the first changed trigger is looked at
      }
      continue;
    }

    if (entry.action != actionRemove) continue;
    const ResourceList& removedBy = listOf(tables.removedBy, x);
    if (!removedBy.empty()) {
      // X is a script that runs when other resources are removed.
      const bool triggered = std::any_of(removedBy.begin(), removedBy.end(), [&](uint64_t y) {
        const ResourceMeta* m = vs.resourceOf(Side::current, y);
        return m && m->toBeRemoved;
      });
      if (triggered) execute(Side::current, x);
    } else {
      const ResourceMeta* self = vs.resourceOf(Side::current, x);
      if (self && self->toBeRemoved) {
        for (uint64_t t : listOf(tables.onRemove, x)) execute(Side::current, t);
      }
    }
    out.push_back(Action{actionRemove, x});
  }
  vs.setActions(std::move(out));
}

}  // namespace varnok::artifactmanager
