#include "manifest/documents.h"

#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "manifest/json_stream.h"

namespace varnok::manifest {
namespace {

using base::Error;
using jsonstream::Field;
using jsonstream::Kind;
using jsonstream::Schema;

// --- schemas -----------------------------------------------------------------

const Schema kUint64Schema{Kind::kUint64, "uint64", {}, {}, nullptr};
const Schema kIntSchema{Kind::kInt, "int", {}, {}, nullptr};
const Schema kStringSchema{Kind::kString, "string", {}, {}, nullptr};

// Full manifest field identifiers.
enum : int { kManifestVersion = 1, kArtifacts, kArtifactID, kArtifactSignature };

const Schema kArtifactEntry{Kind::kObject,
                            "manifest.artifactEntry",
                            "artifactEntry",
                            {Field{"id", &kUint64Schema, kArtifactID},
                             Field{"signature", &kStringSchema, kArtifactSignature}},
                            nullptr};
const Schema kArtifactEntries{Kind::kArray, "[]manifest.artifactEntry", {}, {}, &kArtifactEntry};
const Schema kFullManifest{Kind::kObject,
                           "manifest.fullManifest",
                           "fullManifest",
                           {Field{"version", &kUint64Schema, kManifestVersion},
                            Field{"artifacts", &kArtifactEntries, kArtifacts}},
                           nullptr};

// Commit log field identifiers (the document itself is jsonstream::kRootField).
enum : int {
  // Numbering restarts at 1, so these values overlap the full manifest's identifiers. That works
  // because each schema is walked only with visitors written for it; a visitor used with the other
  // schema would mistake one field for another.
  kEntryVersion = 1,
  kActions,
  kEntrySignature,
  kActionID,
  kActionSignature,
  kActionType,
  kTraceContext,
  kTraceClientID,
  kTraceTraceID,
  kTraceArtifactID,
  kTraceArtifactDigest,
  kTraceSpanID,
  kTraceFlags,
};

// The artifact id, digest and flags are part of the schema, but neither commit log visitor stores
// them; the trace, span and client ids are what the second walk keeps.
const Schema kTraceContextSchema{Kind::kObject,
                                 "manifest.TraceContext",
                                 "TraceContext",
                                 {Field{"client-id", &kStringSchema, kTraceClientID},
                                  Field{"trace-id", &kStringSchema, kTraceTraceID},
                                  Field{"artifact-id", &kUint64Schema, kTraceArtifactID},
                                  Field{"artifact-digest", &kStringSchema, kTraceArtifactDigest},
                                  Field{"span-id", &kStringSchema, kTraceSpanID},
                                  Field{"trace-flags", &kIntSchema, kTraceFlags}},
                                 nullptr};
const Schema kArtifactAction{Kind::kObject,
                             "manifest.ArtifactAction",
                             "ArtifactAction",
                             {Field{"id", &kUint64Schema, kActionID},
                              Field{"signature", &kStringSchema, kActionSignature},
                              Field{"action", &kStringSchema, kActionType},
                              Field{"TraceContext", &kTraceContextSchema, kTraceContext}},
                             nullptr};
const Schema kArtifactActions{Kind::kArray, "[]manifest.ArtifactAction", {}, {}, &kArtifactAction};
const Schema kCommitLogEntry{Kind::kObject,
                             "manifest.commitLogEntry",
                             "commitLogEntry",
                             {Field{"version", &kUint64Schema, kEntryVersion},
                              Field{"artifactactions", &kArtifactActions, kActions},
                              Field{"signature", &kStringSchema, kEntrySignature}},
                             nullptr};
const Schema kCommitLog{Kind::kArray, "[]manifest.commitLogEntry", {}, {}, &kCommitLogEntry};

// --- full manifest -----------------------------------------------------------

// First walk: checks the document and finds its version and which
// "artifacts" key counts (the last one, as Go keeps the last).
class ManifestCheck final : public jsonstream::Visitor {
 public:
  // A repeated "version" overwrites the earlier value, and a document without one leaves 0.
  bool Uint(int field, uint64_t v) override {
    if (field == kManifestVersion) version = v;
    return true;
  }
  bool BeginArray(int field) override {
    // Every new "artifacts" array restarts the tallies, so they end up describing the last one.
    // With an array of 3 elements followed by one of 2, `occurrences` is 2 and `count` is 2.
    if (field == kArtifacts) {
      ++occurrences;
      count = 0;
      signatureBytes = 0;
    }
    return true;
  }
  bool BeginObject(int field) override {
    // An element is reported under the field of the array that holds it, so this counts elements
    // and not arrays.
    if (field == kArtifacts) ++count;
    return true;
  }
  bool String(int field, std::string& v) override {
    if (field == kArtifactSignature) signatureBytes += v.size();
    return true;
  }

  uint64_t version = 0;
  int occurrences = 0;
  size_t count = 0;           // elements of the last "artifacts"
  size_t signatureBytes = 0;  // their signatures (an element's last one counted twice is only more room)
};

// Second walk: one AddArtifact per element of the counting "artifacts".
class ManifestApply final : public jsonstream::Visitor {
 public:
  ManifestApply(ArtifactManager& am, uint64_t version, int occurrence)
      : am_(am), version_(version), wanted_(occurrence) {}

  bool BeginArray(int field) override {
    // Arrays are numbered from 1 in document order, as in the first walk. With `wanted_` 2, the
    // first array is passed over and the second one is applied.
    if (field == kArtifacts) active_ = (++seen_ == wanted_);
    return true;
  }
  bool BeginObject(int field) override {
    if (field == kArtifacts && active_) {
      // Without this reset, an element that lacks a key would inherit the value of the element
      // before it. It also wipes what the handlers below stored from arrays that do not count,
      // since they store without looking at `active_`.
      id_ = 0;
      signature_.clear();
    }
    return true;
  }
  bool Uint(int field, uint64_t v) override {
    if (field == kArtifactID) id_ = v;
    return true;
  }
  bool String(int field, std::string& v) override {
    if (field == kArtifactSignature) signature_ = std::move(v);
    return true;
  }
  bool EndObject(int field) override {
    if (field != kArtifacts || !active_) return true;
    // The call waits for the end of the element because its keys may come in any order and may
    // repeat. The clear afterwards gives the moved-from string a known content. On failure the
    // error stays in `err_` for `Stopped`, and returning false ends the walk; elements added
    // earlier remain in the target.
    err_ = am_.AddArtifact(version_, id_, std::move(signature_), {}, {}, {});
    signature_.clear();
    return !err_;
  }
  Error Stopped() override { return err_; }

 private:
  ArtifactManager& am_;
  const uint64_t version_;
  const int wanted_;
  int seen_ = 0;
  bool active_ = false;
  uint64_t id_ = 0;
  std::string signature_;
  Error err_;
};

// --- commit log ----------------------------------------------------------------

struct EntryInfo {
  // Recorded ahead of the second walk so that the version is known when an entry opens, even if
  // its "version" key comes after its "artifactactions".
  uint64_t version = 0;
  int actionsOccurrence = 0;  // which "artifactactions" key counts (0: none)
};

class CommitLogCheck final : public jsonstream::Visitor {
 public:
  bool BeginArray(int field) override {
    if (field == jsonstream::kRootField) {
      entries.clear();
    } else if (field == kActions && !entries.empty()) {
      // The number is counted within the entry and overwritten at every repeat, so the last one
      // stays. An entry with two "artifactactions" keys ends with 2, and the second walk then
      // skips the first array.
      entries.back().actionsOccurrence = ++occurrences_;
    }
    return true;
  }
  bool BeginObject(int field) override {
    if (field == jsonstream::kRootField) {
      entries.emplace_back();
      occurrences_ = 0;
    }
    return true;
  }
  bool Uint(int field, uint64_t v) override {
    if (field == kEntryVersion) entries.back().version = v;
    return true;
  }

  std::vector<EntryInfo> entries;

 private:
  int occurrences_ = 0;
};

struct ArtifactAction {
  uint64_t id = 0;
  std::string signature;
  std::string action;
  std::string traceId;
  std::string spanId;
  std::string clientId;
};

// Everything one action needs besides its own fields.
struct ActionEnv {
  ArtifactManager& am;
  tracer::TraceManager& traces;
  base::Clock& clock;
  uint64_t lastVersion;
  const std::string& location;
  std::shared_ptr<tracer::Exporter> controlPlane;
  std::shared_ptr<tracer::Exporter> discard;
  base::WallTime start;
};

Error applyAction(const ActionEnv& env, ArtifactAction& a) {
  const bool add = a.action == "A";
  if (!add && a.action != "D") return {};  // anything else is skipped
  auto call = [&] {
    return add ? env.am.AddArtifact(env.lastVersion, a.id, std::move(a.signature), a.traceId, a.spanId, a.clientId)
               : env.am.DelArtifactCommitLog(env.lastVersion, a.id, std::move(a.signature), a.traceId, a.spanId,
                                             a.clientId);
  };
  if (a.traceId.empty() || a.spanId.empty() || a.clientId.empty()) return call();

  std::shared_ptr<tracer::Tracer> tr = env.traces.GetTrace(a.traceId);
  if (!tr) {
    tr = tracer::NewTracer(1, a.traceId, 1, a.clientId, nullptr, env.clock);
    env.traces.SetTrace(a.traceId, tr);
  }
  tr->SetExporter(env.controlPlane);
  tracer::Span span = tr->NewSpan(a.spanId, "INTERNAL", env.location, "orchestrator.client");
  span.Start(env.start);
  // The apply step continues this span once the version is installed.
  tr->SetKeySpanID(a.id, span.SpanID);
  if (Error err = call()) return err;
  const base::WallTime now = env.clock.Now();
  span.AddEvent(add ? "Set to add" : "Set to remove", "INFO", env.location, now);
  if (add) tr->SetExporter(env.discard);
  span.End(now);
  return {};
}

class CommitLogApply final : public jsonstream::Visitor {
 public:
  CommitLogApply(const ActionEnv& env, const std::vector<EntryInfo>& entries) : env_(env), entries_(entries) {}

  bool BeginObject(int field) override {
    if (field == jsonstream::kRootField) {
      const EntryInfo& e = entries_[++index_];
      if (previous_ != 0 && e.version != previous_ + 1) {
        log::Error().Msgf(
            "commit log version gap detected: expected version {} but got {} (missing version {}), will switch to "
            "full manifest",
            previous_ + 1, e.version, previous_ + 1);
        err_ = base::Errorf("decode manifest commit log failed: no sequential version between {} and {}", previous_,
                            e.version);
        return false;
      }
      seen_ = 0;
    } else if (field == kActions && active_) {
      action_ = ArtifactAction{};
    }
    return true;
  }
  bool EndObject(int field) override {
    if (field == jsonstream::kRootField) {
      previous_ = entries_[index_].version;
    } else if (field == kActions && active_) {
      err_ = applyAction(env_, action_);
      return !err_;
    }
    return true;
  }
  bool BeginArray(int field) override {
    if (field == kActions) active_ = (++seen_ == entries_[index_].actionsOccurrence);
    return true;
  }
  bool Uint(int field, uint64_t v) override {
    if (field == kActionID) action_.id = v;
    return true;
  }
  bool String(int field, std::string& v) override {
    switch (field) {
      case kActionSignature: action_.signature = std::move(v); break;
      case kActionType: action_.action = std::move(v); break;
      case kTraceTraceID: action_.traceId = std::move(v); break;
      case kTraceSpanID: action_.spanId = std::move(v); break;
      case kTraceClientID: action_.clientId = std::move(v); break;
      default: break;
    }
    return true;
  }
  Error Stopped() override { return err_; }

 private:
  const ActionEnv& env_;
  const std::vector<EntryInfo>& entries_;
  size_t index_ = static_cast<size_t>(-1);
  uint64_t previous_ = 0;
  int seen_ = 0;
  bool active_ = false;
  ArtifactAction action_;
  Error err_;
};

}  // namespace

Documents::Documents(Conn& conn, ArtifactManager& artifacts, DocumentSettings settings, base::Clock& clock,
                     tracer::TraceManager& traces, std::atomic<bool>& requestFullManifest)
    : conn_(conn),
      artifacts_(artifacts),
      settings_(std::move(settings)),
      clock_(clock),
      traces_(traces),
      requestFullManifest_(requestFullManifest) {}

std::string Documents::locationAttributes() const {
  const config::LocationConfig& l = settings_.location;
  return tracer::LocationAttributes(l.Region, l.Continent, l.Country, l.City);
}

base::Result<uint64_t> Documents::fetchManifest(const base::ContextPtr& ctx, uint64_t version) {
  StringSink buffer(settings_.maxManifestBytes, "manifest");
  if (Error err = conn_.FetchManifest(ctx, version, buffer)) {
    if (buffer.overflowed()) {
      return base::Err(base::Errorf("fetch manifest failed: {} (Services.MaxManifestBytes)", err));
    }
    return base::Err(
        base::Errorf("fetch manifest failed: verify your internet connection to {} - {}", settings_.address, err));
  }
  base::Result<uint64_t> decoded = decodeManifest(buffer.data(), version);
  if (!decoded) {
    return base::Err(base::Errorf("decode manifest failed: verify your internet connection to {} - {}",
                                  settings_.address, decoded.error()));
  }
  return *decoded;
}

base::Result<uint64_t> Documents::decodeManifest(std::string_view document, uint64_t version) {
  // Check the whole document before touching the target, as a decoder that
  // fills a record first would; then walk it again to add the artifacts.
  ManifestCheck check;
  if (Error err = jsonstream::Decode(document, kFullManifest, check)) return base::Err(err);
  const uint64_t named = check.version;
  // Without a version (missing, null or 0) the document names nothing the
  // node could record or report; applying it as version 0 would remove
  // everything installed.
  if (named == 0) return base::Err(Error("manifest has no version"));
  if (named > version) {
    log::Info().Msgf("manifest version was updated since the push notification was received - replacing target "
                     "version to {}.",
                     named);
  }
  if (check.occurrences > 0 && check.count > 0) {
    artifacts_.ReserveArtifacts(check.count, check.signatureBytes);
    ManifestApply apply(artifacts_, named, check.occurrences);
    if (Error err = jsonstream::Decode(document, kFullManifest, apply)) return base::Err(err);
  }
  return named;
}

CommitLogFetch Documents::fetchManifestCommitLog(const base::ContextPtr& ctx, uint64_t current, uint64_t target) {
  StringSink buffer(settings_.maxCommitLogBytes, "commit log");
  Error err = conn_.FetchManifestCommitLog(ctx, current, buffer);
  const size_t received = buffer.data().size();
  auto fetchError = [&] {
    if (buffer.overflowed()) {
      return base::Errorf("fetch manifest commit log failed: {} (Services.MaxCommitLogBytes)", err);
    }
    return base::Errorf("fetch manifest commit log failed: verify your internet connection to {} - {}",
                        settings_.address, err);
  };
  if (received == 0) {
    if (err) return CommitLogFetch{0, 0, false, fetchError()};
    if (target == 0 || target > current) return CommitLogFetch{};
    log::Info().Msgf("commit log empty: client is already at expected target version {} (no updates available)",
                     current);
    return CommitLogFetch{0, 0, true, {}};
  }
  if (err) return CommitLogFetch{0, received, false, fetchError()};
  base::Result<CommitLogDecoded> decoded = decodeManifestCommitLog(buffer.data(), current, target);
  if (!decoded) {
    return CommitLogFetch{0, received, false,
                          base::Errorf("decode manifest commitlog failed: verify your internet connection to {} - {}",
                                       settings_.address, decoded.error())};
  }
  return CommitLogFetch{decoded->lastVersion, received, decoded->alreadyApplied, {}};
}

base::Result<CommitLogDecoded> Documents::decodeManifestCommitLog(std::string_view document, uint64_t current,
                                                                  uint64_t target) {
  CommitLogCheck check;
  if (Error err = jsonstream::Decode(document, kCommitLog, check)) return base::Err(err);
  const std::vector<EntryInfo>& entries = check.entries;
  if (entries.empty()) {
    if (target != 0 && current >= target) {
      log::Info().Msgf("commit log empty: client is already at expected target version {} (no updates available)",
                       current);
      return CommitLogDecoded{0, true};
    }
    log::Error().Msg(
        "decode manifest commitlog failed: JSON array is empty (server returned empty commit log), switching to full "
        "manifest");
    requestFullManifest_.store(true);
    return CommitLogDecoded{0, false};
  }

  // An entry without a version (missing, null or 0) cannot be placed between
  // the node's version and the announced one: as a gap, the log is refused
  // before the target changes, and the update takes the full manifest.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].version == 0) {
      return base::Err(base::Errorf("decode manifest commit log failed: entry {} has no version", i + 1));
    }
  }

  // Traced actions report to the control plane over the session's own
  // connection; any other Conn cannot carry them.
  std::shared_ptr<tracer::TraceSender> sender = conn_.TraceSender();
  if (!sender) return base::Err(Error("failed to get gRPC client connection"));
  const std::string location = locationAttributes();
  auto controlPlane = std::make_shared<tracer::GRPCExporter>(std::move(sender));

  const uint64_t last = entries.back().version;
  log::Info().Msgf("processing {} commit log entries (versions {} to {})", entries.size(), entries.front().version,
                   last);
  artifacts_.SetTargetVersionBase();
  const base::WallTime start = clock_.Now();
  artifacts_.SetStartTime(start);

  ActionEnv env{artifacts_, traces_, clock_, last, location, controlPlane,
                std::make_shared<tracer::FileExporter>("/dev/null"), start};
  CommitLogApply apply(env, entries);
  if (Error err = jsonstream::Decode(document, kCommitLog, apply)) return base::Err(err);
  return CommitLogDecoded{last, false};
}

}  // namespace varnok::manifest
