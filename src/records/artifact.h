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
// are kept, and a verified hash is always 64 lower-case hex digits), the
// resource's ID is kept in the record and the rest of it (content type,
// mode, owner, group, dependencies) in one immutable `Resource` object that
// every record naming equal attributes shares through `ResourcePool` (so a
// resource per file costs no object per file), and every record of a
// directory shares its path's directory part (file_path.h).
//
// Everything here is pure or works on its own arguments, except
// `ResourcePool`, which carries its own lock.
#pragma once

#include <sys/stat.h>

#include <array>
#include <bit>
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
#include "records/file_path.h"

namespace varnok::artifactmanager {

// One relation of a resource to another (meaning in the ordering code).
struct Dependency {
  uint64_t ResourceID = 0;
  uint64_t TargetID = 0;
  uint64_t Relation = 0;
  friend bool operator==(const Dependency&, const Dependency&) = default;
};

// What an artifact's resource says of its files, all of it but the
// resource's ID (which the record keeps). Immutable once decoded; shared by
// every artifact that names equal attributes, whatever its resource.
struct Resource {
  std::string ContentType;  // "application/x-sh" marks a script
  std::string FileMode;     // octal digits, parsed when installing
  std::string FileOwner;    // empty keeps the default
  std::string FileGroup;
  std::vector<Dependency> Dependencies;
  friend bool operator==(const Resource&, const Resource&) = default;
};

struct ResourcePoolState;
struct ResourceHandles;

// 32-bit handles for objects that many records refer to: a record holds a
// handle (4 bytes) instead of a pointer (8 on 64-bit hosts). Handles are
// given out and taken back under their owner's lock, and read without one
// by any thread that holds a handle (the slot of a live handle never
// changes). Slots live in segments of doubling size that are never moved
// or freed; a handle taken back is given out again. Handle 0 is none.
// Process-wide tables only (artifact.cc).
template <class T>
class HandleTable {
 public:
  HandleTable() = default;
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // A handle for `p`, or 0 when every handle is taken. Under the owner's lock.
  uint32_t add(T* p);
  // Gives `h` back. Under the owner's lock.
  void remove(uint32_t h);
  // The object of `h` (not 0). Any thread that holds `h`.
  T* at(uint32_t h) const {
    const auto [segment, offset] = place(h);
    return segments_[segment].load(std::memory_order_acquire)[offset].load(std::memory_order_acquire);
  }

 private:
  // The first segment holds kFirst slots, the next twice as many, and so
  // on: segment s starts at handle kFirst * (2^s - 1).
  static constexpr uint32_t kFirstBits = 10;
  static constexpr uint64_t kFirst = uint64_t{1} << kFirstBits;
  static constexpr int kSegments = 32 - static_cast<int>(kFirstBits) + 1;
  static std::pair<int, size_t> place(uint32_t h) {
    const uint64_t v = uint64_t{h} + kFirst;
    const int top = std::bit_width(v) - 1;
    return {top - static_cast<int>(kFirstBits), static_cast<size_t>(v - (uint64_t{1} << top))};
  }

  std::array<std::atomic<std::atomic<T*>*>, kSegments> segments_{};
  uint64_t next_ = 1;
  std::vector<uint32_t> free_;
};

// A shared reference to immutable resource attributes: a 32-bit handle,
// the count in the attributes' own block. Safe to copy and drop from any
// thread, as a shared_ptr.
class ResourcePtr {
 public:
  ResourcePtr() = default;
  ResourcePtr(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): as a shared_ptr
  ResourcePtr(const ResourcePtr& other) noexcept : h_(other.h_) {
    if (h_ != 0) blockOf(h_)->refs.fetch_add(1, std::memory_order_relaxed);
  }
  ResourcePtr(ResourcePtr&& other) noexcept : h_(std::exchange(other.h_, 0)) {}
  ResourcePtr& operator=(const ResourcePtr& other) noexcept {
    ResourcePtr(other).swap(*this);
    return *this;
  }
  ResourcePtr& operator=(ResourcePtr&& other) noexcept {
    ResourcePtr(std::move(other)).swap(*this);
    return *this;
  }
  ~ResourcePtr() { release(); }

  const Resource* get() const { return h_ != 0 ? &blockOf(h_)->value : nullptr; }
  const Resource& operator*() const { return blockOf(h_)->value; }
  const Resource* operator->() const { return &blockOf(h_)->value; }
  explicit operator bool() const { return h_ != 0; }
  void reset() { ResourcePtr().swap(*this); }
  void swap(ResourcePtr& other) noexcept { std::swap(h_, other.h_); }
  friend bool operator==(const ResourcePtr& a, const ResourcePtr& b) { return a.h_ == b.h_; }
  friend bool operator==(const ResourcePtr& a, std::nullptr_t) { return a.h_ == 0; }

 private:
  friend class ResourcePool;
  friend struct ResourcePoolState;
  friend struct ResourceHandles;
  friend ResourcePtr makeResource(Resource r);
  // The attributes, their count, their handle, and the pool that interned
  // them (none for those made alone), which forgets them when the count
  // reaches zero.
  struct Block {
    Resource value;
    std::atomic<uint32_t> refs{1};
    uint32_t handle = 0;
    std::shared_ptr<ResourcePoolState> pool;
  };
  // Takes over the one reference of `adopted`, made with `new`, giving it a
  // handle; null when no handle is left (`adopted` is then freed).
  static ResourcePtr adopt(Block* adopted);
  static Block* blockOf(uint32_t h);
  void release();

  uint32_t h_ = 0;
};
static_assert(sizeof(ResourcePtr) == 4);

// Attributes of their own, shared by nothing else yet (tests build records
// with them). Any thread.
ResourcePtr makeResource(Resource r);
using Sha256Digest = std::array<uint8_t, 32>;

class Artifact;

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

  Artifact* get() const { return p_; }
  Artifact& operator*() const { return *p_; }
  Artifact* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { ArtifactPtr().swap(*this); }
  void swap(ArtifactPtr& other) noexcept { std::swap(p_, other.p_); }
  friend bool operator==(const ArtifactPtr& a, const ArtifactPtr& b) { return a.p_ == b.p_; }
  friend bool operator==(const ArtifactPtr& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  friend ArtifactPtr makeArtifact(std::string_view fileName);
  explicit ArtifactPtr(Artifact* adopted) : p_(adopted) {}
  inline void acquire() const;
  inline void release();

  Artifact* p_ = nullptr;
};

// The directory part of record paths, up to and including its last "/",
// interned: every record of the directory holds the one copy (by handle),
// and the copy goes once no record holds it. Made and counted only by the records
// (artifact.cc); its bytes follow it.
class InternedDir {
 public:
  std::string_view view() const { return {reinterpret_cast<const char*>(this + 1), size_}; }

 private:
  friend class Artifact;
  friend struct DirPool;
  explicit InternedDir(uint32_t size) : size_(size) {}
  std::atomic<uint32_t> refs_{0};
  uint32_t size_ = 0;
  uint32_t handle_ = 0;  // its handle in the pool's table
};

// The record of one artifact, made by `makeArtifact`. Records are shared
// (ArtifactPtr) between the decoded, kept and installed maps of the manager;
// only the update task writes them after they are made (`InstallTime`).
//
// Memory: a node holds one record per installed file, hundreds of
// thousands of them, so a record is one allocation: the fields, the
// reference count, and the bytes of the path's name right after them (70
// bytes and the name, at least 72); the directory part is shared with the other records
// of its directory, and both it and the attributes are held by 32-bit
// handle.
class Artifact {
 public:
  Artifact(const Artifact&) = delete;
  Artifact& operator=(const Artifact&) = delete;

  uint64_t ID = 0;
  uint64_t ResourceID = 0;     // the resource the artifact belongs to
  Sha256Digest ContentHash{};  // verified digest
  base::WallTime InstallTime{};
  ResourcePtr Resource;  // its attributes; never null in a decoded record

  // The absolute path of the installed file: its directory part (through
  // the last "/") and its name, as `makeArtifact` split it.
  FilePath FileName() const { return {dir_ != 0 ? dirOf(dir_)->view() : std::string_view(), {name(), nameSize_}}; }
  // The content hash as 64 lower-case hex digits.
  std::string ContentHashHex() const;

 private:
  friend class ArtifactPtr;
  friend ArtifactPtr makeArtifact(std::string_view fileName);
  Artifact(uint32_t dir, uint16_t nameSize) : dir_(dir), nameSize_(nameSize) {}
  ~Artifact();
  // The name starts in the record's last two bytes and runs on past it.
  static constexpr size_t kNameAt = 70;
  const char* name() const { return reinterpret_cast<const char*>(this) + kNameAt; }
  static const InternedDir* dirOf(uint32_t handle);

  uint32_t dir_ = 0;  // the directory part's handle, one reference held; 0 when the path has no "/"
  std::atomic<uint32_t> refs_{1};
  uint16_t nameSize_ = 0;
  char nameStart_[2] = {};  // at kNameAt: the first bytes of the name
};
static_assert(sizeof(Artifact) == 72);

// A new record for `fileName` (every other field zero), referenced once.
// A name longer than 64 KiB is cut there (no file system takes one, and a
// decoded record's whole path is shorter than PATH_MAX); a directory part
// is kept with the name when the pool has no handle left for it, or it
// passes 4 GiB. Any thread.
ArtifactPtr makeArtifact(std::string_view fileName);
// Directory parts interned now (for tests and measurements). Any thread.
size_t internedDirCount();

inline void ArtifactPtr::acquire() const {
  if (p_ != nullptr) p_->refs_.fetch_add(1, std::memory_order_relaxed);
}

inline void ArtifactPtr::release() {
  if (p_ == nullptr || p_->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  p_->~Artifact();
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
struct InstalledState {
  int64_t ctimeNs = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  bool known() const { return ctimeNs != 0 || inode != 0; }
  friend bool operator==(const InstalledState&, const InstalledState&) = default;
};
static_assert(sizeof(InstalledState) == 24);
InstalledState installedStateOf(const struct stat& st);

// Interns resource attributes: equal ones decode to one shared object,
// whichever resources name them. Entries die with their last artifact,
// which may outlive the pool. Safe from any thread.
class ResourcePool {
 public:
  ResourcePool();
  ResourcePtr Intern(Resource r);
  // Live distinct attributes (for tests and measurements).
  size_t Size();

 private:
  std::shared_ptr<ResourcePoolState> state_;
};

}  // namespace varnok::artifactmanager
