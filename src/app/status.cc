#include "app/status.h"

#include <signal.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"

namespace varnok::app {
namespace {

using json = nlohmann::ordered_json;

// The status file is small; anything larger is not one.
constexpr size_t kStateFileLimit = 64 * 1024;

struct agentView {
  json doc;           // null when there is none
  std::string error;  // why there is none
  bool never = false;  // no file: no agent has run with this stage
  bool running = false;
};

bool processAlive(int64_t pid) {
  if (pid <= 0) return false;
  // EPERM: it lives, under another user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

agentView readAgent(const std::string& path) {
  agentView v;
  base::Result<std::string> text = base::ReadFile(path, kStateFileLimit);
  if (!text) {
    v.error = text.error().message();
    v.never = text.error().Errno() == ENOENT;
    return v;
  }
  json doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) {
    v.error = fmt::format("{}: not a status document", path);
    return v;
  }
  v.running = doc.value("running", false) && processAlive(doc.value("pid", int64_t{0}));
  v.doc = std::move(doc);
  return v;
}

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

void printAgent(const agentView& v, std::ostream& out) {
  // Where no agent ever ran the answer stays the service manager's line.
  if (v.never) return;
  if (v.doc.is_null()) {
    out << "agent: no state (" << v.error << ")\n";
    return;
  }
  const json& d = v.doc;
  if (v.running) {
    out << "agent: running, pid " << text(d, "pid") << " (state written " << text(d, "written_at") << ")\n";
  } else if (d.value("running", false)) {
    out << "agent: ended without shutting down, pid " << text(d, "pid") << " is gone (last state written "
        << text(d, "written_at") << ")\n";
  } else {
    out << "agent: not running (last state written " << text(d, "written_at") << ")\n";
  }
  out << "session: " << (text(d, "session_state").empty() ? "none" : text(d, "session_state")) << "\n";
  out << "hash ID: " << (text(d, "hash_id").empty() ? "none" : text(d, "hash_id")) << "\n";
  out << "version: current " << text(d, "current_version") << ", target " << text(d, "target_version") << "\n";
  if (const json& u = d.value("update", json()); u.is_object()) {
    out << "update: version " << text(u, "version") << ", " << text(u, "phase") << ", " << text(u, "artifacts_done")
        << " of " << text(u, "artifacts_total") << " artifacts, " << text(u, "bytes") << " bytes, since "
        << text(u, "since") << "\n";
    if (const json& f = u.value("deferral", json()); f.is_object()) {
      out << "deferred: since " << text(f, "since") << ", asked " << text(f, "asks") << " times, last answer "
          << text(f, "reason") << ", next ask at " << text(f, "next_ask") << ", applied by " << text(f, "apply_by")
          << "\n";
    }
  } else {
    out << "update: none running\n";
  }
  if (const json& l = d.value("last_update", json()); l.is_object()) {
    out << "last update: version " << text(l, "version") << " " << text(l, "result");
    if (!text(l, "reason").empty()) out << " (" << text(l, "reason") << ")";
    out << " at " << text(l, "time") << "\n";
  } else {
    out << "last update: none\n";
  }
  if (const json& r = d.value("next_retry", json()); r.is_object() && v.running) {
    out << "next retry: " << text(r, "what") << " at " << text(r, "at") << "\n";
  } else {
    out << "next retry: none\n";
  }
  if (const json& w = d.value("drift_watcher", json()); w.is_object()) {
    out << "drift watcher: last pass at " << text(w, "last_pass") << ", " << text(w, "checked") << " checked, "
        << text(w, "modified") << " modified, " << text(w, "removed") << " removed\n";
  } else {
    out << "drift watcher: no pass yet\n";
  }
}

}  // namespace

AgentSummary ReadAgentSummary(const std::string& stateFile) {
  const agentView v = readAgent(stateFile);
  AgentSummary a;
  a.never = v.never;
  a.error = v.error;
  if (v.doc.is_null()) return a;
  a.present = true;
  a.running = v.running;
  a.ended = !v.running && v.doc.value("running", false);
  a.pid = v.doc.value("pid", int64_t{0});
  a.session = text(v.doc, "session_state");
  if (const json& l = v.doc.value("last_update", json()); l.is_object()) {
    a.lastUpdate = "version " + text(l, "version") + " " + text(l, "result");
    if (!text(l, "reason").empty()) a.lastUpdate += " (" + text(l, "reason") + ")";
    a.lastUpdate += " at " + text(l, "time");
  }
  return a;
}

int RunStatus(const base::ContextPtr& ctx, const Commands& commands, const StatusOptions& options, std::ostream& out) {
  const CommandResult service = commands.Status(ctx);
  const agentView agent = readAgent(options.stateFile);
  if (options.json) {
    json doc;
    doc["service"] = {{"code", service.code},
                      {"message", service.message},
                      {"error", service.error ? json(service.error.message()) : json()}};
    doc["state_file"] = options.stateFile;
    doc["agent_running"] = agent.running;
    doc["agent"] = agent.doc;
    doc["agent_error"] = agent.error.empty() ? json() : json(agent.error);
    out << doc.dump() << "\n";
  } else {
    out << FormatCommandResult(service, options.debug) << "\n";
    printAgent(agent, out);
  }
  out.flush();
  return service.code;
}

}  // namespace varnok::app
