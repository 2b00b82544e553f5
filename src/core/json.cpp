#include "core/json.hpp"

#include <charconv>
#include <cmath>

namespace orvanta::core {
namespace {

void append_value(std::string& out, const json& v, int indent, int level);

void newline(std::string& out, int indent, int level) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent * level), ' ');
}

void append_value(std::string& out, const json& v, int indent, int level) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer: {
      char buf[32];
      auto r = std::to_chars(buf, buf + 32, v.get<long long>());
      out.append(buf, r.ptr);
      break;
    }
    case json::value_t::number_unsigned: {
      char buf[32];
      auto r = std::to_chars(buf, buf + 32, v.get<unsigned long long>());
      out.append(buf, r.ptr);
      break;
    }
    case json::value_t::number_float: append_double(out, v.get<double>()); break;
    case json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); break;
    case json::value_t::array: {
      if (v.empty()) { out += "[]"; break; }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += indent > 0 ? "," : ", ";
        first = false;
        if (indent > 0) newline(out, indent, level + 1);
        append_value(out, item, indent, level + 1);
      }
      if (indent > 0) newline(out, indent, level);
      out.push_back(']');
      break;
    }
    case json::value_t::object: {
      if (v.empty()) { out += "{}"; break; }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += indent > 0 ? "," : ", ";
        first = false;
        if (indent > 0) newline(out, indent, level + 1);
        append_json_string(out, it.key());
        out += ": ";
        append_value(out, it.value(), indent, level + 1);
      }
      if (indent > 0) newline(out, indent, level);
      out.push_back('}');
      break;
    }
    case json::value_t::binary:
    case json::value_t::discarded: out += "null"; break;
  }
}

}  // namespace

void append_double(std::string& out, double v) {
  if (!std::isfinite(v)) { out += "null"; return; }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  out.append(s);
  if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

void append_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string dump_json(const json& value) {
  std::string out;
  append_value(out, value, 0, 0);
  return out;
}

std::string dump_json_indent(const json& value, int indent) {
  std::string out;
  append_value(out, value, indent, 0);
  return out;
}

void write_json(std::ostream& os, const json& value) {
  const std::string s = dump_json(value);
  os.write(s.data(), static_cast<std::streamsize>(s.size()));
}

std::optional<json> parse_json(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<double> get_number(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  double d = it->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<long long> get_int(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<long long>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(d);
  }
  return std::nullopt;
}

std::optional<std::string> get_string(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace orvanta::core
