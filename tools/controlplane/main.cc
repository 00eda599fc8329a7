// varnok-controlplane: a local control plane for trying the agent.
//
//   varnok-controlplane --tls-dir DIR [--listen HOST:PORT] [--data-dir DIR]
//                       [--chunk-size BYTES] [--no-session-check] [--gzip]
//
// Generates a throw-away CA and server certificate into the TLS directory
// (point the agent's CaFile at DIR/ca.pem), serves the data directory and,
// whenever a push stream opens, announces the highest manifest version found
// in DIR/manifests. SIGHUP re-reads that directory and announces the highest
// version to every open stream. SIGINT/SIGTERM stop the server.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "controlplane/controlplane.h"

namespace {

using varnok::controlplane::ControlPlane;
using varnok::controlplane::Options;

void Usage() {
  std::fprintf(stderr,
               "usage: varnok-controlplane --tls-dir DIR [--listen HOST:PORT] [--data-dir DIR]\n"
               "                           [--chunk-size BYTES] [--no-session-check] [--gzip]\n");
}

// Highest <n> of DIR/manifests/<n>.json, 0 when none.
uint64_t LatestVersion(const std::string& data_dir) {
  uint64_t latest = 0;
  if (data_dir.empty()) return 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data_dir + "/manifests", ec)) {
    if (e.path().extension() != ".json") continue;
    const std::string stem = e.path().stem().string();
    if (stem.empty() || stem.find_first_not_of("0123456789") != std::string::npos) continue;
    latest = std::max<uint64_t>(latest, std::strtoull(stem.c_str(), nullptr, 10));
  }
  return latest;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  opts.port = 7443;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--tls-dir") {
      opts.tls_dir = value();
    } else if (a == "--data-dir") {
      opts.data_dir = value();
    } else if (a == "--listen") {
      std::string l = value();
      auto colon = l.rfind(':');
      if (colon == std::string::npos) {
        Usage();
        return 2;
      }
      opts.host = l.substr(0, colon);
      opts.port = std::atoi(l.c_str() + colon + 1);
    } else if (a == "--chunk-size") {
      opts.chunk_size = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--no-session-check") {
      opts.require_session = false;
    } else if (a == "--gzip") {
      opts.gzip_responses = true;
    } else {
      Usage();
      return 2;
    }
  }
  if (opts.tls_dir.empty()) {
    Usage();
    return 2;
  }

  // Signals are taken synchronously by this thread; block them before any
  // other thread starts so none of them receives one.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto cp = ControlPlane::Start(opts);
  if (!cp) {
    std::fprintf(stderr, "%s\n", cp.error().message().c_str());
    return 1;
  }
  ControlPlane& server = **cp;
  std::printf("listening on %s (CA: %s)\n", server.target().c_str(), server.ca_file().c_str());
  std::fflush(stdout);

  // Announce the latest version to each newly opened push stream.
  std::atomic<bool> stop{false};
  std::thread announcer([&] {
    size_t known = 0;
    while (!stop.load()) {
      size_t now = server.PushStreams();
      if (now > known) {
        if (uint64_t v = LatestVersion(opts.data_dir); v > 0) server.Push(varnok::controlplane::kPushVersion, v);
      }
      known = now;
      // Wakes when a stream opens or after a second at the latest.
      server.AwaitPushStreams(known + 1, std::chrono::seconds(1));
    }
  });

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      uint64_t v = LatestVersion(opts.data_dir);
      std::printf("announcing version %llu\n", static_cast<unsigned long long>(v));
      std::fflush(stdout);
      if (v > 0) server.Push(varnok::controlplane::kPushVersion, v);
      continue;
    }
    break;
  }
  stop = true;
  server.Shutdown();
  announcer.join();
  return 0;
}
