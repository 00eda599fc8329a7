/*
 * Keeps an Ed25519 key pair, a hash ID and a token, with each of them backed by a file named in
 * the settings, and signs messages with the pair. Keys travel from PEM text to DER bytes to an
 * OpenSSL key object when loaded, and the other way when generated. Either generating or loading
 * has to fill both halves before signing works, since each signature made with the private key is
 * tested with the public one. Failures come back as values, with OpenSSL's reason read from its
 * error queue and the queue emptied.
 */
#include "auth/provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/log.h"

namespace varnok::auth {

using base::Err;
using base::Error;
using base::Result;

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// BIO_free releases a single BIO and not a chain, which is enough for the lone memory BIOs used
// here.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Holds secret bytes and wipes them when it goes.
class SecretBytes {
 public:
  SecretBytes() = default;
  // A copy would be a second buffer of secret bytes. Deleting the copy operations also keeps the
  // compiler from adding moves, so the object stays where it was made.
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() {
    // A plain memset on memory that is about to be freed may be optimised away; OPENSSL_cleanse is
    // not.
    if (!data_.empty()) OPENSSL_cleanse(data_.data(), data_.size());
  }
  std::string& str() { return data_; }

 private:
  std::string data_;
};

// The reason of the most recent OpenSSL failure; clears the error queue so
// that a later failure does not report a stale reason.
std::string SslReason() {
  // One failure can queue several errors. This looks at the newest without removing it, and the
  // clear below drops them all.
  unsigned long code = ERR_peek_last_error();
  std::string reason = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    reason = buf;
  }
  ERR_clear_error();
  return reason;
}

Result<std::string> ReadFile(const std::string& path) { return base::ReadFile(path); }

// Creates or truncates `path` (0600 when created) and writes `data`. When
// `owner_only` is set the mode is forced to 0600 also on an existing file,
// so that a key never lands in a file others can read.
Error WriteFile(const std::string& path, std::string_view data, bool owner_only) {
  Result<base::UniqueFd> fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return fd.error();
  // Runs before the first byte is written, and on the descriptor rather than the path, so it
  // changes the very file that was opened.
  if (owner_only && ::fchmod(fd->Get(), 0600) != 0) return Error::Path("chmod", path, errno);
  if (Error err = base::WriteAll(fd->Get(), data, path)) return err;
  // Some write errors only show up at close, so its result decides whether the write succeeded.
  return fd->Close(path);
}

// One PEM block of type `label` holding `der`.
Result<std::string> EncodePem(const char* label, const std::string& der) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return Err(Error("encoding PEM failed: " + SslReason()));
  if (PEM_write_bio(bio.get(), label, "", reinterpret_cast<const unsigned char*>(der.data()),
                    static_cast<long>(der.size())) <= 0) {
    return Err(Error("encoding PEM failed: " + SslReason()));
  }
  char* mem = nullptr;
  // `mem` points into the BIO's own buffer, so the bytes are copied into the returned string
  // before `bio` is destroyed.
  long len = BIO_get_mem_data(bio.get(), &mem);
  return std::string(mem, static_cast<size_t>(len));
}

// Sets `out` to the bytes of the first PEM block in `text`, whatever its
// type label says; false when there is none.
bool DecodeFirstPemBlock(const std::string& text, std::string& out) {
  // The BIO reads `text` in place without copying it, so `text` must stay alive and unchanged
  // until the read is done.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  if (ok > 0) out.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  // The block may be a private key, so the buffer is wiped as well as freed. On failure the
  // pointers are still null, and freeing a null `name` or `header` does nothing.
  if (data != nullptr) OPENSSL_clear_free(data, static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  ERR_clear_error();
  return ok > 0;
}

Result<PkeyPtr> ParsePublicKey(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  // d2i moves `p` past the bytes it used, which is what the comparison with `end` relies on. An
  // Ed25519 public key takes 44 bytes, so 45 bytes of input leave `p` one short of `end` and are
  // refused.
  PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return Err(Error("parsing public key failed: " + SslReason()));
  if (p != end) return Err(Error("parsing public key failed: trailing data after the key"));
  return key;
}

// Accepts an unencrypted PKCS#8 structure of whatever key type OpenSSL knows; the Ed25519 check is
// left to `Sign`.
Result<PkeyPtr> ParsePrivateKey(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return Err(Error("parsing private key failed: " + SslReason()));
  PkeyPtr key(EVP_PKCS82PKEY(info));
  // The key does not depend on `info`, so it is released here, ahead of the null check, and both
  // outcomes free it.
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!key) return Err(Error("parsing private key failed: " + SslReason()));
  if (p != end) return Err(Error("parsing private key failed: trailing data after the key"));
  return key;
}

Result<std::string> PublicKeyDer(EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  // With `buf` null, OpenSSL allocates the output itself and the caller must free it.
  int len = i2d_PUBKEY(key, &buf);
  if (len <= 0) return Err(Error("encoding public key failed: " + SslReason()));
  std::string der(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  return der;
}

// Writes to `out` instead of returning a string, so that the caller can pass the inside of a
// `SecretBytes` and have the DER wiped later.
Error PrivateKeyDer(EVP_PKEY* key, std::string& out) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  if (info == nullptr) return Error("encoding private key failed: " + SslReason());
  unsigned char* buf = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(info, &buf);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) return Error("encoding private key failed: " + SslReason());
  out.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  OPENSSL_clear_free(buf, static_cast<size_t>(len));
  return {};
}

bool IsEd25519(const PkeyPtr& key) { return key && EVP_PKEY_is_a(key.get(), "ED25519") == 1; }

constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

std::string TrimWhiteSpace(std::string_view s) {
  size_t begin = s.find_first_not_of(kWhiteSpace);
  // Text of nothing but white space gives an empty string; without this return, substr would throw
  // on npos. For " abc\n", begin is 1 and end is 3, so 3 characters are kept.
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kWhiteSpace);
  return std::string(s.substr(begin, end - begin + 1));
}

}  // namespace

// `keys_` always points to one of these once constructed; a key that is not loaded is a null
// member.
struct Provider::Keys {
  PkeyPtr pub;
  PkeyPtr priv;
};

Provider::Provider(ProviderSettings settings)
    : settings_(std::move(settings)), keys_(std::make_unique<Keys>()) {}

// Defined here because destroying `keys_` needs the complete `Keys` type.
Provider::~Provider() = default;

// Both key objects are in place before the files are written, public file first. Each step returns
// at its first error and leaves the later ones undone.
Error Provider::GenerateKeyPair() {
  // Drawn from OpenSSL's CSPRNG, which is seeded from the kernel.
  PkeyPtr pair(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!pair) return Error("generating key pair failed: " + SslReason());

  auto pub_der = PublicKeyDer(pair.get());
  if (!pub_der) return pub_der.error();
  // The public key object holds the public half only.
  auto pub = ParsePublicKey(*pub_der);
  if (!pub) return pub.error();
  keys_->pub = std::move(*pub);
  // `pair` is empty from here on, so the private key is encoded below through `keys_->priv`.
  keys_->priv = std::move(pair);

  auto pub_pem = EncodePem("PUBLIC KEY", *pub_der);
  if (!pub_pem) return pub_pem.error();
  if (Error err = WriteFile(settings_.PublicKeyFile, *pub_pem, false)) return err;
  // Holds the DER, not the PEM. The move comes last because the PEM above is made from the same
  // bytes.
  public_key_ = std::move(*pub_der);

  SecretBytes priv_der;
  if (Error err = PrivateKeyDer(keys_->priv.get(), priv_der.str())) return err;
  auto priv_pem = EncodePem("PRIVATE KEY", priv_der.str());
  if (!priv_pem) return priv_pem.error();
  SecretBytes pem_text;
  pem_text.str() = std::move(*priv_pem);
  return WriteFile(settings_.PrivateKeyFile, pem_text.str(), true);
}

// Loads the public key, the private key and the hash ID in that order and stops at the first
// failure; what was loaded before it stays. Whether the two halves belong together is only found
// out in `Sign`.
Error Provider::CheckCredentials() {
  auto pub_text = ReadFile(settings_.PublicKeyFile);
  if (!pub_text) return pub_text.error();
  std::string pub_der;
  if (!DecodeFirstPemBlock(*pub_text, pub_der)) return Error("decoding public key from file failed");
  public_key_ = pub_der;
  auto pub = ParsePublicKey(pub_der);
  if (!pub) return pub.error();
  keys_->pub = std::move(*pub);

  auto priv_text = ReadFile(settings_.PrivateKeyFile);
  if (!priv_text) return priv_text.error();
  SecretBytes pem_text;
  pem_text.str() = std::move(*priv_text);
  SecretBytes priv_der;
  if (!DecodeFirstPemBlock(pem_text.str(), priv_der.str())) {
    return Error("decoding private key from file failed");
  }
  auto priv = ParsePrivateKey(priv_der.str());
  if (!priv) return priv.error();
  keys_->priv = std::move(*priv);

  auto hash_id = ReadFile(settings_.HashIDFile);
  if (!hash_id) return hash_id.error();
  // Taken byte for byte, unlike the token, which matches how `SaveHashID` writes it with nothing
  // added.
  hash_id_ = std::move(*hash_id);
  return {};
}

// Replaces `token_` only when the whole file was read, so a failed fetch keeps the previous token.
// An empty file is no error and gives an empty token.
Error Provider::FetchToken() {
  const std::string& path = settings_.TokenFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Path("open", path, errno);

  // Errors are collected here instead of returned at once, so that every path passes the single
  // close below.
  Error result;
  struct stat st {};
  std::string content;
  if (::fstat(fd, &st) != 0) {
    result = Error::Path("stat", path, errno);
  } else {
    content.resize(static_cast<size_t>(st.st_size));
    size_t off = 0;
    // A read may return less than asked: for a 10-byte file, 6 bytes and then 4 bring `off` to 10
    // and end the loop. Reaching the end earlier means the file shrank after fstat.
    while (off < content.size()) {
      ssize_t n = ::read(fd, content.data() + off, content.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = Error::Path("read", path, errno);
        break;
      }
      if (n == 0) {
        result = Error("unexpected EOF");
        break;
      }
      off += static_cast<size_t>(n);
    }
  }
  // Only logged, because the outcome of the read is already settled by then.
  if (::close(fd) != 0) {
    log::Error().Err(Error::Path("close", path, errno)).Msg("failed to close file");
  }
  if (result) return result;
  token_ = TrimWhiteSpace(content);
  return {};
}

Result<std::string> Provider::Sign(std::string_view message) const {
  if (!keys_->priv || !keys_->pub) return Err(Error("no key pair loaded"));
  if (!IsEd25519(keys_->priv) || !IsEd25519(keys_->pub)) {
    return Err(Error("the loaded keys are not Ed25519 keys"));
  }
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());

  // Pure Ed25519: one-shot, no digest, no context.
  MdCtxPtr sign_ctx(EVP_MD_CTX_new());
  // Signing takes two calls: the first, with a null buffer, only reports the size (64 bytes for
  // Ed25519), and the second fills the buffer. The digest argument stays null because Ed25519 does
  // its own hashing and OpenSSL rejects one.
  size_t sig_len = 0;
  if (!sign_ctx || EVP_DigestSignInit(sign_ctx.get(), nullptr, nullptr, nullptr, keys_->priv.get()) != 1 ||
      EVP_DigestSign(sign_ctx.get(), nullptr, &sig_len, msg, message.size()) != 1) {
    return Err(Error("signing failed: " + SslReason()));
  }
  std::string sig(sig_len, '\0');
  if (EVP_DigestSign(sign_ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len, msg,
                     message.size()) != 1) {
    return Err(Error("signing failed: " + SslReason()));
  }
  sig.resize(sig_len);

  // The two key files may not belong together: only a signature the public
  // key accepts is worth sending.
  MdCtxPtr verify_ctx(EVP_MD_CTX_new());
  if (!verify_ctx ||
      EVP_DigestVerifyInit(verify_ctx.get(), nullptr, nullptr, nullptr, keys_->pub.get()) != 1 ||
      EVP_DigestVerify(verify_ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), msg,
                       message.size()) != 1) {
    // The rejected check may leave entries in OpenSSL's queue, and this message does not use them,
    // so they are dropped here.
    ERR_clear_error();
    return Err(Error("the message could not be signed correctly"));
  }
  return sig;
}

Error Provider::SaveHashID(std::string_view hash_id) {
  hash_id_ = std::string(hash_id);
  return WriteFile(settings_.HashIDFile, hash_id_, false);
}

Error Provider::RemoveHashID() {
  std::error_code ec;
  // A path that does not exist is not an error for remove_all, so calling this again succeeds.
  std::filesystem::remove_all(settings_.HashIDFile, ec);
  if (ec) return Error::Path("remove", settings_.HashIDFile, ec.value());
  return {};
}

Error Provider::RemoveCredentials() {
  // std::remove unlinks a file and removes an empty directory, like rm would.
  auto remove = [](const std::string& path) -> Error {
    if (std::remove(path.c_str()) != 0) return Error::Path("remove", path, errno);
    return {};
  };
  // Both removals are tried before either result is looked at, so a failure on one file does not
  // keep the other. A file that is already gone counts as a failure here.
  Error priv_err = remove(settings_.PrivateKeyFile);
  Error pub_err = remove(settings_.PublicKeyFile);
  // The keys in memory go even when a file could not be removed, and `Sign` then refuses until a
  // pair is generated or loaded again.
  keys_->priv.reset();
  keys_->pub.reset();
  public_key_.clear();
  if (!priv_err && !pub_err) return {};
  std::string text;
  if (pub_err) text += pub_err.message();
  if (priv_err) text += priv_err.message();
  return Error(std::move(text));
}

}  // namespace varnok::auth
