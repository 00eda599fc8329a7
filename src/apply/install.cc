// Placing and removing one artifact's file (see install.h).
#include "apply/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "apply/apply.h"
#include "artifactmanager/artifactmanager.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/task.h"
#include "common/atomic_file.h"
#include "common/files.h"
#include "stage/layout.h"

namespace varnok::artifactmanager {

using base::Error;
using base::Errorf;

namespace {

base::WallTime modTime(const struct stat& st) {
  return base::WallTime(std::chrono::duration_cast<base::WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Creates `dir` with its missing parents through `fs`, each with exactly
// `mode`.
Error makeDirs(common::FileSystem& fs, const std::string& dir, uint32_t mode) {
  std::vector<std::string> missing;
  std::string p = dir;
  while (!p.empty() && p != "/" && p != ".") {
    auto st = fs.Stat(p);
    if (st) break;
    if (st.error().Errno() != ENOENT) return st.error();
    missing.push_back(p);
    p = std::filesystem::path(p).parent_path().string();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (Error err = fs.MakeDir(*it, mode)) {
      if (err.Errno() == EEXIST) continue;  // made meanwhile by someone else: left as it is
      return err;
    }
    auto fd = fs.Open(*it, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK, 0);
    if (!fd) return fd.error();
    Error err = fs.Chmod(*fd, *it, mode);
    (void)fs.Close(*fd, *it);
    if (err) return err;
  }
  return {};
}

}  // namespace

// Whether the record the last apply installed asks for the same file as
// `wanted`: same content, mode, owner and group. After a recovery reset a
// changed artifact is no longer flagged as changed (the current version is
// empty then), and an untouched file would otherwise keep its old content
// or mode.
bool sameInstalledFile(const Artifact& installed, const Artifact& wanted) {
  if (installed.ContentHash != wanted.ContentHash || installed.FileName() != wanted.FileName()) return false;
  if (!installed.Resource || !wanted.Resource) return installed.Resource == wanted.Resource;
  const Resource& a = *installed.Resource;
  const Resource& b = *wanted.Resource;
  return a.FileMode == b.FileMode && a.FileOwner == b.FileOwner && a.FileGroup == b.FileGroup;
}

base::Result<uint32_t> parseFileMode(std::string_view text) {
  // The first problem met decides the error, digit by digit.
  if (text.empty()) return base::Err(Errorf("strconv.ParseUint: parsing {}: invalid syntax", base::Quote(text)));
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '7') {
      return base::Err(Errorf("strconv.ParseUint: parsing {}: invalid syntax", base::Quote(text)));
    }
    v = v * 8 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) {
      return base::Err(Errorf("strconv.ParseUint: parsing {}: value out of range", base::Quote(text)));
    }
  }
  return static_cast<uint32_t>(v);
}

namespace {

// The status of an installed file, through the manager's file system and
// the install phase's open directory.
base::Result<struct stat> statInstalled(ArtifactManager& am, const FilePath& path) {
  return am.installScratch().Stat(am.files(), path);
}

}  // namespace

bool canSkipArtifactInstall(ArtifactManager& am, const InstalledFile& current, const ArtifactMeta& target) {
  if (target.isNew() || target.hasChanged() || !current.state.known()) return false;
  auto st = statInstalled(am, current.record->FileName());
  if (!st) return false;
  return modTime(*st) == current.installTime && installedStateOf(*st) == current.state;
}

Error installArtifact(ArtifactManager& am, Artifact* record, bool* copied) {
  if (copied) *copied = false;
  if (!record) {
    log::Error().Msg("installArtifact: received nil artifact");
    return Error("invalid artifact: nil");
  }
  const FilePath path = record->FileName();
  const bool script = isScript(*record);
  if (am.isPathIgnored(path)) {
    if (!script) {
      log::Info().Msgf("skipping installation of ignored path: {} (artifact ID {})", path, record->ID);
      return {};
    }
    auto st = am.files().Stat(path.str());
    if (st) {
      log::Info().Msgf("preserving existing ignored script: {} (artifact ID {})", path, record->ID);
      return {};
    }
    if (st.error().Errno() == ENOENT) {
      log::Info().Msgf("installing ignored script for first time: {} (artifact ID {})", path, record->ID);
    } else {
      log::Warn().Err(st.error()).Msgf("error checking if ignored script exists, will install: {} (artifact ID {})",
                                       path, record->ID);
    }
  }

  // Installed files get exactly the bits their records ask for. The mask
  // stays 0 for the rest of the process; the agent's own files are created
  // with explicit bits for that reason. Set once per apply: nothing else in
  // the agent changes it.
  InstallPass& pass = am.installScratch();
  if (!pass.maskCleared) {
    ::umask(0);
    pass.maskCleared = true;
  }

  const std::optional<ArtifactMeta> meta = am.state().metaForInstall(record->ID);
  if (!meta) return Errorf("failed matchig resource {} meta information with content", resourceIdOf(*record));

  auto mode = parseFileMode(record->Resource ? record->Resource->FileMode : std::string());
  if (!mode) return mode.error();

  // An untouched file skips the copy. Its directory exists then, so the
  // directory step below only matters when the file is copied.
  base::WallTime installTime{};
  InstalledState state;
  const auto& applied = am.state().lastApplied().files;
  auto current = applied.find(record->ID);
  if (current != applied.end() && sameInstalledFile(*current->second.record, *record) &&
      canSkipArtifactInstall(am, current->second, *meta)) {
    installTime = current->second.installTime;
    state = current->second.state;
  } else {
    const std::string dst = path.str();
    // Files of one directory follow each other: a directory found or made
    // for the previous file is not looked at again (this phase removes
    // nothing).
    std::string dir = std::filesystem::path(dst).parent_path().string();
    if (!dir.empty() && dir != pass.lastDir) {
      if (auto dirSt = am.files().Stat(dir); !dirSt && dirSt.error().Errno() == ENOENT) {
        log::Debug().Msgf("creating directory {}", dir);
        if (Error err = makeDirs(am.files(), dir, kInstallDirMode)) {
          return Error(fmt::format("failed creating directory {}", dir), err);
        }
      }
      pass.lastDir = std::move(dir);
    }
    const std::string source = stageFile(am.stageDirectory(), kContentsDir, record->ID, meta->signature());
    const std::string owner = record->Resource ? record->Resource->FileOwner : std::string();
    const std::string group = record->Resource ? record->Resource->FileGroup : std::string();
    if (Error err = common::CopyFile(am.files(), source, dst, *mode, owner, group)) return err;
    auto st = statInstalled(am, dst);
    if (!st) return Error(fmt::format("error getting file stat {}", path), st.error());
    installTime = modTime(*st);
    state = installedStateOf(*st);
    // Until the apply completes, the file is known only as its work.
    am.state().noteInstalled(record->ID, record);
    if (copied) *copied = true;
  }
  record->InstallTime = installTime;
  am.state().noteInstalledState(record->ID, state);
  return {};
}

// One file of the window: what the calling thread decided before handing
// it to a task, and what the task did.
namespace {

struct AheadJob {
  enum class Outcome : uint8_t {
    kPending,  // queued, not done yet
    kAtTurn,   // installed at its turn by installArtifact
    kCopied,   // the new content waits in `file`, to be put in place
    kFailed,   // the copy failed: from here on, one file at a time
  };
  Artifact* record = nullptr;
  std::string source;  // the stage file
  std::string dst;
  std::string owner, group;
  uint32_t mode = 0;
  uint64_t bytes = 0;  // room held on the disk by `file`
  bool queued = false;   // the calling thread's: handed to a task
  bool batched = false;  // the calling thread's: in a batch handed over (whose task reads `queued`)
  Outcome result = Outcome::kAtTurn;  // the task's until it is done
  std::optional<common::AtomicFile> file;
};

// The ids of a user and a group named in records, as the last file of a
// task resolved them (the files of a version mostly name the same ones).
struct IdCache {
  std::string owner, group;
  int64_t uid = -1, gid = -1;
  bool valid = false;
};

}  // namespace

struct InstallAhead::State {
  State(ArtifactManager& manager, std::vector<Artifact*> files) : am(manager), order(std::move(files)) {}

  ArtifactManager& am;
  std::vector<Artifact*> order;
  size_t next = 0;    // the index Install expects
  size_t filled = 0;  // indices decided (and queued when eligible)
  // An index whose directory is missing: it makes the directory at its
  // turn, and the files after it are decided only then.
  size_t hold = SIZE_MAX;
  std::string decidedDir;  // the directory last found, in deciding order
  std::vector<AheadJob> ring;  // index i at i % ring.size()
  // Hashes of the paths of the indices in [next, filled), to keep a path
  // met twice in the window (or a hash met twice) at its turn.
  std::unordered_map<size_t, uint32_t> windowPaths;

  base::Mutex mu;
  base::CondVar work_;   // a batch was queued, or stop
  base::CondVar ready;   // a batch was done
  std::deque<std::pair<size_t, size_t>> queue VARNOK_GUARDED_BY(mu);  // batches [first, end)
  std::vector<uint8_t> done VARNOK_GUARDED_BY(mu);  // per ring slot
  bool stopping VARNOK_GUARDED_BY(mu) = false;
  size_t workers = 0;
  std::optional<base::TaskGroup> tasks;
  // The bytes of the copies made ahead and not yet put in place or dropped.
  std::atomic<uint64_t> held{0};

  // Drops the room `job`'s copy held.
  void release(AheadJob& job) {
    held.fetch_sub(job.bytes, std::memory_order_relaxed);
    job.bytes = 0;
  }

  AheadJob& slot(size_t i) { return ring[i % ring.size()]; }
  // Ends the tasks and drops the copies made ahead: what is left is
  // installed one file at a time.
  void stop();

  // The install of `record` at its turn. A failure met while copies ahead
  // hold room on the disk or descriptors is met again without them, so
  // that it is the one installing a file at a time would meet.
  Error atTurn(Artifact* record, bool* copied);

  // On the calling thread: decides index `filled`; true when its work can
  // be done ahead.
  bool decideNext();
  // Decides up to kInstallBatch indices and queues those that can be done
  // ahead as one batch.
  void decideBatch(size_t limit);
  // A task: takes queued indices until stopped.
  void work();
  void run(AheadJob& job, IdCache& ids);
};

bool InstallAhead::State::decideNext() {
  const size_t i = filled++;
  AheadJob& job = slot(i);
  // The slot's strings keep their room from one file to the next.
  job.file.reset();
  job.bytes = 0;
  job.queued = false;
  job.batched = false;
  job.result = AheadJob::Outcome::kAtTurn;
  job.source.clear();
  job.owner.clear();
  job.group.clear();
  job.dst.clear();
  Artifact* record = order[i];
  job.record = record;
  record->FileName().appendTo(job.dst);
  auto [pos, fresh] = windowPaths.try_emplace(std::hash<std::string>{}(job.dst), 1);
  if (!fresh) ++pos->second;
  if (!fresh || am.isPathIgnored(record->FileName())) return false;
  const std::optional<ArtifactMeta> meta = am.state().metaForInstall(record->ID);
  if (!meta) return false;
  // An untouched file is looked at on its turn: one stat there costs less
  // than its hand-over to a task.
  const auto& applied = am.state().lastApplied().files;
  if (auto current = applied.find(record->ID); current != applied.end() &&
                                               sameInstalledFile(*current->second.record, *record) &&
                                               !meta->isNew() && !meta->hasChanged() && current->second.state.known()) {
    return false;
  }
  auto mode = parseFileMode(record->Resource ? record->Resource->FileMode : std::string());
  if (!mode) return false;
  job.mode = *mode;
  const size_t slash = job.dst.rfind('/');
  const std::string_view dir = slash == std::string::npos ? std::string_view() : std::string_view(job.dst).substr(0, slash);
  if (!dir.empty() && dir != decidedDir) {
    if (auto st = am.files().Stat(std::string(dir)); !st && st.error().Errno() == ENOENT) {
      hold = i;
      return false;
    }
    decidedDir = dir;
  }
  job.source = stageFile(am.stageDirectory(), kContentsDir, record->ID, meta->signature());
  if (record->Resource) {
    job.owner = record->Resource->FileOwner;
    job.group = record->Resource->FileGroup;
  }
  job.result = AheadJob::Outcome::kPending;
  job.queued = true;
  return true;
}

void InstallAhead::State::decideBatch(size_t limit) {
  const size_t first = filled;
  bool any = false;
  while (filled < limit && filled < first + kInstallBatch && hold == SIZE_MAX) any = decideNext() || any;
  if (!any) return;
  base::MutexLock lock(mu);
  for (size_t i = first; i < filled; ++i) {
    slot(i).batched = true;
    done[i % ring.size()] = 0;
  }
  queue.emplace_back(first, filled);
  work_.Signal();
}

void InstallAhead::State::stop() {
  if (!tasks) return;
  {
    base::MutexLock lock(mu);
    stopping = true;
    work_.SignalAll();
  }
  tasks->Join();
  tasks.reset();
  workers = 0;
  for (AheadJob& job : ring) {
    job.file.reset();
    release(job);
  }
}

Error InstallAhead::State::atTurn(Artifact* record, bool* copied) {
  Error err = installArtifact(am, record, copied);
  if (!err || !tasks) return err;
  switch (err.Errno()) {
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
      break;
    default:
      return err;
  }
  if (am.isPathIgnored(record->FileName())) return err;  // its log line is not written twice
  stop();
  return installArtifact(am, record, copied);
}

void InstallAhead::State::work() {
  IdCache ids;
  base::MutexLock lock(mu);
  for (;;) {
    while (!stopping && queue.empty()) work_.Wait(mu);
    if (stopping) return;
    const auto [first, end] = queue.front();
    queue.pop_front();
    lock.Unlock();
    for (size_t i = first; i < end; ++i) {
      if (slot(i).queued) run(slot(i), ids);
    }
    lock.Lock();
    for (size_t i = first; i < end; ++i) done[i % ring.size()] = 1;
    ready.SignalAll();  // the calling thread, waiting for one of these
  }
}

// The same calls as the install at its turn would make, short of putting
// the file in place; any failure leaves the file to its turn, which meets
// (and reports) the failure itself.
void InstallAhead::State::run(AheadJob& job, IdCache& ids) {
  common::FileSystem& fs = am.files();
  job.result = AheadJob::Outcome::kFailed;
  if (common::CheckParentLinks(fs, job.dst)) return;
  const bool chown = !job.owner.empty() || !job.group.empty();
  if (chown && (!ids.valid || ids.owner != job.owner || ids.group != job.group)) {
    ids.valid = false;
    auto g = common::resolveGid(job.group);
    if (!g) return;
    auto u = common::resolveUid(job.owner);
    if (!u) return;
    ids = IdCache{job.owner, job.group, *u, *g, true};
  }
  const std::string source = common::CleanPath(job.source);
  auto in = fs.Open(source, O_RDONLY, 0);
  if (!in) return;
  // Room on the disk held by copies not yet in place is bounded; past it,
  // a file is copied at its turn.
  auto size = fs.Fstat(*in, source);
  const uint64_t bytes = size ? static_cast<uint64_t>(std::max<off_t>(size->st_size, 0)) : 0;
  uint64_t before = held.load(std::memory_order_relaxed);
  do {
    if (before != 0 && before + bytes > kInstallAheadBytes) {
      (void)fs.Close(*in, source);
      job.result = AheadJob::Outcome::kAtTurn;
      return;
    }
  } while (!held.compare_exchange_weak(before, before + bytes, std::memory_order_relaxed));
  job.bytes = bytes;
  auto there = fs.Lstat(job.dst);
  const bool absent = !there && there.error().Errno() == ENOENT;
  // Made without a name even where a file is in place (replaced through a
  // temporary name at Commit, on the calling thread): a process killed
  // with copies ahead leaves none of them behind.
  auto out = common::AtomicFile::Create(fs, job.dst, job.mode, common::AtomicFile::Destination::kNew);
  bool ok = static_cast<bool>(out);
  if (ok) {
    constexpr size_t kChunk = 1 << 20;
    for (;;) {
      auto n = fs.Copy(*in, source, out->fd(), job.dst, kChunk);
      if (!n) ok = false;
      if (!n || *n == 0) break;
    }
  }
  if (fs.Close(*in, source)) ok = false;
  if (!ok) {
    release(job);
    return;  // `out` goes with its file
  }
  if (chown) out->SetOwner(ids.uid, ids.gid);
  out->SetSync(!absent);
  job.file.emplace(std::move(*out));
  job.result = AheadJob::Outcome::kCopied;
}

InstallAhead::InstallAhead(ArtifactManager& am, std::vector<Artifact*> order, size_t workers)
    : s_(std::make_unique<State>(am, std::move(order))) {
  const size_t cpus = std::max<size_t>(1, std::thread::hardware_concurrency());
  workers = std::min({workers, cpus, s_->order.size() / 2});
  if (workers == 0) return;
  s_->ring.resize(std::min(kInstallAhead, s_->order.size()));
  {
    base::MutexLock lock(s_->mu);
    s_->done.assign(s_->ring.size(), 0);
  }
  s_->tasks.emplace(nullptr, am.threadStarter());
  for (size_t k = 0; k < workers; ++k) {
    if (Error err = s_->tasks->Spawn([st = s_.get()] { st->work(); })) {
      // Fewer helpers, or none: the files are installed at their turn.
      log::Debug().Err(err).Msgf("install phase: {} of {} helper tasks started", k, workers);
      break;
    }
    ++s_->workers;
  }
}

InstallAhead::~InstallAhead() { s_->stop(); }

size_t InstallAhead::Workers() const { return s_->workers; }

Error InstallAhead::Install(Artifact* record, bool* copied) {
  State& s = *s_;
  if (s.workers == 0 || s.next >= s.order.size() || s.order[s.next] != record) {
    return installArtifact(s.am, record, copied);
  }
  const size_t i = s.next;
  if (s.hold < i) s.hold = SIZE_MAX;
  // Topped up by whole batches once half the window is used.
  const size_t limit = std::min(s.order.size(), i + s.ring.size());
  if (s.filled <= i + s.ring.size() / 2) {
    while (s.hold == SIZE_MAX && s.filled < limit) s.decideBatch(limit);
  }
  AheadJob& job = s.slot(i);
  if (job.batched) {
    base::MutexLock lock(s.mu);
    while (!s.done[i % s.ring.size()]) s.ready.Wait(s.mu);
  }
  ++s.next;
  auto path = s.windowPaths.find(std::hash<std::string>{}(job.dst));
  if (path != s.windowPaths.end() && --path->second == 0) s.windowPaths.erase(path);

  if (job.result == AheadJob::Outcome::kFailed) {
    // The file's turn meets the failure itself, with nothing copied ahead
    // holding room on the disk.
    s.stop();
    return installArtifact(s.am, record, copied);
  }
  if (job.result == AheadJob::Outcome::kAtTurn) return s.atTurn(record, copied);
  // Copied ahead: put in place, unless a directory on its path became a
  // link since (its copy goes; the install at its turn reports it), or the
  // placing fails (met again with no copies ahead).
  InstallPass& pass = s.am.installScratch();
  if (!pass.maskCleared) {
    ::umask(0);
    pass.maskCleared = true;
  }
  Error err = common::CheckParentLinks(s.am.files(), job.dst);
  if (!err) err = job.file->Commit();
  job.file.reset();
  s.release(job);
  if (err) {
    s.stop();
    return installArtifact(s.am, record, copied);
  }
  if (copied) *copied = true;
  auto st = statInstalled(s.am, record->FileName());
  if (!st) return Error(fmt::format("error getting file stat {}", record->FileName()), st.error());
  s.am.state().noteInstalled(record->ID, record);
  record->InstallTime = modTime(*st);
  s.am.state().noteInstalledState(record->ID, installedStateOf(*st));
  return {};
}

Error removeArtifact(ArtifactManager& am, const Artifact* record) {
  if (!record) {
    log::Error().Msg("removeArtifact: received nil artifact");
    return Error("invalid artifact: nil");
  }
  if (am.isPathIgnored(record->FileName())) {
    log::Info().Msgf("skipping removal of ignored path: {} (artifact ID {})", record->FileName(), record->ID);
    return {};
  }
  const std::string path = common::CleanPath(record->FileName().str());
  common::RemoveAbandonedTemporaryFile(am.files(), path);
  // remove(3): a file, or a directory only when it is empty.
  Error err = common::RemoveFileOrEmptyDir(am.files(), path);
  if (!err || err.Errno() == ENOENT) return {};
  log::Error().Err(err).Msgf("An error has occurred when trying to apply manifest! Cannot remove resource {} file [{}]",
                             resourceIdOf(*record), record->FileName());
  return err;
}

void removeUnfinishedInstalls(ArtifactManager& am) {
  const IdMap<ArtifactPtr> left = am.state().takeUnfinishedInstalls();
  if (left.empty()) return;
  // Paths this apply installs, and paths the remove file lists already.
  const PathSet kept = am.state().pathsOfThisApply();
  for (const auto& [id, record] : left) {
    if (kept.contains(record->FileName())) continue;
    log::Info().Msgf("removing artifact left by an unfinished apply: {}", record->FileName());
    if (removeArtifact(am, record.get())) continue;  // logged; the file stays
    if (!am.isPathIgnored(record->FileName())) am.state().noteRemovedPath(record->FileName());
  }
}

}  // namespace varnok::artifactmanager
