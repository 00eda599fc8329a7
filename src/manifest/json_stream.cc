#include "manifest/json_stream.h"

#include <climits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_depth.h"
#include "gojson/gojson.h"

namespace varnok::manifest::jsonstream {
namespace {

namespace gojson = artifactmanager::gojson;

using base::Error;

// Whether `key` folds to `name`: the Go rule the tree decoder uses too.
bool foldEquals(std::string_view key, std::string_view name) { return gojson::EqualFold(key, name); }

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The schema must outlive the walker, since frames, path_ and struct_ keep pointers and views into
// it. A handler that returns false ends the parse, so type errors return true and a later syntax
// error is still found.
class Walker final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Walker(std::string_view text, const Schema& root, Visitor& visitor)
      : text_(text), visitor_(visitor), expected_{&root, kRootField} {}

  Error Result() const {
    if (stopped_) return visitor_.Stopped();
    if (syntax_) return syntax_;
    return typeError_;
  }

  bool null() override {
    if (skipping()) return true;
    Expected e = take();
    if (!e.schema) return afterValue();
    if (e.schema->kind == Kind::kArray) {
      if (!visitor_.BeginArray(e.field) || !visitor_.EndArray(e.field)) return stop();
    } else if (e.schema->kind == Kind::kObject && inArray()) {
      if (!visitor_.BeginObject(e.field) || !visitor_.EndObject(e.field)) return stop();
    }
    return afterValue();
  }

  bool boolean(bool) override { return scalarMismatch("bool"); }

  bool number_integer(number_integer_t v) override {
    if (skipping()) return true;
    Expected e = take();
    if (!e.schema) return afterValue();
    switch (e.schema->kind) {
      case Kind::kInt:
        if (v < LONG_MIN) return mismatch(*e.schema, fmt::format("number {}", v), false);
        if (!visitor_.Int(e.field, static_cast<long>(v))) return stop();
        return afterValue();
      case Kind::kUint64:
        // Only negative numbers come here; a 0 was written "-0".
        return mismatch(*e.schema, v == 0 ? std::string("number -0") : fmt::format("number {}", v), false);
      default:
        return mismatch(*e.schema, "number", false);
    }
  }

  bool number_unsigned(number_unsigned_t v) override {
    if (skipping()) return true;
    Expected e = take();
    if (!e.schema) return afterValue();
    switch (e.schema->kind) {
      case Kind::kUint64:
        if (!visitor_.Uint(e.field, v)) return stop();
        return afterValue();
      case Kind::kInt:
        // With a 64-bit long, 9223372036854775807 passes and 9223372036854775808 becomes a type
        // error instead of wrapping to a negative value.
        if (v > static_cast<unsigned long>(LONG_MAX)) return mismatch(*e.schema, fmt::format("number {}", v), false);
        if (!visitor_.Int(e.field, static_cast<long>(v))) return stop();
        return afterValue();
      default:
        return mismatch(*e.schema, "number", false);
    }
  }

  // Integers too large for 64 bits arrive here along with fractions and exponents, so
  // 18446744073709551616 and 1.0 are both refused for number fields. The raw text keeps the
  // document's spelling for the message, as in "number 1.0".
  bool number_float(number_float_t, const string_t& raw) override {
    if (skipping()) return true;
    Expected e = take();
    if (!e.schema) return afterValue();
    if (e.schema->kind == Kind::kUint64 || e.schema->kind == Kind::kInt) {
      return mismatch(*e.schema, "number " + raw, false);
    }
    return mismatch(*e.schema, "number", false);
  }

  bool string(string_t& s) override {
    if (skipping()) return true;
    Expected e = take();
    if (!e.schema) return afterValue();
    if (e.schema->kind != Kind::kString) return mismatch(*e.schema, "string", false);
    if (!visitor_.String(e.field, s)) return stop();
    return afterValue();
  }

  bool binary(binary_t&) override { return true; }  // not produced by the JSON parser

  bool start_object(std::size_t) override {
    // Open comes before the skip test because end_object calls Close before its own; moving only
    // one of them would unbalance the depth.
    if (!depth_.Open('{')) return tooDeep();
    if (skipping()) { ++skip_; return true; }
    Expected e = take();
    if (!e.schema) { skip_ = 1; return true; }
    if (e.schema->kind != Kind::kObject) return mismatch(*e.schema, "object", true);
    stack_.push_back(Frame{e.schema, e.field, false, path_.size(), struct_});
    if (!visitor_.BeginObject(e.field)) return stop();
    return true;
  }

  bool key(string_t& k) override {
    // Inside a skipped container the top frame belongs to an outer value, so its fields must not
    // be matched against this key.
    if (skipping()) return true;
    Frame& f = stack_.back();
    for (const Field& field : f.schema->fields) {
      if (foldEquals(k, field.name)) {
        path_.push_back(field.name);
        struct_ = f.schema->structName;
        f.keyPushed = true;
        expected_ = Expected{field.schema, field.id};
        return true;
      }
    }
    // An unknown key adds nothing to path_, so afterValue must find nothing to undo.
    f.keyPushed = false;
    expected_ = Expected{nullptr, kRootField};
    return true;
  }

  bool end_object() override {
    depth_.Close();
    // For an unknown key holding {"a":{"b":1}} skip_ goes 1, 2, 1, 0. The end that reaches 0
    // completes the value for the enclosing frame.
    if (skipping()) { return --skip_ == 0 ? afterValue() : true; }
    Frame f = stack_.back();
    stack_.pop_back();
    if (!visitor_.EndObject(f.field)) return stop();
    return afterValue();
  }

  bool start_array(std::size_t) override {
    if (!depth_.Open('[')) return tooDeep();
    if (skipping()) { ++skip_; return true; }
    Expected e = take();
    if (!e.schema) { skip_ = 1; return true; }
    if (e.schema->kind != Kind::kArray) return mismatch(*e.schema, "array", true);
    stack_.push_back(Frame{e.schema, e.field, false, path_.size(), struct_});
    if (!visitor_.BeginArray(e.field)) return stop();
    expected_ = Expected{e.schema->elem, e.field};
    return true;
  }

  bool end_array() override {
    depth_.Close();
    if (skipping()) { return --skip_ == 0 ? afterValue() : true; }
    Frame f = stack_.back();
    stack_.pop_back();
    if (!visitor_.EndArray(f.field)) return stop();
    return afterValue();
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    bool blank = true;
    for (char c : text_) {
      if (!isJSONSpace(c)) { blank = false; break; }
    }
    // Tested first, because blank text also runs past its end and would otherwise be reported as
    // cut short.
    if (blank) {
      syntax_ = Error("EOF");
    } else if (position > text_.size()) {
      // Trying to read past the last character still advances the position, so the five characters
      // {"a": fail at position 6.
      syntax_ = Error("unexpected EOF");
    } else {
      std::string_view what = ex.what();
      // Drops the library's bracketed exception identifier and keeps the readable part of the
      // message.
      if (size_t p = what.find("] "); what.starts_with("[json.exception") && p != std::string_view::npos) {
        what.remove_prefix(p + 2);
      }
      syntax_ = Error(std::string(what));
    }
    return false;
  }

 private:
  struct Expected {
    const Schema* schema;  // null: skip the value
    int field;
  };
  struct Frame {
    const Schema* schema;
    int field;
    bool keyPushed;  // objects: the current value belongs to a known field
    size_t pathLen;
    std::string_view structName;
  };

  bool skipping() const { return skip_ > 0; }
  bool inArray() const { return !stack_.empty() && stack_.back().schema->kind == Kind::kArray; }
  Expected take() { return expected_; }

  // A value (scalar, or container after its end) is complete.
  bool afterValue() {
    if (stack_.empty()) return true;
    Frame& f = stack_.back();
    if (f.schema->kind == Kind::kArray) {
      // An object element's keys have overwritten expected_ by now, so it is set again for the
      // next element.
      expected_ = Expected{f.schema->elem, f.field};
    } else if (f.keyPushed) {
      // Takes the finished field's name off the path and brings back the struct name that was in
      // force when this object opened, so a later error names the right place.
      path_.resize(f.pathLen);
      struct_ = f.structName;
      f.keyPushed = false;
    }
    return true;
  }

  bool scalarMismatch(std::string_view what) {
    if (skipping()) return true;
    Expected e = take();
    if (!e.schema) return afterValue();
    return mismatch(*e.schema, what, false);
  }

  // Records the first type error and skips the value.
  bool mismatch(const Schema& want, std::string_view what, bool container) {
    if (!typeError_) {
      // For a string given as the id of an element of artifacts, path_ holds artifacts and id, and
      // struct_ names the innermost struct, giving "artifactEntry.artifacts.id". The path is empty
      // for the root value and for elements of a root array.
      std::string where;
      if (path_.empty()) {
        where = "Go value";
      } else {
        where = fmt::format("Go struct field {}.{}", struct_, fmt::join(path_, "."));
      }
      typeError_ = Error(fmt::format("json: cannot unmarshal {} into {} of type {}", what, where, want.goType));
    }
    if (container) {
      // Stands for the container whose start was just seen. Its contents raise no further errors,
      // and its field stays on the path until the matching end.
      skip_ = 1;
      return true;
    }
    return afterValue();
  }

  bool stop() {
    stopped_ = true;
    return false;
  }

  // The document nests deeper than the shared bound: a syntax error, and
  // the walk ends here (skipped values count too).
  bool tooDeep() {
    // The parser does not call parse_error after a handler returns false, so this error is not
    // overwritten.
    syntax_ = depth_.error();
    return false;
  }

  std::string_view text_;
  Visitor& visitor_;
  Expected expected_;
  std::vector<Frame> stack_;
  std::vector<std::string_view> path_;
  std::string_view struct_;
  size_t skip_ = 0;
  base::JSONDepth depth_;
  bool stopped_ = false;
  Error syntax_;
  Error typeError_;
};

}  // namespace

std::string FoldKey(std::string_view key) { return gojson::FoldName(key); }

Error Decode(std::string_view text, const Schema& schema, Visitor& visitor) {
  Walker walker(text, schema, visitor);
  try {
    // The returned bool is not needed, as the walker records why the parse ended. Without strict
    // mode the parser does not check what follows the first value.
    nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &walker,
                              nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& ex) {
    // Exceptions thrown by the visitor's methods end up here too, if they derive from
    // std::exception.
    return Error(ex.what());
  }
  return walker.Result();
}

}  // namespace varnok::manifest::jsonstream
