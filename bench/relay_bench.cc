// Trace relay throughput: the relay forwarding every accepted POST to the
// local control plane over the real session client (TLS on loopback).
//
//   BM_RelayWrk         wrk -t2 -c16 -d5s with a POST script (needs wrk);
//                       counters: requests/s, non-2xx responses, socket errors.
//   BM_RelayWrkSlowClients  the same wrk load with eight slow clients held
//                       open beside it for the whole run: four that connect
//                       and send nothing, four that send headers and then
//                       dribble a body one byte a second; counters as above
//                       plus wrk's mean and maximum latency.
//   BM_RelaySequential  one keep-alive connection, one request at a time:
//                       the latency of one relayed trace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/log.h"
#include "controlplane/controlplane.h"
#include "grpcclient/client.h"
#include "grpcclient/trace_sender.h"
#include "http/traceproxy.h"
#include "tracer/trace_cache.h"

namespace varnok {
namespace {

constexpr char kTraceID[] = "5f3c0a1b2c3d4e5f60718293a4b5c6d7";

// A control plane, a connected client and a serving relay.
struct Rig {
  Rig() {
    log::SetLevel(log::Level::kWarn);
    dir = (std::filesystem::temp_directory_path() / "varnok-relay-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    controlplane::Options o;
    o.tls_dir = dir + "/tls";
    cp = std::move(*controlplane::ControlPlane::Start(o));
    grpcclient::Options opts;
    opts.Address = "127.0.0.1";
    opts.Port = std::to_string(cp->port());
    opts.CaFile = cp->ca_file();
    client = std::make_unique<grpcclient::Client>(opts, base::RealClock());
    if (client->Connect(base::Background())) std::abort();
    cache.Set(kTraceID, "", base::Seconds(3600));
    config::Config cfg;
    cfg.TraceServer.Enabled = true;
    cfg.TraceServer.Port = 0;
    relay = http::NewTraceServer(std::make_shared<grpcclient::ClientTraceSender>(*client), http::CacheOf(cache), cfg, base::RealClock());
    serving = std::thread([this] {
      base::Error err = relay->Start();  // kErrServerClosed once stopped
      if (err && !base::Is(err, http::kErrServerClosed)) std::abort();
    });
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(10));
    relay->Ready().Recv(ctx);
    cancel();
  }
  ~Rig() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(5));
    if (relay->Stop(ctx)) std::abort();
    cancel();
    serving.join();
    relay.reset();
    client.reset();
    cp.reset();
    std::filesystem::remove_all(dir);
  }

  std::string dir;
  std::unique_ptr<controlplane::ControlPlane> cp;
  std::unique_ptr<grpcclient::Client> client;
  artifactmanager::TraceCache cache{base::RealClock()};
  std::unique_ptr<http::TraceServer> relay;
  std::thread serving;
};

const std::string kBody = std::string(R"({"traceId":")") + kTraceID +
                          R"(","name":"bench","message":"relayed by wrk","severity":"INFO"})";

// Eight slow clients on the relay's port until `Stop`: half connect and
// send nothing, half send headers and then one body byte a second. A client
// the server closed is opened again, so the pressure lasts the whole run.
class SlowClients {
 public:
  explicit SlowClients(int port) : port_(port) {
    thread_ = std::thread([this] { run(); });
  }
  ~SlowClients() { Stop(); }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  int reconnects() const { return reconnects_; }

 private:
  static constexpr int kClients = 8;
  struct Client {
    int fd = -1;
    bool dribbles = false;
  };

  void open(Client& c) {
    if (c.fd >= 0) {
      close(c.fd);
      ++reconnects_;
    }
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (c.dribbles) {
      std::string head = "POST /trace HTTP/1.1\r\nHost: slow\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(kBody.size()) + "\r\n\r\n";
      send(c.fd, head.data(), head.size(), MSG_NOSIGNAL);
    }
  }

  void run() {
    Client clients[kClients];
    for (int i = 0; i < kClients; ++i) {
      clients[i].dribbles = i % 2 == 1;
      open(clients[i]);
    }
    // Bounded by the benchmark: Stop ends it; one step a second.
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_; })) {
      for (Client& c : clients) {
        // A closed connection reads as end of file: open it again.
        pollfd p{c.fd, POLLIN, 0};
        char buf[256];
        if (poll(&p, 1, 0) > 0 && recv(c.fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
          open(c);
          continue;
        }
        if (c.dribbles) send(c.fd, "{", 1, MSG_NOSIGNAL);
      }
    }
    for (Client& c : clients) close(c.fd);
  }

  int port_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::atomic<int> reconnects_{0};
  std::thread thread_;
};

double millisOf(const std::string& value, const std::string& unit) {
  double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

void runWrk(benchmark::State& state, Rig& rig) {
  std::string script = rig.dir + "/post.lua";
  std::ofstream(script) << "wrk.method = \"POST\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\n"
                        << "wrk.body = '" << kBody << "'\n";
  std::string cmd = "wrk -t2 -c16 -d5s --timeout 5s -s " + script + " http://127.0.0.1:" +
                    std::to_string(rig.relay->Port()) + "/trace 2>&1";
  std::string out;
  for (auto _ : state) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
      state.SkipWithError("wrk did not start");
      return;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) {
      state.SkipWithError(("wrk failed: " + out).c_str());
      return;
    }
  }
  std::smatch m;
  double rps = 0, non2xx = 0, socketErrors = 0;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) rps = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) non2xx = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
    socketErrors = std::stod(m[1]) + std::stod(m[2]) + std::stod(m[3]) + std::stod(m[4]);
  }
  state.counters["requests_per_s"] = rps;
  state.counters["non_2xx"] = non2xx;
  state.counters["socket_errors"] = socketErrors;
  state.counters["traces_received"] = static_cast<double>(rig.cp->Traces().size());
  // "Latency   1.23ms  456.00us  12.34ms   90.00%": mean, deviation, max.
  if (std::regex_search(out, m, std::regex(R"(Latency\s+([0-9.]+)(us|ms|s)\s+[0-9.]+(?:us|ms|s)\s+([0-9.]+)(us|ms|s))"))) {
    state.counters["latency_mean_ms"] = millisOf(m[1], m[2]);
    state.counters["latency_max_ms"] = millisOf(m[3], m[4]);
  }
  std::fputs(out.c_str(), stderr);
}

void BM_RelayWrk(benchmark::State& state) {
  Rig rig;
  runWrk(state, rig);
}
BENCHMARK(BM_RelayWrk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RelayWrkSlowClients(benchmark::State& state) {
  Rig rig;
  SlowClients slow(rig.relay->Port());
  // Let the slow clients take their places before the load starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  runWrk(state, rig);
  slow.Stop();
  state.counters["slow_reconnects"] = slow.reconnects();
}
BENCHMARK(BM_RelayWrkSlowClients)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RelaySequential(benchmark::State& state) {
  Rig rig;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(rig.relay->Port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  std::string req = "POST /trace HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
  std::string in;
  for (auto _ : state) {
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    in.clear();
    while (in.find("Trace sent successfully!\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      char buf[1024];
      if (poll(&p, 1, 10000) <= 0) {
        state.SkipWithError("no response");
        close(fd);
        return;
      }
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        state.SkipWithError("connection closed");
        close(fd);
        return;
      }
      in.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RelaySequential)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace varnok
