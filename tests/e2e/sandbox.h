// A sandbox for end-to-end runs: a temporary folder holding the desired
// state of a local control plane (served over TLS on loopback), the install
// root the state's paths point into, and every file of one agent — its
// configuration, identity, stage, changeset files, logs and PID file. The
// agent is the built executable, run as a child process with its log in
// agent.log; nothing outside the folder is touched.
//
// Waits are bounded (kWaitLimit) and poll files the agent writes; there is
// no other way to observe a separate process.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controlplane/controlplane.h"
#include "osutil/process.h"

namespace varnok::e2e {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds kWaitLimit{60};

std::string ReadFile(const fs::path& p);
void WriteFile(const fs::path& p, const std::string& text);
// Permission bits of `p`, or -1.
int ModeOf(const fs::path& p);
std::vector<std::string> Lines(const std::string& text);

// One file of a version of the desired state (see desired_state.h).
struct StateFile {
  uint64_t id = 0;
  std::string path;  // relative to the install root
  std::string content;
  std::string resource;
  std::string content_type = "text/plain";
  std::string mode = "0644";
  nlohmann::json dependencies = nlohmann::json::array();
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();

  const fs::path& dir() const { return dir_; }
  // Where the desired state's files are installed.
  fs::path root() const { return dir_ / "root"; }
  fs::path stage() const { return dir_ / "stage"; }
  fs::path servicesLog() const { return dir_ / "log" / "edge-services.log"; }
  fs::path artifactList() const { return stage() / "artifact_list"; }
  fs::path changesetAdd() const { return stage() / "changeset_add_path"; }
  fs::path changesetRemove() const { return stage() / "changeset_rm_path"; }
  fs::path startupFlag() const { return stage() / "startup_flag"; }
  fs::path pidFile() const { return dir_ / "varnok.pid"; }
  fs::path agentLog() const { return dir_ / "agent.log"; }

  // Writes version `version` of the desired state.
  void WriteVersion(uint64_t version, const std::vector<StateFile>& files);

  // Starts the control plane on the state written so far. A later start
  // (after StopControlPlane) listens on the same port with the same CA, so
  // the agent's configuration still holds; with `freshCA` it presents a
  // certificate from a CA the agent does not trust instead.
  void StartControlPlane(bool freshCA = false);
  // Shuts the control plane down: open calls and streams are cancelled and
  // the port refuses connections until the next StartControlPlane.
  void StopControlPlane();
  controlplane::ControlPlane& cp() { return *cp_; }
  // Re-reads the state and announces `version` on every open push stream.
  void Announce(uint64_t version);

  // Writes the agent's configuration; `extra` is appended (git-config text).
  // The agent dials `agentPort` when set (a relay in front of the control
  // plane), else the control plane's port.
  void WriteConfig(const std::string& extra = "");
  int agentPort = 0;
  // Adjusts the options of every later StartControlPlane.
  std::function<void(controlplane::Options&)> tuneControlPlane;
  // The CA of the control plane's TLS directory (the agent's CaFile).
  fs::path caFile() const { return dir_ / "tls" / "ca.pem"; }
  // Starts the agent (`start -f`) and, unless told otherwise, waits until
  // it holds a push stream.
  void StartAgent(bool awaitSession = true);
  // Sends `sig` and waits for the agent to end; after `limit` it is killed
  // (SIGKILL), which the exit then shows.
  osutil::Exit StopAgent(int sig, std::chrono::seconds limit = kWaitLimit);
  // Waits (bounded as above) for the agent to end by itself, and for the
  // control plane to see its push stream close.
  osutil::Exit WaitAgent(std::chrono::seconds limit = kWaitLimit);
  osutil::Process* agent() { return agent_.get(); }

  // Messages of the agent's log, in order.
  std::vector<nlohmann::json> Log() const;
  std::vector<std::string> Messages() const;
  // Waits until a log line's message equals `message` (after the first
  // `skip` lines); false after kWaitLimit.
  bool AwaitMessage(const std::string& message, size_t skip = 0) const;
  // Waits until `pred` holds; false after kWaitLimit.
  template <typename Pred>
  bool Await(Pred pred) const {
    const auto end = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      pause();
    }
    return pred();
  }

 private:
  static void pause();

  fs::path dir_;
  std::unique_ptr<controlplane::ControlPlane> cp_;
  int cpPort_ = 0;
  size_t cpStarts_ = 0;
  std::unique_ptr<osutil::Process> agent_;
  int logFd_ = -1;
};

}  // namespace varnok::e2e
