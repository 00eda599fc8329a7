// Artifact records.
//
// An artifact is one file on the node. Its record (JSON, written into the
// stage by the download exactly as the control plane sends it) says where
// the file goes, and names the resource it belongs to with the resource's
// content type, mode, owner, group and dependencies. Its content file holds
// the bytes, verified against the record's SHA-256.
//
// Memory: a node may hold hundreds of thousands of records, so a record is
// compact. The content hash is kept as 32 raw bytes (only verified records
// are kept, and a verified hash is always 64 lower-case hex digits), every
// artifact of a resource shares one immutable `resource` object through
// `ResourcePool`, and every record of a directory shares its path's
// directory part (file_path.h).
//
// Everything here is pure or works on its own arguments, except
// `ResourcePool`, which carries its own lock.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "records/file_path.h"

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

class artifact;

// A shared reference to a record. The count lives in the record itself:
// one pointer per holder, and no block of its own. Safe to copy and drop
// from any thread, as a shared_ptr.
class ArtifactPtr {
 public:
  ArtifactPtr() = default;
  ArtifactPtr(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): as a shared_ptr
  ArtifactPtr(const ArtifactPtr& other) noexcept : p_(other.p_) { acquire(); }
  ArtifactPtr(ArtifactPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ArtifactPtr& operator=(const ArtifactPtr& other) noexcept {
    ArtifactPtr(other).swap(*this);
    return *this;
  }
  ArtifactPtr& operator=(ArtifactPtr&& other) noexcept {
    ArtifactPtr(std::move(other)).swap(*this);
    return *this;
  }
  ~ArtifactPtr() { release(); }

  artifact* get() const { return p_; }
  artifact& operator*() const { return *p_; }
  artifact* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { ArtifactPtr().swap(*this); }
  void swap(ArtifactPtr& other) noexcept { std::swap(p_, other.p_); }
  friend bool operator==(const ArtifactPtr& a, const ArtifactPtr& b) { return a.p_ == b.p_; }
  friend bool operator==(const ArtifactPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  friend ArtifactPtr makeArtifact(std::string_view fileName);
  explicit ArtifactPtr(artifact* adopted) : p_(adopted) {}
  inline void acquire() const;
  inline void release();

  artifact* p_ = nullptr;
};

// The directory part of record paths, up to and including its last "/",
// interned: every record of the directory holds the one copy, and the copy
// goes once no record holds it. Made and counted only by the records
// (artifact.cc); its bytes follow it.
class internedDir {
 public:
  std::string_view view() const { return {reinterpret_cast<const char*>(this + 1), size_}; }

 private:
  friend class artifact;
  friend struct dirPool;
  explicit internedDir(uint32_t size) : size_(size) {}
  std::atomic<uint32_t> refs_{0};
  uint32_t size_ = 0;
};

// The record of one artifact, made by `makeArtifact`. Records are shared
// (ArtifactPtr) between the decoded, kept and installed maps of the manager;
// only the update task writes them after they are made (`InstallTime`).
//
// Memory: a node holds one record per installed file, hundreds of
// thousands of them, so a record is one allocation: the fields, the
// reference count, and the bytes of the path's name right after them; the
// directory part is shared with the other records of its directory.
class artifact {
 public:
  artifact(const artifact&) = delete;
  artifact& operator=(const artifact&) = delete;

  uint64_t ID = 0;
  Sha256Digest ContentHash{};  // verified digest
  ResourcePtr Resource;        // never null in a decoded record
  base::WallTime InstallTime{};

  // The absolute path of the installed file: its directory part (through
  // the last "/") and its name, as `makeArtifact` split it.
  filePath FileName() const { return {dir_ != nullptr ? dir_->view() : std::string_view(), {name(), nameSize_}}; }
  // The content hash as 64 lower-case hex digits.
  std::string ContentHashHex() const;

 private:
  friend class ArtifactPtr;
  friend ArtifactPtr makeArtifact(std::string_view fileName);
  artifact(internedDir* dir, uint32_t nameSize) : dir_(dir), nameSize_(nameSize) {}
  ~artifact();
  const char* name() const { return reinterpret_cast<const char*>(this + 1); }

  internedDir* dir_ = nullptr;  // one reference held; null when the path has no "/"
  std::atomic<uint32_t> refs_{1};
  uint32_t nameSize_ = 0;
};

// A new record for `fileName` (every other field zero), referenced once.
// A name or directory part longer than 4 GiB is cut there (no file system
// takes one). Any thread.
ArtifactPtr makeArtifact(std::string_view fileName);
// Directory parts interned now (for tests and measurements). Any thread.
size_t internedDirCount();

inline void ArtifactPtr::acquire() const {
  if (p_ != nullptr) p_->refs_.fetch_add(1, std::memory_order_relaxed);
}

inline void ArtifactPtr::release() {
  if (p_ == nullptr || p_->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  p_->~artifact();
  ::operator delete(static_cast<void*>(p_));
  p_ = nullptr;
}


// The digest as 64 lower-case hex digits.
std::string hexDigest(const Sha256Digest& digest);

// What stat(2) said of an installed file when the agent installed it, or
// last found it as it had left it: with the modification time kept beside
// it (the install time), enough to tell that the file is no longer the one
// the agent wrote, without reading it.
//
// Packed into 24 bytes, as one is kept per installed file:
// - the change time: any write, truncation, `touch` (also one that sets the
//   modification time back), mode or owner change and link moves it, and no
//   program can set it back;
// - the inode number, with the device mixed in: a file replaced by a rename
//   (or found on another file system mounted over its directory) is
//   another inode;
// - the size: a rewrite within one tick of a coarse file-system clock
//   keeps both times, but seldom the size.
// A zeroed state is unknown and matches no file.
struct installedState {
  int64_t ctimeNs = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  bool known() const { return ctimeNs != 0 || inode != 0; }
  friend bool operator==(const installedState&, const installedState&) = default;
};
static_assert(sizeof(installedState) == 24);
installedState installedStateOf(const struct stat& st);

// Interns resources: equal resources decode to one shared object. Entries
// die with their last artifact. Safe from any thread.
class ResourcePool {
 public:
  ResourcePtr Intern(resource r);
  // Live distinct resources (for tests and measurements).
  size_t Size();

 private:
  base::Mutex mu_;
  std::unordered_map<uint64_t, std::vector<std::weak_ptr<const resource>>> byID_ VARNOK_GUARDED_BY(mu_);
};

}  // namespace varnok::artifactmanager
