// Resource classification and dependency ordering.
//
// Before anything on the node is touched, an update works out what it
// means for each resource (new, changed, to be removed) and in which order
// the work is done. Artifact records declare relations between resources:
//
//   1 relationInstallBefore  T is installed before R (and R removed before T)
//   2 relationInstallAfter   T is installed after R (and removed before R)
//   3 relationRunOnCreate    T is installed and run when T is new and R stays
//   4 relationRunOnChange    T is installed and run when R has changed
//   5 relationRunOnRemove    T's scripts run before R's files are removed
//
// (R = the dependency's resource_id, T = its target_id; any other code is
// ignored.) `translateDependencies` reads them into `RelationTables`,
// refusing the one- and two-resource cycles it can see at once;
// `evaluateDependencies` orders the resources depth first into the
// version state's install list (prerequisites first, removals at the
// front, in reverse), cutting longer cycles where the walk meets a resource
// that is still being evaluated; `evaluateActions` turns that list into the
// action list of install, execute and remove actions, never the same action
// twice for one resource.
//
// Everything here runs on the update task and works on the resources of the
// version state (version_state.h) through its methods. The walk is
// iterative, so a long chain of prerequisites cannot exhaust a small thread
// stack.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "records/artifact.h"
#include "records/summary.h"

namespace varnok::artifactmanager {

class ArtifactManager;

// Relation codes of a dependency.
inline constexpr uint64_t relationInstallBefore = 1;
inline constexpr uint64_t relationInstallAfter = 2;
inline constexpr uint64_t relationRunOnCreate = 3;
inline constexpr uint64_t relationRunOnChange = 4;
inline constexpr uint64_t relationRunOnRemove = 5;

// Action codes of `action`.
inline constexpr int actionInstall = 1;
inline constexpr int actionExecute = 2;
inline constexpr int actionRemove = 3;

using ResourceList = std::vector<uint64_t>;
using RelationTable = std::unordered_map<uint64_t, ResourceList>;

// The six relation tables of one apply; lists keep insertion order.
struct RelationTables {
  RelationTable before;     // code 1: before[R] gets T
  RelationTable beforeToo;  // code 2: beforeToo[T] gets R
  RelationTable onCreate;   // code 3: onCreate[R] gets T
  RelationTable onChange;   // code 4: onChange[T] gets R
  RelationTable onRemove;   // code 5: onRemove[R] gets T
  RelationTable removedBy;  // code 5: removedBy[T] gets R
};

// Sets `isNew` and `hasChanged` on target resources and `toBeRemoved` on
// current ones. Only sets flags; never clears them.
void classifyResources(ArtifactManager& am);

// The dependencies of every decoded record, each record's in
// array order (a dependency declared by several artifacts of a resource
// comes once per artifact).
std::vector<Dependency> gatherDependencies(const ArtifactManager& am);

// Fills `tables` from `deps`, in order. Fails on a direct install cycle or
// a cyclic run-on-create or run-on-change relation:
//   "cyclic dependency: install resource %d previous to resource %d since a previous dependency is install resource %d previous to resource %d"
//   "cyclic dependency: run resource %d on create resource %d since a previous dependency is run resource %d on create resource %d"
//   "cyclic dependency: run resource %d on change resource %d since a previous dependency is run resource %d on change resource %d"
base::Error translateDependencies(const std::vector<Dependency>& deps, RelationTables& tables);

// The install list under construction. Removals go to the front of the list,
// so they are collected in reverse and joined by `take`.
class InstallOrder {
 public:
  void append(Action a) { back_.push_back(a); }
  void prepend(Action a) { front_.push_back(a); }
  // The list: prepended entries, last prepended first, then the appended.
  std::vector<Action> take();

 private:
  std::vector<Action> front_;
  std::vector<Action> back_;
};

// The resources an ordering walk has entered: those it is in and those it
// has finished, which it skips alike. The resources of the two versions
// (given ascending to `expect`) are marked in a bit beside a sorted copy of
// their IDs, so that a version of a resource per file costs no node per
// resource; IDs that only a relation names go into a set of their own.
class OrderWalk {
 public:
  void expect(const std::vector<uint64_t>& target, const std::vector<uint64_t>& current);
  // Marks `id` entered; false when it was already.
  bool enter(uint64_t id);

 private:
  std::vector<uint64_t> known_;  // ascending, no duplicates
  std::vector<bool> entered_;    // by index into known_
  std::unordered_set<uint64_t> others_;
};

// Orders resource `id` after its prerequisites (depth first) into `order`,
// skipping what `walk` has seen.
base::Error evaluateDependencies(const ArtifactManager& am, const RelationTables& tables, uint64_t id,
                                 OrderWalk& walk, InstallOrder& order);

// Evaluates every target resource, then every current resource (each in
// ascending ID order), in one walk, and stores the result as the install
// list.
base::Error orderResources(ArtifactManager& am, const RelationTables& tables);

// Turns the install list into the action list, marking the resources acted
// on for install and execution.
void evaluateActions(ArtifactManager& am, const RelationTables& tables);

}  // namespace varnok::artifactmanager
