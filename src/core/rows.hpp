// Series of stored records (a JSON array of flat objects such as price bars, volume rows or
// COT rows) held as typed cells instead of JSON values: a row is a run of cells, each a member's
// key (an index into the series' key table) and its typed value — a day, a number (integer,
// unsigned or float, as read), a text (stored once per series), a flag, null, or, for the rare
// nested member, the JSON value itself. A bar takes about a fifth of the memory of its JSON
// object and is read without a lookup by name per row.
//
// Nothing is lost: a series made from JSON gives back exactly that JSON (member order, integer
// versus float, null versus absent, unknown members such as `estimated`, `roll` or `method`,
// rows that are no object at all), and `append_json` writes exactly the text `write_json` writes
// for it.
#pragma once
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/dates.hpp"
#include "core/json.hpp"

namespace orvanta::core {

class Rows {
 public:
  // A member name of this series; found once per series with `key`, then used for every row.
  using Key = std::uint16_t;
  static constexpr Key NO_KEY = 0xFFFF;  // a name no row of the series has

  Rows() = default;
  // Rows of a JSON array (anything else gives an empty series).
  static Rows from_json(const json& array);
  json to_json() const;
  // Appends the array's JSON text exactly as write_json / dump_json write it.
  void append_json(std::string& out) const;

  std::size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  void reserve(std::size_t rows, std::size_t members_per_row = 8);
  void clear();

  // The key of a member name; NO_KEY when no row of the series has it.
  Key key(std::string_view name) const;
  // The key of a member name, added to the series' key table when new (for writing).
  Key add_key(std::string_view name);
  std::string_view key_name(Key k) const { return keys_[k]; }

  // --- Reading one row (the accessors of core/json.hpp and core/dates.hpp for a JSON row) ---
  bool is_object(std::size_t i) const;
  // The `date` member read by coerce_iso_date (core::row_date).
  std::optional<Days> date(std::size_t i) const {
    const Cell* c = find(i, date_key_);
    if (c && c->kind == Kind::Day) return day_number(*c);
    return c ? text_date(*c) : std::nullopt;
  }
  // Its "YYYY-MM-DD" text (core::row_iso_day).
  std::optional<std::string> iso_day(std::size_t i) const;
  // The member's day when it is exactly a "YYYY-MM-DD" text of a calendar day (read as a number).
  std::optional<Days> exact_day(std::size_t i, Key k) const {
    const Cell* c = find(i, k);
    if (!c || c->kind != Kind::Day) return std::nullopt;
    return day_number(*c);
  }
  bool has(std::size_t i, Key k) const { return find(i, k) != nullptr; }
  bool is_null(std::size_t i, Key k) const;  // present and null
  // A finite number (core::get_number).
  std::optional<double> number(std::size_t i, Key k) const {
    const Cell* c = find(i, k);
    if (!c) return std::nullopt;
    switch (c->kind) {
      case Kind::Int: return static_cast<double>(cell_number<std::int64_t>(*c));
      case Kind::Uint: return static_cast<double>(cell_number<std::uint64_t>(*c));
      case Kind::Float: {
        const double d = cell_number<double>(*c);
        if (!std::isfinite(d)) return std::nullopt;
        return d;
      }
      default: return std::nullopt;
    }
  }
  // A whole number within long long's range (core::get_int).
  std::optional<long long> whole(std::size_t i, Key k) const;
  // The member when it was read or written as an integer (not as a float): its value as a signed
  // 64-bit number, an unsigned one above that range as its bits (as JSON's get<int64_t> gives it).
  std::optional<std::int64_t> integer(std::size_t i, Key k) const {
    const Cell* c = find(i, k);
    if (!c) return std::nullopt;
    if (c->kind == Kind::Int) return cell_number<std::int64_t>(*c);
    if (c->kind == Kind::Uint) return static_cast<std::int64_t>(cell_number<std::uint64_t>(*c));
    return std::nullopt;
  }
  // A text member (core::get_string); the view lives as long as the series is not changed.
  std::optional<std::string_view> text(std::size_t i, Key k) const;
  // Whether the member is the boolean true.
  bool flag(std::size_t i, Key k) const {
    const Cell* c = find(i, k);
    return c && c->kind == Kind::True;
  }
  // The member as a JSON value; nullopt when absent.
  std::optional<json> value(std::size_t i, Key k) const;
  // The whole row as JSON.
  json row(std::size_t i) const;
  // Whether row i of this series and row j of `other` are equal as JSON values.
  bool same_row(std::size_t i, const Rows& other, std::size_t j) const;

  // --- Building ---
  void push_json(const json& row);
  // Appends row `i` of `from` (any series).
  void push_row(const Rows& from, std::size_t i);
  // Appends the rows of `from`, in order.
  void append(const Rows& from);
  // Starts a new, empty object row; the `add` calls below append members to the last row.
  void begin_row();
  void add(Key k, std::nullptr_t);
  void add(Key k, bool v);
  void add(Key k, long long v);  // written as a signed integer
  void add(Key k, double v);     // written as a float
  void add_unsigned(Key k, std::uint64_t v);  // a non-negative integer as JSON readers build it
  void add(Key k, std::string_view v);
  void add(Key k, const char* v) { add(k, std::string_view(v)); }
  void add(Key k, const std::string& v) { add(k, std::string_view(v)); }
  void add_day(Key k, Days d);  // a "YYYY-MM-DD" text
  void add(Key k, const json& v);

  // Sets member `k` of row `i` (an object row) to `v`: in place when present, else appended
  // after its last member, as `row[name] = v` does on an ordered JSON object.
  void set(std::size_t i, Key k, const json& v);

  // Removes member `k` of row `i` (when present), keeping the other members' order.
  void erase(std::size_t i, Key k);
  // The key of row i's last member; NO_KEY for an empty row or one that is no object.
  Key last_key(std::size_t i) const {
    const Row& r = rows_[i];
    if (r.count == NOT_OBJECT || r.count == 0) return NO_KEY;
    return cells_[r.first + r.count - 1].key;
  }

  // Keeps the rows for which `keep(i)` is true, in order.
  template <class Pred>
  void keep_if(Pred keep) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < rows_.size(); ++i)
      if (keep(i)) rows_[out++] = rows_[i];
    rows_.resize(out);
  }
  // Keeps the first `n` rows.
  void truncate(std::size_t n) {
    if (n < rows_.size()) rows_.resize(n);
  }
  // Drops the first `n` rows.
  void drop_front(std::size_t n);

 private:
  enum class Kind : std::uint8_t { Null, False, True, Int, Uint, Float, Text, Day, Value };
  // 16 bytes: the kind, the key and 12 bytes of value — a text or value index (4 bytes) and a
  // number (8 bytes), or a day's ten characters (its day number in `spare` and the last two).
  struct Cell {
    Kind kind = Kind::Null;
    unsigned char spare = 0;
    Key key = NO_KEY;
    char data[12] = {};
  };
  struct Row {
    std::uint32_t first;  // index of the first cell
    std::uint32_t count;  // number of cells; NOT_OBJECT: one Value cell holding the whole row
  };
  static constexpr std::uint32_t NOT_OBJECT = 0xFFFFFFFF;

  const Cell* find(std::size_t i, Key k) const {
    if (k == NO_KEY) return nullptr;
    const Row& r = rows_[i];
    if (r.count == NOT_OBJECT) return nullptr;
    const Cell* c = cells_.data() + r.first;
    for (const Cell* end = c + r.count; c != end; ++c)
      if (c->key == k) return c;
    return nullptr;
  }
  // The number in a cell's last eight value bytes.
  template <class T>
  static T cell_number(const Cell& c) {
    T v;
    std::memcpy(&v, c.data + 4, sizeof v);
    return v;
  }
  // A Day cell's day number: 24 bits in `spare` and the two bytes after the text (every day of
  // the years 0000-9999 lies within 2^23 days of 1970).
  static Days day_number(const Cell& c) {
    const std::uint32_t n = c.spare | (static_cast<std::uint32_t>(static_cast<unsigned char>(c.data[10])) << 8) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(c.data[11])) << 16);
    const std::int32_t days = (n & 0x800000u) ? static_cast<std::int32_t>(n | 0xFF000000u) : static_cast<std::int32_t>(n);
    return Days{date::days{days}};
  }
  std::optional<Days> text_date(const Cell& c) const;  // a Text cell read by coerce_iso_date
  Cell cell_of(Key k, const json& v);
  Cell text_cell(Key k, std::string_view s);
  json json_of(const Cell& c) const;
  void append_cell(std::string& out, const Cell& c) const;
  std::uint32_t intern(std::string_view s);
  void push_cell(const Cell& c);  // appended to the last row
  void append_to_row(Row& r, const Cell& c);
  // The cell of `from` re-keyed and re-interned for this series.
  Cell import(const Rows& from, const Cell& c, std::vector<Key>& key_map);

  std::vector<Row> rows_;
  std::vector<Cell> cells_;
  std::vector<std::string> keys_;
  std::vector<std::string> texts_;
  std::unordered_map<std::string, std::uint32_t> text_index_;
  std::vector<json> values_;
  Key date_key_ = NO_KEY;
  std::uint32_t last_text_ = 0xFFFFFFFF;  // the text interned last

  friend class RowsBuilder;
};

}  // namespace orvanta::core
