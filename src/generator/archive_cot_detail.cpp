// The COT trader groups (table cot_detail): one row per market, report, group and week, upserted
// by (market_key, report, grp, date). The columns are those of sources/cot_detail.hpp's rows.
#include <sqlite3.h>

#include "generator/archive_rows.hpp"

namespace orvanta::generator::archive {

using detail::column_value;
using detail::count_rows;

namespace {
const char* const kCotDetailColumns[] = {
    "report", "grp", "date", "oi", "oi_change", "traders_total", "long", "short", "spread",
    "change_long", "change_short", "change_spread", "pct_long", "pct_short", "pct_spread",
    "traders_long", "traders_short", "traders_spread"};
constexpr int kCotDetailKeyColumns = 3;  // report, grp, date (with market_key)
}  // namespace

int write_cot_detail(Connection& c, std::string_view market_key, const json& rows) {
  if (!rows.is_array() || rows.empty()) return 0;
  std::string cols = "market_key", marks = "?", sets;
  int i = 0;
  for (const char* col : kCotDetailColumns) {
    cols += std::string(", \"") + col + "\"";
    marks += ", ?";
    if (i++ < kCotDetailKeyColumns) continue;
    sets += std::string(sets.empty() ? "" : ", ") + "\"" + col + "\" = excluded.\"" + col + "\"";
  }
  Statement st(c.handle(), "INSERT INTO cot_detail (" + cols + ") VALUES (" + marks +
                               ") ON CONFLICT(market_key, report, grp, date) DO UPDATE SET " + sets);
  int written = 0;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    st.reset();
    st.bind_text(1, market_key);
    int at = 2;
    for (const char* col : kCotDetailColumns) {
      // A missing column stays unbound (NULL); a present one is bound from the row itself,
      // which outlives the step.
      if (auto it = row.find(col); it != row.end()) st.bind_json(at, *it);
      ++at;
    }
    st.step();
    ++written;
  }
  return written;
}

json read_cot_detail(Connection& c, std::string_view market_key) {
  std::string cols;
  for (const char* col : kCotDetailColumns) cols += std::string(cols.empty() ? "" : ", ") + "\"" + col + "\"";
  Statement st(c.handle(), "SELECT " + cols + " FROM cot_detail WHERE market_key = ? ORDER BY report, grp, date");
  st.bind_text(1, market_key);
  json out = json::array();
  while (st.step()) {
    json row = json::object();
    int i = 0;
    for (const char* col : kCotDetailColumns) {
      json v = column_value(st.get(), i++);
      // Figures are stored as REAL; whole numbers come back as integers.
      if (v.is_number_float() && i > kCotDetailKeyColumns) {
        double d = v.get<double>();
        if (std::string_view(col).rfind("pct_", 0) != 0 && d == static_cast<double>(static_cast<int64_t>(d)))
          v = static_cast<int64_t>(d);
      }
      row[col] = std::move(v);
    }
    out.push_back(std::move(row));
  }
  return out;
}

int64_t count_cot_detail(Connection& c) { return count_rows(c, "cot_detail"); }

}  // namespace orvanta::generator::archive
