// The metrics endpoint over loopback.
#include "http/metrics_server.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/testutil.h"
#include "metrics/agent_metrics.h"
#include "testutil/prometheus_text.h"

namespace varnok::http {
namespace {

using http::testing::Curl;

class MetricsServerTest : public ::testing::Test {
 protected:
  MetricsServerTest() : metrics_(clock_, base::Seconds(10), {"connect", "running"}) {
    metrics::Sources s;
    s.hashID = [] { return std::string("node-hash-1"); };
    s.currentVersion = [] { return uint64_t{3}; };
    metrics_.SetSources(std::move(s));
  }
  void SetUp() override {
    server_ = std::make_unique<MetricsServer>("127.0.0.1", 0, metrics_, clock_);
    serving_ = std::thread([this] { (void)server_->Start(); });
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(10), base::RealClock());
    server_->Ready().Recv(ctx);
    cancel();
    ASSERT_GT(server_->Port(), 0);
  }
  void TearDown() override {
    (void)server_->Stop(base::Background());
    serving_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }

  // Declaration order matters: metrics_ is constructed from clock_, and server_ is given both, so
  // they are destroyed in the reverse order.
  base::ManualClock clock_;
  metrics::AgentMetrics metrics_;
  std::unique_ptr<MetricsServer> server_;
  std::thread serving_;
};

TEST_F(MetricsServerTest, MetricsPageIsServedInTheTextFormat) {
  metrics_.SessionState("running");
  metrics_.UpdateStarted(3, false);
  metrics_.UpdateSucceeded(3);
  auto r = Curl(url("/metrics"));
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos)
      << r.headers;
  std::string error;
  auto page = testutil::ParsePromText(r.body, error);
  // Fatal on failure, since the lines below dereference the page.
  ASSERT_TRUE(page) << error;
  EXPECT_EQ((*page)["varnok_updates_succeeded_total"], 1);
  EXPECT_EQ((*page)["varnok_manifest_current_version"], 3);
  EXPECT_EQ((*page)["varnok_session_state{state=\"running\"}"], 1);
  EXPECT_GT((*page)["varnok_process_threads"], 0);  // this process, from /proc
}

TEST_F(MetricsServerTest, StatusIsOneJSONDocument) {
  auto r = Curl(url("/status"));
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("Content-Type: application/json"), std::string::npos) << r.headers;
  nlohmann::json doc = nlohmann::json::parse(r.body);
  EXPECT_EQ(doc["hash_id"], "node-hash-1");
  EXPECT_EQ(doc["current_version"], 3);
}

// A known path with another method gives 405, an unknown path 404. The match is exact: "/metrics/"
// with its trailing slash is an unknown path.
TEST_F(MetricsServerTest, OnlyGetOnTheTwoPaths) {
  const struct {
    std::string args;
    int status;
  } cases[] = {
      {"-X POST " + url("/metrics"), 405},
      {"-X DELETE " + url("/status"), 405},
      {url("/metrics/"), 404},
      {url("/"), 404},
      {url("/debug/pprof/"), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(Curl(c.args).status, c.status);
  }
}

// An IPv6 address contains colons itself, so without brackets the port could not be told apart
// from the address.
TEST(JoinHostPortTest, IPv6HostsAreBracketed) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 9889), "127.0.0.1:9889");
  EXPECT_EQ(JoinHostPort("::1", 9889), "[::1]:9889");
  EXPECT_EQ(JoinHostPort("", 9889), ":9889");
}

}  // namespace
}  // namespace varnok::http
