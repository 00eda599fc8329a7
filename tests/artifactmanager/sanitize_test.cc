#include <gtest/gtest.h>

#include "am_test_util.h"
#include "artifactmanager/artifactmanager.h"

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
  static ArtifactMetaPtr Meta(const std::string& sig) { return std::make_shared<artifactMeta>(artifactMeta{sig}); }

  base::ManualClock clock_;
  LogCapture logs_;
  config::Config cfg_;
  std::string dir_;
  std::unique_ptr<ArtifactManager> am_;
};

TEST_F(SanitizeTest, KeepsExactlyWhatTheNewVersionNeeds) {
  am_->currentVersion.Version = 1;
  am_->currentVersion.Artifacts = {{1, Meta("same")}, {2, Meta("old")}, {3, Meta("gone")}};
  am_->targetVersion.Version = 2;
  am_->targetVersion.Artifacts = {{1, Meta("same")}, {2, Meta("new")}, {4, Meta("added")}};
  Stage(1, "same");
  Stage(2, "old");
  Stage(2, "new");
  Stage(3, "gone");
  Stage(4, "added");
  auto resources = std::make_shared<resourceMeta>();
  am_->targetResources[9] = resources;
  am_->decodedArtifacts[1] = std::make_shared<artifact>();
  am_->actionsList.push_back({1, 9});

  am_->Sanitize();
  EXPECT_TRUE(Staged(1, "same"));
  EXPECT_FALSE(Staged(2, "old"));
  EXPECT_TRUE(Staged(2, "new"));
  EXPECT_FALSE(Staged(3, "gone"));
  EXPECT_TRUE(Staged(4, "added"));

  EXPECT_EQ(am_->currentVersion.Version, 2u);
  EXPECT_EQ(am_->currentVersion.Artifacts.size(), 3u);
  EXPECT_EQ(am_->targetVersion.Version, 0u);
  EXPECT_TRUE(am_->targetVersion.Artifacts.empty());
  EXPECT_EQ(am_->currentResources.at(9), resources);
  EXPECT_TRUE(am_->targetResources.empty());
  EXPECT_TRUE(am_->decodedArtifacts.empty());
  EXPECT_TRUE(am_->actionsList.empty());
}

TEST_F(SanitizeTest, LeftoversGoOnlyWhenADirectoryHoldsMoreEntriesThanArtifacts) {
  am_->targetVersion.Artifacts = {{42, Meta("new")}, {43, Meta("x")}};
  Stage(42, "stale");  // ID still wanted: survives whatever its signature
  WriteFile(dir_ + "/artifacts/foreign", "f");

  // artifacts/ holds 2 entries, contents/ 1: neither exceeds 2 artifacts.
  am_->Sanitize();
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/artifacts/foreign"));

  am_->targetVersion.Artifacts = {{42, Meta("new")}};
  Stage(77, "orphan");
  am_->Sanitize();
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/artifacts/foreign"));
  EXPECT_FALSE(Staged(77, "orphan"));
  EXPECT_TRUE(Staged(42, "stale"));
}

TEST_F(SanitizeTest, MissingDirectoriesChangeOnlyMemory) {
  am_->targetVersion.Version = 3;
  am_->targetVersion.Artifacts = {{1, Meta("a")}};
  am_->Sanitize();
  EXPECT_EQ(am_->currentVersion.Version, 3u);
  EXPECT_TRUE(logs_.All().empty());
  EXPECT_FALSE(am_->RemoveAll());
}

TEST_F(SanitizeTest, ReapplySharesTheCurrentResourcesWithFlagsCleared) {
  auto res = std::make_shared<resourceMeta>();
  res->isNew = res->hasChanged = res->toBeRemoved = res->toBeInstalled = res->toBeExecuted = true;
  res->artifacts = {1, 2};
  am_->currentResources[5] = res;
  am_->currentVersion.Version = 7;
  am_->targetVersion.Artifacts = {{1, Meta("a")}};
  am_->targetVersion.Version = 9;

  am_->SanitizeReapply();
  EXPECT_EQ(am_->targetVersion.Version, 1u);
  EXPECT_TRUE(am_->targetVersion.Artifacts.empty());
  ASSERT_EQ(am_->targetResources.at(5), res);
  EXPECT_TRUE(res->hasChanged);
  EXPECT_FALSE(res->isNew || res->toBeRemoved || res->toBeInstalled || res->toBeExecuted);
  EXPECT_EQ(res->artifacts.size(), 2u);
  EXPECT_EQ(am_->currentVersion.Version, 7u);

  am_->SanitizeFetchArtifactsFailed();
  EXPECT_TRUE(am_->targetResources.empty());
  EXPECT_EQ(am_->currentResources.at(5), res);
}

TEST_F(SanitizeTest, OnFailureForgetsEverythingButTheStage) {
  Stage(1, "a");
  am_->currentVersion = manifestSummary{4, "", {{1, Meta("a")}}};
  am_->keepDecodedArtifacts[1] = std::make_shared<artifact>();
  am_->latestArtifactList = {"/x"};
  am_->removedArtifactList = {"/y"};
  am_->loadedFromDiskArtifactList = {"/z"};
  am_->evaluated = {1};
  am_->SanitizeOnFailure();
  EXPECT_EQ(am_->currentVersion.Version, 0u);
  EXPECT_TRUE(am_->currentVersion.Artifacts.empty());
  EXPECT_TRUE(am_->keepDecodedArtifacts.empty());
  EXPECT_TRUE(am_->latestArtifactList.empty() && am_->removedArtifactList.empty() &&
              am_->loadedFromDiskArtifactList.empty() && am_->evaluated.empty());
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
