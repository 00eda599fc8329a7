// The node's identity material: an Ed25519 key pair in two PEM files, the
// enrolment token and the hash ID the control plane assigned at enrolment.
//
// `Provider` creates, loads and removes these files and signs the control
// plane's challenges with the private key. The key pair only proves the
// node's identity in the challenge exchange; it is not a TLS client
// certificate.
//
// Files: the public key file holds one PEM "PUBLIC KEY" block (DER
// SubjectPublicKeyInfo, RFC 8410), the private key file one PEM "PRIVATE KEY"
// block (DER PKCS #8), the hash ID file the hash ID text as received. All
// three are written with permission bits 0600 and never create directories.
// The token file is only read; its surrounding white space is ignored. The
// token is a secret: it never appears in a log line or an error text.
//
// Threads: used by the client state machine's thread only; no lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnok::auth {

// Where the identity files live and how the node enrols; fixed at start-up.
struct ProviderSettings {
  std::string PrivateKeyFile;
  std::string PublicKeyFile;
  std::string HashIDFile;
  std::string EnrollName;
  // Without repeats; may be empty.
  std::vector<std::string> GroupNames;
  std::string TokenFile;
};

class Provider {
 public:
  explicit Provider(ProviderSettings settings);
  ~Provider();
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Creates a new key pair and writes the public, then the private key file
  // (created or truncated). A failure writing the public key file leaves the
  // private key file untouched.
  base::Error GenerateKeyPair();
  // Loads both keys and the hash ID from their files; stops at the first
  // failure. Success means enrolment can be skipped.
  base::Error CheckCredentials();
  // Reads the token file; the token is its content with surrounding white
  // space removed.
  base::Error FetchToken();
  // The 64-byte Ed25519 signature of `message`, checked against the public
  // key before it is returned.
  base::Result<std::string> Sign(std::string_view message) const;
  // Keeps `hash_id` in memory (also when writing fails) and writes it to the
  // hash ID file.
  base::Error SaveHashID(std::string_view hash_id);
  // Removes the hash ID file (a directory there with its contents); a
  // missing file is no error. The in-memory hash ID is kept.
  base::Error RemoveHashID();
  // Removes both key files and forgets the loaded keys. The error's text is
  // the public key file's removal error followed by the private key file's,
  // each present only when that removal failed.
  base::Error RemoveCredentials();

  const std::string& GetEnrollName() const { return settings_.EnrollName; }
  const std::vector<std::string>& GetGroupNames() const { return settings_.GroupNames; }
  const std::string& GetHashID() const { return hash_id_; }
  // DER SubjectPublicKeyInfo, exactly the bytes of the public key PEM block.
  const std::string& GetPublicKey() const { return public_key_; }
  const std::string& GetToken() const { return token_; }

 private:
  struct Keys;

  ProviderSettings settings_;
  std::string public_key_;
  std::string token_;
  std::string hash_id_;
  // The loaded or generated key objects, none until then.
  std::unique_ptr<Keys> keys_;
};

}  // namespace varnok::auth
