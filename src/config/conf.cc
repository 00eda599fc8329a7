#include "config/conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "config/gitconfig.h"
#include "netcheck/proxy.h"

namespace varnok::config {

namespace {

using Target = std::variant<std::string*, long*, bool*>;

// An integer key's allowed range, checked for the foreground agent only.
struct Range {
  long min = LONG_MIN;
  long max = LONG_MAX;
};

struct Key {
  std::string_view name;
  Target target;
  Range range{};  // integer keys
};

// Waits and time limits in seconds: at least a second (0 would spin or
// fail every attempt at once), at most a day. A day of seconds converts to
// any clock's duration and deadline without overflow.
constexpr Range kWaitSec{1, 24 * 3600};
// Periods and lifetimes in seconds: at least a second, at most a week.
constexpr Range kPeriodSec{1, 7 * 24 * 3600};
// Counts of threads: each is a thread with a small stack, and the
// defaults are 5 to 200; a thousand is far beyond any useful setting on
// a 32-bit device.
constexpr Range kWorkers{1, 1000};
// TCP ports; 0 lets the relay's system choose. The profiling endpoint is
// off at 0 or below, so existing files that turn it off with a negative
// port keep working.
constexpr Range kPort{0, 65535};
// Document sizes in bytes: a few KiB at least, at most what a signed
// machine integer holds (2 GiB on a 32-bit node).
constexpr Range kDocumentBytes{4096, LONG_MAX};
constexpr Range kPProfPort{LONG_MIN, 65535};
// Artifact counts and divisors of them.
constexpr Range kCount{0, LONG_MAX};
constexpr Range kDivisor{1, LONG_MAX};
// Download requests per second (and the burst, in requests): at least
// one, at most a million, far beyond what one node can use.
constexpr Range kRate{1, 1'000'000};

// Download bytes per second: 0 (no cap) up to 1 GiB per second (what a
// 32-bit long holds with room).
constexpr Range kByteRate{0, 1024L * 1024 * 1024};

struct Section {
  std::string_view name;
  std::vector<Key> keys;
};

// The file's view of `c`: every section and key by its name, and each
// integer key's range for the foreground agent.
std::vector<Section> Sections(Config& c) {
  return {
      {"Endpoint",
       {{"Address", &c.Endpoint.Address},
        {"Port", &c.Endpoint.Port},
        {"ConnectRetrySec", &c.Endpoint.ConnectRetrySec, kWaitSec},
        {"ConnectTimeoutSec", &c.Endpoint.ConnectTimeoutSec, kWaitSec},
        {"ChallengeRetrySec", &c.Endpoint.ChallengeRetrySec, kWaitSec},
        {"GrpcCallTimeoutSec", &c.Endpoint.GrpcCallTimeoutSec, kWaitSec},
        {"PerChunkTimeoutSec", &c.Endpoint.PerChunkTimeoutSec, kWaitSec},
        {"EnableGzipCompression", &c.Endpoint.EnableGzipCompression},
        {"Proxy", &c.Endpoint.Proxy},
        {"StreamTimeoutSec", &c.Endpoint.StreamTimeoutSec, kWaitSec},
        {"ConnectRetryMaxSec", &c.Endpoint.ConnectRetryMaxSec, kWaitSec},
        {"ConnectRetryJitter", &c.Endpoint.ConnectRetryJitter},
        // Ten seconds at least: a ping more often is abuse to most servers.
        {"KeepaliveSec", &c.Endpoint.KeepaliveSec, {10, kWaitSec.max}},
        {"KeepaliveTimeoutSec", &c.Endpoint.KeepaliveTimeoutSec, kWaitSec},
        {"RuntimeLogLevel", &c.Endpoint.RuntimeLogLevel}}},
      {"Workers", {}},
      {"TLS",
       {{"PublicKeyFile", &c.TLS.PublicKeyFile},
        {"PrivateKeyFile", &c.TLS.PrivateKeyFile},
        {"CaFile", &c.TLS.CaFile}}},
      {"Watcher",
       // No workers is a watcher that checks nothing.
       {{"NumOfWorkers", &c.Watcher.NumOfWorkers, {0, kWorkers.max}},
        {"PeriodSec", &c.Watcher.PeriodSec, kPeriodSec}}},
      {"Token",
       {{"File", &c.Token.File},
        {"Size", &c.Token.Size},  // read by nothing: any value
        {"CheckIntervalSec", &c.Token.CheckIntervalSec, kWaitSec}}},
      {"HashID", {{"File", &c.HashID.File}}},
      {"Stage",
       {{"DirPath", &c.Stage.DirPath},
        {"ChangesetRemovePath", &c.Stage.ChangesetRemovePath},
        {"ChangesetAddPath", &c.Stage.ChangesetAddPath},
        {"ArtifactList", &c.Stage.ArtifactList},
        {"StartupFlagPath", &c.Stage.StartupFlagPath}}},
      {"Services",
       {{"LogFile", &c.Services.LogFile},
        {"CommitLogEnabled", &c.Services.CommitLogEnabled},
        // Any base will do: each sleep is capped at an hour.
        {"BackoffTime", &c.Services.BackoffTime, {0, LONG_MAX}},
        // A bound below a few KiB would refuse every real document.
        {"MaxManifestBytes", &c.Services.MaxManifestBytes, kDocumentBytes},
        {"MaxCommitLogBytes", &c.Services.MaxCommitLogBytes, kDocumentBytes},
        {"MaxReplyBytes", &c.Services.MaxReplyBytes, kDocumentBytes}}},
      {"Daemon", {{"PIDFile", &c.Daemon.PIDFile}}},
      {"EdgeNode", {{"DefaultEnrollName", &c.EdgeNode.DefaultEnrollName}}},
      {"ArtifactManager",
       // 0: the kill follows the termination signal at once.
       {{"ExecutableTerminationTimeoutSec", &c.ArtifactManager.ExecutableTerminationTimeoutSec,
         {0, kWaitSec.max}}}},
      {"TraceServer",
       {{"Address", &c.TraceServer.Address},
        {"Port", &c.TraceServer.Port, kPort},
        {"Enabled", &c.TraceServer.Enabled},
        {"TraceTTL", &c.TraceServer.TraceTTL, kPeriodSec}}},
      {"PProf",
       {{"Address", &c.PProf.Address}, {"Port", &c.PProf.Port, kPProfPort}, {"Enabled", &c.PProf.Enabled}}},
      {"Location",
       {{"Region", &c.Location.Region},
        {"Continent", &c.Location.Continent},
        {"Country", &c.Location.Country},
        {"City", &c.Location.City}}},
      {"Scaling",
       {{"Enabled", &c.Scaling.Enabled},
        {"MinWorkers", &c.Scaling.MinWorkers, kWorkers},
        {"MaxWorkers", &c.Scaling.MaxWorkers, kWorkers},
        {"MaxWorkersNormal", &c.Scaling.MaxWorkersNormal, kWorkers},
        {"WorkersPerArtifact", &c.Scaling.WorkersPerArtifact, kDivisor},
        {"ExtremeThreshold", &c.Scaling.ExtremeThreshold, kCount},
        {"SmallThreshold", &c.Scaling.SmallThreshold, kCount},
        {"NormalDivisor", &c.Scaling.NormalDivisor, kDivisor},
        {"RateLimitStart", &c.Scaling.RateLimitStart, kRate},
        {"RateLimitBurst", &c.Scaling.RateLimitBurst, kRate},
        {"RateLimitMax", &c.Scaling.RateLimitMax, kRate},
        // 0: no cap.
        {"MaxDownloadBytesPerSec", &c.Scaling.MaxDownloadBytesPerSec, kByteRate}}},
      {"Metrics",
       {{"Enabled", &c.Metrics.Enabled},
        {"Address", &c.Metrics.Address},
        {"Port", &c.Metrics.Port, kPort},
        {"ProgressSec", &c.Metrics.ProgressSec, kPeriodSec}}},
      {"Update",
       {{"DeferCommand", &c.Update.DeferCommand},
        {"DeferRetrySec", &c.Update.DeferRetrySec, kWaitSec},
        // 0: the command is asked once and a no is overruled at once.
        {"MaxDeferSec", &c.Update.MaxDeferSec, {0, kPeriodSec.max}},
        {"DeferTimeoutSec", &c.Update.DeferTimeoutSec, kWaitSec}}},
  };
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Whether a name read from the file names `canonical`: case is ignored and a
// hyphen counts as an underscore (so "connect-retry-sec" names nothing).
bool NameMatches(std::string_view written, std::string_view canonical) {
  std::string name(written);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return EqualFold(name, canonical);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal with an optional sign, or hexadecimal with a lower-case "0x"
// prefix and an optional minus sign. No octal: "010" is ten.
std::expected<long, std::string_view> ParseInt(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  bool negative = false;
  bool plus = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    plus = !negative;
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (!plus && s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::unexpected("not an integer");
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(LONG_MAX) + 1 : static_cast<unsigned long long>(LONG_MAX);
  unsigned long long magnitude = 0;
  for (char c : s) {
    int d = base == 16 ? HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (d < 0) return std::unexpected("not an integer");
    if (magnitude > (limit - static_cast<unsigned>(d)) / base) return std::unexpected("out of range");
    magnitude = magnitude * base + static_cast<unsigned>(d);
  }
  if (negative) return magnitude == limit ? LONG_MIN : -static_cast<long>(magnitude);
  return static_cast<long>(magnitude);
}

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"true", "yes", "on", "1"}) {
    if (EqualFold(s, t)) return true;
  }
  for (std::string_view t : {"false", "no", "off", "0"}) {
    if (EqualFold(s, t)) return false;
  }
  return std::nullopt;
}

base::Error Store(const Key& key, std::string_view section, const GitConfigEntry& entry,
                  std::string_view path) {
  auto invalid = [&](std::string_view reason) {
    return base::Errorf("{}:{}: invalid value {} for key \"{}\" in section \"{}\": {}", path, entry.line,
                        base::Quote(*entry.value), key.name, section, reason);
  };
  if (bool* const* b = std::get_if<bool*>(&key.target)) {
    if (!entry.value) {
      **b = true;
      return {};
    }
    std::optional<bool> v = ParseBool(*entry.value);
    if (!v) return invalid("not a boolean (true, yes, on, 1, false, no, off or 0)");
    **b = *v;
    return {};
  }
  if (!entry.value) {
    return base::Errorf("{}:{}: missing value for key \"{}\" in section \"{}\": expected '='", path,
                        entry.line, key.name, section);
  }
  if (std::string* const* text = std::get_if<std::string*>(&key.target)) {
    **text = *entry.value;
    return {};
  }
  std::expected<long, std::string_view> v = ParseInt(*entry.value);
  if (!v) return invalid(v.error());
  *std::get<long*>(key.target) = *v;
  return {};
}

// A configuration file is a few hundred bytes; anything past this bound is
// not one (a device such as /dev/zero, a log given by mistake), and reading
// it whole would only exhaust the node's memory.
constexpr size_t kMaxConfigFileSize = 1 << 20;

// Reads the file whole, refusing what is not a regular file (a FIFO would
// block the start for good, a device never ends) or larger than the bound.
// What the path names is looked at before the open, so that a device is
// never opened (opening some acts on them: a watchdog starts counting
// down); the opened file is looked at again, and the open does not wait
// for a writer at a FIFO that took the name in between.
base::Result<std::string> ReadFile(std::string_view name) {
  const std::string path(name);
  struct stat named {};
  if (::stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) {
    return base::Err(base::Errorf("read {}: not a regular file", path));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Err(base::Error::Path("open", path, errno));
  struct Closer {
    int fd;
    std::string_view path;
    ~Closer() {
      if (::close(fd) != 0) log::Warn().Err(base::Error::Path("close", std::string(path), errno)).Msg("failed to close file");
    }
  } closer{fd, path};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Err(base::Error::Path("stat", path, errno));
  // A directory gives the system's own read error, as a read would.
  if (S_ISDIR(st.st_mode)) return base::Err(base::Error::Path("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return base::Err(base::Errorf("read {}: not a regular file", path));
  auto tooLarge = [&path] { return base::Errorf("read {}: larger than {} bytes", path, kMaxConfigFileSize); };
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigFileSize) return base::Err(tooLarge());
  // Bounded even when the file grows while it is read.
  base::Result<std::string> text = base::ReadFd(fd, path, kMaxConfigFileSize);
  if (text && text->size() > kMaxConfigFileSize) return base::Err(tooLarge());
  return text;
}

}  // namespace

Config& Mutable() {
  static Config config;
  return config;
}

const Config& Get() { return Mutable(); }

void InitConfig() { Mutable() = Config{}; }

base::Error LoadConfigFile(std::string_view path, Config& cfg) {
  if (path.empty()) return {};
  base::Result<std::string> text = ReadFile(path);
  if (!text) return text.error();
  std::vector<Section> sections = Sections(cfg);
  return ParseGitConfig(*text, path, [&](const GitConfigEntry& entry) -> base::Error {
    // No section has subsections: their variables are ignored.
    if (entry.has_subsection) return {};
    for (const Section& section : sections) {
      if (!NameMatches(entry.section, section.name)) continue;
      for (const Key& key : section.keys) {
        if (NameMatches(entry.name, key.name)) return Store(key, section.name, entry, path);
      }
      return {};
    }
    return {};
  });
}

base::Error LoadConfigFile(std::string_view path) { return LoadConfigFile(path, Mutable()); }

base::Error CheckAgentRanges(const Config& cfg) {
  Config copy = cfg;  // the table points into a mutable record
  for (const Section& section : Sections(copy)) {
    for (const Key& key : section.keys) {
      const long* const* v = std::get_if<long*>(&key.target);
      if (!v || (**v >= key.range.min && **v <= key.range.max)) continue;
      return base::Errorf("invalid value {} for key \"{}\" in section \"{}\": must be between {} and {}", **v,
                          key.name, section.name, key.range.min, key.range.max);
    }
  }
  if (!cfg.Endpoint.Proxy.empty()) {
    if (auto proxy = netcheck::ParseProxyURL(cfg.Endpoint.Proxy); !proxy) {
      return base::Errorf("invalid value for key \"Proxy\" in section \"Endpoint\": {}", proxy.error());
    }
  }
  return {};
}

}  // namespace varnok::config
