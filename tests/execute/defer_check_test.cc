#include "execute/defer_check.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace varnok::artifactmanager {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DeferCheckTest : public ::testing::Test {
 protected:
  DeferCheckTest() {
    dir_ = fs::temp_directory_path() / ("defer_check_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  ~DeferCheckTest() override { fs::remove_all(dir_); }
  // `timeout` is what the command may take; for a command that ends by
  // itself it only bounds a hang.
  DeferCommandOptions options(std::string command, base::Duration timeout = base::Seconds(60)) {
    return DeferCommandOptions{std::move(command), timeout, (dir_ / "services.log").string(), &base::RealClock(),
                               &osutil::DefaultProcessRunner()};
  }
  fs::path dir_;
};

// The operator's command line, through /bin/sh -c, with a real child: its
// exit decides, and its output goes to the services log.
TEST_F(DeferCheckTest, TheCommandsEndIsTheAnswer) {
  struct Case {
    std::string command;
    bool apply;
    std::string reason;
    base::Duration timeout = base::Seconds(60);
  };
  const Case cases[] = {
      {"true", true, ""},
      {"echo busy; exit 3", false, "exit status 3"},
      {"test -e /nonexistent-kiosk-flag && exit 0 || exit 1", false, "exit status 1"},
      {"kill -9 $$", false, "signal: killed"},
      {"sleep 5", false, "timed out after 300ms", std::chrono::milliseconds(300)},
      {"/no/such/command", false, "exit status 127"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    base::Result<DeferAnswer> got = AskDeferCommand(base::Background(), options(c.command, c.timeout));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->apply, c.apply);
    EXPECT_EQ(got->reason, c.reason);
  }
  const std::string log = readFile(dir_ / "services.log");
  EXPECT_NE(log.find(" - Asking: echo busy; exit 3\nbusy\n"), std::string::npos) << log;
}

TEST_F(DeferCheckTest, AnEndedContextGivesNoAnswer) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::Result<DeferAnswer> got = AskDeferCommand(ctx, options("true"));
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace varnok::artifactmanager
