#include "pacing/worker_plan.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varnok::artifactmanager {
namespace {

TEST(WorkerPlanTest, EveryRowAndItsBounds) {
  struct Case {
    std::string name;
    WorkerPlanInput in;
    WorkerPlan want;
  };
  using V = WorkerVolume;
  // The configuration's defaults with one setting changed.
  auto with = [](auto change) {
    config::ScalingConfig cfg;
    change(cfg);
    return cfg;
  };
  const config::ScalingConfig defaults;
  const auto disabled = with([](config::ScalingConfig& c) { c.Enabled = false; });
  const auto highMinimum = with([](config::ScalingConfig& c) { c.MinWorkers = 40; });
  const auto higherMinimum = with([](config::ScalingConfig& c) { c.MinWorkers = 60; });
  const auto noNormalDivisor = with([](config::ScalingConfig& c) {
    c.SmallThreshold = 10;
    c.NormalDivisor = 0;
  });
  const auto noExtremeDivisor = with([](config::ScalingConfig& c) { c.WorkersPerArtifact = 0; });
  const auto capsBelowMinimum = with([](config::ScalingConfig& c) {
    c.MinWorkers = 50;
    c.MaxWorkers = 10;
    c.MaxWorkersNormal = 5;
  });
  const auto thresholdsCrossed = with([](config::ScalingConfig& c) {
    c.SmallThreshold = 1000;
    c.ExtremeThreshold = 500;
  });
  const std::vector<Case> cases = {
      {"scaling disabled, however many", {.artifacts = 500000, .scaling = disabled}, {V::kScalingDisabled, 10, 10}},
      {"just below the small threshold", {.artifacts = 99, .scaling = defaults}, {V::kSmall, 10, 10}},
      {"at the small threshold: normal, raised to the minimum", {.artifacts = 100, .scaling = defaults},
       {V::kNormal, 10, 10}},
      {"normal", {.artifacts = 1000, .scaling = defaults}, {V::kNormal, 20, 20}},
      {"normal, capped", {.artifacts = 99999, .scaling = defaults}, {V::kNormal, 30, 30}},
      {"normal, degraded", {.artifacts = 1000, .scaling = defaults, .healthReduction = 0.3}, {V::kNormal, 14, 20}},
      {"normal, unhealthy: not below the minimum", {.artifacts = 1000, .scaling = defaults, .healthReduction = 0.6},
       {V::kNormal, 10, 20}},
      {"normal, minimum above the normal cap", {.artifacts = 5000, .scaling = highMinimum}, {V::kNormal, 40, 40}},
      {"normal, a divisor of 0 counts as 1", {.artifacts = 20, .scaling = noNormalDivisor}, {V::kNormal, 20, 20}},
      {"extreme: a quarter of the target to start with", {.artifacts = 300000, .scaling = defaults},
       {V::kExtreme, 37, 150}},
      {"extreme, without progressive scaling", {.artifacts = 300000, .scaling = defaults, .progressive = false},
       {V::kExtreme, 150, 150}},
      {"extreme, health does not reduce it", {.artifacts = 300000, .scaling = defaults, .healthReduction = 0.6},
       {V::kExtreme, 37, 150}},
      {"extreme, capped", {.artifacts = 100000000, .scaling = defaults}, {V::kExtreme, 50, 200}},
      {"extreme, raised to the minimum", {.artifacts = 100000, .scaling = higherMinimum}, {V::kExtreme, 15, 60}},
      {"extreme, at least one to start with", {.artifacts = 100000, .scaling = defaults, .initialPercentage = 0.001},
       {V::kExtreme, 1, 50}},
      {"extreme, a divisor of 0 counts as 1", {.artifacts = 100000, .scaling = noExtremeDivisor},
       {V::kExtreme, 50, 200}},
      {"normal, caps below the minimum: the minimum", {.artifacts = 5000, .scaling = capsBelowMinimum},
       {V::kNormal, 50, 50}},
      {"extreme, caps below the minimum: the minimum", {.artifacts = 300000, .scaling = capsBelowMinimum},
       {V::kExtreme, 12, 50}},
      {"normal, fully unhealthy: the minimum", {.artifacts = 1000, .scaling = defaults, .healthReduction = 1.0},
       {V::kNormal, 10, 20}},
      {"thresholds crossed: small is decided first", {.artifacts = 700, .scaling = thresholdsCrossed},
       {V::kSmall, 10, 10}},
      {"thresholds crossed: extreme above both", {.artifacts = 1000, .scaling = thresholdsCrossed},
       {V::kExtreme, 2, 10}},
      {"extreme, a share of 0 still starts one", {.artifacts = 300000, .scaling = defaults, .initialPercentage = 0},
       {V::kExtreme, 1, 150}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WorkerPlan got = PlanWorkers(c.in);
    EXPECT_EQ(got.volume, c.want.volume);
    EXPECT_EQ(got.workers, c.want.workers);
    EXPECT_EQ(got.target, c.want.target);
  }
}

TEST(WorkerPlanTest, InitialShare) {
  struct Case {
    int target;
    bool progressive;
    int want;
  };
  for (const Case& c : std::vector<Case>{{3, true, 1}, {1, true, 1}, {8, true, 2}, {150, true, 37}, {150, false, 150}}) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(InitialWorkers(c.target, c.progressive, 0.25), c.want);
  }
}

}  // namespace
}  // namespace varnok::artifactmanager
