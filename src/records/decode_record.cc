#include "records/decode_record.h"

#include <chrono>
#include <climits>
#include <limits>

#include "base/text.h"
#include "common/files.h"
#include "gojson/gojson.h"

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

base::Result<ArtifactRecord> decodeArtifactRecord(std::string_view json) {
  auto doc = gojson::ParseFirst(json);
  if (!doc) return base::Err(doc.error());
  ArtifactRecord out;
  Resource& r = out.res;
  auto decodeDependency = [&r](const Value& v) -> Error {
    Dependency d;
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
        {Field{"id", [&](const Value& x) { return gojson::DecodeUint64(x, "resource.id", out.resourceID); }},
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

base::Result<std::string> installPathOf(uint64_t id, std::string_view fileName) {
  if (fileName.find('\0') != std::string_view::npos) {
    return base::Err(Errorf("artifact {}: file name {} holds a NUL byte", id, base::Quote(fileName)));
  }
  std::string clean = common::CleanPath(fileName);
  if (clean.size() >= PATH_MAX) {
    return base::Err(Errorf("artifact {}: file name of {} bytes is longer than a path may be", id, clean.size()));
  }
  if (clean.size() < 2 || clean.front() != '/') {
    return base::Err(Errorf("artifact {}: file name {} is not an absolute path to a file", id, base::Quote(fileName)));
  }
  return clean;
}

}  // namespace varnok::artifactmanager
