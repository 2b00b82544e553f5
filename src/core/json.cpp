#include "core/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "core/numbers.hpp"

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

// A single-pass reader for the common case: well-formed UTF-8 JSON that nests no deeper than
// MAX_DEPTH. It builds the same values nlohmann's parser builds (non-negative integers as
// unsigned, negative ones as signed, integers out of range as floats, a repeated key keeping its
// first position and its last value) with fewer allocations: array items and object members are
// collected on reusable stacks and moved into containers of their final size. Anything it does
// not accept exactly is left to nlohmann's parser, which then decides (and reports errors).
class FastReader {
 public:
  explicit FastReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool read(json& out) {
    skip_ws();
    if (!value(out, 0)) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  static constexpr int MAX_DEPTH = 256;

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool value(json& out, int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default: return number(out);
    }
  }

  bool array(json& out, int depth) {
    if (depth > MAX_DEPTH) return false;
    ++p_;
    skip_ws();
    const size_t base = items_.size();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out = json::array();
      return true;
    }
    for (;;) {
      json item;  // parsed aside: nested values grow items_
      skip_ws();
      if (!value(item, depth)) return false;
      items_.push_back(std::move(item));
      skip_ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') { ++p_; continue; }
      if (*p_ != ']') return false;
      ++p_;
      break;
    }
    json::array_t arr(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(base)),
                      std::make_move_iterator(items_.end()));
    items_.resize(base);
    out = json(std::move(arr));
    return true;
  }

  bool object(json& out, int depth) {
    if (depth > MAX_DEPTH) return false;
    ++p_;
    skip_ws();
    const size_t base = members_.size();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out = json::object();
      return true;
    }
    for (;;) {
      skip_ws();
      if (p_ >= end_ || *p_ != '"') return false;
      std::string key;
      json item;  // parsed aside: nested values grow members_
      if (!string(key)) return false;
      skip_ws();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      skip_ws();
      if (!value(item, depth)) return false;
      members_.emplace_back(std::move(key), std::move(item));
      skip_ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') { ++p_; continue; }
      if (*p_ != '}') return false;
      ++p_;
      break;
    }
    json obj = json::object();
    auto& map = obj.get_ref<json::object_t&>();
    map.reserve(members_.size() - base);
    for (size_t i = base; i < members_.size(); ++i) {
      auto& [key, item] = members_[i];
      bool repeated = false;
      for (auto& existing : map)
        if (existing.first == key) {
          existing.second = std::move(item);
          repeated = true;
          break;
        }
      if (!repeated) map.emplace_back(std::move(key), std::move(item));
    }
    members_.resize(base);
    out = std::move(obj);
    return true;
  }

  // Well-formed UTF-8 sequence at p_ (lead byte >= 0x80): appends it and advances.
  bool utf8(std::string& s) {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const size_t left = static_cast<size_t>(end_ - p_);
    auto cont = [&](size_t i) { return i < left && (u[i] & 0xC0) == 0x80; };
    size_t n = 0;
    if (u[0] >= 0xC2 && u[0] <= 0xDF) n = cont(1) ? 2 : 0;
    else if (u[0] == 0xE0) n = left > 1 && u[1] >= 0xA0 && u[1] <= 0xBF && cont(2) ? 3 : 0;
    else if ((u[0] >= 0xE1 && u[0] <= 0xEC) || u[0] == 0xEE || u[0] == 0xEF) n = cont(1) && cont(2) ? 3 : 0;
    else if (u[0] == 0xED) n = left > 1 && u[1] >= 0x80 && u[1] <= 0x9F && cont(2) ? 3 : 0;
    else if (u[0] == 0xF0) n = left > 1 && u[1] >= 0x90 && u[1] <= 0xBF && cont(2) && cont(3) ? 4 : 0;
    else if (u[0] >= 0xF1 && u[0] <= 0xF3) n = cont(1) && cont(2) && cont(3) ? 4 : 0;
    else if (u[0] == 0xF4) n = left > 1 && u[1] >= 0x80 && u[1] <= 0x8F && cont(2) && cont(3) ? 4 : 0;
    if (n == 0) return false;
    s.append(p_, n);
    p_ += n;
    return true;
  }

  bool hex4(unsigned& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      cp <<= 4;
      if (c >= '0' && c <= '9') cp |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') cp |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') cp |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  static void append_code_point(std::string& s, unsigned cp) {
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  bool escape(std::string& s) {
    if (++p_ >= end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"': s.push_back('"'); return true;
      case '\\': s.push_back('\\'); return true;
      case '/': s.push_back('/'); return true;
      case 'b': s.push_back('\b'); return true;
      case 'f': s.push_back('\f'); return true;
      case 'n': s.push_back('\n'); return true;
      case 'r': s.push_back('\r'); return true;
      case 't': s.push_back('\t'); return true;
      case 'u': {
        unsigned cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_code_point(s, cp);
        return true;
      }
      default: return false;
    }
  }

  bool string(std::string& s) {
    ++p_;  // opening quote
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
             static_cast<unsigned char>(*p_) < 0x80)
        ++p_;
      s.append(run, static_cast<size_t>(p_ - run));
      if (p_ >= end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(s)) return false;
      } else if (c < 0x20 || !utf8(s)) {
        return false;
      }
    }
  }

  bool number(json& out) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') ++p_;
    else
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (integral) {
      if (*start == '-') {
        std::int64_t v = 0;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(start, p_, v);
        if (r.ec == std::errc() && r.ptr == p_) {
          out = v;
          return true;
        }
      }
    }
    double d = 0;
    auto r = parse_double(start, p_, d);
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) return false;
    out = d;
    return true;
  }

  const char* p_;
  const char* end_;
  std::vector<json> items_;
  std::vector<std::pair<std::string, json>> members_;
};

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
  {
    json fast;
    if (FastReader(text).read(fast)) return fast;
  }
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
