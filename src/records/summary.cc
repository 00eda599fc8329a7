#include "records/summary.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace varnok::artifactmanager {

bool ResourceMeta::hasArtifact(uint64_t id) const {
  const std::span<const uint64_t> ids = artifacts();
  return std::binary_search(ids.begin(), ids.end(), id);
}

void ResourceMeta::setArtifacts(std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  assignArtifacts(ids);
}

void ResourceMeta::mergeArtifacts(std::span<const uint64_t> ids) {
  if (ids.empty()) return;
  if (count_ == 0) {
    assignArtifacts(ids);
    return;
  }
  const std::span<const uint64_t> mine = artifacts();
  if (std::includes(mine.begin(), mine.end(), ids.begin(), ids.end())) return;  // a re-apply adds what is there
  std::vector<uint64_t> merged;
  merged.reserve(mine.size() + ids.size());
  std::set_union(mine.begin(), mine.end(), ids.begin(), ids.end(), std::back_inserter(merged));
  assignArtifacts(merged);
}

void ResourceMeta::assignArtifacts(std::span<const uint64_t> ids) {
  uint64_t* block = nullptr;
  if (ids.size() > 1) {
    block = new uint64_t[ids.size()];
    std::copy(ids.begin(), ids.end(), block);
  }
  const uint64_t single = ids.size() == 1 ? ids.front() : 0;
  release();
  count_ = static_cast<uint32_t>(ids.size());
  if (block != nullptr) {
    ids_.many = block;
  } else {
    ids_.one = single;
  }
}

void ResourceMeta::swap(ResourceMeta& other) noexcept {
  ResourceMeta flags;
  flags.copyFlags(*this);
  copyFlags(other);
  other.copyFlags(flags);
  std::swap(count_, other.count_);
  std::swap(ids_, other.ids_);
}

}  // namespace varnok::artifactmanager
