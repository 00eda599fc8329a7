// The push record and the push queue: what the session client's push
// receiver hands to the update coordinator, declared here so that the
// client, the state machine and the coordinator share one definition
// without depending on each other.
//
// The push receiver fills one record per pushed message, passing the type on
// unchanged even when it is none of the three known values, and one FINALIZE
// record with version 0 when the push stream ends. The queue is a hand-off
// (capacity 0): the receiver waits until the update coordinator takes each
// record, or until the stream's context ends.
#pragma once

#include <cstdint>

#include "base/channel.h"

namespace varnok::base {

// Push types (PushNotification.PushType on the wire).
inline constexpr int32_t kPushVersion = 0;
inline constexpr int32_t kPushFinalize = 1;
inline constexpr int32_t kPushDelete = 2;

struct ManifestVersionNotification {
  uint64_t CurrentVersion = 0;
  int32_t Type = kPushVersion;
  friend bool operator==(const ManifestVersionNotification&, const ManifestVersionNotification&) = default;
};

// The push queue; create it with capacity 0.
using PushQueue = Chan<ManifestVersionNotification>;

}  // namespace varnok::base
