#include "config/conf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <variant>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "config/gitconfig.h"

namespace varnok::config {

namespace {

using Target = std::variant<std::string*, long*, bool*>;

struct Key {
  std::string_view name;
  Target target;
  // Used as a divisor: 0 is refused at load time.
  bool divisor = false;
};

struct Section {
  std::string_view name;
  std::vector<Key> keys;
};

// The file's view of `c`: every section and key by its name.
std::vector<Section> Sections(Config& c) {
  return {
      {"Endpoint",
       {{"Address", &c.Endpoint.Address},
        {"Port", &c.Endpoint.Port},
        {"ConnectRetrySec", &c.Endpoint.ConnectRetrySec},
        {"ConnectTimeoutSec", &c.Endpoint.ConnectTimeoutSec},
        {"ChallengeRetrySec", &c.Endpoint.ChallengeRetrySec},
        {"GrpcCallTimeoutSec", &c.Endpoint.GrpcCallTimeoutSec},
        {"PerChunkTimeoutSec", &c.Endpoint.PerChunkTimeoutSec},
        {"EnableGzipCompression", &c.Endpoint.EnableGzipCompression}}},
      {"Workers", {}},
      {"TLS",
       {{"PublicKeyFile", &c.TLS.PublicKeyFile},
        {"PrivateKeyFile", &c.TLS.PrivateKeyFile},
        {"CaFile", &c.TLS.CaFile}}},
      {"Watcher", {{"NumOfWorkers", &c.Watcher.NumOfWorkers}, {"PeriodSec", &c.Watcher.PeriodSec}}},
      {"Token",
       {{"File", &c.Token.File},
        {"Size", &c.Token.Size},
        {"CheckIntervalSec", &c.Token.CheckIntervalSec}}},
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
        {"BackoffTime", &c.Services.BackoffTime}}},
      {"Daemon", {{"PIDFile", &c.Daemon.PIDFile}}},
      {"EdgeNode", {{"DefaultEnrollName", &c.EdgeNode.DefaultEnrollName}}},
      {"ArtifactManager",
       {{"ExecutableTerminationTimeoutSec", &c.ArtifactManager.ExecutableTerminationTimeoutSec}}},
      {"TraceServer",
       {{"Port", &c.TraceServer.Port},
        {"Enabled", &c.TraceServer.Enabled},
        {"TraceTTL", &c.TraceServer.TraceTTL}}},
      {"PProf", {{"Port", &c.PProf.Port}, {"Enabled", &c.PProf.Enabled}}},
      {"Location",
       {{"Region", &c.Location.Region},
        {"Continent", &c.Location.Continent},
        {"Country", &c.Location.Country},
        {"City", &c.Location.City}}},
      {"Scaling",
       {{"Enabled", &c.Scaling.Enabled},
        {"MinWorkers", &c.Scaling.MinWorkers},
        {"MaxWorkers", &c.Scaling.MaxWorkers},
        {"MaxWorkersNormal", &c.Scaling.MaxWorkersNormal},
        {"WorkersPerArtifact", &c.Scaling.WorkersPerArtifact, true},
        {"ExtremeThreshold", &c.Scaling.ExtremeThreshold},
        {"SmallThreshold", &c.Scaling.SmallThreshold},
        {"NormalDivisor", &c.Scaling.NormalDivisor, true}}},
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
  if (key.divisor && *v == 0) return invalid("must not be 0");
  *std::get<long*>(key.target) = *v;
  return {};
}

base::Result<std::string> ReadFile(std::string_view path) { return base::ReadFile(std::string(path)); }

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

}  // namespace varnok::config
