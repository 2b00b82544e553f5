/*
 * Opens the SQLite database, makes sure its tables exist, and turns SQLite's return codes into
 * exceptions. Work enters through connect(), which holds one Connection and one transaction around
 * a callback; the callback reads and writes through Statements on that connection's handle. A
 * Statement goes through bind, step and reset for each row, and has to be destroyed before its
 * Connection, because sqlite3_close refuses to close while a statement is unfinalized.
 */
#include "generator/archive.hpp"

#include <sqlite3.h>

#include <stdexcept>

#include "generator/archive_rows.hpp"
#include "platform/system.hpp"

// The archive's connection, statement wrapper and transaction helper, and the schema every
// connection creates. The table families live beside this file: archive_series.cpp (the price
// series and market metadata, and the refresh's archive step), archive_year_digest.cpp,
// archive_cot_detail.cpp, and contract_bars.cpp for single-contract bars.

namespace orvanta::generator::archive {
namespace fs = std::filesystem;

namespace {

// IF NOT EXISTS leaves a present table untouched, so a column added here doesn't reach a database
// that already has the table. The primary keys double as the conflict targets of the upserts and
// must change together with them.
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

}  // namespace

namespace detail {

// sqlite3_errmsg describes the connection's latest failure, so call this before any other SQLite
// call on it.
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
    // NULL lands here, and so would a BLOB.
    default: return json(nullptr);
  }
}

// A table name can't be a bound parameter, so it is joined into the text and must be a fixed name
// from the code.
int64_t count_rows(Connection& c, const char* table) {
  Statement st(c.handle(), std::string("SELECT COUNT(*) FROM ") + table);
  st.step();
  return sqlite3_column_int64(st.get(), 0);
}

// Parameter 1 is the market key and column c is parameter c + 2, the order write_cells binds in.
// Columns date and oi give "(market_key, date, oi) VALUES (?, ?, ?) ON CONFLICT(market_key, date)
// DO UPDATE SET oi = excluded.oi WHERE oi IS NOT excluded.oi".
std::string Upsert::sql(const Table& t) {
  std::string cols = "market_key", marks = "?", sets, changed;
  for (const Column& col : t.columns) {
    const std::string name(col.name);
    cols += ", " + name;
    marks += ", ?";
    if (t.keyed_by_date && name == "date") continue;
    if (!sets.empty()) sets += ", ", changed += " OR ";
    sets += name + " = excluded." + name;
    // IS NOT compares NULL as a value; with <> a change from or to NULL would yield NULL and the
    // update would be skipped.
    changed += name + " IS NOT excluded." + name;
  }
  const std::string conflict = t.keyed_by_date ? "market_key, date" : "market_key";
  return std::string("INSERT INTO ") + t.name + " (" + cols + ") VALUES (" + marks + ") ON CONFLICT(" + conflict +
         ") DO UPDATE SET " + sets + " WHERE " + changed;
}

}  // namespace detail

using detail::bind_cell;
using detail::cell_of;
using detail::fail;

Statement::Statement(sqlite3* db, const std::string& sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK) fail(db, "prepare");
}

Statement::~Statement() { sqlite3_finalize(st_); }

bool Statement::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code throws, including a lock that outlasts the busy timeout.
  fail(db_, "step");
}

void Statement::reset() {
  sqlite3_reset(st_);
  // sqlite3_reset keeps the bindings, so without this a column absent from the next row would
  // repeat the previous row's value.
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
  // A failure here is ignored because the open below then fails and reports it.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // SQLite takes UTF-8 file names on every platform (a Windows path is UTF-16 inside).
  if (sqlite3_open_v2(platform::path_to_utf8(path).c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails; its message must be copied
    // before the close.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open " + platform::path_to_utf8(path) + ": " + msg);
  }
  // Waits up to 10 seconds for a lock; set first so that the statements below wait too.
  sqlite3_busy_timeout(db_, 10000);
  try {
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec(kSchema);
  } catch (...) {
    // The destructor doesn't run when a constructor throws, so the handle is closed here.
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
  // Takes the write lock at once, so waiting for another writer happens before any work is done.
  c.exec("BEGIN IMMEDIATE");
  try {
    work(c);
    // Inside the try, so a failed commit is rolled back as well.
    c.exec("COMMIT");
  } catch (...) {
    // SQLite may already have rolled back by itself; an error from this must not replace the
    // original one.
    try { c.exec("ROLLBACK"); } catch (...) {}
    throw;
  }
}

fs::path init_db(const fs::path& path) {
  Connection c(path);
  return path;
}

std::string with_thousands(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  int count = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    // Counts digits from the right: 1234567 gets a comma after 567 and after 234, and none in
    // front of the leading 1.
    if (count && count % 3 == 0) out.insert(out.begin(), ',');
    out.insert(out.begin(), *it);
    ++count;
  }
  return n < 0 ? "-" + out : out;
}

}  // namespace orvanta::generator::archive
