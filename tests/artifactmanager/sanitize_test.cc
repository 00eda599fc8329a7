#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artifactmanager/artifactmanager.h"
#include "stage/layout.h"
#include "testutil/am_test_util.h"
#include "testutil/version_builder.h"

namespace varnok::artifactmanager {
namespace {

using namespace testing;

class SanitizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    cfg_.Stage.DirPath = dir_ + "/";
    am_ = New(std::make_shared<FakeConn>(), dir_ + "/", "", base::Seconds(60), 5, QuietDeps(clock_, &cfg_));
  }
  void TearDown() override {
    // The manager goes first, so it never outlives the directory it was given.
    am_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Both stage files of `id` with `sig`.
  void Stage(uint64_t id, const std::string& sig) {
    WriteFile(stageFile(dir_, kArtifactsDir, id, sig), "r");
    WriteFile(stageFile(dir_, kContentsDir, id, sig), "c");
  }
  bool Staged(uint64_t id, const std::string& sig) {
    bool a = std::filesystem::exists(stageFile(dir_, kArtifactsDir, id, sig));
    bool c = std::filesystem::exists(stageFile(dir_, kContentsDir, id, sig));
    // Half a pair fails the test, whichever result the caller expects.
    EXPECT_EQ(a, c) << id << "_" << sig;
    return a && c;
  }

  // A decoded record of artifact `id` in resource `resourceID`.
  static ArtifactPtr Record(uint64_t id, uint64_t resourceID) {
    ArtifactPtr a = makeArtifact("/opt/f" + std::to_string(id));
    a->ID = id;
    a->ResourceID = resourceID;
    a->Resource = makeResource(Resource{"text/plain", "0644", "", "", {}});
    return a;
  }

  base::ManualClock clock_;
  LogCapture logs_;
  config::Config cfg_;
  std::string dir_;
  std::unique_ptr<ArtifactManager> am_;
};

TEST_F(SanitizeTest, KeepsExactlyWhatTheNewVersionNeeds) {
  VersionState& vs = am_->state();
  ASSERT_FALSE(AddToCurrent(vs, {{1, "same"}, {2, "old"}, {3, "gone"}}, 1));
  ASSERT_FALSE(BuildTarget(vs, 2, {{1, "same", metaFlag::isNew}, {2, "new", metaFlag::isNew}, {4, "added", metaFlag::isNew}}));
  Stage(1, "same");
  Stage(2, "old");
  Stage(2, "new");
  Stage(3, "gone");
  Stage(4, "added");
  // Artifact 1 in resource 9, the others in resources of their own.
  ASSERT_FALSE(DecodeTarget(vs, {Record(1, 9), Record(2, 10), Record(4, 11)}));
  vs.setActions({{1, 9}});

  am_->Sanitize();
  EXPECT_TRUE(Staged(1, "same"));
  EXPECT_FALSE(Staged(2, "old"));
  EXPECT_TRUE(Staged(2, "new"));
  EXPECT_FALSE(Staged(3, "gone"));
  EXPECT_TRUE(Staged(4, "added"));

  EXPECT_EQ(vs.currentVersion(), 2u);
  EXPECT_EQ(vs.currentSize(), 3u);
  EXPECT_EQ(vs.targetVersion(), 0u);
  EXPECT_EQ(vs.targetSize(), 0u);
  const ResourceMeta* nowCurrent = am_->state().resourceOf(Side::current, 9);
  ASSERT_NE(nowCurrent, nullptr);
  EXPECT_THAT(nowCurrent->artifacts(), ::testing::ElementsAre(1));
  EXPECT_THAT(vs.resourceIds(Side::target), ::testing::IsEmpty());
  EXPECT_TRUE(vs.decodedRecords().empty());
  EXPECT_TRUE(vs.actions().empty());
}

TEST_F(SanitizeTest, LeftoversGoOnlyWhenADirectoryHoldsMoreEntriesThanArtifacts) {
  ASSERT_FALSE(BuildTarget(am_->state(), 0, {{42, "new"}, {43, "x"}}));
  Stage(42, "stale");  // ID still wanted: survives whatever its signature
  WriteFile(dir_ + "/artifacts/foreign", "f");

  // artifacts/ holds 2 entries, contents/ 1: neither exceeds 2 artifacts.
  am_->Sanitize();
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/artifacts/foreign"));

  ASSERT_FALSE(BuildTarget(am_->state(), 0, {{42, "new"}}));
  Stage(77, "orphan");
  am_->Sanitize();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/artifacts/foreign"));
  EXPECT_FALSE(Staged(77, "orphan"));
  EXPECT_TRUE(Staged(42, "stale"));
}

TEST_F(SanitizeTest, MissingDirectoriesChangeOnlyMemory) {
  ASSERT_FALSE(BuildTarget(am_->state(), 3, {{1, "a"}}));
  am_->Sanitize();
  EXPECT_EQ(am_->state().currentVersion(), 3u);
  EXPECT_TRUE(logs_.All().empty());
  EXPECT_FALSE(am_->RemoveAll());
}

TEST_F(SanitizeTest, ReapplySharesTheCurrentResourcesWithFlagsCleared) {
  // Resource 5 of the current version 7 as its update left it: grown
  // from one artifact to two (changed), marked for install and execution.
  VersionState& vs = am_->state();
  ASSERT_FALSE(BuildTarget(vs, 6, {{1, "a", metaFlag::isNew}}));
  ASSERT_FALSE(DecodeTarget(vs, {Record(1, 5)}));
  vs.makeTargetCurrent();
  ASSERT_FALSE(BuildTarget(vs, 7, {{1, "a", metaFlag::isNew}, {2, "b", metaFlag::isNew}}));
  ASSERT_FALSE(DecodeTarget(vs, {Record(1, 5), Record(2, 5)}));
  vs.classifyResources();
  ASSERT_TRUE(vs.markForInstall(5));
  ASSERT_TRUE(vs.markForExecution(Side::target, 5));
  vs.makeTargetCurrent();
  const ResourceMeta* before = vs.resourceOf(Side::current, 5);
  ASSERT_NE(before, nullptr);
  ASSERT_TRUE(before->hasChanged && before->toBeInstalled && before->toBeExecuted);
  ASSERT_FALSE(BuildTarget(vs, 9, {{1, "a"}}));

  am_->SanitizeReapply();
  EXPECT_EQ(vs.targetVersion(), 1u);
  EXPECT_EQ(vs.targetSize(), 0u);
  const ResourceMeta* shared = vs.resourceOf(Side::target, 5);
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(shared, vs.resourceOf(Side::current, 5));
  EXPECT_TRUE(shared->hasChanged);
  EXPECT_FALSE(shared->isNew || shared->toBeRemoved || shared->toBeInstalled || shared->toBeExecuted);
  EXPECT_EQ(shared->artifactCount(), 2u);
  EXPECT_EQ(vs.currentVersion(), 7u);

  am_->SanitizeFetchArtifactsFailed();
  EXPECT_EQ(vs.resourceOf(Side::target, 5), nullptr);
  EXPECT_THAT(vs.resourceIds(Side::target), ::testing::IsEmpty());
  EXPECT_EQ(vs.resourceOf(Side::current, 5), shared);
}

TEST_F(SanitizeTest, OnFailureForgetsEverythingButTheStage) {
  Stage(1, "a");
  VersionState& vs = am_->state();
  ASSERT_FALSE(AddToCurrent(vs, {{1, "a"}}, 4));
  Keep(vs, Record(1, 7));
  ASSERT_NE(vs.earlierRecord(1), nullptr);
  vs.listPath(FilePath("/x"));
  vs.noteRemovedPath(FilePath("/y"));
  vs.noteListedOnDisk("/z");
  am_->SanitizeOnFailure();
  EXPECT_EQ(vs.currentVersion(), 0u);
  EXPECT_EQ(vs.currentSize(), 0u);
  EXPECT_EQ(vs.earlierRecord(1), nullptr);
  EXPECT_TRUE(vs.listedCount() == 0 && !vs.hasRemovedPaths() && vs.listedOnDiskCount() == 0);
  EXPECT_TRUE(Staged(1, "a"));
}

TEST_F(SanitizeTest, RemoveAllDeletesBothStageDirectories) {
  Stage(1, "a");
  WriteFile(dir_ + "/artifact_list", "/x\n");
  ASSERT_FALSE(am_->RemoveAll());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/artifacts"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/contents"));
  // RemoveAll() is limited to the two stage directories; the list file beside them is left alone.
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/artifact_list"));
}

}  // namespace
}  // namespace varnok::artifactmanager
