// Version summaries: what is installed and what an update wants.
//
// The version state (version_state.h) keeps two `ManifestSummary` records,
// the current version and the target version. Each maps artifact IDs to
// their meta (meta_table.h): the artifact's signature (which names its stage
// files), the flags that tie the drift watcher, the download, the apply and
// the cleanup together, and the control plane's trace context.
//
// A commit-log update starts its target from the current version's metas:
// such a target row stands for the current row itself (flags set through
// one are seen through the other, see version_state.h), and shares its
// trace context.
//
// Threads: only the version state changes them. The update task builds and
// reads them through its methods; download workers read the target's
// signatures under its shared lock; the drift watcher's workers set
// `wasModified`/`wasRemoved` through its `markDrift`, under its exclusive
// lock.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "records/meta_table.h"
#include "records/sorted_ids.h"

namespace varnok::artifactmanager {

struct ManifestSummary {
  uint64_t Version = 0;
  std::string FilePath;  // kept for completeness; read by nothing
  MetaTable Artifacts;

  // An empty summary of `version`.
  static ManifestSummary Empty(uint64_t version) { return ManifestSummary{version, {}, {}}; }
};

// One resource of a version: the flags of the classification and ordering,
// and the IDs of the artifacts that make it up, ascending.
//
// A version may hold a resource per file, hundreds of thousands of them,
// so a resource is 16 bytes beside its ID: the flags, the count, and the
// artifact itself when there is one, or one block holding the IDs of a
// larger resource. After a re-apply reset the target version refers to
// the current version's resources (version_state.h), not to copies.
class ResourceMeta {
 public:
  bool isNew : 1 = false;
  bool hasChanged : 1 = false;
  bool toBeRemoved : 1 = false;
  bool toBeInstalled : 1 = false;
  bool toBeExecuted : 1 = false;

  ResourceMeta() = default;
  // A resource of these artifacts (in any order; duplicates collapse).
  ResourceMeta(std::initializer_list<uint64_t> artifacts) { setArtifacts(std::vector<uint64_t>(artifacts)); }
  ResourceMeta(const ResourceMeta& other) : ResourceMeta() { *this = other; }
  ResourceMeta(ResourceMeta&& other) noexcept : ResourceMeta() { swap(other); }
  ResourceMeta& operator=(const ResourceMeta& other) {
    if (this != &other) {
      copyFlags(other);
      assignArtifacts(other.artifacts());
    }
    return *this;
  }
  ResourceMeta& operator=(ResourceMeta&& other) noexcept {
    ResourceMeta(std::move(other)).swap(*this);
    return *this;
  }
  ~ResourceMeta() { release(); }

  // The artifacts, ascending.
  std::span<const uint64_t> artifacts() const {
    return count_ <= 1 ? std::span<const uint64_t>(&ids_.one, count_) : std::span<const uint64_t>(ids_.many, count_);
  }
  size_t artifactCount() const { return count_; }
  bool hasArtifact(uint64_t id) const;
  // Makes the artifacts exactly `ids` (in any order; duplicates collapse).
  void setArtifacts(std::vector<uint64_t> ids);
  // Adds the ascending, duplicate-free `ids` to the artifacts.
  void mergeArtifacts(std::span<const uint64_t> ids);

  void swap(ResourceMeta& other) noexcept;

 private:
  void copyFlags(const ResourceMeta& other) {
    isNew = other.isNew;
    hasChanged = other.hasChanged;
    toBeRemoved = other.toBeRemoved;
    toBeInstalled = other.toBeInstalled;
    toBeExecuted = other.toBeExecuted;
  }
  // Sets the artifacts to the ascending, duplicate-free `ids`.
  void assignArtifacts(std::span<const uint64_t> ids);
  void release() {
    if (count_ > 1) delete[] ids_.many;
    count_ = 0;
    ids_.one = 0;
  }

  uint32_t count_ = 0;
  union Storage {
    uint64_t one;    // count_ <= 1
    uint64_t* many;  // count_ > 1: count_ IDs in a block of their own
  } ids_{0};
};
static_assert(sizeof(ResourceMeta) == 16);

// The resources of a version by ID: one flat table (sorted_ids.h), 24 bytes
// a resource.
using ResourceMetaMap = IdMap<ResourceMeta>;

// One entry of the install and action lists.
struct Action {
  int action = 0;  // install 1, execute 2, remove 3
  uint64_t resourceID = 0;
};

}  // namespace varnok::artifactmanager
