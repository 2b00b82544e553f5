#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "generator/archive.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

using namespace orvanta::generator::archive;
using orvanta::core::json;
using orvanta::core::Payload;
using orvanta::testing::TempDir;

namespace {

json rows_for_days(int first_day, int count, int step = 1) {
  json rows = json::array();
  for (int i = 0; i < count; ++i) {
    int day = first_day + i * step;
    char buf[16];
    std::snprintf(buf, sizeof buf, "20%02d-%02d-%02d", 10 + day / 336, 1 + (day / 28) % 12, 1 + day % 28);
    rows.push_back(json{{"date", buf}, {"close", day}});
  }
  return rows;
}

std::string pragma(const std::filesystem::path& db, const char* sql) {
  sqlite3* h = nullptr;
  sqlite3_open(orvanta::platform::path_to_utf8(db).c_str(), &h);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, sql, -1, &st, nullptr);
  std::string out;
  if (sqlite3_step(st) == SQLITE_ROW) out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

}  // namespace

TEST(ArchiveMerge, SafetyRules) {
  const json empty = json::array();
  EXPECT_FALSE(merge_is_safe(empty, empty));
  EXPECT_TRUE(merge_is_safe(empty, json::array({json{{"date", "2026-09-11"}}})));
  EXPECT_FALSE(merge_is_safe(json::array({json{{"date", "2026-09-11"}}}), empty));
  // Fresh ends a day earlier than stored: refused whatever its size.
  json stored = json::array({json{{"date", "2026-09-10"}}, json{{"date", "2026-09-11"}}});
  json fresh = rows_for_days(0, 3000);
  fresh.push_back(json{{"date", "2026-09-10"}});
  EXPECT_FALSE(merge_is_safe(stored, fresh));

  json stored1000 = rows_for_days(0, 1000);
  json fresh800 = rows_for_days(200, 800);    // same end, 80 % of the stored span? no: own span
  json sparse799 = json::array(), sparse800 = json::array();
  for (int i = 0; i < 1000; ++i) {
    // Same span as stored (first and last day present), thinned out.
    if (i == 0 || i == 999 || (i % 5 != 1 && sparse799.size() < 798)) sparse799.push_back(stored1000[i]);
    if (i == 0 || i == 999 || (i % 5 != 1 && sparse800.size() < 799)) sparse800.push_back(stored1000[i]);
  }
  ASSERT_EQ(sparse799.size(), 799u);
  ASSERT_EQ(sparse800.size(), 800u);
  EXPECT_FALSE(merge_is_safe(stored1000, sparse799));
  EXPECT_TRUE(merge_is_safe(stored1000, sparse800));
  // A capped series (the newest 800 of 1000 dates, complete over its span) keeps being merged.
  EXPECT_TRUE(merge_is_safe(stored1000, fresh800));
}

TEST(ArchiveMerge, MergeSeriesUnionFreshWins) {
  json stored = json::array({json{{"date", "2026-01-01"}, {"v", 1}}, json{{"date", "2026-01-02"}, {"v", 2}},
                             json{{"date", "2026-01-03"}, {"v", 3}}});
  json fresh = json::array({json{{"date", "2026-01-04"}, {"v", 40}}, json{{"date", "2026-01-03"}, {"v", 30}}});
  json merged = merge_series(stored, fresh);
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[2]["v"], 30);
  EXPECT_EQ(merged[3]["date"], "2026-01-04");
}

TEST(ArchiveStore, SchemaWalUpsertNullOverwriteAndReads) {
  TempDir dir;
  const auto db = dir / "ff_data" / "orvanta.db";
  connect(db, [&](Connection& c) {
    EXPECT_EQ(write_cot(c, "gold", json::array({json{{"date", "2026-09-08"}, {"comm_net", -5.0}, {"oi", 10}}})), 1);
    EXPECT_EQ(write_ohlcv(c, "gold", json::array()), 0);
  });
  EXPECT_EQ(pragma(db, "PRAGMA journal_mode"), "wal");
  connect(db, [&](Connection& c) {
    write_cot(c, "gold", json::array({json{{"date", "2026-09-08"}, {"comm_net", nullptr}, {"oi", 12}}}));
  });
  connect(db, [&](Connection& c) {
    json rows = read_cot(c, "gold");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0]["comm_net"].is_null());
    EXPECT_EQ(rows[0]["oi"].get<double>(), 12.0);
    EXPECT_FALSE(rows[0].contains("market_key"));
    EXPECT_EQ(latest_date(c, "cot", "gold"), "2026-09-08");
    EXPECT_FALSE(latest_date(c, "cot; DROP TABLE cot", "gold").has_value());
    EXPECT_TRUE(read_cot(c, "gold", std::string("2026-09-09")).empty());
    write_market_meta(c, "gold", json{{"display_name", "Gold"}, {"tick_decimals", 1}});
    write_market_meta(c, "a'b", json{{"display_name", "Quote's"}});
    EXPECT_EQ(all_market_keys(c), (std::vector<std::string>{"a'b", "gold"}));
    EXPECT_EQ(read_market_meta(c, "gold")->at("tick_decimals"), 1);
    EXPECT_FALSE(read_market_meta(c, "none").has_value());
  });
  EXPECT_EQ(pragma(db, "SELECT sql FROM sqlite_master WHERE name = 'market_meta'").find("market_key TEXT PRIMARY KEY") !=
                std::string::npos,
            true);
}

TEST(ArchiveStore, FailureAfterPurgesRollsBackEverything) {
  TempDir dir;
  const auto db = dir / "orvanta.db";
  connect(db, [&](Connection& c) {
    write_open_interest(c, "wti_crude", json::array({json{{"date", "2026-09-08"}, {"oi", 1}, {"source", "estimate"}}}));
    write_calendar_spread(c, "wti_crude", json::array({json{{"date", "2026-09-08"}, {"spread", 0.5}}}));
  });
  EXPECT_THROW(connect(db, [&](Connection& c) {
                 purge_non_cftc_open_interest(c);
                 purge_calendar_spread(c);
                 throw std::runtime_error("disk full");
               }),
               std::runtime_error);
  connect(db, [&](Connection& c) {
    auto s = store_stats(c);
    EXPECT_EQ(s.open_interest, 1);
    EXPECT_EQ(s.calendar_spread, 1);
  });
}

TEST(ArchiveStep, MergesSafeSeriesKeepsWorseOnesAndSnapshotsSpread) {
  TempDir dir;
  const auto db = dir / "orvanta.db";
  auto payload = [](json history, json spread) {
    return json{{"continuous_contract", {{"history", history}, {"total_volume_series", json::array()}}},
                {"daily_oi_series", json::array({json{{"date", "2026-09-08"}, {"oi", 5}, {"source", "cftc_cot"}}})},
                {"calendar_spread_series", spread},
                {"cot_series", json::array()}};
  };
  json first = payload(rows_for_days(0, 100), json::array({json{{"date", "2026-09-08"}, {"spread", 1.0}}}));
  const Payload fp = Payload::from_json(first);
  auto r1 = archive_step(db, {ArchiveMarket{"gold", &fp, json{{"display_name", "Gold"}}}});
  EXPECT_EQ(r1.stats.ohlcv_bars, 100);
  EXPECT_EQ(r1.stats.calendar_spread, 1);
  EXPECT_EQ(r1.kept_local, 0);
  // Second run: a history that stops earlier is refused, the spread snapshot is replaced.
  json second = payload(rows_for_days(0, 50), json::array({json{{"date", "2026-09-09"}, {"spread", 2.0}},
                                                           json{{"date", "2026-09-10"}, {"spread", 2.5}}}));
  const Payload sp = Payload::from_json(second);
  auto r2 = archive_step(db, {ArchiveMarket{"gold", &sp, json{{"display_name", "Gold"}}}});
  EXPECT_EQ(r2.stats.ohlcv_bars, 100);
  EXPECT_EQ(r2.stats.calendar_spread, 2);
  EXPECT_EQ(r2.kept_local, 1);
  EXPECT_EQ(with_thousands(1234567), "1,234,567");
  EXPECT_EQ(with_thousands(999), "999");
}

// Rows without a readable date (null, missing, not a calendar date) are left out of the safety
// test and the upsert and counted; the dated rows beside them still land, refresh after refresh.
TEST(ArchiveStep, UndatedRowsAreDroppedNotFatal) {
  TempDir dir;
  const auto db = dir / "orvanta.db";
  const json undated[] = {json{{"date", nullptr}, {"close", 1}}, json{{"close", 2}},
                          json{{"date", "n/a"}, {"close", 3}}, json{{"date", "2026-13-40"}, {"close", 4}}, json(7)};
  auto payload = [&](int days) {
    json history = rows_for_days(0, days);
    for (const auto& r : undated) history.push_back(r);
    json cot = json::array({json{{"date", "2026-09-08"}, {"cot_net", 5}}, json{{"date", ""}, {"cot_net", 6}}});
    json spread = json::array({json{{"spread", 0.5}}});
    return json{{"continuous_contract", {{"history", history}}},
                {"cot_series", cot},
                {"calendar_spread_series", spread}};
  };
  for (int days : {100, 120}) {
    const Payload p = Payload::from_json(payload(days));
    ArchiveResult r;
    ASSERT_NO_THROW(r = archive_step(db, {ArchiveMarket{"gold", &p, json{{"display_name", "Gold"}}}}));
    EXPECT_EQ(r.dropped_undated, 7) << days;  // five price rows, one COT row, one spread row
    EXPECT_EQ(r.kept_local, 0) << days;
    EXPECT_EQ(r.stats.ohlcv_bars, days);
    EXPECT_EQ(r.stats.cot, 1);
    EXPECT_EQ(r.stats.calendar_spread, 0);
  }
  EXPECT_EQ(pragma(db, "SELECT COUNT(*) FROM ohlcv_bars WHERE date NOT LIKE '20__-__-__'"), "0");
  // Undated rows alone are no fresh series: nothing is merged, the stored rows stay.
  const json only_undated = json::array({undated[0], undated[2]});
  EXPECT_FALSE(merge_is_safe(json::array(), only_undated));
  EXPECT_EQ(merge_series(rows_for_days(0, 2), only_undated).size(), 2u);
}

// ---- Rows already stored as they are ------------------------------------------------------------
// The archive step leaves a stored row alone when the fresh row would store exactly the same
// values. Each case below writes a base series and then a changed one, through the archive step
// into one file and through a plain upsert of every row (nothing skipped) into another; both
// files must then hold the same values of the same storage types, bit for bit, and again after
// the base series is written back.

namespace {

// Every row of `table` ordered by its key, each value with its storage type, doubles by bits.
std::vector<std::string> dump(const std::filesystem::path& db, const std::string& table) {
  sqlite3* h = nullptr;
  sqlite3_open(orvanta::platform::path_to_utf8(db).c_str(), &h);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, ("SELECT * FROM " + table + " ORDER BY market_key, date").c_str(), -1, &st, nullptr);
  std::vector<std::string> out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string line;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL: line += "|null"; break;
        case SQLITE_INTEGER: line += "|int:" + std::to_string(sqlite3_column_int64(st, i)); break;
        case SQLITE_FLOAT: {
          const double d = sqlite3_column_double(st, i);
          uint64_t bits;
          std::memcpy(&bits, &d, sizeof bits);
          line += "|real:" + std::to_string(bits);
          break;
        }
        default: line += "|text:" + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
      }
    }
    out.push_back(line);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

// The reference: every row upserted, every column overwritten, values bound by their JSON kind
// (objects and arrays as their JSON text).
void plain_upsert(const std::filesystem::path& db, const std::string& table, const std::vector<std::string>& cols,
                  const json& rows) {
  init_db(db);
  sqlite3* h = nullptr;
  sqlite3_open(orvanta::platform::path_to_utf8(db).c_str(), &h);
  std::string names = "market_key", marks = "?", sets;
  for (const auto& c : cols) {
    names += ", " + c;
    marks += ", ?";
    if (c != "date") sets += (sets.empty() ? "" : ", ") + c + " = excluded." + c;
  }
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, ("INSERT INTO " + table + " (" + names + ") VALUES (" + marks +
                         ") ON CONFLICT(market_key, date) DO UPDATE SET " + sets).c_str(), -1, &st, nullptr);
  for (const auto& row : rows) {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    sqlite3_bind_text(st, 1, "gold", -1, SQLITE_STATIC);
    for (std::size_t i = 0; i < cols.size(); ++i) {
      const int at = static_cast<int>(i) + 2;
      if (!row.contains(cols[i])) continue;
      const json& v = row[cols[i]];
      if (v.is_boolean()) sqlite3_bind_int(st, at, v.get<bool>());
      else if (v.is_number_integer()) sqlite3_bind_int64(st, at, v.get<int64_t>());
      else if (v.is_number_float()) sqlite3_bind_double(st, at, v.get<double>());
      else if (v.is_string()) sqlite3_bind_text(st, at, v.get<std::string>().c_str(), -1, SQLITE_TRANSIENT);
      else if (v.is_structured()) sqlite3_bind_text(st, at, orvanta::core::dump_json(v).c_str(), -1, SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(h);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
}

}  // namespace

TEST(ArchiveStep, SkipsOnlyRowsStoredExactlyAsTheyAre) {
  const std::vector<std::string> bar_cols = {"date", "open", "high", "low", "close", "volume", "source"};
  const std::vector<std::string> volume_cols = {"date", "volume", "source", "method", "contract_count"};
  json bars = json::array(), volumes = json::array();
  for (int i = 0; i < 12; ++i) {
    char d[16];
    std::snprintf(d, sizeof d, "2026-03-%02d", i + 1);
    bars.push_back(json{{"date", d}, {"open", 10.1 + i}, {"high", 11.0 + i}, {"low", 9.5 + i}, {"close", 10.7 + i},
                        {"volume", 1000 + i}, {"source", "yahoo"}});
    volumes.push_back(json{{"date", d}, {"volume", 5000.5}, {"source", "yahoo_contracts"}, {"method", "contract_sum"},
                           {"contract_count", 7}});
  }
  using Change = std::function<void(json& bars, json& volumes)>;
  const std::pair<const char*, Change> cases[] = {
      {"nothing changed", [](json&, json&) {}},
      {"close one ulp higher",
       [](json& b, json&) { b[3]["close"] = std::nextafter(b[3]["close"].get<double>(), 1e9); }},
      {"whole volume sent as a double", [](json& b, json&) { b[4]["volume"] = 1004.0; }},
      {"count sent as a double, same and fractional",
       [](json&, json& v) { v[1]["contract_count"] = 7.0; v[2]["contract_count"] = 7.5; }},
      {"count sent as text and as true",
       [](json&, json& v) { v[3]["contract_count"] = "7"; v[4]["contract_count"] = true; }},
      {"count past 2^53",
       [](json&, json& v) { v[5]["contract_count"] = 9007199254740993LL; v[6]["contract_count"] = 9007199254740992.0; }},
      {"source null, missing, a number",
       [](json& b, json&) { b[1]["source"] = nullptr; b[2].erase("source"); b[3]["source"] = 5; }},
      {"price as text", [](json& b, json&) { b[5]["open"] = "10"; b[6]["open"] = "n/a"; }},
      {"negative zero and NaN", [](json& b, json&) { b[7]["low"] = -0.0; b[8]["low"] = std::nan(""); }},
      {"big whole number into a REAL column", [](json& b, json&) { b[9]["volume"] = 9007199254740993LL; }},
      {"keys in another order, unknown keys",
       [](json& b, json&) {
         b[10] = json{{"estimated", true}, {"source", "yahoo"}, {"close", 20.7}, {"date", "2026-03-11"},
                      {"open", 20.1}, {"high", 21.0}, {"low", 19.5}, {"volume", 1010}};
       }},
      {"rows out of order, a date twice (the last wins)",
       [](json& b, json&) {
         std::swap(b[0], b[11]);
         json again = b[2];
         again["close"] = 99.0;
         b.push_back(again);
       }},
      {"a date with a time is a key of its own",
       [](json& b, json&) { json r = b[4]; r["date"] = "2026-03-05T00:00:00"; b.push_back(r); }},
      {"numbers past int64, infinity, nested values",
       [](json& b, json& v) {
         b[1]["volume"] = 18446744073709551615ULL;
         b[2]["high"] = std::numeric_limits<double>::infinity();
         b[3]["source"] = json{{"feed", 1}};
         b[4]["open"] = json::array({1, 2});
         v[7]["contract_count"] = 1e300;
         v[8]["contract_count"] = 18446744073709551615ULL;
         v[9]["contract_count"] = -9223372036854775808.0;  // -2^63 stays a float in SQLite
       }},
      {"a column no row has",
       [](json& b, json& v) {
         for (auto& r : b) r.erase("volume");
         for (auto& r : v) r.erase("method");
       }},
  };
  for (const auto& [name, change] : cases) {
    TempDir dir;
    const auto ours = dir / "ours.db", plain = dir / "plain.db";
    json changed_bars = bars, changed_volumes = volumes;
    change(changed_bars, changed_volumes);
    for (const json* b : {&bars, &changed_bars, &bars}) {
      const json& v = b == &bars ? volumes : changed_volumes;
      const Payload p = Payload::from_json(json{{"continuous_contract", {{"history", *b}, {"total_volume_series", v}}}});
      const auto r = archive_step(ours, {ArchiveMarket{"gold", &p, json{{"display_name", "Gold"}}}});
      ASSERT_EQ(r.kept_local, 0) << name;
      plain_upsert(plain, "ohlcv_bars", bar_cols, *b);
      plain_upsert(plain, "total_volume", volume_cols, v);
      ASSERT_EQ(dump(ours, "ohlcv_bars"), dump(plain, "ohlcv_bars")) << name;
      ASSERT_EQ(dump(ours, "total_volume"), dump(plain, "total_volume")) << name;
    }
  }
}

namespace {

void sql(const std::filesystem::path& db, const std::string& statement) {
  sqlite3* h = nullptr;
  sqlite3_open(orvanta::platform::path_to_utf8(db).c_str(), &h);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, statement.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
}

}  // namespace

// After a step the archive records, per series, market and year, what it stored; the next step
// passes over a year whose fresh rows are exactly the recorded ones, unless something else wrote
// or deleted rows of that series since.
TEST(ArchiveStep, RecordedYearsArePassedOverUntilSomethingElseWritesThem) {
  json bars = json::array(), volumes = json::array();
  for (const char* d : {"2025-12-22", "2025-12-23", "2025-12-29", "2026-01-02", "2026-01-05", "2026-01-06"}) {
    bars.push_back(json{{"date", d}, {"close", 10.5}, {"source", "yahoo"}});
    volumes.push_back(json{{"date", d}, {"volume", 5000.0}, {"source", "yahoo_contracts"}});
  }
  // A volume row that every step's purge deletes again before the step writes it back.
  volumes[1]["source"] = "yfinance_volume_gap_fill";
  const Payload p = Payload::from_json(json{{"continuous_contract", {{"history", bars}, {"total_volume_series", volumes}}}});
  auto step = [&](const std::filesystem::path& db) {
    ASSERT_EQ(archive_step(db, {ArchiveMarket{"gold", &p, json{{"display_name", "Gold"}}}}).kept_local, 0);
  };
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> between;
    bool restored;  // the next step with the same rows puts back what the first one stored
  };
  const std::vector<Case> cases{
      {"nothing", [](const auto&) {}, true},
      {"a write by market into a recorded year",
       [](const auto& db) {
         connect(db, [](Connection& c) { write_ohlcv(c, "gold", json::array({json{{"date", "2025-12-23"}, {"close", 1.0}}})); });
       },
       true},
      // The purge deleted the 2025 gap-fill row; the purge's own deletion drops the records.
      {"a purge", [](const auto&) {}, true},
      // A change made behind the archive's back is not seen: the year is not read back.
      {"an edit outside the archive's writers",
       [](const auto& db) { sql(db, "UPDATE ohlcv_bars SET close = 1.0 WHERE date = '2025-12-23'"); }, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto db = dir / "orvanta.db";
    step(db);
    const auto bars_stored = dump(db, "ohlcv_bars"), volumes_stored = dump(db, "total_volume");
    EXPECT_EQ(pragma(db, "SELECT COUNT(*) FROM archive_year_digest"), "4") << c.name;  // 2 series x 2 years
    c.between(db);
    step(db);
    EXPECT_EQ(dump(db, "ohlcv_bars") == bars_stored, c.restored) << c.name;
    EXPECT_EQ(dump(db, "total_volume"), volumes_stored) << c.name;
  }
}
