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
struct artifactRecord {
  uint64_t id = 0;
  std::string fileName;
  base::WallTime installTime{};
  uint64_t resourceID = 0;  // "resource"."id"
  resource res;
  std::string contentHash;  // "content_hash" as written
};

// Decodes a record with the rules of Go's encoding/json Decoder: the first
// JSON value only, keys matched without regard to letter case, unknown keys
// ignored, missing keys and nulls leave zero values, a value of the wrong
// JSON type (a negative or fractional number for an unsigned field, a number
// for a text) is an error. Never throws.
base::Result<artifactRecord> decodeArtifactRecord(std::string_view json);

}  // namespace varnok::artifactmanager
