/*
 * Drives an ArtifactManager through adding, deleting and re-basing, and reads the outcome from its
 * state() and the captured log. The fixture gives each test a new manager on a fake connection and
 * a manual clock. Two tests use the manager's own calls throughout; the last seeds the state
 * through test helpers, then checks the target and current rows after SetTargetVersionBase.
 */
#include "records/summary.h"

#include <gtest/gtest.h>

#include "artifactmanager/artifactmanager.h"
#include "testutil/version_builder.h"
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
  // Declared last so that it is destroyed first, while the config it was given by pointer still
  // exists.
  std::unique_ptr<ArtifactManager> am_;
};

TEST_F(SummaryTest, AddAndDeleteSetTheVersion) {
  ASSERT_FALSE(am_->AddArtifact(7, 1, "s1", "", "", ""));
  ASSERT_FALSE(am_->AddArtifact(7, 1, "s2", "t", "p", "c"));  // the later wins
  ASSERT_FALSE(am_->AddArtifact(7, 2, "s", "", "", ""));
  EXPECT_EQ(am_->state().targetVersion(), 7u);
  // Three adds under version 7 start the list once.
  EXPECT_EQ(logs_.Count("creating artifact fetch list for version 7"), 1u);
  const ArtifactMeta m = *am_->state().targetMeta(1);
  EXPECT_EQ(m.signature(), "s2");
  EXPECT_EQ(m.traceId(), "t");
  EXPECT_EQ(m.spanId(), "p");
  EXPECT_EQ(m.clientId(), "c");
  EXPECT_EQ(am_->state().targetMeta(2)->traceId(), "");

  ASSERT_FALSE(am_->DelArtifactCommitLog(8, 2, "", "", "", ""));
  // An ID that was never added is no error to delete, and the two deletions log one removal
  // between them.
  ASSERT_FALSE(am_->DelArtifactCommitLog(8, 99, "", "", "", ""));
  EXPECT_EQ(am_->state().targetVersion(), 8u);
  EXPECT_FALSE(am_->state().inTarget(2));
  EXPECT_EQ(logs_.Count("removing artifact from list for version 8"), 1u);
}

TEST_F(SummaryTest, UnsafeSignaturesAreRefused) {
  base::Error err = am_->AddArtifact(7, 3, "../../../etc/shadow", "", "", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            R"(artifact 3: invalid signature "../../../etc/shadow": must not contain "/" or NUL, or be "." or "..")");
  // A refused add leaves no row behind.
  EXPECT_EQ(am_->state().targetSize(), 0u);
}

TEST_F(SummaryTest, TargetBaseSharesCurrentRecordsKeepingDriftFlags) {
  constexpr uint8_t kAll = metaFlag::ofUpdate | metaFlag::ofDrift;
  auto trace = makeTrace("t", "p", "c");
  // A current meta with every mark an update and the watcher set: the
  // download's, then a target of version 3 that lacks it, then the drift.
  ASSERT_FALSE(testing::AddToCurrent(
      am_->state(), {{1, "s", metaFlag::isNew | metaFlag::hasChanged | metaFlag::reusedFromDisk | metaFlag::ofDrift, trace}}));
  // The empty target makes row 1 a removal, the one update mark not seeded above.
  ASSERT_FALSE(testing::BuildTarget(am_->state(), 3, {}, /*markRemovals=*/true));
  // Without every mark set here, the cleared flags checked below would prove nothing.
  ASSERT_EQ(am_->state().currentMeta(1)->flags() & kAll, kAll);
  // The target was built empty, so row 1 can only reach it through this call.
  am_->SetTargetVersionBase();
  EXPECT_EQ(am_->state().targetVersion(), 3u);
  // Both sides: the update's flags cleared, the drift flags kept.
  for (const std::optional<ArtifactMeta>& found : {am_->state().targetMeta(1), am_->state().currentMeta(1)}) {
    const ArtifactMeta m = *found;
    EXPECT_EQ(m.signature(), "s");
    EXPECT_FALSE(m.isNew() || m.hasChanged() || m.toBeRemoved() || m.reusedFromDisk());
    EXPECT_TRUE(m.wasModified() && m.wasRemoved());
    // Compares pointers: both rows hold the same trace object, not an equal copy.
    EXPECT_EQ(m.trace(), trace.get());
  }
}

}  // namespace
}  // namespace varnok::artifactmanager
