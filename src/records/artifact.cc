#include "records/artifact.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_set>

#include <openssl/evp.h>

#include "gojson/gojson.h"
#include "base/text.h"
#include "common/files.h"

namespace varnok::artifactmanager {

using base::Error;
using base::Errorf;
using gojson::Field;
using gojson::Value;

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// RFC 3339 as Go's time.Time reads it from JSON:
// "2006-01-02T15:04:05[.frac](Z|±hh:mm)".
base::Result<base::WallTime> ParseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec;
  auto bad = [&] { return base::Err(Errorf("parsing time {} as \"2006-01-02T15:04:05Z07:00\": cannot parse", base::Quote(s))); };
  if (!Digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, M) || s[7] != '-' ||
      !Digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, m) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om)) return bad();
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size() || M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return bad();
  // Civil date arithmetic instead of timegm: a 32-bit time_t ends in 2038,
  // and any year from 0000 to 9999 must decode without overflow.
  using namespace std::chrono;
  const int64_t days = sys_days{year{Y} / M / D}.time_since_epoch().count();
  const int64_t secs = days * 86400 + h * 3600 + m * 60 + sec - offset;
  // The nanosecond wall clock spans the years 1677 to 2262; a time beyond it
  // is held at the nearest end rather than refused, as it only describes when
  // a file was written.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMaxSecs) return base::WallTime(base::WallTime::duration(std::numeric_limits<int64_t>::max()));
  if (secs < -kMaxSecs) return base::WallTime(base::WallTime::duration(std::numeric_limits<int64_t>::min()));
  return base::WallTime(duration_cast<base::WallTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

}  // namespace

std::string hexDigest(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return out;
}

std::string artifact::ContentHashHex() const { return hexDigest(ContentHash); }

// The interned directory parts of record paths. Process-wide: records are
// made by download workers and the update task, and may outlive any one
// manager. A part is found or made under the lock; a record gives its
// reference back without it, and the parts no record holds any more are
// swept under the lock whenever the table has doubled since the last
// sweep. So a part is never freed while a lookup can still hand it out, and
// the table stays within twice the parts in use.
struct dirPool {
  struct byBytes {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    size_t operator()(const internedDir* d) const noexcept { return (*this)(d->view()); }
  };
  struct sameBytes {
    using is_transparent = void;
    static std::string_view bytes(std::string_view s) { return s; }
    static std::string_view bytes(const internedDir* d) { return d->view(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return bytes(a) == bytes(b);
    }
  };

  internedDir* intern(std::string_view dir) {
    std::lock_guard lock(mu);
    if (auto it = parts.find(dir); it != parts.end()) {
      (*it)->refs_.fetch_add(1, std::memory_order_relaxed);
      return *it;
    }
    if (parts.size() >= sweepAt) {
      sweep();
      sweepAt = std::max<size_t>(kMinSweep, parts.size() * 2);
    }
    const auto size = static_cast<uint32_t>(dir.size());
    auto* made = new (::operator new(sizeof(internedDir) + size)) internedDir(size);
    std::memcpy(reinterpret_cast<char*>(made + 1), dir.data(), size);
    made->refs_.store(1, std::memory_order_relaxed);
    parts.insert(made);
    return made;
  }

  // Frees the parts no record holds; `mu` held. A count seen at zero stays
  // there: only `intern`, under the lock, takes a new reference.
  void sweep() {
    for (auto it = parts.begin(); it != parts.end();) {
      internedDir* d = *it;
      if (d->refs_.load(std::memory_order_acquire) != 0) {
        ++it;
        continue;
      }
      it = parts.erase(it);  // may hash the part: freed only after
      d->~internedDir();
      ::operator delete(static_cast<void*>(d));
    }
  }

  size_t live() {
    std::lock_guard lock(mu);
    sweep();
    return parts.size();
  }

  static constexpr size_t kMinSweep = 64;
  std::mutex mu;
  std::unordered_set<internedDir*, byBytes, sameBytes> parts;
  size_t sweepAt = kMinSweep;
};

namespace {

// Never destroyed: a record may be released while statics are torn down.
dirPool& dirs() {
  static auto* pool = new dirPool;
  return *pool;
}

}  // namespace

artifact::~artifact() {
  if (dir_ != nullptr) dir_->refs_.fetch_sub(1, std::memory_order_acq_rel);
}

ArtifactPtr makeArtifact(std::string_view fileName) {
  constexpr size_t kMax = std::numeric_limits<uint32_t>::max();
  const size_t slash = fileName.rfind('/');
  internedDir* dir = nullptr;
  std::string_view name = fileName;
  if (slash != std::string_view::npos) {
    dir = dirs().intern(fileName.substr(0, std::min(slash + 1, kMax)));
    name = fileName.substr(slash + 1);
  }
  const auto size = static_cast<uint32_t>(std::min(name.size(), kMax));
  auto* record = new (::operator new(sizeof(artifact) + size + 1)) artifact(dir, size);
  char* bytes = reinterpret_cast<char*>(record + 1);
  std::memcpy(bytes, name.data(), size);
  bytes[size] = '\0';
  return ArtifactPtr(record);
}

size_t internedDirCount() { return dirs().live(); }

base::Result<artifactRecord> decodeArtifactRecord(std::string_view json) {
  auto doc = gojson::ParseFirst(json);
  if (!doc) return base::Err(doc.error());
  artifactRecord out;
  resource& r = out.res;
  auto decodeDependency = [&r](const Value& v) -> Error {
    dependency d;
    Error err = gojson::DecodeObject(
        v, "artifactmanager.dependency",
        {Field{"resource_id", [&](const Value& x) { return gojson::DecodeUint64(x, "dependency.resource_id", d.ResourceID); }},
         Field{"target_id", [&](const Value& x) { return gojson::DecodeUint64(x, "dependency.target_id", d.TargetID); }},
         Field{"relation", [&](const Value& x) { return gojson::DecodeUint64(x, "dependency.relation", d.Relation); }}});
    if (!err) r.Dependencies.push_back(d);
    return err;
  };
  auto decodeResource = [&](const Value& v) -> Error {
    if (!v.is_object()) return gojson::TypeError(v, "artifact.resource", "artifactmanager.resource");
    return gojson::DecodeObject(
        v, "artifactmanager.resource",
        {Field{"id", [&](const Value& x) { return gojson::DecodeUint64(x, "resource.id", r.ID); }},
         Field{"content_type", [&](const Value& x) { return gojson::DecodeString(x, "resource.content_type", r.ContentType); }},
         Field{"file_mode", [&](const Value& x) { return gojson::DecodeString(x, "resource.file_mode", r.FileMode); }},
         Field{"file_owner", [&](const Value& x) { return gojson::DecodeString(x, "resource.file_owner", r.FileOwner); }},
         Field{"file_group", [&](const Value& x) { return gojson::DecodeString(x, "resource.file_group", r.FileGroup); }},
         Field{"dependencies", [&](const Value& x) {
                 r.Dependencies.clear();
                 return gojson::DecodeArray(x, "resource.dependencies", "[]artifactmanager.dependency", decodeDependency);
               }}});
  };
  Error err = gojson::DecodeObject(
      *doc, "artifactmanager.artifact",
      {Field{"id", [&](const Value& x) { return gojson::DecodeUint64(x, "artifact.id", out.id); }},
       Field{"content_hash", [&](const Value& x) { return gojson::DecodeString(x, "artifact.content_hash", out.contentHash); }},
       Field{"file_name", [&](const Value& x) { return gojson::DecodeString(x, "artifact.file_name", out.fileName); }},
       Field{"resource", decodeResource},
       Field{"install_time", [&](const Value& x) -> Error {
               if (!x.is_string()) return gojson::TypeError(x, "artifact.install_time", "time.Time");
               auto t = ParseRFC3339(x.get_ref<const std::string&>());
               if (!t) return t.error();
               out.installTime = *t;
               return {};
             }}});
  if (err) return base::Err(err);
  return out;
}

std::string stageDir(std::string_view stage, std::string_view dir) {
  return common::CleanPath(fmt::format("{}/{}", stage, dir));
}

std::string stageFile(std::string_view stage, std::string_view dir, uint64_t id, std::string_view signature) {
  return common::CleanPath(fmt::format("{}/{}/{}_{}", stage, dir, id, signature));
}

Error CheckSignature(uint64_t id, std::string_view signature) {
  if (signature.find('/') != std::string_view::npos || signature.find('\0') != std::string_view::npos ||
      signature == "." || signature == "..") {
    return Errorf("artifact {}: invalid signature {}: must not contain \"/\" or NUL, or be \".\" or \"..\"", id,
                  base::Quote(signature));
  }
  return {};
}

namespace {

// The digest algorithm, fetched once: EVP_sha256() with a default library
// context would look the implementation up again at every initialisation.
const EVP_MD* sha256Algorithm() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

// One hashing state and read buffer per thread that hashes (the update
// task), reused for every file.
struct hashScratch {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  std::unique_ptr<char[]> buf{new char[kHashBufferSize]};
};

}  // namespace

base::Result<Sha256Digest> sha256File(int fd, int64_t size) {
  thread_local hashScratch scratch;
  EVP_MD_CTX* ctx = scratch.ctx.get();
  if (!ctx || EVP_DigestInit_ex(ctx, sha256Algorithm(), nullptr) != 1) return base::Err(Error("sha256: init failed"));
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, scratch.buf.get(), kHashBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(Error::FromErrno(errno));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx, scratch.buf.get(), static_cast<size_t>(n)) != 1) {
      return base::Err(Error("sha256: update failed"));
    }
    total += n;
    if (size >= 0 && total >= size && static_cast<size_t>(n) < kHashBufferSize) break;
  }
  Sha256Digest out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) {
    return base::Err(Error("sha256: final failed"));
  }
  return out;
}

stageFileState stageFileStateOf(const struct stat& st) {
  auto ns = [](const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return stageFileState{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                        static_cast<int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

installedState installedStateOf(const struct stat& st) {
  // Device numbers are small; the odd multiplier spreads them over the high
  // bits, where inode numbers seldom reach.
  constexpr uint64_t kMix = 0x9E3779B97F4A7C15ull;
  return installedState{static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
                        static_cast<uint64_t>(st.st_ino) ^ (static_cast<uint64_t>(st.st_dev) * kMix),
                        static_cast<int64_t>(st.st_size)};
}

base::Result<stageFileState> statStageFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::Err(Error::Path("stat", path, errno));
  return stageFileStateOf(st);
}

void VerifiedStage::StartCollecting() {
  entries_.clear();
  collecting_ = true;
}

void VerifiedStage::Clear() {
  // Swapped out rather than cleared, so that the table's memory goes too.
  std::unordered_map<uint64_t, entry>().swap(entries_);
  collecting_ = false;
  closeDirs();
}

void VerifiedStage::closeDirs() {
  for (int& fd : dirs_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  dirsOpened_ = false;
}

ArtifactPtr VerifiedStage::Lookup(std::string_view stage, uint64_t id, std::string_view signature) {
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.signature != signature) return nullptr;
  if (!dirsOpened_) {
    dirsOpened_ = true;
    const std::string_view subs[2] = {kArtifactsDir, kContentsDir};
    for (int i = 0; i < 2; ++i) {
      dirs_[i] = ::open(stageDir(stage, subs[i]).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
  }
  if (dirs_[0] < 0 || dirs_[1] < 0) return nullptr;
  // "<id>_<signature>" is one path element: the signature was checked.
  char name[32 + 256];
  const auto head = fmt::format_to_n(name, sizeof name - 1, "{}_{}", id, signature);
  if (head.size >= sizeof name) return nullptr;  // long: read the files again
  *head.out = '\0';
  struct stat record {}, content {};
  if (::fstatat(dirs_[0], name, &record, 0) != 0 || ::fstatat(dirs_[1], name, &content, 0) != 0) return nullptr;
  const entry& e = it->second;
  if (e.record != stageFileStateOf(record) || e.content != stageFileStateOf(content)) return nullptr;
  return e.verified;
}

bool VerifiedStage::Has(uint64_t id, std::string_view signature) const {
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.signature == signature;
}

void VerifiedStage::Remember(uint64_t id, std::string signature, stageFileState record, stageFileState content,
                             ArtifactPtr verified) {
  if (!collecting_) return;
  entries_.insert_or_assign(id, entry{std::move(signature), record, content, std::move(verified)});
}

ArtifactPtr VerifiedStage::Find(uint64_t id, std::string_view signature, const stageFileState& record,
                                const stageFileState& content) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  const entry& e = it->second;
  if (e.signature != signature || e.record != record || e.content != content) return nullptr;
  return e.verified;
}

ResourcePtr ResourcePool::Intern(resource r) {
  std::lock_guard lock(mu_);
  auto& slot = byID_[r.ID];
  for (auto it = slot.begin(); it != slot.end();) {
    if (auto live = it->lock()) {
      if (*live == r) return live;
      ++it;
    } else {
      it = slot.erase(it);
    }
  }
  auto made = std::make_shared<const resource>(std::move(r));
  slot.emplace_back(made);
  return made;
}

size_t ResourcePool::Size() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto it = byID_.begin(); it != byID_.end();) {
    std::erase_if(it->second, [](const auto& w) { return w.expired(); });
    n += it->second.size();
    it = it->second.empty() ? byID_.erase(it) : std::next(it);
  }
  return n;
}

}  // namespace varnok::artifactmanager

// ---------------------------------------------------------------------------
// Decoding the staged artifacts of an update.

#include "artifactmanager/artifactmanager.h"
#include "base/log.h"

namespace varnok::artifactmanager {

using base::Errorf;

namespace {

// Reads the whole file open on `fd`, whose size `st` gives. As in
// sha256File, a short read once that many bytes are in is the end.
base::Result<std::string> ReadAll(int fd, const std::string& path, const struct stat& st) {
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(Error::Path("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() >= static_cast<size_t>(std::max<off_t>(st.st_size, 0)) && static_cast<size_t>(n) < sizeof buf) {
      return out;
    }
  }
}

// A stage file opened for reading through the manager's file system, closed
// on every exit.
struct stageReader {
  common::FileSystem& fs;
  std::string path;
  int fd = -1;
  ~stageReader() {
    if (fd >= 0) (void)fs.Close(fd, path);
  }
  Error Open() {
    auto opened = fs.Open(path, O_RDONLY, 0);
    if (!opened) return opened.error();
    fd = *opened;
    return {};
  }
  base::Result<struct stat> Stat() const {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::Err(Error::Path("stat", path, errno));
    return st;
  }
};

}  // namespace

base::Result<ArtifactPtr> ArtifactManager::decodeArtifact(uint64_t id, const std::string& signature) {
  if (Error err = CheckSignature(id, signature)) return base::Err(err);
  // Verified earlier in this update, and neither file changed since: the
  // record stands without reading the files again.
  if (ArtifactPtr known = verifiedStage.Lookup(stageDirBase, id, signature)) return known;

  std::string recordPath = stageFile(stageDirBase, kArtifactsDir, id, signature);
  std::string contentPath = stageFile(stageDirBase, kContentsDir, id, signature);

  stageReader record{*fileSystem, recordPath};
  if (Error err = record.Open()) return base::Err(err);
  auto recordStat = record.Stat();
  if (!recordStat) return base::Err(recordStat.error());
  auto text = ReadAll(record.fd, recordPath, *recordStat);
  if (!text) return base::Err(text.error());
  auto decoded = decodeArtifactRecord(*text);
  if (!decoded) return base::Err(decoded.error());

  stageReader content{*fileSystem, contentPath};
  if (Error err = content.Open()) return base::Err(err);
  auto contentStat = content.Stat();
  if (!contentStat) return base::Err(contentStat.error());
  auto digest = sha256File(content.fd, contentStat->st_size);
  if (!digest) return base::Err(Errorf("cannot calculate hash: artifact {} content", id));
  std::string hex = hexDigest(*digest);
  if (hex != decoded->contentHash) {
    return base::Err(Errorf("artifact {}: invalid hash | contentHash: {} | a.CH: {}", id, hex, decoded->contentHash));
  }
  ArtifactPtr out = makeArtifact(decoded->fileName);
  out->ID = decoded->id;
  out->InstallTime = decoded->installTime;
  out->ContentHash = *digest;
  out->Resource = resourcePool_.Intern(std::move(decoded->res));
  // The states taken when the files were opened: a change made while they
  // were read shows at the next look.
  verifiedStage.Remember(id, signature, stageFileStateOf(*recordStat), stageFileStateOf(*contentStat), out);
  return out;
}

Error ArtifactManager::decodeArtifacts() {
  // The download list's verifications serve this pass only.
  struct clearVerified {
    VerifiedStage& v;
    ~clearVerified() { v.Clear(); }
  } clearAtEnd{verifiedStage};
  return state_.decodeTarget(
      [this](uint64_t id, const std::string& signature) { return decodeArtifact(id, signature); });
}

}  // namespace varnok::artifactmanager
