// The profiling pages over HTTP, and a CPU profile read by google-pprof.
#include "http/pprof.h"

#include <gperftools/profiler.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/endpoints.h"
#include "http/testutil.h"

namespace varnok::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Curl;
using testing::LogCapture;

// Runs a profiling server inside the test process for each test and fetches its pages with curl
// under one base URL. The server listens on a port the system picks, so SetUp waits until it
// reports ready before building the URL, and TearDown shuts its task down. The tests check the
// plain pages, look up a symbol by address, and take a real CPU profile that google-pprof must be
// able to read.
class PprofTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = std::make_unique<PprofServer>(0, base::RealClock());
    server_ = server.get();
    task_ = std::make_unique<ServerTask>(
        std::shared_ptr<PprofServer>(std::move(server)), [this] { return server_->Start(); },
        [this](const base::ContextPtr& ctx) { return server_->Stop(ctx); }, "pprof server failed",
        "Failed to stop pprof server", base::RealClock());
    // The wait's outcome is not looked at; a server that never came up is caught by the port check
    // below.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(10), base::RealClock());
    server_->Ready().Recv(ctx);
    cancel();
    ASSERT_GT(server_->Port(), 0);
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/debug/pprof/";
  }
  void TearDown() override { task_->Shutdown(); }

  LogCapture logs_;
  PprofServer* server_ = nullptr;
  std::unique_ptr<ServerTask> task_;
  std::string base_;
};

TEST_F(PprofTest, Pages) {
  EXPECT_EQ(logs_.Lines("Starting pprof server on 0.0.0.0:0").size(), 1u);
  auto r = Curl(base_);
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("<a href=\"profile\">profile</a>"));

  r = Curl(base_ + "cmdline");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("varnok_http_tests"));

  r = Curl(base_ + "heap");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Unknown profile\n");

  r = Curl(base_ + "trace");
  EXPECT_EQ(r.status, 501);

  r = Curl(base_ + "symbol");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "num_symbols: 1\n");
}

TEST_F(PprofTest, SymbolLookup) {
  auto pc = reinterpret_cast<uintptr_t>(&ProfilerStart);
  std::string addr = fmt::format("{:#x}", pc);
  // Three addresses joined by plus signs: a function's exact start, one that belongs to no symbol,
  // and one that is no number. Only the first may produce a line.
  auto r = Curl("-X POST --data-binary '" + addr + "+0x1+junk' " + base_ + "symbol");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "num_symbols: 1\n" + addr + " ProfilerStart\n");
}

// Keeps a core busy until `stop`.
void Spin(const std::atomic<bool>& stop) {
  // Volatile, so the compiler cannot drop a loop whose result nobody reads.
  volatile double x = 0;
  while (!stop) {
    for (int i = 0; i < 100000; ++i) x = x + std::sqrt(static_cast<double>(i));
  }
}

TEST_F(PprofTest, CPUProfileReadsInGooglePprof) {
  std::atomic<bool> stop{false};
  std::thread busy([&] { Spin(stop); });
  auto r = Curl(base_ + "profile?seconds=1");
  // Stopped and joined before the first ASSERT, which returns on failure: destroying a thread
  // still joinable would terminate the process.
  stop = true;
  busy.join();
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.headers, HasSubstr("Content-Type: application/octet-stream"));
  EXPECT_FALSE(r.body.empty());

  std::string dir = (std::filesystem::temp_directory_path() / "varnok-prof-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // The temporary stream closes at the end of this statement, so the profile is on disk before
  // google-pprof opens it.
  std::ofstream(dir + "/cpu.prof", std::ios::binary) << r.body;
  std::string cmd = "google-pprof --text /proc/" + std::to_string(getpid()) + "/exe " + dir + "/cpu.prof > " + dir +
                    "/out.txt 2>&1";
  int rc = std::system(cmd.c_str());
  std::string out = testing::ReadFile(dir + "/out.txt");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_THAT(out, HasSubstr("Total: "));
}

}  // namespace
}  // namespace varnok::http
