// A streaming JSON decoder with the rules of Go's encoding/json Decoder.
//
// Manifest documents can list hundreds of thousands of artifacts, so they
// are not parsed into a tree: `Decode` walks the text once, with a fixed
// schema that says which keys are fields and what type each field has, and
// reports every decoded field value to a `Visitor` as it passes. Nothing of
// the document is kept beyond the value being read.
//
// The rules are those of the Go decoder the control plane writes for:
// - only the first JSON value of the text counts; anything after it is
//   ignored. Text of white space only is the error "EOF", a value cut short
//   "unexpected EOF", arrays and objects nested deeper than
//   base::kMaxJSONDepth (skipped values included) "invalid character '['
//   exceeded max depth" (or '{');
// - object keys match field names without regard to letter case (Go's
//   folding, so "ſ" matches "s" and the Kelvin sign "k"); unknown keys are
//   ignored; a repeated key is decoded again (the later value wins);
// - null leaves a field as it was, but empties an array field, and a null
//   array element is a zero element;
// - a value of the wrong JSON type (a string for a number, a negative or
//   fractional number for an unsigned one) is a type error, reported as Go
//   words it ("json: cannot unmarshal string into Go struct field
//   artifactEntry.artifacts.id of type uint64"). As in Go the walk goes on
//   after a type error and the first one is returned at the end; a syntax
//   error anywhere wins over type errors.
// Because type errors surface only at the end, callers that must not act on
// a bad document walk it twice: once to check it and collect what they need
// up front, once to act.
//
// Pure functions over caller-owned data; safe from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnok::manifest::jsonstream {

enum class Kind { kUint64, kInt, kString, kObject, kArray };

struct Schema;

// A field of an object: its JSON name, its schema and an identifier passed
// to the visitor.
struct Field {
  std::string_view name;
  const Schema* schema;
  int id;
};

struct Schema {
  Kind kind;
  // The Go type named in type errors: "uint64", "int", "string",
  // "manifest.artifactEntry", "[]manifest.artifactEntry".
  std::string_view goType;
  // Objects: the struct's name as type errors show it, and its fields.
  std::string_view structName;
  std::vector<Field> fields;
  // Arrays: the element schema.
  const Schema* elem = nullptr;
};

// Receives decoded values. `field` is the identifier of the field the value
// belongs to (`kRootField` for the document itself and the elements of an
// array are reported with the array's field). Returning false stops the walk;
// `Decode` then returns the error the visitor reports through `Stopped`.
class Visitor {
 public:
  virtual ~Visitor() = default;
  // An object starts or ends (a null array element gives both).
  virtual bool BeginObject(int field) { (void)field; return true; }
  virtual bool EndObject(int field) { (void)field; return true; }
  // An array starts (its field is emptied first) or ends; a null array
  // field gives both.
  virtual bool BeginArray(int field) { (void)field; return true; }
  virtual bool EndArray(int field) { (void)field; return true; }
  virtual bool Uint(int field, uint64_t v) { (void)field; (void)v; return true; }
  virtual bool Int(int field, long v) { (void)field; (void)v; return true; }
  virtual bool String(int field, std::string& v) { (void)field; (void)v; return true; }
  // Why the visitor stopped the walk.
  virtual base::Error Stopped() { return base::Error("decoding stopped"); }
};

inline constexpr int kRootField = 0;

// Walks the first JSON value of `text` against `schema`.
base::Error Decode(std::string_view text, const Schema& schema, Visitor& visitor);

// Go's folding of object keys (gojson::FoldName): upper-case ASCII, and
// the two non-ASCII letters whose case orbit reaches an ASCII letter mapped
// to it.
std::string FoldKey(std::string_view key);

}  // namespace varnok::manifest::jsonstream
