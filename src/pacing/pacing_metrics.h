// Diagnostic maps of the download pacing components.
//
// The rate limiter, the circuit breaker and the connection health monitor
// describe themselves as a map from a lower-case snake-case key to a value
// whose type depends on the key (a count, a rate, a status name, a duration
// or a point in time). The maps are snapshots: built under the component's
// lock and owned by the caller afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

#include "base/clock.h"

namespace varnok::artifactmanager {

using MetricValue = std::variant<int64_t, double, std::string, base::Duration, base::WallTime>;
using MetricsMap = std::map<std::string, MetricValue>;

}  // namespace varnok::artifactmanager
