// The `info` command: five lines about this client on the given stream.
//
//   architecture: <arch>      short name of the build target ("arm", "amd64")
//   os: <os>                  ("linux")
//   version: <build version>
//   status: <status word>     from the Status command
//   hashId: <hash ID>         the hash ID file as stored, or "not found"
//
// Main thread only.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "app/commands.h"
#include "base/context.h"

namespace varnok::app {

// Writes the five lines and returns the exit code: Status's code.
int RunInfo(const base::ContextPtr& ctx, const Commands& commands, const std::string& hash_id_file,
            std::ostream& out);

}  // namespace varnok::app
