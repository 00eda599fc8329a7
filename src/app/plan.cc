#include "app/plan.h"

#include <cerrno>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/agent_file.h"
#include "app/status.h"
#include "base/text.h"

namespace varnok::app {
namespace {

using json = nlohmann::ordered_json;

// What the command found.
struct Outcome {
  int code = kPlanError;
  std::string state;  // the file's, empty when there is none
  std::string message;  // the operator's line when there is no plan to show
  std::string error;
  json doc;   // the file's document, null when none
  json plan;  // the pending plan, null when none
};

std::string textOf(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}
uint64_t countOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}
const json& member(const json& j, const char* key) {
  static const json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

Outcome failure(std::string error) {
  Outcome o;
  o.error = std::move(error);
  return o;
}

// Without a plan of the running agent: nothing is pending while an agent
// runs, and nothing can be told without one.
Outcome withoutPlan(const PlanOptions& options, const std::string& why) {
  const AgentSummary agent = ReadAgentSummary(options.stateFile);
  if (agent.running) {
    Outcome o;
    o.code = kPlanNothing;
    o.message = "no update pending";
    return o;
  }
  if (agent.never) return failure(fmt::format("no plan: no agent has run with this stage ({})", why));
  return failure(fmt::format("no plan: the agent is not running ({})", why));
}

Outcome read(const PlanOptions& options) {
  base::Result<std::string> text = ReadAgentFile(options.planFile, kPlanFileLimit);
  if (!text) {
    if (text.error().Errno() == ENOENT) return withoutPlan(options, options.planFile + " does not exist");
    return failure(fmt::format("cannot read the plan: {}", text.error().message()));
  }
  if (text->size() > kPlanFileLimit) {
    return failure(fmt::format("{}: larger than {} bytes, not a plan", options.planFile, kPlanFileLimit));
  }
  json doc = ParseAgentDocument(*text);
  if (!doc.is_object() || !member(doc, "state").is_string() || !member(doc, "version").is_number_unsigned()) {
    return failure(fmt::format("{}: not a plan document", options.planFile));
  }
  if (!WriterAlive(doc)) {
    return withoutPlan(options, fmt::format("{} was written by pid {}, which has ended", options.planFile,
                                            textOf(doc, "pid")));
  }
  Outcome o;
  o.state = doc["state"].get<std::string>();
  const std::string version = textOf(doc, "version");
  if (o.state == "pending") {
    const json& plan = member(doc, "plan");
    if (!plan.is_object() || !member(plan, "changes").is_boolean() || !member(plan, "summary").is_object() ||
        !member(plan, "steps").is_array()) {
      o.error = fmt::format("{}: not a plan document", options.planFile);
      o.doc = std::move(doc);
      return o;
    }
    o.code = plan["changes"].get<bool>() ? kPlanChanges : kPlanNothing;
    o.plan = plan;
  } else if (o.state == "unplannable") {
    o.error = fmt::format("manifest version {} cannot be planned: {}", version, textOf(doc, "error"));
  } else if (o.state == "applied") {
    o.code = kPlanNothing;
    o.message = fmt::format("no update pending: manifest version {} was applied at {}", version,
                            textOf(doc, "written_at"));
  } else if (o.state == "failed") {
    o.code = kPlanNothing;
    o.message = fmt::format("no update pending: the apply of manifest version {} failed at {} ({})", version,
                            textOf(doc, "written_at"), textOf(doc, "error"));
  } else if (o.state == "dropped") {
    o.code = kPlanNothing;
    o.message = fmt::format("no update pending: manifest version {} was not applied (replaced or cancelled at {})",
                            version, textOf(doc, "written_at"));
  } else {
    o.error = fmt::format("{}: unknown plan state {}", options.planFile, base::Quote(o.state));
  }
  o.doc = std::move(doc);
  return o;
}

void printPlain(const Outcome& o, std::ostream& out) {
  if (!o.error.empty()) {
    out << "An error has occurred when trying to read the update plan! " << o.error << "\n";
    return;
  }
  if (o.plan.is_null()) {
    out << o.message << "\n";
    return;
  }
  const json& sum = o.plan["summary"];
  const json& installs = member(sum, "install");
  out << "pending: manifest version " << textOf(o.doc, "version") << " (current " << textOf(o.doc, "current_version")
      << "), planned " << textOf(o.doc, "written_at") << "\n";
  out << "remove " << countOf(sum, "remove") << ", install "
      << countOf(installs, "new") + countOf(installs, "changed") + countOf(installs, "unchanged") << " ("
      << countOf(installs, "new") << " new, " << countOf(installs, "changed") << " changed, "
      << countOf(installs, "unchanged") << " unchanged), execute " << countOf(sum, "execute") << "\n";
  for (const json& step : o.plan["steps"]) {
    if (!step.is_object()) continue;
    const std::string action = textOf(step, "action");
    const std::string change = textOf(step, "change");
    if (action == "install" && change == "unchanged") continue;  // counted above
    out << "  " << fmt::format("{:<8}", action) << " " << textOf(step, "path") << " (resource "
        << textOf(step, "resource") << ", artifact " << textOf(step, "artifact")
        << (change.empty() ? "" : ", " + change) << ")\n";
  }
  if (const uint64_t omitted = countOf(o.plan, "steps_omitted"); omitted > 0) {
    out << "  … and " << omitted << " more files not listed\n";
  }
  if (o.code == kPlanNothing) out << "nothing to do: every file is in place\n";
}

}  // namespace

int RunPlan(const PlanOptions& options, std::ostream& out) {
  const Outcome o = read(options);
  if (options.json) {
    json doc;
    doc["plan_file"] = options.planFile;
    doc["exit_code"] = o.code;
    doc["pending"] = !o.plan.is_null();
    doc["state"] = o.state.empty() ? json() : json(o.state);
    doc["version"] = o.doc.is_null() ? json() : member(o.doc, "version");
    doc["current_version"] = o.doc.is_null() ? json() : member(o.doc, "current_version");
    doc["written_at"] = o.doc.is_null() ? json() : member(o.doc, "written_at");
    doc["error"] = o.error.empty() ? json() : json(o.error);
    doc["plan"] = o.plan;
    out << doc.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
  } else {
    printPlain(o, out);
  }
  out.flush();
  return o.code;
}

}  // namespace varnok::app
