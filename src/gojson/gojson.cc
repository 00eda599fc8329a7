#include "gojson/gojson.h"

#include "base/bounded_json.h"

namespace varnok::artifactmanager::gojson {

using base::Error;
using base::Errorf;

namespace {

// The folded byte at `s[i]`, advancing `i` past what it folds.
char FoldNext(std::string_view s, size_t& i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  if (c >= 'a' && c <= 'z') {
    ++i;
    return static_cast<char>(c - 'a' + 'A');
  }
  if (c == 0xC5 && i + 1 < s.size() && at(i + 1) == 0xBF) {  // U+017F
    i += 2;
    return 'S';
  }
  if (c == 0xE2 && i + 2 < s.size() && at(i + 1) == 0x84 && at(i + 2) == 0xAA) {  // U+212A
    i += 3;
    return 'K';
  }
  ++i;
  return static_cast<char>(c);
}

// Go names the JSON kind, and for numbers the literal too.
std::string Kind(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number " + v.dump();
    default: return "value";
  }
}


}  // namespace

std::string FoldName(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) out.push_back(FoldNext(key, i));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (FoldNext(a, i) != FoldNext(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

Error TypeError(const Value& v, std::string_view field, std::string_view go_type) {
  return Errorf("json: cannot unmarshal {} into Go struct field {} of type {}", Kind(v), field, go_type);
}

base::Result<Value> ParseFirst(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r')) {
    ++start;
  }
  if (start == text.size()) return base::Err(Error("EOF"));
  Value out;
  try {
    base::BoundedDomParser<Value> sax(out, /*allowExceptions=*/true);
    // strict = false: stop after the first complete value.
    Value::sax_parse(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), &sax,
                     nlohmann::detail::input_format_t::json, false);
    if (sax.depthError()) return base::Err(sax.depthError());
  } catch (const Value::parse_error& e) {
    std::string what = e.what();
    if (what.find("unexpected end of input") != std::string::npos) return base::Err(Error("unexpected EOF"));
    return base::Err(Error(what));
  } catch (const std::exception& e) {
    return base::Err(Error(e.what()));
  }
  return out;
}

Error DecodeObject(const Value& v, std::string_view where, std::initializer_list<Field> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Errorf("json: cannot unmarshal {} into Go value of type {}", Kind(v), where);
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const Field& f : fields) {
        if (EqualFold(key, f.name)) {
          match = &f;
          break;
        }
      }
    }
    if (!match || it.value().is_null()) continue;
    if (Error err = match->decode(it.value())) return err;
  }
  return {};
}

Error DecodeUint64(const Value& v, std::string_view field, uint64_t& out) {
  if (v.is_null()) return {};
  if (v.type() == Value::value_t::number_unsigned) {
    out = v.get<uint64_t>();
    return {};
  }
  if (v.type() == Value::value_t::number_integer && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return {};
  }
  return TypeError(v, field, "uint64");
}

Error DecodeInt64(const Value& v, std::string_view field, int64_t& out) {
  if (v.is_null()) return {};
  if (v.type() == Value::value_t::number_integer) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.type() == Value::value_t::number_unsigned && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return TypeError(v, field, "int");
}

Error DecodeString(const Value& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field, "string");
  out = v.get_ref<const std::string&>();
  return {};
}

Error DecodeArray(const Value& v, std::string_view field, std::string_view go_type,
                  const std::function<Error(const Value&)>& element) {
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError(v, field, go_type);
  for (const Value& e : v) {
    if (Error err = element(e)) return err;
  }
  return {};
}

}  // namespace varnok::artifactmanager::gojson
