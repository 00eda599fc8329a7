// The session identifier: the bytes of the last accepted challenge solution
// (empty before), sent as metadata "sessionid" on every session-bound call.
//
// Owner: the session client, one per client (the agent has one client, so
// one identifier a process). Set only by the client's SolveChallenge; read
// by every session-bound call. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace varnok::grpcclient {

// Whether `id` can travel as the text metadata "sessionid": gRPC's rule for
// ASCII metadata values admits the printable bytes and the space, 0x20 to
// 0x7E, and nothing else (the runtime aborts the process on any other).
// The error names the first byte that cannot.
base::Error CheckSessionID(std::string_view id);

class SessionIdentity {
 public:
  std::string Get() const VARNOK_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return id_;
  }
  void Set(std::string id) VARNOK_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    id_ = std::move(id);
  }

 private:
  mutable base::Mutex mu_;
  std::string id_ VARNOK_GUARDED_BY(mu_);
};

}  // namespace varnok::grpcclient
