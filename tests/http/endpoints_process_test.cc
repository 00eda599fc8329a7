// The agent's three HTTP endpoints as hostile clients see them: the real
// executable runs in the foreground against a local control plane, with
// the relay, the profiling endpoint and the metrics endpoint enabled on
// loopback, and its log going to a file the test reads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "controlplane/controlplane.h"
#include "osutil/process.h"
#include "testutil/built_command.h"
#include "testutil/free_port.h"

namespace varnok::http {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

// VARNOK_TEST_AGENT names another executable to run (say, an older build).
std::string Binary() {
  const char* other = std::getenv("VARNOK_TEST_AGENT");
  return other && *other ? other : VARNOK_BINARY_DIR "/varnok";
}

// A raw client connection; every wait is bounded.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  // Sends all of `s`, or gives up after `limit`.
  bool Send(std::string_view s, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + limit;
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        s.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (!WaitFor(POLLOUT, deadline)) return false;
    }
    return true;
  }
  // Reads until `needle` has arrived `count` times, the peer closes, or
  // `limit` passes.
  std::string ReadUntil(std::string_view needle, size_t count = 1,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = Clock::now() + limit;
    while (Count(needle) < count && !eof_) {
      if (!WaitFor(POLLIN, deadline)) break;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        eof_ = true;
        break;
      }
      in_.append(buf, static_cast<size_t>(n));
    }
    return in_;
  }
  size_t Count(std::string_view needle) const {
    size_t n = 0;
    for (size_t pos = in_.find(needle); pos != std::string::npos; pos = in_.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  bool WaitFor(short events, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, static_cast<int>(left)) > 0;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string in_;
};

// Whether the agent has read every byte `c` sent to it on `port`: none
// waits in `c`'s send queue nor in the receive queue of the agent's end of
// the connection (/proc/net/tcp shows both ends of a loopback connection).
bool ReadWhole(Client& c, int port) {
  int unsent = 0;
  if (::ioctl(c.fd(), SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  char local[16], remote[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::snprintf(remote, sizeof remote, "0100007F:%04X", ntohs(a.sin_port));
  std::ifstream tcp("/proc/net/tcp");
  for (std::string line; std::getline(tcp, line);) {
    std::istringstream in(line);
    std::string slot, l, r, state, queues;
    if (!(in >> slot >> l >> r >> state >> queues) || l != local || r != remote) continue;
    return queues.substr(queues.find(':') + 1) == "00000000";
  }
  return false;
}

// Waits until the agent has read whole what at least `n` of `clients`
// sent (bounded: 10 s); false if it has not by then.
bool AwaitReadWhole(std::vector<std::unique_ptr<Client>>& clients, int port, size_t n) {
  for (int i = 0; i < 1000; ++i) {
    size_t whole = 0;
    for (auto& c : clients) whole += ReadWhole(*c, port) ? 1 : 0;
    if (whole >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string Post(std::string_view body) {
  return "POST /trace HTTP/1.1\r\nHost: relay\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

class EndpointsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/varnok-endpoints-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    controlplane::Options o;
    o.tls_dir = (dir_ / "tls").string();
    auto cp = controlplane::ControlPlane::Start(o);
    ASSERT_TRUE(cp.has_value()) << cp.error().message();
    cp_ = std::move(*cp);
    const std::vector<int> ports = testutil::FreePorts(3);
    ASSERT_EQ(ports.size(), 3u);
    relay_ = ports[0];
    pprof_ = ports[1];
    metrics_ = ports[2];
    const std::string d = dir_.string();
    fs::create_directories(dir_ / "stage");
    std::ofstream(dir_ / "token") << "endpoints-test-token\n";
    conf_ = (dir_ / "varnok.conf").string();
    std::ofstream(conf_) << "[Endpoint]\n\tAddress = 127.0.0.1\n\tPort = " << cp_->port()
                         << "\n\tConnectRetrySec = 1\n\tChallengeRetrySec = 1\n"
                         << "[TLS]\n\tPublicKeyFile = " << d << "/client.pub\n\tPrivateKeyFile = " << d
                         << "/client.key\n\tCaFile = " << cp_->ca_file() << "\n"
                         << "[Token]\n\tFile = " << d << "/token\n"
                         << "[HashID]\n\tFile = " << d << "/hashid\n"
                         << "[Stage]\n\tDirPath = " << d << "/stage/\n\tChangesetRemovePath = " << d
                         << "/stage/rm\n\tChangesetAddPath = " << d << "/stage/add\n\tArtifactList = " << d
                         << "/stage/list\n\tStartupFlagPath = " << d << "/stage/flag\n"
                         << "[Services]\n\tLogFile = " << d << "/services.log\n"
                         << "[Daemon]\n\tPIDFile = " << d << "/default.pid\n"
                         << "[TraceServer]\n\tEnabled = true\n\tAddress = 127.0.0.1\n\tPort = " << relay_ << "\n"
                         << "[PProf]\n\tEnabled = true\n\tAddress = 127.0.0.1\n\tPort = " << pprof_ << "\n"
                         << "[Metrics]\n\tEnabled = true\n\tPort = " << metrics_ << "\n";
    log_ = (dir_ / "agent.log").string();
    logFD_ = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(logFD_, 0);
    osutil::Command cmd = testutil::BuiltCommand(
        Binary(), {"-c", conf_, "start", "-f", "--pid-file", (dir_ / "varnok.pid").string()});
    cmd.output_fd = logFD_;
    auto proc = osutil::Process::Start(cmd);
    ASSERT_TRUE(proc.has_value()) << proc.error().message();
    agent_ = std::move(*proc);
    // Serving once each endpoint answers.
    for (int port : {relay_, pprof_, metrics_}) {
      bool up = false;
      for (int i = 0; i < 500 && !up; ++i) {
        Client c(port);
        up = c.connected();
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(up) << "port " << port << " never served; log:\n" << Log();
    }
  }
  void TearDown() override {
    if (agent_) {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(30), base::RealClock());
      base::CancelRegistration watchdog = ctx->OnCancel([this] { (void)agent_->Signal(SIGKILL); });
      (void)agent_->Signal(SIGTERM);
      auto exit = agent_->Wait();
      watchdog.Reset();
      cancel();
      ASSERT_TRUE(exit.has_value());
      EXPECT_EQ(exit->code, 0) << exit->String() << "\n" << Log().substr(0, 4000);
    }
    if (logFD_ >= 0) ::close(logFD_);
    cp_.reset();
    fs::remove_all(dir_);
  }

  std::string Log() const {
    std::ifstream in(log_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The log once it holds every one of `lines` (bounded: 10 s).
  std::string AwaitLog(const std::vector<std::string>& lines) const {
    std::string log;
    for (int i = 0; i < 1000; ++i) {
      log = Log();
      bool all = true;
      for (const std::string& l : lines) all = all && log.find(l) != std::string::npos;
      if (all) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return log;
  }
  bool AgentAlive() const { return ::kill(agent_->pid(), 0) == 0 && StatusKiB(agent_->pid(), "VmRSS") > 0; }

  fs::path dir_;
  std::string conf_, log_;
  int logFD_ = -1;
  int relay_ = 0, pprof_ = 0, metrics_ = 0;
  std::unique_ptr<controlplane::ControlPlane> cp_;
  std::unique_ptr<osutil::Process> agent_;
};

// Each endpoint listens where its section's Address says, and says so.
// (An endpoint says so once it listens: a client can connect before the
// line is written.)
TEST_F(EndpointsProcessTest, EachEndpointListensOnItsAddress) {
  const std::vector<std::string> lines = {"Starting HTTP trace server on 127.0.0.1:" + std::to_string(relay_),
                                          "Starting pprof server on 127.0.0.1:" + std::to_string(pprof_),
                                          "Starting metrics server on 127.0.0.1:" + std::to_string(metrics_)};
  const std::string log = AwaitLog(lines);
  for (const std::string& line : lines) EXPECT_THAT(log, HasSubstr(line));
}

// Many pipelined requests in one send, not read until all are sent, are
// answered one after another on every endpoint; the agent's small thread
// stacks do not grow with their number.
TEST_F(EndpointsProcessTest, PipelinedRequestsAreAnsweredOnEveryEndpoint) {
  std::string many;
  for (int i = 0; i < 300; ++i) many += "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  for (int port : {relay_, pprof_, metrics_}) {
    SCOPED_TRACE(port);
    Client c(port);
    ASSERT_TRUE(c.Send(many));
    c.ReadUntil("HTTP/1.1 404 Not Found", 300);
    EXPECT_EQ(c.Count("HTTP/1.1 404 Not Found"), 300u);
    ASSERT_TRUE(AgentAlive());
  }
}

// A client that streams empty lines as fast as it can does not keep the
// relay from answering another client, who is answered within 2 s.
TEST_F(EndpointsProcessTest, AClientStreamingEmptyLinesDoesNotHoldOthers) {
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    Client f(relay_);
    const std::string lines(64 * 1024, '\n');
    auto end = Clock::now() + std::chrono::seconds(8);
    while (!stop && Clock::now() < end && f.Send(lines, std::chrono::milliseconds(200))) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the flood is under way
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Client c(relay_);
    ASSERT_TRUE(c.Send(Post(R"({"traceId":"unknown"})"), std::chrono::seconds(2)));
    EXPECT_THAT(c.ReadUntil("TraceID: invalid", 1, std::chrono::seconds(2)), HasSubstr("HTTP/1.1 400 Bad Request"));
  }
  stop = true;
  flood.join();
}

// With all but one of the connections the cap allows open, each having
// sent one byte, new clients arriving together are all answered.
TEST_F(EndpointsProcessTest, NewClientsAreServedAtTheConnectionCap) {
  struct Case {
    int port;
    size_t cap;
    std::string request;
    std::string answer;
  };
  for (const Case& k : {Case{metrics_, 16, "GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK"},
                        Case{relay_, 256, Post(R"({"traceId":"unknown"})"), "TraceID: invalid"}}) {
    SCOPED_TRACE(k.port);
    std::vector<std::unique_ptr<Client>> held;
    for (size_t i = 0; i + 1 < k.cap; ++i) {
      held.push_back(std::make_unique<Client>(k.port));
      ASSERT_TRUE(held.back()->Send("G"));
    }
    // No sync point from outside the agent: give it time to read them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::unique_ptr<Client>> fresh;
    for (int i = 0; i < 8; ++i) fresh.push_back(std::make_unique<Client>(k.port));
    for (auto& c : fresh) ASSERT_TRUE(c->Send(k.request));
    for (size_t i = 0; i < fresh.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_THAT(fresh[i]->ReadUntil(k.answer), HasSubstr(k.answer));
    }
  }
}

// More honest clients at once than the relay's cap: every one is answered.
TEST_F(EndpointsProcessTest, ABurstAboveTheCapIsAnsweredWhole) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 400; ++i) clients.push_back(std::make_unique<Client>(relay_));
  for (auto& c : clients) ASSERT_TRUE(c->Send(Post(R"({"traceId":"unknown"})")));
  size_t answered = 0;
  for (auto& c : clients) answered += c->ReadUntil("TraceID: invalid").find("TraceID: invalid") != std::string::npos;
  EXPECT_EQ(answered, clients.size());
}

// 64 clients each send a 1 MiB body at once: all are answered, and the
// agent's peak resident memory grows by far less than the bodies' sum.
TEST_F(EndpointsProcessTest, LargeBodiesAtOnceStayWithinAMemoryBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VARNOK_TEST_EMULATOR)
  GTEST_SKIP() << "the sanitizers' and the emulator's own memory hide the agent's";
#endif
  const pid_t pid = agent_->pid();
  const long before = StatusKiB(pid, "VmRSS");
  const std::string request = Post(std::string(1024 * 1024, 'x'));
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<size_t> sent(64, 0);
  for (int i = 0; i < 64; ++i) clients.push_back(std::make_unique<Client>(relay_));
  // Every client sends as far as the agent takes its bytes, round-robin.
  auto deadline = Clock::now() + std::chrono::seconds(30);
  for (bool left = true; left && Clock::now() < deadline;) {
    left = false;
    for (int i = 0; i < 64; ++i) {
      if (sent[i] == request.size()) continue;
      ssize_t n = ::send(clients[i]->fd(), request.data() + sent[i], request.size() - sent[i],
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent[i] += static_cast<size_t>(n);
      left = left || sent[i] < request.size();
    }
    if (left) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int answered = 0;
  for (auto& c : clients) answered += c->ReadUntil("\r\n\r\n").find("HTTP/1.1 400 Bad Request") == 0 ? 1 : 0;
  EXPECT_EQ(answered, 64);
  const long peak = StatusKiB(pid, "VmHWM");
  RecordProperty("peak_growth_kib", std::to_string(peak - before));
  // 64 MiB of bodies; the relay holds at most 16 MiB of requests at once.
  EXPECT_LT(peak - before, 40 * 1024) << "before " << before << " kB, peak " << peak << " kB";
}

// Clients that send a body all but its last byte and then wait hold the
// endpoint's request budget (or, on the metrics port, every connection):
// an honest client is still answered within 2 s, and on the relay uploads
// sent whole meanwhile are all answered.
TEST_F(EndpointsProcessTest, StalledBodiesDoNotHoldOthers) {
  struct Case {
    std::string name;
    int port;
    int stalled;
    size_t body;
    size_t room;  // bodies the endpoint's request budget has room for
    std::string request;
    std::string answer;
  };
  for (const Case& k :
       {Case{"relay", relay_, 40, 1024 * 1024, 16, Post(R"({"traceId":"unknown"})"), "TraceID: invalid"},
        Case{"profiling", pprof_, 6, 1024 * 1024, 4, "GET /debug/pprof/cmdline HTTP/1.1\r\nHost: h\r\n\r\n",
             "HTTP/1.1 200 OK"},
        Case{"metrics", metrics_, 16, 64 * 1024, 16, "GET /metrics HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK"}}) {
    SCOPED_TRACE(k.name);
    const std::string stall = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(k.body) +
                              "\r\n\r\n" + std::string(k.body - 1, 'x');
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < k.stalled; ++i) {
      stalled.push_back(std::make_unique<Client>(k.port));
      // As much as the kernel takes now, and no more.
      (void)::send(stalled.back()->fd(), stall.data(), stall.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // The agent has read what those that got room sent, and they stall:
    // only then does the honest client come. (A body that is still arriving
    // when the honest client waits at the cap is no slow body yet, and the
    // honest client would rightly be answered 503.)
    ASSERT_TRUE(AwaitReadWhole(stalled, k.port, k.room)) << Log().substr(0, 4000);
    std::vector<std::thread> uploads;
    std::atomic<int> uploaded{0};
    if (k.port == relay_) {
      for (int i = 0; i < 4; ++i) {
        uploads.emplace_back([&] {
          Client c(relay_);
          if (c.Send(Post(std::string(1024 * 1024, 'x'))) && c.ReadUntil("\r\n\r\n").find("HTTP/1.1 400 Bad Request") == 0) {
            ++uploaded;
          }
        });
      }
    }
    const auto start = Clock::now();
    Client honest(k.port);
    ASSERT_TRUE(honest.Send(k.request, std::chrono::seconds(2)));
    EXPECT_THAT(honest.ReadUntil(k.answer, 1, std::chrono::seconds(2)), HasSubstr(k.answer));
    RecordProperty(k.name + "_answered_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    for (std::thread& t : uploads) t.join();
    if (k.port == relay_) {
      EXPECT_EQ(uploaded, 4);
    }
  }
}

// Undecodable bodies as fast as a client can send them: the log gets a
// bounded number of lines, each of bounded length, and a line after a held
// back run says how many were held back.
TEST_F(EndpointsProcessTest, UndecodableBodiesCannotFloodTheLog) {
  auto start = Clock::now();
  std::string burst;
  for (int i = 0; i < 500; ++i) burst += Post("x");
  {
    Client c(relay_);
    ASSERT_TRUE(c.Send(burst));
    c.ReadUntil("HTTP/1.1 400", 500);
    EXPECT_EQ(c.Count("HTTP/1.1 400"), 500u);
    // An unterminated string of 1 MB, which the decoder's text quotes.
    Client big(relay_);
    ASSERT_TRUE(big.Send(Post("{\"traceId\":\"" + std::string(1000000, 'a'))));
    EXPECT_THAT(big.ReadUntil("HTTP/1.1 400"), HasSubstr("HTTP/1.1 400"));
  }
  // Bad requests go on until a line says how many were held back (bounded).
  auto count = [&](std::string_view needle) {
    std::istringstream in(Log());
    size_t lines = 0, longest = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) == std::string::npos) continue;
      ++lines;
      longest = std::max(longest, line.size());
    }
    return std::pair{lines, longest};
  };
  for (int i = 0; i < 100 && count("\"suppressed\":").first == 0; ++i) {
    Client c(relay_);
    c.Send(Post("x"));
    c.ReadUntil("HTTP/1.1 400");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  auto [lines, longest] = count("Failed to decode trace request");
  EXPECT_GE(lines, 1u);
  // A burst of 10, then one a second.
  EXPECT_LE(lines, 10u + static_cast<size_t>(elapsed) + 2) << "over " << elapsed << " s";
  EXPECT_LT(longest, 1024u);
  EXPECT_GE(count("\"suppressed\":").first, 1u);
}

}  // namespace
}  // namespace varnok::http
