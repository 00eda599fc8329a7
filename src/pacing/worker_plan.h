// The worker plan: how many download workers an update starts with, and how
// many the progressive scaler may grow them to. The one place that decides
// the worker count; a pure function of its inputs, so the same inputs give
// the same plan on any thread.
//
// Rows, by the number of artifacts to download:
// - scaling disabled, or fewer than SmallThreshold: MinWorkers;
// - ExtremeThreshold or more: n / WorkersPerArtifact, within [MinWorkers,
//   MaxWorkers], as the target; with progressive scaling the update starts
//   with InitialPercentage of it (at least 1) and the scaler grows it;
// - otherwise: n / NormalDivisor, within [MinWorkers, MaxWorkersNormal],
//   less the health reduction's share (not below MinWorkers).
// A divisor of 0 is refused when the configuration is loaded; should one
// get here anyway it counts as 1 rather than crash.
//
// Callers: the fetch pipeline (download/fetch.cc) plans and logs; the
// progressive scaler (progressive_scaler.h) takes the extreme row's counts.
#pragma once

#include "config/conf.h"

namespace varnok::artifactmanager {

struct WorkerPlanInput {
  long artifacts = 0;
  // The scaling settings (section Scaling).
  config::ScalingConfig scaling;
  // The connection health monitor's recommended reduction, 0 to 1.
  double healthReduction = 0;
  // The progressive scaler's settings.
  bool progressive = true;
  double initialPercentage = 0.25;
};

enum class WorkerVolume { kScalingDisabled, kSmall, kNormal, kExtreme };

struct WorkerPlan {
  WorkerVolume volume = WorkerVolume::kSmall;
  // The workers the update starts with.
  int workers = 0;
  // Extreme: the count the scaler grows to (= workers without progressive
  // scaling). Normal: the count before the health reduction. Otherwise:
  // workers.
  int target = 0;
  bool operator==(const WorkerPlan&) const = default;
};

// The share of `target` to start with: InitialPercentage of it, at least 1,
// or `target` itself without progressive scaling.
int InitialWorkers(int target, bool progressive, double initialPercentage);

WorkerPlan PlanWorkers(const WorkerPlanInput& in);

}  // namespace varnok::artifactmanager
