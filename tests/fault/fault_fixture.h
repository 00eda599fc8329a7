// What the fault runs share: a sandbox (tests/e2e/sandbox.h) with the agent
// pointed at its own temporary folder, a desired state that changes from
// version to version (a file rewritten every time, one large enough to take
// several chunks, one that never changes, one that comes and goes, a hook
// script), and the checks every run ends with: convergence to the announced
// version with the install root holding exactly the published files, no
// secret in any log, identity and lock files with their permission bits, and
// no file of the agent's outside its stage, its logs and the destinations.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/sandbox.h"

namespace varnok::fault {

using e2e::fs::path;
using e2e::ReadFile;
using e2e::Sandbox;
using e2e::StateFile;
using e2e::WriteFile;
namespace fs = e2e::fs;

inline constexpr char kToken[] = "e2e-enrolment-token";
// Chunks are 4096 bytes: the large file takes 12 of them.
inline constexpr size_t kLargeBytes = 12 * 4096;
inline constexpr uint64_t kConf = 1, kLarge = 2, kStatic = 3, kEven = 4, kHook = 5;

// Content of the large file of version `v`: every byte depends on v.
inline std::string LargeContent(uint64_t v) {
  std::string s(kLargeBytes, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL * (v + 1);
  for (char& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

// The desired state of version `v`; `hook` replaces the hook script's body.
// A changed file is a new artifact, as the control plane publishes it: its
// ID is the version times 1000 plus the file's number.
inline std::vector<StateFile> VersionFiles(uint64_t v, const std::string& hook = "") {
  std::vector<StateFile> files = {
      // Its creation and every change of it run the hook.
      {.id = 1000 * v + kConf, .path = "etc/app/app.conf", .content = fmt::format("version={}\n", v), .resource = "conf",
       .mode = "0640",
       .dependencies = {{{"target", "hook"}, {"relation", "run_on_create"}},
                        {{"target", "hook"}, {"relation", "run_on_change"}}}},
      {.id = 1000 * v + kLarge, .path = "srv/app/data.bin", .content = LargeContent(v), .resource = "data",
       .content_type = "application/octet-stream"},
      {.id = kStatic, .path = "etc/app/static.txt", .content = "never changes\n", .resource = "static"},
      {.id = 1000 * v + kHook, .path = "opt/app/hook.sh",
       .content = hook.empty() ? fmt::format("#!/bin/sh\necho \"hook of version {}\"\n", v) : hook,
       .resource = "hook", .content_type = "application/x-sh", .mode = "0755"},
  };
  if (v % 2 == 0) {
    files.push_back({.id = 1000 * v + kEven, .path = "opt/app/even.txt", .content = fmt::format("even {}\n", v),
                     .resource = "even"});
  }
  return files;
}

class FaultRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Whatever the agent or its scripts put in a temporary folder lands
    // here, where the confinement check sees it.
    fs::create_directories(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
    tokenMode_ = e2e::ModeOf(box_.dir() / "identity" / "token");
  }

  path tmp() const { return box_.dir() / "tmp"; }
  std::string at(const std::string& rel) const { return (box_.root() / rel).string(); }

  void start(const std::string& extraConfig = "") {
    box_.StartControlPlane();
    box_.WriteConfig(extraConfig);
    box_.StartAgent();
  }

  // How often the agent reported `v` applied. Reads only what the log
  // gained since the last call, so that long runs stay cheap.
  size_t successes(uint64_t v) {
    std::ifstream in(box_.agentLog(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(logRead_));
    std::string fresh{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const size_t end = fresh.rfind('\n');
    if (end == std::string::npos) return applied_[std::to_string(v)];
    fresh.resize(end + 1);  // a line still being written waits for the next call
    logRead_ += fresh.size();
    static constexpr std::string_view kPrefix = "\"message\":\"manifest version ";
    for (size_t at = fresh.find(kPrefix); at != std::string::npos; at = fresh.find(kPrefix, at + 1)) {
      std::string_view rest = std::string_view(fresh).substr(at + kPrefix.size());
      size_t sp = rest.find(' ');
      if (sp == std::string_view::npos) continue;
      if (rest.substr(sp).starts_with(" processing completed successfully\"")) ++applied_[std::string(rest.substr(0, sp))];
    }
    return applied_[std::to_string(v)];
  }

  // Announces `v` once a second (to whatever push stream is open) until the
  // agent reports one more success for it than `before`; false after the
  // sandbox's wait limit.
  bool awaitConverged(uint64_t v, size_t before) {
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(2);
    return box_.Await([&] {
      if (successes(v) > before) return true;
      if (std::chrono::steady_clock::now() - last >= std::chrono::seconds(1)) {
        last = std::chrono::steady_clock::now();
        if (box_.cp().PushStreams() > 0) box_.cp().Push(controlplane::kPushVersion, v);
      }
      return false;
    });
  }

  // Publishes `v` (its files already written) and announces it.
  void publish(uint64_t v) {
    auto latest = box_.cp().LoadState();
    ASSERT_TRUE(latest.has_value()) << latest.error().message();
    box_.cp().Push(controlplane::kPushVersion, v);
  }

  // The install root holds exactly `files`, byte for byte, with their modes.
  void expectInstalled(const std::vector<StateFile>& files) { EXPECT_EQ(box_.RootDiff(files), ""); }

  // Every text the run produced: the agent's log (messages and errors),
  // the services log (script output), and the trace lines the control
  // plane received.
  void expectNoSecret() {
    auto check = [](const std::string& what, const std::string& text) {
      EXPECT_EQ(text.find(kToken), std::string::npos) << "the enrolment token appears in " << what;
    };
    check("the agent's log", ReadFile(box_.agentLog()));
    check("the services log", ReadFile(box_.servicesLog()));
    for (const std::string& line : box_.cp().Traces()) check("a trace line", line);
    for (const path& p : {box_.dir() / "stage", box_.dir() / "log", tmp()}) {
      if (!fs::exists(p)) continue;
      for (const auto& e : fs::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) check(e.path().string(), ReadFile(e.path()));
      }
    }
  }

  // Identity and lock files: 0600 as created; the operator's token file as
  // it was.
  void expectModes() {
    const path id = box_.dir() / "identity";
    for (const path& p : {id / "client.key", id / "client.pub", id / "hashid", box_.stage() / "update.lck"}) {
      EXPECT_EQ(e2e::ModeOf(p), 0600) << p;
    }
    EXPECT_EQ(e2e::ModeOf(id / "token"), tokenMode_);
  }

  // The agent's files are in its stage, its log folder, its identity folder,
  // the install root or `extra` (destinations outside the root); nothing is
  // left in the temporary folder or beside the sandbox's own files.
  void expectConfined(const std::set<path>& extra = {}) {
    const std::set<std::string> own = {"varnok.conf", "agent.log", "varnok.pid"};
    const std::set<std::string> dirs = {"stage", "log", "identity", "root", "state", "marks", "tmp", "decoy"};
    for (const auto& e : fs::directory_iterator(box_.dir())) {
      const std::string name = e.path().filename().string();
      if (own.contains(name) || dirs.contains(name) || name.starts_with("tls") || extra.contains(e.path())) continue;
      ADD_FAILURE() << "a file outside the agent's folders: " << e.path();
    }
    std::string left;
    for (const auto& e : fs::recursive_directory_iterator(tmp())) left += " " + e.path().string();
    EXPECT_TRUE(left.empty()) << "left in the temporary folder:" << left;
    EXPECT_FALSE(fs::exists(box_.changesetAdd()));
    EXPECT_FALSE(fs::exists(box_.startupFlag()));
  }

  void expectAllChecks(const std::vector<StateFile>& files) {
    expectInstalled(files);
    expectNoSecret();
    expectModes();
    expectConfined();
  }

  Sandbox box_;
  int tokenMode_ = -1;
  size_t logRead_ = 0;
  std::map<std::string, size_t> applied_;
};

}  // namespace varnok::fault
