// The two manifest documents: the full manifest of a version, and the commit
// log since the node's current version.
//
// `Documents` fetches either document through the session client into an
// in-memory buffer, decodes it (json_stream.h: Go's decoding rules, without
// building a tree) and turns it into the artifact manager's target version.
//
// Full manifest: {"version": D, "artifacts": [{"id": N, "signature": S}, ...]}
// gives one `AddArtifact(D, N, S)` per element, in order. The target is not
// cleared first: the coordinator leaves it empty after every update. A
// document that names no version (missing, null or 0) is refused.
//
// Commit log: [{"version": V, "artifactactions": [{"id", "signature",
// "action": "A"|"D", "TraceContext": {...}}, ...]}, ...], oldest first,
// versions consecutive; an entry without a version (missing, null or 0) is
// refused like a gap. The target starts as the current version
// (`SetTargetVersionBase`), then every "A" adds and every "D" removes, all
// with the last entry's version L. A gap between consecutive entries stops
// the decoding (changes made so far stay). An action with a full trace
// context ("trace-id", "span-id", "client-id") also opens a span
// "orchestrator.client" in the control plane's trace: START, the event "Set
// to add" / "Set to remove", and END go to the control plane through the
// session client's connection (the END of an add is discarded; the apply
// continues that span later).
//
// A decoding error means no target change at all, except for the gap rule
// above and the failure of an artifact-manager call part-way.
//
// Threads: used by the update task only, one document at a time. The
// `requestFullManifest` flag it may set is the coordinator's; the trace
// manager is shared and locked by itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/conf.h"
#include "manifest/interfaces.h"
#include "tracer/tracer.h"

namespace varnok::manifest {

// What the documents take from the configuration.
struct DocumentSettings {
  // The control-plane address named in errors (`Endpoint`/`Address`).
  std::string address;
  // The location attributes of the spans (`Location`).
  config::LocationConfig location;
  // The largest documents received (`Services`/`MaxManifestBytes`,
  // `MaxCommitLogBytes`); a larger one is refused while it arrives.
  size_t maxManifestBytes = 64 * 1024 * 1024;
  size_t maxCommitLogBytes = 64 * 1024 * 1024;
};

// The outcome of `fetchManifestCommitLog`.
struct CommitLogFetch {
  uint64_t lastVersion = 0;
  size_t received = 0;  // bytes received, also when `err` is set
  bool alreadyApplied = false;
  base::Error err;
};

struct CommitLogDecoded {
  uint64_t lastVersion = 0;
  bool alreadyApplied = false;
};

class Documents {
 public:
  // The referenced objects must outlive this one.
  Documents(Conn& conn, ArtifactManager& artifacts, DocumentSettings settings, base::Clock& clock,
            tracer::TraceManager& traces, std::atomic<bool>& requestFullManifest);

  // The full manifest of `version`, decoded into the target version; returns
  // the version the document names.
  base::Result<uint64_t> fetchManifest(const base::ContextPtr& ctx, uint64_t version);
  base::Result<uint64_t> decodeManifest(std::string_view document, uint64_t version);

  // The commit log from `current` towards `target`.
  CommitLogFetch fetchManifestCommitLog(const base::ContextPtr& ctx, uint64_t current, uint64_t target);
  base::Result<CommitLogDecoded> decodeManifestCommitLog(std::string_view document, uint64_t current,
                                                         uint64_t target);

  // The location attribute text of the spans.
  std::string locationAttributes() const;

 private:
  Conn& conn_;
  ArtifactManager& artifacts_;
  const DocumentSettings settings_;
  base::Clock& clock_;
  tracer::TraceManager& traces_;
  std::atomic<bool>& requestFullManifest_;
};

}  // namespace varnok::manifest
