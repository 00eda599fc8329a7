#include "pacing/worker_plan.h"

#include <algorithm>

namespace varnok::artifactmanager {

int InitialWorkers(int target, bool progressive, double initialPercentage) {
  if (!progressive) return target;
  return std::max(1, static_cast<int>(target * initialPercentage));
}

WorkerPlan PlanWorkers(const WorkerPlanInput& in) {
  const config::ScalingConfig& cfg = in.scaling;
  const long minW = cfg.MinWorkers;
  const int minimum = static_cast<int>(minW);
  if (!cfg.Enabled) return {WorkerVolume::kScalingDisabled, minimum, minimum};
  if (in.artifacts < cfg.SmallThreshold) return {WorkerVolume::kSmall, minimum, minimum};
  auto divide = [](long a, long b) { return b > 0 ? a / b : a; };
  if (in.artifacts >= cfg.ExtremeThreshold) {
    long e = divide(in.artifacts, cfg.WorkersPerArtifact);
    e = std::max(std::min(e, cfg.MaxWorkers), minW);
    const int target = static_cast<int>(e);
    return {WorkerVolume::kExtreme, InitialWorkers(target, in.progressive, in.initialPercentage), target};
  }
  long r = divide(in.artifacts, cfg.NormalDivisor);
  r = std::max(std::min(r, cfg.MaxWorkersNormal), minW);
  const int unreduced = static_cast<int>(r);
  if (in.healthReduction > 0) {
    r = std::max(minW, static_cast<long>(static_cast<double>(r) * (1.0 - in.healthReduction)));
  }
  return {WorkerVolume::kNormal, static_cast<int>(r), unreduced};
}

}  // namespace varnok::artifactmanager
