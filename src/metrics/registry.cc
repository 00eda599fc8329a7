/*
 * Builds the metrics page from families registered at run time. Registration finds or creates a
 * family by name under the lock and hands back a reference to a counter or gauge, which callers
 * then update without that lock. Rendering first copies every family under the lock, then runs the
 * callbacks and writes the text with the lock released. Label values, help texts and numbers each
 * pass through their own formatter on the way out.
 */
#include "metrics/registry.h"

#include <cmath>

#include "base/text.h"

namespace varnok::metrics {

std::string EscapeHelp(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') {
      // Working character by character keeps inserted backslashes from being escaped again. A real
      // newline becomes \n, while a backslash followed by the letter n becomes \\n, so the two
      // stay distinct.
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapeLabelValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Integral values up to 2^53 are written without an exponent, so that
  // byte counts read as the integers they are.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    // The bound above keeps this cast within int64_t. 1048576.0 gives "1048576", 0.5 goes on to
    // the float form, and negative zero loses its sign.
    return std::to_string(static_cast<int64_t>(v));
  }
  return base::FormatFloat(v);
}

// Linear search by name. For a known name the `help` and `type` passed are ignored. The reference
// survives growth of `families_`, since the vector moves only the owning pointers.
Registry::Family& Registry::familyLocked(std::string_view name, std::string_view help, Type type) {
  for (auto& f : families_) {
    if (f->name == name) return *f;
  }
  auto f = std::make_unique<Family>();
  f->name = std::string(name);
  f->help = std::string(help);
  f->type = type;
  families_.push_back(std::move(f));
  return *families_.back();
}

Counter& Registry::NewCounter(std::string_view name, std::string_view help, Labels labels) {
  base::MutexLock lock(mu_);
  Family& f = familyLocked(name, help, Type::kCounter);
  Counter& c = counters_.emplace_back();
  f.owned.push_back({std::move(labels), &c, nullptr});
  return c;
}

Gauge& Registry::NewGauge(std::string_view name, std::string_view help, Labels labels) {
  base::MutexLock lock(mu_);
  Family& f = familyLocked(name, help, Type::kGauge);
  Gauge& g = gauges_.emplace_back();
  f.owned.push_back({std::move(labels), nullptr, &g});
  return g;
}

void Registry::NewCallback(std::string_view name, std::string_view help, Type type,
                           std::function<std::vector<Sample>()> collect) {
  base::MutexLock lock(mu_);
  // A second callback under the same name replaces the first; series the family already owns stay
  // and are written before the callback's.
  familyLocked(name, help, type).collect = std::move(collect);
}

namespace {

// Without labels the braces are left out: `name 3` against `name{reason="apply"} 3`. Label names
// are written unescaped.
void writeSample(std::string& out, const std::string& name, const Labels& labels, const std::string& value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out += ',';
      out += labels[i].first;
      out += "=\"";
      out += EscapeLabelValue(labels[i].second);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

}  // namespace

std::string Registry::Render() const {
  // The callbacks run outside the lock: they take the locks of the
  // components they describe, and must not be ordered after this one.
  struct View {
    std::string name, help;
    Type type;
    std::vector<std::pair<Labels, std::string>> samples;
    std::function<std::vector<Sample>()> collect;
  };
  std::vector<View> views;
  {
    base::MutexLock lock(mu_);
    views.reserve(families_.size());
    for (const auto& f : families_) {
      View v{f->name, f->help, f->type, {}, f->collect};
      for (const Series& s : f->owned) {
        // Counters are printed straight from their integer, so they stay exact above 2^53, where a
        // double would round.
        v.samples.emplace_back(s.labels, s.counter ? std::to_string(s.counter->Value()) : FormatValue(s.gauge->Value()));
      }
      views.push_back(std::move(v));
    }
  }
  std::string out;
  for (View& v : views) {
    if (v.collect) {
      for (Sample& s : v.collect()) v.samples.emplace_back(std::move(s.labels), FormatValue(s.value));
    }
    out += "# HELP " + v.name + " " + EscapeHelp(v.help) + "\n";
    out += "# TYPE " + v.name + (v.type == Type::kCounter ? " counter\n" : " gauge\n");
    for (const auto& [labels, value] : v.samples) writeSample(out, v.name, labels, value);
  }
  return out;
}

}  // namespace varnok::metrics
