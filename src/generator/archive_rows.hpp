// What the archive's table families share below the public interface of generator/archive.hpp:
// a table's column list, fresh rows read as cells (from JSON arrays or typed Rows), the binding
// of a cell, the prepared upsert that leaves unchanged rows alone, and the year digests the
// archive step keeps of what it stored. Private to the archive's own files (archive*.cpp); no
// other module includes it. Nothing here holds state beyond one object; each object is used by
// one thread at a time, on the connection it was made for.
#pragma once
#include <sqlite3.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/dates.hpp"
#include "core/rows.hpp"
#include "generator/archive.hpp"

namespace orvanta::generator::archive::detail {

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

inline constexpr Affinity R = Affinity::Real, I = Affinity::Integer, T = Affinity::Text;

[[noreturn]] void fail(sqlite3* db, const std::string& what);

// A stored column value as JSON: integer, real, text or null.
json column_value(sqlite3_stmt* st, int i);

int64_t count_rows(Connection& c, const char* table);

// The row's date when it is readable (text whose first ten characters are a calendar date
// "YYYY-MM-DD"), else empty: such a row has no place in a table keyed by date. The view points
// into the row.
inline std::string_view row_date(const json& row) {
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
// A fresh series is either a JSON array (the rows handed to write_ohlcv and its siblings, the
// fresh side of the safety test) or typed Rows (a payload's series and parts). Both are read
// through the same two calls, `date(i)` and `read(i, cells)`, into Cells: the binding, the
// unchanged-row test and the merge are written once for both.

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

inline Cell cell_of(const json& v) {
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
inline void bind_cell(Statement& st, int i, const Cell& c) {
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
inline void json_cells(const Table& t, const json& row, std::vector<Cell>& cells) {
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
//
// `AsColumn` reads a number as its column takes it (a REAL column's integer as a Real cell, an
// INTEGER column's whole float as an Int cell): how the long series are read. `AsWritten` reads
// every member with the kind its JSON value has (a text as Text, an integer as Int, a float as
// Real), cell for cell what JsonSeries reads from the same rows as JSON: how the short series
// (open interest, COT, calendar spread) are read, whose year digests were first recorded from
// their JSON rows. Both store the same values; only the digests tell them apart.
class TypedSeries {
 public:
  enum class Numbers { AsColumn, AsWritten };

  TypedSeries(const core::Rows& rows, const Table& t, Numbers numbers = Numbers::AsColumn)
      : rows_(rows), t_(t), numbers_(numbers), date_(rows.key("date")), keys_(t.columns.size()),
        held_(t.columns.size()) {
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
    if (numbers_ == Numbers::AsWritten) {
      if (const auto t = rows_.text(i, k)) {
        out.kind = Cell::Kind::Text, out.text = *t;
        return out;
      }
      if (const auto n = rows_.integer(i, k)) {
        out.kind = Cell::Kind::Int, out.i = *n;
        return out;
      }
      if (const auto d = rows_.number(i, k)) {  // a finite float: integers were read above
        out.kind = Cell::Kind::Real, out.d = *d;
        return out;
      }
    } else if (affinity == Affinity::Text) {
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
  Numbers numbers_;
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
  static std::string sql(const Table& t);

  const Table& t_;
  Statement st_;
  std::vector<Cell> cells_;
};

// Whether the stored column value at `i` of `st` is exactly what binding `v` into a column of
// `affinity` would store. Only plain cases answer yes (null for null, the same double in a REAL
// column, the same whole number in an INTEGER one, the same text in a TEXT one); anything else
// answers no and goes through the upsert, which never loses a change.
inline bool stored_as(sqlite3_stmt* st, int i, Affinity affinity, const Cell& v) {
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

// ---- Year digests (table archive_year_digest; archive_year_digest.cpp) -----------------------
// A record, per series, market and year, of the rows the archive step last stored: their count
// and a 128-bit digest of their cells. The step passes over a year whose fresh rows match the
// record; whatever else writes or deletes rows of a series drops the records it may make stale.

using Digest = std::array<std::uint64_t, 2>;

// A digest of rows of cells: two independent 64-bit lanes over an unambiguous encoding of each
// cell (its kind, then its value; a text with its length first).
class RowDigest {
 public:
  void add(const std::vector<Cell>& cells);
  Digest value() const { return {mix(a_ ^ rows_), mix(b_ + rows_)}; }

 private:
  void word(std::uint64_t w) {
    a_ = (a_ ^ w) * 0x100000001B3ULL;
    a_ ^= a_ >> 29;
    b_ = rotl(b_ ^ (w * 0xC2B2AE3D27D4EB4FULL), 31) * 0x9E3779B97F4A7C15ULL + 0x27D4EB2F165667C5ULL;
  }
  void text(std::string_view t);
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
void drop_digests(Connection& c, std::string_view series, std::string_view key = {});

// The records of one series, read and written through statements prepared once per step.
class YearDigests {
 public:
  YearDigests(Connection& c, const char* series);
  // Marks the years whose count and digest the archive recorded for this market.
  void mark_recorded(std::string_view key, std::vector<FreshYear>& years);
  void record(std::string_view key, const FreshYear& y);

 private:
  const char* series_;
  Statement recorded_, record_;
};

}  // namespace orvanta::generator::archive::detail
