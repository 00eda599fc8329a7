// The push record and queue as the session client names them; defined once
// in base/push.h, shared with the state machine and the coordinator.
#pragma once

#include "base/push.h"

namespace varnok::grpcclient {

using base::kPushDelete;
using base::kPushFinalize;
using base::kPushVersion;
using base::ManifestVersionNotification;
using base::PushQueue;

}  // namespace varnok::grpcclient
