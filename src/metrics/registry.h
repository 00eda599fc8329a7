// Counters and gauges, and their page in the Prometheus text exposition
// format (version 0.0.4).
//
// A `Registry` holds metric families: a name, a help text, a type, and one
// series per set of label values. Counters and gauges own an atomic value
// that any thread updates without a lock; a callback family computes its
// series when the page is written (process figures, the pacing components'
// state). Counters only go up: `Counter::Add` takes an unsigned amount.
//
// The page: every family in the order it was registered, as
//   # HELP <name> <help, with \ and newline escaped>
//   # TYPE <name> counter|gauge
//   <name>{<label>="<value, with \, " and newline escaped>",...} <value>
// Numbers are written in the shortest form that reads back exactly (+Inf,
// -Inf and NaN as Prometheus spells them).
//
// Threads: register families at start-up (registration takes a lock, so it
// is safe at any time, but a family cannot be removed); `Render` and the
// metric operations from any thread. The objects returned by the `New*`
// calls live as long as the registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace varnok::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

enum class Type { kCounter, kGauge };

class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  double Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// One series computed at scrape time.
struct Sample {
  Labels labels;
  double value = 0;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A series of the counter family `name`; the first call for a name
  // fixes its help text. REQUIRES: `name` ends in "_total"; the type of an
  // existing family matches.
  Counter& NewCounter(std::string_view name, std::string_view help, Labels labels = {});
  Gauge& NewGauge(std::string_view name, std::string_view help, Labels labels = {});
  // A family whose series `collect` returns at every scrape.
  void NewCallback(std::string_view name, std::string_view help, Type type,
                   std::function<std::vector<Sample>()> collect);

  // The whole page.
  std::string Render() const;

 private:
  struct Series {
    Labels labels;
    Counter* counter = nullptr;
    Gauge* gauge = nullptr;
  };
  struct Family {
    std::string name;
    std::string help;
    Type type = Type::kGauge;
    std::vector<Series> owned;
    std::function<std::vector<Sample>()> collect;
  };
  Family& familyLocked(std::string_view name, std::string_view help, Type type) VARNOK_REQUIRES(mu_);

  mutable base::Mutex mu_;
  std::vector<std::unique_ptr<Family>> families_ VARNOK_GUARDED_BY(mu_);
  // Stable addresses for the metrics handed out.
  std::deque<Counter> counters_ VARNOK_GUARDED_BY(mu_);
  std::deque<Gauge> gauges_ VARNOK_GUARDED_BY(mu_);
};

// The text format's escapes: a help text (\ and newline) and a label value
// (\, " and newline).
std::string EscapeHelp(std::string_view s);
std::string EscapeLabelValue(std::string_view s);
// A sample value as the text format writes it.
std::string FormatValue(double v);

}  // namespace varnok::metrics
