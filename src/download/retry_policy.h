// When a download tries an artifact again: the whole retry policy of the
// fetch pipeline in one place.
//
// An artifact gets kFetchAttempts attempts in one download; after a failure
// it goes back to the queue after retryPauseSeconds (on the manager's
// clock), and the download gives up at its last failure. Apart from that, a
// worker waits kUnhealthyConnectionPause before each attempt while the
// health monitor calls the connection anything but healthy.
//
// Pure; any thread.
#pragma once

#include "base/clock.h"

namespace varnok::artifactmanager {

// Attempts per artifact in one download.
inline constexpr int kFetchAttempts = 5;

// The pause before the next attempt after the failure that leaves
// `remaining` attempts (4 → 5 s, 3 → 10 s, 2 → 15 s, 1 → 20 s).
inline constexpr int retryPauseSeconds(int remaining) { return 5 * (kFetchAttempts - remaining); }

// A worker's pause before an attempt while the connection is degraded or
// unhealthy.
inline constexpr base::Duration kUnhealthyConnectionPause = base::Millis(100);

}  // namespace varnok::artifactmanager
