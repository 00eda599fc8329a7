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

#include "base/file.h"
#include "metrics/status_file.h"

namespace varnok::app {
namespace {

using json = nlohmann::ordered_json;

// How far the recorded start of the agent's process may be from the one
// its pid shows now for both to be the same process.
constexpr int64_t kStartSlackSec = 5;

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

// Whether the process that wrote `doc` still runs: its pid lives and, where
// the file says when that process started, it is the same process and not
// a later one that was given the pid.
bool writerAlive(const json& doc) {
  const int64_t pid = intOf(doc, "pid");
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // EPERM: it lives, under another user.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  if (auto boot = doc.find("boot_id"); boot != doc.end() && boot->is_string()) {
    const std::string now = metrics::BootID();
    if (!now.empty() && now != boot->get<std::string>()) return false;
  }
  if (auto start = doc.find("process_start"); start != doc.end() && start->is_number_integer()) {
    // A few seconds apart at most: an emulator (qemu-user) shows its guest a
    // start of its own, a little after the one the kernel shows others. A
    // process given the pid later started after the agent had ended.
    const int64_t now = metrics::ProcessStart(pid);
    const int64_t slack = kStartSlackSec * std::max<long>(::sysconf(_SC_CLK_TCK), 1);
    if (now >= 0 && std::abs(now - start->get<int64_t>()) > slack) return false;
  }
  return true;
}

// The status file's text. Only what the agent itself writes is taken: a
// regular file (never through a link, never a FIFO that would block),
// owned by root or by the reader, writable by its owner only.
base::Result<std::string> readStateFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) return base::Err(base::Error(fmt::format("{}: is a symbolic link", path)));
    return base::Err(base::Error::Path("open", path, e));
  }
  struct stat st {};
  std::string refused;
  if (::fstat(fd, &st) != 0) {
    refused = base::Error::Path("stat", path, errno).message();
  } else if (!S_ISREG(st.st_mode)) {
    refused = fmt::format("{}: not a regular file", path);
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    refused = fmt::format("{}: owned by uid {}, neither root nor this user", path, st.st_uid);
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refused = fmt::format("{}: writable by others (mode {:04o})", path, st.st_mode & 07777);
  }
  if (!refused.empty()) {
    ::close(fd);
    return base::Err(base::Error(std::move(refused)));
  }
  base::Result<std::string> text = base::ReadFd(fd, path, kStateFileLimit);
  ::close(fd);
  return text;
}

AgentView readAgent(const std::string& path) {
  AgentView v;
  base::Result<std::string> text = readStateFile(path);
  if (!text) {
    v.error = text.error().message();
    v.never = text.error().Errno() == ENOENT;
    return v;
  }
  json doc = text->size() > kStateFileLimit ? json() : json::parse(*text, nullptr, false);
  if (!doc.is_object()) {
    v.error = fmt::format("{}: not a status document", path);
    return v;
  }
  v.running = boolOf(doc, "running") && writerAlive(doc);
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
