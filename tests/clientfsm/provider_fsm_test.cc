// The state machine with the real credentials provider on real files; only
// the session client and the update coordinator are stand-ins.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "auth/provider.h"
#include "base/log.h"
#include "clientfsm/clientfsm.h"
#include "clientfsm/provider_auth.h"

namespace varnok::clientfsm {
namespace {

namespace fs = std::filesystem;
using base::Error;

// A fresh directory per instance, removed with everything in it on destruction. Each test gets its
// own fixture object and so its own directory, which keeps key and token files from leaking
// between tests.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable local
    // string rather than a literal.
    std::string tmpl = (fs::temp_directory_path() / "varnok-fsm-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing, which matters inside
    // a destructor.
    fs::remove_all(path_, ec);
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Checks an Ed25519 signature the way the control plane does: against the
// DER public key the node presented.
bool VerifySignature(const std::string& public_key_der, const std::string& message, const std::string& sig) {
  // d2i_PUBKEY advances the pointer it is given, so it gets this local copy. It returns null for
  // malformed or empty input, which the check below turns into false.
  const auto* p = reinterpret_cast<const unsigned char*>(public_key_der.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PUBKEY(nullptr, &p, static_cast<long>(public_key_der.size())), EVP_PKEY_free);
  if (!key || EVP_PKEY_is_a(key.get(), "ED25519") != 1) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing. It also has no streaming
  // mode, so the whole message goes through the one-shot EVP_DigestVerify.
  return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// A control plane in miniature: enrols, challenges and verifies.
class ControlPlane : public Conn {
 public:
  Error Connect(const base::ContextPtr&) override {
    ++connects;
    return {};
  }
  Error Disconnect() override { return {}; }
  base::Result<std::string> Subscribe(const std::string& token, const std::string& public_key,
                                      const std::string& name, const std::vector<std::string>& groups) override {
    enrolments.push_back({token, public_key, name, groups});
    // The fixed ID that the tests later expect to find in the hashid file.
    return "hash-7";
  }
  base::Result<std::string> Challenge(const std::string& public_key) override {
    challenged_key = public_key;
    // The explicit length keeps the zero byte: six characters plus 0x00 and 0xff make 8 bytes.
    // Without it the string would stop at "nonce-", and code that cuts a challenge at a NUL would
    // go unnoticed.
    return std::string("nonce-\x00\xff", 8);
  }
  Error SolveChallenge(const std::string& challenge, const std::string& signature) override {
    // Checks against the key from the latest Challenge call, so Challenge has to come first; with
    // no key stored, verification fails. A session counts only after a valid signature.
    if (!VerifySignature(challenged_key, challenge, signature)) return Error("rpc error: invalid signature");
    ++sessions;
    return {};
  }
  Error SendFacts(const base::ContextPtr&) override { return {}; }
  Error SetUpdateChannel(const base::ContextPtr&, std::shared_ptr<PushQueue>) override { return {}; }
  Error Finalize(const base::ContextPtr&) override {
    ++finalizes;
    return {};
  }

  struct Enrolment {
    std::string token, public_key, name;
    std::vector<std::string> groups;
  };
  std::vector<Enrolment> enrolments;
  std::string challenged_key;
  int connects = 0, sessions = 0, finalizes = 0;
};

class PushLoop : public Manifest {
 public:
  std::shared_ptr<PushQueue> GetNotificationChannel() override { return queue; }
  Error HandlePushNotifications(const base::ContextPtr& ctx) override { return handle(ctx); }

  std::shared_ptr<PushQueue> queue = std::make_shared<PushQueue>(0);
  // Has to be set before a session gets as far as handling pushes, since calling an empty
  // std::function throws. Its return value becomes the result of the push loop.
  std::function<Error(const base::ContextPtr&)> handle;
};

class ProviderStateMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::Level::kDebug);
    // The sink captures this, so TearDown has to replace it before the fixture is destroyed. The
    // mutex guards logs_ against lines logged from other threads.
    log::SetOutput([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      logs_.emplace_back(line);
    });
  }
  void TearDown() override {
    log::SetOutput({});
    log::SetLevel(log::Level::kInfo);
  }

  // Only names paths; none of these files exist until a test or the provider writes them.
  auth::ProviderSettings Files() const {
    return {.PrivateKeyFile = dir_.Path("client.key"),
            .PublicKeyFile = dir_.Path("client.pub"),
            .HashIDFile = dir_.Path("hashid"),
            .EnrollName = "edge-1",
            .GroupNames = {"a", "b"},
            .TokenFile = dir_.Path("token")};
  }
  // Copies the paths from the provider's settings, so the state machine and the provider work on
  // the same files even when a test changes them.
  StateMachineSettings Settings(const auth::ProviderSettings& f) const {
    return {.TokenFile = f.TokenFile,
            .PrivateKeyFile = f.PrivateKeyFile,
            .PublicKeyFile = f.PublicKeyFile,
            .HashIDFile = f.HashIDFile,
            .EndpointAddress = "tamrik.example"};
  }
  size_t CountLogsContaining(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    // Adds one per matching line, however often the text occurs in it.
    for (const auto& l : logs_) n += l.find(text) != std::string::npos;
    return n;
  }

  TempDir dir_;
  base::ManualClock clock_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

TEST_F(ProviderStateMachineTest, FirstStartEnrolsAndDeletionRemovesIdentityButNotToken) {
  // The temporary stream closes at the end of the statement, so the token is on disk before the
  // provider is built. The padding checks trimming: "  tok-1 \n" must enrol as "tok-1".
  std::ofstream(dir_.Path("token")) << "  tok-1 \n";
  auth::Provider provider(Files());
  ProviderAuth auth(provider);
  ControlPlane cp;
  PushLoop push;
  bool checked_while_running = false;
  push.handle = [&](const base::ContextPtr&) {
    // While the session runs the identity is on disk.
    EXPECT_EQ(ReadAll(dir_.Path("hashid")), "hash-7");
    struct stat st {};
    EXPECT_EQ(::stat(dir_.Path("hashid").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::exists(dir_.Path("client.key")));
    checked_while_running = true;
    return Error();  // the control plane deleted the node
  };
  StateMachine sm(auth, cp, push, Settings(Files()), clock_);
  sm.Run(base::Background());

  ASSERT_EQ(cp.enrolments.size(), 1u);
  EXPECT_EQ(cp.enrolments[0].token, "tok-1");
  // A DER-encoded Ed25519 public key is 44 bytes: a 12-byte header and the 32-byte key.
  EXPECT_EQ(cp.enrolments[0].public_key.size(), 44u);
  EXPECT_EQ(cp.enrolments[0].name, "edge-1");
  EXPECT_EQ(cp.enrolments[0].groups, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cp.challenged_key, cp.enrolments[0].public_key);
  EXPECT_EQ(cp.sessions, 1);
  EXPECT_TRUE(checked_while_running);
  EXPECT_EQ(cp.finalizes, 1);
  EXPECT_FALSE(fs::exists(dir_.Path("hashid")));
  EXPECT_FALSE(fs::exists(dir_.Path("client.key")));
  EXPECT_FALSE(fs::exists(dir_.Path("client.pub")));
  EXPECT_TRUE(fs::exists(dir_.Path("token")));
  EXPECT_EQ(CountLogsContaining("\"message\":\"ending fsm\""), 1u);
}

TEST_F(ProviderStateMachineTest, KeyDirectoryMissingEndsRunAfterOneError) {
  std::ofstream(dir_.Path("token")) << "tok";
  auth::ProviderSettings files = Files();
  // The parent directory is never created, so writing the keys fails although the token is
  // present.
  files.PublicKeyFile = dir_.Path("missing/client.pub");
  files.PrivateKeyFile = dir_.Path("missing/client.key");
  auth::Provider provider(files);
  ProviderAuth auth(provider);
  ControlPlane cp;
  PushLoop push;
  StateMachine sm(auth, cp, push, Settings(files), clock_);
  sm.Run(base::Background());
  // The run ends before any connection, which is also why push.handle can stay unset here.
  EXPECT_EQ(cp.connects, 0);
  EXPECT_EQ(CountLogsContaining("It was not possible to generate credentials"), 1u);
  EXPECT_EQ(CountLogsContaining("\"message\":\"ending fsm\""), 1u);
}

TEST_F(ProviderStateMachineTest, KeysWithoutHashIDAreRegeneratedAndTheNodeEnrols) {
  std::ofstream(dir_.Path("token")) << "tok";
  std::string old_key;
  {
    // Leaves key files without a hashid file. The inner scope ends this provider, so the next one
    // shares nothing with it but the disk.
    auth::Provider first(Files());
    ASSERT_FALSE(first.GenerateKeyPair());
    old_key = first.GetPublicKey();
  }
  auth::Provider provider(Files());
  ProviderAuth auth(provider);
  ControlPlane cp;
  PushLoop push;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Returns the same empty error as the deletion test, but with the context cancelled first. That
  // difference alone must keep Finalize from being called and the identity files from being
  // removed.
  push.handle = [&, cancel = cancel](const base::ContextPtr&) {
    cancel();  // shut down once the session runs
    return Error();
  };
  StateMachine sm(auth, cp, push, Settings(Files()), clock_);
  sm.Run(ctx);
  ASSERT_EQ(cp.enrolments.size(), 1u);
  EXPECT_NE(cp.enrolments[0].public_key, old_key);
  EXPECT_EQ(cp.sessions, 1);
  // A shutdown is not a deletion: the identity stays.
  EXPECT_EQ(cp.finalizes, 0);
  EXPECT_EQ(ReadAll(dir_.Path("hashid")), "hash-7");
  EXPECT_TRUE(fs::exists(dir_.Path("client.key")));
}

}  // namespace
}  // namespace varnok::clientfsm
