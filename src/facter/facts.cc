/*
 * Builds the map of host facts and carries it in a context. CollectFacts combines the version
 * text, the configured paths and the answers of a HostProbe; the shorter overload uses the real
 * host. WithFacts and FactsFrom must agree on both the key and the Facts type for the map to be
 * found again.
 */
#include "facter/facts.h"

#include <regex>
#include <utility>

#include "base/platform.h"
#include "osutil/os_linux.h"

namespace varnok::facter {

namespace {

// Compiled once; read-only afterwards, so safe to share between threads.
const std::regex& VersionPattern() {
  // "1.2.3-rc1" gives 1.2.3, while "1.2" does not match. A line break anywhere also prevents a
  // match.
  static const std::regex pattern(R"(^(\d+)\.(\d+)\.(\d+)[^\n]*$)");
  return pattern;
}

class RealHostProbe final : public HostProbe {
 public:
  osutil::Dist GetDist() override { return osutil::GetDist(); }
  int NumCPU() override { return osutil::NumCPU(); }
  uint64_t TotalMemoryBytes() override { return osutil::TotalMemoryBytes(); }
};

}  // namespace

HostProbe& DefaultHostProbe() {
  // Never deleted, so the reference stays valid even while static objects are destroyed at exit.
  static RealHostProbe* probe = new RealHostProbe();
  return *probe;
}

std::string ClientVersion(std::string_view version) {
  // The matches point into `version`; str() copies them out before returning.
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(version.begin(), version.end(), m, VersionPattern())) return "0.0.0";
  return m[1].str() + "." + m[2].str() + "." + m[3].str();
}

Facts CollectFacts(std::string_view version, const FactsConfig& config) {
  return CollectFacts(version, config, DefaultHostProbe());
}

Facts CollectFacts(std::string_view version, const FactsConfig& config, HostProbe& host) {
  Facts facts;
  facts["CLIENT_VERSION"] = ClientVersion(version);
  facts["ARCH"] = std::string(base::BuildArch());
  facts["OS_NAME"] = "Linux";
  facts["OS_VERSION"] = "";
  facts["OS_DISTRO"] = "";
  facts["CPUS"] = std::to_string(host.NumCPU());
  // An unknown size is sent as "0".
  facts["RAM_SIZE"] = std::to_string(host.TotalMemoryBytes());
  facts["CHANGESET_RM_PATH"] = config.ChangesetRemovePath;
  facts["CHANGESET_ADD_PATH"] = config.ChangesetAddPath;

  // Without a name the fact is plain "Linux", and any release is dropped.
  osutil::Dist dist = host.GetDist();
  // The space stays even when the release is unknown.
  facts["OS_DISTRO"] = dist.name.empty() ? "Linux" : dist.name + " " + dist.release;
  return facts;
}

base::ContextPtr WithFacts(const base::ContextPtr& parent, Facts facts) {
  return base::WithValue(parent, std::string(kFactsContextKey), std::move(facts));
}

const Facts* FactsFrom(const base::Context& ctx) {
  return base::ValueAs<Facts>(ctx, std::string(kFactsContextKey));
}

}  // namespace varnok::facter
