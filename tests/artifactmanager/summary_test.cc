#include "artifactmanager/summary.h"

#include <gtest/gtest.h>

#include "am_test_util.h"
#include "artifactmanager/artifactmanager.h"
#include "artifactmanager/version_state_seam.h"

namespace varnok::artifactmanager {
namespace {

using namespace testing;

class SummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    am_ = New(std::make_shared<FakeConn>(), "/nonexistent/", "", base::Seconds(60), 5, QuietDeps(clock_, &cfg_));
  }
  base::ManualClock clock_;
  LogCapture logs_;
  config::Config cfg_;
  std::unique_ptr<ArtifactManager> am_;
};

TEST_F(SummaryTest, AddAndDeleteSetTheVersion) {
  ASSERT_FALSE(am_->AddArtifact(7, 1, "s1", "", "", ""));
  ASSERT_FALSE(am_->AddArtifact(7, 1, "s2", "t", "p", "c"));  // the later wins
  ASSERT_FALSE(am_->AddArtifact(7, 2, "s", "", "", ""));
  EXPECT_EQ(versionStateSeam::target(*am_).Version, 7u);
  EXPECT_EQ(logs_.Count("creating artifact fetch list for version 7"), 1u);
  const artifactMeta& m = *versionStateSeam::target(*am_).Artifacts.at(1);
  EXPECT_EQ(m.signature, "s2");
  EXPECT_EQ(m.traceId(), "t");
  EXPECT_EQ(m.spanId(), "p");
  EXPECT_EQ(m.clientId(), "c");
  EXPECT_EQ(versionStateSeam::target(*am_).Artifacts.at(2)->traceId(), "");

  ASSERT_FALSE(am_->DelArtifactCommitLog(8, 2, "", "", "", ""));
  ASSERT_FALSE(am_->DelArtifactCommitLog(8, 99, "", "", "", ""));
  EXPECT_EQ(versionStateSeam::target(*am_).Version, 8u);
  EXPECT_FALSE(versionStateSeam::target(*am_).Artifacts.contains(2));
  EXPECT_EQ(logs_.Count("removing artifact from list for version 8"), 1u);
}

TEST_F(SummaryTest, UnsafeSignaturesAreRefused) {
  // The signature is part of an artifact's stage file name, so a separator in it would lead to
  // another directory; the call refuses it before anything is stored.
  base::Error err = am_->AddArtifact(7, 3, "../../../etc/shadow", "", "", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            R"(artifact 3: invalid signature "../../../etc/shadow": must not contain "/" or NUL, or be "." or "..")");
  EXPECT_TRUE(versionStateSeam::target(*am_).Artifacts.empty());
}

TEST_F(SummaryTest, TargetBaseSharesCurrentRecordsKeepingDriftFlags) {
  auto meta = std::make_shared<artifactMeta>(artifactMeta{"s"});
  meta->isNew = meta->hasChanged = meta->toBeRemoved = meta->reusedFromDisk = true;
  meta->wasModified = meta->wasRemoved = true;
  versionStateSeam::current(*am_).Artifacts[1] = meta;
  versionStateSeam::target(*am_).Version = 3;
  am_->SetTargetVersionBase();
  EXPECT_EQ(versionStateSeam::target(*am_).Version, 3u);
  ASSERT_EQ(versionStateSeam::target(*am_).Artifacts.at(1), meta);
  EXPECT_FALSE(meta->isNew || meta->hasChanged || meta->toBeRemoved || meta->reusedFromDisk);
  EXPECT_TRUE(meta->wasModified && meta->wasRemoved);
}

}  // namespace
}  // namespace varnok::artifactmanager
