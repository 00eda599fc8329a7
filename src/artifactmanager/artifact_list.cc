#include "artifactmanager/artifact_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "artifactmanager/artifactmanager.h"
#include "base/log.h"
#include "base/text.h"
#include "common/atomic_file.h"
#include "common/files.h"

namespace varnok::artifactmanager {

using base::Error;
using base::Errorf;

Error scanLines(common::FileSystem& fs, int fd, const std::string& path,
                const std::function<bool(std::string_view)>& line, std::string* unterminated) {
  // Large reads, split in place: only a line that straddles two reads is
  // copied. A small file is read whole with a buffer of its own size.
  constexpr size_t kMinBuf = 4 * 1024;
  constexpr size_t kMaxBuf = 1024 * 1024;
  size_t kBuf = kMaxBuf;
  if (auto st = fs.Fstat(fd, path); st && S_ISREG(st->st_mode)) {
    kBuf = std::clamp(static_cast<size_t>(st->st_size) + 1, kMinBuf, kMaxBuf);
  }
  std::string pending;  // an unfinished line carried across reads
  std::unique_ptr<char[]> buf(new char[kBuf]);
  auto emit = [&](std::string_view l) -> int {  // 1 go on, 0 stop, -1 too long
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.size() > kMaxLineLength) return -1;
    return line(l) ? 1 : 0;
  };
  for (;;) {
    auto n = fs.Read(fd, path, buf.get(), kBuf);
    if (!n) return n.error();
    if (*n == 0) break;
    std::string_view chunk(buf.get(), *n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        if (pending.size() > kMaxLineLength + 1) return Error("bufio.Scanner: token too long");
        break;
      }
      int r;
      if (pending.empty()) {
        r = emit(chunk.substr(0, nl));
      } else {
        pending.append(chunk.substr(0, nl));
        r = emit(pending);
        pending.clear();
      }
      if (r < 0) return Error("bufio.Scanner: token too long");
      if (r == 0) return {};
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!pending.empty() && unterminated) {
    *unterminated = std::move(pending);
    return {};
  }
  if (!pending.empty() && emit(pending) < 0) return Error("bufio.Scanner: token too long");
  return {};
}

namespace {

// The list is written with 0644 whatever the file-creation mask: a
// world-writable list would let any local user make the agent delete files
// of their choosing at its next start.
constexpr uint32_t kListMode = 0644;

std::string ListPath(const config::Config* cfg) { return cfg ? cfg->Stage.ArtifactList : config::StageConfig{}.ArtifactList; }
std::string JournalPath(const config::Config* cfg) { return ListPath(cfg) + ".pending"; }

// Writes `path` plus "\n" for each of `forEach`'s paths into `file`.
Error writePaths(common::AtomicFile& file, const std::function<void(const std::function<void(const FilePath&)>&)>& forEach) {
  std::string buf;
  constexpr size_t kFlush = 256 * 1024;
  buf.reserve(kFlush + 4096);
  Error err;
  forEach([&](const FilePath& p) {
    if (err) return;
    p.appendTo(buf);
    buf.push_back('\n');
    if (buf.size() >= kFlush) {
      err = file.Write(buf);
      buf.clear();
    }
  });
  if (!err && !buf.empty()) err = file.Write(buf);
  return err;
}

// Reads the lines of the file at `path` into the version state's record of
// the earlier run's list; a missing file is an error with ENOENT.
//
// What the file names is removed as root at the next start, so only a file
// that no one but the agent could have written is read: a regular file
// (not a link, FIFO or device) owned by the agent's user and writable by
// no one else. Anything else is refused with EPERM, and names nothing.
Error loadListedFile(common::FileSystem& fs, VersionState& state, const std::string& path, bool sized)
    VARNOK_REQUIRES(state.updateTask()) {
  auto fd = fs.Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
  if (!fd) return fd.error();
  auto st = fs.Fstat(*fd, path);
  if (!st || !S_ISREG(st->st_mode) || st->st_uid != ::geteuid() || (st->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    (void)fs.Close(*fd, path);
    if (!st) return st.error();
    return Error(fmt::format("{} is not a file of the agent's own (owner {}, mode {:o}): not trusted", path,
                             st->st_uid, st->st_mode & 07777),
                 Error::FromErrno(EPERM));
  }
  if (sized) state.expectListedOnDisk(static_cast<size_t>(st->st_size));
  // Every line the agent writes ends with "\n". A last line without one
  // is the tail of a list cut off by a crash of an older writer (which
  // truncated and rewrote the file in place); it may name a prefix of a
  // real path, so it is not trusted.
  std::string torn;
  Error err = scanLines(
      fs, *fd, path,
      [&state](std::string_view line) {
        state.updateTask().Assume();  // called by scanLines, on this task
        state.noteListedOnDisk(line);
        return true;
      },
      &torn);
  if (!torn.empty()) log::Warn().Msgf("ignoring unterminated last line of the artifact list: {}", torn);
  if (Error cerr = fs.Close(*fd, path)) log::Error().Err(cerr).Msg("failed to close manifest artifact list file");
  return err;
}

}  // namespace

// The list decides what the next start deletes, so it is replaced whole:
// written to a temporary file, flushed to the disk and renamed over the
// old one. A crash, a power loss or a full disk leaves the previous list,
// never a part of the new one.
Error ArtifactManager::saveArtifactList() {
  auto file = common::AtomicFile::Create(*fileSystem, ListPath(config_), kListMode);
  if (!file) return file.error();
  file->SetSync(true);
  if (Error err = writePaths(*file, [this](const auto& fn) {
        updateTask().Assume();  // called by writePaths, on this task
        state_.forEachListedPath(fn);
      })) {
    return err;  // `file` removes its temporary file
  }
  return file->Commit();
}

Error ArtifactManager::loadLatestArtifactList() { return loadListedFile(*fileSystem, state_, ListPath(config_), true); }

Error ArtifactManager::saveApplyJournal(const std::vector<FilePath>& paths) {
  if (paths.empty()) {
    removeApplyJournal();
    return {};
  }
  auto file = common::AtomicFile::Create(*fileSystem, JournalPath(config_), kListMode);
  if (!file) return file.error();
  file->SetSync(true);
  if (Error err = writePaths(*file, [&](const auto& fn) {
        for (const FilePath& p : paths) fn(p);
      })) {
    return err;
  }
  return file->Commit();
}

void ArtifactManager::removeApplyJournal() {
  const std::string path = JournalPath(config_);
  if (Error err = fileSystem->Unlink(path); err && err.Errno() != ENOENT) {
    log::Warn().Err(err).Msg("failed to remove the journal of the apply");
  }
}

void ArtifactManager::removeDeletedResourcesOnStartup() {
  if (state_.currentVersion() != 0) return;
  if (Error err = loadLatestArtifactList(); err && err.Errno() != ENOENT) {
    log::Warn().Err(err).Msg("failed to load latest manifest artifact list");
  }
  // What an apply cut short by a crash was placing counts as listed: it
  // goes unless this version installs it. The journal itself stays until
  // this apply replaces it with its own (which names every path of this
  // version, none being saved in the list yet), so that a crash in between
  // loses nothing.
  if (Error err = loadListedFile(*fileSystem, state_, JournalPath(config_), false); err && err.Errno() != ENOENT) {
    log::Warn().Err(err).Msg("failed to load the journal of an unfinished apply");
  }
  int removed = 0;
  state_.forEachOrphanedPath([&](const FilePath& path) {
    std::string clean = common::CleanPath(path.str());
    // The agent lists only absolute paths of files, without a NUL byte: a
    // line that is anything else was not written by it (a relative one
    // would be taken from the working directory).
    if (clean.size() < 2 || clean.front() != '/' || path.str().find('\0') != std::string::npos) {
      log::Warn().Msgf("skipping a line of the artifact list that names no file the agent placed: {}",
                       base::Quote(path.str()));
      return false;
    }
    // The operator's protection holds here as in every removal: a path a
    // target once named and that is ignored now stays, and is not reported
    // as removed.
    if (isPathIgnored(clean)) {
      log::Info().Msgf("skipping removal of ignored path: {} (orphaned artifact from previous session)", path);
      return false;
    }
    log::Info().Msgf("removing orphaned artifact from previous session: {}", path);
    common::RemoveAbandonedTemporaryFile(*fileSystem, clean);
    if (Error err = common::RemoveFileOrEmptyDir(*fileSystem, clean); !err || err.Errno() == ENOENT) {
      ++removed;
    } else {
      log::Error().Err(err).Msgf("failed to remove orphaned artifact [{}]", path);
    }
    return true;
  });
  if (removed > 0) log::Info().Msgf("startup cleanup: removed {} orphaned artifacts from previous session", removed);
  log::Info().Msgf("startup cleanup: loaded {} artifacts from disk, current manifest has {} artifacts",
                   state_.listedOnDiskCount(), state_.listedCount());
  // Read once: a later apply of this run does not look at it again.
  state_.forgetListedOnDisk();
}

}  // namespace varnok::artifactmanager
