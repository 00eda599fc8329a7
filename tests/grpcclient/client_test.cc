// The session client against the local control plane over real TLS on
// 127.0.0.1. Time-outs of the agent's own waits run on a ManualClock.
#include "grpcclient/client.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/log.h"
#include "config/conf.h"
#include "controlplane/certs.h"
#include "controlplane/controlplane.h"
#include "grpcclient/status.h"
#include "testutil/thread_starter.h"

namespace varnok::grpcclient {
namespace {

using controlplane::ControlPlane;
using ::testing::HasSubstr;

// Runs a session client against an in-process control plane and checks both ends: what the client
// returned, logged or wrote into a sink, and what the control plane recorded of the calls. Tests
// with a server set opts_ first, then connect, authenticate where a session is needed, stage the
// server's data or misbehaviour, and make the call. A call that has to block runs on its own
// thread; the test waits for a sign of progress (a clock waiter, a sink write, a recorded call)
// before it advances the clock, opens a gate or cancels. This bound caps such waits in real time,
// so a missing event fails a test instead of hanging it.
constexpr auto kBound = std::chrono::seconds(10);

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "varnok-grpc-XXXXXX").string();
  // mkdtemp replaces the six X's in the buffer it is given, so after the call tmpl itself holds
  // the name of the created directory and is what gets returned. The X's have to stay at the end
  // of the template.
  char* dir = mkdtemp(tmpl.data());
  EXPECT_NE(dir, nullptr);
  return tmpl;
}

// An Ed25519 node key: its SubjectPublicKeyInfo DER and a signer.
class NodeKey {
 public:
  NodeKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~NodeKey() { EVP_PKEY_free(key_); }
  std::string PublicDER() const {
    unsigned char* der = nullptr;
    // With a null output pointer i2d_PUBKEY allocates the buffer itself and leaves it to the
    // caller, hence the copy into a string followed by OPENSSL_free.
    int n = i2d_PUBKEY(key_, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
  }
  std::string Sign(const std::string& msg) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The digest argument has to stay null: Ed25519 does its own hashing, and OpenSSL rejects a
    // separate digest for it. It also has no update and final steps, so the whole message goes
    // through the one-shot EVP_DigestSign.
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_);
    size_t len = 0;
    // The first call, without an output buffer, only reports the signature's size; the second one
    // signs into a string of that size.
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    return sig;
  }

 private:
  // Owned here: made in the constructor and freed in the destructor. PublicDER and Sign use the
  // same key, so a signature verifies against the DER sent with the challenge.
  EVP_PKEY* key_;
};

// Waits for a condition that no event announces (a call the server sees,
// or ends, on its own threads); bounded.
bool Eventually(const std::function<bool()>& pred) {
  // A thousand rounds of 10 ms come to about ten seconds, the same order as kBound. The check
  // after the loop catches a change that happens during the last sleep.
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A set of numbered gates a server hook waits on (bounded).
class Gates {
 public:
  // Gates open cumulatively: open_ is a high-water mark, so Open(2) lets waiters on 1 and 2
  // through, and a later Open(1) closes nothing again.
  void Open(size_t upto) {
    std::lock_guard lock(mu_);
    open_ = std::max(open_, upto);
    cv_.notify_all();
  }
  // Returns false when the gate stays shut for kBound, so a hook cannot hold a server thread for
  // ever. After Open(1), Wait(1) returns true at once while Wait(2) blocks; Wait(0) never blocks,
  // because open_ starts at 0.
  bool Wait(size_t index) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return open_ >= index; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t open_ = 0;
};

// A sink that counts its writes so a test can wait for the n-th chunk.
class CountingSink final : public ByteSink {
 public:
  // Runs on the thread that makes the fetch while the test watches from another, so the data and
  // the count change together under the lock. Once AwaitWrites(n) has returned true, data()
  // contains at least the first n writes.
  base::Error Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    data_.append(bytes);
    ++writes_;
    cv_.notify_all();
    return {};
  }
  // Satisfied by n or more writes, so a test that is slow to look does not miss the n-th one.
  // False means that kBound passed first.
  bool AwaitWrites(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return writes_ >= n; });
  }
  std::string data() {
    std::lock_guard lock(mu_);
    return data_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  size_t writes_ = 0;
};

// Refuses every write, so the first chunk that arrives raises a local error. The fetch has to hand
// that error back with its text unchanged.
class FailingSink final : public ByteSink {
 public:
  base::Error Write(std::string_view) override { return base::Error("disk full"); }
};

// Fixture that owns the control plane, the log capture and the client options. A test has to
// change opts_ before it builds its client, and clients are locals of the test body, so they are
// gone before TearDown stops the server.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    log::SetLevel(log::Level::kDebug);
    // The callback runs on whichever thread logs, including the client's own, so the lines are
    // stored under log_mu_. The level is lowered to debug first so that no line is filtered out
    // before it gets here.
    log::SetOutput([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      logs_.emplace_back(line);
    });
    controlplane::Options o;
    o.tls_dir = dir_ + "/tls";
    // Small chunks make short payloads span several messages: 14 letters are two chunks and 21 are
    // three. The expected prefixes and the gate numbers in the streaming tests depend on this
    // value.
    o.chunk_size = 7;
    auto cp = ControlPlane::Start(o);
    // A fatal failure here makes googletest skip the test body, but TearDown still runs, with cp_
    // still null.
    ASSERT_TRUE(cp) << cp.error().message();
    cp_ = std::move(*cp);
    opts_.Address = "127.0.0.1";
    opts_.Port = std::to_string(cp_->port());
    opts_.CaFile = cp_->ca_file();
    opts_.ConnectTimeoutSec = 10;
  }
  void TearDown() override {
    // Server hooks may still be waiting on a gate, and they use gates_ through the fixture.
    // Opening far more gates than a test uses lets them return before the control plane is
    // destroyed.
    gates_.Open(1000);
    cp_.reset();
    // The log callback captures this fixture, so it is removed before the fixture's members go
    // away, and after the control plane has stopped.
    log::SetOutput({});
    log::SetLevel(log::Level::kInfo);
    std::filesystem::remove_all(dir_);
  }

  // Hands out copies, so the result stays valid while other threads go on logging. Lines pile up
  // over the whole test; a test that loops over cases has to compare with an earlier count or
  // search for text that differs per case.
  std::vector<std::string> Logs(const std::string& needle) {
    std::lock_guard lock(log_mu_);
    std::vector<std::string> out;
    for (const auto& l : logs_) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  std::unique_ptr<Client> Connected(base::Clock& clock = base::RealClock()) {
    auto c = std::make_unique<Client>(opts_, clock);
    // An Error converts to true when it holds an error, so EXPECT_FALSE on a call means that it
    // succeeded. The same reading applies throughout these tests.
    EXPECT_FALSE(c->Connect(base::Background()));
    EXPECT_TRUE(c->HasConnection());
    return c;
  }

  // Enrols nothing; runs challenge and solution with a fresh key.
  void Authenticate(Client& c) {
    NodeKey key;
    auto challenge = c.Challenge(key.PublicDER());
    ASSERT_TRUE(challenge) << challenge.error().message();
    // The signature covers the challenge bytes exactly as received, and is made with the key whose
    // public half went out with the Challenge call. A failed ASSERT leaves only this helper, so
    // the calling test continues without a session.
    ASSERT_FALSE(c.SolveChallenge(*challenge, key.Sign(*challenge)));
  }

  std::string dir_;
  std::unique_ptr<ControlPlane> cp_;
  Options opts_;
  // Shared by the hooks a test installs on the control plane; TearDown opens them all.
  Gates gates_;
  std::mutex log_mu_;
  // Guarded by log_mu_; read it through Logs().
  std::vector<std::string> logs_;
};

TEST_F(ClientTest, ConnectsOverTLSWithGzipRequests) {
  auto c = Connected();
  // The test leaves EnableGzipCompression untouched, so this also pins down that compression is on
  // by default. The encoding checked below is the one the control plane saw, not what the client
  // claims in its log.
  EXPECT_EQ(Logs("using gzip compression for gRPC").size(), 1u);
  Authenticate(*c);
  cp_->SetManifest(3, "{}");
  StringSink sink;
  ASSERT_FALSE(c->FetchManifest(base::Background(), 3, sink));
  auto calls = cp_->Calls("EdgeNodeFetchManifest");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request_encoding, "gzip");
}

TEST_F(ClientTest, WithoutGzipRequestsAreNotCompressed) {
  opts_.EnableGzipCompression = false;
  auto c = Connected();
  EXPECT_TRUE(Logs("using gzip compression").empty());
  // These bytes are no real public key, yet a challenge is handed out for them. That is enough
  // here, because the test looks only at how the request was encoded.
  auto challenge = c->Challenge("key");
  ASSERT_TRUE(challenge);
  EXPECT_EQ(cp_->Calls("EdgeNodeGetChallenge").at(0).request_encoding, "");
}

TEST_F(ClientTest, WrongAuthorityIsRetriedEveryRetryPeriodUntilCancelled) {
  // A second authority, well formed but not the one that issued the server's certificate. The file
  // therefore loads and the TCP connection succeeds, and it is the certificate check that fails.
  auto other = controlplane::GenerateTLS(dir_ + "/other");
  ASSERT_TRUE(other);
  opts_.CaFile = other->ca_file;
  opts_.ConnectTimeoutSec = 1;
  opts_.ConnectRetrySec = 10;
  // Without jitter the wait is exactly the configured 10 seconds, which both the expected log text
  // and the Advance below rely on.
  opts_.ConnectRetryJitter = false;
  base::ManualClock clock;
  Client c(opts_, clock);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Starts out as an error so that the check after the join cannot pass on an untouched default:
  // Connect has to have returned and assigned success.
  base::Error result = base::Error("not returned");
  // The context is copied by an init capture because C++17 does not let a lambda capture a
  // structured binding directly.
  std::thread t([&, ctx = ctx] { result = c.Connect(ctx); });

  const std::string msg =
      "An error has occurred when trying to start Varnok agent! The Varnok server is unreacheable! Verify your "
      "internet connection to 127.0.0.1! Will try to reconnect in 10 seconds";
  ASSERT_TRUE(clock.AwaitWaiters(1));  // first attempt failed, waiting to retry
  EXPECT_EQ(Logs(msg).size(), 1u);
  clock.Advance(base::Seconds(10));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(Logs(msg).size(), 2u);
  EXPECT_THAT(Logs(msg)[0], HasSubstr("\"level\":\"error\""));
  // The error names the handshake's cause, not just a time limit.
  EXPECT_THAT(Logs(msg)[0], HasSubstr("certificate verify failed"));
  // Cancelling while Connect waits to retry makes it return without an error although nothing was
  // connected. A caller has to ask HasConnection to tell the two outcomes apart.
  cancel();
  t.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(c.HasConnection());
}

TEST_F(ClientTest, CancellationEndsADialInProgress) {
  // A TCP listener that accepts but never answers the TLS handshake.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero at this point, so the kernel picks a free one; getsockname below reads
  // it back for the client's options.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  opts_.Port = std::to_string(ntohs(addr.sin_port));
  // Set far beyond the test's own limit, so that a quick return can come only from the
  // cancellation and not from the dial's time limit.
  opts_.ConnectTimeoutSec = 300;

  Client c(opts_, base::RealClock());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([&c, ctx = ctx] { EXPECT_FALSE(c.Connect(ctx)); });
  // Once accept returns, the TCP connection stands and the client is left with a handshake that
  // nobody answers. Cancelling after this point therefore hits a dial that is really in progress.
  int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(conn, 0);
  auto start = std::chrono::steady_clock::now();
  cancel();
  t.join();
  // Far below the 300 s dial limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ::close(conn);
  ::close(fd);
}

// Its own suite name lets googletest run it early: suites whose names end in DeathTest go before
// the others.
class ClientDeathTest : public ClientTest {};

TEST_F(ClientDeathTest, UnusableCaFileIsFatal) {
  // The control plane already has threads running, and a plain fork would carry over only the
  // calling one. The threadsafe style starts the test binary afresh and runs this test again up to
  // the statement, including SetUp, so the files a case needs must be created before EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string fatal = "Cannot load TLS file, verify you custom configuration file.";
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"missing", dir_ + "/absent.pem"},
      {"no certificate", dir_ + "/empty.pem"},
  };
  std::ofstream(dir_ + "/empty.pem") << "not a certificate\n";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    opts_.CaFile = tc.path;
    // The pattern is matched against what the child writes to stderr, so the statement first takes
    // the log away from the fixture's capture. Both cases fail at the first attempt, where an
    // unusable CA file ends the process with code 1.
    EXPECT_EXIT(
        {
          log::SetOutput({});
          Client c(opts_, base::RealClock());
          (void)c.Connect(base::Background());
        },
        ::testing::ExitedWithCode(1), fatal);
  }
}

TEST_F(ClientTest, CaFileIsReadAtEveryAttempt) {
  // The file is replaced by a valid one between attempts.
  auto other = controlplane::GenerateTLS(dir_ + "/other");
  ASSERT_TRUE(other);
  const std::string ca = dir_ + "/ca.pem";
  // The first file has to be a loadable one from the wrong authority: an unusable file at the
  // first attempt would end the process, while a failed handshake is retried.
  std::filesystem::copy_file(other->ca_file, ca);
  opts_.CaFile = ca;
  opts_.ConnectTimeoutSec = 1;
  base::ManualClock clock;
  Client c(opts_, clock);
  std::thread t([&] { EXPECT_FALSE(c.Connect(base::Background())); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // Connect is parked on the manual clock here, so the new file is complete before the next
  // attempt can read it.
  std::filesystem::copy_file(cp_->ca_file(), ca, std::filesystem::copy_options::overwrite_existing);
  // Advancing by the full retry period is enough with jitter too, because the first wait is drawn
  // from between half of the period and all of it.
  clock.Advance(base::Seconds(opts_.ConnectRetrySec));
  t.join();
  EXPECT_TRUE(c.HasConnection());
}

// A CA file emptied for a moment by a configuration tool's rewrite, at a
// later attempt than the first, is logged and retried: it is fatal only at
// start-up. The waits between the failed attempts grow and are drawn from
// their ranges.
TEST_F(ClientTest, EmptiedCaFileAtALaterAttemptIsRetriedWithGrowingWaits) {
  auto other = controlplane::GenerateTLS(dir_ + "/other");
  ASSERT_TRUE(other);
  const std::string ca = dir_ + "/ca.pem";
  std::filesystem::copy_file(other->ca_file, ca);  // the first attempt fails its handshake
  opts_.CaFile = ca;
  opts_.ConnectRetrySec = 10;
  opts_.ConnectRetryMaxSec = 120;
  // With the low end picked every time, the waits are exact: 5 s from [5, 10], then 10 s from [10,
  // 20]. The maximum of 120 s is not reached in this test.
  opts_.Random = [] { return uint64_t{0}; };  // the low end of every range
  base::ManualClock clock;
  Client c(opts_, clock);
  std::thread t([&] { EXPECT_FALSE(c.Connect(base::Background())); });
  ASSERT_TRUE(clock.AwaitWaiterDueIn(base::Seconds(5)));  // [5, 10] after the first failure
  // Truncating leaves a file without a certificate, the same content problem that is fatal at a
  // first attempt.
  std::ofstream(ca, std::ios::trunc).flush();
  clock.Advance(base::Seconds(5));
  ASSERT_TRUE(clock.AwaitWaiterDueIn(base::Seconds(10)));  // [10, 20] after the second
  // One line, not two: the first attempt loaded its file and failed later, in the handshake. Only
  // the second attempt could not load the file.
  EXPECT_EQ(Logs("Cannot load TLS file").size(), 1u);
  EXPECT_THAT(Logs("Cannot load TLS file")[0], HasSubstr("\"level\":\"error\""));
  std::filesystem::copy_file(cp_->ca_file(), ca, std::filesystem::copy_options::overwrite_existing);
  clock.Advance(base::Seconds(10));
  t.join();
  EXPECT_TRUE(c.HasConnection());
  // The three attempts are the wrong authority, the emptied file and the right file.
  EXPECT_EQ(c.Attempts(), 3u);
}

// What takes the CA file's name at a later attempt (a FIFO, a directory, a
// file far too large for a bundle, a symlink loop) is refused with its
// cause, logged, and retried; the connect loop never waits on it.
TEST_F(ClientTest, CaPathThatIsNoUsableFileAtALaterAttemptIsRefusedAndRetried) {
  struct Case {
    const char* name;
    // Creates the obstacle at a path that the test has just cleared, while the connect loop is
    // parked between two attempts.
    std::function<void(const std::string&)> plant;
    const char* cause;
  } cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "is a directory"},
      {"oversized",
       [](const std::string& p) {
         std::ofstream(p).flush();
         // 100u << 20 is 104857600 bytes, or 100 MiB. Growing an empty file this way leaves a
         // hole, so the case needs neither the time nor the disk space for that much data.
         std::filesystem::resize_file(p, 100u << 20);  // sparse: nothing is written
       },
       "larger than"},
      {"symlink loop",
       [](const std::string& p) { std::filesystem::create_symlink(p, p); },
       "too many levels of symbolic links"},
  };
  auto other = controlplane::GenerateTLS(dir_ + "/other");
  ASSERT_TRUE(other);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string ca = dir_ + "/ca-" + std::string(tc.name);
    std::filesystem::copy_file(other->ca_file, ca);  // the first attempt fails its handshake
    opts_.CaFile = ca;
    opts_.ConnectRetrySec = 1;
    opts_.ConnectRetryJitter = false;
    base::ManualClock clock;
    Client c(opts_, clock);
    // The fixture's log is shared by all four cases, so each one counts from where the previous
    // one stopped and expects exactly one more line.
    const size_t before = Logs("Cannot load TLS file").size();
    std::thread t([&] { EXPECT_FALSE(c.Connect(base::Background())); });
    ASSERT_TRUE(clock.AwaitWaiters(1));
    std::filesystem::remove(ca);
    tc.plant(ca);
    clock.Advance(base::Seconds(1));
    // A waiter on the clock means that the attempt has failed and the loop is waiting to retry. If
    // none shows up within the bound, the attempt is stuck on the file itself; the result is kept
    // so that the thread can be freed before the failure is reported.
    const bool waited = clock.AwaitWaiters(1);
    if (!waited) {
      // A reader stuck opening the FIFO: a writer lets it go.
      int w = ::open(ca.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // Opening a FIFO for writing without blocking fails when nobody has it open for reading, so
      // a negative descriptor is an expected outcome here. When it succeeds, the blocked reader's
      // open returns and the loop can go on.
      if (w >= 0) ::close(w);
      ASSERT_TRUE(clock.AwaitWaiters(1));
    }
    EXPECT_TRUE(waited) << "the attempt waited on the file";
    auto lines = Logs("Cannot load TLS file");
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_THAT(lines.back(), HasSubstr(tc.cause));
    // remove_all copes with all four obstacles: it deletes the directory, and it removes the
    // looping symlink itself instead of following it. The name has to be free again because this
    // copy_file refuses to overwrite.
    std::filesystem::remove_all(ca);
    std::filesystem::copy_file(cp_->ca_file(), ca);
    clock.Advance(base::Seconds(1));
    t.join();
    EXPECT_TRUE(c.HasConnection());
  }
}

TEST_F(ClientTest, AuthenticationAndSessionMetadata) {
  auto c = Connected();
  NodeKey key;
  // The empty group name at the end checks that the list travels as given, without empty entries
  // being dropped.
  auto hash = c->Subscribe("token", key.PublicDER(), "node-1", {"a", "b", ""});
  ASSERT_TRUE(hash) << hash.error().message();
  auto enrolments = cp_->Enrolments();
  ASSERT_EQ(enrolments.size(), 1u);
  EXPECT_EQ(enrolments[0].hash_id, *hash);
  EXPECT_EQ(enrolments[0].token, "token");
  EXPECT_EQ(enrolments[0].public_key, key.PublicDER());
  EXPECT_EQ(enrolments[0].enroll_name, "node-1");
  EXPECT_EQ(enrolments[0].group_names, (std::vector<std::string>{"a", "b", ""}));

  auto challenge = c->Challenge(key.PublicDER());
  ASSERT_TRUE(challenge);
  ASSERT_FALSE(c->SolveChallenge(*challenge, key.Sign(*challenge)));
  ASSERT_EQ(cp_->Sessions().size(), 1u);
  const std::string sid = cp_->Sessions()[0];
  EXPECT_EQ(c->SessionID(), sid);

  // A rejected solution keeps the identifier.
  auto second = c->Challenge(key.PublicDER());
  ASSERT_TRUE(second);
  base::Error bad = c->SolveChallenge(*second, "not a signature");
  EXPECT_EQ(StatusCode(bad), kCodeUnauthenticated);
  EXPECT_EQ(c->SessionID(), sid);

  StringSink sink;
  EXPECT_FALSE(c->SendManifestSyncFeedback(base::Background(), 9, sink));
  EXPECT_FALSE(c->Finalize(base::Background()));
  for (const auto& call : cp_->Calls()) {
    SCOPED_TRACE(call.method);
    // The three calls that set up a session go out without the metadata entry at all, even the
    // second challenge, which was sent while a session existed. The other calls carry the
    // identifier that the control plane handed out.
    if (call.method == "EdgeNodeSubscribe" || call.method == "EdgeNodeGetChallenge" ||
        call.method == "EdgeNodeSolveChallenge") {
      EXPECT_FALSE(call.sessionid.has_value());
    } else {
      EXPECT_EQ(call.sessionid, sid);
    }
  }
  EXPECT_EQ(cp_->Feedback(), std::vector<uint64_t>{9});
  EXPECT_EQ(cp_->Finalizations(), 1);
}

TEST_F(ClientTest, FailedSolutionBeforeAnyKeepsTheEmptyIdentifier) {
  auto c = Connected();
  auto challenge = c->Challenge("k");
  ASSERT_TRUE(challenge);
  EXPECT_TRUE(c->SolveChallenge(*challenge, "bad"));
  EXPECT_EQ(c->SessionID(), "");
  cp_->SetManifest(1, "x");
  StringSink sink;
  EXPECT_EQ(StatusCode(c->FetchManifest(base::Background(), 1, sink)), kCodeUnauthenticated);
  // An optional compares equal to "" only when it holds a value, so this shows that the entry was
  // sent with empty text. That differs from the authentication calls, where it is absent.
  EXPECT_EQ(cp_->Calls("EdgeNodeFetchManifest").at(0).sessionid, "");
}

TEST_F(ClientTest, AuthenticationCallsHaveTheirOwnDeadline) {
  opts_.GrpcCallTimeoutSec = 1;
  auto c = Connected();
  // Nothing opens gate 1 before TearDown, and the gate's own bound is ten seconds, so the
  // one-second call limit is what ends the call.
  cp_->SetCallHook([this](const std::string& method) {
    if (method == "EdgeNodeSubscribe") gates_.Wait(1);
  });
  auto hash = c->Subscribe("t", "k", "n", {});
  ASSERT_FALSE(hash);
  EXPECT_EQ(StatusCode(hash.error()), kCodeDeadlineExceeded);
}

// The accepted range is 0x20 to 0x7e. The message names the first offending byte and its offset
// counted from 0: in "caf\xc3\xa9" the letters take offsets 0 to 2, so 0xc3 is reported at 3 and
// 0xa9 is not mentioned. The NUL case passes its length explicitly, because a string built from a
// plain literal would stop at the NUL.
TEST(SessionIDTest, OnlyWhatTravelsAsASCIIMetadataIsAccepted) {
  struct Case {
    const char* name;
    std::string id;
    std::string want;  // "" when accepted
  } cases[] = {
      {"hex", "0123456789abcdef", ""},
      {"empty", "", ""},
      {"every printable byte and the space", " !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", ""},
      {"NUL", std::string("ab\0cd", 5), "session identifier cannot be sent as metadata: byte 0x00 at offset 2"},
      {"control byte", "sess\x01", "session identifier cannot be sent as metadata: byte 0x01 at offset 4"},
      {"tab", "a\tb", "session identifier cannot be sent as metadata: byte 0x09 at offset 1"},
      {"line end", "ab\n", "session identifier cannot be sent as metadata: byte 0x0a at offset 2"},
      {"DEL", "\x7f", "session identifier cannot be sent as metadata: byte 0x7f at offset 0"},
      {"UTF-8", "caf\xc3\xa9", "session identifier cannot be sent as metadata: byte 0xc3 at offset 3"},
      {"0xff", "\xff", "session identifier cannot be sent as metadata: byte 0xff at offset 0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(CheckSessionID(tc.id).message(), tc.want);
  }
}

TEST_F(ClientTest, SessionIdentifierThatCannotTravelIsRefusedAndNotKept) {
  auto c = Connected();
  NodeKey key;
  cp_->SetManifest(1, "m");
  // A good identifier first, then ones the runtime would abort on, each
  // after a session that worked.
  const std::string bad[] = {"bad\x07id", "tab\tid", "caf\xc3\xa9", std::string("nul\0id", 6)};
  for (const std::string& id : bad) {
    SCOPED_TRACE(id);
    // Queues the identifiers for the next two solved challenges: the first pass of the inner loop
    // gets the good one and the second pass the bad one.
    cp_->SetNextSessions({" spaced out ", id});
    for (int i = 0; i < 2; ++i) {
      auto challenge = c->Challenge(key.PublicDER());
      ASSERT_TRUE(challenge);
      base::Error err = c->SolveChallenge(*challenge, key.Sign(*challenge));
      StringSink sink;
      base::Error fetch = c->FetchManifest(base::Background(), 1, sink);
      if (i == 0) {
        // Spaces travel, at either end too, and the control plane gets
        // exactly the identifier it handed out.
        ASSERT_FALSE(err);
        EXPECT_EQ(c->SessionID(), " spaced out ");
        EXPECT_FALSE(fetch);
        EXPECT_EQ(cp_->Calls("EdgeNodeFetchManifest").back().sessionid, " spaced out ");
      } else {
        EXPECT_THAT(err.message(), HasSubstr("session identifier cannot be sent as metadata"));
        EXPECT_EQ(c->SessionID(), "");  // the previous one is not kept either
        // The next session-bound call goes out, without an identifier.
        EXPECT_EQ(StatusCode(fetch), kCodeUnauthenticated);
        EXPECT_EQ(cp_->Calls("EdgeNodeFetchManifest").back().sessionid, "");
      }
    }
  }
}

TEST_F(ClientTest, AuthenticationCallsEndWithTheClientsLifetime) {
  opts_.GrpcCallTimeoutSec = 300;
  auto [life, end] = base::WithCancel(base::Background());
  // The client gets its lifetime as a separate context, and Connect is given the background one.
  // With the call limit at 300 s, ending the lifetime is what remains to stop the call.
  Client c(opts_, base::RealClock(), life);
  ASSERT_FALSE(c.Connect(base::Background()));
  cp_->SetStall("EdgeNodeSolveChallenge", true);
  auto result = std::async(std::launch::async, [&c] { return c.SolveChallenge("challenge", "signature"); });
  // Waits until the control plane has seen the call, so that end() interrupts one in flight
  // instead of stopping it before it starts.
  ASSERT_TRUE(Eventually([&] { return cp_->Calls("EdgeNodeSolveChallenge").size() == 1; }));
  end();
  // The outcome is stored before anything is asserted: a future from std::async blocks in its
  // destructor until the task is done, so the stall has to be lifted before ASSERT_TRUE may leave
  // the test.
  const bool ended = result.wait_for(kBound) == std::future_status::ready;
  cp_->SetStall("EdgeNodeSolveChallenge", false);  // lets a call that is still waiting go
  ASSERT_TRUE(ended) << "the call outlived the client's lifetime";
  EXPECT_EQ(StatusCode(result.get()), kCodeCanceled);
  // Later calls end at once.
  EXPECT_EQ(StatusCode(c.Challenge("k").error()), kCodeCanceled);
}

TEST_F(ClientTest, ChunkStreamsDeliverThePayloadInOrder) {
  auto c = Connected();
  Authenticate(*c);
  const std::string doc = "0123456789abcdefghijklmnopqrstuvwxyz";  // several 7-byte chunks
  // With the suffix this payload is 45 bytes, that is six chunks of 7 and a last one of 3, so both
  // full and partial chunks are covered. The distinct suffixes show that every call fetched its
  // own document.
  cp_->SetManifest(4, doc + "-manifest");
  cp_->SetCommitLog(3, doc + "-log");
  cp_->SetArtifact(77, doc + "-record");
  cp_->SetArtifactContent(77, doc + "-content");
  // The empty chunk in the middle must not be taken for the end of the stream: the sink has to
  // receive "ok!" and not just "ok".
  cp_->SetFeedbackReply({"ok", "", "!"});
  struct Case {
    const char* name;
    std::function<base::Error(ByteSink&)> call;
    std::string want;
  } cases[] = {
      {"manifest", [&](ByteSink& s) { return c->FetchManifest(base::Background(), 4, s); }, doc + "-manifest"},
      {"commit log", [&](ByteSink& s) { return c->FetchManifestCommitLog(base::Background(), 3, s); }, doc + "-log"},
      {"record", [&](ByteSink& s) { return c->FetchArtifact(base::Background(), 77, s); }, doc + "-record"},
      {"content", [&](ByteSink& s) { return c->FetchArtifactContent(base::Background(), 77, s); }, doc + "-content"},
      {"feedback", [&](ByteSink& s) { return c->SendManifestSyncFeedback(base::Background(), 4, s); }, "ok!"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    StringSink sink;
    EXPECT_FALSE(tc.call(sink));
    EXPECT_EQ(sink.data(), tc.want);
  }
}

TEST_F(ClientTest, ChunkStreamEdgeCases) {
  auto c = Connected();
  Authenticate(*c);
  cp_->SetArtifactContent(1, "");
  cp_->SetArtifactContent(2, "abcdefghijklmnopqrstuvwxyz");
  {
    SCOPED_TRACE("empty payload");
    StringSink sink;
    EXPECT_FALSE(c->FetchArtifactContent(base::Background(), 1, sink));
    EXPECT_EQ(sink.data(), "");
  }
  {
    SCOPED_TRACE("unknown artifact: the status passes through");
    StringSink sink;
    base::Error err = c->FetchArtifactContent(base::Background(), 99, sink);
    EXPECT_EQ(err.message(), "rpc error: code = NotFound desc = artifact 99 not found");
  }
  {
    SCOPED_TRACE("sink write error");
    FailingSink sink;
    EXPECT_EQ(c->FetchArtifactContent(base::Background(), 2, sink).message(), "disk full");
  }
  {
    SCOPED_TRACE("stream cut: the sink keeps the prefix");
    // Ten bytes are one full chunk and three bytes of the next. They stay in the sink although the
    // call fails, so whoever reads a sink after an error has to expect a partial payload.
    cp_->SetCutAfterBytes(10);
    StringSink sink;
    base::Error err = c->FetchArtifactContent(base::Background(), 2, sink);
    EXPECT_EQ(StatusCode(err), kCodeUnavailable);
    EXPECT_EQ(sink.data(), "abcdefghij");
  }
}

// A chunk stream the peer (or a proxy on the way) resets with CANCELLED was
// not ended by us: it is the peer's failure, which the breaker and the
// health monitor count, with its code and text as they came.
TEST_F(ClientTest, ChunkStreamCancelledByThePeerIsItsFailure) {
  auto c = Connected();
  Authenticate(*c);
  cp_->SetArtifactContent(4, "abcdefghij");
  // Makes the next content call end with this status, once. Neither the caller's context nor the
  // client's lifetime is cancelled, which is what separates this from a cancellation of our own.
  cp_->FailNext("EdgeNodeFetchArtifactContent", 1, kCodeCanceled, "stream reset");
  StringSink sink;
  base::Error err = c->FetchArtifactContent(base::Background(), 4, sink);
  EXPECT_EQ(err.message(), "rpc error: code = Canceled desc = stream reset");
  EXPECT_EQ(StatusCode(err), kCodeCanceled);
  EXPECT_TRUE(base::IsPeerFailure(err));
  EXPECT_FALSE(base::IsCancelled(err));
}

TEST_F(ClientTest, SlowButSteadyStreamCompletes) {
  opts_.PerChunkTimeoutSec = 120;
  base::ManualClock clock;
  auto c = Connected(clock);
  Authenticate(*c);
  cp_->SetArtifactContent(5, "abcdefghijklmn");  // two chunks of 7
  // The hook lets chunk 0 go at once and holds chunk n until gate n opens, so the test decides how
  // much clock time passes before each one.
  cp_->SetChunkHook([this](const std::string&, size_t index) { return index == 0 || gates_.Wait(index); });
  CountingSink sink;
  base::Error result = base::Error("not returned");
  std::thread t([&] { result = c->FetchArtifactContent(base::Background(), 5, sink); });
  for (size_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(sink.AwaitWrites(i));
    ASSERT_TRUE(clock.AwaitWaiters(2));
    // The clock moves while the next chunk is still held back, so the 100 s count as a pause
    // between chunks. Two passes make 200 s, more than the 120 s limit, and the stream completes
    // only because that limit starts again with each chunk.
    clock.Advance(base::Seconds(100));
    gates_.Open(i);
  }
  t.join();
  EXPECT_FALSE(result) << result.message();
  EXPECT_EQ(sink.data(), "abcdefghijklmn");
}

// A stream that trickles steadily, each chunk inside the per-chunk limit,
// still ends at the limit of the whole stream.
TEST_F(ClientTest, SteadyStreamEndsAtTheTotalLimit) {
  opts_.PerChunkTimeoutSec = 120;
  // The two pauses are 100 s each, below the 120 s per-chunk limit, but their sum of 200 s is past
  // this one. The third chunk is never released during the call, so the total limit is what ends
  // it.
  opts_.StreamTimeoutSec = 150;
  base::ManualClock clock;
  auto c = Connected(clock);
  Authenticate(*c);
  cp_->SetArtifactContent(5, "abcdefghijklmnopqrstu");  // three chunks of 7
  cp_->SetChunkHook([this](const std::string&, size_t index) { return index == 0 || gates_.Wait(index); });
  CountingSink sink;
  base::Error result = base::Error("not returned");
  std::thread t([&] { result = c->FetchArtifactContent(base::Background(), 5, sink); });
  ASSERT_TRUE(sink.AwaitWrites(1));
  ASSERT_TRUE(clock.AwaitWaiters(2));
  clock.Advance(base::Seconds(100));
  gates_.Open(1);
  ASSERT_TRUE(sink.AwaitWrites(2));
  clock.Advance(base::Seconds(100));  // 200 s in all: past the 150 s
  t.join();
  EXPECT_EQ(result.message(), "stream receive: total time limit reached (150s)");
  EXPECT_EQ(sink.data(), "abcdefghijklmn");
}

TEST_F(ClientTest, PauseLongerThanTheChunkLimitTimesOut) {
  opts_.PerChunkTimeoutSec = 120;
  base::ManualClock clock;
  auto c = Connected(clock);
  Authenticate(*c);
  cp_->SetArtifactContent(5, "abcdefghijklmn");
  cp_->SetChunkHook([this](const std::string&, size_t index) { return index == 0 || gates_.Wait(index); });
  CountingSink sink;
  base::Error result;
  std::thread t([&] { result = c->FetchArtifactContent(base::Background(), 5, sink); });
  ASSERT_TRUE(sink.AwaitWrites(1));
  ASSERT_TRUE(clock.AwaitWaiters(2));  // the chunk limit and the whole stream's
  // One second past the 120 s limit while chunk 1 is held at its gate. The first seven letters
  // were delivered earlier and stay in the sink.
  clock.Advance(base::Seconds(121));
  t.join();
  EXPECT_EQ(result.message(), "stream receive: chunk timeout reached (120s)");
  EXPECT_EQ(sink.data(), "abcdefg");
}

TEST_F(ClientTest, CancelledContextInterruptsTheStream) {
  base::ManualClock clock;
  auto c = Connected(clock);
  Authenticate(*c);
  cp_->SetArtifact(5, "abcdefghijklmn");
  cp_->SetChunkHook([this](const std::string&, size_t index) { return index == 0 || gates_.Wait(index); });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  CountingSink sink;
  base::Error result;
  std::thread t([&, ctx = ctx] { result = c->FetchArtifact(ctx, 5, sink); });
  ASSERT_TRUE(sink.AwaitWrites(1));
  // The first chunk has arrived, so this interrupts a running stream. The manual clock is never
  // advanced, which rules out both time limits as the cause.
  cancel();
  t.join();
  EXPECT_EQ(result.message(), "stream receive interrupted");
  EXPECT_EQ(clock.Waiters(), 0u);  // the call left no timer behind
}

class FactsTest : public ClientTest {
 protected:
  // SendFacts takes no facts argument: it finds them in its context, as a string map stored under
  // kFactsKey. A context without that entry makes it fail.
  base::ContextPtr WithFacts(std::map<std::string, std::string> facts) {
    return base::WithValue(base::Background(), std::string(kFactsKey), std::move(facts));
  }
  // Nine known facts and one name that is not a fact type. HOSTNAME has to be dropped silently,
  // leaving the control plane with numbers 0 to 8 and nothing else.
  std::map<std::string, std::string> AllFacts() {
    return {{"CLIENT_VERSION", "1.22.0"}, {"ARCH", "arm"},     {"OS_NAME", "linux"},
            {"OS_VERSION", "12"},         {"OS_DISTRO", "debian"}, {"CPUS", "4"},
            {"RAM_SIZE", "1024"},         {"CHANGESET_RM_PATH", "/rm"}, {"CHANGESET_ADD_PATH", "/add"},
            {"HOSTNAME", "not a fact type"}};
  }
};

TEST_F(FactsTest, SendsTheKnownFactsByNumber) {
  auto c = Connected();
  Authenticate(*c);
  ASSERT_FALSE(c->SendFacts(WithFacts(AllFacts())));
  auto facts = cp_->Facts();
  ASSERT_EQ(facts.size(), 1u);
  EXPECT_EQ(facts[0], (std::map<int, std::string>{{0, "1.22.0"}, {1, "arm"}, {2, "linux"}, {3, "12"}, {4, "debian"},
                                                  {5, "4"}, {6, "1024"}, {7, "/rm"}, {8, "/add"}}));
  EXPECT_EQ(cp_->Calls("EdgeNodeFacts").at(0).sessionid, c->SessionID());
}

TEST_F(FactsTest, MissingReplyIsToleratedWithAWarning) {
  auto c = Connected();
  Authenticate(*c);
  // The server closes the call with a success status but no reply message. gRPC reports this as a
  // cardinality violation, which the client turns into a warning and a successful return.
  cp_->SetFactsReply(controlplane::FactsReply::kNoReply);
  EXPECT_FALSE(c->SendFacts(WithFacts({{"ARCH", "arm"}})));
  auto warn = Logs("server returned no response for EdgeNodeFacts after stream close; continuing for backward "
                   "compatibility");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_THAT(warn[0], HasSubstr("\"level\":\"warn\""));
  EXPECT_THAT(warn[0], HasSubstr("cardinality violation"));
}

TEST_F(FactsTest, ErrorsAreLoggedAndReturned) {
  auto c = Connected();
  Authenticate(*c);
  cp_->SetFactsReply(controlplane::FactsReply::kError);
  base::Error err = c->SendFacts(WithFacts({{"ARCH", "arm"}}));
  EXPECT_EQ(err.message(), "rpc error: code = Internal desc = facts rejected");
  EXPECT_EQ(Logs("The Varnok server is unreachable! Verify your internet connection to 127.0.0.1!").size(), 1u);
  EXPECT_EQ(c->SendFacts(base::Background()).message(), "failed to retrieve facts from client context");
}

class PushTest : public ClientTest {
 protected:
  // Each receive gets a fresh real-time bound of its own and returns nullopt when it runs out, so
  // callers assert on the result before they use it.
  std::optional<ManifestVersionNotification> Next(PushQueue& q) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kBound, base::RealClock());
    auto n = q.Recv(ctx);
    cancel();
    return n;
  }
};

// The control plane here has a stock gRPC server's ping policy: pings
// without data no more often than every 5 minutes, and GOAWAY
// "too_many_pings" after two earlier ones (the stream ends: "Too many
// pings"). A period below it ends an idle
// push stream within a few pings; the default period stays above it.
TEST_F(PushTest, KeepaliveBelowAStockServersMinimumEndsThePushStreamAndTheDefaultStaysAbove) {
  constexpr long kStockMinimumSec = 300;
  // The default exists in two places, the client's options and the endpoint configuration, and
  // both have to stay above the minimum.
  EXPECT_GT(Options{}.KeepaliveSec, kStockMinimumSec);
  EXPECT_GT(config::EndpointConfig{}.KeepaliveSec, kStockMinimumSec);

  opts_.KeepaliveSec = 1;
  auto c = Connected();
  Authenticate(*c);
  auto queue = std::make_shared<PushQueue>(0);
  ASSERT_FALSE(c->SetUpdateChannel(base::Background(), queue));
  ASSERT_TRUE(cp_->AwaitPushStreams(1));
  auto n = Next(*queue);  // bounded: three pings take some three seconds
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Type, kPushFinalize);
  ASSERT_FALSE(Logs("push stream ended (").empty());
  EXPECT_THAT(Logs("push stream ended (")[0], HasSubstr("Unavailable desc = Too many pings"));
}

TEST_F(PushTest, MessagesThenOneFinalizeWhenTheServerEndsTheStream) {
  auto c = Connected();
  Authenticate(*c);
  // With capacity zero the queue stores nothing: the receiver hands over each message only when
  // somebody takes it. Messages therefore arrive one by one through Next, in the order pushed.
  auto queue = std::make_shared<PushQueue>(0);
  ASSERT_FALSE(c->SetUpdateChannel(base::Background(), queue));
  ASSERT_TRUE(cp_->AwaitPushStreams(1));
  cp_->Push(controlplane::kPushVersion, 0);
  cp_->Push(controlplane::kPushVersion, 12);
  cp_->Push(controlplane::kPushDelete, 13);
  cp_->Push(9, 14);  // unknown type: passed on unchanged
  cp_->ClosePushStreams();
  std::vector<ManifestVersionNotification> got;
  for (int i = 0; i < 5; ++i) {
    auto n = Next(*queue);
    ASSERT_TRUE(n);
    got.push_back(*n);
  }
  // The first member is the version and the second the type. Version 0 is delivered like any
  // other, the unknown type 9 keeps its number, and the closing entry carries version 0 because no
  // manifest goes with it.
  EXPECT_EQ(got, (std::vector<ManifestVersionNotification>{
                     {0, kPushVersion}, {12, kPushVersion}, {13, kPushDelete}, {14, 9}, {0, kPushFinalize}}));
  const std::string sid = c->SessionID();
  c.reset();  // joins the receiver
  // The receiver has been joined, so nothing more can arrive; an empty queue now proves that the
  // fifth entry was the only finalize.
  EXPECT_FALSE(queue->TryRecv());
  EXPECT_EQ(cp_->Calls("EdgeNodePush").at(0).sessionid, sid);
  EXPECT_EQ(Logs("\"message\":\"push stream ended\"").size(), 1u);
  EXPECT_EQ(Logs("\"message\":\"push stream ended (EOF)\"").size(), 1u);
}

// A receiver whose thread cannot be created is an error of
// SetUpdateChannel and opens no stream; the next call, with threads
// available again, opens one.
TEST_F(PushTest, AReceiverThatCannotStartIsAnErrorAndOpensNothing) {
  testutil::ThreadStarterFake threads;
  auto c = std::make_unique<Client>(opts_, base::RealClock(), base::Background(), threads.Starter());
  ASSERT_FALSE(c->Connect(base::Background()));
  Authenticate(*c);
  auto queue = std::make_shared<PushQueue>(0);
  // Refuses threads from the next one on. Connect and Authenticate have already run, so the
  // refusal falls on the receiver of the push stream.
  threads.RefuseFrom(1);
  base::Error err = c->SetUpdateChannel(base::Background(), queue);
  EXPECT_EQ(err.message(), "cannot start task: " + base::Error::FromErrno(EAGAIN).message());
  // The thread is obtained before the stream is opened, so a refusal leaves no call on the control
  // plane that nobody would read.
  EXPECT_TRUE(cp_->Calls("EdgeNodePush").empty());
  EXPECT_FALSE(queue->TryRecv());

  threads.Allow();
  ASSERT_FALSE(c->SetUpdateChannel(base::Background(), queue));
  ASSERT_TRUE(cp_->AwaitPushStreams(1));
  cp_->ClosePushStreams();
  auto n = Next(*queue);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (ManifestVersionNotification{0, kPushFinalize}));
  c.reset();
  // Destroying the client has to end and join the receiver thread, not merely close the stream.
  EXPECT_EQ(threads.Live(), 0);
}

TEST_F(PushTest, ReceiverNeverStaysBlockedAfterItsContextEnds) {
  auto c = Connected();
  Authenticate(*c);
  auto queue = std::make_shared<PushQueue>(0);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_FALSE(c->SetUpdateChannel(ctx, queue));
  ASSERT_TRUE(cp_->AwaitPushStreams(1));
  cp_->Push(controlplane::kPushVersion, 5);  // nobody reads: the receiver waits on the queue
  cp_->ClosePushStreams();
  // The receiver is stuck offering version 5 to a queue that nobody reads. If the hand-over did
  // not watch the context, the destructor's join below would never return.
  cancel();
  c.reset();  // returns only once the receiver has ended
  EXPECT_FALSE(queue->TryRecv());
}

TEST_F(PushTest, DisconnectEndsTheStreamWithFinalize) {
  base::ManualClock clock;
  auto c = Connected(clock);
  Authenticate(*c);
  auto queue = std::make_shared<PushQueue>(0);
  ASSERT_FALSE(c->SetUpdateChannel(base::Background(), queue));
  ASSERT_TRUE(cp_->AwaitPushStreams(1));
  EXPECT_FALSE(c->Disconnect());
  auto n = Next(*queue);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (ManifestVersionNotification{0, kPushFinalize}));
  // HasConnection stays true after Disconnect, so it does not show whether a session is open at
  // the moment.
  EXPECT_TRUE(c->HasConnection());
  // A chunk stream waits for the next session, at most the per-chunk limit;
  // none comes, and the closed connection refuses it.
  StringSink sink;
  base::Error result;
  std::thread t([&] { result = c->FetchManifest(base::Background(), 1, sink); });
  ASSERT_TRUE(clock.AwaitWaiters(1));
  clock.Advance(base::Seconds(opts_.PerChunkTimeoutSec));
  t.join();
  EXPECT_EQ(StatusCode(result), kCodeCanceled);
}

// A chunk stream opened between two sessions (an update that outlived the
// session it started in) goes out on the next session once its challenge
// is solved, and ends with its context while it waits.
TEST_F(ClientTest, ChunkStreamBetweenSessionsWaitsForTheNextSession) {
  base::ManualClock clock;
  auto c = Connected(clock);
  Authenticate(*c);
  cp_->SetArtifactContent(3, "abcdefghij");
  ASSERT_FALSE(c->Disconnect());
  {
    SCOPED_TRACE("the next session opens");
    StringSink sink;
    base::Error result;
    std::thread t([&] { result = c->FetchArtifactContent(base::Background(), 3, sink); });
    ASSERT_TRUE(clock.AwaitWaiters(1));
    ASSERT_FALSE(c->Connect(base::Background()));
    EXPECT_EQ(clock.Waiters(), 1u);  // connected, not yet authenticated: still waiting
    // The waiting fetch goes out as soon as this session is authenticated. The clock has not
    // moved, so it was the solved challenge that released it and not a time limit.
    Authenticate(*c);
    t.join();
    EXPECT_FALSE(result) << result.message();
    EXPECT_EQ(sink.data(), "abcdefghij");
  }
  ASSERT_FALSE(c->Disconnect());
  {
    SCOPED_TRACE("its context ends first");
    auto [ctx, cancel] = base::WithCancel(base::Background());
    StringSink sink;
    base::Error result;
    std::thread t([&, ctx = ctx] { result = c->FetchArtifactContent(ctx, 3, sink); });
    ASSERT_TRUE(clock.AwaitWaiters(1));
    cancel();
    t.join();
    EXPECT_TRUE(base::IsCancelled(result)) << result.message();
    EXPECT_EQ(clock.Waiters(), 0u);
  }
}

// Push messages that do not parse: a length that runs past the end, a tag
// without its value, a varint of eleven bytes, field number 0.
const struct {
  const char* name;
  // Built with explicit lengths, since the last entry consists of NUL bytes, which would end a
  // string made from a plain literal.
  std::string bytes;
} kMalformedPushes[] = {
    {"length past the end", std::string("\x7a\xff\xff\xff\x0f", 5)},
    {"tag without value", std::string("\x08", 1)},
    {"eleven-byte varint", std::string("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 12)},
    {"field number 0", std::string("\x00\x00", 2)},
};

TEST_F(PushTest, MessageThatDoesNotParseEndsTheStreamWithFinalize) {
  auto c = Connected();
  Authenticate(*c);
  for (const auto& tc : kMalformedPushes) {
    SCOPED_TRACE(tc.name);
    // Each case opens a new push stream on the same client with a queue of its own, so an earlier
    // malformed message must not keep the client from subscribing again.
    auto queue = std::make_shared<PushQueue>(0);
    ASSERT_FALSE(c->SetUpdateChannel(base::Background(), queue));
    ASSERT_TRUE(cp_->AwaitPushStreams(1));
    cp_->Push(controlplane::kPushVersion, 4);
    cp_->PushRaw(tc.bytes);
    cp_->Push(controlplane::kPushVersion, 5);  // never read
    auto first = Next(*queue);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (ManifestVersionNotification{4, kPushVersion}));
    // The control plane keeps the stream open: the receiver cancels it
    // rather than wait for its status.
    auto last = Next(*queue);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, (ManifestVersionNotification{0, kPushFinalize}));
    // Waiting for the count to reach zero also protects the next round, whose AwaitPushStreams(1)
    // could otherwise be satisfied by the stream that is just ending.
    EXPECT_TRUE(Eventually([&] { return cp_->PushStreams() == 0; }));
    // The logged size is that of the whole message: 5, 1, 12 and 2 bytes for the four cases. As
    // the sizes differ, each round finds exactly one matching line although the log keeps those of
    // earlier rounds.
    EXPECT_EQ(Logs(fmt::format("\"message\":\"push stream ended (push message of {} bytes does not parse)\"",
                               tc.bytes.size()))
                  .size(),
              1u);
  }
}

TEST_F(PushTest, StreamThatCannotBeOpenedEndsInFinalize) {
  auto c = Connected();
  Authenticate(*c);
  // 14 is gRPC's number for Unavailable, the name under which the status appears in the log line
  // below.
  cp_->FailNext("EdgeNodePush", 1, 14, "not now");
  auto queue = std::make_shared<PushQueue>(0);
  // Opening is not waited for: the failure comes as the stream's end, and
  // the session is started over like after any other end.
  ASSERT_FALSE(c->SetUpdateChannel(base::Background(), queue));
  auto n = Next(*queue);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (ManifestVersionNotification{0, kPushFinalize}));
  EXPECT_EQ(Logs("\"message\":\"push stream ended (rpc error: code = Unavailable desc = not now)\"").size(), 1u);
}

class TraceExportTest : public ClientTest {
 protected:
  // A set ignores the order of arrival, which is not fixed between calls that run side by side.
  std::set<std::string> Received() {
    auto traces = cp_->Traces();
    return {traces.begin(), traces.end()};
  }
  // The control plane keeps all lines it has received, so the expected sets grow from step to
  // step. The comparison is exact: a line that starts too early makes it fail as surely as one
  // that is missing.
  bool AwaitReceived(const std::set<std::string>& want) {
    return Eventually([&] { return Received() == want; });
  }
};

TEST_F(TraceExportTest, StartedLinesRunOnTheirOwnInOrderAndBounded) {
  opts_.TraceCallsInFlight = 2;
  opts_.TraceLinesWaiting = 3;
  Client c(opts_, base::RealClock());
  EXPECT_EQ(c.StartTrace("t0", "early").message(), "client service not initialized");
  ASSERT_FALSE(c.Connect(base::Background()));
  cp_->SetHoldTraces(true);  // no reply stream ever ends by itself

  // Returns at once for each line (of five traces): two calls start, three
  // lines wait, the sixth finds no room.
  for (const char* line : {"l1", "l2", "l3", "l4", "l5"}) {
    // Every line gets a trace name of its own, such as "tl1", because lines of one trace wait for
    // each other and would leave a slot unused here.
    EXPECT_FALSE(c.StartTrace(std::string("t") + line, line)) << line;
  }
  EXPECT_EQ(c.StartTrace("t6", "l6").message(), "failed to send trace: 3 lines are waiting already");

  // The waiting lines start in their order, as running calls end.
  ASSERT_TRUE(AwaitReceived({"l1", "l2"}));
  EXPECT_EQ(cp_->OpenTraceCalls(), 2u);
  // Ends the two held calls, which frees both slots: l3 and l4 go out and l5 still waits. The
  // second release lets l5 go.
  cp_->ReleaseTraces();
  ASSERT_TRUE(AwaitReceived({"l1", "l2", "l3", "l4"}));
  cp_->ReleaseTraces();
  ASSERT_TRUE(AwaitReceived({"l1", "l2", "l3", "l4", "l5"}));
  cp_->ReleaseTraces();
  EXPECT_TRUE(Eventually([&] { return cp_->OpenTraceCalls() == 0; }));
  EXPECT_FALSE(cp_->Calls("SendTrace").at(0).sessionid.has_value());
}

// The first started line needs the trace thread: when it cannot be
// created, the line is refused with that error and the next one starts it.
TEST_F(TraceExportTest, ATraceThreadThatCannotStartRefusesTheLine) {
  testutil::ThreadStarterFake threads;
  Client c(opts_, base::RealClock(), base::Background(), threads.Starter());
  ASSERT_FALSE(c.Connect(base::Background()));
  threads.RefuseFrom(1);
  EXPECT_EQ(c.StartTrace("t", "lost").message(),
            "failed to send trace: cannot start task: " + base::Error::FromErrno(EAGAIN).message());
  threads.Allow();
  ASSERT_FALSE(c.StartTrace("t", "sent"));
  // The exact match shows that the refused line was dropped and not kept for the next start.
  ASSERT_TRUE(AwaitReceived({"sent"}));
  // One started thread serves from now on; the refused attempt does not count as started.
  EXPECT_EQ(threads.Started(), 1);
}

TEST_F(TraceExportTest, LinesOfATraceGoOneAfterTheOther) {
  Client c(opts_, base::RealClock());
  ASSERT_FALSE(c.Connect(base::Background()));
  cp_->SetHoldTraces(true);
  for (auto [trace, line] : {std::pair{"t", "t1"}, {"t", "t2"}, {"u", "u1"}, {"t", "t3"}, {"u", "u2"}}) {
    ASSERT_FALSE(c.StartTrace(trace, line)) << line;
  }
  // Slots are free, but each trace has its first line's call open.
  ASSERT_TRUE(AwaitReceived({"t1", "u1"}));
  EXPECT_EQ(cp_->OpenTraceCalls(), 2u);
  // The first round had t1 and u1 open. This release lets t2 and u2 go, and the next one t3, since
  // each trace sends its next line only after the previous call has ended.
  cp_->ReleaseTraces();
  ASSERT_TRUE(AwaitReceived({"t1", "u1", "t2", "u2"}));
  cp_->ReleaseTraces();
  ASSERT_TRUE(AwaitReceived({"t1", "u1", "t2", "u2", "t3"}));
  cp_->ReleaseTraces();
  std::vector<std::string> t;
  // The sets above say nothing about order, so the order within one trace is checked on the
  // control plane's list. The order between t and u is left open.
  for (const std::string& line : cp_->Traces()) {
    if (line[0] == 't') t.push_back(line);
  }
  EXPECT_EQ(t, (std::vector<std::string>{"t1", "t2", "t3"}));
}

TEST_F(TraceExportTest, CallsEndWithTheirTimeLimitAndWithTheLifetime) {
  opts_.GrpcCallTimeoutSec = 1;
  auto [life, end] = base::WithCancel(base::Background());
  auto c = std::make_unique<Client>(opts_, base::RealClock(), life);
  ASSERT_FALSE(c->Connect(base::Background()));
  cp_->SetHoldTraces(true);
  {
    SCOPED_TRACE("time limit");
    ASSERT_FALSE(c->StartTrace("t", "a"));
    ASSERT_TRUE(AwaitReceived({"a"}));
    EXPECT_TRUE(Eventually([&] { return cp_->OpenTraceCalls() == 0; }));
  }
  // A new client is built after the change, and the limit is now long enough that ending the
  // lifetime is the only thing left to stop the held call.
  opts_.GrpcCallTimeoutSec = 300;
  c = std::make_unique<Client>(opts_, base::RealClock(), life);
  ASSERT_FALSE(c->Connect(base::Background()));
  {
    SCOPED_TRACE("lifetime");
    ASSERT_FALSE(c->StartTrace("t", "b"));
    ASSERT_TRUE(AwaitReceived({"a", "b"}));
    end();
    EXPECT_TRUE(Eventually([&] { return cp_->OpenTraceCalls() == 0; }));
    EXPECT_EQ(c->StartTrace("t", "c").message(), "failed to send trace: context canceled");
  }
  {
    SCOPED_TRACE("destruction");
    // Made without the shared lifetime context, which has already ended and would refuse every
    // line.
    c = std::make_unique<Client>(opts_, base::RealClock());
    ASSERT_FALSE(c->Connect(base::Background()));
    ASSERT_FALSE(c->StartTrace("t", "d"));
    ASSERT_TRUE(AwaitReceived({"a", "b", "d"}));
    c.reset();  // cancels the held call and waits for it
    EXPECT_TRUE(Eventually([&] { return cp_->OpenTraceCalls() == 0; }));
  }
}

TEST_F(ClientTest, TracesAndFinalizeBeforeAndAfterConnecting) {
  Client c(opts_, base::RealClock());
  EXPECT_EQ(c.SendTrace(base::Background(), "line").message(), "client service not initialized");
  // Before there is a connection Finalize succeeds without doing anything, while SendTrace reports
  // an error. The empty call list confirms that neither reached the control plane.
  EXPECT_FALSE(c.Finalize(base::Background()));
  EXPECT_TRUE(cp_->Calls().empty());

  ASSERT_FALSE(c.Connect(base::Background()));
  cp_->SetTraceReply({"r1"});
  EXPECT_FALSE(c.SendTrace(base::Background(), "a\tb"));
  EXPECT_EQ(cp_->Traces(), std::vector<std::string>{"a\tb"});
  EXPECT_FALSE(cp_->Calls("SendTrace").at(0).sessionid.has_value());
  // The reply's text goes to the log and not to the caller. Its quotes appear escaped because the
  // log lines are JSON.
  EXPECT_EQ(Logs("push stream ended (BytesChunk: \\\"r1\\\")").size(), 1u);

  cp_->FailNext("SendTrace", 1, 13, "boom");
  // 13 is gRPC's number for Internal. SendTrace puts its own prefix in front of the status text,
  // unlike the chunk fetches, which pass it on bare.
  EXPECT_EQ(c.SendTrace(base::Background(), "x").message(),
            "error receiving chunk: rpc error: code = Internal desc = boom");
}

}  // namespace
}  // namespace varnok::grpcclient
