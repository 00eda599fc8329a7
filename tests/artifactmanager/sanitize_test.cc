#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "artifactmanager/artifactmanager.h"
#include "artifactmanager/version_state_seam.h"
#include "stage/layout.h"
#include "testutil/am_test_util.h"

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
    EXPECT_EQ(a, c) << id << "_" << sig;
    return a && c;
  }

  base::ManualClock clock_;
  LogCapture logs_;
  config::Config cfg_;
  std::string dir_;
  std::unique_ptr<ArtifactManager> am_;
};

TEST_F(SanitizeTest, KeepsExactlyWhatTheNewVersionNeeds) {
  versionStateSeam::current(*am_).Version = 1;
  versionStateSeam::current(*am_).Artifacts = {{1, "same"}, {2, "old"}, {3, "gone"}};
  versionStateSeam::target(*am_).Version = 2;
  versionStateSeam::target(*am_).Artifacts = {{1, "same"}, {2, "new"}, {4, "added"}};
  Stage(1, "same");
  Stage(2, "old");
  Stage(2, "new");
  Stage(3, "gone");
  Stage(4, "added");
  versionStateSeam::targetResources(*am_)[9] = resourceMeta{1};
  versionStateSeam::decoded(*am_)[1] = makeArtifact("");
  versionStateSeam::actions(*am_).push_back({1, 9});

  am_->Sanitize();
  EXPECT_TRUE(Staged(1, "same"));
  EXPECT_FALSE(Staged(2, "old"));
  EXPECT_TRUE(Staged(2, "new"));
  EXPECT_FALSE(Staged(3, "gone"));
  EXPECT_TRUE(Staged(4, "added"));

  EXPECT_EQ(versionStateSeam::current(*am_).Version, 2u);
  EXPECT_EQ(versionStateSeam::current(*am_).Artifacts.size(), 3u);
  EXPECT_EQ(versionStateSeam::target(*am_).Version, 0u);
  EXPECT_TRUE(versionStateSeam::target(*am_).Artifacts.empty());
  const resourceMeta* nowCurrent = am_->state().resourceOf(side::current, 9);
  ASSERT_NE(nowCurrent, nullptr);
  EXPECT_THAT(nowCurrent->artifacts(), ::testing::ElementsAre(1));
  EXPECT_TRUE(versionStateSeam::targetResources(*am_).empty());
  EXPECT_TRUE(versionStateSeam::decoded(*am_).empty());
  EXPECT_TRUE(versionStateSeam::actions(*am_).empty());
}

TEST_F(SanitizeTest, LeftoversGoOnlyWhenADirectoryHoldsMoreEntriesThanArtifacts) {
  versionStateSeam::target(*am_).Artifacts = {{42, "new"}, {43, "x"}};
  Stage(42, "stale");  // ID still wanted: survives whatever its signature
  WriteFile(dir_ + "/artifacts/foreign", "f");

  // artifacts/ holds 2 entries, contents/ 1: neither exceeds 2 artifacts.
  am_->Sanitize();
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/artifacts/foreign"));

  versionStateSeam::target(*am_).Artifacts = {{42, "new"}};
  Stage(77, "orphan");
  am_->Sanitize();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/artifacts/foreign"));
  EXPECT_FALSE(Staged(77, "orphan"));
  EXPECT_TRUE(Staged(42, "stale"));
}

TEST_F(SanitizeTest, MissingDirectoriesChangeOnlyMemory) {
  versionStateSeam::target(*am_).Version = 3;
  versionStateSeam::target(*am_).Artifacts = {{1, "a"}};
  am_->Sanitize();
  EXPECT_EQ(versionStateSeam::current(*am_).Version, 3u);
  EXPECT_TRUE(logs_.All().empty());
  EXPECT_FALSE(am_->RemoveAll());
}

TEST_F(SanitizeTest, ReapplySharesTheCurrentResourcesWithFlagsCleared) {
  resourceMeta res{1, 2};
  res.isNew = res.hasChanged = res.toBeRemoved = res.toBeInstalled = res.toBeExecuted = true;
  versionStateSeam::currentResources(*am_)[5] = res;
  versionStateSeam::current(*am_).Version = 7;
  versionStateSeam::target(*am_).Artifacts = {{1, "a"}};
  versionStateSeam::target(*am_).Version = 9;

  am_->SanitizeReapply();
  const VersionState& vs = am_->state();
  EXPECT_EQ(versionStateSeam::target(*am_).Version, 1u);
  EXPECT_TRUE(versionStateSeam::target(*am_).Artifacts.empty());
  const resourceMeta* shared = vs.resourceOf(side::target, 5);
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(shared, vs.resourceOf(side::current, 5));
  EXPECT_TRUE(shared->hasChanged);
  EXPECT_FALSE(shared->isNew || shared->toBeRemoved || shared->toBeInstalled || shared->toBeExecuted);
  EXPECT_EQ(shared->artifactCount(), 2u);
  EXPECT_EQ(versionStateSeam::current(*am_).Version, 7u);

  am_->SanitizeFetchArtifactsFailed();
  EXPECT_EQ(vs.resourceOf(side::target, 5), nullptr);
  EXPECT_THAT(vs.resourceIds(side::target), ::testing::IsEmpty());
  EXPECT_EQ(vs.resourceOf(side::current, 5), shared);
}

TEST_F(SanitizeTest, OnFailureForgetsEverythingButTheStage) {
  Stage(1, "a");
  versionStateSeam::current(*am_) = manifestSummary{4, "", {{1, "a"}}};
  versionStateSeam::keep(*am_, 1, makeArtifact(""));
  versionStateSeam::listed(*am_) = {"/x"};
  versionStateSeam::removed(*am_) = {"/y"};
  versionStateSeam::listedOnDisk(*am_) = {"/z"};
  am_->SanitizeOnFailure();
  EXPECT_EQ(versionStateSeam::current(*am_).Version, 0u);
  EXPECT_TRUE(versionStateSeam::current(*am_).Artifacts.empty());
  EXPECT_EQ(versionStateSeam::kept(*am_, 1), nullptr);
  EXPECT_TRUE(versionStateSeam::listed(*am_).empty() && versionStateSeam::removed(*am_).empty() &&
              versionStateSeam::listedOnDisk(*am_).empty());
  EXPECT_TRUE(Staged(1, "a"));
}

TEST_F(SanitizeTest, RemoveAllDeletesBothStageDirectories) {
  Stage(1, "a");
  WriteFile(dir_ + "/artifact_list", "/x\n");
  ASSERT_FALSE(am_->RemoveAll());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/artifacts"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/contents"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/artifact_list"));
}

}  // namespace
}  // namespace varnok::artifactmanager
