// The end-of-day archive: one SQLite file (ff_data/orvanta.db) behind the JSON data files.
// Every series is keyed by market key and session date; writes are upserts (the last write for a
// key and date wins) and a refresh is one transaction. Rows travel as JSON objects keyed by
// column name, or, for a payload's series and parts, as typed Rows with the same member names.
//
// Owns: the schema, the connection with its statement wrapper and transaction helper
// (archive.cpp), and one file per table family: the price series, metadata and the refresh's
// archive step (archive_series.cpp), the year digests (archive_year_digest.cpp), the COT trader
// groups (archive_cot_detail.cpp); single-contract bars are contract_bars.hpp's. Must not call:
// any fetcher or file of ff_data other than the database. Thread safety: a Connection and its
// Statements belong to one thread; only the generator process opens the archive, and the refresh
// lock keeps two generators apart.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/payload.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orvanta::generator::archive {

using core::json;

class Connection {
 public:
  explicit Connection(const std::filesystem::path& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* handle() const { return db_; }
  void exec(const char* sql);
 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement on a connection, finalized on destruction. step() is true for a row,
// false when done and throws on an error; reset() also clears the bindings.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() { return st_; }
  bool step();
  void reset();
  void bind_text(int i, std::string_view s);  // copies the text
  // Binds the text without copying it: it must stay unchanged until the next reset().
  void bind_text_ref(int i, std::string_view s);
  // Strings are bound without copying (see bind_text_ref); objects and arrays as their JSON text.
  void bind_json(int i, const json& v);

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// Opens the archive (creating folder, file and tables), runs `work` inside one transaction and
// commits when it returns; when it throws, nothing of it is committed and the error propagates.
// The connection is always closed.
void connect(const std::filesystem::path& path, const std::function<void(Connection&)>& work);
std::filesystem::path init_db(const std::filesystem::path& path);

int write_ohlcv(Connection& c, std::string_view market_key, const json& bars);
int write_total_volume(Connection& c, std::string_view market_key, const json& rows);
int write_open_interest(Connection& c, std::string_view market_key, const json& rows);
int write_cot(Connection& c, std::string_view market_key, const json& rows);
int write_calendar_spread(Connection& c, std::string_view market_key, const json& rows);
int write_market_meta(Connection& c, std::string_view market_key, const json& meta);

void purge_non_cftc_open_interest(Connection& c);
void purge_estimated_volume_gap_fill(Connection& c);
void purge_suspect_volume_markers(Connection& c);
void purge_calendar_spread(Connection& c);

using FirstDate = std::optional<std::string>;
json read_ohlcv(Connection& c, std::string_view market_key, const FirstDate& first = std::nullopt);
json read_total_volume(Connection& c, std::string_view market_key, const FirstDate& first = std::nullopt);
json read_open_interest(Connection& c, std::string_view market_key, const FirstDate& first = std::nullopt);
json read_cot(Connection& c, std::string_view market_key, const FirstDate& first = std::nullopt);
json read_calendar_spread(Connection& c, std::string_view market_key, const FirstDate& first = std::nullopt);
std::optional<json> read_market_meta(Connection& c, std::string_view market_key);
// `table` must name one of the series tables; anything else answers nullopt.
std::optional<std::string> latest_date(Connection& c, std::string_view table, std::string_view market_key);
std::vector<std::string> all_market_keys(Connection& c);

struct StoreStats {
  int64_t ohlcv_bars = 0, total_volume = 0, open_interest = 0, cot = 0, calendar_spread = 0,
          market_meta = 0;
};
StoreStats store_stats(Connection& c);

// Whether fresh rows may be merged over stored rows (see the definition for the measure). Here
// and in merge_series a row counts only with a readable date (text starting "YYYY-MM-DD").
bool merge_is_safe(const json& stored, const json& fresh, double min_keep_ratio = 0.8);
// Union by date, fresh rows replacing stored rows of the same date, ascending by date.
json merge_series(const json& stored, const json& fresh);

// What the write phase hands to the archive step for one market.
struct ArchiveMarket {
  std::string key;
  // The payload as written to its category file: price history and total volume are read from
  // its Rows, open interest, COT and calendar spread from its JSON fields.
  const core::Payload* payload = nullptr;
  json meta;  // market_meta columns (display_name ... quality_json)
};

struct ArchiveResult {
  StoreStats stats;
  int kept_local = 0;  // series whose fresh rows were not safe to merge
  int dropped_undated = 0;  // rows left out because they carry no readable date
};

// The refresh's archive step: purges, merges of price history, total volume, open interest and
// COT, spread snapshot and metadata, all in one transaction; `more` (when set) writes further
// tables inside that same transaction, before the row counts are taken. Stored rows that a fresh
// row would leave exactly as they are are not written again.
ArchiveResult archive_step(const std::filesystem::path& db_path, const std::vector<ArchiveMarket>& markets,
                           const std::function<void(Connection&)>& more = {});

// Rows of the COT trader groups (one per market, report, group and week; see
// sources/cot_detail.hpp for their columns), upserted by (market_key, report, grp, date).
int write_cot_detail(Connection& c, std::string_view market_key, const json& rows);
// The market's group rows ordered by report, group and date.
json read_cot_detail(Connection& c, std::string_view market_key);
int64_t count_cot_detail(Connection& c);

// "1234567" -> "1,234,567"
std::string with_thousands(int64_t n);

}  // namespace orvanta::generator::archive
