#include "auth/provider.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace varnok::auth {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "varnok-auth-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string Path(const std::string& name) const { return (fs::path(path_) / name).string(); }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Key files written with OpenSSL's own PEM writers, independent of Provider.
void WriteKeyFiles(EVP_PKEY* key, const std::string& pub_path, const std::string& priv_path) {
  FILE* f = std::fopen(pub_path.c_str(), "we");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(PEM_write_PUBKEY(f, key), 1);
  std::fclose(f);
  f = std::fopen(priv_path.c_str(), "we");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  std::fclose(f);
}

PkeyPtr ReadPublicKeyFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return PkeyPtr(nullptr, EVP_PKEY_free);
  PkeyPtr key(PEM_read_PUBKEY(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::fclose(f);
  return key;
}

bool Verify(EVP_PKEY* pub, const std::string& msg, const std::string& sig) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  return EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pub) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

class ProviderTest : public ::testing::Test {
 protected:
  ProviderSettings Settings() const {
    return ProviderSettings{
        .PrivateKeyFile = dir_.Path("key.priv"),
        .PublicKeyFile = dir_.Path("key.pub"),
        .HashIDFile = dir_.Path("hashid"),
        .EnrollName = "edge-1",
        .GroupNames = {"a", "b"},
        .TokenFile = dir_.Path("token"),
    };
  }

  TempDir dir_;
};

TEST_F(ProviderTest, GeneratedKeyFilesAreStandardEd25519PemOwnerOnly) {
  Provider p(Settings());
  ASSERT_FALSE(p.GenerateKeyPair());

  const std::string pub_pem = ReadAll(dir_.Path("key.pub"));
  const std::string priv_pem = ReadAll(dir_.Path("key.priv"));
  EXPECT_TRUE(pub_pem.starts_with("-----BEGIN PUBLIC KEY-----\n")) << pub_pem;
  EXPECT_TRUE(priv_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(Mode(dir_.Path("key.pub")), 0600u);
  EXPECT_EQ(Mode(dir_.Path("key.priv")), 0600u);

  PkeyPtr pub = ReadPublicKeyFile(dir_.Path("key.pub"));
  ASSERT_TRUE(pub);
  EXPECT_EQ(EVP_PKEY_is_a(pub.get(), "ED25519"), 1);

  // GetPublicKey is exactly the DER inside the PEM block.
  ASSERT_EQ(p.GetPublicKey().size(), 44u);
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(pub.get(), &der);
  ASSERT_GT(len, 0);
  EXPECT_EQ(p.GetPublicKey(), std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);

  FILE* f = std::fopen(dir_.Path("key.priv").c_str(), "re");
  ASSERT_NE(f, nullptr);
  PkeyPtr priv(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::fclose(f);
  ASSERT_TRUE(priv);
  EXPECT_EQ(EVP_PKEY_eq(priv.get(), pub.get()), 1);
}

TEST_F(ProviderTest, SignatureVerifiesUnderStandardEd25519) {
  Provider p(Settings());
  ASSERT_FALSE(p.GenerateKeyPair());
  const std::string challenge("\x00\x01challenge\xff", 12);
  auto sig = p.Sign(challenge);
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(sig->size(), 64u);
  PkeyPtr pub = ReadPublicKeyFile(dir_.Path("key.pub"));
  ASSERT_TRUE(pub);
  EXPECT_TRUE(Verify(pub.get(), challenge, *sig));
  EXPECT_FALSE(Verify(pub.get(), challenge + "x", *sig));
}

TEST_F(ProviderTest, SignsRfc8032TestVectorWithLoadedKeys) {
  // RFC 8032, section 7.1, TEST 2: pure Ed25519, no pre-hash, no context.
  const std::string secret = FromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(secret.data()), secret.size()),
              EVP_PKEY_free);
  ASSERT_TRUE(key);
  WriteKeyFiles(key.get(), dir_.Path("key.pub"), dir_.Path("key.priv"));
  WriteAll(dir_.Path("hashid"), "h-1");

  Provider p(Settings());
  ASSERT_FALSE(p.CheckCredentials());
  auto sig = p.Sign(FromHex("72"));
  ASSERT_TRUE(sig);
  EXPECT_EQ(*sig, FromHex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                          "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"));
  EXPECT_EQ(p.GetPublicKey().substr(12),
            FromHex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"));
}

TEST_F(ProviderTest, CheckCredentialsLoadsWhatGenerateWrote) {
  std::string pub_der;
  {
    Provider first(Settings());
    ASSERT_FALSE(first.GenerateKeyPair());
    ASSERT_FALSE(first.SaveHashID("hash-42\n"));
    pub_der = first.GetPublicKey();
  }
  Provider p(Settings());
  ASSERT_FALSE(p.CheckCredentials());
  EXPECT_EQ(p.GetPublicKey(), pub_der);
  // Stored exactly: the line end stays part of the hash ID.
  EXPECT_EQ(p.GetHashID(), "hash-42\n");
  auto sig = p.Sign("abc");
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 64u);
}

TEST_F(ProviderTest, CheckCredentialsFailures) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> setup;
    std::string want;  // exact text; "parsing ..." prefixes match the start
  };
  auto write = [](const std::string& name, const std::string& text) {
    return [=](const TempDir& d) { WriteAll(d.Path(name), text); };
  };
  auto generate = [this](const TempDir&) {
    Provider g(Settings());
    ASSERT_FALSE(g.GenerateKeyPair());
  };
  const std::string garbage_pem = "-----BEGIN PUBLIC KEY-----\nAAECAwQ=\n-----END PUBLIC KEY-----\n";
  const Case cases[] = {
      {"no public key file", [](const TempDir&) {}, "open " + dir_.Path("key.pub") + ": no such file or directory"},
      {"public key file without PEM", write("key.pub", "not a pem\n"), "decoding public key from file failed"},
      {"public PEM without a key", write("key.pub", garbage_pem), "parsing public key failed: "},
      {"no private key file",
       [&](const TempDir& d) {
         generate(d);
         fs::remove(d.Path("key.priv"));
       },
       "open " + dir_.Path("key.priv") + ": no such file or directory"},
      {"private key file without PEM",
       [&](const TempDir& d) {
         generate(d);
         WriteAll(d.Path("key.priv"), "");
       },
       "decoding private key from file failed"},
      {"no hash ID file", generate, "open " + dir_.Path("hashid") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_.Path("key.pub"));
    fs::remove(dir_.Path("key.priv"));
    fs::remove(dir_.Path("hashid"));
    c.setup(dir_);
    Provider p(Settings());
    base::Error err = p.CheckCredentials();
    ASSERT_TRUE(err);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(err.message().starts_with(c.want)) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
  }
}

TEST_F(ProviderTest, PemLabelIsNotChecked) {
  Provider g(Settings());
  ASSERT_FALSE(g.GenerateKeyPair());
  std::string pem = ReadAll(dir_.Path("key.pub"));
  for (int i = 0; i < 2; ++i) pem.replace(pem.find("PUBLIC KEY"), 10, "SOMETHING ELSE");
  WriteAll(dir_.Path("key.pub"), "leading text\n" + pem);
  WriteAll(dir_.Path("hashid"), "h");
  Provider p(Settings());
  EXPECT_FALSE(p.CheckCredentials());
  EXPECT_EQ(p.GetPublicKey(), g.GetPublicKey());
}

TEST_F(ProviderTest, SignRefusesMismatchedAndForeignKeys) {
  {
    Provider none(Settings());
    EXPECT_FALSE(none.Sign("m"));
  }
  // Public key of one pair, private key of another.
  Provider a(Settings());
  ASSERT_FALSE(a.GenerateKeyPair());
  const std::string pub_a = ReadAll(dir_.Path("key.pub"));
  ASSERT_FALSE(a.GenerateKeyPair());
  WriteAll(dir_.Path("key.pub"), pub_a);
  WriteAll(dir_.Path("hashid"), "h");
  Provider mismatched(Settings());
  ASSERT_FALSE(mismatched.CheckCredentials());
  auto sig = mismatched.Sign("m");
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().message(), "the message could not be signed correctly");

  // A valid key of another algorithm loads but cannot sign.
  PkeyPtr ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  ASSERT_TRUE(ec);
  WriteKeyFiles(ec.get(), dir_.Path("key.pub"), dir_.Path("key.priv"));
  Provider foreign(Settings());
  ASSERT_FALSE(foreign.CheckCredentials());
  auto foreign_sig = foreign.Sign("m");
  ASSERT_FALSE(foreign_sig);
  EXPECT_EQ(foreign_sig.error().message(), "the loaded keys are not Ed25519 keys");
}

TEST_F(ProviderTest, GenerateFailsWhenDirectoryIsMissing) {
  ProviderSettings s = Settings();
  s.PublicKeyFile = dir_.Path("missing/key.pub");
  Provider p(s);
  base::Error err = p.GenerateKeyPair();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + s.PublicKeyFile + ": no such file or directory");
  EXPECT_FALSE(fs::exists(s.PrivateKeyFile));  // not touched after the public key failed
  EXPECT_TRUE(p.GetPublicKey().empty());
}

TEST_F(ProviderTest, GenerateOverwritesAndTightensAnExistingPrivateKeyFile) {
  WriteAll(dir_.Path("key.priv"), "old content that is longer than a key would ever be............\n");
  ::chmod(dir_.Path("key.priv").c_str(), 0644);
  Provider p(Settings());
  ASSERT_FALSE(p.GenerateKeyPair());
  EXPECT_EQ(Mode(dir_.Path("key.priv")), 0600u);
  EXPECT_TRUE(ReadAll(dir_.Path("key.priv")).starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(ReadAll(dir_.Path("key.priv")).find("old content"), std::string::npos);
}

TEST_F(ProviderTest, TokenIsTrimmed) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {"tok-123\n", "tok-123"},
      {" \t tok 123 \r\n\n", "tok 123"},
      {"", ""},
      {"\n\t ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteAll(dir_.Path("token"), c.content);
    Provider p(Settings());
    ASSERT_FALSE(p.FetchToken());
    EXPECT_EQ(p.GetToken(), c.want);
  }
}

TEST_F(ProviderTest, MissingTokenFileIsAnError) {
  Provider p(Settings());
  base::Error err = p.FetchToken();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + dir_.Path("token") + ": no such file or directory");
  EXPECT_TRUE(p.GetToken().empty());
}

TEST_F(ProviderTest, SaveHashIDWritesExactlyOwnerOnly) {
  Provider p(Settings());
  ASSERT_FALSE(p.SaveHashID("abc-def"));
  EXPECT_EQ(ReadAll(dir_.Path("hashid")), "abc-def");
  EXPECT_EQ(Mode(dir_.Path("hashid")), 0600u);
  EXPECT_EQ(p.GetHashID(), "abc-def");
}

TEST_F(ProviderTest, SaveHashIDKeepsValueWhenWriteFails) {
  ProviderSettings s = Settings();
  s.HashIDFile = dir_.Path("missing/hashid");
  Provider p(s);
  base::Error err = p.SaveHashID("abc");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "open " + s.HashIDFile + ": no such file or directory");
  EXPECT_EQ(p.GetHashID(), "abc");
}

TEST_F(ProviderTest, RemoveHashID) {
  Provider p(Settings());
  EXPECT_FALSE(p.RemoveHashID());  // already gone
  ASSERT_FALSE(p.SaveHashID("abc"));
  EXPECT_FALSE(p.RemoveHashID());
  EXPECT_FALSE(fs::exists(dir_.Path("hashid")));
  EXPECT_EQ(p.GetHashID(), "abc");  // memory is left alone

  fs::create_directories(dir_.Path("hashid/sub"));
  WriteAll(dir_.Path("hashid/sub/f"), "x");
  EXPECT_FALSE(p.RemoveHashID());
  EXPECT_FALSE(fs::exists(dir_.Path("hashid")));
}

TEST_F(ProviderTest, RemoveCredentials) {
  const std::string no_pub = "remove " + dir_.Path("key.pub") + ": no such file or directory";
  const std::string no_priv = "remove " + dir_.Path("key.priv") + ": no such file or directory";
  Provider p(Settings());
  ASSERT_FALSE(p.GenerateKeyPair());
  EXPECT_FALSE(p.RemoveCredentials());
  EXPECT_FALSE(fs::exists(dir_.Path("key.pub")));
  EXPECT_FALSE(fs::exists(dir_.Path("key.priv")));
  EXPECT_TRUE(p.GetPublicKey().empty());
  EXPECT_FALSE(p.Sign("m"));

  // Only the public key file left: it is removed, the error names the other.
  WriteAll(dir_.Path("key.pub"), "x");
  base::Error err = p.RemoveCredentials();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), no_priv);
  EXPECT_FALSE(fs::exists(dir_.Path("key.pub")));

  // Neither: public key file's text first, directly followed by the other.
  err = p.RemoveCredentials();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), no_pub + no_priv);
}

// The files and signatures must be usable by standard tooling.
TEST_F(ProviderTest, OpensslToolReadsKeysAndVerifiesSignature) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl tool";
  Provider p(Settings());
  ASSERT_FALSE(p.GenerateKeyPair());
  const std::string msg = "challenge-bytes";
  auto sig = p.Sign(msg);
  ASSERT_TRUE(sig);
  WriteAll(dir_.Path("msg"), msg);
  WriteAll(dir_.Path("sig"), *sig);
  const std::string pub = dir_.Path("key.pub"), priv = dir_.Path("key.priv");
  EXPECT_EQ(std::system(("openssl pkey -in " + priv + " -noout 2>/dev/null").c_str()), 0);
  EXPECT_EQ(std::system(("openssl pkey -pubin -in " + pub + " -noout 2>/dev/null").c_str()), 0);
  EXPECT_EQ(std::system(("openssl pkeyutl -verify -pubin -inkey " + pub + " -rawin -in " + dir_.Path("msg") +
                         " -sigfile " + dir_.Path("sig") + " >/dev/null 2>&1")
                            .c_str()),
            0);
  WriteAll(dir_.Path("msg"), msg + "!");
  EXPECT_NE(std::system(("openssl pkeyutl -verify -pubin -inkey " + pub + " -rawin -in " + dir_.Path("msg") +
                         " -sigfile " + dir_.Path("sig") + " >/dev/null 2>&1")
                            .c_str()),
            0);
}

}  // namespace
}  // namespace varnok::auth
