// varnok-controlplane: a local control plane for trying the agent.
//
//   varnok-controlplane --tls-dir DIR [--listen HOST:PORT] [--data-dir DIR]
//                       [--state-dir DIR [--install-root DIR] [--no-trace-context]]
//                       [--chunk-size BYTES] [--no-session-check] [--gzip]
//                       [--push-raw HEX]... [--hold-traces] [--stall METHOD]...
//                       [--keep-tls] [--chunk-pause MS] [--cut-after BYTES]
//                       [--min-ping-interval SEC] [--relay PORT] [--forget-nodes]
//                       [--short-content ID]...
//                       [--log-sent-bytes]
//
// Generates a throw-away CA and server certificate into the TLS directory
// (point the agent's CaFile at DIR/ca.pem) and serves the desired state of
// the state directory (a directory per version, see desired_state.h;
// ${ROOT} in its paths becomes the install root) and the ready-made
// documents of the data directory. Whenever a push stream opens it announces
// the latest version. A new version directory is noticed within a second:
// the state is read again and the new version announced to every open
// stream. SIGHUP does the same at once (and re-reads DIR/manifests of the
// data directory). SIGINT/SIGTERM stop the server.
//
// Faults for trying the agent by hand: `--push-raw HEX` (repeatable) sends
// the n-th push stream opened the n-th given message as raw bytes before
// anything else (e.g. 7affffff0f, a length that runs past the end);
// `--hold-traces` never ends SendTrace replies; `--stall METHOD`
// (repeatable, e.g. EdgeNodeSolveChallenge) never answers that method;
// `--chunk-pause MS` sleeps before every chunk after the first of every
// chunk stream (past the agent's PerChunkTimeoutSec, a stalled stream);
// `--cut-after BYTES` ends every chunk stream with UNAVAILABLE after that
// many bytes; `--short-content ID` (repeatable) ends the first content
// stream of artifact ID with status OK after half of its bytes; SIGUSR1
// closes every open push stream (the agent reconnects).
// `--keep-tls` keeps the CA and certificate already in the TLS directory,
// so that a control plane stopped and started again is still trusted by the
// agents of the first run; without it every start makes a new CA (a
// control plane restarted with a new authority: copy the new DIR/ca.pem
// over the agent's CaFile). `--min-ping-interval SEC` accepts keepalive
// pings without data that often (stock servers: 300, and GOAWAY
// "too_many_pings" after two early ones). `--relay PORT` also listens on
// PORT and relays every connection to the server; SIGUSR2 freezes the
// relayed connections open at that moment (nothing passes, nothing is
// closed: a dead path), later ones are relayed as usual. `--forget-nodes`
// refuses challenges (NOT_FOUND) for nodes not enrolled since the start: a
// control plane that lost its store; the agents enrol again.
// `--log-sent-bytes` prints, each second artifact bytes went out, how
// many (counted as the transport takes each chunk) and the most within
// any 10 seconds so far.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "controlplane/controlplane.h"
#include "controlplane/desired_state.h"
#include "controlplane/relay.h"

namespace {

using varnok::controlplane::ControlPlane;
using varnok::controlplane::Options;

void Usage() {
  std::fprintf(stderr,
               "usage: varnok-controlplane --tls-dir DIR [--listen HOST:PORT] [--data-dir DIR]\n"
               "                           [--state-dir DIR [--install-root DIR] [--no-trace-context]]\n"
               "                           [--chunk-size BYTES] [--no-session-check] [--gzip]\n"
               "                           [--push-raw HEX]... [--hold-traces] [--stall METHOD]...\n"
               "                           [--keep-tls] [--chunk-pause MS] [--cut-after BYTES]\n"
               "                           [--min-ping-interval SEC] [--relay PORT] [--forget-nodes]\n"
               "                           [--short-content ID]...\n"
               "                           [--log-sent-bytes]\n");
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

// The bytes that `hex` spells (two digits a byte), or nothing when it is not
// hexadecimal.
std::optional<std::string> FromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned byte = 0;
    for (char c : hex.substr(i, 2)) {
      int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                          : -1;
      if (v < 0) return std::nullopt;
      byte = byte * 16 + static_cast<unsigned>(v);
    }
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  opts.port = 7443;
  std::chrono::milliseconds chunkPause{0};
  size_t cutAfter = 0;
  bool logSent = false;
  int relayPort = 0;
  std::vector<uint64_t> shortContent;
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
    } else if (a == "--state-dir") {
      opts.state_dir = value();
    } else if (a == "--install-root") {
      opts.state_root = value();
    } else if (a == "--no-trace-context") {
      opts.state_trace_commit_log = false;
    } else if (a == "--chunk-size") {
      opts.chunk_size = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--no-session-check") {
      opts.require_session = false;
    } else if (a == "--gzip") {
      opts.gzip_responses = true;
    } else if (a == "--push-raw") {
      auto bytes = FromHex(value());
      if (!bytes) {
        Usage();
        return 2;
      }
      opts.push_raw_first.push_back(*bytes);
    } else if (a == "--hold-traces") {
      opts.hold_traces = true;
    } else if (a == "--stall") {
      opts.stall.push_back(value());
    } else if (a == "--keep-tls") {
      opts.keep_tls = true;
    } else if (a == "--chunk-pause") {
      chunkPause = std::chrono::milliseconds(std::strtoll(value().c_str(), nullptr, 10));
    } else if (a == "--cut-after") {
      cutAfter = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--log-sent-bytes") {
      logSent = true;
    } else if (a == "--min-ping-interval") {
      opts.min_ping_interval_ms = static_cast<int>(std::strtol(value().c_str(), nullptr, 10) * 1000);
    } else if (a == "--forget-nodes") {
      opts.known_nodes_only = true;
    } else if (a == "--relay") {
      relayPort = static_cast<int>(std::strtol(value().c_str(), nullptr, 10));
    } else if (a == "--short-content") {
      shortContent.push_back(std::strtoull(value().c_str(), nullptr, 10));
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
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto cp = ControlPlane::Start(opts);
  if (!cp) {
    std::fprintf(stderr, "%s\n", cp.error().message().c_str());
    return 1;
  }
  ControlPlane& server = **cp;
  server.SetChunkPause(chunkPause);
  server.SetCutAfterBytes(cutAfter);
  for (uint64_t id : shortContent) server.ShortenContent(id, 1);
  std::printf("listening on %s (CA: %s)\n", server.target().c_str(), server.ca_file().c_str());
  std::unique_ptr<varnok::controlplane::Relay> relay;
  if (relayPort > 0) {
    auto r = varnok::controlplane::Relay::Start(server.port(), relayPort);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
    relay = std::move(*r);
    std::printf("relaying 127.0.0.1:%d to the server (SIGUSR2 freezes)\n", relay->port());
  }
  std::fflush(stdout);

  // The version to announce: the desired state's latest, or the data
  // directory's highest manifest.
  auto latest = [&] { return std::max(server.StateVersion(), LatestVersion(opts.data_dir)); };
  auto announce = [&](uint64_t v) {
    std::printf("announcing version %llu\n", static_cast<unsigned long long>(v));
    std::fflush(stdout);
    if (v > 0) server.Push(varnok::controlplane::kPushVersion, v);
  };
  // Reads the desired state again; false (after saying why) when it is broken.
  auto reload = [&] {
    if (opts.state_dir.empty()) return true;
    auto v = server.LoadState();
    if (!v) {
      std::fprintf(stderr, "%s\n", v.error().message().c_str());
      return false;
    }
    return true;
  };

  // Announce the latest version to each newly opened push stream, and a new
  // version directory to every open stream.
  std::atomic<bool> stop{false};
  // With --log-sent-bytes: each second in which artifact bytes went out,
  // one line on standard output with that second's bytes and the most
  // sent within any 10 seconds so far (what a byte-rate cap is held to).
  std::thread sentLogger([&] {
    size_t reported = 0;
    while (logSent && !stop.load()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      size_t total = 0;
      for (const auto& c : server.Sent()) {
        if (c.method == "EdgeNodeFetchArtifact" || c.method == "EdgeNodeFetchArtifactContent") total += c.bytes;
      }
      if (total == reported) continue;
      std::printf("sent %zu artifact bytes in the last second, %zu in all, at most %zu within 10 s\n",
                  total - reported, total, server.MostArtifactBytesWithin(std::chrono::seconds(10)));
      std::fflush(stdout);
      reported = total;
    }
  });
  std::thread announcer([&] {
    size_t known = 0;
    uint64_t seen = opts.state_dir.empty() ? 0 : varnok::controlplane::LatestStateVersion(opts.state_dir);
    while (!stop.load()) {
      size_t now = server.PushStreams();
      if (now > known) {
        if (uint64_t v = latest(); v > 0) server.Push(varnok::controlplane::kPushVersion, v);
      }
      known = now;
      if (!opts.state_dir.empty()) {
        uint64_t dirs = varnok::controlplane::LatestStateVersion(opts.state_dir);
        if (dirs != seen && reload()) {
          seen = dirs;
          announce(latest());
        }
      }
      // Wakes when a stream opens or after a second at the latest.
      server.AwaitPushStreams(known + 1, std::chrono::seconds(1));
    }
  });

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      if (reload()) announce(latest());
      continue;
    }
    if (sig == SIGUSR2 && relay) {
      std::printf("froze %zu relayed connections\n", relay->Freeze());
      std::fflush(stdout);
      continue;
    }
    if (sig == SIGUSR1) {
      std::printf("closing %zu push streams\n", server.PushStreams());
      std::fflush(stdout);
      server.ClosePushStreams();
      continue;
    }
    break;
  }
  stop = true;
  relay.reset();
  server.Shutdown();
  announcer.join();
  sentLogger.join();
  return 0;
}
