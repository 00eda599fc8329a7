// The status file as untrusted input: what a local user or a broken file
// system can leave at its path is refused with a reason, never followed,
// never waited on, never taken for a live agent.
#include "app/status.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "metrics/status_file.h"

namespace varnok::app {
namespace {

namespace fs = std::filesystem;

class StatusReadTest : public ::testing::Test {
 protected:
  StatusReadTest() {
    char tmpl[] = "/tmp/varnok-statusread-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = (dir_ / "status.json").string();
  }
  ~StatusReadTest() override { fs::remove_all(dir_); }

  void write(const std::string& text, mode_t mode = 0600) {
    { std::ofstream(path_) << text; }
    ::chmod(path_.c_str(), mode);
  }
  // Describes a live agent, since the pid is the test's own; the tests below then spoil one thing
  // in it or in the file around it.
  nlohmann::json self() const {
    nlohmann::json doc{{"pid", ::getpid()}, {"running", true}, {"written_at", "2027-01-04T10:00:00+00:00"}};
    if (const int64_t start = metrics::ProcessStart(::getpid()); start >= 0) doc["process_start"] = start;
    if (std::string boot = metrics::BootID(); !boot.empty()) doc["boot_id"] = boot;
    return doc;
  }

  fs::path dir_;
  std::string path_;
};

// A document that parses is still reported as present; members of the wrong kind only cost it what
// they would have said, here the claim to be running and the last update.
TEST_F(StatusReadTest, MembersOfTheWrongTypeAreNoAgentNotACrash) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"running as a string", R"({"pid":"1","running":"yes"})"},
      {"pid as a string", R"({"pid":"1","running":true})"},
      {"pid out of range", R"({"pid":99999999999,"running":true})"},
      {"pid negative", R"({"pid":-1,"running":true})"},
      {"sections of the wrong kind", R"({"running":false,"update":1,"last_update":"x","next_retry":[],"drift_watcher":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    const AgentSummary a = ReadAgentSummary(path_);
    EXPECT_TRUE(a.present);
    EXPECT_FALSE(a.running);
    EXPECT_TRUE(a.lastUpdate.empty());
  }
}

TEST_F(StatusReadTest, WhatTheAgentNeverWritesIsRefused) {
  // Lies beside the status file, so clearing path_ between rows leaves it for the link to point
  // at. It is a good document with a good mode, so only the link can be refused.
  const fs::path real = dir_ / "elsewhere.json";
  { std::ofstream(real) << self().dump(); }
  ::chmod(real.c_str(), 0600);
  const struct {
    const char* name;
    std::function<void()> make;
    const char* reason;
  } cases[] = {
      {"a link to a document", [&] { fs::create_symlink(real, path_); }, "symbolic link"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }, "not a regular file"},
      {"a directory", [&] { fs::create_directory(path_); }, "not a regular file"},
      {"writable by others", [&] { write(self().dump(), 0666); }, "writable by others"},
      {"larger than a status document", [&] { write("{\"pad\":\"" + std::string(100'000, 'x') + "\"}"); },
       "not a status document"},
      {"not JSON", [&] { write("\x01\xff garbage"); }, "not a status document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all takes whichever kind the last row left: it unlinks a symbolic link without
    // touching its target, and removes a directory, which could not be written over.
    fs::remove_all(path_);
    c.make();
    // For the FIFO nobody has the writing end, so an open that waits for one would hang the test
    // here.
    const AgentSummary a = ReadAgentSummary(path_);
    EXPECT_FALSE(a.present);
    EXPECT_FALSE(a.never);
    EXPECT_FALSE(a.running);
    EXPECT_NE(a.error.find(c.reason), std::string::npos) << a.error;
  }
}

TEST_F(StatusReadTest, AFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  write(self().dump());
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  const AgentSummary a = ReadAgentSummary(path_);
  EXPECT_FALSE(a.present);
  EXPECT_NE(a.error.find("owned by uid 65534"), std::string::npos) << a.error;
}

TEST_F(StatusReadTest, APidGivenToAnotherProcessIsNoLiveAgent) {
  // Without a start time self() leaves process_start out, and reading it back below would fail.
  if (metrics::ProcessStart(::getpid()) < 0) GTEST_SKIP() << "no /proc";
  nlohmann::json doc = self();
  write(doc.dump());
  EXPECT_TRUE(ReadAgentSummary(path_).running);

  // A process that started well after the agent's start has its pid.
  const int64_t start = doc["process_start"].get<int64_t>();
  // Start times count clock ticks, so 60 * tick is one minute: at 100 ticks a second, 6000 ticks
  // before this process started. The pid is alive, yet the agent has to be reported as ended.
  const int64_t tick = ::sysconf(_SC_CLK_TCK);
  doc["process_start"] = start - 60 * tick;
  write(doc.dump());
  AgentSummary a = ReadAgentSummary(path_);
  EXPECT_FALSE(a.running);
  EXPECT_TRUE(a.ended);

  // The same process seen through an emulator, which dates its guest's
  // start a little later than the kernel does.
  doc["process_start"] = start + 2;
  write(doc.dump());
  EXPECT_TRUE(ReadAgentSummary(path_).running);

  // Built afresh so that the shifted start is gone and the boot is the one member that differs.
  // Ticks are counted from boot, so the same pid and start in another boot name another process.
  doc = self();
  doc["boot_id"] = "00000000-0000-0000-0000-000000000000";
  write(doc.dump());
  EXPECT_FALSE(ReadAgentSummary(path_).running);

  // A file that names no start (an older agent) falls back to the pid.
  doc = self();
  doc.erase("process_start");
  doc.erase("boot_id");
  write(doc.dump());
  EXPECT_TRUE(ReadAgentSummary(path_).running);
}

}  // namespace
}  // namespace varnok::app
