// `ClientConn` lets the state machine use the session client through its
// `Conn` interface. It forwards every call unchanged and owns nothing; the
// client must outlive it. Header-only: whoever includes it links the
// session client (varnok_grpcclient), so the state machine itself does not.
#pragma once

#include "clientfsm/clientfsm.h"
#include "grpcclient/client.h"
#include "grpcclient/status.h"

namespace varnok::clientfsm {

class ClientConn final : public Conn {
 public:
  explicit ClientConn(grpcclient::Client& client) : c_(client) {}

  base::Error Connect(const base::ContextPtr& ctx) override { return c_.Connect(ctx); }
  base::Error Disconnect() override { return c_.Disconnect(); }
  base::Result<std::string> Subscribe(const std::string& token, const std::string& public_key,
                                      const std::string& enroll_name,
                                      const std::vector<std::string>& group_names) override {
    return c_.Subscribe(token, public_key, enroll_name, group_names);
  }
  base::Result<std::string> Challenge(const std::string& public_key) override { return c_.Challenge(public_key); }
  base::Error SolveChallenge(const std::string& challenge, const std::string& signature) override {
    return c_.SolveChallenge(challenge, signature);
  }
  base::Error SendFacts(const base::ContextPtr& ctx) override { return c_.SendFacts(ctx); }
  base::Error SetUpdateChannel(const base::ContextPtr& ctx, std::shared_ptr<PushQueue> queue) override {
    return c_.SetUpdateChannel(ctx, std::move(queue));
  }
  base::Error Finalize(const base::ContextPtr& ctx) override { return c_.Finalize(ctx); }
  Failure Classify(const base::Error& err) override {
    std::optional<int> code = grpcclient::StatusCode(err);
    if (!code) return Failure::kRefused;  // the client's own refusal of an answer
    switch (*code) {
      case grpcclient::kCodeCanceled:
      case grpcclient::kCodeDeadlineExceeded:
      case grpcclient::kCodeUnavailable:
        return Failure::kTransport;
      case grpcclient::kCodeNotFound:
        return Failure::kUnknownNode;
      default:
        return Failure::kRefused;
    }
  }

 private:
  grpcclient::Client& c_;
};

}  // namespace varnok::clientfsm
