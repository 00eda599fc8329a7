// The files a running agent writes for the operator's commands (the
// status file, the plan file: metrics/status_file.h), read as untrusted
// input.
//
// Main thread only (operator commands); no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace varnok::app {

// The text of an agent's file. Only what the agent itself writes is taken:
// a regular file (never through a link, never a FIFO that would block),
// owned by root or by the reader, writable by its owner only, of at most
// `limit` bytes. Errors: "<path>: is a symbolic link", "<path>: not a
// regular file", "<path>: owned by uid %d, neither root nor this user",
// "<path>: writable by others (mode %04o)", the open's and the read's.
base::Result<std::string> ReadAgentFile(const std::string& path, size_t limit);

// The JSON document of an agent's file: the whole of `text` as one value,
// or null (discarded) when it is not JSON or nests deeper than
// base::kMaxJSONDepth (the agent's documents nest a few levels; the parts
// of the JSON library that copy and print a value recurse per level, so a
// file nested a million deep would overflow the stack).
nlohmann::ordered_json ParseAgentDocument(std::string_view text);

// Whether the process that wrote `doc` still runs: its "pid" lives and,
// where the document says when that process started ("process_start",
// "boot_id"), it is the same process and not a later one given the pid.
bool WriterAlive(const nlohmann::ordered_json& doc);

}  // namespace varnok::app
