#include "e2e/sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "testutil/built_command.h"

namespace varnok::e2e {

namespace {
// VARNOK_AGENT_BINARY runs another build of the agent (a release
// executable, or a copy that a long run keeps while the tree is rebuilt).
std::string AgentBinary() {
  // A variable that is set but empty counts as unset. The default path is joined from two literals
  // at compile time.
  const char* other = ::getenv("VARNOK_AGENT_BINARY");
  return other && *other ? other : VARNOK_BINARY_DIR "/varnok";
}
}  // namespace

// A file that does not exist reads as an empty string, so a log can be polled before anything has
// created it.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the next one
  // already sees the whole text.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

int ModeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  // The mask drops the file type but keeps setuid, setgid and sticky next to the nine permission
  // bits.
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // A last line without a newline is returned too: "a\nb" gives two lines, and so does "a\nb\n".
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

Sandbox::Sandbox() {
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/varnok-e2e-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  for (const char* sub : {"identity", "stage", "log", "state", "root", "tls"}) fs::create_directories(dir_ / sub);
  WriteFile(dir_ / "identity" / "token", "e2e-enrolment-token\n");
}

Sandbox::~Sandbox() {
  if (agent_) {
    (void)agent_->Signal(SIGKILL);
    (void)agent_->Wait();
  }
  if (logFd_ >= 0) ::close(logFd_);
  cp_.reset();
  if (::getenv("VARNOK_E2E_KEEP") == nullptr) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  } else {
    std::fprintf(stderr, "sandbox kept: %s\n", dir_.c_str());
  }
}

void Sandbox::pause() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

void Sandbox::WriteVersion(uint64_t version, const std::vector<StateFile>& files) {
  const fs::path vdir = dir_ / "state" / std::to_string(version);
  nlohmann::json list = nlohmann::json::array();
  for (const StateFile& f : files) {
    const std::string source = fmt::format("files/{}", f.id);
    WriteFile(vdir / source, f.content);
    // The ${...} placeholders are written literally; the control plane learns the install root
    // through `state_root` when it starts.
    list.push_back({{"id", f.id},
                    {"path", "${ROOT}/" + f.path},
                    {"source", source},
                    {"resource", f.resource},
                    {"content_type", f.content_type},
                    {"mode", f.mode},
                    {"owner", "${USER}"},
                    {"group", "${GROUP}"},
                    {"dependencies", f.dependencies}});
  }
  // The list is written last, after the content files that its `source` entries point to.
  WriteFile(vdir / "state.json", nlohmann::json{{"files", list}}.dump(2));
}

void Sandbox::StartControlPlane(bool freshCA) {
  controlplane::Options o;
  o.tls_dir = (dir_ / "tls").string();
  o.keep_tls = true;
  if (freshCA) o.tls_dir = (dir_ / fmt::format("tls-untrusted-{}", cpStarts_)).string();
  o.port = cpPort_;
  o.state_dir = (dir_ / "state").string();
  o.state_root = root().string();
  o.chunk_size = 4096;
  if (tuneControlPlane) tuneControlPlane(o);
  auto cp = controlplane::ControlPlane::Start(o);
  ASSERT_TRUE(cp.has_value()) << cp.error().message();
  cp_ = std::move(*cp);
  cpPort_ = cp_->port();
  ++cpStarts_;
}

void Sandbox::StopControlPlane() {
  if (!cp_) return;
  cp_->Shutdown();
  cp_.reset();
}

void Sandbox::Announce(uint64_t version) {
  // The state is loaded before the push, so the version is known by the time an agent reacts. If
  // loading fails, nothing is announced.
  auto latest = cp_->LoadState();
  ASSERT_TRUE(latest.has_value()) << latest.error().message();
  cp_->Push(controlplane::kPushVersion, version);
}

void Sandbox::WriteConfig(const std::string& extra) {
  const std::string d = dir_.string();
  std::string text = fmt::format(
      "[Endpoint]\n"
      "\tAddress = 127.0.0.1\n"
      "\tPort = {port}\n"
      "\tConnectRetrySec = 1\n"
      "\tConnectTimeoutSec = 5\n"
      "\tChallengeRetrySec = 1\n"
      "\tPerChunkTimeoutSec = 20\n"
      "[TLS]\n"
      "\tPublicKeyFile = {d}/identity/client.pub\n"
      "\tPrivateKeyFile = {d}/identity/client.key\n"
      "\tCaFile = {ca}\n"
      "[Token]\n"
      "\tFile = {d}/identity/token\n"
      "\tCheckIntervalSec = 1\n"
      "[HashID]\n"
      "\tFile = {d}/identity/hashid\n"
      "[Stage]\n"
      "\tDirPath = {d}/stage/\n"
      "\tChangesetRemovePath = {d}/stage/changeset_rm_path\n"
      "\tChangesetAddPath = {d}/stage/changeset_add_path\n"
      "\tArtifactList = {d}/stage/artifact_list\n"
      "\tStartupFlagPath = {d}/stage/startup_flag\n"
      "[Services]\n"
      "\tLogFile = {d}/log/edge-services.log\n"
      "\tBackoffTime = 1\n"
      "[Daemon]\n"
      "\tPIDFile = {d}/varnok.pid\n"
      "[Watcher]\n"
      "\tPeriodSec = 1\n"
      "[TraceServer]\n"
      "\tEnabled = false\n"
      "\tPort = 0\n"
      "[PProf]\n"
      "\tEnabled = false\n",
      fmt::arg("port", agentPort != 0 ? agentPort : cp_->port()), fmt::arg("d", d), fmt::arg("ca", caFile().string()));
  WriteFile(dir_ / "varnok.conf", text + extra);
}

void Sandbox::StartAgent(bool awaitSession) {
  // The log is opened once and appended to, so a second agent writes after the first one's lines
  // and a `skip` taken earlier still points to the same place.
  if (logFd_ < 0) logFd_ = ::open(agentLog().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(logFd_, 0);
  // The streams are counted before the agent starts, since it may connect before the wait below
  // begins.
  const size_t streams = cp_->PushStreams();
  osutil::Command cmd = testutil::BuiltCommand(
      AgentBinary(), {"-c", (dir_ / "varnok.conf").string(), "start", "-f", "-n", "e2e-node", "--pid-file", pidFile().string()});
  cmd.output_fd = logFd_;
  auto proc = osutil::Process::Start(cmd);
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  agent_ = std::move(*proc);
  if (!awaitSession) return;
  ASSERT_TRUE(cp_->AwaitPushStreams(streams + 1, kWaitLimit)) << ReadFile(agentLog());
}

osutil::Exit Sandbox::StopAgent(int sig, std::chrono::seconds limit) {
  // An agent must be running: WaitAgent clears `agent_`, so a second stop without a new start
  // would use a null pointer.
  EXPECT_FALSE(agent_->Signal(sig));
  return WaitAgent(limit);
}

osutil::Exit Sandbox::WaitAgent(std::chrono::seconds limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(limit.count()));
  osutil::Process* proc = agent_.get();
  base::CancelRegistration watchdog = ctx->OnCancel([proc] { (void)proc->Signal(SIGKILL); });
  auto exit = agent_->Wait();
  watchdog.Reset();
  cancel();
  agent_.reset();
  // The control plane notices the closed stream on its own time; a next
  // agent is only counted once this one's stream is gone.
  if (cp_) {
    EXPECT_TRUE(Await([&] { return cp_->PushStreams() == 0; }));
  }
  EXPECT_TRUE(exit.has_value());
  return exit ? *exit : osutil::Exit{};
}

std::vector<nlohmann::json> Sandbox::Log() const {
  std::vector<nlohmann::json> out;
  for (const std::string& line : Lines(ReadFile(agentLog()))) {
    // With exceptions turned off, a malformed line gives a discarded value, which is not an object
    // and so is dropped.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));  // a line still being written is skipped
  }
  return out;
}

std::vector<std::string> Sandbox::Messages() const {
  std::vector<std::string> out;
  // An entry without a message still adds an empty string, so positions here match those in Log().
  for (const auto& j : Log()) out.push_back(j.value("message", ""));
  return out;
}

bool Sandbox::AwaitMessage(const std::string& message, size_t skip) const {
  return Await([&] {
    std::vector<std::string> m = Messages();
    // A `skip` taken from Messages().size() before an action, say 40, makes the search begin at
    // entry 40, the first one written afterwards. While the log is no longer than that, the loop
    // does not run and the wait goes on.
    for (size_t i = skip; i < m.size(); ++i) {
      if (m[i] == message) return true;
    }
    return false;
  });
}

}  // namespace varnok::e2e
