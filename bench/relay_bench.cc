// Trace relay throughput: the relay forwarding every accepted POST to the
// local control plane over the real session client (TLS on loopback).
//
//   BM_RelayWrk         wrk -t2 -c16 -d5s with a POST script (needs wrk);
//                       counters: requests/s, non-2xx responses, socket errors.
//   BM_RelaySequential  one keep-alive connection, one request at a time:
//                       the latency of one relayed trace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <benchmark/benchmark.h>

#include "artifactmanager/trace_cache.h"
#include "base/log.h"
#include "controlplane/controlplane.h"
#include "grpcclient/client.h"
#include "http/client_sender.h"
#include "http/traceproxy.h"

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
    client = std::make_unique<grpcclient::Client>(opts);
    if (client->Connect(base::Background())) std::abort();
    cache.Set(kTraceID, "", base::Seconds(3600));
    config::Config cfg;
    cfg.TraceServer.Enabled = true;
    cfg.TraceServer.Port = 0;
    relay = http::NewTraceServer(std::make_shared<http::ClientTraceSender>(*client), http::CacheOf(cache), cfg);
    serving = std::thread([this] { relay->Start(); });
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(10));
    relay->Ready().Recv(ctx);
    cancel();
  }
  ~Rig() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(5));
    relay->Stop(ctx);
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

void BM_RelayWrk(benchmark::State& state) {
  Rig rig;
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
  std::fputs(out.c_str(), stderr);
}
BENCHMARK(BM_RelayWrk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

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
