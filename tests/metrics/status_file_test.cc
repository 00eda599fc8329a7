// The status file on a manual clock: written at start, after a change (at
// most once per gap), on the slow refresh, and last with "running" false;
// owner-only, and never left half-written.
#include "metrics/status_file.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"

namespace varnok::metrics {
namespace {

namespace fs = std::filesystem;

class StatusFileTest : public ::testing::Test {
 protected:
  StatusFileTest() {
    char tmpl[] = "/tmp/varnok-status-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~StatusFileTest() override { fs::remove_all(dir_); }

  nlohmann::json read() const {
    std::ifstream in(path());
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str(), nullptr, false);
  }
  std::string path() const { return StatusFilePath(dir_.string() + "/"); }
  std::function<std::string()> document() {
    return [this] { return nlohmann::json{{"session_state", state_.load() ? "running" : "connect"}}.dump(); };
  }

  fs::path dir_;
  base::ManualClock clock_;
  std::atomic<bool> state_{false};
};

TEST_F(StatusFileTest, FollowsChangesRefreshesAndEndsNotRunning) {
  EXPECT_EQ(path(), (dir_ / "status.json").string());
  StatusFile file(path(), document(), clock_, base::Seconds(300), base::Seconds(1));
  ASSERT_FALSE(file.Start());
  nlohmann::json doc = read();
  EXPECT_EQ(doc["pid"], ::getpid());
  EXPECT_TRUE(doc["running"].get<bool>());
  EXPECT_EQ(doc["session_state"], "connect");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A change is written at once, without any time passing.
  ASSERT_TRUE(clock_.AwaitWaiterDueIn(base::Seconds(300)));
  state_ = true;
  file.Changed();
  ASSERT_TRUE(clock_.AwaitWaiterDueIn(base::Seconds(1)));  // the gap after the write
  EXPECT_EQ(read()["session_state"], "running");

  // Changes within the gap wait for its end, and are written together.
  state_ = false;
  file.Changed();
  file.Changed();
  EXPECT_EQ(read()["session_state"], "running");
  clock_.Advance(base::Seconds(1));
  ASSERT_TRUE(clock_.AwaitWaiterDueIn(base::Seconds(1)));
  EXPECT_EQ(read()["session_state"], "connect");

  // Nothing changes: the refresh rewrites it, with its time.
  clock_.Advance(base::Seconds(1));
  ASSERT_TRUE(clock_.AwaitWaiterDueIn(base::Seconds(300)));
  const std::string before = read()["written_at"];
  clock_.Advance(base::Seconds(300));
  ASSERT_TRUE(clock_.AwaitWaiterDueIn(base::Seconds(1)));
  EXPECT_NE(read()["written_at"], before);

  file.Stop();
  doc = read();
  EXPECT_FALSE(doc["running"].get<bool>());
  EXPECT_EQ(doc["session_state"], "connect");
  // Nothing beside it: the replacements left no temporary file.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(StatusFileTest, AFolderThatCannotTakeItLeavesTheAgentRunning) {
  StatusFile file((dir_ / "missing" / "status.json").string(), document(), clock_);
  ASSERT_FALSE(file.Start());
  file.Changed();
  file.Stop();
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

}  // namespace
}  // namespace varnok::metrics
