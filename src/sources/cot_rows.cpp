/*
 * Builds weekly position rows, tidies them into series and writes them out as JSON. to_int and
 * parse_cftc_date read raw values and return nothing when one cannot be read, and make_cot_row
 * derives the net position. finish_cot_result cuts each market's rows to a bounded series in date
 * order, and to_json gives that its output form. The order is a plain text sort, so it relies on
 * dates in the YYYY-MM-DD form that parse_cftc_date returns.
 */
#include "sources/cot_rows.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/console.hpp"
#include "core/dates.hpp"
#include "core/text.hpp"
#include "sources/csv.hpp"

namespace orvanta::sources {

// ---- Records ---------------------------------------------------------------------------------

json to_json(const CotRow& r) {
  json j = json::object();
  j["date"] = r.date;
  // Unknown open interest is written as null, so the key stays present and differs from a real
  // zero.
  j["oi"] = r.oi ? json(*r.oi) : json(nullptr);
  j["cot_net"] = r.cot_net;
  j["cot_long"] = r.cot_long;
  j["cot_short"] = r.cot_short;
  j["cot_label"] = r.cot_label;
  j["cot_report"] = r.cot_report;
  j["market"] = r.market;
  j["comm_net"] = r.cot_net;
  j["comm_long"] = r.cot_long;
  j["comm_short"] = r.cot_short;
  return j;
}

CotJsonMap to_json(const CotSeriesMap& map) {
  CotJsonMap out;
  for (const auto& [code, series] : map) {
    json rows = json::array();
    for (const auto& row : series) rows.push_back(to_json(row));
    out.emplace(code, std::move(rows));
  }
  return out;
}

namespace detail {

CotRow make_cot_row(std::string date, std::optional<long long> oi, long long lng, long long sht,
                    std::string_view label, std::string_view report, std::string market) {
  CotRow r;
  r.date = std::move(date);
  r.oi = oi;
  r.cot_long = lng;
  r.cot_short = sht;
  // Longs of 120 and shorts of 150 give -30, so a negative net means net short.
  r.cot_net = lng - sht;
  r.cot_label = label;
  r.cot_report = report;
  r.market = std::move(market);
  return r;
}

}  // namespace detail

CotSeriesMap finish_cot_result(const CotSeriesMap& map, std::string_view source_name) {
  CotSeriesMap out;
  for (const auto& [code, rows] : map) {
    std::map<std::string, CotRow> by_date;
    // A repeated date overwrites the earlier row, and the map's keys come out ascending, which for
    // ISO text is calendar order.
    for (const auto& row : rows) by_date.insert_or_assign(row.date, row);
    if (by_date.empty()) continue;
    CotSeries series;
    // Index of the first row to keep: 300 dates give 300 - 260 = 40, so rows 0 to 39 are skipped.
    // The size test comes first because the unsigned subtraction would wrap for a short series.
    auto start = by_date.size() > static_cast<size_t>(CFTC_MAX_ROWS_PER_CODE)
                     ? by_date.size() - CFTC_MAX_ROWS_PER_CODE
                     : 0;
    size_t i = 0;
    for (auto& [d, row] : by_date) {
      if (i++ >= start) series.push_back(std::move(row));
    }
    out.emplace(code, std::move(series));
  }
  // Nothing loaded is no success: the line says it without a tick.
  const std::string loaded = fmt::format("CFTC COT ({}): {} markets loaded", source_name, out.size());
  out.empty() ? core::gen_warn(loaded) : core::gen_ok(loaded);
  return out;
}

// ---- Parsing helpers -------------------------------------------------------------------------

std::optional<long long> to_int(std::string_view text) {
  std::string s;
  for (char c : core::strip(text)) {
    if (c != ',') s.push_back(c);
  }
  auto v = parse_decimal(s);
  if (!v) return std::nullopt;
  // Truncation is toward zero: "-1,234.9" gives -1234.
  double t = std::trunc(*v);
  // The bound sits just under the long long limit of about 9.22e18; converting a double beyond
  // that limit is undefined behaviour.
  if (t < -9.0e18 || t > 9.0e18) return std::nullopt;
  return static_cast<long long>(t);
}

std::optional<long long> to_int(const json& value) {
  if (value.is_string()) return to_int(std::string_view(value.get_ref<const std::string&>()));
  if (value.is_number_integer()) return core::json_whole_int(value);
  if (value.is_number_float()) {
    double v = value.get<double>();
    if (!std::isfinite(v) || std::abs(v) > 9.0e18) return std::nullopt;
    return static_cast<long long>(std::trunc(v));
  }
  return std::nullopt;
}

namespace {

std::optional<int> digits(std::string_view t) {
  if (t.empty() || t.size() > 4) return std::nullopt;
  int v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// "M/D/YYYY" with one- or two-digit month and day, as the legacy file's US-dated report column
// writes it. Core reads ISO dates only, so this form is read here and its ISO text is checked by
// core's reader (a real calendar day).
std::optional<std::string> us_date(std::string_view s) {
  // parse_cftc_date has already counted exactly two slashes, so both searches succeed.
  auto a = s.find('/');
  auto b = s.find('/', a + 1);
  auto m = digits(s.substr(0, a));
  auto d = digits(s.substr(a + 1, b - a - 1));
  auto y = s.substr(b + 1);
  if (!m || !d || y.size() != 4 || !digits(y)) return std::nullopt;
  // 3/7/2024 becomes 2024-03-07, while 2/30/2024 becomes 2024-02-30 and fails the calendar check
  // below.
  auto text = fmt::format("{}-{:02d}-{:02d}", y, *m, *d);
  if (!core::parse_iso_date(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> parse_cftc_date(std::string_view value) {
  std::string s;
  for (char c : core::strip(value)) {
    if (c != '"') s.push_back(c);
  }
  // Trimmed again, because removing the quotes can expose blanks that stood inside them.
  s = std::string(core::strip(s));
  if (auto t = s.find('T'); t != std::string::npos) s.resize(t);
  if (s.empty()) return std::nullopt;
  if (std::count(s.begin(), s.end(), '/') == 2) return us_date(s);
  // ISO: the date the text starts with, whatever time follows.
  if (auto day = core::coerce_iso_date(s)) return core::iso(*day);
  return std::nullopt;
}

}  // namespace orvanta::sources
