#include "records/summary.h"

#include <gtest/gtest.h>

#include "artifactmanager/artifactmanager.h"
#include "artifactmanager/version_state_seam.h"
#include "testutil/am_test_util.h"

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
  const artifactMeta m = *versionStateSeam::target(*am_).Artifacts.find(1);
  EXPECT_EQ(m.signature(), "s2");
  EXPECT_EQ(m.traceId(), "t");
  EXPECT_EQ(m.spanId(), "p");
  EXPECT_EQ(m.clientId(), "c");
  EXPECT_EQ(versionStateSeam::target(*am_).Artifacts.find(2)->traceId(), "");

  ASSERT_FALSE(am_->DelArtifactCommitLog(8, 2, "", "", "", ""));
  ASSERT_FALSE(am_->DelArtifactCommitLog(8, 99, "", "", "", ""));
  EXPECT_EQ(versionStateSeam::target(*am_).Version, 8u);
  EXPECT_FALSE(versionStateSeam::target(*am_).Artifacts.contains(2));
  EXPECT_EQ(logs_.Count("removing artifact from list for version 8"), 1u);
}

TEST_F(SummaryTest, UnsafeSignaturesAreRefused) {
  base::Error err = am_->AddArtifact(7, 3, "../../../etc/shadow", "", "", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            R"(artifact 3: invalid signature "../../../etc/shadow": must not contain "/" or NUL, or be "." or "..")");
  EXPECT_TRUE(versionStateSeam::target(*am_).Artifacts.empty());
}

TEST_F(SummaryTest, TargetBaseSharesCurrentRecordsKeepingDriftFlags) {
  constexpr uint8_t kAll = metaFlag::ofUpdate | metaFlag::ofDrift;
  auto trace = makeTrace("t", "p", "c");
  ASSERT_FALSE(versionStateSeam::current(*am_).Artifacts.put(1, "s", trace, kAll));
  versionStateSeam::target(*am_).Version = 3;
  am_->SetTargetVersionBase();
  EXPECT_EQ(versionStateSeam::target(*am_).Version, 3u);
  // Both sides: the update's flags cleared, the drift flags kept.
  for (const metaTable* t : {&versionStateSeam::target(*am_).Artifacts, &versionStateSeam::current(*am_).Artifacts}) {
    const artifactMeta m = *t->find(1);
    EXPECT_EQ(m.signature(), "s");
    EXPECT_FALSE(m.isNew() || m.hasChanged() || m.toBeRemoved() || m.reusedFromDisk());
    EXPECT_TRUE(m.wasModified() && m.wasRemoved());
    EXPECT_EQ(m.trace(), trace.get());
  }
}

}  // namespace
}  // namespace varnok::artifactmanager
