#include "controlplane/desired_state.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/text.h"

namespace varnok::controlplane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kStateFile = "state.json";
constexpr std::string_view kScriptType = "application/x-sh";

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return base::HexEncode(digest, len);
}

// A stable positive ID of at most 48 bits (exact in any JSON reader).
uint64_t derivedID(std::string_view kind, std::string_view name) {
  // The kind prefix keeps a resource and an artifact of the same name from hashing the same text.
  const std::string hex = sha256Hex(fmt::format("{}:{}", kind, name));
  // Twelve hex digits are 48 bits, so stoull cannot overflow here. Zero is mapped to 1 because
  // resourceID accepts only positive numbers.
  uint64_t id = std::stoull(hex.substr(0, 12), nullptr, 16);
  return id == 0 ? 1 : id;
}

// Accepts a directory name made only of digits and skips others, so unrelated directories may sit
// beside the versions. Nineteen digits always fit in 64 bits (9999999999999999999 is below 2^64),
// which keeps stoull from throwing. Zero is refused because it stands for "no version" in the
// latest version and the commit logs.
std::optional<uint64_t> versionOf(const std::string& name) {
  if (name.empty() || name.size() > 19 || name.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  uint64_t v = std::stoull(name);
  if (v == 0) return std::nullopt;
  return v;
}

std::string expand(std::string text, const StateOptions& o) {
  const std::pair<std::string_view, const std::string*> vars[] = {
      {"${ROOT}", &o.root}, {"${USER}", &o.user}, {"${GROUP}", &o.group}};
  for (const auto& [name, value] : vars) {
    // The search resumes after the inserted value, so a value that contains its own placeholder
    // does not loop forever. Placeholders of a later variable inside an inserted value are still
    // expanded by the later pass.
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value->size())) {
      text.replace(at, name.size(), *value);
    }
  }
  return text;
}

// Numbers are used as given, while names are hashed. The same name therefore gives the same ID in
// every file and version, and a dependency can name its target without knowing the number.
base::Result<uint64_t> resourceID(const json& v, const std::string& where) {
  if (v.is_number_unsigned() && v.get<uint64_t>() > 0) return v.get<uint64_t>();
  if (v.is_string() && !v.get<std::string>().empty()) return derivedID("resource", v.get<std::string>());
  return base::Err(base::Errorf("{}: a resource is a positive number or a name", where));
}

base::Result<uint64_t> relationCode(const json& v, const std::string& where) {
  static const std::map<std::string, uint64_t> kNames = {{"install_before", 1},
                                                         {"install_after", 2},
                                                         {"run_on_create", 3},
                                                         {"run_on_change", 4},
                                                         {"run_on_remove", 5}};
  // Numeric codes pass through without a lookup; only strings are matched against the names above.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_string()) {
    auto it = kNames.find(v.get<std::string>());
    if (it != kNames.end()) return it->second;
  }
  return base::Err(base::Errorf("{}: unknown relation {}", where, v.dump()));
}

base::Result<std::string> readFile(const fs::path& p) {
  // Binary mode keeps the bytes unchanged, so the content hash matches what is served.
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::Err(base::Errorf("cannot read {}", p.string()));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One artifact of one version.
struct ArtifactOf {
  uint64_t id = 0;
  // Changes whenever the record or the content does; stepOf compares it to decide whether an
  // artifact needs an action.
  std::string signature;
  // Shared and immutable, so DerivedState can hold the same strings without copying them.
  std::shared_ptr<const std::string> record;
  std::shared_ptr<const std::string> content;
};
using VersionArtifacts = std::map<uint64_t, ArtifactOf>;

base::Result<VersionArtifacts> readVersion(const fs::path& dir, const StateOptions& o) {
  const fs::path statePath = dir / kStateFile;
  auto text = readFile(statePath);
  if (!text) return base::Err(text.error());
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::Err(base::Errorf("{}: not a JSON object", statePath.string()));
  const json files = doc.value("files", json::array());
  if (!files.is_array()) return base::Err(base::Errorf("{}: \"files\" is not an array", statePath.string()));

  VersionArtifacts out;
  std::set<std::string> paths;
  for (size_t i = 0; i < files.size(); ++i) {
    const json& f = files[i];
    const std::string where = fmt::format("{}: file {}", statePath.string(), i);
    if (!f.is_object()) return base::Err(base::Errorf("{}: not an object", where));
    try {
      const std::string rawPath = f.at("path").get<std::string>();
      const std::string path = expand(rawPath, o);
      if (path.empty() || path.front() != '/') {
        return base::Err(base::Errorf("{}: path {} is not absolute", where, path));
      }
      if (!paths.insert(path).second) return base::Err(base::Errorf("{}: path {} listed twice", where, path));

      const fs::path source = f.value("source", fs::path(rawPath).filename().string());
      for (const auto& part : source) {
        if (part == "..") return base::Err(base::Errorf("{}: source {} leaves the version directory", where, source.string()));
      }
      if (source.is_absolute() || source.empty()) {
        return base::Err(base::Errorf("{}: source must be relative to the version directory", where));
      }
      auto content = readFile(dir / source);
      if (!content) return base::Err(base::Errorf("{}: {}", where, content.error()));

      auto resource = resourceID(f.at("resource"), where);
      if (!resource) return base::Err(resource.error());
      const std::string contentType = f.value("content_type", "text/plain");
      const std::string mode = f.value("mode", contentType == kScriptType ? "0755" : "0644");

      json deps = json::array();
      for (const json& d : f.value("dependencies", json::array())) {
        auto r = d.contains("resource") ? resourceID(d["resource"], where) : base::Result<uint64_t>(*resource);
        if (!r) return base::Err(r.error());
        auto t = resourceID(d.at("target"), where);
        if (!t) return base::Err(t.error());
        auto rel = relationCode(d.at("relation"), where);
        if (!rel) return base::Err(rel.error());
        deps.push_back({{"resource_id", *r}, {"target_id", *t}, {"relation", *rel}});
      }

      const uint64_t id = f.contains("id") ? f["id"].get<uint64_t>() : derivedID("artifact", rawPath);
      if (out.count(id) != 0) return base::Err(base::Errorf("{}: artifact ID {} listed twice", where, id));
      const std::string hash = sha256Hex(*content);
      json record = {{"id", id},
                     {"content_hash", hash},
                     {"file_name", path},
                     {"resource",
                      {{"id", *resource},
                       {"content_type", contentType},
                       {"file_mode", mode},
                       {"file_owner", expand(f.value("owner", ""), o)},
                       {"file_group", expand(f.value("group", ""), o)},
                       {"dependencies", deps}}}};
      std::string recordText = record.dump();
      ArtifactOf a;
      a.id = id;
      a.signature = sha256Hex(recordText + "\n" + hash).substr(0, 32);
      a.record = std::make_shared<const std::string>(std::move(recordText));
      a.content = std::make_shared<const std::string>(std::move(*content));
      out.emplace(id, std::move(a));
    } catch (const json::exception& e) {
      return base::Err(base::Errorf("{}: {}", where, e.what()));
    }
  }
  return out;
}

std::string manifestOf(uint64_t version, const VersionArtifacts& arts) {
  json list = json::array();
  for (const auto& [id, a] : arts) list.push_back({{"id", id}, {"signature", a.signature}});
  return json{{"version", version}, {"artifacts", list}}.dump();
}

json TraceContext(uint64_t version, const ArtifactOf& a) {
  const std::string trace = sha256Hex(fmt::format("trace:{}", version)).substr(0, 32);
  const std::string span = sha256Hex(fmt::format("span:{}:{}", version, a.id)).substr(0, 16);
  json record = json::parse(*a.record);
  return {{"client-id", "varnok-controlplane"},
          {"trace-id", trace},
          {"artifact-id", a.id},
          {"artifact-digest", record["content_hash"]},
          {"span-id", span},
          {"trace-flags", 1}};
}

// The step from `before` to `after` (version `version`).
json stepOf(uint64_t version, const VersionArtifacts& before, const VersionArtifacts& after, bool traced) {
  json actions = json::array();
  for (const auto& [id, a] : after) {
    auto it = before.find(id);
    if (it != before.end() && it->second.signature == a.signature) continue;
    json action = {{"id", id}, {"signature", a.signature}, {"action", "A"}};
    if (traced) action["TraceContext"] = TraceContext(version, a);
    actions.push_back(std::move(action));
  }
  for (const auto& [id, a] : before) {
    if (after.count(id) != 0) continue;
    json action = {{"id", id}, {"signature", a.signature}, {"action", "D"}};
    if (traced) action["TraceContext"] = TraceContext(version, a);
    actions.push_back(std::move(action));
  }
  return {{"version", version}, {"artifactactions", actions}, {"signature", ""}};
}

}  // namespace

// Looks only at directory names and parses no state. A directory that cannot be opened gives 0,
// the same as an empty one, whereas DeriveState reports an error.
uint64_t LatestStateVersion(const std::string& state_dir) {
  uint64_t latest = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(state_dir, ec)) {
    if (!e.is_directory(ec)) continue;
    if (auto v = versionOf(e.path().filename().string())) latest = std::max(latest, *v);
  }
  return latest;
}

base::Result<DerivedState> DeriveState(const std::string& state_dir, const StateOptions& options) {
  std::error_code ec;
  std::map<uint64_t, fs::path> dirs;
  for (const auto& e : fs::directory_iterator(state_dir, ec)) {
    if (!e.is_directory(ec)) continue;
    if (auto v = versionOf(e.path().filename().string())) dirs[*v] = e.path();
  }
  if (ec) return base::Err(base::Errorf("cannot read state directory {}: {}", state_dir, ec.message()));

  std::map<uint64_t, VersionArtifacts> versions;
  for (const auto& [v, dir] : dirs) {
    auto arts = readVersion(dir, options);
    if (!arts) return base::Err(arts.error());
    versions.emplace(v, std::move(*arts));
  }

  DerivedState out;
  for (const auto& [v, arts] : versions) {
    out.latest = v;
    out.manifests[v] = std::make_shared<const std::string>(manifestOf(v, arts));
    // Later versions replace the record and content of an ID.
    for (const auto& [id, a] : arts) {
      out.artifacts[id] = a.record;
      out.contents[id] = a.content;
    }
  }
  // Commit logs from 0 and from every version, up to the latest.
  static const VersionArtifacts kNothing;
  std::vector<uint64_t> froms = {0};
  for (const auto& [v, arts] : versions) froms.push_back(v);
  for (uint64_t from : froms) {
    json entries = json::array();
    const VersionArtifacts* before = from == 0 ? &kNothing : &versions.at(from);
    for (auto it = versions.upper_bound(from); it != versions.end(); ++it) {
      entries.push_back(stepOf(it->first, *before, it->second, options.trace_commit_log));
      before = &it->second;
    }
    out.commitlogs[from] = std::make_shared<const std::string>(entries.dump());
  }
  return out;
}

std::string CurrentUserName() {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The lookup can return 0 and still find no entry, so `found` is checked too; otherwise the
  // numeric ID is returned. The name points into `buf` and is copied into the result before the
  // buffer goes away.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) return pw.pw_name;
  return std::to_string(::geteuid());
}

std::string CurrentGroupName() {
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* found = nullptr;
  // Works as in CurrentUserName, falling back to the numeric effective group ID.
  if (::getgrgid_r(::getegid(), &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) return gr.gr_name;
  return std::to_string(::getegid());
}

}  // namespace varnok::controlplane
