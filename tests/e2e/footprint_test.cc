// What an idle agent keeps running: the built executable holding its push
// stream after an update, seen from outside through /proc.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/sandbox.h"

namespace varnok::e2e {
namespace {

using ::testing::Contains;
using ::testing::Not;

// The names of the threads of process `pid`.
std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
    std::vector<std::string> comm = Lines(ReadFile(task.path() / "comm"));
    if (!comm.empty()) names.push_back(comm.front());
  }
  return names;
}

// gRPC's own event engine would run a pool ("event_engine") and a timer
// thread ("timer_manager") that wakes every second for the life of the
// process; the agent gives the runtime an engine on its own clock instead,
// whose workers exist only while there is work.
TEST(Footprint, IdleAgentRunsNoEventEngineThreadsOfTheRuntime) {
  Sandbox box;
  box.WriteVersion(1, {{.id = 1, .path = "etc/idle.conf", .content = "idle\n", .resource = "conf"}});
  box.StartControlPlane();
  box.WriteConfig();
  box.StartAgent();
  box.Announce(1);
  ASSERT_TRUE(box.AwaitMessage("manifest version 1 processing completed successfully")) << ReadFile(box.agentLog());

  const std::vector<std::string> names = threadNames(box.agent()->pid());
  EXPECT_THAT(names, Not(Contains("timer_manager")));
  EXPECT_THAT(names, Not(Contains("event_engine")));

  osutil::Exit exit = box.StopAgent(SIGTERM);
  EXPECT_EQ(exit.code, 0) << exit.String();
}

}  // namespace
}  // namespace varnok::e2e
