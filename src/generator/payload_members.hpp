// Tolerant access to the members of a gathered record or a stored payload, shared by the write
// phase's assembly and file writers: a member of the wrong kind reads as an empty one, never as
// an error. Private to the generator. Pure functions, safe from any thread.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace orvanta::generator::detail {

using core::json;

// The member `key` of `obj` when it is an array, else an empty array.
inline const json& array_at(const json& obj, const char* key) {
  static const json kEmptyArray = json::array();
  if (!obj.is_object()) return kEmptyArray;
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : kEmptyArray;
}

// The member `key` of `obj` when it is an object, else an empty object.
inline const json& object_at(const json& obj, const char* key) {
  static const json kEmptyObject = json::object();
  if (!obj.is_object()) return kEmptyObject;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : kEmptyObject;
}

// The text member `key` of `cfg`, else `fallback`.
inline std::string text_of(const json& cfg, const char* key, std::string_view fallback) {
  if (auto v = core::get_string(cfg, key)) return *v;
  return std::string(fallback);
}

// An empty object with room for `members` members. An ordered object is a vector of
// (const key, value) pairs, which the vector copies, not moves, when it grows: without room,
// adding a member deep-copies every member before it.
inline json object_with_room(std::size_t members) {
  json out = json::object();
  out.get_ref<json::object_t&>().reserve(members);
  return out;
}

}  // namespace orvanta::generator::detail
