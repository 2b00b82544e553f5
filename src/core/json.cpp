#include "core/json.hpp"

#include <algorithm>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <unordered_map>

#include "core/json_dom.hpp"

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

#ifdef ORVANTA_HAVE_SIMDJSON
// simdjson's reading of `text`; nullopt where it reports any error (a number beyond 64 bits or
// double, nesting deeper than MAX_DEPTH, invalid UTF-8, a syntax error) or where its value would
// differ from nlohmann's, leaving the decision to nlohmann's parser. `padded` says that
// SIMDJSON_PADDING readable bytes follow the text; otherwise simdjson copies it first.
std::optional<json> parse_with_simdjson(std::string_view text, bool padded) {
  simdjson::dom::parser parser;
  if (parser.allocate(text.size(), detail::DOM_MAX_DEPTH) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size(), !padded).get(root) != simdjson::SUCCESS) return std::nullopt;
  detail::DomConverter converter;
  json out = converter.convert(root);
  if (converter.saw_integer_zero && detail::has_negative_zero_integer(text)) return std::nullopt;
  return out;
}
#endif

std::optional<json> parse_with_nlohmann(std::string_view text) {
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

namespace {

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};

// The shortest text of `v` for the common case of a price or volume with a few decimals, written
// without the general shortest-digits search: `v` is exactly the correctly rounded value of some
// n / 10^k with n < 2^52 (so no other decimal with k places lies within half a step of it), and
// the smallest such k gives the fewest digits. The plain form is used where std::to_chars would
// choose it over the exponent form (the shorter; the plain one on a tie). False when the case
// does not apply; the caller then takes the general path.
char* write_short_decimal(char* p, double v) {
  const double a = std::fabs(v);
  if (!(a >= 1e-3) || !(a < 1e15)) return nullptr;
  for (int k = 0; k < static_cast<int>(std::size(kPow10)); ++k) {
    const double scaled = a * kPow10[k];
    if (scaled >= 4503599627370496.0) return nullptr;  // 2^52
    const auto n = static_cast<std::uint64_t>(std::llround(scaled));
    if (static_cast<double>(n) / kPow10[k] != a) continue;
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    const int len = static_cast<int>(end - digits);
    // The exponent form's length: its significant digits (n has no leading zeros), a point when
    // there are several, "e", the sign and two or three exponent digits.
    int sig = len;
    while (sig > 1 && digits[sig - 1] == '0') --sig;
    const int exponent = len - 1 - k;
    const int exp_len = sig + (sig > 1 ? 1 : 0) + 2 + (std::abs(exponent) >= 100 ? 3 : 2);
    const int int_digits = len > k ? len - k : 1;
    const int plain_len = int_digits + (k > 0 ? 1 + k : 0);
    if (plain_len > exp_len) return nullptr;
    if (v < 0) *p++ = '-';
    if (k == 0) {
      std::memcpy(p, digits, static_cast<std::size_t>(len));
      p += len;
      *p++ = '.';
      *p++ = '0';
      return p;
    }
    if (len > k) {
      std::memcpy(p, digits, static_cast<std::size_t>(len - k));
      p += len - k;
      *p++ = '.';
      std::memcpy(p, digits + (len - k), static_cast<std::size_t>(k));
      return p + k;
    }
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<std::size_t>(k - len));
    p += k - len;
    std::memcpy(p, digits, static_cast<std::size_t>(len));
    return p + len;
  }
  return nullptr;
}

}  // namespace

char* write_double(char* p, double v) {
  if (!std::isfinite(v)) {
    std::memcpy(p, "null", 4);
    return p + 4;
  }
  if (char* end = write_short_decimal(p, v)) return end;
  char* end = std::to_chars(p, p + 30, v).ptr;
  if (std::find_if(p, end, [](char c) { return c == '.' || c == 'e'; }) == end) {
    *end++ = '.';
    *end++ = '0';
  }
  return end;
}

void append_double(std::string& out, double v) {
  char buf[DOUBLE_TEXT_MAX];
  out.append(buf, static_cast<std::size_t>(write_double(buf, v) - buf));
}

void append_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Characters written as they are go out in runs.
    std::size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\') break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    const auto c = static_cast<unsigned char>(s[run]);
    i = run + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:  // the other control characters
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.push_back('"');
}

void append_json(std::string& out, const json& value) { append_value(out, value, 0, 0); }

#ifdef ORVANTA_HAVE_SIMDJSON
namespace detail {
bool has_negative_zero_integer(std::string_view text) {
  for (std::size_t i = text.find("-0"); i != std::string_view::npos; i = text.find("-0", i + 2)) {
    const char next = i + 2 < text.size() ? text[i + 2] : ' ';
    if (next != '.' && next != 'e' && next != 'E' && (next < '0' || next > '9')) return true;
  }
  return false;
}
}  // namespace detail
#endif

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
#ifdef ORVANTA_HAVE_SIMDJSON
  if (auto parsed = parse_with_simdjson(text, false)) return parsed;
#endif
  return parse_with_nlohmann(text);
}

std::optional<json> parse_json(const std::string& text) {
#ifdef ORVANTA_HAVE_SIMDJSON
  // The string's spare capacity is readable memory of its own allocation.
  if (auto parsed = parse_with_simdjson(text, text.capacity() - text.size() >= simdjson::SIMDJSON_PADDING)) return parsed;
#endif
  return parse_with_nlohmann(text);
}

std::optional<json> parse_json(const char* text) { return parse_json(std::string_view(text)); }

std::optional<double> get_number(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  double d = it->get<double>();
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<long long> truncated_int(double d) {
  // 2^63 is exactly representable; every double in [-2^63, 2^63) converts without overflow.
  constexpr double LIMIT = 9223372036854775808.0;
  if (!std::isfinite(d)) return std::nullopt;
  const double t = std::trunc(d);
  if (t < -LIMIT || t >= LIMIT) return std::nullopt;
  return static_cast<long long>(t);
}

std::optional<long long> whole_int(double d) {
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  return truncated_int(d);
}

std::optional<long long> json_whole_int(const json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<long long>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(u);
  }
  if (value.is_number_float()) return whole_int(value.get<double>());
  return std::nullopt;
}

std::optional<long long> get_int(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return json_whole_int(*it);
}

std::optional<std::string> get_string(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace orvanta::core
