#include "apply/changeset.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "artifactmanager/artifactmanager.h"
#include "base/log.h"
#include "common/atomic_file.h"
#include "tracer/tracer.h"

namespace varnok::artifactmanager {

using base::Error;
using base::Errorf;

namespace {

const config::Config& configOf(const ArtifactManager& am) { return am.settings(); }

tracer::TraceManager& traceManagerOf(const ArtifactManager& am) { return am.traceManager(); }

// Changeset lines are collected and written in large pieces: an update may
// list hundreds of thousands of paths.
constexpr size_t kFlushAt = 256 * 1024;

// What the three traced operations share: the location text and the two
// exporters, built once per operation.
struct TraceEnv {
  std::string location;
  std::shared_ptr<tracer::Exporter> controlPlane;
  std::shared_ptr<tracer::Exporter> discard;
};

base::Result<TraceEnv> newTraceEnv(const ArtifactManager& am) {
  if (!am.traceSenderOf()) return base::Err(Error("failed to get gRPC client connection"));
  return TraceEnv{locationAttributes(configOf(am).Location), std::make_shared<tracer::GRPCExporter>(am.traceSenderOf()),
                  std::make_shared<tracer::FileExporter>("/dev/null")};
}

// Writes one changeset file: lines go into `buf`, which is flushed to the
// file when it grows large and at the end.
class ChangesetWriter {
 public:
  ChangesetWriter(ArtifactManager& am, common::AtomicFile& file, const TraceEnv& env, std::string_view event)
      : am_(am), file_(file), env_(env), event_(event) {
    buf_.reserve(kFlushAt + 4096);
  }

  // `meta` is the meta of `id` in version `s`.
  Error Add(uint64_t id, Side s, const ArtifactMeta& meta, const Artifact& record) {
    if (meta.traceId().empty()) {
      record.FileName().appendTo(buf_);
      buf_.push_back('\n');
    } else {
      traced(id, s, meta, record);
    }
    return buf_.size() >= kFlushAt ? Flush() : Error();
  }

  Error Flush() {
    if (buf_.empty()) return {};
    Error err = file_.Write(buf_);
    buf_.clear();
    if (err) return Errorf("an error has occurred writing manifest changeset file: {}", err);
    return {};
  }

 private:
  // The entry of an artifact with a trace context: the line names the
  // trace, and the span that the commit-log decoding opened for the
  // artifact gets the changeset event.
  void traced(uint64_t id, Side s, const ArtifactMeta& meta, const Artifact& record) {
    const config::Config& cfg = configOf(am_);
    am_.GetTraceCache().Set(meta.traceId(), "", base::Seconds(cfg.TraceServer.TraceTTL));
    am_.state().defaultTraceIds(s, id);

    tracer::TraceManager& traces = traceManagerOf(am_);
    std::shared_ptr<tracer::Tracer> tr = traces.GetTrace(meta.traceId());
    if (!tr) {
      tr = tracer::NewTracer(1, meta.traceId(), 1, meta.clientId(), nullptr, am_.clock());
      traces.SetTrace(meta.traceId(), tr);
    }
    // The span's START and END lines were sent when the action was read;
    // only the event goes to the control plane now.
    tr->SetExporter(env_.discard);
    tracer::Span span = tr->NewSpan(meta.spanId(), "INTERNAL", env_.location, "orchestrator.client");
    span.Start(am_.startedAt());
    if (std::string remembered = tr->GetKeySpanID(id); !remembered.empty()) span.SpanID = std::move(remembered);

    buf_.append(fmt::format("{}:{}:{}:{}\n", record.FileName(), meta.traceId(), meta.spanId(), meta.clientId()));

    tr->SetExporter(env_.controlPlane);
    const base::WallTime now = am_.clock().Now();
    span.AddEvent(std::string(event_), "INFO", env_.location, now);
    tr->SetExporter(env_.discard);
    span.End(now);
  }

  ArtifactManager& am_;
  common::AtomicFile& file_;
  const TraceEnv& env_;
  std::string_view event_;
  std::string buf_;
};

void removeLogged(common::FileSystem& fs, const std::string& path, std::string_view message) {
  if (Error err = fs.Unlink(path); err && err.Errno() != ENOENT) log::Error().Err(err).Msg(message);
}

}  // namespace

base::Result<common::AtomicFile> openBookkeepingFile(ArtifactManager& am, const std::string& path) {
  return common::AtomicFile::Create(am.files(), path, kBookkeepingFileMode);
}

std::string locationAttributes(const config::LocationConfig& l) {
  return tracer::LocationAttributes(l.Region, l.Continent, l.Country, l.City);
}

Error generateChangesetFile(ArtifactManager& am) {
  if (Error err = generateChangesetAdd(am)) return err;
  return generateChangesetRemove(am);
}

Error generateChangesetAdd(ArtifactManager& am) {
  auto file = openBookkeepingFile(am, configOf(am).Stage.ChangesetAddPath);
  if (!file) return file.error();
  auto env = newTraceEnv(am);
  if (!env) return env.error();  // `file` removes its temporary file
  ChangesetWriter out(am, *file, *env, "Changeset Add");
  Error err;
  const VersionState& vs = am.state();
  vs.forEachTarget([&](uint64_t id, const ArtifactMeta& meta) {
    if (err || (!meta.isNew() && !meta.hasChanged() && !meta.reusedFromDisk())) return;
    const Artifact* record = vs.decoded(id).record;
    if (record) err = out.Add(id, Side::target, meta, *record);
  });
  if (!err) err = out.Flush();
  if (!err) err = file->Commit();
  return err;
}

Error generateChangesetRemove(ArtifactManager& am) {
  auto file = openBookkeepingFile(am, configOf(am).Stage.ChangesetRemovePath);
  if (!file) return file.error();
  auto env = newTraceEnv(am);
  if (!env) return env.error();
  ChangesetWriter out(am, *file, *env, "Changeset Remove");
  Error err;
  const VersionState& vs = am.state();
  vs.forEachCurrent([&](uint64_t id, const ArtifactMeta& meta) {
    if (err || !meta.toBeRemoved()) return;
    const Artifact* record = vs.decoded(id).record;
    if (!record) {
      record = vs.earlierRecord(id);
      if (!record) {
        log::Warn().Msgf(
            "artifact {} not found in decodedArtifacts or keepDecodedArtifacts - skipping changeset entry", id);
        return;
      }
      log::Debug().Msgf("artifact {} using keepDecodedArtifacts fallback (file was corrupted/missing during decode)",
                        id);
    }
    err = out.Add(id, Side::current, meta, *record);
  });
  if (!err) err = out.Flush();
  if (!err) err = file->Commit();
  return err;
}

Error addToChangesetDeleteFile(ArtifactManager& am) {
  if (!am.state().hasRemovedPaths()) {
    log::Debug().Msg("removed artifact list has no elements to save");
    return {};
  }
  // The remove file is replaced whole, with the new lines after the
  // ones it has: a reader sees it before or after, never half-written.
  auto extended = common::AtomicFile::Extend(am.files(), configOf(am).Stage.ChangesetRemovePath,
                                             kBookkeepingFileMode);
  if (!extended) return extended.error();
  common::AtomicFile& file = *extended;

  // Paths leave the list only once the file that holds them is committed;
  // the walk over the set never erases from it.
  Error err;
  std::string buf;
  am.state().forEachRemovedPath([&](const FilePath& path) {
    if (err) return;
    path.appendTo(buf);
    buf.push_back('\n');
    if (buf.size() >= kFlushAt) {
      err = file.Write(buf);
      buf.clear();
    }
  });
  if (!err && !buf.empty()) err = file.Write(buf);
  if (!err) err = file.Commit();
  if (!err) am.state().forgetRemovedPaths();
  return err;
}

Error generateStartupFlagFile(ArtifactManager& am) {
  if (am.state().currentVersion() != 0) return {};
  // An existing flag (an apply that did not complete) stays as it is.
  const std::string& path = configOf(am).Stage.StartupFlagPath;
  if (am.files().Lstat(path)) return {};
  return common::WriteFileAtomically(am.files(), path, "", kBookkeepingFileMode, false);
}

Error close_traces(ArtifactManager& am) {
  auto env = newTraceEnv(am);
  if (!env) return env.error();
  tracer::TraceManager& traces = traceManagerOf(am);
  Error err;
  am.state().forEachTarget([&](uint64_t id, const ArtifactMeta& m) {
    const ArtifactMeta* meta = &m;
    if (err || meta->traceId().empty()) return;
    std::shared_ptr<tracer::Tracer> tr = traces.GetTrace(meta->traceId());
    if (!tr) return;  // finished through another artifact already
    tr->SetExporter(env->discard);
    tracer::Span span = tr->NewSpan(meta->spanId(), "INTERNAL", env->location, "orchestrator.client");
    if (std::string remembered = tr->GetKeySpanID(id); !remembered.empty()) span.SpanID = std::move(remembered);
    span.Start(am.startedAt());
    tr->SetExporter(env->controlPlane);
    const base::WallTime now = am.clock().Now();
    span.AddEvent("Finished manifest application", "INFO", env->location, now);
    span.End(now);
    if (Error endErr = traces.EndTrace(meta->traceId())) {
      err = Errorf("error ending trace: {}", endErr);
      return;
    }
    tr->RemoveKeySpanID(id);
  });
  return err;
}

Error deleteChangesetFiles(ArtifactManager& am) {
  const config::StageConfig& stage = configOf(am).Stage;
  removeLogged(am.files(), stage.ChangesetRemovePath, "failed to remove manifest changeset-remove file");
  removeLogged(am.files(), stage.ChangesetAddPath, "failed to remove manifest changeset-add file");
  return {};
}

Error deleteStartupFlagFile(ArtifactManager& am) {
  removeLogged(am.files(), configOf(am).Stage.StartupFlagPath, "failed to remove startup flag file");
  return {};
}

}  // namespace varnok::artifactmanager
