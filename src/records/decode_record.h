// The JSON of a record file: decoded with the rules of Go's encoding/json,
// before the stage verifies it. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "records/artifact.h"

namespace varnok::artifactmanager {

// The decoded JSON of a record file, before verification.
struct ArtifactRecord {
  uint64_t id = 0;
  std::string fileName;
  base::WallTime installTime{};
  uint64_t resourceID = 0;  // "resource"."id"
  Resource res;
  std::string contentHash;  // "content_hash" as written
};

// Decodes a record with the rules of Go's encoding/json Decoder: the first
// JSON value only, keys matched without regard to letter case, unknown keys
// ignored, missing keys and nulls leave zero values, a value of the wrong
// JSON type (a negative or fractional number for an unsigned field, a number
// for a text) is an error. Never throws.
base::Result<ArtifactRecord> decodeArtifactRecord(std::string_view json);

// The path at which artifact `id` is installed, from its record's
// "file_name": the path cleaned ("//", "." and ".." taken out, as the
// kernel would resolve them lexically), so that every check that looks at
// the path (the ignore list, the artifact list, the logs, the changesets)
// sees the file that is written. Refused: a name holding a NUL byte (the
// system calls would stop at it and write another file than every check
// saw), and one that is not absolute or names no file once cleaned ("/").
// Errors: "artifact %d: file name %q holds a NUL byte", "artifact %d: file
// name %q is not an absolute path to a file".
base::Result<std::string> installPathOf(uint64_t id, std::string_view fileName);

}  // namespace varnok::artifactmanager
