// `ProviderAuth` lets the state machine use the credentials provider
// through its `Auth` interface. It forwards every call unchanged and owns
// nothing; the provider must outlive it. Same threading as the provider:
// the state machine's thread only.
#pragma once

#include "auth/provider.h"
#include "clientfsm/clientfsm.h"

namespace varnok::clientfsm {

class ProviderAuth final : public Auth {
 public:
  explicit ProviderAuth(auth::Provider& provider) : p_(provider) {}

  base::Error CheckCredentials() override { return p_.CheckCredentials(); }
  base::Error FetchToken() override { return p_.FetchToken(); }
  base::Error GenerateKeyPair() override { return p_.GenerateKeyPair(); }
  std::string GetEnrollName() override { return p_.GetEnrollName(); }
  std::vector<std::string> GetGroupNames() override { return p_.GetGroupNames(); }
  std::string GetHashID() override { return p_.GetHashID(); }
  std::string GetPublicKey() override { return p_.GetPublicKey(); }
  std::string GetToken() override { return p_.GetToken(); }
  base::Error RemoveCredentials() override { return p_.RemoveCredentials(); }
  base::Error RemoveHashID() override { return p_.RemoveHashID(); }
  base::Error SaveHashID(const std::string& hash_id) override { return p_.SaveHashID(hash_id); }
  base::Result<std::string> Sign(const std::string& message) override { return p_.Sign(message); }

 private:
  auth::Provider& p_;
};

}  // namespace varnok::clientfsm
