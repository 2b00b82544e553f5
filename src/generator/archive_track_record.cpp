/*
 * Keeps one row per market and day of signal words, score and an input digest in track_record_day,
 * and rebuilds per-contract bar series from contract_bars. The writer loads the digests already
 * stored for a market and upserts just the days whose digest differs, so a repeated run over
 * unchanged days writes nothing. The stored days can be read back as JSON or as typed days, where
 * the words become directions and the hex digest a number again. The functions create the table
 * they need first, so they can be called in any order on a fresh database.
 */
#include "generator/archive_track_record.hpp"

#include <sqlite3.h>

#include <cstdlib>
#include <map>
#include <unordered_map>

#include "core/dates.hpp"
#include "generator/contract_bars.hpp"

#include "screener/seasonal.hpp"

namespace orvanta::generator::archive {
namespace {

const char* seasonal_word(int v) { return v > 0 ? "bullish" : (v < 0 ? "bearish" : "neutral"); }
// There is no neutral word here: zero maps to "discount", the same as a negative value.
const char* structure_word(int v) { return v > 0 ? "premium" : "discount"; }

// An absent signal is stored as NULL, which keeps it distinct from a signal present with the value
// 0. The NULL must be bound explicitly, because sqlite3_reset keeps earlier bindings and the
// previous day's word could otherwise carry over.
void bind_word(Statement& st, int i, const std::optional<int>& v, const char* (*word)(int)) {
  if (v) st.bind_text(i, word(*v));
  else sqlite3_bind_null(st.get(), i);
}

// Fills 16 digits from the right, four bits at a time, so the text has a fixed width: 0x1f becomes
// "000000000000001f". The writer compares digests as text, so a change of width or case would make
// every stored day look changed.
std::string hex(std::uint64_t v) {
  static const char* digits = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = digits[v & 15];
  return out;
}

json column_text(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return nullptr;
  return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
}

}  // namespace

// WITHOUT ROWID keeps the rows in the primary key's own tree, so one market's days lie together in
// date order, as the reads below ask for them.
void ensure_track_record_table(Connection& c) {
  c.exec(
      "CREATE TABLE IF NOT EXISTS track_record_day ("
      " market_key TEXT NOT NULL, date TEXT NOT NULL,"
      " seasonal TEXT, cot_hedge TEXT, structure TEXT, score INTEGER,"
      " inputs TEXT NOT NULL,"
      " PRIMARY KEY (market_key, date)) WITHOUT ROWID");
}

// Returns the number of days inserted or updated, not the number passed in. Stored days absent
// from market.days are left as they are; nothing is deleted here.
int write_track_record_days(Connection& c, const screener::MarketTrackRecord& market) {
  ensure_track_record_table(c);
  std::unordered_map<std::string, std::string> stored;
  {
    Statement read(c.handle(), "SELECT date, inputs FROM track_record_day WHERE market_key = ?");
    read.bind_text(1, market.key);
    while (read.step()) {
      stored.emplace(reinterpret_cast<const char*>(sqlite3_column_text(read.get(), 0)),
                     reinterpret_cast<const char*>(sqlite3_column_text(read.get(), 1)));
    }
  }
  Statement up(c.handle(),
               "INSERT INTO track_record_day (market_key, date, seasonal, cot_hedge, structure, score, inputs) "
               "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (market_key, date) DO UPDATE SET "
               "seasonal = excluded.seasonal, cot_hedge = excluded.cot_hedge, structure = excluded.structure, "
               "score = excluded.score, inputs = excluded.inputs");
  int written = 0;
  for (const auto& d : market.days) {
    // A day with none of the three signals is skipped even if it has a score, and a row already
    // stored for that date stays untouched.
    if (!d.seasonal && !d.cot_hedge && !d.structure) continue;
    const std::string inputs = hex(d.inputs);
    // The digest alone decides: a day whose words or score differ but whose digest is the same is
    // not rewritten.
    if (auto it = stored.find(d.date); it != stored.end() && it->second == inputs) continue;
    up.bind_text(1, market.key);
    up.bind_text(2, d.date);
    bind_word(up, 3, d.seasonal, seasonal_word);
    bind_word(up, 4, d.cot_hedge, seasonal_word);
    bind_word(up, 5, d.structure, structure_word);
    if (d.score) sqlite3_bind_int(up.get(), 6, *d.score);
    else sqlite3_bind_null(up.get(), 6);
    up.bind_text(7, inputs);
    up.step();
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this must
    // come before the next day's binds.
    up.reset();
    ++written;
  }
  return written;
}

json read_track_record_days(Connection& c, std::string_view market_key) {
  ensure_track_record_table(c);
  json out = json::array();
  Statement st(c.handle(),
               "SELECT date, seasonal, cot_hedge, structure, score, inputs FROM track_record_day "
               "WHERE market_key = ? ORDER BY date");
  st.bind_text(1, market_key);
  while (st.step()) {
    json row = json::object();
    row["date"] = column_text(st.get(), 0);
    row["seasonal"] = column_text(st.get(), 1);
    row["cot_hedge"] = column_text(st.get(), 2);
    row["structure"] = column_text(st.get(), 3);
    row["score"] = sqlite3_column_type(st.get(), 4) == SQLITE_NULL ? json(nullptr)
                                                                    : json(sqlite3_column_int(st.get(), 4));
    row["inputs"] = column_text(st.get(), 5);
    out.push_back(std::move(row));
  }
  return out;
}

std::int64_t count_track_record_days(Connection& c) {
  ensure_track_record_table(c);
  Statement st(c.handle(), "SELECT COUNT(*) FROM track_record_day");
  return st.step() ? sqlite3_column_int64(st.get(), 0) : 0;
}

namespace {

// Turns a stored word back into a direction. NULL stays an empty optional, so a missing signal is
// not mistaken for a direction of 0.
std::optional<int> word_value(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return std::nullopt;
  const int dir = screener::detail::signal_word_dir(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
  return dir;
}

std::string text_of(sqlite3_stmt* st, int i) {
  const auto* p = sqlite3_column_text(st, i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
           : std::string();
}

}  // namespace

std::vector<screener::StoredTrackDay> read_stored_track_days(Connection& c, std::string_view market_key) {
  ensure_track_record_table(c);
  std::vector<screener::StoredTrackDay> out;
  Statement st(c.handle(),
               "SELECT date, seasonal, cot_hedge, structure, score, inputs FROM track_record_day "
               "WHERE market_key = ? ORDER BY date");
  st.bind_text(1, market_key);
  while (st.step()) {
    screener::StoredTrackDay d;
    d.date = text_of(st.get(), 0);
    d.seasonal = word_value(st.get(), 1);
    d.cot_hedge = word_value(st.get(), 2);
    d.structure = word_value(st.get(), 3);
    if (sqlite3_column_type(st.get(), 4) != SQLITE_NULL) d.score = sqlite3_column_int(st.get(), 4);
    // An unreadable digest reads as 0, which no computed day has: the day is written again.
    d.inputs = std::strtoull(text_of(st.get(), 5).c_str(), nullptr, 16);
    out.push_back(std::move(d));
  }
  return out;
}

// Works in two passes: the first takes each contract's earliest bar whatever its volume, the
// second adds the later bars with a volume of at least 1. A contract with volumes 0, 0 and 50 on
// three successive days thus keeps the first and third. Contracts come back in symbol order, each
// with its bars in date order.
std::vector<screener::ArchivedContract> read_archived_contracts(Connection& c, std::string_view market_key) {
  ensure_contract_bars_table(c);
  std::map<std::string, screener::ArchivedContract> by_symbol;
  // The first bar of each contract (the table is keyed by market, date, contract: one range).
  {
    // This relies on SQLite's rule that, with a single MIN in the query, the bare columns come
    // from the row holding that minimum. Adding another aggregate such as MAX could take the
    // prices from a different row.
    Statement st(c.handle(),
                 "SELECT contract_symbol, MIN(date), open, high, low, close, volume, delivery_month, expiry "
                 "FROM contract_bars WHERE market_key = ? GROUP BY contract_symbol");
    st.bind_text(1, market_key);
    while (st.step()) {
      const auto day = core::coerce_iso_date(text_of(st.get(), 1));
      // A contract whose earliest date cannot be parsed gets no map entry, so the second pass
      // drops its later bars too.
      if (!day) continue;
      auto& contract = by_symbol[text_of(st.get(), 0)];
      contract.contract_symbol = text_of(st.get(), 0);
      contract.delivery_month = text_of(st.get(), 7);
      if (sqlite3_column_type(st.get(), 8) != SQLITE_NULL) contract.expiry = text_of(st.get(), 8);
      contract.bars.push_back(screener::ArchivedContractBar{
          static_cast<std::int32_t>(day->time_since_epoch().count()), sqlite3_column_double(st.get(), 2),
          sqlite3_column_double(st.get(), 3), sqlite3_column_double(st.get(), 4), sqlite3_column_double(st.get(), 5),
          static_cast<long long>(sqlite3_column_double(st.get(), 6))});
    }
  }
  Statement st(c.handle(),
               "SELECT contract_symbol, date, open, high, low, close, volume FROM contract_bars "
               "WHERE market_key = ? AND volume >= 1 ORDER BY contract_symbol, date");
  st.bind_text(1, market_key);
  std::string symbol;
  screener::ArchivedContract* contract = nullptr;
  while (st.step()) {
    const auto* sym = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
    // Rows arrive grouped by symbol, so the map is searched once per contract found. The pointer
    // stays valid because this pass adds nothing to the map.
    if (!contract || symbol != sym) {
      symbol = sym;
      auto it = by_symbol.find(symbol);
      contract = it == by_symbol.end() ? nullptr : &it->second;
      if (!contract) continue;
    }
    const auto day = core::coerce_iso_date(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 1)));
    if (!day) continue;
    const auto d = static_cast<std::int32_t>(day->time_since_epoch().count());
    // front() is safe to read because the first pass adds a bar to each entry it creates. Without
    // this check, a first bar with volume would appear twice.
    if (d == contract->bars.front().day) continue;  // the first bar, already held
    contract->bars.push_back(screener::ArchivedContractBar{
        d, sqlite3_column_double(st.get(), 2), sqlite3_column_double(st.get(), 3), sqlite3_column_double(st.get(), 4),
        sqlite3_column_double(st.get(), 5), static_cast<long long>(sqlite3_column_double(st.get(), 6))});
  }
  std::vector<screener::ArchivedContract> out;
  out.reserve(by_symbol.size());
  for (auto& [sym, c2] : by_symbol) out.push_back(std::move(c2));
  return out;
}

}  // namespace orvanta::generator::archive
