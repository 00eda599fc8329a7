// Decoding the staged artifacts of an update.

#include "artifactmanager/artifactmanager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <string>

#include "base/log.h"
#include "records/decode_record.h"
#include "stage/layout.h"
#include "stage/sha256.h"
#include "stage/verified_stage.h"

namespace varnok::artifactmanager {

using base::Error;
using base::Errorf;

namespace {

// Reads the whole file open on `fd`, whose size `st` gives. As in
// sha256File, a short read once that many bytes are in is the end.
base::Result<std::string> ReadAll(common::FileSystem& fs, int fd, const std::string& path, const struct stat& st) {
  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[16 * 1024];
  for (;;) {
    auto read = fs.Read(fd, path, buf, sizeof buf);
    if (!read) return base::Err(read.error());
    const size_t n = *read;
    if (n == 0) return out;
    out.append(buf, n);
    if (out.size() >= static_cast<size_t>(std::max<off_t>(st.st_size, 0)) && n < sizeof buf) {
      return out;
    }
  }
}

// A stage file opened for reading through the manager's file system, closed
// on every exit.
struct StageReader {
  common::FileSystem& fs;
  std::string path;
  int fd = -1;
  ~StageReader() {
    if (fd >= 0) (void)fs.Close(fd, path);
  }
  Error Open() {
    auto opened = fs.Open(path, O_RDONLY, 0);
    if (!opened) return opened.error();
    fd = *opened;
    return {};
  }
  base::Result<struct stat> Stat() const { return fs.Fstat(fd, path); }
};

}  // namespace

base::Result<ArtifactPtr> ArtifactManager::decodeArtifact(uint64_t id, const std::string& signature) {
  if (Error err = CheckSignature(id, signature)) return base::Err(err);
  // Verified earlier in this update, and neither file changed since: the
  // record stands without reading the files again.
  if (ArtifactPtr known = verifiedStage.Lookup(*fileSystem, stageDirBase, id, signature)) return known;

  std::string recordPath = stageFile(stageDirBase, kArtifactsDir, id, signature);
  std::string contentPath = stageFile(stageDirBase, kContentsDir, id, signature);

  StageReader record{*fileSystem, recordPath};
  if (Error err = record.Open()) return base::Err(err);
  auto recordStat = record.Stat();
  if (!recordStat) return base::Err(recordStat.error());
  auto text = ReadAll(*fileSystem, record.fd, recordPath, *recordStat);
  if (!text) return base::Err(text.error());
  auto decoded = decodeArtifactRecord(*text);
  if (!decoded) return base::Err(decoded.error());
  auto fileName = installPathOf(id, decoded->fileName);
  if (!fileName) return base::Err(fileName.error());

  StageReader content{*fileSystem, contentPath};
  if (Error err = content.Open()) return base::Err(err);
  auto contentStat = content.Stat();
  if (!contentStat) return base::Err(contentStat.error());
  auto digest = sha256File(*fileSystem, content.fd, contentPath, contentStat->st_size);
  if (!digest) return base::Err(Error(fmt::format("cannot calculate hash: artifact {} content", id), digest.error()));
  std::string hex = hexDigest(*digest);
  if (hex != decoded->contentHash) {
    return base::Err(Errorf("artifact {}: invalid hash | contentHash: {} | a.CH: {}", id, hex, decoded->contentHash));
  }
  ArtifactPtr out = makeArtifact(*fileName);
  out->ID = decoded->id;
  out->InstallTime = decoded->installTime;
  out->ContentHash = *digest;
  out->ResourceID = decoded->resourceID;
  out->Resource = resourcePool_.Intern(std::move(decoded->res));
  // The states taken when the files were opened: a change made while they
  // were read shows at the next look.
  verifiedStage.Remember(id, signature, stageFileStateOf(*recordStat), stageFileStateOf(*contentStat), out);
  return out;
}

Error ArtifactManager::decodeArtifacts() {
  // The download list's verifications serve this pass only.
  struct ClearVerified {
    VerifiedStage& v;
    ~ClearVerified() { v.Clear(); }
  } clearAtEnd{verifiedStage};
  return state_.decodeTarget(
      [this](uint64_t id, const std::string& signature) {
        updateTask().Assume();  // called by decodeTarget, on this task
        return decodeArtifact(id, signature);
      });
}

}  // namespace varnok::artifactmanager
