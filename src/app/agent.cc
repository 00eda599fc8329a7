#include "app/agent.h"

#include <algorithm>

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <unordered_set>

#include "app/manifest_artifacts.h"
#include "app/residency.h"
#include "artifactmanager/artifactmanager.h"
#include "auth/provider.h"
#include "base/file.h"
#include "base/log.h"
#include "base/task.h"
#include "clientfsm/client_conn.h"
#include "clientfsm/clientfsm.h"
#include "clientfsm/provider_auth.h"
#include "config/conf.h"
#include "download/grpc_conn.h"
#include "facter/facts.h"
#include "grpcclient/client.h"
#include "http/endpoints.h"
#include "http/metrics_server.h"
#include "http/traceproxy.h"
#include "manifest/coordinator.h"
#include "manifest/fsm_manifest.h"
#include "manifest/grpc_conn.h"
#include "metrics/agent_metrics.h"
#include "metrics/status_file.h"
#include "osutil/process.h"
#include "pidfile/pidfile.h"
#include "ps/ps.h"
#include "tracer/tracer.h"

namespace varnok::app {

// The name the PID file guard looks for at the end of a running program's path.
constexpr std::string_view kProcessName = "varnok";

base::Result<std::string> OsHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return base::Err(base::Error::FromErrno(errno));
  return std::string(buf);
}

std::string ResolveEnrollName(const std::function<base::Result<std::string>()>& hostname,
                              const std::string& default_name, const std::string& set_name) {
  std::string name;
  if (auto host = hostname()) {
    name = *host;
  } else {
    log::Warn().Err(host.error()).Msg("Unable to get Hostname from os");
    name = default_name;
  }
  if (!set_name.empty()) name = set_name;
  return name;
}

GroupNames SplitGroupNames(std::string_view joined) {
  GroupNames out;
  if (joined.empty()) return out;
  std::unordered_set<std::string_view> seen;
  size_t pos = 0;
  for (;;) {
    size_t comma = joined.find(',', pos);
    std::string_view piece = joined.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (seen.insert(piece).second) {
      out.names.emplace_back(piece);
    } else {
      out.repeated = true;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

namespace {

// The agent's components, declared in construction order so that they are
// destroyed in the reverse order.
struct Components {
  // First built, last gone: every component below reports to it.
  std::unique_ptr<metrics::AgentMetrics> metrics;
  // The status document's copy for `varnok status`; it reads the
  // components below, so it stops first.
  std::unique_ptr<metrics::StatusFile> statusFile;
  std::unique_ptr<grpcclient::Client> client;
  std::shared_ptr<artifactmanager::ArtifactManager> artifacts;
  std::unique_ptr<http::ServerTask> traceRelay;  // shut down by the relay's shutdown step
  std::unique_ptr<http::ServerTask> pprof;       // shut down by the endpoint's shutdown step
  std::unique_ptr<http::ServerTask> metricsServer;  // shut down by the endpoint's shutdown step
  std::unique_ptr<auth::Provider> credentials;
  std::unique_ptr<manifest::Manifest> coordinator;
  std::unique_ptr<clientfsm::ProviderAuth> fsmAuth;
  std::unique_ptr<clientfsm::ClientConn> fsmConn;
  std::unique_ptr<manifest::FsmManifest> fsmManifest;
  std::unique_ptr<clientfsm::StateMachine> stateMachine;
  // The agent's own one-off chores (the start-up trim).
  std::unique_ptr<base::TaskGroup> chores;

  ~Components() {
    if (statusFile) statusFile->Stop();
    chores.reset();
    // The state machine and the coordinator go first (their tasks have
    // ended with the agent's context); the artifact manager's download
    // components stop before the session client goes away. The metrics
    // endpoint goes first: its pages read the components.
    metricsServer.reset();
    stateMachine.reset();
    fsmManifest.reset();
    fsmConn.reset();
    fsmAuth.reset();
    coordinator.reset();
    credentials.reset();
    pprof.reset();
    traceRelay.reset();
    artifactmanager::Stop(artifacts.get());
    artifacts.reset();
    client.reset();
  }
};

grpcclient::Options clientOptions(const config::Config& cfg) {
  grpcclient::Options o;
  o.Address = cfg.Endpoint.Address;
  o.Port = cfg.Endpoint.Port;
  o.ConnectRetrySec = cfg.Endpoint.ConnectRetrySec;
  o.ConnectRetryMaxSec = cfg.Endpoint.ConnectRetryMaxSec;
  o.StreamTimeoutSec = cfg.Endpoint.StreamTimeoutSec;
  o.ConnectRetryJitter = cfg.Endpoint.ConnectRetryJitter;
  o.KeepaliveSec = cfg.Endpoint.KeepaliveSec;
  o.KeepaliveTimeoutSec = cfg.Endpoint.KeepaliveTimeoutSec;
  o.ConnectTimeoutSec = cfg.Endpoint.ConnectTimeoutSec;
  o.GrpcCallTimeoutSec = cfg.Endpoint.GrpcCallTimeoutSec;
  o.PerChunkTimeoutSec = cfg.Endpoint.PerChunkTimeoutSec;
  o.EnableGzipCompression = cfg.Endpoint.EnableGzipCompression;
  o.CaFile = cfg.TLS.CaFile;
  o.Proxy = cfg.Endpoint.Proxy;
  if (const long cap = cfg.Scaling.MaxDownloadBytesPerSec; cap > 0) {
    // What the control plane may send ahead of the agent's reads, per
    // stream (the cap admits only so many streams at once).
    o.ReceiveWindowBytes = artifactmanager::ReceiveWindowFor(cap);
  }
  return o;
}

// The download rate limiter with the pacing of the configuration.
artifactmanager::AdaptiveRateLimiterConfig rateLimiterConfig(const config::ScalingConfig& s) {
  artifactmanager::AdaptiveRateLimiterConfig r;
  r.BaseRate = static_cast<double>(s.RateLimitStart);
  r.BaseBurst = static_cast<int>(s.RateLimitBurst);
  r.MaxRate = static_cast<double>(s.RateLimitMax);
  return r;
}

// Every name the session state can take.
std::vector<std::string> sessionStateNames() {
  std::vector<std::string> names;
  for (int id = clientfsm::kConnect; id <= clientfsm::kDelete; ++id) names.emplace_back(clientfsm::StateName(id));
  return names;
}

// What the metrics page and the status document read from the components.
metrics::Sources metricsSources(const Components& c, std::string hashIDFile) {
  metrics::Sources s;
  manifest::Manifest* coordinator = c.coordinator.get();
  artifactmanager::ArtifactManager* am = c.artifacts.get();
  s.currentVersion = [coordinator] { return coordinator->currentVersion(); };
  s.hashID = [file = std::move(hashIDFile)] {
    base::Result<std::string> id = base::ReadFile(file, 4096);
    return id ? *id : std::string();
  };
  s.rateLimit = [am] { return am->rateLimiter().GetCurrentRate(); };
  if (const artifactmanager::ByteRateLimiter* cap = am->byteRate()) {
    s.byteRateCap = [cap] { return cap->rate(); };
  }
  s.breakerState = [am] { return static_cast<int64_t>(am->breaker().GetState()); };
  s.healthLevel = [am] { return static_cast<int64_t>(am->connectionHealth().GetHealthStatus()); };
  s.healthScore = [am] {
    artifactmanager::MetricsMap m = am->connectionHealth().GetMetrics();
    auto it = m.find("success_rate");
    const double* v = it == m.end() ? nullptr : std::get_if<double>(&it->second);
    return v ? *v : 0.0;
  };
  return s;
}

// HTTP servers get this long to finish their requests at shutdown.
constexpr base::Duration kHTTPShutdownLimit = base::Seconds(5);

// When start-up is over, and usually the first session's update too: the
// executable's pages touched so far go back to the kernel then.
constexpr base::Duration kTrimExecutableAfter = base::Seconds(60);

}  // namespace

int RunAgent(const base::ContextPtr& root, const Args& args, std::string_view program, ShutdownSteps& shutdown) {
  const StartCmd start = args.Start.value_or(StartCmd{});
  // The one set of dependencies the components get: the configuration,
  // complete before any of them starts, the clock and the trace manager.
  const config::Config& cfg = config::Get();

  // The PID file guard comes first: of agents started together exactly one
  // gets past it, before any of them binds a port or touches the stage, and
  // it holds the file's lock for as long as the process lives. --pid-file
  // overrides the configuration here: the configuration itself is not
  // written once threads run.
  const std::string pid_file = args.PIDFile.empty() ? cfg.Daemon.PIDFile : args.PIDFile;
  auto taken = pidfile::takePidFile(pid_file, kProcessName, ps::Exe);
  if (!taken) {
    log::Error().Err(taken.error()).Msgf(
        "An error has occurred when trying to start Varnok agent! Verify if another instance of agent is running, "
        "if it's not, try to remove PID file: {}",
        pid_file);
    return 1;
  }
  std::shared_ptr<pidfile::PidFile> pidFile = std::move(*taken);

  base::Clock& clock = base::RealClock();
  tracer::TraceManager& traces = tracer::GlobalTraceManager();
  // Every wait and period runs on the clock's timer thread: start it now,
  // while a refusal can still end the start-up with a message.
  if (base::Error err = base::StartRealClock()) {
    log::Error().Err(err).Msg("cannot start the agent");
    pidFile->Remove();
    return 1;
  }

  // Who this node is.
  const std::string enroll_name = ResolveEnrollName(OsHostname, cfg.EdgeNode.DefaultEnrollName, start.EnrollName);
  log::Info().Msgf("Kelvo Orchestrator ({}) started as {}", program, enroll_name);
  log::Info().Msg("Initializing");

  const GroupNames groups = SplitGroupNames(start.GroupNames);
  if (groups.repeated) {
    log::Info().Msg(
        "Each group name should only be used once. Repeated group names are removed as they are considered the "
        "same.");
  }

  // Everything the components start runs under `agentCtx`, a child of the
  // root. The first step arranged here runs after every later one (PID
  // file, profiling endpoint, trace relay): it ends the agent's context and
  // then takes the components down, last built first. The caller's step,
  // arranged before this one, then stops signal delivery and cancels the
  // root, so a second signal during a slow teardown still ends the process
  // at once.
  auto [agentCtx, cancelAgent] = base::WithCancel(root);
  auto c = std::make_shared<Components>();
  shutdown.Arrange([c, cancel = cancelAgent]() mutable {
    cancel();
    c.reset();
  });

  // 0. The operator's view: metrics, status and the progress lines of
  //    long updates, reported to by the components below.
  c->metrics = std::make_unique<metrics::AgentMetrics>(clock, base::Seconds(cfg.Metrics.ProgressSec),
                                                       sessionStateNames());

  // 1. The session client, not connected yet. Its authentication and trace
  //    calls end with the agent's context.
  grpcclient::Options connection = clientOptions(cfg);
  connection.OnConnectRetry = [m = c->metrics.get()](long seconds) { m->SessionRetry("connect", seconds); };
  c->client = std::make_unique<grpcclient::Client>(std::move(connection), clock, agentCtx);

  // 2. The artifact manager, downloading through the session client; it
  //    owns the download components and the trace-ID cache.
  c->artifacts = artifactmanager::New(std::shared_ptr<artifactmanager::Conn>(artifactmanager::NewGrpcConn(*c->client)),
                                      cfg.Stage.DirPath, cfg.Services.LogFile, base::Seconds(cfg.Watcher.PeriodSec),
                                      cfg.Watcher.NumOfWorkers,
                                      artifactmanager::Deps{.clock = &clock,
                                                            .config = &cfg,
                                                            .rateLimiter = rateLimiterConfig(cfg.Scaling),
                                                            .recorder = c->metrics.get(),
                                                            .driftRecorder = c->metrics.get(),
                                                            .traces = &traces,
                                                            .processRunner = &osutil::DefaultProcessRunner()});
  // The rate limiter's, the health monitor's and the trace cache's tasks;
  // what cannot start now is tried again before every download.
  if (base::Error err = c->artifacts->Start()) {
    log::Warn().Err(err).Msg("download components not started, trying again at the next update");
  }
  auto manifestConn = std::make_shared<manifest::ClientConn>(*c->client);
  // The apply reports its traces on the control-plane connection.
  c->artifacts->SetTraceSender(manifestConn->TraceSender());

  // 3. The trace relay (the session client, the artifact manager's trace
  //    cache), served in a task of its own.
  c->traceRelay = http::StartTraceServer(
      http::NewTraceServer(manifestConn->TraceSender(), http::CacheOf(c->artifacts->GetTraceCache()), cfg, clock),
      clock);
  shutdown.Arrange([c] { c->traceRelay->Shutdown(kHTTPShutdownLimit); });

  // 4. The profiling endpoint, when enabled on a port.
  if (cfg.PProf.Enabled && cfg.PProf.Port > 0) {
    c->pprof = http::StartPprofServer(cfg.PProf.Address, cfg.PProf.Port, clock);
    shutdown.Arrange([c] { c->pprof->Shutdown(kHTTPShutdownLimit); });
  }

  // 5. The credentials provider.
  c->credentials = std::make_unique<auth::Provider>(auth::ProviderSettings{
      .PrivateKeyFile = cfg.TLS.PrivateKeyFile,
      .PublicKeyFile = cfg.TLS.PublicKeyFile,
      .HashIDFile = cfg.HashID.File,
      .EnrollName = enroll_name,
      .GroupNames = groups.names,
      .TokenFile = cfg.Token.File,
  });

  // 6. The update coordinator, with its push queue (capacity 0), its
  //    in-progress marker (0) and its progress queue (capacity 100).
  c->coordinator = std::make_unique<manifest::Manifest>(
      manifestConn, std::make_shared<ManifestArtifacts>(c->artifacts),
      manifest::ManifestDeps{.clock = &clock,
                             .config = &cfg,
                             .traces = &traces,
                             .recorder = c->metrics.get(),
                             .lifetime = agentCtx,
                             .runner = &osutil::DefaultProcessRunner(),
                             .planFile = metrics::PlanFilePath(cfg.Stage.DirPath)});
  c->metrics->SetSources(metricsSources(*c, cfg.HashID.File));

  // The metrics endpoint, when enabled: "/metrics" and "/status".
  if (cfg.Metrics.Enabled) {
    auto server = std::make_shared<http::MetricsServer>(cfg.Metrics.Address, cfg.Metrics.Port, *c->metrics, clock);
    c->metricsServer = std::make_unique<http::ServerTask>(
        server, [server] { return server->Start(); },
        [server](const base::ContextPtr& ctx) { return server->Stop(ctx); }, "metrics server failed",
        "Failed to stop metrics server", clock);
    shutdown.Arrange([c] { c->metricsServer->Shutdown(kHTTPShutdownLimit); });
  }

  // 7. The host facts, carried under "facts" by the state machine's context.
  facter::Facts facts = facter::CollectFacts(
      kBuildVersion, facter::FactsConfig{.ChangesetRemovePath = cfg.Stage.ChangesetRemovePath,
                                         .ChangesetAddPath = cfg.Stage.ChangesetAddPath});
  const base::ContextPtr factsCtx = facter::WithFacts(agentCtx, std::move(facts));

  // 8. The client state machine.
  c->fsmAuth = std::make_unique<clientfsm::ProviderAuth>(*c->credentials);
  c->fsmConn = std::make_unique<clientfsm::ClientConn>(*c->client);
  c->fsmManifest = std::make_unique<manifest::FsmManifest>(*c->coordinator);
  c->stateMachine = std::make_unique<clientfsm::StateMachine>(
      *c->fsmAuth, *c->fsmConn, *c->fsmManifest,
      clientfsm::StateMachineSettings{
          .ChallengeRetryIntervalSeconds = cfg.Endpoint.ChallengeRetrySec,
          .DisconnectRetryIntervalSeconds = cfg.Endpoint.ConnectRetrySec,
          .DisconnectRetryMaxSeconds = cfg.Endpoint.ConnectRetryMaxSec,
          .DisconnectJitter = cfg.Endpoint.ConnectRetryJitter,
          .FetchTokenRetryIntervalSeconds = cfg.Token.CheckIntervalSec,
          .TokenFile = cfg.Token.File,
          .PrivateKeyFile = cfg.TLS.PrivateKeyFile,
          .PublicKeyFile = cfg.TLS.PublicKeyFile,
          .HashIDFile = cfg.HashID.File,
          .EndpointAddress = cfg.Endpoint.Address,
          .Recorder = c->metrics.get(),
      },
      clock);

  // The PID file goes first at shutdown, its lock with it.
  shutdown.Arrange([pidFile] { pidFile->Remove(); });

  // The status file, once this process is the node's one agent: a second
  // instance refused above must not overwrite the first one's.
  c->statusFile = std::make_unique<metrics::StatusFile>(metrics::StatusFilePath(cfg.Stage.DirPath),
                                                        [m = c->metrics.get()] { return m->StatusDocument(); }, clock);
  c->metrics->SetChangeListener([f = c->statusFile.get()] { f->Changed(); });
  if (base::Error err = c->statusFile->Start()) {
    log::Debug().Err(err).Msg("the status file is written at shutdown only");
  }

  // Once, on a task of its own (residency.h); without a thread for it the
  // agent runs on, only with more resident memory.
  c->chores = std::make_unique<base::TaskGroup>(agentCtx);
  if (base::Error err = StartExecutableTrim(*c->chores, clock, kTrimExecutableAfter, [] { TrimExecutablePages(); })) {
    log::Debug().Err(err).Msg("the executable's start-up pages stay resident");
  }

  // The state machine runs here, on the main thread, until the node is
  // deleted, key generation fails or the root context ends.
  c->stateMachine->Run(factsCtx);

  log::Info().Msg("done");
  return 0;
}

}  // namespace varnok::app
