// nlohmann's DOM builder behind the shared nesting bound (base/json_depth.h),
// for every decoder that builds a value of JSON from outside the process.
// The parser keeps its own stack on the heap, but a parsed value is copied
// (already while parsing, when the object holding it grows by another
// member), compared and written out by recursion: without a bound a body
// nested a few thousand deep exhausts a small thread stack. The walk stops
// at the bound, and `depthError()` says why.
//
// Owner: the one call of `sax_parse` it is handed to. Not thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_depth.h"

namespace varnok::base {

// `Value` is an nlohmann::basic_json; `allowExceptions` is the DOM
// builder's own choice (a parse error thrown, or the walk just stopped).
template <class Value>
class BoundedDomParser {
 public:
  using number_integer_t = typename Value::number_integer_t;
  using number_unsigned_t = typename Value::number_unsigned_t;
  using number_float_t = typename Value::number_float_t;
  using string_t = typename Value::string_t;
  using binary_t = typename Value::binary_t;

  BoundedDomParser(Value& out, bool allowExceptions) : dom_(out, allowExceptions) {}

  // "invalid character '[' exceeded max depth" once the bound stopped the
  // walk, otherwise none.
  const Error& depthError() const { return depth_.error(); }

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& raw) { return dom_.number_float(v, raw); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return depth_.Open('{') && dom_.start_object(n); }
  bool key(string_t& k) { return dom_.key(k); }
  bool end_object() {
    depth_.Close();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return depth_.Open('[') && dom_.start_array(n); }
  bool end_array() {
    depth_.Close();
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return dom_.parse_error(position, token, ex);
  }

 private:
  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  JSONDepth depth_;
};

}  // namespace varnok::base
