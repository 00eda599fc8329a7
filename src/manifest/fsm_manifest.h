// `FsmManifest` lets the client state machine drive the update coordinator
// through its `clientfsm::Manifest` interface. It forwards both calls and
// owns nothing; the coordinator must outlive it. Header-only, so neither
// module links the other.
#pragma once

#include <memory>

#include "clientfsm/clientfsm.h"
#include "manifest/coordinator.h"

namespace varnok::manifest {

class FsmManifest final : public clientfsm::Manifest {
 public:
  explicit FsmManifest(manifest::Manifest& m) : m_(m) {}

  std::shared_ptr<clientfsm::PushQueue> GetNotificationChannel() override { return m_.GetNotificationChannel(); }
  base::Error HandlePushNotifications(const base::ContextPtr& ctx) override {
    return m_.HandlePushNotifications(ctx);
  }

 private:
  manifest::Manifest& m_;
};

}  // namespace varnok::manifest
