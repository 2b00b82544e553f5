#include "generator/archive.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>

#include "core/dates.hpp"
#include "core/payload.hpp"
#include "core/rows.hpp"
#include "platform/system.hpp"

namespace orvanta::generator::archive {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS ohlcv_bars (
  market_key TEXT NOT NULL, date TEXT NOT NULL, open REAL, high REAL, low REAL, close REAL,
  volume REAL, source TEXT, PRIMARY KEY (market_key, date));
CREATE TABLE IF NOT EXISTS total_volume (
  market_key TEXT NOT NULL, date TEXT NOT NULL, volume REAL, source TEXT, method TEXT,
  contract_count INTEGER, PRIMARY KEY (market_key, date));
CREATE TABLE IF NOT EXISTS open_interest (
  market_key TEXT NOT NULL, date TEXT NOT NULL, oi REAL, source TEXT, method TEXT,
  PRIMARY KEY (market_key, date));
CREATE TABLE IF NOT EXISTS cot (
  market_key TEXT NOT NULL, date TEXT NOT NULL, oi REAL, cot_net REAL, cot_long REAL,
  cot_short REAL, cot_label TEXT, cot_report TEXT, market TEXT, comm_net REAL, comm_long REAL,
  comm_short REAL, PRIMARY KEY (market_key, date));
CREATE TABLE IF NOT EXISTS calendar_spread (
  market_key TEXT NOT NULL, date TEXT NOT NULL, spread REAL, front_contract TEXT,
  next_contract TEXT, front_close REAL, next_close REAL, source TEXT,
  PRIMARY KEY (market_key, date));
CREATE TABLE IF NOT EXISTS cot_detail (
  market_key TEXT NOT NULL, report TEXT NOT NULL, grp TEXT NOT NULL, date TEXT NOT NULL,
  oi REAL, oi_change REAL, traders_total REAL, long REAL, short REAL, spread REAL,
  change_long REAL, change_short REAL, change_spread REAL, pct_long REAL, pct_short REAL,
  pct_spread REAL, traders_long REAL, traders_short REAL, traders_spread REAL,
  PRIMARY KEY (market_key, report, grp, date));
CREATE TABLE IF NOT EXISTS market_meta (
  market_key TEXT PRIMARY KEY, display_name TEXT, category TEXT, currency TEXT, unit TEXT,
  tick_decimals INTEGER, cftc_code TEXT, last_refresh TEXT, quality_json TEXT);
CREATE TABLE IF NOT EXISTS archive_year_digest (
  series TEXT NOT NULL, market_key TEXT NOT NULL, year TEXT NOT NULL, rows INTEGER NOT NULL,
  digest BLOB NOT NULL, PRIMARY KEY (series, market_key, year)) WITHOUT ROWID;
)sql";

// A table's writable columns; the names come from this fixed list only, never from input.
// Each column's declared type (its affinity) decides what a bound value is stored as.
enum class Affinity { Real, Integer, Text };

struct Column {
  std::string_view name;
  Affinity affinity;
};

struct Table {
  const char* name;
  std::vector<Column> columns;  // without market_key
  bool keyed_by_date = true;
};

constexpr Affinity R = Affinity::Real, I = Affinity::Integer, T = Affinity::Text;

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

[[noreturn]] void fail(sqlite3* db, const std::string& what) {
  throw std::runtime_error(what + ": " + (db ? sqlite3_errmsg(db) : "no connection"));
}


json column_value(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return json(static_cast<int64_t>(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT: return json(sqlite3_column_double(st, i));
    case SQLITE_TEXT:
      return json(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                              static_cast<size_t>(sqlite3_column_bytes(st, i))));
    default: return json(nullptr);
  }
}

// The row's date when it is readable (text whose first ten characters are a calendar date
// "YYYY-MM-DD"), else empty: such a row has no place in a table keyed by date. The view points
// into the row.
std::string_view row_date(const json& row) {
  if (row.is_object()) {
    auto it = row.find("date");
    if (it != row.end() && it->is_string()) {
      const std::string& d = it->get_ref<const std::string&>();
      if (core::coerce_iso_date(std::string_view(d))) return d;
    }
  }
  return {};
}

// ---- Fresh rows as the archive reads them ------------------------------------------------------
// A fresh series is either a JSON array (the short series of a payload, the rows handed to
// write_ohlcv and its siblings) or typed Rows (the long series of a payload). Both are read
// through the same two calls, `date(i)` and `read(i, cells)`, into Cells: the binding, the
// unchanged-row test and the merge below are written once for both.

// One member of a fresh row as it is bound into a column: its kind as the JSON value has it
// (integer versus float decides what a TEXT column stores, "5" or "5.0") and its value.
struct Cell {
  enum class Kind : std::uint8_t { Absent, Null, Bool, Int, Real, Text, Nested };
  Kind kind = Kind::Absent;
  bool copy = false;             // Text that lives only while its row is read: bound as a copy
  std::int64_t i = 0;            // Bool (0 or 1) and Int (an unsigned one as int64, as bound)
  double d = 0;                  // Real
  std::string_view text;         // Text
  const json* nested = nullptr;  // Nested: an object or array, bound as its JSON text
};

Cell cell_of(const json& v) {
  Cell c;
  switch (v.type()) {
    case json::value_t::null: c.kind = Cell::Kind::Null; break;
    case json::value_t::boolean: c.kind = Cell::Kind::Bool, c.i = v.get<bool>() ? 1 : 0; break;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: c.kind = Cell::Kind::Int, c.i = v.get<std::int64_t>(); break;
    case json::value_t::number_float: c.kind = Cell::Kind::Real, c.d = v.get<double>(); break;
    case json::value_t::string: c.kind = Cell::Kind::Text, c.text = v.get_ref<const std::string&>(); break;
    default: c.kind = Cell::Kind::Nested, c.nested = &v; break;
  }
  return c;
}

// Binds a cell; an absent one is left unbound, which SQLite reads as NULL.
void bind_cell(Statement& st, int i, const Cell& c) {
  sqlite3_stmt* s = st.get();
  switch (c.kind) {
    case Cell::Kind::Absent: break;
    case Cell::Kind::Null: sqlite3_bind_null(s, i); break;
    case Cell::Kind::Bool: sqlite3_bind_int(s, i, static_cast<int>(c.i)); break;
    case Cell::Kind::Int: sqlite3_bind_int64(s, i, c.i); break;
    case Cell::Kind::Real: sqlite3_bind_double(s, i, c.d); break;
    case Cell::Kind::Text: c.copy ? st.bind_text(i, c.text) : st.bind_text_ref(i, c.text); break;
    case Cell::Kind::Nested: st.bind_text(i, core::dump_json(*c.nested)); break;
  }
}

// Calls visit(i, value) for each member of the JSON row that names column i of `t` (other
// members are left out), reading the row's members once. Rows are usually built in column
// order, so the column after the last one matched is tried first before searching them all.
template <typename Visit>
void for_each_column(const Table& t, const json& row, Visit&& visit) {
  if (!row.is_object()) return;
  const std::size_t n = t.columns.size();
  std::size_t next = 0;
  for (auto it = row.begin(); it != row.end(); ++it) {
    const std::string_view name = it.key();
    std::size_t at = n;
    if (next < n && name == t.columns[next].name) {
      at = next;
    } else {
      for (std::size_t i = 0; i < n; ++i)
        if (name == t.columns[i].name) {
          at = i;
          break;
        }
    }
    if (at == n) continue;  // a member the table does not keep
    visit(at, *it);
    next = at + 1;
  }
}

// The cells of a JSON row by column of `t` (Absent where the row has none).
void json_cells(const Table& t, const json& row, std::vector<Cell>& cells) {
  cells.assign(t.columns.size(), Cell{});
  for_each_column(t, row, [&](std::size_t at, const json& v) { cells[at] = cell_of(v); });
}

// A JSON array of fresh rows (anything else holds none), read by the columns of `t`.
class JsonSeries {
 public:
  JsonSeries(const json& rows, const Table& t) : rows_(rows.is_array() ? &rows : nullptr), t_(t) {}
  std::size_t size() const { return rows_ ? rows_->size() : 0; }
  std::string_view date(std::size_t i) const { return row_date((*rows_)[i]); }
  void read(std::size_t i, std::vector<Cell>& cells) const { json_cells(t_, (*rows_)[i], cells); }

 private:
  const json* rows_;
  const Table& t_;
};

// Typed rows read by the columns of `t`, through member keys found once for the series. The
// plain cases (a number in a REAL or INTEGER column, a text in a TEXT column) are read from the
// typed cells; anything else (null, a flag, a number in a text column, a value beyond the plain
// ranges, a nested value) is read as its JSON value, which keeps its exact kind.
class TypedSeries {
 public:
  TypedSeries(const core::Rows& rows, const Table& t)
      : rows_(rows), t_(t), date_(rows.key("date")), keys_(t.columns.size()), held_(t.columns.size()) {
    for (std::size_t c = 0; c < keys_.size(); ++c) keys_[c] = rows.key(t.columns[c].name);
  }
  std::size_t size() const { return rows_.size(); }

  // A date member is a text (a plain day is held as a day cell, which reads as its text too).
  std::string_view date(std::size_t i) const {
    const auto t = rows_.text(i, date_);
    return t && core::coerce_iso_date(*t) ? *t : std::string_view();
  }

  // The row's cells by column; the cells read as JSON values live until the next read.
  void read(std::size_t i, std::vector<Cell>& cells) {
    cells.resize(keys_.size());
    for (std::size_t c = 0; c < keys_.size(); ++c) cells[c] = cell(i, c);
  }

 private:
  static constexpr double kInt64Range = 9223372036854775808.0;  // 2^63

  Cell cell(std::size_t i, std::size_t c) {
    const core::Rows::Key k = keys_[c];
    if (k == core::Rows::NO_KEY) return {};
    const Affinity affinity = t_.columns[c].affinity;
    Cell out;
    if (affinity == Affinity::Text) {
      if (const auto t = rows_.text(i, k)) {
        out.kind = Cell::Kind::Text, out.text = *t;
        return out;
      }
    } else {
      // A whole float read as an integer stores in an INTEGER column as the float would (the
      // column's affinity makes that an integer too), except at -2^63, which SQLite leaves a
      // float: that one is read below.
      if (affinity == Affinity::Integer)
        if (const auto w = rows_.whole(i, k); w && *w != std::numeric_limits<long long>::min()) {
          out.kind = Cell::Kind::Int, out.i = *w;
          return out;
        }
      // An integer read as a double binds and compares in a REAL column as the integer would,
      // up to 2^63 (beyond, an unsigned integer is bound as its int64 bits: read below).
      if (const auto d = rows_.number(i, k); d && std::fabs(*d) < kInt64Range) {
        out.kind = Cell::Kind::Real, out.d = *d;
        return out;
      }
    }
    auto v = rows_.value(i, k);
    if (!v) return out;
    held_[c] = std::move(*v);
    out = cell_of(held_[c]);
    out.copy = true;
    return out;
  }

  const core::Rows& rows_;
  const Table& t_;
  core::Rows::Key date_;
  std::vector<core::Rows::Key> keys_;
  std::vector<json> held_;  // by column: the value of the last cell read as JSON
};

// A fresh row with a readable date.
struct Fresh {
  std::string_view date;
  std::size_t row;
  bool stored = false;  // the archive holds this row exactly as it is
};

// The dated fresh rows: how many there are and the span they cover, and how many rows carry no
// readable date.
struct FreshSpan {
  std::size_t dated = 0, undated = 0;
  std::string_view first, last;
};

// The rows of `series` with a readable date, in order, into `out`; and their span.
template <class Series>
FreshSpan dated_rows(Series& series, std::vector<Fresh>& out) {
  out.clear();
  FreshSpan span;
  for (std::size_t i = 0; i < series.size(); ++i) {
    const std::string_view d = series.date(i);
    if (d.empty()) {
      ++span.undated;
      continue;
    }
    out.push_back(Fresh{d, i});
    ++span.dated;
    if (span.first.empty() || d < span.first) span.first = d;
    if (d > span.last) span.last = d;
  }
  return span;
}

// One table's upsert, prepared once and reused for every market of a step. A row whose stored
// columns already hold exactly the fresh values is left alone (the WHERE of the DO UPDATE): every
// later refresh re-sends years of unchanged rows, and rewriting them would dirty every page of
// the table for nothing.
class Upsert {
 public:
  Upsert(Connection& c, const Table& t) : t_(t), st_(c.handle(), sql(t)) {}

  // Upserts every row of a JSON array under `key`; both must outlive the call (text is bound
  // without copying).
  int write(std::string_view key, const json& rows) {
    if (!rows.is_array() || rows.empty()) return 0;
    for (const auto& row : rows) write_row(key, row);
    return static_cast<int>(rows.size());
  }

  void write_row(std::string_view key, const json& row) {
    json_cells(t_, row, cells_);
    write_cells(key, cells_);
  }

  // Upserts one row given by its cells, indexed like the table's columns.
  void write_cells(std::string_view key, const std::vector<Cell>& cells) {
    st_.reset();  // also leaves every column unbound, which SQLite reads as NULL
    st_.bind_text_ref(1, key);
    for (std::size_t c = 0; c < cells.size(); ++c) bind_cell(st_, static_cast<int>(c) + 2, cells[c]);
    st_.step();
  }

 private:
  static std::string sql(const Table& t) {
    std::string cols = "market_key", marks = "?", sets, changed;
    for (const Column& col : t.columns) {
      const std::string name(col.name);
      cols += ", " + name;
      marks += ", ?";
      if (t.keyed_by_date && name == "date") continue;
      if (!sets.empty()) sets += ", ", changed += " OR ";
      sets += name + " = excluded." + name;
      changed += name + " IS NOT excluded." + name;
    }
    const std::string conflict = t.keyed_by_date ? "market_key, date" : "market_key";
    return std::string("INSERT INTO ") + t.name + " (" + cols + ") VALUES (" + marks + ") ON CONFLICT(" + conflict +
           ") DO UPDATE SET " + sets + " WHERE " + changed;
  }

  const Table& t_;
  Statement st_;
  std::vector<Cell> cells_;
};

// Whether the stored column value at `i` of `st` is exactly what binding `v` into a column of
// `affinity` would store. Only plain cases answer yes (null for null, the same double in a REAL
// column, the same whole number in an INTEGER one, the same text in a TEXT one); anything else
// answers no and goes through the upsert, which never loses a change.
bool stored_as(sqlite3_stmt* st, int i, Affinity affinity, const Cell& v) {
  const int type = sqlite3_column_type(st, i);
  if (v.kind == Cell::Kind::Absent || v.kind == Cell::Kind::Null) return type == SQLITE_NULL;
  switch (affinity) {
    case Affinity::Real: {
      double d;
      if (v.kind == Cell::Kind::Real) d = v.d;
      else if (v.kind == Cell::Kind::Int) d = static_cast<double>(v.i);
      else return false;
      return type == SQLITE_FLOAT && sqlite3_column_double(st, i) == d;  // never true for NaN
    }
    case Affinity::Integer: {
      if (type != SQLITE_INTEGER) return false;
      const int64_t stored = sqlite3_column_int64(st, i);
      if (v.kind == Cell::Kind::Int) return v.i == stored;  // as it is bound
      if (v.kind != Cell::Kind::Real) return false;
      const double d = v.d;
      constexpr double kExact = 9007199254740992.0;  // 2^53: whole doubles below are exact integers
      return d > -kExact && d < kExact && d == static_cast<double>(static_cast<int64_t>(d)) &&
             static_cast<int64_t>(d) == stored;
    }
    case Affinity::Text: {
      if (type != SQLITE_TEXT || v.kind != Cell::Kind::Text) return false;
      return static_cast<std::size_t>(sqlite3_column_bytes(st, i)) == v.text.size() &&
             (v.text.empty() || std::memcmp(sqlite3_column_text(st, i), v.text.data(), v.text.size()) == 0);
    }
  }
  return false;
}

// ---- What the archive step last left stored, year by year -----------------------------------------
// Every refresh re-sends up to twenty years of rows the archive already holds exactly, and
// finding them by reading the stored rows back dominated the archive step over a full archive.
// So when the step has written a market's series it records, per year of the fresh rows, their
// count and a 128-bit digest of their cells (table `archive_year_digest`). The next step digests
// its fresh rows the same way: a year whose count and digest are the recorded ones holds rows the
// archive stored exactly last time and nothing has written since, and is passed over; the other
// years (usually the first, which the capped fresh window cuts anew each day, and the latest) are
// compared with the stored rows as before. Whatever else writes or deletes rows of a series (the
// upserts by market, the purges) drops the digests it may have made stale.

using Digest = std::array<std::uint64_t, 2>;

// A digest of rows of cells: two independent 64-bit lanes over an unambiguous encoding of each
// cell (its kind, then its value; a text with its length first).
class RowDigest {
 public:
  void add(const std::vector<Cell>& cells) {
    word(0x526f77ULL << 40 | cells.size());
    for (const Cell& c : cells) {
      word(static_cast<std::uint64_t>(c.kind) << 56);
      switch (c.kind) {
        case Cell::Kind::Absent:
        case Cell::Kind::Null: break;
        case Cell::Kind::Bool:
        case Cell::Kind::Int: word(static_cast<std::uint64_t>(c.i)); break;
        case Cell::Kind::Real: {
          std::uint64_t bits;
          std::memcpy(&bits, &c.d, sizeof bits);
          word(bits);
          break;
        }
        case Cell::Kind::Text: text(c.text); break;
        case Cell::Kind::Nested: text(core::dump_json(*c.nested)); break;
      }
    }
    ++rows_;
  }
  Digest value() const { return {mix(a_ ^ rows_), mix(b_ + rows_)}; }

 private:
  void word(std::uint64_t w) {
    a_ = (a_ ^ w) * 0x100000001B3ULL;
    a_ ^= a_ >> 29;
    b_ = rotl(b_ ^ (w * 0xC2B2AE3D27D4EB4FULL), 31) * 0x9E3779B97F4A7C15ULL + 0x27D4EB2F165667C5ULL;
  }
  void text(std::string_view t) {
    word(t.size());
    std::size_t i = 0;
    for (; i + 8 <= t.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, t.data() + i, 8);
      word(w);
    }
    if (i < t.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, t.data() + i, t.size() - i);
      word(w);
    }
  }
  static std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
  static std::uint64_t mix(std::uint64_t x) {  // a full-avalanche finalizer
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDULL;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ULL;
    x ^= x >> 33;
    return x;
  }

  std::uint64_t a_ = 0xCBF29CE484222325ULL, b_ = 0x84222325CBF29CE4ULL;
  std::size_t rows_ = 0;
};

// The fresh rows of one year: fresh[begin, end) (sorted by date), their count and digest.
struct FreshYear {
  std::string_view year;
  std::size_t begin = 0, end = 0;
  Digest digest{};
  bool recorded = false;  // the archive's record for the year has this count and digest
};

// Drops the year digests of a series (one market's, or every market's when `key` is empty).
void drop_digests(Connection& c, std::string_view series, std::string_view key = {}) {
  Statement st(c.handle(), key.empty() ? "DELETE FROM archive_year_digest WHERE series = ?"
                                       : "DELETE FROM archive_year_digest WHERE series = ? AND market_key = ?");
  st.bind_text(1, series);
  if (!key.empty()) st.bind_text(2, key);
  st.step();
}

// The archive step's write of one date-keyed series: years of fresh rows that the archive
// recorded as stored (see above) are passed over; the rows of the other years are matched by date
// against one ordered read of the market's stored rows over their dates, and only the rows that
// are new or differ in some column are upserted. Every later refresh re-sends years of unchanged
// rows; finding them this way costs far less than one upsert each.
class SeriesWriter {
 public:
  SeriesWriter(Connection& c, const Table& t)
      : c_(c), t_(t), upsert_(c, t), stored_(c.handle(), select(t)),
        recorded_(c.handle(), "SELECT year, rows, digest FROM archive_year_digest WHERE series = ? AND market_key = ?"),
        record_(c.handle(), "INSERT OR REPLACE INTO archive_year_digest (series, market_key, year, rows, digest) "
                            "VALUES (?, ?, ?, ?, ?)") {}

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
      find_recorded(key);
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
      if (!y.recorded) record(key, y);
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

  // Marks the years whose count and digest the archive recorded for this market.
  void find_recorded(std::string_view key) {
    recorded_.reset();
    recorded_.bind_text_ref(1, t_.name);
    recorded_.bind_text_ref(2, key);
    sqlite3_stmt* st = recorded_.get();
    while (recorded_.step()) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      const std::string_view year(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
      for (FreshYear& y : years_) {
        if (y.year != year) continue;
        const void* digest = sqlite3_column_blob(st, 2);
        y.recorded = sqlite3_column_int64(st, 1) == static_cast<std::int64_t>(y.end - y.begin) && digest &&
                     sqlite3_column_bytes(st, 2) == static_cast<int>(sizeof(Digest)) &&
                     std::memcmp(digest, y.digest.data(), sizeof(Digest)) == 0;
      }
    }
    recorded_.reset();  // the read is finished before any write
  }

  void record(std::string_view key, const FreshYear& y) {
    record_.reset();
    record_.bind_text_ref(1, t_.name);
    record_.bind_text_ref(2, key);
    record_.bind_text_ref(3, y.year);
    sqlite3_bind_int64(record_.get(), 4, static_cast<sqlite3_int64>(y.end - y.begin));
    sqlite3_bind_blob(record_.get(), 5, y.digest.data(), sizeof(Digest), SQLITE_TRANSIENT);
    record_.step();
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
  Statement stored_, recorded_, record_;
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

int64_t count_rows(Connection& c, const char* table) {
  Statement st(c.handle(), std::string("SELECT COUNT(*) FROM ") + table);
  st.step();
  return sqlite3_column_int64(st.get(), 0);
}

}  // namespace

Statement::Statement(sqlite3* db, const std::string& sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK) fail(db, "prepare");
}

Statement::~Statement() { sqlite3_finalize(st_); }

bool Statement::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, "step");
}

void Statement::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

void Statement::bind_text(int i, std::string_view s) {
  sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

void Statement::bind_text_ref(int i, std::string_view s) {
  // An empty view may carry no pointer, which SQLite would bind as NULL instead of ''.
  sqlite3_bind_text(st_, i, s.data() ? s.data() : "", static_cast<int>(s.size()), SQLITE_STATIC);
}

void Statement::bind_json(int i, const json& v) { bind_cell(*this, i, cell_of(v)); }

Connection::Connection(const fs::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // SQLite takes UTF-8 file names on every platform (a Windows path is UTF-16 inside).
  if (sqlite3_open_v2(platform::path_to_utf8(path).c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open " + platform::path_to_utf8(path) + ": " + msg);
  }
  sqlite3_busy_timeout(db_, 10000);
  try {
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec(kSchema);
  } catch (...) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Connection::~Connection() {
  if (db_) sqlite3_close(db_);
}

void Connection::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

void connect(const fs::path& path, const std::function<void(Connection&)>& work) {
  Connection c(path);
  c.exec("BEGIN IMMEDIATE");
  try {
    work(c);
    c.exec("COMMIT");
  } catch (...) {
    try { c.exec("ROLLBACK"); } catch (...) {}
    throw;
  }
}

fs::path init_db(const fs::path& path) {
  Connection c(path);
  return path;
}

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

std::string with_thousands(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (count && count % 3 == 0) out.insert(out.begin(), ',');
    out.insert(out.begin(), *it);
    ++count;
  }
  return n < 0 ? "-" + out : out;
}

ArchiveResult archive_step(const fs::path& db_path, const std::vector<ArchiveMarket>& markets,
                           const std::function<void(Connection&)>& more) {
  ArchiveResult result;
  connect(db_path, [&](Connection& c) {
    purge_non_cftc_open_interest(c);
    purge_estimated_volume_gap_fill(c);
    purge_suspect_volume_markers(c);
    purge_calendar_spread(c);
    static const json kEmpty = json::array();
    static const core::Rows kNoRows;
    auto field = [](const json* obj, const char* key) -> const json& {
      if (obj && obj->is_object()) {
        auto it = obj->find(key);
        if (it != obj->end() && it->is_array()) return *it;
      }
      return kEmpty;
    };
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
      const json* fields = p ? &p->fields : nullptr;
      merge(ohlcv, TypedSeries(p ? p->history_rows() : kNoRows, kOhlcv));
      merge(total_volume, TypedSeries(p ? p->total_volume_rows() : kNoRows, kTotalVolume));
      merge(open_interest, JsonSeries(field(fields, "daily_oi_series"), kOpenInterest));
      merge(cot, JsonSeries(field(fields, "cot_series"), kCot));
      JsonSeries spread_rows(field(fields, "calendar_spread_series"), kSpread);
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

// ---- Trader groups of the COT reports ----------------------------------------------------------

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
