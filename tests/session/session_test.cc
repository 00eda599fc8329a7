// A control-plane session end to end: the client state machine with the real
// credentials provider on real files, the real session client over TLS on
// 127.0.0.1, the real host facts, and the local control plane on the other
// side. Only the update coordinator is a stand-in (a push loop that records
// what reaches it). The agent's waits run on a ManualClock.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "app/agent.h"
#include "auth/provider.h"
#include "base/log.h"
#include "clientfsm/client_conn.h"
#include "clientfsm/clientfsm.h"
#include "clientfsm/provider_auth.h"
#include "controlplane/controlplane.h"
#include "facter/facts.h"
#include "grpcclient/client.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using base::Error;
using controlplane::ControlPlane;
using grpcclient::ManifestVersionNotification;
using grpcclient::PushQueue;

constexpr auto kBound = std::chrono::seconds(10);

// Fact type names by their wire number.
constexpr std::array<const char*, 9> kFactTypes = {
    "CLIENT_VERSION", "ARCH", "OS_NAME", "OS_VERSION", "OS_DISTRO", "CPUS", "RAM_SIZE", "CHANGESET_RM_PATH",
    "CHANGESET_ADD_PATH"};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The DER SubjectPublicKeyInfo in a PEM public key file, as any PEM reader
// sees it; empty unless it holds an Ed25519 key.
std::string Ed25519PublicKeyDER(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!bio) return "";
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                           EVP_PKEY_free);
  if (!key || EVP_PKEY_is_a(key.get(), "ED25519") != 1) return "";
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key.get(), &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Waits for a condition that no event announces (a stream the server has
// finished leaving its books); bounded.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// The update coordinator's push loop in miniature: it records every
// notification and ends as the real one does (FINALIZE: an error; DELETE:
// no error; its context ending: an error).
class PushLoop final : public clientfsm::Manifest {
 public:
  std::shared_ptr<PushQueue> GetNotificationChannel() override { return queue_; }

  Error HandlePushNotifications(const base::ContextPtr& ctx) override {
    {
      std::lock_guard lock(mu_);
      ++loops_;
      cv_.notify_all();
    }
    for (;;) {
      std::optional<ManifestVersionNotification> n = queue_->Recv(ctx);
      if (!n) return Error("push receiving ended");
      {
        std::lock_guard lock(mu_);
        received_.push_back(*n);
        cv_.notify_all();
      }
      if (n->Type == grpcclient::kPushFinalize) return Error("push receiving ended unexpectedly");
      if (n->Type == grpcclient::kPushDelete) return {};
    }
  }

  // Waits until the loop has been entered `n` times.
  bool AwaitLoops(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return loops_ >= n; });
  }
  // Waits until `want` has been received (at any time).
  bool AwaitReceived(const ManifestVersionNotification& want) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound,
                        [&] { return std::find(received_.begin(), received_.end(), want) != received_.end(); });
  }
  std::vector<ManifestVersionNotification> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  std::shared_ptr<PushQueue> queue_ = std::make_shared<PushQueue>(0);
  std::mutex mu_;
  std::condition_variable cv_;
  int loops_ = 0;
  std::vector<ManifestVersionNotification> received_;
};

// One agent process: its provider, session client and state machine, the
// machine running on a thread of its own.
class Agent {
 public:
  Agent(const auth::ProviderSettings& files, const grpcclient::Options& options,
        const clientfsm::StateMachineSettings& settings, base::Clock& clock, const base::ContextPtr& parent)
      : provider_(files),
        auth_(provider_),
        client_(options, clock),
        conn_(client_),
        machine_(auth_, conn_, loop_, settings, clock) {
    auto [ctx, cancel] = base::WithCancel(parent);
    cancel_ = cancel;
    thread_ = std::thread([this, ctx = ctx] {
      machine_.Run(ctx);
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~Agent() { Stop(); }

  // Waits until Run has returned by itself.
  bool AwaitEnd() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return ended_; });
  }
  // Interrupts Run (as the first SIGTERM does) and waits for it.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  PushLoop& loop() { return loop_; }
  const grpcclient::Client& client() const { return client_; }

 private:
  auth::Provider provider_;
  clientfsm::ProviderAuth auth_;
  grpcclient::Client client_;
  clientfsm::ClientConn conn_;
  PushLoop loop_;
  clientfsm::StateMachine machine_;
  base::CancelFunc cancel_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "varnok-session-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    log::SetLevel(log::Level::kDebug);
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      logs_.emplace_back(line);
    });

    controlplane::Options o;
    o.tls_dir = dir_ + "/tls";
    auto cp = ControlPlane::Start(o);
    ASSERT_TRUE(cp) << cp.error().message();
    cp_ = std::move(*cp);

    options_.Address = "127.0.0.1";
    options_.Port = std::to_string(cp_->port());
    options_.CaFile = cp_->ca_file();
    options_.ConnectRetrySec = 10;
    options_.ConnectRetryJitter = false;  // the fixed period these tests step through
    options_.ConnectTimeoutSec = 10;

    files_ = {.PrivateKeyFile = dir_ + "/client.key",
              .PublicKeyFile = dir_ + "/client.pub",
              .HashIDFile = dir_ + "/hashid",
              .EnrollName = "edge-01",
              .GroupNames = app::SplitGroupNames("a,b,a,,b").names,
              .TokenFile = dir_ + "/token"};
    settings_ = {.ChallengeRetryIntervalSeconds = 10,
                 .DisconnectRetryIntervalSeconds = 10,
                 .DisconnectJitter = false,
                 .FetchTokenRetryIntervalSeconds = 30,
                 .TokenFile = files_.TokenFile,
                 .PrivateKeyFile = files_.PrivateKeyFile,
                 .PublicKeyFile = files_.PublicKeyFile,
                 .HashIDFile = files_.HashIDFile,
                 .EndpointAddress = options_.Address};
    facts_ = facter::CollectFacts("1.22.0-rc1", {.ChangesetRemovePath = dir_ + "/changeset-rm",
                                                 .ChangesetAddPath = dir_ + "/changeset-add"});
    WriteFile(files_.TokenFile, "  tok-1 \n");
  }

  void TearDown() override {
    cp_.reset();
    log::SetOutput({});
    log::SetLevel(log::Level::kInfo);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::unique_ptr<Agent> StartAgent() {
    return std::make_unique<Agent>(files_, options_, settings_, clock_, facter::WithFacts(base::Background(), facts_));
  }

  size_t Logged(const std::string& message) {
    std::lock_guard lock(log_mu_);
    const std::string field = "\"message\":\"" + message + "\"";
    size_t n = 0;
    for (const auto& l : logs_) n += l.find(field) != std::string::npos;
    return n;
  }

  std::string dir_;
  std::unique_ptr<ControlPlane> cp_;
  grpcclient::Options options_;
  auth::ProviderSettings files_;
  clientfsm::StateMachineSettings settings_;
  facter::Facts facts_;
  base::ManualClock clock_;
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

TEST_F(SessionTest, FirstStartEnrolsAuthenticatesAndUploadsTheFacts) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent->loop().AwaitLoops(1));
  ASSERT_TRUE(cp_->AwaitPushStreams(1));

  // Enrolment: trimmed token, the generated key exactly as its file holds
  // it, the name, and the groups with repeats dropped but the empty one kept.
  auto enrolments = cp_->Enrolments();
  ASSERT_EQ(enrolments.size(), 1u);
  const std::string key = Ed25519PublicKeyDER(files_.PublicKeyFile);
  EXPECT_EQ(key.size(), 44u);
  EXPECT_EQ(enrolments[0].public_key, key);
  EXPECT_EQ(enrolments[0].token, "tok-1");
  EXPECT_EQ(enrolments[0].enroll_name, "edge-01");
  EXPECT_EQ(enrolments[0].group_names, (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(ReadFile(files_.HashIDFile), enrolments[0].hash_id);
  EXPECT_EQ(fs::status(files_.HashIDFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The server verified the signed challenge and handed out the session.
  const auto sessions = cp_->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(agent->client().SessionID(), sessions[0]);
  EXPECT_EQ(Logged("subscribed. using hashid [ " + enrolments[0].hash_id + " ]"), 1u);

  // Exactly the nine facts, under their wire numbers.
  std::map<int, std::string> want;
  for (size_t i = 0; i < kFactTypes.size(); ++i) want[static_cast<int>(i)] = facts_.at(kFactTypes[i]);
  ASSERT_EQ(facts_.size(), 9u);
  auto uploads = cp_->Facts();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0], want);
  EXPECT_EQ(uploads[0].at(0), "1.22.0");

  // Session-bound calls carry the identifier; the authentication calls none.
  for (const auto& call : cp_->Calls()) {
    SCOPED_TRACE(call.method);
    if (call.method == "EdgeNodeFacts" || call.method == "EdgeNodePush") {
      EXPECT_EQ(call.sessionid, sessions[0]);
    } else {
      EXPECT_FALSE(call.sessionid.has_value());
    }
  }

  // The push stream reaches the update coordinator.
  cp_->Push(controlplane::kPushVersion, 7);
  EXPECT_TRUE(agent->loop().AwaitReceived({7, grpcclient::kPushVersion}));

  // An interrupt ends the session without touching the identity.
  agent->Stop();
  EXPECT_EQ(cp_->Finalizations(), 0);
  EXPECT_TRUE(fs::exists(files_.PrivateKeyFile));
  EXPECT_EQ(ReadFile(files_.HashIDFile), enrolments[0].hash_id);
}

TEST_F(SessionTest, WithoutATokenNothingIsDialledUntilTheTokenArrives) {
  fs::remove(files_.TokenFile);
  auto agent = StartAgent();
  const std::string missing = "An error has occurred when trying to start Varnok agent! Cannot find token! Please, "
                              "provide one at " +
                              files_.TokenFile + " or reinstall agent informing a valid token. Retrying in 30 seconds";
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(Logged(missing), 1u);
  clock_.Advance(base::Seconds(settings_.FetchTokenRetryIntervalSeconds));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(Logged(missing), 2u);
  EXPECT_TRUE(cp_->Calls().empty());
  EXPECT_FALSE(fs::exists(files_.PublicKeyFile));

  WriteFile(files_.TokenFile, "tok-2\n");
  clock_.Advance(base::Seconds(settings_.FetchTokenRetryIntervalSeconds));
  ASSERT_TRUE(agent->loop().AwaitLoops(1));
  ASSERT_EQ(cp_->Enrolments().size(), 1u);
  EXPECT_EQ(cp_->Enrolments()[0].token, "tok-2");
  EXPECT_EQ(cp_->Enrolments()[0].public_key, Ed25519PublicKeyDER(files_.PublicKeyFile));
}

TEST_F(SessionTest, ClosedPushStreamReconnectsWithoutEnrollingAgain) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent->loop().AwaitLoops(1));
  ASSERT_TRUE(cp_->AwaitPushStreams(1));

  cp_->ClosePushStreams();
  ASSERT_TRUE(agent->loop().AwaitReceived({0, grpcclient::kPushFinalize}));
  ASSERT_TRUE(clock_.AwaitWaiters(1));  // disconnected, waiting to reconnect
  EXPECT_EQ(Logged("disconnect succeeded. will re-connect in 10 seconds"), 1u);
  ASSERT_TRUE(Eventually([&] { return cp_->PushStreams() == 0; }));
  clock_.Advance(base::Seconds(settings_.DisconnectRetryIntervalSeconds));

  ASSERT_TRUE(agent->loop().AwaitLoops(2));
  ASSERT_TRUE(cp_->AwaitPushStreams(1));
  const auto enrolments = cp_->Enrolments();
  ASSERT_EQ(enrolments.size(), 1u);
  EXPECT_EQ(Logged("using hashid [ " + enrolments[0].hash_id + " ]. will challenge now"), 1u);

  // A new session: a new identifier, the facts again, a new push stream.
  const auto sessions = cp_->Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_NE(sessions[1], sessions[0]);
  EXPECT_EQ(agent->client().SessionID(), sessions[1]);
  EXPECT_EQ(cp_->Facts().size(), 2u);
  const auto pushes = cp_->Calls("EdgeNodePush");
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[1].sessionid, sessions[1]);

  cp_->Push(controlplane::kPushVersion, 8);
  ASSERT_TRUE(agent->loop().AwaitReceived({8, grpcclient::kPushVersion}));
  EXPECT_EQ(agent->loop().Received(),
            (std::vector<ManifestVersionNotification>{{0, grpcclient::kPushFinalize}, {8, grpcclient::kPushVersion}}));
}

TEST_F(SessionTest, SessionIdentifierThatCannotTravelIsRetriedUntilAGoodOneComes) {
  // Any session-bound call with this identifier would abort the process.
  cp_->SetNextSessions({"e2e\x01session"});
  auto agent = StartAgent();
  ASSERT_TRUE(clock_.AwaitWaiters(1));  // the solution failed: waiting ChallengeRetrySec
  EXPECT_EQ(Logged("challenge solution not accepted (session identifier cannot be sent as metadata: byte 0x01 at "
                   "offset 3). retrying in 10 seconds"),
            1u);
  EXPECT_EQ(agent->client().SessionID(), "");
  EXPECT_TRUE(cp_->Calls("EdgeNodeFacts").empty());
  clock_.Advance(base::Seconds(settings_.ChallengeRetryIntervalSeconds));

  ASSERT_TRUE(agent->loop().AwaitLoops(1));
  ASSERT_TRUE(cp_->AwaitPushStreams(1));
  const auto sessions = cp_->Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(cp_->Calls("EdgeNodePush").at(0).sessionid, sessions[1]);
  cp_->Push(controlplane::kPushVersion, 2);
  EXPECT_TRUE(agent->loop().AwaitReceived({2, grpcclient::kPushVersion}));
}

TEST_F(SessionTest, PushStreamThatEndsOrCannotOpenStartsTheSessionOver) {
  // Push messages that do not parse, then a stream the control plane
  // refuses to open: each ends the session with FINALIZE, and the next
  // session's stream carries the next version.
  const struct {
    const char* name;
    std::string bytes;  // empty: the stream is refused
  } cases[] = {
      {"length past the end", std::string("\x7a\xff\xff\xff\x0f", 5)},
      {"tag without value", std::string("\x08", 1)},
      {"eleven-byte varint", std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12)},
      {"field number 0", std::string("\x00\x00", 2)},
      {"refused", ""},
  };
  auto agent = StartAgent();
  ASSERT_TRUE(agent->loop().AwaitLoops(1));
  ASSERT_TRUE(cp_->AwaitPushStreams(1));
  int loops = 1;
  uint64_t version = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.bytes.empty()) {
      cp_->FailNext("EdgeNodePush", 1, 14, "not now");
      cp_->ClosePushStreams();  // the next stream is the refused one
    } else {
      cp_->PushRaw(tc.bytes);
    }
    ASSERT_TRUE(clock_.AwaitWaiters(1));  // disconnected, waiting to reconnect
    ASSERT_TRUE(Eventually([&] { return cp_->PushStreams() == 0; }));
    clock_.Advance(base::Seconds(settings_.DisconnectRetryIntervalSeconds));
    if (tc.bytes.empty()) {
      ASSERT_TRUE(agent->loop().AwaitLoops(++loops));  // the refused stream's session
      ASSERT_TRUE(clock_.AwaitWaiters(1));
      clock_.Advance(base::Seconds(settings_.DisconnectRetryIntervalSeconds));
    }
    ASSERT_TRUE(agent->loop().AwaitLoops(++loops));
    ASSERT_TRUE(cp_->AwaitPushStreams(1));
    cp_->Push(controlplane::kPushVersion, ++version);
    ASSERT_TRUE(agent->loop().AwaitReceived({version, grpcclient::kPushVersion}));
  }
  EXPECT_EQ(Logged("push stream ended"), std::size(cases) + 1);  // one close among them
  EXPECT_EQ(Logged("An error has occurred when trying to start Varnok agent! Verify your internet connection to "
                   "127.0.0.1!"),
            0u);
}

TEST_F(SessionTest, ControlPlaneOutageEndsTheSessionAndTheAgentComesBackWhenItDoes) {
  options_.ConnectTimeoutSec = 1;
  auto agent = StartAgent();
  ASSERT_TRUE(agent->loop().AwaitLoops(1));
  ASSERT_TRUE(cp_->AwaitPushStreams(1));

  // The control plane goes away: the push stream breaks, the session ends.
  const int port = cp_->port();
  cp_.reset();
  ASSERT_TRUE(agent->loop().AwaitReceived({0, grpcclient::kPushFinalize}));
  ASSERT_TRUE(clock_.AwaitWaiters(1));  // disconnected, waiting to reconnect
  clock_.Advance(base::Seconds(settings_.DisconnectRetryIntervalSeconds));
  ASSERT_TRUE(clock_.AwaitWaiters(1));  // the attempt failed, waiting to retry
  EXPECT_EQ(Logged("An error has occurred when trying to start Varnok agent! The Varnok server is unreacheable! "
                   "Verify your internet connection to 127.0.0.1! Will try to reconnect in 10 seconds"),
            1u);

  // It comes back on the same port with a new authority in the same CaFile,
  // which the next attempt reads afresh.
  controlplane::Options o;
  o.tls_dir = dir_ + "/tls";
  o.port = port;
  auto cp = ControlPlane::Start(o);
  ASSERT_TRUE(cp) << cp.error().message();
  cp_ = std::move(*cp);
  clock_.Advance(base::Seconds(options_.ConnectRetrySec));

  ASSERT_TRUE(agent->loop().AwaitLoops(2));
  ASSERT_TRUE(cp_->AwaitPushStreams(1));
  EXPECT_TRUE(cp_->Enrolments().empty());  // the stored hash ID is used
  const auto sessions = cp_->Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(cp_->Calls("EdgeNodePush").at(0).sessionid, sessions[0]);
  EXPECT_EQ(cp_->Facts().size(), 1u);
  cp_->Push(controlplane::kPushVersion, 3);
  EXPECT_TRUE(agent->loop().AwaitReceived({3, grpcclient::kPushVersion}));
}

TEST_F(SessionTest, RestartWithIdentityFilesSkipsEnrolment) {
  {
    auto first = StartAgent();
    ASSERT_TRUE(first->loop().AwaitLoops(1));
    ASSERT_TRUE(cp_->AwaitPushStreams(1));
  }
  ASSERT_EQ(cp_->Enrolments().size(), 1u);
  const std::string hash_id = cp_->Enrolments()[0].hash_id;
  const std::string public_key = ReadFile(files_.PublicKeyFile);
  const std::string private_key = ReadFile(files_.PrivateKeyFile);
  ASSERT_TRUE(Eventually([&] { return cp_->PushStreams() == 0; }));

  // A new process: nothing in memory, not even the session identifier.
  auto second = StartAgent();
  ASSERT_TRUE(second->loop().AwaitLoops(1));
  ASSERT_TRUE(cp_->AwaitPushStreams(1));

  EXPECT_EQ(cp_->Enrolments().size(), 1u);
  EXPECT_EQ(Logged("credentials exist"), 1u);
  EXPECT_EQ(Logged("generating credentials"), 1u);  // the first start only
  EXPECT_EQ(Logged("using hashid [ " + hash_id + " ]. will challenge now"), 1u);
  EXPECT_EQ(ReadFile(files_.PublicKeyFile), public_key);
  EXPECT_EQ(ReadFile(files_.PrivateKeyFile), private_key);

  // The key loaded from the files solves the challenge.
  const auto sessions = cp_->Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(cp_->Calls("EdgeNodePush").at(1).sessionid, sessions[1]);
  EXPECT_EQ(cp_->Facts().size(), 2u);
}

TEST_F(SessionTest, DeletedNodeIsFinalisedAndForgetsItsIdentity) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent->loop().AwaitLoops(1));
  ASSERT_TRUE(cp_->AwaitPushStreams(1));

  cp_->Push(controlplane::kPushDelete, 0);
  ASSERT_TRUE(agent->AwaitEnd());
  EXPECT_EQ(Logged("ending fsm"), 1u);
  EXPECT_EQ(cp_->Finalizations(), 1);
  const auto finalize = cp_->Calls("EdgeNodeFinalizeSession");
  ASSERT_EQ(finalize.size(), 1u);
  EXPECT_EQ(finalize[0].sessionid, cp_->Sessions().at(0));
  EXPECT_FALSE(fs::exists(files_.HashIDFile));
  EXPECT_FALSE(fs::exists(files_.PublicKeyFile));
  EXPECT_FALSE(fs::exists(files_.PrivateKeyFile));
  EXPECT_EQ(ReadFile(files_.TokenFile), "  tok-1 \n");
}

TEST_F(SessionTest, UnreachableControlPlaneIsRetriedUntilInterrupted) {
  // A loopback port with nothing listening: every dial is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  options_.Port = std::to_string(ntohs(addr.sin_port));
  options_.ConnectTimeoutSec = 1;

  const std::string unreachable =
      "An error has occurred when trying to start Varnok agent! The Varnok server is unreacheable! Verify your "
      "internet connection to 127.0.0.1! Will try to reconnect in 10 seconds";
  auto agent = StartAgent();
  ASSERT_TRUE(clock_.AwaitWaiters(1));  // first attempt failed
  EXPECT_EQ(Logged(unreachable), 1u);
  clock_.Advance(base::Seconds(options_.ConnectRetrySec - 1));
  EXPECT_EQ(clock_.Waiters(), 1u);  // still waiting
  clock_.Advance(base::Seconds(1));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  EXPECT_EQ(Logged(unreachable), 2u);

  // The interrupt ends the wait and Run at once, without another state.
  agent->Stop();
  EXPECT_EQ(Logged(unreachable), 2u);
  EXPECT_EQ(Logged("connecting to server"), 1u);
  EXPECT_EQ(Logged("now subscribing to server with name edge-01"), 0u);
  EXPECT_EQ(Logged("ending fsm"), 0u);
  EXPECT_TRUE(cp_->Calls().empty());
}

}  // namespace
}  // namespace varnok
