// The version state under its three kinds of callers at once: the update
// task building, classifying, decoding and replacing versions; a download
// worker reading the target; the drift watcher reading the published
// snapshot and marking drift. Run under ThreadSanitizer in CI.
#include "artifactmanager/version_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace varnok::artifactmanager {
namespace {

constexpr uint64_t kArtifacts = 64;
constexpr uint64_t kUpdates = 40;

ArtifactPtr Record(uint64_t id) {
  ArtifactPtr r = makeArtifact("/node/f" + std::to_string(id));
  r->ID = id;
  r->ResourceID = id % 4;
  r->Resource = makeResource(Resource{"text/plain", "0644", "", "", {}});
  return r;
}

// One full update: a target of every artifact, the odd ones with a new
// signature each version; drifted or re-signed artifacts count as changed.
void Update(VersionState& vs, uint64_t version) {
  for (uint64_t id = 1; id <= kArtifacts; ++id) {
    ASSERT_FALSE(vs.addToTarget(version, id, id % 2 ? "v" + std::to_string(version) : "even"));
  }
  vs.classifyTarget([](uint64_t, const ArtifactMeta& target, const ArtifactMeta* current) {
    if (!current) return TargetChange::fresh;
    if (current->wasModified() || current->wasRemoved() || current->signature() != target.signature()) {
      return TargetChange::changed;
    }
    return TargetChange::unchanged;
  });
  vs.markRemovedFromTarget();
  ASSERT_FALSE(vs.decodeTarget([](uint64_t id, const std::string&) -> base::Result<ArtifactPtr> { return Record(id); }));
  vs.classifyResources();
  vs.freezeInstalled();
  vs.makeTargetCurrent();
}

TEST(VersionStateTest, WorkersAndTheWatcherMayRunWhileUpdatesReplaceTheVersion) {
  VersionState vs("/stage/placeholders");
  std::atomic<bool> done{false};
  std::atomic<uint64_t> marked{0};
  std::atomic<uint64_t> signaturesSeen{0};

  std::thread watcher([&] {
    while (!done.load()) {
      InstalledSnapshotPtr snap = vs.installed();
      for (const auto& [id, file] : snap->files) {
        EXPECT_EQ(file.record->ID, id);
        if (id % 8 == 0 && vs.markDrift(snap->generation, id, id % 16 == 0)) marked.fetch_add(1);
      }
      std::this_thread::yield();
    }
  });
  std::thread worker([&] {
    while (!done.load()) {
      for (uint64_t id = 1; id <= kArtifacts; id += 7) {
        if (std::optional<std::string> sig = vs.targetSignature(id)) {
          EXPECT_FALSE(sig->empty());
          signaturesSeen.fetch_add(1);
        }
        (void)vs.inTarget(id);
      }
      EXPECT_LE(vs.targetVersion(), kUpdates);
      std::this_thread::yield();
    }
  });

  for (uint64_t version = 1; version <= kUpdates; ++version) {
    Update(vs, version);
    if (version % 10 == 0) vs.prepareReapply();
    EXPECT_FALSE(vs.baseTargetOnCurrent());
    vs.dropTarget();
  }
  done.store(true);
  watcher.join();
  worker.join();

  EXPECT_EQ(vs.currentVersion(), kUpdates);
  EXPECT_EQ(vs.installed()->files.size(), kArtifacts);
  EXPECT_EQ(vs.lastApplied().files.size(), kArtifacts);
  EXPECT_EQ(vs.listedCount(), kArtifacts);
}

// A drift mark lands on the current version's meta and makes the next
// classification download the artifact again; a mark made against a
// replaced snapshot marks nothing.
TEST(VersionStateTest, DriftMarksReachTheNextClassificationOnlyForTheirSnapshot) {
  VersionState vs("/stage/placeholders");
  Update(vs, 1);
  const uint64_t first = vs.installed()->generation;
  EXPECT_TRUE(vs.markDrift(first, 2, /*removed=*/false));
  EXPECT_FALSE(vs.markDrift(first, 999, false));  // no meta for it

  std::vector<std::pair<uint64_t, TargetChange>> seen;
  for (uint64_t id = 1; id <= kArtifacts; ++id) ASSERT_FALSE(vs.addToTarget(2, id, id % 2 ? "v1" : "even"));
  vs.classifyTarget([&](uint64_t id, const ArtifactMeta& target, const ArtifactMeta* current) {
    const TargetChange c = current->wasModified() || current->signature() != target.signature() ? TargetChange::changed
                                                                                            : TargetChange::unchanged;
    if (c != TargetChange::unchanged) seen.emplace_back(id, c);
    return c;
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, 2u);
  EXPECT_TRUE(vs.targetMeta(2)->hasChanged());
  EXPECT_FALSE(vs.targetMeta(4)->hasChanged());

  ASSERT_FALSE(vs.decodeTarget([](uint64_t id, const std::string&) -> base::Result<ArtifactPtr> { return Record(id); }));
  vs.freezeInstalled();
  vs.makeTargetCurrent();
  // The old snapshot's generation is gone: its mark is ignored.
  EXPECT_TRUE(vs.markDrift(first, 4, false));
  EXPECT_FALSE(vs.currentMeta(4)->wasModified());
}

// A target built on the current version holds rows that stand for the
// current metas: a flag set on either side shows on both, and the trace
// context is one, until the target replaces the row.
TEST(VersionStateTest, ATargetBasedOnTheCurrentVersionSharesItsMetasUntilReplaced) {
  VersionState vs("/stage/placeholders");
  ASSERT_FALSE(vs.addToTarget(1, 1, "one"));
  ASSERT_FALSE(vs.addToTarget(1, 2, "two"));
  ASSERT_FALSE(vs.addToTarget(1, 3, "three", makeTrace("trace", "", "")));
  vs.setInstalled(ArtifactMap{{1, Record(1)}, {2, Record(2)}, {3, Record(3)}});
  vs.makeTargetCurrent();
  const uint64_t generation = vs.installed()->generation;

  ASSERT_FALSE(vs.baseTargetOnCurrent());
  ASSERT_FALSE(vs.addToTarget(2, 2, "two"));  // the same signature, but a new meta
  vs.classifyTarget([](uint64_t, const ArtifactMeta&, const ArtifactMeta*) { return TargetChange::changed; });
  ASSERT_TRUE(vs.markDrift(generation, 1, /*removed=*/true));
  ASSERT_TRUE(vs.markDrift(generation, 2, /*removed=*/false));
  vs.defaultTraceIds(Side::target, 3);

  struct Case {
    uint64_t id;
    bool shared;
  };
  for (const Case c : {Case{1, true}, Case{2, false}, Case{3, true}}) {
    SCOPED_TRACE(c.id);
    const ArtifactMeta target = *vs.targetMeta(c.id);
    const ArtifactMeta current = *vs.currentMeta(c.id);
    EXPECT_TRUE(target.hasChanged());
    EXPECT_EQ(current.hasChanged(), c.shared);
    EXPECT_EQ(target.wasRemoved(), c.id == 1);
    EXPECT_TRUE(current.wasRemoved() == (c.id == 1) && current.wasModified() == (c.id == 2));
    EXPECT_EQ(target.wasModified(), false);
  }
  EXPECT_EQ(vs.currentMeta(3)->spanId(), "000000");
  EXPECT_EQ(vs.currentMeta(3)->clientId(), "0000");
}

// Years of versions that replace their artifacts with new ones: the
// records kept for when stage files are gone are those the current and
// the target version may still ask for, not every record ever decoded.
TEST(VersionStateTest, KeptRecordsFollowTheVersionsThatNameThem) {
  VersionState vs("/stage/placeholders");
  auto decodeAll = [](uint64_t id, const std::string&) -> base::Result<ArtifactPtr> { return Record(id); };
  constexpr uint64_t kPerVersion = 8;
  for (uint64_t version = 1; version <= 5; ++version) {
    SCOPED_TRACE(version);
    const uint64_t first = version * 100;
    for (uint64_t id = first; id < first + kPerVersion; ++id) ASSERT_FALSE(vs.addToTarget(version, id, "s"));
    vs.classifyTarget([](uint64_t, const ArtifactMeta&, const ArtifactMeta*) { return TargetChange::fresh; });
    vs.markRemovedFromTarget();
    ASSERT_FALSE(vs.decodeTarget(decodeAll));
    // The current version's records stay while its files are removed.
    if (version > 1) {
      EXPECT_NE(vs.earlierRecord(first - 100), nullptr);
    }
    if (version > 2) {
      EXPECT_EQ(vs.earlierRecord(first - 200), nullptr);
    }
    vs.freezeInstalled();
    vs.makeTargetCurrent();
    EXPECT_NE(vs.earlierRecord(first), nullptr);
  }
  // A recovery reset forgets them.
  vs.forgetAll();
  EXPECT_EQ(vs.earlierRecord(500), nullptr);
}

// The decoded records are the snapshot the apply hands over: what the
// apply noted of each file is published with it, a record decoded late
// fills in beside them without replacing one (the artifact list borrows
// their paths), and the list's paths stay readable once the version is
// current and its update's maps are gone.
TEST(VersionStateTest, TheDecodedRecordsBecomeTheSnapshotTheListBorrowsFrom) {
  VersionState vs("/stage/placeholders");
  for (uint64_t id = 1; id <= 3; ++id) ASSERT_FALSE(vs.addToTarget(1, id, "s"));
  vs.classifyTarget([](uint64_t, const ArtifactMeta&, const ArtifactMeta*) { return TargetChange::fresh; });
  ASSERT_FALSE(vs.decodeTarget([](uint64_t id, const std::string&) -> base::Result<ArtifactPtr> { return Record(id); }));
  const Artifact* two = vs.decoded(2).record;
  ASSERT_NE(two, nullptr);

  // A late record under a target's ID does not replace the decoded one.
  ArtifactPtr late = makeArtifact("/elsewhere");
  late->ID = 2;
  late->ResourceID = two->ResourceID;
  late->Resource = two->Resource;
  EXPECT_NE(vs.keepDecoded(late), two);
  EXPECT_EQ(vs.decoded(2).record, two);
  late.reset();

  const InstalledState seen{123, 456, 789};
  vs.noteInstalledState(3, seen);
  vs.freezeInstalled();
  vs.makeTargetCurrent();

  InstalledSnapshotPtr snap = vs.installed();
  ASSERT_EQ(snap->files.size(), 3u);
  EXPECT_EQ(snap->files.find(2)->second.record.get(), two);
  EXPECT_EQ(snap->files.find(3)->second.state, seen);
  EXPECT_FALSE(snap->files.find(1)->second.state.known());
  std::vector<std::string> listed;
  vs.forEachListedPath([&](const FilePath& p) { listed.push_back(p.str()); });
  EXPECT_EQ(listed, (std::vector<std::string>{"/node/f1", "/node/f2", "/node/f3"}));
}

// After a re-apply reset the target refers to the current resources: what
// the re-apply's decoding adds to a resource both versions have, and the
// flags set through the target, are the current version's too; a resource
// only the target has joins the current ones when the target is made
// current.
TEST(VersionStateTest, AReapplyTargetSharesTheCurrentResources) {
  VersionState vs("/stage/placeholders");
  auto decodeAll = [&vs](uint64_t version, std::vector<uint64_t> ids) {
    for (uint64_t id : ids) ASSERT_FALSE(vs.addToTarget(version, id, "s"));
    vs.classifyTarget([](uint64_t, const ArtifactMeta&, const ArtifactMeta*) { return TargetChange::fresh; });
    ASSERT_FALSE(vs.decodeTarget([](uint64_t id, const std::string&) -> base::Result<ArtifactPtr> {
      ArtifactPtr r = Record(id);
      r->ResourceID = id < 10 ? 1 : 9;
      return r;
    }));
    vs.classifyResources();
  };
  decodeAll(1, {1, 2});
  vs.makeTargetCurrent();
  ASSERT_NE(vs.resourceOf(Side::current, 1), nullptr);
  EXPECT_TRUE(vs.resourceOf(Side::current, 1)->isNew);

  vs.prepareReapply();
  decodeAll(2, {1, 2, 3, 10});
  const ResourceMeta* shared = vs.resourceOf(Side::target, 1);
  ASSERT_EQ(shared, vs.resourceOf(Side::current, 1));
  EXPECT_EQ(vs.artifactsOf(Side::current, 1), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_FALSE(shared->isNew || shared->hasChanged || shared->toBeRemoved);
  ASSERT_NE(vs.resourceOf(Side::target, 9), nullptr);
  EXPECT_TRUE(vs.resourceOf(Side::target, 9)->isNew);
  EXPECT_EQ(vs.resourceOf(Side::current, 9), nullptr);
  EXPECT_EQ(vs.resourceIds(Side::target), (std::vector<uint64_t>{1, 9}));
  EXPECT_TRUE(vs.markForInstall(1));
  EXPECT_TRUE(vs.resourceOf(Side::current, 1)->toBeInstalled);
  EXPECT_FALSE(vs.markForInstall(1));

  vs.makeTargetCurrent();
  EXPECT_EQ(vs.resourceIds(Side::current), (std::vector<uint64_t>{1, 9}));
  EXPECT_EQ(vs.artifactsOf(Side::current, 9), (std::vector<uint64_t>{10}));
  EXPECT_TRUE(vs.resourceIds(Side::target).empty());
}

}  // namespace
}  // namespace varnok::artifactmanager
