/*
 * Answers requests for one market's JSON, whole or in parts, plain or gzipped, out of larger
 * category files. config.js maps the market key to a slug, the slug names the category file, and a
 * light scanner records where each member lies in it, so later requests read just their own bytes.
 * The config index, the spans and finished bodies are cached under one mutex, with file stamps
 * that reveal a changed file at the next request. Reading, scanning and compressing happen outside
 * the lock, so two requests may do the same work and the later result stays.
 */
#include "app/market_payload.hpp"


#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <zlib.h>

#include "core/json.hpp"
#include "core/payload.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"

namespace fs = std::filesystem;

namespace orvanta::app {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_ws(std::string_view t, std::size_t& i) {
  while (i < t.size() && is_ws(t[i])) ++i;
}

// i at the opening quote; on success i is just past the closing quote.
bool skip_string(std::string_view t, std::size_t& i) {
  ++i;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      ++i;
      return true;
    }
    if (c == '\\') {
      i += 2;
      continue;
    }
    // JSON does not allow raw control characters inside a string.
    if (static_cast<unsigned char>(c) < 0x20) return false;
    ++i;
  }
  return false;
}

// i at the first character of a value; on success i is just past it.
bool skip_value(std::string_view t, std::size_t& i) {
  if (i >= t.size()) return false;
  const char first = t[i];
  if (first == '"') return skip_string(t, i);
  if (first != '{' && first != '[') {
    // Numbers, true, false and null run up to the next delimiter; their spelling is not checked.
    // An empty run, as in {"a":,}, is refused.
    const std::size_t start = i;
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && !is_ws(t[i])) ++i;
    return i > start;
  }
  // The closers still owed, innermost last. A string instead of recursion means deep nesting costs
  // one byte a level and no call stack. Commas and colons inside the value are not checked.
  std::string closers;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      // Strings are skipped whole so that brackets inside them do not count.
      if (!skip_string(t, i)) return false;
      continue;
    }
    if (c == '{') {
      closers.push_back('}');
    } else if (c == '[') {
      closers.push_back(']');
    } else if (c == '}' || c == ']') {
      // In {"a":[1} the stack holds "}]" when the final brace arrives; the top is "]", so the
      // value is refused.
      if (closers.empty() || closers.back() != c) return false;
      closers.pop_back();
      if (closers.empty()) {
        ++i;
        return true;
      }
    }
    ++i;
  }
  return false;
}

// Reads `length` bytes at `offset`; false on a short read or an error.
bool read_at(const platform::File& f, std::size_t offset, std::size_t length, std::string& out) {
  out.resize(length);
  return platform::read_exact_at(f, offset, out.data(), length);
}

bool is_valid_slug(std::string_view s) {
  // The text becomes part of a file name or goes unescaped into JSON, so dots, slashes and quotes
  // are kept out by admitting just lower-case letters, digits and "_".
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '_'))
      return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- scanning

std::optional<std::vector<MemberSpan>> top_level_members(std::string_view t) {
  // Offsets count from the start of t and cover the value alone. {"a": 1, "b": [2]} gives a at
  // offset 6 with length 1 and b at offset 14 with length 3. Values are located, not parsed, which
  // keeps the scan cheap on large files.
  std::vector<MemberSpan> out;
  std::size_t i = 0;
  skip_ws(t, i);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  ++i;
  skip_ws(t, i);
  if (i < t.size() && t[i] == '}') {
    ++i;
  } else {
    while (true) {
      skip_ws(t, i);
      if (i >= t.size() || t[i] != '"') return std::nullopt;
      const std::size_t name_start = i;
      if (!skip_string(t, i)) return std::nullopt;
      std::string_view raw_name = t.substr(name_start, i - name_start);
      std::string name;
      // A name without a backslash is copied as it stands; just the escaped ones go through the
      // JSON parser.
      if (raw_name.find('\\') == std::string_view::npos) {
        name.assign(raw_name.substr(1, raw_name.size() - 2));
      } else {
        auto decoded = core::parse_json(raw_name);
        if (!decoded || !decoded->is_string()) return std::nullopt;
        name = decoded->get<std::string>();
      }
      skip_ws(t, i);
      if (i >= t.size() || t[i] != ':') return std::nullopt;
      ++i;
      skip_ws(t, i);
      const std::size_t value_start = i;
      if (!skip_value(t, i)) return std::nullopt;
      out.push_back({std::move(name), value_start, i - value_start});
      skip_ws(t, i);
      // After a comma the loop insists on another name, so a trailing comma as in {"a": 1,} is
      // refused.
      if (i < t.size() && t[i] == ',') {
        ++i;
        continue;
      }
      if (i < t.size() && t[i] == '}') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip_ws(t, i);
  // Anything but white space after the closing brace makes the whole text invalid.
  if (i != t.size()) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- parts

std::optional<MarketPart> parse_market_part(std::optional<std::string_view> value) {
  // No value at all means the whole market, while an empty or unknown value gives nullopt.
  if (!value) return MarketPart::Whole;
  if (*value == "chart") return MarketPart::Chart;
  if (*value == "panels") return MarketPart::Panels;
  if (*value == "head") return MarketPart::Head;
  return std::nullopt;
}

// Returns the last n elements as a new array, with each element's text copied unchanged: [1, 2, 3]
// with n = 2 gives [2, 3].
std::optional<std::string> last_array_elements(std::string_view t, std::size_t n) {
  std::size_t i = 0;
  skip_ws(t, i);
  if (i >= t.size() || t[i] != '[') return std::nullopt;
  ++i;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // offset, length of every element
  skip_ws(t, i);
  if (i < t.size() && t[i] == ']') {
    ++i;
  } else {
    while (true) {
      skip_ws(t, i);
      const std::size_t start = i;
      if (!skip_value(t, i)) return std::nullopt;
      spans.emplace_back(start, i - start);
      skip_ws(t, i);
      if (i < t.size() && t[i] == ',') {
        ++i;
        continue;
      }
      if (i < t.size() && t[i] == ']') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip_ws(t, i);
  if (i != t.size()) return std::nullopt;
  std::string out = "[";
  // The comparison guards the unsigned subtraction. Three elements and n = 2 start at index 1;
  // three elements and n = 5 start at 0 and keep them all.
  for (std::size_t k = spans.size() > n ? spans.size() - n : 0; k < spans.size(); ++k) {
    if (out.size() > 1) out += ", ";
    out += t.substr(spans[k].first, spans[k].second);
  }
  out += "]";
  return out;
}

std::optional<std::string> market_part_text(std::string_view payload, MarketPart part) {
  if (part == MarketPart::Whole) return std::string(payload);
  // Chart and panels split the members between them: the three heavy ones go to panels and the
  // others to the chart. An object under continuous_contract appears in both, itself split, with
  // its seasonal member in panels and the rest in the chart.
  auto members = top_level_members(payload);
  if (!members) return std::nullopt;
  auto heavy = [](std::string_view name) {
    return name == core::DAILY_OI_KEY || name == core::CALENDAR_SPREAD_KEY || name == core::COT_KEY;
  };
  const bool head = part == MarketPart::Head;
  // The head is the chart part with two of its arrays shortened, so it follows the chart's choices
  // throughout.
  const bool chart = part == MarketPart::Chart || head;
  std::string out = "{";
  auto add = [&out](std::string_view name, std::string_view value) {
    if (out.size() > 1) out += ", ";
    core::append_json_string(out, name);
    out += ": ";
    out += value;
  };
  for (const auto& m : *members) {
    std::string_view value = payload.substr(m.offset, m.length);
    if (m.name == "continuous_contract" && value.starts_with("{")) {
      auto inner = top_level_members(value);
      if (!inner) return std::nullopt;
      std::string cc = "{";
      for (const auto& f : *inner) {
        // True for the seasonal member when building the chart and for all the others when
        // building panels, so each inner member lands in one of the two.
        if ((f.name == core::SEASONAL_KEY) == chart) continue;
        if (cc.size() > 1) cc += ", ";
        core::append_json_string(cc, f.name);
        cc += ": ";
        const std::string_view member = value.substr(f.offset, f.length);
        // Just arrays are cut, to their last HEAD_ROWS elements; a null or other value under these
        // names is copied as it is.
        if (head && (f.name == core::HISTORY_KEY || f.name == core::TOTAL_VOLUME_KEY) && member.starts_with("[")) {
          auto kept = last_array_elements(member, HEAD_ROWS);
          if (!kept) return std::nullopt;
          cc += *kept;
        } else {
          cc += member;
        }
      }
      cc += "}";
      add(m.name, cc);
    } else if (heavy(m.name) != chart) {
      // A continuous_contract that is not an object also comes here; not being heavy, it goes to
      // the chart alone.
      add(m.name, value);
    }
  }
  out += "}";
  return out;
}

// ---------------------------------------------------------------- gzip

bool accepts_gzip(std::string_view header) {
  // An explicit refusal has to be remembered because "*" covers just the codings not named:
  // "gzip;q=0, *" gives false, while "br, *;q=0.5" gives true.
  bool gzip = false, star = false, gzip_refused = false;
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    const auto semi = item.find(';');
    std::string name(core::strip(item.substr(0, semi)));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    double q = 1.0;
    if (semi != std::string_view::npos) {
      std::string_view params = item.substr(semi + 1);
      while (!params.empty()) {
        const auto next = params.find(';');
        std::string_view param = core::strip(params.substr(0, next));
        params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
          std::string value(core::strip(param.substr(2)));
          char* end = nullptr;
          const double v = std::strtod(value.c_str(), &end);
          // A weight that is not fully a number counts as 0, so "gzip;q=high" is a refusal and not
          // the default 1.
          q = (end && *end == '\0' && !value.empty()) ? v : 0.0;
        }
      }
    }
    if (name == "gzip" || name == "x-gzip") {
      if (q > 0) gzip = true;
      else gzip_refused = true;
    } else if (name == "*" && q > 0) {
      star = true;
    }
  }
  return gzip || (star && !gzip_refused);
}

std::string gzip_compress(std::string_view data, int level) {
  z_stream zs{};
  // 15 window bits + 16: a gzip header and trailer instead of the zlib ones.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("zlib: deflateInit2 failed");
  // deflateBound gives room for the worst case, so a single deflate call with Z_FINISH can
  // complete the stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t produced = zs.total_out;
  // Released before the result is checked, so the throw below does not leak zlib's state.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("zlib: deflate did not finish");
  out.resize(produced);
  return out;
}

std::optional<std::string> gzip_decompress(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[64 * 1024];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is what inflate left unused, so this appends exactly the bytes produced, also in
    // the round that ends the stream or fails.
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
  }
  inflateEnd(&zs);
  // Output counts just when zlib reached the end of the stream and its checksum matched. Truncated
  // input runs out with Z_BUF_ERROR and gives nullopt, though part of it was unpacked.
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- store

bool is_valid_market_key(std::string_view key) { return is_valid_slug(key); }

MarketPayloadStore::MarketPayloadStore(fs::path data_folder) : folder_(std::move(data_folder)) {}

std::size_t MarketPayloadStore::cached_bytes() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // Counts the finished bodies, including the uncompressed heads kept in the same map, but not the
  // config and category indexes.
  for (const auto& [k, c] : gzip_) n += c.body ? c.body->size() : 0;
  return n;
}

namespace {

MarketAnswer failure(int status, std::string error) {
  MarketAnswer a;
  a.status = status;
  a.error = std::move(error);
  return a;
}

// Device and identity are part of the stamp so that a file replaced by rename is noticed even if
// size and time agree. A time of 2 s and 5 ns becomes 2,000,000,005.
MarketPayloadStore::Stamp stamp_of(const platform::FileInfo& st) {
  MarketPayloadStore::Stamp s;
  s.dev = st.device;
  s.ino = st.identity;
  s.size = st.size;
  s.mtime_ns = st.mtime * 1'000'000'000 + st.mtime_nsec;
  return s;
}

}  // namespace

std::variant<std::shared_ptr<const MarketPayloadStore::ConfigIndex>, MarketAnswer> MarketPayloadStore::load_config()
    const {
  platform::OsError err;
  const platform::File f = platform::open_for_reading(folder_ / "config.js", &err);
  if (!f.valid()) {
    if (err.not_found()) return failure(404, "no data yet: ff_data/config.js is missing");
    return failure(500, fmt::format("ff_data/config.js cannot be read: {}", err.text));
  }
  // The details come from the open handle, not the path, so stamp and text belong to the same file
  // even if config.js is replaced meanwhile.
  platform::FileInfo st;
  if (!platform::file_info(f, st) || !st.regular) return failure(500, "ff_data/config.js cannot be read");
  const Stamp stamp = stamp_of(st);
  {
    std::lock_guard lock(mu_);
    if (config_ && config_->stamp == stamp) return std::shared_ptr<const ConfigIndex>(config_);
  }
  // An incomplete config.js still yields an index, with complete left unset. It is cached too, so
  // the file is not read again until its stamp changes.
  auto fresh = std::make_shared<ConfigIndex>();
  fresh->stamp = stamp;
  std::string text;
  if (!read_at(f, 0, static_cast<std::size_t>(st.size), text)) return failure(500, "ff_data/config.js cannot be read");
  std::string_view t = core::strip(text);
  constexpr std::string_view prefix = "window.__CONFIG__";
  if (t.starts_with(prefix) && t.ends_with(";")) {
    // For window.__CONFIG__ = {"firstKey": "es"}; this drops the name and the semicolon, then the
    // "=", and leaves the object for the JSON parser.
    t.remove_prefix(prefix.size());
    t.remove_suffix(1);
    t = core::strip(t);
    if (t.starts_with("=")) t.remove_prefix(1);
    if (auto cfg = core::parse_json(core::strip(t)); cfg && cfg->is_object()) {
      fresh->complete = true;
      if (auto v = core::get_string(*cfg, "dataVersion")) fresh->data_version = *v;
      // An unusable first key is dropped here, so opening() can use first_key without checking its
      // characters again.
      if (auto v = core::get_string(*cfg, "firstKey"); v && is_valid_market_key(*v)) fresh->first_key = *v;
      if (auto it = cfg->find("index"); it != cfg->end() && it->is_object()) {
        for (const auto& [k, entry] : it->items()) {
          if (!entry.is_object()) continue;
          if (auto slug = core::get_string(entry, "slug")) fresh->slug_of.emplace(k, *slug);
        }
      }
    }
  }
  std::lock_guard lock(mu_);
  // Replaces the pointer and not the index behind it, so a request still working with the old
  // index keeps it alive and unchanged.
  config_ = fresh;
  return std::shared_ptr<const ConfigIndex>(fresh);
}

std::optional<MarketPayloadStore::Opening> MarketPayloadStore::opening(std::string_view wanted) const {
  auto loaded = load_config();
  const auto* config = std::get_if<std::shared_ptr<const ConfigIndex>>(&loaded);
  if (!config || !(*config)->complete) return std::nullopt;
  Opening out;
  out.first_key = (*config)->first_key;
  // A wanted key that is malformed or not in the index falls back to the first key; when that is
  // empty too, there is no opening.
  const bool listed = is_valid_market_key(wanted) && (*config)->slug_of.count(wanted) > 0;
  const std::string key = listed ? std::string(wanted) : out.first_key;
  if (key.empty()) return std::nullopt;
  // Uses the index already loaded, so the key choice and the data version come from the same
  // config.js even if the file changes meanwhile.
  MarketAnswer head = answer_from(**config, key, false, MarketPart::Head);
  if (head.status != 200 || !head.body) return std::nullopt;
  out.key = key;
  out.head = std::move(head.body);
  return out;
}

MarketAnswer MarketPayloadStore::answer(std::string_view key, bool gzip, MarketPart part) const {
  // Checked before a file is opened, and required by answer_from(), which writes the key into JSON
  // unescaped.
  if (!is_valid_market_key(key)) return failure(404, fmt::format("unknown market: {}", key));
  // The index of config.js: market key -> category slug, and the data version.
  auto loaded = load_config();
  if (auto* failed = std::get_if<MarketAnswer>(&loaded)) return *failed;
  return answer_from(*std::get<std::shared_ptr<const ConfigIndex>>(loaded), key, gzip, part);
}

MarketAnswer MarketPayloadStore::answer_from(const ConfigIndex& config_index, std::string_view key, bool gzip,
                                             MarketPart part) const {
  const auto fail = failure;
  auto read_whole = [](const platform::File& f, std::size_t size, std::string& out) { return read_at(f, 0, size, out); };
  const ConfigIndex* const config = &config_index;
  if (!config->complete) return fail(404, "no data yet: ff_data/config.js is not complete");
  const auto slug_it = config->slug_of.find(key);
  if (slug_it == config->slug_of.end()) return fail(404, fmt::format("unknown market: {}", key));
  const std::string& slug = slug_it->second;
  // The slug is text from config.js and is about to become part of a file name, so it has to pass
  // the same character check as a key.
  if (!is_valid_slug(slug)) return fail(404, fmt::format("unknown market: {}", key));
  const std::string file_name = "data_" + slug + ".json";

  // The category file: its member spans, cached by its stamp.
  platform::OsError err;
  // The stamp, the scan and the read of the market all use this one handle, so the offsets fit the
  // bytes even if the path is replaced by a new file during the request.
  const platform::File f = platform::open_for_reading(folder_ / file_name, &err);
  if (!f.valid()) {
    if (err.not_found()) return fail(404, fmt::format("data file missing: ff_data/{}", file_name));
    return fail(500, fmt::format("ff_data/{} cannot be read: {}", file_name, err.text));
  }
  platform::FileInfo st;
  if (!platform::file_info(f, st) || !st.regular)
    return fail(500, fmt::format("ff_data/{} cannot be read", file_name));
  const Stamp stamp = stamp_of(st);

  // Indexed by the numeric value of MarketPart, so its order must follow the enum.
  const char* const kPartSuffix[] = {"", "#chart", "#panels", "#head"};
  // The gzip bodies are kept, and the identity body of the head (what the page is sent with).
  const bool kept = gzip || part == MarketPart::Head;
  // For key "es" the plain head is stored as "es#head=identity" and the gzipped whole market as
  // "es". "#" and "=" cannot occur in a valid key, so entries of different markets do not collide.
  const std::string cache_key = std::string(key) + kPartSuffix[static_cast<int>(part)] + (gzip ? "" : "=identity");
  if (kept) {
    std::lock_guard lock(mu_);
    // The data version is compared as well because it is written into the body: config.js can
    // change while the category file stays the same.
    if (auto it = gzip_.find(cache_key); it != gzip_.end() && it->second.stamp == stamp &&
                                   it->second.data_version == config->data_version) {
      MarketAnswer a;
      a.body = it->second.body;
      a.gzipped = gzip;
      return a;
    }
  }

  std::shared_ptr<const CategoryIndex> index;
  {
    std::lock_guard lock(mu_);
    if (auto it = categories_.find(slug); it != categories_.end() && it->second->stamp == stamp) index = it->second;
  }
  // The full file is read once for a given stamp to find the spans. Later requests for any market
  // of the category reuse them and read just that market's bytes.
  if (!index) {
    std::string text;
    if (!read_whole(f, static_cast<std::size_t>(st.size), text))
      return fail(500, fmt::format("ff_data/{} cannot be read", file_name));
    auto members = top_level_members(text);
    if (!members) return fail(500, fmt::format("ff_data/{} is not a JSON object", file_name));
    auto fresh = std::make_shared<CategoryIndex>();
    fresh->stamp = stamp;
    for (const auto& m : *members) fresh->spans.emplace(m.name, std::make_pair(m.offset, m.length));
    index = fresh;
    std::lock_guard lock(mu_);
    // Replaces the index of an older stamp; requests still holding that one keep it through their
    // shared pointer.
    categories_[slug] = fresh;
  }
  const auto span = index->spans.find(std::string(key));
  if (span == index->spans.end()) return fail(404, fmt::format("unknown market: {} (not in ff_data/{})", key, file_name));

  std::string market;
  if (!read_at(f, span->second.first, span->second.second, market))
    return fail(500, fmt::format("ff_data/{} cannot be read", file_name));
  if (part != MarketPart::Whole) {
    auto text = market_part_text(market, part);
    if (!text) return fail(500, fmt::format("ff_data/{}: {} is not a JSON object", file_name, key));
    market = std::move(*text);
  }
  std::string body;
  // The fixed text around the three values takes 42 bytes, including the quotes of the version, so
  // 48 spares a reallocation unless the version needs escapes.
  body.reserve(market.size() + config->data_version.size() + key.size() + 48);
  body += "{\"key\": \"";
  body += key;  // validated: letters, digits and "_" only
  body += "\", \"dataVersion\": ";
  core::append_json_string(body, config->data_version);
  body += ", \"market\": ";
  body += market;
  body += "}";

  MarketAnswer a;
  if (!gzip) {
    a.body = std::make_shared<const std::string>(std::move(body));
    if (kept) {
      std::lock_guard lock(mu_);
      // Of the plain bodies just the head is kept; the other parts are built anew for each
      // uncompressed request.
      gzip_[cache_key] = Cached{stamp, config->data_version, a.body};
    }
    return a;
  }
  // Compressed before the lock is taken, so a slow compression does not hold up other requests.
  auto packed = std::make_shared<const std::string>(gzip_compress(body));
  {
    std::lock_guard lock(mu_);
    // Overwrites the entry of an older stamp or version, so the map holds at most one body for a
    // given key, part and encoding.
    gzip_[cache_key] = Cached{stamp, config->data_version, packed};
  }
  a.body = std::move(packed);
  a.gzipped = true;
  return a;
}

}  // namespace orvanta::app
