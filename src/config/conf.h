// The agent's configuration record.
//
// `Config` holds seventeen sections named, like their keys, as in the
// configuration file (`Endpoint`/`ConnectRetrySec`). A default-constructed
// `Config` carries every built-in default. Durations are whole seconds.
// Integers are the platform's signed machine integer (`long`: 32 bits on
// armhf).
//
// The process-wide record: `InitConfig` stores the defaults and
// `LoadConfigFile` overlays the values of an optional file, both on the
// start-up path before any other thread starts; afterwards every thread reads
// `Get()` without a lock. `Mutable()` is for the start-up path only (the
// --pid-file override). Components take a `const Config&` or the sections
// they need, so tests build their own values.
//
// The file is in git-config syntax (see gitconfig.h). Section and key names
// match without regard to case, after a hyphen read from the file is taken as
// an underscore. Unknown sections and keys, and sections with a subsection
// name, are ignored silently.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace varnok::config {

// Control-plane endpoint and the session client's timing.
struct EndpointConfig {
  std::string Address = "tamrik.varnok.example";
  std::string Port = "443";
  long ConnectRetrySec = 10;
  long ConnectTimeoutSec = 60;
  long ChallengeRetrySec = 10;
  long GrpcCallTimeoutSec = 300;
  long PerChunkTimeoutSec = 120;
  bool EnableGzipCompression = true;
  // HTTP CONNECT proxy, "http://[user:password@]host[:port]"; empty: the
  // proxy environment variables (grpc_proxy, https_proxy, http_proxy).
  std::string Proxy;
  // Limit of one whole download or document stream (the per-chunk limit
  // ends a stalled one; this one a stream that trickles for ever).
  long StreamTimeoutSec = 10800;
  // Cap of the growing wait between failed connection attempts.
  long ConnectRetryMaxSec = 120;
  // Spread the reconnection waits (the first one after a lost session drawn
  // from [0, ConnectRetrySec], then growing to ConnectRetryMaxSec while
  // attempts fail). false: a fixed ConnectRetrySec every time.
  bool ConnectRetryJitter = true;
  // HTTP/2 keepalive: a ping after this long, and the connection is given up
  // when its answer takes longer than KeepaliveTimeoutSec. Stock gRPC
  // servers refuse pings more often than every 5 minutes.
  long KeepaliveSec = 360;
  long KeepaliveTimeoutSec = 20;
  // Least severity of the gRPC runtime's own log lines that reach the
  // agent's log: "debug", "info" or "error".
  std::string RuntimeLogLevel = "error";
  friend bool operator==(const EndpointConfig&, const EndpointConfig&) = default;
};

// Accepted for compatibility; holds no keys.
struct WorkersConfig {
  friend bool operator==(const WorkersConfig&, const WorkersConfig&) = default;
};

// The node's identity key files and the control plane's trust anchors.
struct TLSConfig {
  std::string PublicKeyFile = "/etc/kelvo/client.pub";
  std::string PrivateKeyFile = "/etc/kelvo/client.key";
  // Empty: the system trust store.
  std::string CaFile;
  friend bool operator==(const TLSConfig&, const TLSConfig&) = default;
};

// The drift watcher.
struct WatcherConfig {
  long NumOfWorkers = 5;
  long PeriodSec = 60;
  friend bool operator==(const WatcherConfig&, const WatcherConfig&) = default;
};

struct TokenConfig {
  std::string File = "/etc/kelvo/token";
  long Size = 0;  // stored, read by nothing
  long CheckIntervalSec = 30;
  friend bool operator==(const TokenConfig&, const TokenConfig&) = default;
};

struct HashIDConfig {
  std::string File = "/var/lib/kelvo/hashid";
  friend bool operator==(const HashIDConfig&, const HashIDConfig&) = default;
};

// State files of the artifact manager.
struct StageConfig {
  std::string DirPath = "/var/lib/kelvo/";
  std::string ChangesetRemovePath = "/var/lib/kelvo/changeset_rm_path";
  std::string ChangesetAddPath = "/var/lib/kelvo/changeset_add_path";
  std::string ArtifactList = "/var/lib/kelvo/artifact_list";
  std::string StartupFlagPath = "/var/lib/kelvo/startup_flag";
  friend bool operator==(const StageConfig&, const StageConfig&) = default;
};

struct ServicesConfig {
  std::string LogFile = "/var/log/kelvo/edge-services.log";
  bool CommitLogEnabled = false;
  long BackoffTime = 180;
  // The largest documents an update receives, in bytes: a full manifest, a
  // commit log, and the reply to the sync feedback. A larger one is refused
  // as soon as the bound is passed. The defaults leave room on a 32-bit node.
  long MaxManifestBytes = 64L * 1024 * 1024;
  long MaxCommitLogBytes = 64L * 1024 * 1024;
  long MaxReplyBytes = 1024L * 1024;
  friend bool operator==(const ServicesConfig&, const ServicesConfig&) = default;
};

struct DaemonConfig {
  std::string PIDFile = "/var/run/varnok.pid";
  friend bool operator==(const DaemonConfig&, const DaemonConfig&) = default;
};

struct EdgeNodeConfig {
  std::string DefaultEnrollName = "New Edge Node";
  friend bool operator==(const EdgeNodeConfig&, const EdgeNodeConfig&) = default;
};

struct ArtifactManagerConfig {
  long ExecutableTerminationTimeoutSec = 10;
  friend bool operator==(const ArtifactManagerConfig&, const ArtifactManagerConfig&) = default;
};

// The local trace relay.
struct TraceServerConfig {
  // Empty: every interface (IPv6 and IPv4).
  std::string Address;
  long Port = 9888;
  bool Enabled = false;
  long TraceTTL = 60;
  friend bool operator==(const TraceServerConfig&, const TraceServerConfig&) = default;
};

// The profiling endpoint runs only when Enabled and Port > 0.
struct PProfConfig {
  std::string Address = "0.0.0.0";
  long Port = 0;
  bool Enabled = false;
  friend bool operator==(const PProfConfig&, const PProfConfig&) = default;
};

// Location attributes carried by traces.
struct LocationConfig {
  std::string Region = "us-east-1";
  std::string Continent = "North America";
  std::string Country = "United States";
  std::string City = "Ashburn";
  friend bool operator==(const LocationConfig&, const LocationConfig&) = default;
};

// Download worker scaling. The two divisors must be positive for the
// foreground agent (`CheckAgentRanges`).
struct ScalingConfig {
  bool Enabled = true;
  long MinWorkers = 10;
  long MaxWorkers = 200;
  long MaxWorkersNormal = 30;
  long WorkersPerArtifact = 2000;
  long ExtremeThreshold = 100000;
  long SmallThreshold = 100;
  long NormalDivisor = 50;
  // The download rate limiter's pacing, in requests per second: the rate
  // a first download starts at, how many requests may go at once after a
  // pause (the bucket's size), and the highest rate that good results
  // raise it to. The limiter's floor (10 per second) is fixed.
  long RateLimitStart = 100;
  long RateLimitBurst = 50;
  long RateLimitMax = 1000;
  // Bytes of artifact content per second over all download workers
  // together; 0: no cap.
  long MaxDownloadBytesPerSec = 0;
  friend bool operator==(const ScalingConfig&, const ScalingConfig&) = default;
};

// The local metrics and status endpoint ("/metrics", "/status"); nothing
// listens unless Enabled. Port 0 lets the system choose (the log line
// names the port). ProgressSec: the least time between two progress lines
// of a running update.
struct MetricsConfig {
  bool Enabled = false;
  std::string Address = "127.0.0.1";
  long Port = 9889;
  long ProgressSec = 10;
  friend bool operator==(const MetricsConfig&, const MetricsConfig&) = default;
};

// When a downloaded version may be applied. DeferCommand (empty: always
// at once) is the operator's own command line, run through /bin/sh -c once
// a version is downloaded and verified: exit 0 applies now, anything else
// defers the apply, asked again every DeferRetrySec until MaxDeferSec has
// passed since the first ask. DeferTimeoutSec bounds each run (a command
// that runs longer is killed and counts as a no).
struct UpdateConfig {
  std::string DeferCommand;
  long DeferRetrySec = 60;
  long MaxDeferSec = 3600;
  long DeferTimeoutSec = 60;
  friend bool operator==(const UpdateConfig&, const UpdateConfig&) = default;
};

struct Config {
  EndpointConfig Endpoint;
  WorkersConfig Workers;
  TLSConfig TLS;
  WatcherConfig Watcher;
  TokenConfig Token;
  HashIDConfig HashID;
  StageConfig Stage;
  ServicesConfig Services;
  DaemonConfig Daemon;
  EdgeNodeConfig EdgeNode;
  ArtifactManagerConfig ArtifactManager;
  TraceServerConfig TraceServer;
  PProfConfig PProf;
  LocationConfig Location;
  ScalingConfig Scaling;
  MetricsConfig Metrics;
  UpdateConfig Update;
  friend bool operator==(const Config&, const Config&) = default;
};

// The process-wide record (defaults until `InitConfig`/`LoadConfigFile`).
const Config& Get();
// Write access for the start-up path only.
Config& Mutable();

// Stores every default into the process-wide record.
void InitConfig();

// Overlays the values of the file at `path` onto `cfg`. An empty path does
// nothing. Fails when the file cannot be read ("open <path>: <reason>"), is
// not a regular file ("read <path>: not a regular file") or is larger than
// 1 MiB ("read <path>: larger than 1048576 bytes"), on a
// syntax error ("<path>:<line>:<col>: expected ..."), or when a value does
// not convert to its key's type ("<path>:<line>: invalid value ... for key
// "<Key>" in section "<Section>": ..."). Values stored before the failure
// stay in `cfg`.
base::Error LoadConfigFile(std::string_view path, Config& cfg);
// The same on the process-wide record.
base::Error LoadConfigFile(std::string_view path);

// Checks every integer key of `cfg` against the range that makes sense for
// the component that reads it (at least a second for waits, at most a day
// or a week, at least one download worker, ports up to 65535, positive
// divisors; the table is in conf.cc), so that every duration converts to a
// clock's duration without overflow. Only the foreground agent needs this:
// no operator command reads an integer key, and they keep working with a
// file that only the agent cannot use. Returns the first key out of range: "invalid value 0 for
// key "MinWorkers" in section "Scaling": must be between 1 and 1000".
// `Endpoint`/`Proxy`, when set, must be a proxy URL the connection can use
// (the message never repeats the value: it may hold a password).
base::Error CheckAgentRanges(const Config& cfg);

}  // namespace varnok::config
