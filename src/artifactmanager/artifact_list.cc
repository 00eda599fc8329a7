#include "artifactmanager/artifact_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "artifactmanager/artifactmanager.h"
#include "base/log.h"
#include "common/atomic_file.h"
#include "common/files.h"

namespace varnok::artifactmanager {

using base::Error;
using base::Errorf;

Error scanLines(int fd, const std::string& path, const std::function<bool(std::string_view)>& line,
                std::string* unterminated) {
  // Large reads, split in place: only a line that straddles two reads is
  // copied. A small file is read whole with a buffer of its own size.
  constexpr size_t kMinBuf = 4 * 1024;
  constexpr size_t kMaxBuf = 1024 * 1024;
  size_t kBuf = kMaxBuf;
  if (struct stat st {}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    kBuf = std::clamp(static_cast<size_t>(st.st_size) + 1, kMinBuf, kMaxBuf);
  }
  std::string pending;  // an unfinished line carried across reads
  std::unique_ptr<char[]> buf(new char[kBuf]);
  auto emit = [&](std::string_view l) -> int {  // 1 go on, 0 stop, -1 too long
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.size() > kMaxLineLength) return -1;
    return line(l) ? 1 : 0;
  };
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kBuf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Path("read", path, errno);
    }
    if (n == 0) break;
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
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

}  // namespace

// The list decides what the next start deletes, so it is replaced whole:
// written to a temporary file, flushed to the disk and renamed over the
// old one. A crash, a power loss or a full disk leaves the previous list,
// never a part of the new one.
Error ArtifactManager::saveArtifactList() {
  auto file = common::AtomicFile::Create(*fileSystem, ListPath(config_), kListMode);
  if (!file) return file.error();
  file->SetSync(true);
  std::string buf;
  constexpr size_t kFlush = 256 * 1024;
  buf.reserve(kFlush + 4096);
  Error err;
  state_.forEachListedPath([&](const filePath& p) {
    if (err) return;
    p.appendTo(buf);
    buf.push_back('\n');
    if (buf.size() >= kFlush) {
      err = file->Write(buf);
      buf.clear();
    }
  });
  if (!err && !buf.empty()) err = file->Write(buf);
  if (err) return err;  // `file` removes its temporary file
  return file->Commit();
}

Error ArtifactManager::loadLatestArtifactList() {
  std::string path = ListPath(config_);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::Path("stat", path, errno);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::Path("open", path, errno);
  state_.expectListedOnDisk(static_cast<size_t>(st.st_size));
  // Every line the agent writes ends with "\n". A last line without one
  // is the tail of a list cut off by a crash of an older writer (which
  // truncated and rewrote the file in place); it may name a prefix of a
  // real path, so it is not trusted.
  std::string torn;
  Error err = scanLines(
      fd, path,
      [this](std::string_view line) {
        state_.noteListedOnDisk(line);
        return true;
      },
      &torn);
  if (!torn.empty()) log::Warn().Msgf("ignoring unterminated last line of the artifact list: {}", torn);
  if (::close(fd) != 0) log::Error().Err(Error::Path("close", path, errno)).Msg("failed to close manifest artifact list file");
  return err;
}

void ArtifactManager::removeDeletedResourcesOnStartup() {
  if (state_.currentVersion() != 0) return;
  if (Error err = loadLatestArtifactList(); err && err.Errno() != ENOENT) {
    log::Warn().Err(err).Msg("failed to load latest manifest artifact list");
  }
  int removed = 0;
  state_.forEachOrphanedPath([&](const filePath& path) {
    std::string clean = common::CleanPath(path.str());
    // The operator's protection holds here as in every removal: a path a
    // target once named and that is ignored now stays, and is not reported
    // as removed.
    if (isPathIgnored(clean)) {
      log::Info().Msgf("skipping removal of ignored path: {} (orphaned artifact from previous session)", path);
      return false;
    }
    log::Info().Msgf("removing orphaned artifact from previous session: {}", path);
    common::RemoveAbandonedTemporaryFile(*fileSystem, clean);
    // remove(3): a file, or a directory only when it is empty.
    if (std::remove(clean.c_str()) == 0 || errno == ENOENT) {
      ++removed;
    } else {
      log::Error().Err(Error::Path("remove", clean, errno)).Msgf("failed to remove orphaned artifact [{}]", path);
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
