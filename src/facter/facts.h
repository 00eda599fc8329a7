// Host facts: what the agent tells the control plane about itself and its
// host at every session start.
//
// `CollectFacts` gathers the facts once at start-up into a `Facts` map whose
// keys are the names of the wire protocol's fact types (CLIENT_VERSION,
// ARCH, OS_NAME, OS_VERSION, OS_DISTRO, CPUS, RAM_SIZE, CHANGESET_RM_PATH,
// CHANGESET_ADD_PATH); every key is always present. Collection never fails:
// a source that cannot be read gives its fallback value.
//
// Start-up stores the map in the cancellation context handed to the client
// state machine (`WithFacts`); the session client reads it from there each
// time it uploads the facts (`FactsFrom`). After collection the map is only
// read, from any thread, so it needs no lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "osutil/dist.h"

namespace varnok::facter {

using Facts = std::map<std::string, std::string>;

// The context key under which the facts map travels.
inline constexpr std::string_view kFactsContextKey = "facts";

// Configuration the facts repeat unchanged (section Stage).
struct FactsConfig {
  std::string ChangesetRemovePath;
  std::string ChangesetAddPath;
};

// What the facts ask of the host; the default queries the real one.
class HostProbe {
 public:
  virtual ~HostProbe() = default;
  virtual osutil::Dist GetDist() = 0;
  virtual int NumCPU() = 0;
  // Total physical memory in bytes; 0 when unknown.
  virtual uint64_t TotalMemoryBytes() = 0;
};

HostProbe& DefaultHostProbe();

// The facts of this agent (version text `version`) on this host.
Facts CollectFacts(std::string_view version, const FactsConfig& config);
Facts CollectFacts(std::string_view version, const FactsConfig& config, HostProbe& host);

// "major.minor.patch" of a version text that starts with three dot-separated
// numbers (any suffix dropped); "0.0.0" for anything else.
std::string ClientVersion(std::string_view version);

// A child of `parent` carrying `facts` under "facts".
base::ContextPtr WithFacts(const base::ContextPtr& parent, Facts facts);
// The facts carried by `ctx`, or nullptr when it has none.
const Facts* FactsFrom(const base::Context& ctx);

}  // namespace varnok::facter
