// The fetch pipeline's decision rules, apart from the manager so that they
// can be read and tested as tables.
//
// `FetchArtifacts` itself (artifactmanager.h) downloads every new or changed
// artifact of the target version into the stage: workers take IDs from a
// hand-off queue, wait for the health pause and a rate-limiter token, run
// both chunk streams through the circuit breaker and report each attempt to
// the collecting task, which retries a failed artifact after its pause and
// gives up the whole download at an artifact's last failure (the retry
// policy: retry_policy.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/conf.h"
#include "pacing/progressive_scaler.h"
#include "pacing/worker_plan.h"

namespace varnok::artifactmanager {

// The worker plan (pacing/worker_plan.h) for `n` artifacts, logged as the
// fetch log does. `healthReduction` (0, 0.3 or 0.6) and `healthStatus`
// describe the connection; `progressive`, the scaler's settings, shapes the
// extreme row. The plan's `workers` is the count to start with.
WorkerPlan planWorkers(const config::ScalingConfig& cfg, int n, bool firstManifest, double healthReduction,
                       std::string_view healthStatus, const ProgressiveScalerConfig& progressive);

// Names a failed request's kind for the health monitor's entries: "" for no
// error, else "context_canceled", "transient", "permanent", "local" or
// "unknown" (base::KindOf; never the error's text).
std::string getErrorType(const base::Error& err);

}  // namespace varnok::artifactmanager
