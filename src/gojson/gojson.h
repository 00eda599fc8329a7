// JSON decoding with the rules of Go's encoding/json Decoder, over
// nlohmann's ordered DOM.
//
// The documents the agent reads (artifact records, manifests) were written
// for a Go decoder, so they are read the same way: only the first JSON value
// counts (anything after it is ignored), object keys match field names
// by Go's case folding (see FoldName; the last matching key wins), unknown
// keys are ignored, a null or missing value leaves the field as it was, and
// a value of the wrong JSON type is an error naming the field:
//   json: cannot unmarshal string into Go struct field artifact.id of type uint64
//
// Pure functions; nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace varnok::artifactmanager::gojson {

using Value = nlohmann::ordered_json;

// Go's folding of an object key for matching it to a field name: ASCII
// letters upper-cased, U+017F (long s) to 'S' and U+212A (Kelvin sign) to
// 'K' (the only characters outside ASCII whose case orbit reaches an ASCII
// letter; dotted and dotless i fold only to themselves), and every other
// byte as it is. A key matches a field whose name folds to the same text.
// The manifest's streaming decoder matches keys by the same rule.
std::string FoldName(std::string_view key);
// FoldName(a) == FoldName(b), without building either.
bool EqualFold(std::string_view a, std::string_view b);

// Parses the first JSON value of `text`. An input holding only white space
// gives "EOF"; a truncated value "unexpected EOF"; a value nested deeper
// than base::kMaxJSONDepth "invalid character '[' exceeded max depth"
// (or '{'); other syntax errors the parser's text.
base::Result<Value> ParseFirst(std::string_view text);

// A field of a Go struct: its JSON name and a decoder for its value. The
// decoder is not called for null.
struct Field {
  std::string_view name;
  std::function<base::Error(const Value&)> decode;
};

// Decodes the object `v` into `fields`; `where` names the Go type for
// messages ("artifact"). A null `v` leaves everything as it was.
base::Error DecodeObject(const Value& v, std::string_view where, std::initializer_list<Field> fields);

// Typed values; `field` is the "type.name" shown in errors.
base::Error DecodeUint64(const Value& v, std::string_view field, uint64_t& out);
base::Error DecodeInt64(const Value& v, std::string_view field, int64_t& out);
base::Error DecodeString(const Value& v, std::string_view field, std::string& out);
// Calls `element` for each element of an array (null: nothing).
base::Error DecodeArray(const Value& v, std::string_view field, std::string_view go_type,
                        const std::function<base::Error(const Value&)>& element);

// "json: cannot unmarshal <kind> into Go struct field <field> of type <type>"
base::Error TypeError(const Value& v, std::string_view field, std::string_view go_type);

}  // namespace varnok::artifactmanager::gojson
