/*
 * Checks how dependencies between resources turn into an ordered list of install, execute and
 * remove actions. The first tests call translateDependencies alone and pin its errors, log
 * messages and tables. The ResourcesTest fixture then runs the whole chain: Build makes a current
 * and a target version, classifyResources compares them, translateDependencies fills the tables,
 * orderResources makes the install list and evaluateActions the action list. Expected action lists
 * are written in the short form that Show gives.
 */
#include "apply/resources.h"

#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artifactmanager/artifactmanager.h"
#include "testutil/am_test_util.h"
#include "testutil/version_builder.h"

namespace varnok::artifactmanager {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 2^32 + 1 = 4,294,967,297, whose low 32 bits are 1. If the relation code were narrowed to 32
// bits, it would pass for code 1, install before, instead of being unknown.
constexpr uint64_t kBig = (uint64_t{1} << 32) + 1;

// The code says what `t` does for `r`: 1 installs t before r, 2 installs t after r, 3 runs t when
// r is created, 4 when r changes and 5 when r is removed.
Dependency Dep(uint64_t r, uint64_t t, uint64_t code) { return Dependency{r, t, code}; }

// One letter and the resource ID per action, in list order: "X9 R4 I9" runs 9, removes 4, then
// installs 9. An action of another kind shows as "?", and an empty list gives "".
std::string Show(const std::vector<Action>& list) {
  std::string out;
  for (const Action& a : list) {
    if (!out.empty()) out += " ";
    out += (a.action == actionInstall ? "I" : a.action == actionExecute ? "X" : a.action == actionRemove ? "R" : "?") +
           std::to_string(a.resourceID);
  }
  return out;
}

// --- translation ------------------------------------------------------------

TEST(TranslateDependenciesTest, CyclesAndRepeats) {
  // `logs` names the messages to count. Others may be logged without failing the case.
  struct Case {
    std::string name;
    std::vector<Dependency> deps;
    std::string error;  // "" = none
    std::vector<std::pair<std::string, size_t>> logs;
  };
  // A resource paired with itself is an error for code 1, ignored with a log message for code 2
  // and allowed for codes 3 and 4. Two resources that name each other are an error for codes 1, 3
  // and 4, while for code 2 the later one is ignored. The install cycle over three resources
  // passes, because the check sees pairs; the ordering cuts it later. Repeats are skipped with a
  // message for codes 3 and 4.
  const std::vector<Case> cases = {
      {"install before itself", {Dep(7, 7, 1)},
       "cyclic dependency: install resource 7 previous to resource 7 since a previous dependency is install resource 7 "
       "previous to resource 7",
       {}},
      {"install before, both ways", {Dep(1, 2, 1), Dep(2, 1, 1)},
       "cyclic dependency: install resource 1 previous to resource 2 since a previous dependency is install resource 2 "
       "previous to resource 1",
       {{"install resource 2 previous to resource 1", 1}}},
      {"install before, three resources", {Dep(1, 2, 1), Dep(2, 3, 1), Dep(3, 1, 1)}, "", {}},
      {"install after itself", {Dep(7, 7, 2)}, "", {{"ignoring cyclic dependency resource 7 posterior to resource 7", 1}}},
      {"install after, both ways", {Dep(1, 2, 2), Dep(2, 1, 2)}, "",
       {{"ignoring cyclic dependency resource 1 posterior to resource 2", 1}}},
      {"run on create of itself, three times", {Dep(7, 7, 3), Dep(7, 7, 3), Dep(7, 7, 3)}, "",
       {{"run resource 7 on creating resource 7", 3},
        {"skipped: repeated dependency: run resource 7 on create resource 7", 2}}},
      {"run on create, declared by three artifacts", {Dep(1, 2, 3), Dep(1, 2, 3), Dep(1, 2, 3)}, "",
       {{"skipped: repeated dependency: run resource 2 on create resource 1", 2}}},
      {"run on create, both ways", {Dep(1, 2, 3), Dep(2, 1, 3)},
       "cyclic dependency: run resource 1 on create resource 2 since a previous dependency is run resource 2 on create "
       "resource 1",
       {}},
      {"run on change of itself, three times", {Dep(7, 7, 4), Dep(7, 7, 4), Dep(7, 7, 4)}, "",
       {{"run resource 7 on change of resource 7", 3},
        {"skipped: repeated dependency: run resource 7 on change resource 7", 2}}},
      {"run on change, declared by three artifacts", {Dep(1, 2, 4), Dep(1, 2, 4), Dep(1, 2, 4)}, "",
       {{"skipped: repeated dependency: run resource 2 on change resource 1", 2}}},
      {"run on change, both ways", {Dep(1, 2, 4), Dep(2, 1, 4)},
       "cyclic dependency: run resource 1 on change resource 2 since a previous dependency is run resource 2 on change "
       "resource 1",
       {}},
      {"run on remove, repeated", {Dep(1, 2, 5), Dep(1, 2, 5)}, "", {}},
      {"unknown relations", {Dep(1, 2, 0), Dep(1, 2, 6), Dep(1, 2, kBig)}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // A fresh set of tables for each case: the check looks at what they already hold, so leftovers
    // from an earlier case could look like a cycle or a repeat.
    RelationTables t;
    base::Error err = translateDependencies(c.deps, t);
    EXPECT_EQ(err.message(), c.error);
    for (const auto& [message, count] : c.logs) EXPECT_EQ(logs.Count(message), count) << message;
  }
}

// The tables are not all keyed by the same side of the dependency, which is easy to get wrong when
// reading or filling them.
TEST(TranslateDependenciesTest, FillsTheTables) {
  RelationTables t;
  ASSERT_FALSE(translateDependencies({Dep(1, 2, 1), Dep(1, 2, 1), Dep(3, 4, 2), Dep(5, 6, 3), Dep(5, 6, 3),
                                      Dep(7, 8, 4), Dep(7, 8, 4), Dep(9, 10, 5), Dep(9, 10, 5), Dep(1, 2, kBig)},
                                     t));
  // The two entries come from the two code 1 dependencies. A third would mean that kBig had been
  // taken for code 1.
  EXPECT_THAT(t.before[1], ElementsAre(2, 2));  // duplicates kept
  // Keyed by the resource that comes later: 4 is installed after 3, so 3 stands in the list of 4.
  EXPECT_THAT(t.beforeToo[4], ElementsAre(3));
  EXPECT_THAT(t.onCreate[5], ElementsAre(6));
  // Keyed by the resource that runs, unlike onCreate: 8 runs when 7 changes, so 7 stands in the
  // list of 8.
  EXPECT_THAT(t.onChange[8], ElementsAre(7));
  EXPECT_THAT(t.onRemove[9], ElementsAre(10, 10));
  // The same relation as onRemove seen from the other end: from the script to the resources whose
  // removal runs it. Repeats are kept in both.
  EXPECT_THAT(t.removedBy[10], ElementsAre(9, 9));
  // Key 1 is the sole one, so no other relation has put anything into `before`.
  EXPECT_EQ(t.before.size(), 1u);
}

// --- classification, ordering and actions -----------------------------------

class ResourcesTest : public ::testing::Test {
 protected:
  void SetUp() override { am_ = New(std::make_shared<FakeConn>(), "/nonexistent/", "", base::Seconds(60), 1, QuietDeps(clock_, &cfg_)); }

  // A resource of the target (current) version with these artifacts (none
  // given: one of its own). `Build` makes the versions.
  void Target(uint64_t id, std::unordered_set<uint64_t> artifacts = {}) {
    // The default artifact ID is the same for both versions: resource 1 gets artifact 100 in each.
    // A resource declared in both without artifacts therefore counts as unchanged.
    target_[id] = artifacts.empty() ? std::unordered_set<uint64_t>{id * 100} : artifacts;
  }
  // `executed`: the update that made it current ran its scripts.
  void Current(uint64_t id, std::unordered_set<uint64_t> artifacts = {}, bool executed = false) {
    current_[id] = artifacts.empty() ? std::unordered_set<uint64_t>{id * 100} : artifacts;
    if (executed) executed_.insert(id);
  }
  // The maps gather declarations until they are cleared, so a test with several cases calls this
  // between them.
  void Clear() {
    target_.clear();
    current_.clear();
    executed_.clear();
  }
  static ArtifactPtr Record(uint64_t id, uint64_t resourceID) {
    ArtifactPtr a = makeArtifact("/opt/f" + std::to_string(id));
    a->ID = id;
    a->ResourceID = resourceID;
    a->Resource = makeResource(Resource{"text/plain", "0644", "", "", {}});
    return a;
  }
  // Both versions as updates make them, from scratch: the current one
  // decoded and made current (its executed resources marked), then the
  // target decoded into its resources.
  void Build() {
    VersionState& vs = am_->state();
    // Makes Build repeatable within one test.
    vs.forgetAll();
    auto decode = [&](uint64_t version, const std::map<uint64_t, std::unordered_set<uint64_t>>& resources) {
      std::vector<MetaRow> rows;
      std::vector<ArtifactPtr> records;
      for (const auto& [rid, artifacts] : resources) {
        for (uint64_t a : artifacts) {
          // The second member differs between the versions, "s1" against "s2", even for an
          // artifact found in both. Artifacts that stay are thus not identical, and tests can show
          // that the comparison goes by ID.
          rows.push_back({a, "s" + std::to_string(version), metaFlag::isNew});
          records.push_back(Record(a, rid));
        }
      }
      ASSERT_FALSE(BuildTarget(vs, version, rows));
      ASSERT_FALSE(DecodeTarget(vs, records));
    };
    decode(1, current_);
    // The marks are set while version 1 is still the target; makeTargetCurrent then carries them
    // into the current version.
    for (uint64_t rid : executed_) ASSERT_TRUE(vs.markForExecution(Side::target, rid));
    vs.makeTargetCurrent();
    decode(2, target_);
  }
  // Builds, classifies, translates, orders and evaluates; returns the
  // action list.
  std::string Actions(const std::vector<Dependency>& deps) {
    Build();
    // Comes before evaluateActions, which needs to know what is new, changed or to be removed.
    classifyResources(*am_);
    RelationTables t;
    base::Error err = translateDependencies(deps, t);
    // An EXPECT, because a function that returns a value cannot use ASSERT. After a failure the
    // chain runs on with the tables as they are.
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(orderResources(*am_, t));
    evaluateActions(*am_, t);
    return Show(am_->state().actions());
  }

  std::map<uint64_t, std::unordered_set<uint64_t>> target_, current_;
  std::set<uint64_t> executed_;
  base::ManualClock clock_;
  config::Config cfg_;
  std::unique_ptr<ArtifactManager> am_;
};

TEST_F(ResourcesTest, Classification) {
  struct Case {
    std::string name;
    // nullopt means that the resource is absent from that version.
    std::optional<std::unordered_set<uint64_t>> current, target;
    bool isNew, hasChanged, toBeRemoved;
  };
  // The sets {1, 2} and {1, 3} have the same size and still count as changed, so comparing sizes
  // is not enough.
  const std::vector<Case> cases = {
      {"only in target", std::nullopt, std::unordered_set<uint64_t>{1}, true, false, false},
      {"same artifacts", std::unordered_set<uint64_t>{1, 2}, std::unordered_set<uint64_t>{2, 1}, false, false, false},
      {"one more artifact", std::unordered_set<uint64_t>{1}, std::unordered_set<uint64_t>{1, 2}, false, true, false},
      {"one fewer artifact", std::unordered_set<uint64_t>{1, 2}, std::unordered_set<uint64_t>{1}, false, true, false},
      {"same count, other ID", std::unordered_set<uint64_t>{1, 2}, std::unordered_set<uint64_t>{1, 3}, false, true,
       false},
      {"only in current", std::unordered_set<uint64_t>{1}, std::nullopt, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    if (c.current) Current(5, *c.current);
    if (c.target) Target(5, *c.target);
    Build();
    classifyResources(*am_);
    const ResourceMeta* cur = am_->state().resourceOf(Side::current, 5);
    const ResourceMeta* tgt = am_->state().resourceOf(Side::target, 5);
    // isNew and hasChanged are read from the target's entry where there is one. toBeRemoved is a
    // flag of the current version's entry and is read from there.
    const ResourceMeta& seen = tgt ? *tgt : *cur;
    EXPECT_EQ(seen.isNew, c.isNew);
    EXPECT_EQ(seen.hasChanged, c.hasChanged);
    EXPECT_EQ(cur ? cur->toBeRemoved : false, c.toBeRemoved);
  }
}

TEST_F(ResourcesTest, PrerequisitesFirstAndRemovalsInReverse) {
  Target(1);
  Target(2);
  Target(3);
  Current(4);
  Current(5);
  // 3 before 1; 2 after 3 (before-too); 5 removed before 4.
  EXPECT_EQ(Actions({Dep(1, 3, 1), Dep(3, 2, 2), Dep(5, 4, 1)}), "R5 R4 I3 I1 I2");
}

TEST_F(ResourcesTest, LongerInstallCycleIsCutWhereTheWalkMeetsItFirst) {
  Target(1);
  Target(2);
  Target(3);
  // The walk starts at 1 (lowest ID), so 1 is installed last.
  EXPECT_EQ(Actions({Dep(1, 2, 1), Dep(2, 3, 1), Dep(3, 1, 1)}), "I3 I2 I1");
}

TEST_F(ResourcesTest, UnknownResourcesProduceNoAction) {
  Target(1);
  EXPECT_EQ(Actions({Dep(1, 99, 1)}), "I1");
  // 99 is in neither version. It still takes its place in the install list, and evaluateActions
  // then makes no action for it.
  EXPECT_THAT(Show(am_->state().installList()), "I99 I1");
}

TEST_F(ResourcesTest, LongChainDoesNotRecurse) {
  // A deep chain would overflow a small thread stack if walked recursively.
  constexpr uint64_t n = 200'000;
  std::vector<Dependency> deps;
  for (uint64_t i = 1; i < n; ++i) {
    Target(i);
    // Each resource needs the next one, so the walk from 1 goes down through all 200,000 before it
    // can place the first, which is n.
    deps.push_back(Dep(i, i + 1, 1));
  }
  Target(n);
  Build();
  RelationTables t;
  ASSERT_FALSE(translateDependencies(deps, t));
  ASSERT_FALSE(orderResources(*am_, t));
  ASSERT_EQ(am_->state().installList().size(), n);
  EXPECT_EQ(am_->state().installList().front().resourceID, n);
  EXPECT_EQ(am_->state().installList().back().resourceID, 1u);
}

TEST_F(ResourcesTest, NewResourceRunsItsCreateScriptOnce) {
  LogCapture logs;
  Current(1);
  Current(2);
  Target(1);
  Target(2);
  Target(9);  // new script resource, listed by 1 and 2
  // 1 and 2 were there before; it is 9 being new that makes it run. It is placed after 1, the
  // first to list it, and runs straight after its own install. The second declaration by 2 adds no
  // further run.
  EXPECT_EQ(Actions({Dep(1, 9, 3), Dep(2, 9, 3)}), "I1 I9 X9 I2");
  EXPECT_EQ(logs.Count("will execute artifacts of resource ID 9"), 1u);
}

TEST_F(ResourcesTest, CreateScriptOfAResourceThatIsNotNewDoesNotRun) {
  Current(1);
  Current(9);
  Target(1);
  Target(9);
  // The same relation as above, but 9 is already in the current version, so it is installed and
  // not run.
  EXPECT_EQ(Actions({Dep(1, 9, 3)}), "I1 I9");
}

TEST_F(ResourcesTest, ChangeScriptRunsOnlyForAChangedArtifactSet) {
  // Resource 1 keeps its artifact IDs (new content does not count).
  Current(1, {10});
  Current(9);
  Target(1, {10});
  Target(9);
  EXPECT_EQ(Actions({Dep(1, 9, 4)}), "I1 I9");

  Clear();
  Current(1, {10});
  Current(9);
  Target(1, {10, 11});
  Target(9);
  // Artifact 11 is added to resource 1, so 1 counts as changed and 9 runs after its install. Here
  // the state of 1 decides, not that of the script resource 9.
  EXPECT_EQ(Actions({Dep(1, 9, 4)}), "I1 I9 X9");
}

TEST_F(ResourcesTest, RemovalScriptOfAStayingResourceRunsBeforeTheRemoval) {
  Current(4);
  Current(9);
  Target(9);
  // 9 is in both versions. It runs for the removal before 4 goes, and is installed again with the
  // target afterwards.
  EXPECT_EQ(Actions({Dep(4, 9, 5)}), "X9 R4 I9");
}

TEST_F(ResourcesTest, RemovalScriptAlreadyRunByTheUpdateThatMadeItCurrent) {
  Current(4);
  // The mark set by the earlier update is the one difference from the test above, and it is enough
  // to drop X9.
  Current(9, {}, /*executed=*/true);
  Target(9);
  EXPECT_EQ(Actions({Dep(4, 9, 5)}), "R4 I9");
}

TEST_F(ResourcesTest, RemovedScriptDeclaredThreeTimesIsRemovedOnce) {
  Current(4);
  Current(9);
  // The table holds 9 three times for resource 4, as repeats of code 5 are kept. The actions must
  // still contain one run and one removal, with the run before the removal of either resource.
  EXPECT_EQ(Actions({Dep(4, 9, 5), Dep(4, 9, 5), Dep(4, 9, 5)}), "X9 R9 R4");
}

TEST_F(ResourcesTest, RemovedResourcesLinkedByInstallBefore) {
  Current(1);
  Current(2);
  // 2 was installed before 1, so the removal goes the other way round and takes 1 first.
  EXPECT_EQ(Actions({Dep(1, 2, 1)}), "R1 R2");
}

}  // namespace
}  // namespace varnok::artifactmanager
