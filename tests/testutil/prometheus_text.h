// A strict reader of the Prometheus text exposition format (0.0.4), for
// tests of the metrics page.
//
// It refuses what Prometheus' own parser refuses (bad names, bad escapes,
// values that are not numbers, a line without its final newline, a series
// given twice, a family split in two, a TYPE after the family's samples or
// given twice) and, as `promtool check metrics` does, a family without HELP,
// a counter whose name does not end in "_total" and a gauge whose does.
// Every family must also carry the agent's "varnok_" prefix.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::testutil {

struct PromPage {
  // Series by their key: the name, or name{l="v",...} with the labels
  // sorted by name and the values unescaped.
  std::map<std::string, double> series;
  std::map<std::string, std::string> types;  // family → type
  std::map<std::string, std::string> help;   // family → unescaped help
  // The value of `key`; NaN when absent.
  double operator[](const std::string& key) const {
    auto it = series.find(key);
    return it == series.end() ? std::nan("") : it->second;
  }
  bool has(const std::string& key) const { return series.contains(key); }
};

namespace promdetail {

inline bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
inline bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }
inline bool labelStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool labelChar(char c) { return labelStart(c) || (c >= '0' && c <= '9'); }

inline bool metricName(std::string_view s) {
  if (s.empty() || !nameStart(s[0])) return false;
  for (char c : s) {
    if (!nameChar(c)) return false;
  }
  return true;
}

// A sample value: Go's ParseFloat forms, as Prometheus reads them.
inline std::optional<double> number(std::string_view s) {
  if (s == "+Inf" || s == "Inf") return HUGE_VAL;
  if (s == "-Inf") return -HUGE_VAL;
  if (s == "NaN") return std::nan("");
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  }
  std::string t(s);
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return v;
}

}  // namespace promdetail

// Parses `text`; on the first fault returns nullopt and sets `error` to
// the line and the reason.
inline std::optional<PromPage> ParsePromText(std::string_view text, std::string& error) {
  using namespace promdetail;
  PromPage page;
  std::set<std::string> closedFamilies;  // families whose samples ended
  std::string current;                   // family of the last line
  std::set<std::string> sampled;         // families with samples so far
  size_t lineNo = 0;
  auto fail = [&](const std::string& why) {
    error = "line " + std::to_string(lineNo) + ": " + why;
    return std::nullopt;
  };
  if (!text.empty() && text.back() != '\n') {
    lineNo = 0;
    return fail("the page does not end with a newline");
  }
  auto enter = [&](const std::string& family) -> bool {
    if (family == current) return true;
    if (!current.empty()) closedFamilies.insert(current);
    if (closedFamilies.contains(family)) return false;
    current = family;
    return true;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    ++lineNo;
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (!line.starts_with("# HELP ") && !line.starts_with("# TYPE ")) continue;  // a comment
      const bool isHelp = line.starts_with("# HELP ");
      std::string_view rest = line.substr(7);
      size_t sp = rest.find(' ');
      std::string name(rest.substr(0, sp));
      if (!metricName(name)) return fail("bad metric name " + name);
      if (!enter(name)) return fail("family " + name + " appears twice");
      std::string_view arg = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      if (isHelp) {
        if (page.help.contains(name)) return fail("second HELP for " + name);
        std::string h;
        for (size_t i = 0; i < arg.size(); ++i) {
          if (arg[i] != '\\') {
            h += arg[i];
            continue;
          }
          if (++i == arg.size()) return fail("help ends in a backslash");
          if (arg[i] == '\\') {
            h += '\\';
          } else if (arg[i] == 'n') {
            h += '\n';
          } else {
            return fail("bad escape in help");
          }
        }
        page.help[name] = h;
      } else {
        if (page.types.contains(name)) return fail("second TYPE for " + name);
        if (sampled.contains(name)) return fail("TYPE after the samples of " + name);
        static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary", "untyped"};
        if (!kTypes.contains(std::string(arg))) return fail("bad type " + std::string(arg));
        page.types[name] = std::string(arg);
      }
      continue;
    }
    // A sample.
    size_t i = 0;
    while (i < line.size() && nameChar(line[i])) ++i;
    std::string name(line.substr(0, i));
    if (!metricName(name)) return fail("bad sample name");
    if (!enter(name)) return fail("family " + name + " appears twice");
    sampled.insert(name);
    std::map<std::string, std::string> labels;
    if (i < line.size() && line[i] == '{') {
      ++i;
      while (true) {
        if (i < line.size() && line[i] == '}') {
          ++i;
          break;
        }
        size_t s = i;
        if (i >= line.size() || !labelStart(line[i])) return fail("bad label name");
        while (i < line.size() && labelChar(line[i])) ++i;
        std::string label(line.substr(s, i - s));
        if (label.starts_with("__")) return fail("reserved label name " + label);
        if (i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') return fail("expected =\" after " + label);
        i += 2;
        std::string value;
        bool closed = false;
        while (i < line.size()) {
          char c = line[i++];
          if (c == '"') {
            closed = true;
            break;
          }
          if (c != '\\') {
            value += c;
            continue;
          }
          if (i >= line.size()) return fail("label value ends in a backslash");
          char e = line[i++];
          if (e == '\\') {
            value += '\\';
          } else if (e == '"') {
            value += '"';
          } else if (e == 'n') {
            value += '\n';
          } else {
            return fail("bad escape in label value");
          }
        }
        if (!closed) return fail("unterminated label value");
        if (!labels.emplace(label, value).second) return fail("label " + label + " given twice");
        if (i < line.size() && line[i] == ',') {
          ++i;
          continue;
        }
        if (i < line.size() && line[i] == '}') {
          ++i;
          break;
        }
        return fail("expected , or } after a label");
      }
    }
    if (i >= line.size() || line[i] != ' ') return fail("expected a blank before the value");
    std::string_view rest = line.substr(i + 1);
    size_t sp = rest.find(' ');
    std::optional<double> v = number(rest.substr(0, sp));
    if (!v) return fail("bad value " + std::string(rest.substr(0, sp)));
    if (sp != std::string_view::npos) {
      std::string_view ts = rest.substr(sp + 1);
      if (ts.empty() || ts.find_first_not_of("-0123456789") != std::string_view::npos) return fail("bad timestamp");
    }
    std::string key = name;
    if (!labels.empty()) {
      key += '{';
      bool first = true;
      for (const auto& [l, v2] : labels) {
        if (!first) key += ',';
        first = false;
        key += l + "=\"" + v2 + "\"";
      }
      key += '}';
    }
    if (!page.series.emplace(key, *v).second) return fail("series " + key + " given twice");
  }
  // What promtool's lint adds, and the agent's own prefix.
  for (const auto& [family, type] : page.types) {
    if (!family.starts_with("varnok_")) return fail(family + " lacks the varnok_ prefix");
    if (!page.help.contains(family)) return fail(family + " has no HELP");
    if (type == "counter" && !family.ends_with("_total")) return fail("counter " + family + " should end in _total");
    if (type != "counter" && family.ends_with("_total")) return fail(type + " " + family + " ends in _total");
  }
  for (const auto& [key, v] : page.series) {
    std::string family = key.substr(0, key.find('{'));
    if (!page.types.contains(family)) return fail(family + " has no TYPE");
  }
  return page;
}

}  // namespace varnok::testutil
