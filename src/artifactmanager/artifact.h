// Artifact records and stage files.
//
// An artifact is one file on the node. Its record (JSON, written into the
// stage by the download exactly as the control plane sends it) says where
// the file goes, and names the resource it belongs to with the resource's
// content type, mode, owner, group and dependencies. Its content file holds
// the bytes, verified against the record's SHA-256.
//
// Memory: a node may hold hundreds of thousands of records, so a record is
// compact. The content hash is kept as 32 raw bytes (only verified records
// are kept, and a verified hash is always 64 lower-case hex digits), and
// every artifact of a resource shares one immutable `resource` object
// through `ResourcePool`.
//
// Stage layout: "<stage>/artifacts/<id>_<signature>" for the record and
// "<stage>/contents/<id>_<signature>" for the content. A signature comes
// from the control plane; one that would lead the name out of its directory
// ("/" or NUL in it, or "." or "..") is refused by `CheckSignature`.
//
// Everything here is pure or works on its own arguments, except
// `ResourcePool`, which carries its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace varnok::artifactmanager {

// One relation of a resource to another (meaning in the ordering code).
struct dependency {
  uint64_t ResourceID = 0;
  uint64_t TargetID = 0;
  uint64_t Relation = 0;
  friend bool operator==(const dependency&, const dependency&) = default;
};

// The resource an artifact belongs to. Immutable once decoded; shared by
// every artifact that names an equal resource.
struct resource {
  uint64_t ID = 0;
  std::string ContentType;  // "application/x-sh" marks a script
  std::string FileMode;     // octal digits, parsed when installing
  std::string FileOwner;    // empty keeps the default
  std::string FileGroup;
  std::vector<dependency> Dependencies;
  friend bool operator==(const resource&, const resource&) = default;
};

using ResourcePtr = std::shared_ptr<const resource>;
using Sha256Digest = std::array<uint8_t, 32>;

// The record of one artifact. Records are shared (ArtifactPtr) between the
// decoded, kept and current maps of the manager; only the update task writes
// `InstallTime`.
struct artifact {
  uint64_t ID = 0;
  Sha256Digest ContentHash{};  // verified digest
  std::string FileName;        // absolute path of the installed file
  ResourcePtr Resource;        // never null in a decoded record
  base::WallTime InstallTime{};

  // The content hash as 64 lower-case hex digits.
  std::string ContentHashHex() const;
};

using ArtifactPtr = std::shared_ptr<artifact>;

// The decoded JSON of a record file, before verification.
struct artifactRecord {
  artifact record;
  resource res;
  std::string contentHash;  // "content_hash" as written
};

// Decodes a record with the rules of Go's encoding/json Decoder: the first
// JSON value only, keys matched without regard to letter case, unknown keys
// ignored, missing keys and nulls leave zero values, a value of the wrong
// JSON type (a negative or fractional number for an unsigned field, a number
// for a text) is an error. Never throws.
base::Result<artifactRecord> decodeArtifactRecord(std::string_view json);

// Stage directory names and file names.
inline constexpr std::string_view kArtifactsDir = "artifacts";
inline constexpr std::string_view kContentsDir = "contents";

// "<stage>/<dir>" cleaned.
std::string stageDir(std::string_view stage, std::string_view dir);
// "<stage>/<dir>/<id>_<signature>" cleaned.
std::string stageFile(std::string_view stage, std::string_view dir, uint64_t id, std::string_view signature);

// Refuses a signature that cannot name a file inside its stage directory:
// "artifact %d: invalid signature %q: must not contain \"/\" or NUL, or be \".\" or \"..\"".
base::Error CheckSignature(uint64_t id, std::string_view signature);

// SHA-256 of the file open on `fd`, read from its current offset to the end.
base::Result<Sha256Digest> sha256File(int fd);
std::string hexDigest(const Sha256Digest& digest);

// Interns resources: equal resources decode to one shared object. Entries
// die with their last artifact. Safe from any thread.
class ResourcePool {
 public:
  ResourcePtr Intern(resource r);
  // Live distinct resources (for tests and measurements).
  size_t Size();

 private:
  std::mutex mu_;
  std::unordered_map<uint64_t, std::vector<std::weak_ptr<const resource>>> byID_;
};

}  // namespace varnok::artifactmanager
