// The metrics endpoint of the real agent: what each event of a session
// moves on the page, the status document during and after an update, and a
// default configuration that listens on nothing.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/sandbox.h"
#include "http/testutil.h"
#include "testutil/prometheus_text.h"

namespace varnok::e2e {
namespace {

using testutil::PromPage;

// Runs the real agent against a sandboxed control plane and compares what it reports over HTTP
// with what the test has just caused. The port comes from the agent's log and must be in port_
// before scrape() or status(), which build their URLs from it. Each successful scrape is kept in
// last_, both as the baseline for the next one and as the page to check after a polling wait. The
// two listener tests look at the agent's sockets through /proc instead.
constexpr uint64_t kConf = 201, kData = 202, kScript = 203;

// Only the data file's content varies between calls, so a second version built here differs in one
// artifact. The download counts in the tests rest on this: three files for a first version, one
// for the next.
std::vector<StateFile> files(const std::string& data) {
  return {
      {.id = kConf, .path = "etc/m/app.conf", .content = "a=1\n", .resource = "conf"},
      {.id = kData, .path = "srv/m/data.txt", .content = data, .resource = "data"},
      {.id = kScript,
       .path = "opt/m/run.sh",
       .content = "#!/bin/sh\necho ran\n",
       .resource = "run",
       .content_type = "application/x-sh",
       .mode = "0755"},
  };
}

// The TCP addresses ("127.0.0.1:9889" or "[::]:9888" in hexadecimal as
// /proc shows them) on which process `pid` listens.
std::vector<std::string> listeningSockets(pid_t pid) {
  // The tables under /proc/<pid>/net cover the whole network namespace, not one process. The
  // inodes of the process's own descriptors are collected first, to pick its rows out.
  std::set<std::string> inodes;
  const std::string fdDir = fmt::format("/proc/{}/fd", pid);
  for (const auto& entry : fs::directory_iterator(fdDir)) {
    std::error_code ec;
    // A descriptor can close between the listing and this call; with the error code it is skipped
    // instead of throwing.
    fs::path target = fs::read_symlink(entry.path(), ec);
    const std::string t = target.string();
    // For "socket:[12345]", 14 characters, the prefix takes 8 and substr(8, 5) leaves "12345".
    if (!ec && t.starts_with("socket:[")) inodes.insert(t.substr(8, t.size() - 9));
  }
  std::vector<std::string> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in(fmt::format("/proc/{}/net/{}", pid, table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      // The inode is the tenth column, so the nine before it have to be read even where unused.
      fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // 0A is the kernel's code for the listening state; connected sockets, such as those to the
      // control plane, drop out here.
      if (state == "0A" && inodes.contains(inode)) out.push_back(local);
    }
  }
  return out;
}

class MetricsEndToEnd : public ::testing::Test {
 protected:
  std::string at(const std::string& rel) const { return (box_.root() / rel).string(); }

  // The port the agent's log names for its metrics endpoint.
  int metricsPort() {
    // With Port = 0 configured the number can't be known beforehand. The first matching message
    // wins, and 0 means that none was found, which callers rule out before using the port.
    const std::string prefix = "Starting metrics server on 127.0.0.1:";
    for (const std::string& m : box_.Messages()) {
      if (m.starts_with(prefix)) return std::stoi(m.substr(prefix.size()));
    }
    return 0;
  }
  std::string url(const std::string& path) { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  // Reads the page strictly; every counter must be at least where the
  // previous scrape saw it.
  PromPage scrape() {
    auto r = http::testing::Curl(url("/metrics"));
    EXPECT_EQ(r.status, 200);
    std::string error;
    std::optional<PromPage> page = testutil::ParsePromText(r.body, error);
    EXPECT_TRUE(page) << error << "\n" << r.body;
    // A page that does not parse leaves last_ alone, so the next scrape is still compared with the
    // last good one.
    if (!page) return {};
    for (const auto& [key, value] : last_.series) {
      // Types are kept per family, so the labels are cut off first. A key without labels stays
      // whole, as find() then gives npos.
      const std::string family = key.substr(0, key.find('{'));
      if (last_.types[family] != "counter") continue;
      EXPECT_GE((*page)[key], value) << key << " went backwards";
    }
    last_ = *page;
    return *page;
  }
  nlohmann::json status() { return nlohmann::json::parse(http::testing::Curl(url("/status")).body); }

  void awaitApplied(uint64_t version, size_t skip = 0) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(box_.AwaitMessage(fmt::format("manifest version {} processing completed successfully", version), skip))
        << ReadFile(box_.agentLog());
  }

  Sandbox box_;
  int port_ = 0;
  PromPage last_;
};

// The steps share one agent and its running totals, so each expected count includes the steps
// before it: downloads go from 3 to 4, updates from 1 to 2.
TEST_F(MetricsEndToEnd, CountersFollowAFailedAttemptADriftRepairAndAReconnect) {
  box_.WriteVersion(1, files("some data\n"));
  box_.StartControlPlane();
  box_.WriteConfig("[Metrics]\n\tEnabled\n\tPort = 0\n[Scaling]\n\tRateLimitStart = 400\n");
  box_.StartAgent();
  port_ = metricsPort();
  ASSERT_GT(port_, 0) << ReadFile(box_.agentLog());

  PromPage page = scrape();
  EXPECT_EQ(page["varnok_updates_started_total"], 0);
  EXPECT_EQ(page["varnok_rate_limiter_requests_per_second"], 400);  // the configured start
  EXPECT_EQ(page["varnok_circuit_breaker_state"], 0);
  EXPECT_EQ(page["varnok_connection_health_level"], 0);
  EXPECT_EQ(page["varnok_session_state{state=\"running\"}"], 1);
  EXPECT_EQ(page["varnok_push_stream_reconnects_total"], 0);
  EXPECT_GT(page["varnok_process_resident_memory_bytes"], 0);
  EXPECT_GT(page["varnok_process_threads"], 1);
  EXPECT_GT(page["varnok_process_open_fds"], 2);

  // Version 1, whose data file fails its first download attempt.
  box_.cp().FailArtifact(kData, 1);
  box_.Announce(1);
  awaitApplied(1);
  page = scrape();
  EXPECT_EQ(page["varnok_updates_started_total"], 1);
  EXPECT_EQ(page["varnok_updates_succeeded_total"], 1);
  // The failed attempt is retried within the same update, so it counts as one fetch failure while
  // the update still succeeds with all three files.
  EXPECT_EQ(page["varnok_artifact_fetch_failures_total"], 1);
  EXPECT_EQ(page["varnok_artifacts_downloaded_total"], 3);
  EXPECT_GT(page["varnok_artifacts_downloaded_bytes_total"], 0);
  EXPECT_EQ(page["varnok_manifest_current_version"], 1);
  EXPECT_EQ(page["varnok_manifest_target_version"], 1);
  EXPECT_GT(page["varnok_last_update_duration_seconds"], 0);
  EXPECT_GT(page["varnok_connection_health_score"], 0);
  const double bytesAfterFirst = page["varnok_artifacts_downloaded_bytes_total"];

  // A file changed by hand: found by the watcher and repaired.
  WriteFile(at("srv/m/data.txt"), "changed by hand\n");
  // scrape() runs first and refreshes last_, so both conditions are read from the same page.
  // Waiting for both keeps the checks below off a page where the repair is counted but its update
  // has not yet succeeded.
  ASSERT_TRUE(box_.Await([&] { return scrape()["varnok_drift_reapplications_total"] == 1 &&
                                      last_["varnok_updates_succeeded_total"] == 2; }))
      << ReadFile(box_.agentLog());
  EXPECT_EQ(ReadFile(at("srv/m/data.txt")), "some data\n");
  page = last_;
  // Only a lower bound, as the test does not fix how many passes run.
  EXPECT_GE(page["varnok_drift_passes_total"], 1);
  EXPECT_EQ(page["varnok_drift_files_modified_total"], 1);
  EXPECT_EQ(page["varnok_drift_files_removed_total"], 0);
  EXPECT_EQ(page["varnok_updates_started_total"], 2);
  EXPECT_EQ(page["varnok_artifacts_downloaded_total"], 4);  // exactly the modified one again
  EXPECT_GT(page["varnok_artifacts_downloaded_bytes_total"], bytesAfterFirst);

  // A push message that does not parse: the agent opens a new stream.
  const size_t streams = box_.cp().Calls("EdgeNodePush").size();
  box_.cp().PushRaw(std::string("\x08", 1));
  ASSERT_TRUE(box_.Await([&] { return scrape()["varnok_push_stream_reconnects_total"] == 1; }))
      << ReadFile(box_.agentLog());
  EXPECT_EQ(box_.cp().Calls("EdgeNodePush").size(), streams + 1);
  // The reconnect may be counted before the session is running again, hence a second wait. Its
  // final scrape is the page the loop below reads.
  EXPECT_TRUE(box_.Await([&] { return scrape()["varnok_session_state{state=\"running\"}"] == 1; }));

  // Nothing failed along the way.
  for (const char* reason : {"locked", "lock_error", "watcher", "manifest", "download", "apply", "cancelled"}) {
    SCOPED_TRACE(reason);
    // Doubled braces come out single, as in varnok_updates_failed_total{reason="download"}. That
    // one stays 0 too, since a retried download is no failed update.
    EXPECT_EQ(last_[fmt::format("varnok_updates_failed_total{{reason=\"{}\"}}", reason)], 0);
  }
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

TEST_F(MetricsEndToEnd, StatusDuringAndAfterAnUpdate) {
  box_.WriteVersion(1, files("some data\n"));
  box_.StartControlPlane();
  box_.WriteConfig("[Metrics]\n\tEnabled\n\tPort = 0\n");
  box_.StartAgent();
  port_ = metricsPort();
  ASSERT_GT(port_, 0) << ReadFile(box_.agentLog());
  box_.Announce(1);
  awaitApplied(1);

  nlohmann::json after = status();
  EXPECT_EQ(after["hash_id"], ReadFile(box_.dir() / "identity" / "hashid"));
  EXPECT_EQ(after["session_state"], "running");
  EXPECT_EQ(after["current_version"], 1);
  EXPECT_TRUE(after["update"].is_null());
  EXPECT_EQ(after["last_update"]["version"], 1);
  EXPECT_EQ(after["last_update"]["result"], "succeeded");
  EXPECT_TRUE(after["last_update"]["time"].is_string());

  // Version 2's content downloads wait until the test has looked. The
  // hook's state is shared with it: the control plane may outlive this scope.
  struct Gate {
    // mu guards both flags: the hook sets held when a download arrives, the test sets release to
    // let it go on.
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, release = false;
  };
  auto g = std::make_shared<Gate>();
  box_.cp().SetCallHook([g](const std::string& method) {
    // Other calls pass at once, so the update can get as far as its downloads.
    if (method != "EdgeNodeFetchArtifactContent") return;
    std::unique_lock lock(g->mu);
    g->held = true;
    g->cv.notify_all();
    // The limit keeps a call from blocking for ever if the test never opens the gate.
    g->cv.wait_for(lock, kWaitLimit, [&] { return g->release; });
  });
  auto open = [g] {
    std::lock_guard lock(g->mu);
    g->release = true;
    g->cv.notify_all();
  };
  box_.WriteVersion(2, files("new data\n"));
  box_.Announce(2);
  {
    std::unique_lock lock(g->mu);
    const bool held = g->cv.wait_for(lock, kWaitLimit, [&] { return g->held; });
    // open() takes the same mutex, so it must be free by then. The gate is opened before the
    // ASSERT, which would leave the test with the download still waiting.
    lock.unlock();
    if (!held) open();
    ASSERT_TRUE(held) << ReadFile(box_.agentLog());
  }
  // Fetched while the download is held, which makes the phase and the zero count certain. The gate
  // opens before the checks, so a failing one can't leave it shut.
  nlohmann::json during = status();
  open();
  ASSERT_TRUE(during["update"].is_object()) << during.dump();
  EXPECT_EQ(during["update"]["version"], 2);
  EXPECT_EQ(during["update"]["phase"], "download");
  EXPECT_EQ(during["update"]["artifacts_done"], 0);
  EXPECT_EQ(during["update"]["artifacts_total"], 1);  // only the data file changed
  EXPECT_TRUE(during["update"]["since"].is_string());
  EXPECT_EQ(during["current_version"], 1);
  awaitApplied(2);
  box_.cp().SetCallHook({});

  after = status();
  EXPECT_EQ(after["current_version"], 2);
  EXPECT_TRUE(after["update"].is_null());
  EXPECT_EQ(after["last_update"]["version"], 2);
  EXPECT_EQ(after["last_update"]["result"], "succeeded");
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

// Checked twice, by the sockets the process holds and by the absence of the log message.
TEST_F(MetricsEndToEnd, DefaultConfigurationListensOnNothing) {
  box_.StartControlPlane();
  box_.WriteConfig();
  box_.StartAgent();
  EXPECT_THAT(listeningSockets(box_.agent()->pid()), ::testing::IsEmpty());
  EXPECT_THAT(box_.Messages(), ::testing::Not(::testing::Contains(::testing::StartsWith("Starting metrics server"))));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

// ElementsAre allows no second listener. Port 9889, for example, would have to appear as
// "0100007F:26A1".
TEST_F(MetricsEndToEnd, EnabledEndpointIsTheOnlyListenerOnLoopback) {
  box_.StartControlPlane();
  box_.WriteConfig("[Metrics]\n\tEnabled\n\tPort = 0\n");
  box_.StartAgent();
  port_ = metricsPort();
  ASSERT_GT(port_, 0) << ReadFile(box_.agentLog());
  // 127.0.0.1 as /proc writes it, and the port in hexadecimal.
  EXPECT_THAT(listeningSockets(box_.agent()->pid()),
              ::testing::ElementsAre(fmt::format("0100007F:{:04X}", port_)));
  EXPECT_EQ(box_.StopAgent(SIGTERM).code, 0);
}

}  // namespace
}  // namespace varnok::e2e
