// The price-series family of the archive: daily price bars, total volume, open interest, COT,
// the calendar spread snapshot and the market metadata; their writers, readers and purges, the
// merge-safety test and the refresh's archive step, which merges a whole refresh in one
// transaction.
#include <sqlite3.h>

#include <algorithm>
#include <map>

#include "core/payload.hpp"
#include "generator/archive_rows.hpp"

namespace orvanta::generator::archive {
namespace fs = std::filesystem;
using namespace detail;

namespace {

const Table kOhlcv{"ohlcv_bars",
                   {{"date", T}, {"open", R}, {"high", R}, {"low", R}, {"close", R}, {"volume", R}, {"source", T}}};
const Table kTotalVolume{"total_volume",
                         {{"date", T}, {"volume", R}, {"source", T}, {"method", T}, {"contract_count", I}}};
const Table kOpenInterest{"open_interest", {{"date", T}, {"oi", R}, {"source", T}, {"method", T}}};
const Table kCot{"cot",
                 {{"date", T}, {"oi", R}, {"cot_net", R}, {"cot_long", R}, {"cot_short", R}, {"cot_label", T},
                  {"cot_report", T}, {"market", T}, {"comm_net", R}, {"comm_long", R}, {"comm_short", R}}};
const Table kSpread{"calendar_spread",
                    {{"date", T}, {"spread", R}, {"front_contract", T}, {"next_contract", T}, {"front_close", R},
                     {"next_close", R}, {"source", T}}};
const Table kMeta{"market_meta",
                  {{"display_name", T}, {"category", T}, {"currency", T}, {"unit", T}, {"tick_decimals", I},
                   {"cftc_code", T}, {"last_refresh", T}, {"quality_json", T}},
                  false};

// The archive step's write of one date-keyed series: years of fresh rows that the archive
// recorded as stored (see above) are passed over; the rows of the other years are matched by date
// against one ordered read of the market's stored rows over their dates, and only the rows that
// are new or differ in some column are upserted. Every later refresh re-sends years of unchanged
// rows; finding them this way costs far less than one upsert each.
class SeriesWriter {
 public:
  SeriesWriter(Connection& c, const Table& t)
      : c_(c), t_(t), upsert_(c, t), stored_(c.handle(), select(t)), digests_(c, t.name) {}

  // Writes the dated rows `fresh` of `series` (see dated_rows; reordered here); `any_stored`:
  // whether the market has stored rows.
  template <class Series>
  void write(std::string_view key, Series& series, std::vector<Fresh>& fresh, bool any_stored) {
    if (fresh.empty()) return;
    // By date; of rows sharing a date the last one wins, as its upsert would.
    auto by_date = [](const Fresh& a, const Fresh& b) { return a.date < b.date; };
    if (!std::is_sorted(fresh.begin(), fresh.end(), by_date)) std::stable_sort(fresh.begin(), fresh.end(), by_date);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      if (kept && fresh[kept - 1].date == fresh[i].date) fresh[kept - 1] = fresh[i];
      else fresh[kept++] = fresh[i];
    }
    fresh.resize(kept);
    digest_years(series, fresh);
    if (!any_stored) {
      drop_digests(c_, t_.name, key);  // nothing stored: no record can hold
    } else {
      digests_.mark_recorded(key, years_);
      // Years without a matching record are compared with the stored rows, each run of such
      // years in one ordered read.
      for (std::size_t y = 0; y < years_.size();) {
        if (years_[y].recorded) {
          for (std::size_t i = years_[y].begin; i < years_[y].end; ++i) fresh[i].stored = true;
          ++y;
          continue;
        }
        std::size_t z = y;
        while (z < years_.size() && !years_[z].recorded) ++z;
        mark_stored(key, series, fresh, years_[y].begin, years_[z - 1].end);
        y = z;
      }
    }
    for (const Fresh& f : fresh)
      if (!f.stored) write_row(key, series, f.row);
    for (const FreshYear& y : years_)
      if (!y.recorded) digests_.record(key, y);
  }

 private:
  static std::string select(const Table& t) {
    std::string cols;
    for (const Column& col : t.columns) cols += (cols.empty() ? "" : ", ") + std::string(col.name);
    return "SELECT " + cols + " FROM " + t.name + " WHERE market_key = ? AND date >= ? AND date <= ? ORDER BY date";
  }

  template <class Series>
  void write_row(std::string_view key, Series& series, std::size_t row) {
    series.read(row, cells_);
    upsert_.write_cells(key, cells_);
  }

  // The fresh rows (sorted, one per date) grouped by year with each year's digest.
  template <class Series>
  void digest_years(Series& series, const std::vector<Fresh>& fresh) {
    years_.clear();
    for (std::size_t i = 0; i < fresh.size();) {
      FreshYear y;
      y.year = fresh[i].date.substr(0, 4);
      y.begin = i;
      RowDigest digest;
      for (; i < fresh.size() && fresh[i].date.substr(0, 4) == y.year; ++i) {
        series.read(fresh[i].row, cells_);
        digest.add(cells_);
      }
      y.end = i;
      y.digest = digest.value();
      years_.push_back(y);
    }
  }

  // Marks the rows of fresh[begin, end) that the archive holds exactly, from one ordered read of
  // the stored rows over their dates.
  template <class Series>
  void mark_stored(std::string_view key, Series& series, std::vector<Fresh>& fresh, std::size_t begin,
                   std::size_t end) {
    stored_.reset();
    stored_.bind_text_ref(1, key);
    stored_.bind_text_ref(2, fresh[begin].date);
    stored_.bind_text_ref(3, fresh[end - 1].date);
    sqlite3_stmt* st = stored_.get();
    const std::size_t n = t_.columns.size();
    std::size_t i = begin;
    while (i < end && stored_.step()) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      const std::string_view date(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
      while (i < end && fresh[i].date < date) ++i;
      if (i == end || fresh[i].date != date) continue;
      series.read(fresh[i].row, cells_);
      bool same = true;
      for (std::size_t c = 1; same && c < n; ++c)  // column 0 is the date itself
        same = stored_as(st, static_cast<int>(c), t_.columns[c].affinity, cells_[c]);
      fresh[i].stored = same;
    }
    stored_.reset();  // the read is finished before any write to the table
  }

  Connection& c_;
  const Table& t_;
  Upsert upsert_;
  Statement stored_;
  YearDigests digests_;
  std::vector<Cell> cells_;
  std::vector<FreshYear> years_;
};

int upsert(Connection& c, const Table& t, std::string_view key, const json& rows) {
  if (!rows.is_array() || rows.empty()) return 0;
  drop_digests(c, t.name, key);  // rows written past the archive step's records
  return Upsert(c, t).write(key, rows);
}

json read_rows(Connection& c, const Table& t, std::string_view key, const FirstDate& first) {
  std::string cols;
  for (const Column& col : t.columns) cols += (cols.empty() ? "" : ", ") + std::string(col.name);
  std::string sql = "SELECT " + cols + " FROM " + t.name + " WHERE market_key = ?";
  if (first) sql += " AND date >= ?";
  sql += " ORDER BY date";
  Statement st(c.handle(), sql);
  st.bind_text(1, key);
  if (first) st.bind_text(2, *first);
  json out = json::array();
  while (st.step()) {
    json row = json::object();
    for (size_t i = 0; i < t.columns.size(); ++i)
      row[std::string(t.columns[i].name)] = column_value(st.get(), static_cast<int>(i));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

int write_ohlcv(Connection& c, std::string_view k, const json& r) { return upsert(c, kOhlcv, k, r); }
int write_total_volume(Connection& c, std::string_view k, const json& r) { return upsert(c, kTotalVolume, k, r); }
int write_open_interest(Connection& c, std::string_view k, const json& r) { return upsert(c, kOpenInterest, k, r); }
int write_cot(Connection& c, std::string_view k, const json& r) { return upsert(c, kCot, k, r); }
int write_calendar_spread(Connection& c, std::string_view k, const json& r) { return upsert(c, kSpread, k, r); }
int write_market_meta(Connection& c, std::string_view k, const json& meta) {
  upsert(c, kMeta, k, json::array({meta}));
  return 1;
}

// Runs a purge of `series`; rows it deleted may lie in years the archive step recorded.
void purge(Connection& c, const char* series, const char* sql) {
  c.exec(sql);
  if (sqlite3_changes(c.handle()) > 0) drop_digests(c, series);
}

void purge_non_cftc_open_interest(Connection& c) {
  purge(c, "open_interest", "DELETE FROM open_interest WHERE source IS NULL OR source != 'cftc_cot'");
}
void purge_estimated_volume_gap_fill(Connection& c) {
  purge(c, "total_volume",
        "DELETE FROM total_volume WHERE source = 'yfinance_volume_gap_fill' OR "
        "method = 'estimated_bridge_for_missing_yfinance_contract_volume'");
}
void purge_suspect_volume_markers(Connection& c) {
  purge(c, "total_volume",
        "DELETE FROM total_volume WHERE source = 'yfinance_volume_suspect_low' OR "
        "method = 'suspect_missing_active_contract_volume'");
}
void purge_calendar_spread(Connection& c) { c.exec("DELETE FROM calendar_spread"); }

json read_ohlcv(Connection& c, std::string_view k, const FirstDate& f) { return read_rows(c, kOhlcv, k, f); }
json read_total_volume(Connection& c, std::string_view k, const FirstDate& f) { return read_rows(c, kTotalVolume, k, f); }
json read_open_interest(Connection& c, std::string_view k, const FirstDate& f) { return read_rows(c, kOpenInterest, k, f); }
json read_cot(Connection& c, std::string_view k, const FirstDate& f) { return read_rows(c, kCot, k, f); }
json read_calendar_spread(Connection& c, std::string_view k, const FirstDate& f) { return read_rows(c, kSpread, k, f); }

std::optional<json> read_market_meta(Connection& c, std::string_view key) {
  Statement st(c.handle(), "SELECT market_key, display_name, category, currency, unit, tick_decimals, "
                           "cftc_code, last_refresh, quality_json FROM market_meta WHERE market_key = ?");
  st.bind_text(1, key);
  if (!st.step()) return std::nullopt;
  json row = json::object();
  row["market_key"] = column_value(st.get(), 0);
  for (size_t i = 0; i < kMeta.columns.size(); ++i)
    row[std::string(kMeta.columns[i].name)] = column_value(st.get(), static_cast<int>(i + 1));
  return row;
}

std::optional<std::string> latest_date(Connection& c, std::string_view table, std::string_view key) {
  static const char* allowed[] = {"ohlcv_bars", "total_volume", "open_interest", "cot", "calendar_spread"};
  const char* name = nullptr;
  for (const char* a : allowed)
    if (table == a) name = a;
  if (!name) return std::nullopt;
  Statement st(c.handle(), std::string("SELECT MAX(date) FROM ") + name + " WHERE market_key = ?");
  st.bind_text(1, key);
  if (!st.step() || sqlite3_column_type(st.get(), 0) == SQLITE_NULL) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)));
}

std::vector<std::string> all_market_keys(Connection& c) {
  Statement st(c.handle(), "SELECT market_key FROM market_meta ORDER BY market_key");
  std::vector<std::string> out;
  while (st.step()) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0)));
  return out;
}

StoreStats store_stats(Connection& c) {
  return StoreStats{count_rows(c, "ohlcv_bars"), count_rows(c, "total_volume"),
                    count_rows(c, "open_interest"), count_rows(c, "cot"),
                    count_rows(c, "calendar_spread"), count_rows(c, "market_meta")};
}

namespace {

// What the safety test needs of the stored rows: whether there are any, their last date, and
// how many are dated on or after the first fresh date.
struct StoredSpan {
  bool any = false;
  std::string last;
  size_t in_span = 0;
};

bool merge_is_safe(const StoredSpan& stored, bool has_fresh, const FreshSpan& fresh,
                   double min_keep_ratio) {
  if (!stored.any) return has_fresh;
  if (!has_fresh || fresh.dated == 0) return false;
  if (fresh.last < stored.last) return false;
  return static_cast<double>(fresh.dated) >= min_keep_ratio * static_cast<double>(stored.in_span);
}

// The stored side of the safety test, answered by SQLite from the (market_key, date) key alone
// instead of reading stored rows back: the last date is one lookup and the count covers only the
// stored rows from the first fresh date on.
class StoredSpanQuery {
 public:
  StoredSpanQuery(Connection& c, const Table& t)
      : st_(c.handle(), std::string("SELECT (SELECT MAX(date) FROM ") + t.name + " WHERE market_key = ?1), " +
                            "(SELECT COUNT(*) FROM " + t.name + " WHERE market_key = ?1 AND date >= ?2)") {}

  StoredSpan operator()(std::string_view key, std::string_view fresh_first) {
    st_.reset();
    st_.bind_text_ref(1, key);
    st_.bind_text_ref(2, fresh_first);
    StoredSpan span;
    if (st_.step()) {
      span.any = sqlite3_column_type(st_.get(), 0) != SQLITE_NULL;
      if (const auto* last = sqlite3_column_text(st_.get(), 0)) span.last = reinterpret_cast<const char*>(last);
      span.in_span = static_cast<size_t>(sqlite3_column_int64(st_.get(), 1));
    }
    st_.reset();  // done with the read before the writes that follow
    return span;
  }

 private:
  Statement st_;
};

}  // namespace

// Rule 4 measure. The fresh series that reach the archive are capped (5200 bars, 1300 or 260
// rows) while the archive keeps every date it ever received, so counting the whole stored series
// would refuse every merge once the archive outgrows the cap. Instead the fresh rows are counted
// against the stored rows over the fresh series' own span (stored dates on or after the first
// fresh date; rule 3 already guarantees the fresh series reaches the stored end). A current,
// capped series that covers its span as fully as the archive does is merged; one that is
// materially sparser over that span (a gappy or truncated answer) is refused.
bool merge_is_safe(const json& stored, const json& fresh, double min_keep_ratio) {
  JsonSeries series(fresh, kOhlcv);  // only its dates are read
  std::vector<Fresh> dated;
  const FreshSpan f = dated_rows(series, dated);
  const bool has_fresh = f.dated > 0;
  StoredSpan s;
  if (stored.is_array()) {
    s.any = !stored.empty();
    for (const auto& r : stored) {
      const std::string_view d = row_date(r);
      if (d > s.last) s.last = d;
      if (!f.first.empty() && d >= f.first) ++s.in_span;
    }
  }
  return merge_is_safe(s, has_fresh, f, min_keep_ratio);
}

json merge_series(const json& stored, const json& fresh) {
  std::map<std::string, json> by_date;
  if (stored.is_array())
    for (const auto& r : stored)
      if (auto d = row_date(r); !d.empty()) by_date[std::string(d)] = r;
  if (fresh.is_array())
    for (const auto& r : fresh)
      if (auto d = row_date(r); !d.empty()) by_date[std::string(d)] = r;
  json out = json::array();
  for (auto& [d, r] : by_date) out.push_back(std::move(r));
  return out;
}

ArchiveResult archive_step(const fs::path& db_path, const std::vector<ArchiveMarket>& markets,
                           const std::function<void(Connection&)>& more) {
  ArchiveResult result;
  connect(db_path, [&](Connection& c) {
    purge_non_cftc_open_interest(c);
    purge_estimated_volume_gap_fill(c);
    purge_suspect_volume_markers(c);
    purge_calendar_spread(c);
    static const core::Rows kNoRows;
    // One prepared statement per table and query for the whole step.
    struct SeriesTable {
      SeriesWriter writer;
      StoredSpanQuery stored_span;
    };
    SeriesTable ohlcv{{c, kOhlcv}, {c, kOhlcv}}, total_volume{{c, kTotalVolume}, {c, kTotalVolume}},
        open_interest{{c, kOpenInterest}, {c, kOpenInterest}}, cot{{c, kCot}, {c, kCot}};
    Upsert spread(c, kSpread), meta(c, kMeta);
    std::vector<Fresh> fresh;
    std::vector<Cell> cells;
    for (const auto& m : markets) {
      auto merge = [&](SeriesTable& t, auto&& series) {
        // A row without a readable date (one carried forward from a damaged stored file, say)
        // is left out before the safety test: it cannot be keyed, and inserting it would fail
        // the whole transaction on every refresh.
        const FreshSpan span = dated_rows(series, fresh);
        result.dropped_undated += static_cast<int>(span.undated);
        const StoredSpan stored = t.stored_span(m.key, span.first);
        if (merge_is_safe(stored, span.dated > 0, span, 0.8)) {
          // Upserting the fresh rows over the stored ones leaves exactly merge_series(stored,
          // fresh) in the table without rewriting every unchanged stored row.
          t.writer.write(m.key, series, fresh, stored.any);
        } else if (stored.any || span.dated > 0) {
          ++result.kept_local;  // an empty series on both sides keeps nothing local
        }
      };
      const core::Payload* p = m.payload;
      constexpr auto as_written = TypedSeries::Numbers::AsWritten;
      merge(ohlcv, TypedSeries(p ? p->history_rows() : kNoRows, kOhlcv));
      merge(total_volume, TypedSeries(p ? p->total_volume_rows() : kNoRows, kTotalVolume));
      merge(open_interest, TypedSeries(p ? p->daily_oi_rows() : kNoRows, kOpenInterest, as_written));
      merge(cot, TypedSeries(p ? p->cot_rows() : kNoRows, kCot, as_written));
      TypedSeries spread_rows(p ? p->calendar_spread_rows() : kNoRows, kSpread, as_written);
      result.dropped_undated += static_cast<int>(dated_rows(spread_rows, fresh).undated);
      for (const Fresh& f : fresh) {
        spread_rows.read(f.row, cells);
        spread.write_cells(m.key, cells);
      }
      meta.write_row(m.key, m.meta);
    }
    if (more) more(c);
    result.stats = store_stats(c);
  });
  return result;
}

}  // namespace orvanta::generator::archive
