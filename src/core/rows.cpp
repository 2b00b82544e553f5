/*
 * Keeps a series of JSON records as small typed cells and turns them back into JSON values or
 * text. Each row is a range (first, count) in the shared cells_ buffer, and a cell holds its value
 * inline or an index into texts_ or values_. Building starts a row with begin_row() and appends
 * cells to it; push_json(), append() and push_row() do this for whole rows. Keys and indexes have
 * meaning only within their own series, so cells taken from another one pass through import().
 * Removing rows or members changes only the ranges: cells, texts and values left behind stay in
 * memory until the series is cleared or assigned.
 */
#include "core/rows.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace orvanta::core {
namespace {

template <class T>
T load(const char* p) {
  // The bytes are copied instead of read through a cast pointer: a cell's data is a char array
  // with no alignment promised for an eight-byte number.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void store(char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Offsets in a cell's 12 value bytes.
constexpr std::size_t INDEX_AT = 0;   // text or value index
// The header's cell_number() reads from the same offset as a literal 4, so the two must change
// together; otherwise number() and whole() would read different bytes of one cell.
constexpr std::size_t NUMBER_AT = 4;  // int64, uint64 or double

// The caller guarantees that from + n does not pass the end of `s`; canonical_day() does so by
// checking the length first.
bool digits(std::string_view s, std::size_t from, std::size_t n) {
  for (std::size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Whether `s` is exactly a calendar day's "YYYY-MM-DD" text, which a Day cell writes back
// unchanged.
bool canonical_day(std::string_view s) {
  // The length test must come first, since the tests after it index up to s[9]. Text that fails
  // here is not lost: text_cell() interns it as ordinary text.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!digits(s, 0, 4) || !digits(s, 5, 2) || !digits(s, 8, 2)) return false;
  return parse_iso_ymd(s).has_value();
}

int two(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// A canonical day's text as a day number (the text was checked when the cell was made).
Days day_of(const char* p) {
  // For "2024-03-15" the year is 20 * 100 + 24 = 2024, the month is read at offset 5 and the day
  // at offset 8.
  const int y = two(p) * 100 + two(p + 2);
  return Days{date::year{y} / date::month{static_cast<unsigned>(two(p + 5))} /
              date::day{static_cast<unsigned>(two(p + 8))}};
}

// A Day cell also keeps its day number, so reading it is a load (Rows::day_number).
void store_day_number(unsigned char& spare, char* tail, Days d) {
  // Keeps the low 24 bits of the signed day count, lowest byte in `spare`. 1969-12-31 is day -1
  // and is stored as 0xFFFFFF; day_number() sees bit 0x800000 set and extends the sign to get -1
  // back.
  const auto n = static_cast<std::uint32_t>(d.time_since_epoch().count()) & 0xFFFFFFu;
  spare = static_cast<unsigned char>(n & 0xFF);
  tail[0] = static_cast<char>((n >> 8) & 0xFF);
  tail[1] = static_cast<char>((n >> 16) & 0xFF);
}

// The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars cannot run out of
// the 24-byte buffer and its error code needs no check.
void append_integer(std::string& out, long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
void append_unsigned(std::string& out, unsigned long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

Rows Rows::from_json(const json& array) {
  Rows out;
  if (!array.is_array() || array.empty()) return out;
  const json& first = array.front();
  // The first row's member count stands for all rows. This is only a capacity estimate, so rows of
  // other sizes are still stored correctly.
  out.reserve(array.size(), first.is_object() ? first.size() : 1);
  for (const json& row : array) out.push_json(row);
  return out;
}

json Rows::to_json() const {
  json out = json::array();
  auto& items = out.get_ref<json::array_t&>();
  items.reserve(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) items.push_back(row(i));
  return out;
}

void Rows::append_json(std::string& out) const {
  if (rows_.empty()) {
    out += "[]";
    return;
  }
  // Each key's written form ("\"close\": ") and each text's, once for the whole series.
  std::vector<std::string> prefix(keys_.size());
  // Both tables are indexed as the cells are, by key and by text index, so writing a member's name
  // or text below is a plain copy with no escaping per row.
  for (std::size_t k = 0; k < keys_.size(); ++k) {
    append_json_string(prefix[k], keys_[k]);
    prefix[k] += ": ";
  }
  std::vector<std::string> quoted(texts_.size());
  for (std::size_t t = 0; t < texts_.size(); ++t) append_json_string(quoted[t], texts_[t]);

  out.push_back('[');
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (i) out += ", ";
    const Row& r = rows_[i];
    if (r.count == NOT_OBJECT) {
      // The qualifier is needed: inside the class, the bare name would find the member
      // append_json() instead of the function for a single JSON value.
      core::append_json(out, values_[load<std::uint32_t>(cells_[r.first].data + INDEX_AT)]);
      continue;
    }
    if (r.count == 0) {
      out += "{}";
      continue;
    }
    const Cell* first = cells_.data() + r.first;
    const Cell* last = first + r.count;
    // The row's largest possible length, so it is written straight into the string's memory.
    std::size_t bound = 2 + 2 * r.count;
    // Set when a member holds a whole JSON value. Its written length is not known in advance, so
    // such a row cannot use the precomputed bound and is appended piece by piece.
    bool nested = false;
    for (const Cell* c = first; c != last; ++c) {
      bound += prefix[c->key].size();
      switch (c->kind) {
        case Kind::Text: bound += quoted[load<std::uint32_t>(c->data + INDEX_AT)].size(); break;
        case Kind::Value: nested = true; break;
        // Covers every kind except Text and Value, so what the direct path writes for those kinds
        // must fit in DOUBLE_TEXT_MAX. A quoted day takes 12 characters and an integer at most 20.
        default: bound += DOUBLE_TEXT_MAX; break;
      }
    }
    if (nested) {
      out.push_back('{');
      for (const Cell* c = first; c != last; ++c) {
        if (c != first) out += ", ";
        out += prefix[c->key];
        append_cell(out, *c);
      }
      out.push_back('}');
      continue;
    }
    const std::size_t at = out.size();
    out.resize(at + bound);
    // The pointer is taken after the resize, which may move the string's memory. Nothing may grow
    // `out` again until the row is finished, or `p` would dangle.
    char* p = out.data() + at;
    *p++ = '{';
    for (const Cell* c = first; c != last; ++c) {
      if (c != first) {
        *p++ = ',';
        *p++ = ' ';
      }
      const std::string& key = prefix[c->key];
      std::memcpy(p, key.data(), key.size());
      p += key.size();
      switch (c->kind) {
        case Kind::Null: std::memcpy(p, "null", 4); p += 4; break;
        case Kind::False: std::memcpy(p, "false", 5); p += 5; break;
        case Kind::True: std::memcpy(p, "true", 4); p += 4; break;
        case Kind::Int: p = std::to_chars(p, p + 24, load<std::int64_t>(c->data + NUMBER_AT)).ptr; break;
        case Kind::Uint: p = std::to_chars(p, p + 24, load<std::uint64_t>(c->data + NUMBER_AT)).ptr; break;
        case Kind::Float: p = write_double(p, load<double>(c->data + NUMBER_AT)); break;
        case Kind::Day:
          *p++ = '"';
          std::memcpy(p, c->data, 10);
          p += 10;
          *p++ = '"';
          break;
        case Kind::Text: {
          const std::string& text = quoted[load<std::uint32_t>(c->data + INDEX_AT)];
          std::memcpy(p, text.data(), text.size());
          p += text.size();
          break;
        }
        case Kind::Value: break;  // rows with nested values take the path above
      }
    }
    *p++ = '}';
    // Cuts off the part of the bound that was not used, so the next row starts right after this
    // one's closing brace.
    out.resize(static_cast<std::size_t>(p - out.data()));
  }
  out.push_back(']');
}

void Rows::reserve(std::size_t rows, std::size_t members_per_row) {
  rows_.reserve(rows);
  cells_.reserve(rows * members_per_row);
}

// Also empties the key table and resets date_key_, so keys obtained before the call must be asked
// for again with add_key().
void Rows::clear() { *this = Rows(); }

// Searches the key table, not the rows. A name stays in the table after its last member is erased,
// so a key found here does not prove that a row has the member; has() tells that for one row.
Rows::Key Rows::key(std::string_view name) const {
  for (std::size_t k = 0; k < keys_.size(); ++k)
    if (keys_[k] == name) return static_cast<Key>(k);
  return NO_KEY;
}

Rows::Key Rows::add_key(std::string_view name) {
  const Key found = key(name);
  if (found != NO_KEY) return found;
  // The largest index handed out is 65534, which keeps 0xFFFF free to mean NO_KEY.
  if (keys_.size() >= NO_KEY) throw std::length_error("a series with more than 65534 member names");
  keys_.emplace_back(name);
  const Key k = static_cast<Key>(keys_.size() - 1);
  // Remembered here so that date() and iso_day() need no lookup by name. While no "date" name has
  // been added it stays NO_KEY, for which find() returns null.
  if (name == "date") date_key_ = k;
  return k;
}

bool Rows::is_object(std::size_t i) const {
  const Row& r = rows_[i];
  if (r.count != NOT_OBJECT) return true;
  return values_[load<std::uint32_t>(cells_[r.first].data + INDEX_AT)].is_object();
}



std::optional<Days> Rows::text_date(const Cell& c) const {
  if (c.kind != Kind::Text) return std::nullopt;
  return coerce_iso_date(std::string_view(texts_[load<std::uint32_t>(c.data + INDEX_AT)]));
}

std::optional<std::string> Rows::iso_day(std::size_t i) const {
  const Cell* c = find(i, date_key_);
  if (!c) return std::nullopt;
  if (c->kind == Kind::Day) return std::string(c->data, 10);
  if (c->kind == Kind::Text) return core::iso_day(std::string_view(texts_[load<std::uint32_t>(c->data + INDEX_AT)]));
  return std::nullopt;
}



bool Rows::is_null(std::size_t i, Key k) const {
  const Cell* c = find(i, k);
  return c && c->kind == Kind::Null;
}


std::optional<long long> Rows::whole(std::size_t i, Key k) const {
  const Cell* c = find(i, k);
  if (!c) return std::nullopt;
  switch (c->kind) {
    case Kind::Int: return load<std::int64_t>(c->data + NUMBER_AT);
    case Kind::Uint: {
      const auto u = load<std::uint64_t>(c->data + NUMBER_AT);
      // An unsigned value such as 9223372036854775808 (2^63) does not fit and gives nullopt,
      // whereas integer() returns the same cell's bits as a negative number.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return std::nullopt;
      return static_cast<long long>(u);
    }
    case Kind::Float: return whole_int(load<double>(c->data + NUMBER_AT));
    default: return std::nullopt;
  }
}

std::optional<std::string_view> Rows::text(std::size_t i, Key k) const {
  const Cell* c = find(i, k);
  if (!c) return std::nullopt;
  if (c->kind == Kind::Text) return std::string_view(texts_[load<std::uint32_t>(c->data + INDEX_AT)]);
  // This view points into cells_ itself, so appending a member to any row can invalidate it when
  // the buffer grows.
  if (c->kind == Kind::Day) return std::string_view(c->data, 10);
  return std::nullopt;
}


std::optional<json> Rows::value(std::size_t i, Key k) const {
  const Cell* c = find(i, k);
  if (!c) return std::nullopt;
  return json_of(*c);
}

json Rows::row(std::size_t i) const {
  const Row& r = rows_[i];
  if (r.count == NOT_OBJECT) return values_[load<std::uint32_t>(cells_[r.first].data + INDEX_AT)];
  json out = json::object();
  auto& members = out.get_ref<json::object_t&>();
  members.reserve(r.count);
  for (std::uint32_t c = 0; c < r.count; ++c) {
    const Cell& cell = cells_[r.first + c];
    // Appended without looking for an equal name, which keeps the stored order and costs no
    // search. Building therefore has to add each key at most once per row.
    members.emplace_back(keys_[cell.key], json_of(cell));
  }
  return out;
}

bool Rows::same_row(std::size_t i, const Rows& other, std::size_t j) const {
  const Row& a = rows_[i];
  const Row& b = other.rows_[j];
  // A row held whole has no member cells to walk, so both sides are built as JSON and compared.
  if (a.count == NOT_OBJECT || b.count == NOT_OBJECT) return row(i) == other.row(j);
  if (a.count != b.count) return false;
  for (std::uint32_t c = 0; c < a.count; ++c) {
    const Cell& x = cells_[a.first + c];
    const Cell& y = other.cells_[b.first + c];
    // Key numbers differ between series, so names are compared. Members are matched by position:
    // the same members in another order make the rows unequal.
    if (keys_[x.key] != other.keys_[y.key]) return false;
    if (x.kind == y.kind) {
      switch (x.kind) {
        case Kind::Null:
        case Kind::False:
        case Kind::True: continue;
        case Kind::Int:
        case Kind::Uint:
          // Both cells have the same kind here, so equal bits mean equal values for signed numbers
          // too. A signed 5 against an unsigned 5 goes to the JSON comparison below.
          if (load<std::uint64_t>(x.data + NUMBER_AT) != load<std::uint64_t>(y.data + NUMBER_AT)) return false;
          continue;
        case Kind::Float:
          // Compared as doubles, not as bytes: 0.0 equals -0.0, and NaN equals nothing, itself
          // included.
          if (load<double>(x.data + NUMBER_AT) != load<double>(y.data + NUMBER_AT)) return false;
          continue;
        case Kind::Day:
          if (std::memcmp(x.data, y.data, 10) != 0) return false;
          continue;
        case Kind::Text:
          if (texts_[load<std::uint32_t>(x.data + INDEX_AT)] != other.texts_[load<std::uint32_t>(y.data + INDEX_AT)])
            return false;
          continue;
        case Kind::Value:
          if (values_[load<std::uint32_t>(x.data + INDEX_AT)] != other.values_[load<std::uint32_t>(y.data + INDEX_AT)])
            return false;
          continue;
      }
    }
    // Different kinds: numbers compare by value across kinds, texts across Text and Day, as
    // JSON equality does.
    if (json_of(x) != other.json_of(y)) return false;
  }
  return true;
}

Rows::Cell Rows::text_cell(Key k, std::string_view s) {
  Cell c;
  c.key = k;
  // Exact days are kept inside the cell and never interned, so a long series of distinct dates
  // adds nothing to texts_.
  if (canonical_day(s)) {
    c.kind = Kind::Day;
    std::memcpy(c.data, s.data(), 10);
    store_day_number(c.spare, c.data + 10, day_of(s.data()));
    return c;
  }
  c.kind = Kind::Text;
  store<std::uint32_t>(c.data + INDEX_AT, intern(s));
  return c;
}

Rows::Cell Rows::cell_of(Key k, const json& v) {
  Cell c;
  c.key = k;
  switch (v.type()) {
    case json::value_t::null: c.kind = Kind::Null; break;
    case json::value_t::boolean: c.kind = v.get<bool>() ? Kind::True : Kind::False; break;
    case json::value_t::number_integer:
      c.kind = Kind::Int;
      store<std::int64_t>(c.data + NUMBER_AT, v.get<std::int64_t>());
      break;
    case json::value_t::number_unsigned:
      c.kind = Kind::Uint;
      store<std::uint64_t>(c.data + NUMBER_AT, v.get<std::uint64_t>());
      break;
    case json::value_t::number_float:
      c.kind = Kind::Float;
      store<double>(c.data + NUMBER_AT, v.get<double>());
      break;
    case json::value_t::string: return text_cell(k, v.get_ref<const std::string&>());
    default:
      // Arrays and objects land here and are kept whole. Replacing such a member later with set()
      // adds a new entry and leaves the old one in values_ unused.
      c.kind = Kind::Value;
      store<std::uint32_t>(c.data + INDEX_AT, static_cast<std::uint32_t>(values_.size()));
      values_.push_back(v);
      break;
  }
  return c;
}

json Rows::json_of(const Cell& c) const {
  switch (c.kind) {
    case Kind::Null: return json(nullptr);
    case Kind::False: return json(false);
    case Kind::True: return json(true);
    case Kind::Int: return json(load<std::int64_t>(c.data + NUMBER_AT));
    case Kind::Uint: return json(load<std::uint64_t>(c.data + NUMBER_AT));
    case Kind::Float: return json(load<double>(c.data + NUMBER_AT));
    case Kind::Text: return json(texts_[load<std::uint32_t>(c.data + INDEX_AT)]);
    case Kind::Day: return json(std::string(c.data, 10));
    case Kind::Value: return values_[load<std::uint32_t>(c.data + INDEX_AT)];
  }
  return json(nullptr);
}

void Rows::append_cell(std::string& out, const Cell& c) const {
  switch (c.kind) {
    case Kind::Null: out += "null"; break;
    case Kind::False: out += "false"; break;
    case Kind::True: out += "true"; break;
    case Kind::Int: append_integer(out, load<std::int64_t>(c.data + NUMBER_AT)); break;
    case Kind::Uint: append_unsigned(out, load<std::uint64_t>(c.data + NUMBER_AT)); break;
    case Kind::Float: append_double(out, load<double>(c.data + NUMBER_AT)); break;
    case Kind::Text: append_json_string(out, texts_[load<std::uint32_t>(c.data + INDEX_AT)]); break;
    case Kind::Day:
      out.push_back('"');
      out.append(c.data, 10);
      out.push_back('"');
      break;
    case Kind::Value: core::append_json(out, values_[load<std::uint32_t>(c.data + INDEX_AT)]); break;
  }
}

std::uint32_t Rows::intern(std::string_view s) {
  // Neighbouring rows mostly carry the same text (a source tag, a method).
  if (last_text_ < texts_.size() && texts_[last_text_] == s) return last_text_;
  // Texts are never removed or reordered while the series lives, so an index once stored in a cell
  // stays valid. last_text_ starts out beyond any index, which makes the shortcut above fail on an
  // empty series.
  auto it = text_index_.find(std::string(s));
  if (it != text_index_.end()) return last_text_ = it->second;
  const auto index = static_cast<std::uint32_t>(texts_.size());
  texts_.emplace_back(s);
  text_index_.emplace(texts_.back(), index);
  return last_text_ = index;
}

// Needs a row to append to: begin_row() must have been called, and the last row must be an object
// row.
void Rows::push_cell(const Cell& c) { append_to_row(rows_.back(), c); }

void Rows::append_to_row(Row& r, const Cell& c) {
  // With row 0 at cells 0-2, row 1 at 3-4 and five cells in all, adding to row 0 finds 0 + 3 != 5.
  // Its cells are copied to 5-7, `first` becomes 5 and the new cell goes to 8. A last row that
  // lost a member through erase() is moved in the same way.
  if (r.first + r.count != cells_.size()) {
    // The row's cells are not at the end of the buffer: move them there (the old ones are left
    // unused), so the new member can follow them.
    const std::uint32_t first = static_cast<std::uint32_t>(cells_.size());
    for (std::uint32_t k = 0; k < r.count; ++k) cells_.push_back(cells_[r.first + k]);
    r.first = first;
  }
  cells_.push_back(c);
  ++r.count;
}

void Rows::push_json(const json& row) {
  if (!row.is_object()) {
    // A row that is no object (a scalar, an array) is held whole.
    Cell c;
    c.kind = Kind::Value;
    store<std::uint32_t>(c.data + INDEX_AT, static_cast<std::uint32_t>(values_.size()));
    values_.push_back(row);
    // The row is pushed before its cell, so cells_.size() is still the index that the cell is
    // about to get. The cell's key stays NO_KEY, which import() relies on.
    rows_.push_back({static_cast<std::uint32_t>(cells_.size()), NOT_OBJECT});
    cells_.push_back(c);
    return;
  }
  begin_row();
  // Names are added to the key table as they first appear, so rows with different members share
  // one table.
  for (auto it = row.begin(); it != row.end(); ++it) push_cell(cell_of(add_key(it.key()), it.value()));
}

Rows::Cell Rows::import(const Rows& from, const Cell& c, std::vector<Key>& key_map) {
  Cell out = c;
  // The cell of a row held whole has no key, and NO_KEY would index past the end of key_map.
  if (c.key != NO_KEY) {
    // The map is filled on first use, so names that no copied cell uses are not added here. If
    // "close" is key 3 there and key 1 here, key_map[3] becomes 1 and later cells skip the name
    // search.
    if (key_map[c.key] == NO_KEY) key_map[c.key] = add_key(from.keys_[c.key]);
    out.key = key_map[c.key];
  }
  if (c.kind == Kind::Text) {
    store<std::uint32_t>(out.data + INDEX_AT, intern(from.texts_[load<std::uint32_t>(c.data + INDEX_AT)]));
  } else if (c.kind == Kind::Value) {
    store<std::uint32_t>(out.data + INDEX_AT, static_cast<std::uint32_t>(values_.size()));
    values_.push_back(from.values_[load<std::uint32_t>(c.data + INDEX_AT)]);
  }
  return out;
}

void Rows::push_row(const Rows& from, std::size_t i) {
  if (&from == this) {
    // A copy, not a reference, because the push_back below may move rows_. Within one series the
    // keys and indexes stay valid, so cells are duplicated as they are and may share one entry in
    // texts_ or values_.
    const Row r = rows_[i];
    if (r.count == NOT_OBJECT) {
      const Cell c = cells_[r.first];
      rows_.push_back({static_cast<std::uint32_t>(cells_.size()), NOT_OBJECT});
      cells_.push_back(c);
      return;
    }
    rows_.push_back({static_cast<std::uint32_t>(cells_.size()), r.count});
    for (std::uint32_t k = 0; k < r.count; ++k) cells_.push_back(cells_[r.first + k]);
    return;
  }
  // Built anew on each call, at a cost that grows with the other series' key table. append() uses
  // one map for all its rows, which suits copying many.
  std::vector<Key> key_map(from.keys_.size(), NO_KEY);
  const Row& r = from.rows_[i];
  if (r.count == NOT_OBJECT) {
    const Cell c = import(from, from.cells_[r.first], key_map);
    rows_.push_back({static_cast<std::uint32_t>(cells_.size()), NOT_OBJECT});
    cells_.push_back(c);
    return;
  }
  begin_row();
  for (std::uint32_t k = 0; k < r.count; ++k) push_cell(import(from, from.cells_[r.first + k], key_map));
}

void Rows::append(const Rows& from) {
  if (&from == this) {
    // The count is fixed before the loop, since every push_row() adds a row and a live bound would
    // never be reached.
    const std::size_t n = rows_.size();
    for (std::size_t i = 0; i < n; ++i) push_row(*this, i);
    return;
  }
  // The copy replaces the key table as well, so keys taken from this series while it was empty
  // must be looked up again. Cells left by dropped rows rule this shortcut out.
  if (rows_.empty() && cells_.empty()) {
    *this = from;
    return;
  }
  rows_.reserve(rows_.size() + from.rows_.size());
  cells_.reserve(cells_.size() + from.cells_.size());
  std::vector<Key> key_map(from.keys_.size(), NO_KEY);
  for (const Row& r : from.rows_) {
    if (r.count == NOT_OBJECT) {
      const Cell c = import(from, from.cells_[r.first], key_map);
      rows_.push_back({static_cast<std::uint32_t>(cells_.size()), NOT_OBJECT});
      cells_.push_back(c);
      continue;
    }
    // The count starts at zero and grows with each cell, so the row never claims a cell that is
    // not there yet.
    rows_.push_back({static_cast<std::uint32_t>(cells_.size()), 0});
    for (std::uint32_t k = 0; k < r.count; ++k) {
      cells_.push_back(import(from, from.cells_[r.first + k], key_map));
      ++rows_.back().count;
    }
  }
}

void Rows::begin_row() {
  // Cell positions are 32-bit and 0xFFFFFFFF is reserved as the NOT_OBJECT count. Cells no longer
  // used by any row count towards this limit too.
  if (cells_.size() >= NOT_OBJECT - 1) throw std::length_error("a series of more than 4 billion members");
  rows_.push_back({static_cast<std::uint32_t>(cells_.size()), 0});
}

void Rows::add(Key k, std::nullptr_t) {
  Cell c;
  c.key = k;
  c.kind = Kind::Null;
  push_cell(c);
}
void Rows::add(Key k, bool v) {
  Cell c;
  c.key = k;
  c.kind = v ? Kind::True : Kind::False;
  push_cell(c);
}
void Rows::add(Key k, long long v) {
  Cell c;
  c.key = k;
  // Signed even for non-negative values; add_unsigned() gives the kind that JSON readers build for
  // those. same_row() treats the two as equal when their values are.
  c.kind = Kind::Int;
  store<std::int64_t>(c.data + NUMBER_AT, v);
  push_cell(c);
}
void Rows::add_unsigned(Key k, std::uint64_t v) {
  Cell c;
  c.key = k;
  c.kind = Kind::Uint;
  store<std::uint64_t>(c.data + NUMBER_AT, v);
  push_cell(c);
}
void Rows::add(Key k, double v) {
  Cell c;
  c.key = k;
  c.kind = Kind::Float;
  store<double>(c.data + NUMBER_AT, v);
  push_cell(c);
}
void Rows::add(Key k, std::string_view v) { push_cell(text_cell(k, v)); }
void Rows::add_day(Key k, Days d) {
  Cell c;
  c.key = k;
  const std::string s = iso(d);
  // A Day cell has room for exactly ten characters. A day whose text has another length is stored
  // through text_cell() instead.
  if (s.size() == 10) {
    c.kind = Kind::Day;
    std::memcpy(c.data, s.data(), 10);
    store_day_number(c.spare, c.data + 10, d);
    push_cell(c);
  } else {
    push_cell(text_cell(k, s));
  }
}
void Rows::add(Key k, const json& v) { push_cell(cell_of(k, v)); }

void Rows::set(std::size_t i, Key k, const json& v) {
  Row& r = rows_[i];
  if (r.count == NOT_OBJECT) {
    json& whole = values_[load<std::uint32_t>(cells_[r.first].data + INDEX_AT)];
    if (whole.is_object()) whole[keys_[k]] = v;
    return;
  }
  for (std::uint32_t c = 0; c < r.count; ++c)
    if (cells_[r.first + c].key == k) {
      cells_[r.first + c] = cell_of(k, v);
      return;
    }
  // `k` must be a key of this series, because it is stored unchecked. The row may move to the end
  // of cells_ here, but its place in rows_ stays the same.
  append_to_row(r, cell_of(k, v));
}

void Rows::erase(std::size_t i, Key k) {
  Row& r = rows_[i];
  if (r.count == NOT_OBJECT) return;
  for (std::uint32_t c = 0; c < r.count; ++c)
    if (cells_[r.first + c].key == k) {
      // Closes the gap by shifting later members down: erasing the second of date, open, close
      // moves close into slot 1 and leaves slot 2 unused. The name keeps its key.
      for (std::uint32_t d = c + 1; d < r.count; ++d) cells_[r.first + d - 1] = cells_[r.first + d];
      --r.count;
      return;
    }
}

void Rows::drop_front(std::size_t n) {
  // Unlike clear(), this keeps the key table, so keys already held go on working for rows added
  // afterwards.
  if (n >= rows_.size()) {
    rows_.clear();
    return;
  }
  // Only the ranges move; each kept row still points at the same cells, and the dropped rows'
  // cells remain in the buffer.
  rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace orvanta::core
