/*
 * Builds a throw-away certificate chain with OpenSSL and keeps it on disk as PEM. Generation works
 * in memory first: two keys, a self-signed authority, a server certificate signed by it, then four
 * PEM texts. The files are written only once all of that has succeeded. Loading reads back the
 * three files a server needs and falls back to generation when one is missing or empty.
 */
#include "controlplane/certs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/fd.h"

namespace varnok::controlplane {
namespace {

using base::Errorf;
using base::Error;

// One deleter with an overload per OpenSSL type, so that the owning pointers below release their
// object on every early return.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// Reports the oldest entry of this thread's OpenSSL error queue, then empties the queue, so that
// leftovers are not taken for the cause of a later failure. With an empty queue the text is
// "unknown error".
Error SSLError(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Errorf("{}: {}", what, buf);
}

// Null when key generation fails; the caller checks for it.
Key NewKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Some values are computed from the certificates in this context: "hash" from the subject's
  // public key, "keyid:always" from the issuer's key identifier. The key must therefore be set on
  // `cert` before any extension is added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so `ext` is freed whether or not the call succeeded.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key`, valid from `not_before` seconds from now (an hour
// ago by default) for ten years, signed by `issuer_key` (self-signed when
// issuer is null).
base::Result<Cert> MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
                            long not_before) {
  Cert cert(X509_new());
  if (!cert) return base::Err(SSLError("X509_new"));
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit so that the serial fits 16 bytes as a positive DER integer: a first byte of
  // 0xC3 becomes 0x43, where a set top bit would need an extra leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
  // Counted from now, not from `not_before`: 315,360,000 seconds, ten years of 365 days.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("varnok local control plane"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  // The name is copied, so a self-signed certificate needs its subject complete by this point.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (is_ca) {
    ok = AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    // The authority key identifier is taken from the signer, which must already carry its own; the
    // branch above gives the authority one. Clients compare the host they dial with the
    // alternative names, so serving under another name needs an entry here.
    ok = AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExt(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
         AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) return base::Err(SSLError("adding certificate extensions"));
  // Signing comes last because the signature covers every field set above. The result is the
  // signature's length, zero on failure.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) {
    return base::Err(SSLError("signing certificate"));
  }
  return cert;
}

// `write` gets a memory BIO and must return 1 on success, as OpenSSL's PEM writers do.
template <typename WriteFn>
base::Result<std::string> ToPEM(WriteFn write) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return base::Err(SSLError("PEM encoding"));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // Copied because `data` points into the BIO's own buffer, which is freed on return.
  return std::string(data, static_cast<size_t>(len));
}

// Writes a sibling file and renames it over `path`, so that a reader finds either the old text or
// the whole new one. Close is checked before the rename, so an error reported there leaves the old
// file in place.
Error WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::string tmp = path + ".tmp";
  auto fd = base::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!fd) return fd.error();
  if (Error err = base::WriteAll(fd->Get(), text, tmp)) return err;
  if (Error err = fd->Close(tmp)) return err;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Error::Path("rename", tmp, errno);
  return {};
}

}  // namespace

base::Result<TLSFiles> GenerateTLS(const std::string& dir, long not_before) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Err(Errorf("creating {}: {}", dir, ec.message()));

  Key ca_key = NewKey();
  Key server_key = NewKey();
  if (!ca_key || !server_key) return base::Err(SSLError("generating keys"));
  auto ca = MakeCert(ca_key.get(), "varnok local CA", nullptr, nullptr, true, not_before);
  if (!ca) return base::Err(ca.error());
  auto server = MakeCert(server_key.get(), "localhost", ca->get(), ca_key.get(), false, not_before);
  if (!server) return base::Err(server.error());

  TLSFiles files;
  auto ca_pem = ToPEM([&](BIO* b) { return PEM_write_bio_X509(b, ca->get()); });
  auto ca_key_pem = ToPEM([&](BIO* b) {
    // A null cipher leaves the key unencrypted, so loading it needs no passphrase.
    return PEM_write_bio_PrivateKey(b, ca_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  auto cert_pem = ToPEM([&](BIO* b) { return PEM_write_bio_X509(b, server->get()); });
  auto key_pem = ToPEM([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  // Checked before the first write, so that an encoding failure leaves the existing files
  // untouched.
  for (auto* r : {&ca_pem, &ca_key_pem, &cert_pem, &key_pem}) {
    if (!*r) return base::Err(r->error());
  }
  files.ca_file = dir + "/ca.pem";
  files.server_cert_file = dir + "/server.pem";
  files.server_key_file = dir + "/server.key";
  files.ca_pem = *ca_pem;
  files.server_cert_pem = *cert_pem;
  files.server_key_pem = *key_pem;
  // The server certificate goes last: in a fresh directory, a failure on the way leaves it absent,
  // and the next LoadOrGenerateTLS generates a whole new set. The authority's key is only written,
  // not returned in `files`.
  if (Error e = WriteFile(dir + "/ca.key", *ca_key_pem, 0600)) return base::Err(e);
  if (Error e = WriteFile(files.server_key_file, *key_pem, 0600)) return base::Err(e);
  if (Error e = WriteFile(files.ca_file, *ca_pem, 0644)) return base::Err(e);
  if (Error e = WriteFile(files.server_cert_file, *cert_pem, 0644)) return base::Err(e);
  return files;
}

base::Result<TLSFiles> LoadOrGenerateTLS(const std::string& dir) {
  TLSFiles files;
  files.ca_file = dir + "/ca.pem";
  files.server_cert_file = dir + "/server.pem";
  files.server_key_file = dir + "/server.key";
  // False for an empty file as well as for one that cannot be opened.
  auto slurp = [](const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !out.empty();
  };
  // One unusable file replaces the whole set, authority included, since a new server certificate
  // needs a new signer here. Texts read up to then are dropped with `files`.
  if (slurp(files.ca_file, files.ca_pem) && slurp(files.server_cert_file, files.server_cert_pem) &&
      slurp(files.server_key_file, files.server_key_pem)) {
    return files;
  }
  return GenerateTLS(dir);
}

}  // namespace varnok::controlplane
