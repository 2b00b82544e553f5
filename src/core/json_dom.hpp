// simdjson's DOM converted into nlohmann values, for the readers in core (json.cpp, payload.cpp).
// Internal to core; only built where simdjson is available.
#pragma once
#ifdef ORVANTA_HAVE_SIMDJSON
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <simdjson.h>

#include "core/json.hpp"

namespace orvanta::core::detail {

// Converts simdjson's document into the values nlohmann's parser builds for the same text:
// non-negative integers as unsigned (simdjson keeps everything up to INT64_MAX signed), negative
// ones as signed, floats as floats, and a repeated key keeping its first position and its last
// value. Containers are sized once from the document, so nothing is moved twice.
// The DOM rather than the on-demand reader: simdjson 3.0.1's on-demand number parsing (inline in
// its header) misreads decimals of more than 19 digits with leading zeros ("0.10000000000000000000001"
// comes out as 1.86e-05); the DOM's parse, in the library, reads them exactly.
// Adds members, read in document order, to an ordered member list (a JSON object's members, a
// list of key -> payload): a repeated key keeps its first position and takes its last value, as
// nlohmann's parser does. Up to SCAN_LIMIT members a repeated key is found by a scan; above it, by
// an index. The keys' text must outlive the placer (it lives in the parser's buffer).
template <class Members>
class MemberPlacer {
 public:
  static constexpr std::size_t SCAN_LIMIT = 32;

  MemberPlacer(Members& members, std::size_t count) : members_(members), indexed_(count > SCAN_LIMIT) {
    members_.reserve(count);
    if (indexed_) position_.reserve(count);
  }

  template <class Value>
  void put(std::string_view key, Value&& value) {
    if (indexed_) {
      auto [it, added] = position_.try_emplace(key, members_.size());
      if (added) members_.emplace_back(std::string(key), std::forward<Value>(value));
      else (members_.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::forward<Value>(value);
      return;
    }
    auto it = members_.begin();
    while (it != members_.end() && it->first != key) ++it;
    if (it != members_.end()) it->second = std::forward<Value>(value);
    else members_.emplace_back(std::string(key), std::forward<Value>(value));
  }

 private:
  Members& members_;
  bool indexed_;
  std::unordered_map<std::string_view, std::size_t> position_;
};

class DomConverter {
 public:
  // Whether an integer 0 was converted: simdjson reads "-0" as that same 0, where nlohmann keeps
  // it a signed integer, so the caller checks the text for one.
  bool saw_integer_zero = false;

  json convert(simdjson::dom::element e) {
    using simdjson::dom::element_type;
    switch (e.type()) {
      case element_type::ARRAY: return array(e.get_array().value_unsafe());
      case element_type::OBJECT: return object(e.get_object().value_unsafe());
      case element_type::INT64: {
        const std::int64_t v = e.get_int64().value_unsafe();
        if (v < 0) return json(v);
        if (v == 0) saw_integer_zero = true;
        return json(static_cast<std::uint64_t>(v));
      }
      case element_type::UINT64: return json(e.get_uint64().value_unsafe());
      case element_type::DOUBLE: return json(e.get_double().value_unsafe());
      case element_type::STRING: {
        const std::string_view s = e.get_string().value_unsafe();
        return json(std::string(s));
      }
      case element_type::BOOL: return json(e.get_bool().value_unsafe());
      case element_type::NULL_VALUE: return json(nullptr);
    }
    return json(nullptr);
  }

 private:
  json array(simdjson::dom::array arr) {
    json out = json::array();
    auto& items = out.get_ref<json::array_t&>();
    items.reserve(arr.size());
    for (simdjson::dom::element item : arr) items.push_back(convert(item));
    return out;
  }

  json object(simdjson::dom::object obj) {
    json out = json::object();
    auto& map = out.get_ref<json::object_t&>();
    MemberPlacer place(map, obj.size());
    for (simdjson::dom::key_value_pair member : obj) place.put(member.key, convert(member.value));
    return out;
  }
};


// Whether the text holds the integer "-0" (a false hit inside a string only costs the slower
// parse): valid JSON has "-0" followed by a fraction, an exponent or the end of the number.
bool has_negative_zero_integer(std::string_view text);

// Deep enough for every stored file; the conversion recurses once per level.
inline constexpr std::size_t DOM_MAX_DEPTH = 512;

}  // namespace orvanta::core::detail
#endif
