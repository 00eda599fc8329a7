#include "app/status.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/agent_file.h"
#include "base/file.h"
#include "metrics/status_file.h"

namespace varnok::app {
namespace {

using json = nlohmann::ordered_json;

// The status file is small; anything larger is not one.
constexpr size_t kStateFileLimit = 64 * 1024;

struct AgentView {
  json doc;           // null when there is none
  std::string error;  // why there is none
  bool never = false;  // no file: no agent has run with this stage
  bool running = false;
};

// The member `key` when it has the type asked for, else `fallback`: the
// file is read as untrusted input.
bool boolOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
int64_t intOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
json objectOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : json();
}

AgentView readAgent(const std::string& path) {
  AgentView v;
  base::Result<std::string> text = ReadAgentFile(path, kStateFileLimit);
  if (!text) {
    v.error = text.error().message();
    v.never = text.error().Errno() == ENOENT;
    return v;
  }
  json doc = text->size() > kStateFileLimit ? json() : ParseAgentDocument(*text);
  if (!doc.is_object()) {
    v.error = fmt::format("{}: not a status document", path);
    return v;
  }
  v.running = boolOf(doc, "running") && WriterAlive(doc);
  v.doc = std::move(doc);
  return v;
}

std::string text(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

void printAgent(const AgentView& v, std::ostream& out) {
  // Where no agent ever ran the answer stays the service manager's line.
  if (v.never) return;
  if (v.doc.is_null()) {
    out << "agent: no state (" << v.error << ")\n";
    return;
  }
  const json& d = v.doc;
  if (v.running) {
    out << "agent: running, pid " << text(d, "pid") << " (state written " << text(d, "written_at") << ")\n";
  } else if (boolOf(d, "running")) {
    out << "agent: ended without shutting down, pid " << text(d, "pid") << " is gone (last state written "
        << text(d, "written_at") << ")\n";
  } else {
    out << "agent: not running (last state written " << text(d, "written_at") << ")\n";
  }
  out << "session: " << (text(d, "session_state").empty() ? "none" : text(d, "session_state")) << "\n";
  out << "hash ID: " << (text(d, "hash_id").empty() ? "none" : text(d, "hash_id")) << "\n";
  out << "version: current " << text(d, "current_version") << ", target " << text(d, "target_version") << "\n";
  if (const json& u = objectOf(d, "update"); u.is_object()) {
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
  if (const json& l = objectOf(d, "last_update"); l.is_object()) {
    out << "last update: version " << text(l, "version") << " " << text(l, "result");
    if (!text(l, "reason").empty()) out << " (" << text(l, "reason") << ")";
    out << " at " << text(l, "time") << "\n";
  } else {
    out << "last update: none\n";
  }
  if (const json& r = objectOf(d, "next_retry"); r.is_object() && v.running) {
    out << "next retry: " << text(r, "what") << " at " << text(r, "at") << "\n";
  } else {
    out << "next retry: none\n";
  }
  if (const json& w = objectOf(d, "drift_watcher"); w.is_object()) {
    out << "drift watcher: last pass at " << text(w, "last_pass") << ", " << text(w, "checked") << " checked, "
        << text(w, "modified") << " modified, " << text(w, "removed") << " removed\n";
  } else {
    out << "drift watcher: no pass yet\n";
  }
}

}  // namespace

AgentSummary ReadAgentSummary(const std::string& stateFile) {
  const AgentView v = readAgent(stateFile);
  AgentSummary a;
  a.never = v.never;
  a.error = v.error;
  if (v.doc.is_null()) return a;
  a.present = true;
  a.running = v.running;
  a.ended = !v.running && boolOf(v.doc, "running");
  a.pid = intOf(v.doc, "pid");
  a.session = text(v.doc, "session_state");
  if (const json& l = objectOf(v.doc, "last_update"); l.is_object()) {
    a.lastUpdate = "version " + text(l, "version") + " " + text(l, "result");
    if (!text(l, "reason").empty()) a.lastUpdate += " (" + text(l, "reason") + ")";
    a.lastUpdate += " at " + text(l, "time");
  }
  return a;
}

int RunStatus(const base::ContextPtr& ctx, const Commands& commands, const StatusOptions& options, std::ostream& out) {
  const CommandResult service = commands.Status(ctx);
  const AgentView agent = readAgent(options.stateFile);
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
