// Single-contract bars in the archive: cleaned on capture, upserted without ever shortening a
// contract's stored history, capped to the settled session, in the archive step's transaction.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cmath>
#include <functional>

#include "core/dates.hpp"
#include "generator/archive.hpp"
#include "generator/contract_bars.hpp"
#include "support/temp_dir.hpp"

namespace orvanta::generator {
namespace {

using core::json;

std::int32_t day(const char* iso) {
  return static_cast<std::int32_t>(core::parse_iso_date(iso)->time_since_epoch().count());
}

core::DailyBar bar(const char* date, double close, std::optional<long long> volume = 10) {
  return core::DailyBar{date, close, close, close, close, volume, std::nullopt, std::nullopt};
}

std::vector<std::string> rows(const std::filesystem::path& db, const char* sql) {
  sqlite3* h = nullptr;
  sqlite3_open(db.string().c_str(), &h);
  sqlite3_stmt* st = nullptr;
  std::vector<std::string> out;
  if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const auto* t = sqlite3_column_text(st, i);
        line += (i ? "|" : "") + std::string(t ? reinterpret_cast<const char*>(t) : "null");
      }
      out.push_back(line);
    }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

TEST(ContractBars, CaptureKeepsOneCleanBarPerDateWithItsPrintedClose) {
  market::ContractMonth c;
  c.contract_symbol = "GCQ26";
  c.delivery_month = "2026-08";
  c.expiry = "2026-08-27";
  core::DailyBar nan_bar = bar("2026-01-07", 5);
  nan_bar.high = std::nan("");
  const ContractBars got = contract_bars_from_history(
      c, {bar("2026-01-06", 2000.123456), bar("2026-01-05", 1999, std::nullopt), bar("2026-01-06", 2001),
          bar("", 3), bar("2026-01-08", 0), nan_bar, bar("not-a-date", 4), bar("2026-01-09", -37.63)});
  ASSERT_EQ(got.bars.size(), 4u);
  EXPECT_EQ(got.bars[0].day, day("2026-01-05"));
  EXPECT_EQ(got.bars[0].volume, 0);     // missing volume reads as 0
  EXPECT_EQ(got.bars[1].close, 2001);   // the later answer for a date wins
  EXPECT_EQ(got.bars[2].close, 0);      // zero and negative settles are real prices
  EXPECT_EQ(got.bars[3].close, -37.63);
  EXPECT_EQ(got.expiry, "2026-08-27");
}

// The last storable day: the board's settled session, never past the latest session whose settle
// time (17:30 New York) has passed.
TEST(ContractBars, StoredOnlyUpToTheSessionSettledByTheClock) {
  const auto et = [](const char* d, int hour, int minute) { return core::ZonedTime{*core::parse_iso_date(d), hour, minute, 0}; };
  struct Case {
    std::optional<const char*> board;
    core::ZonedTime now;
    const char* last;
  } cases[] = {
      {"2026-09-14", et("2026-09-14", 14, 0), "2026-09-11"},   // Monday 14:00: today still forming
      {"2026-09-14", et("2026-09-14", 17, 29), "2026-09-11"},
      {"2026-09-14", et("2026-09-14", 17, 30), "2026-09-14"},
      {"2026-09-11", et("2026-09-14", 18, 0), "2026-09-11"},   // the board lags: its session
      {std::nullopt, et("2026-09-14", 9, 0), "2026-09-11"},    // no board: the clock alone
      {std::nullopt, et("2026-09-12", 20, 0), "2026-09-11"},   // Saturday
  };
  for (const auto& c : cases) {
    std::optional<core::Days> board;
    if (c.board) board = *core::parse_iso_date(*c.board);
    EXPECT_EQ(core::iso(settled_contract_bar_day(board, c.now)), c.last) << (c.board ? *c.board : "none");
  }

  // Written through the archive step with that day, the forming session stays out.
  testing::TempDir dir;
  const auto db = dir / "orvanta.db";
  DataSet dataset;
  auto set = std::make_shared<ContractBarSet>();
  set->push_back(ContractBars{"CLK20", "2020-05", std::string("2020-04-21"),
                              {ContractBar{day("2020-04-17"), 1, 1, 1, 18.27, 3}, ContractBar{day("2020-04-20"), 1, 1, 1, -37.63, 3},
                               ContractBar{day("2020-04-21"), 1, 1, 1, 10.01, 3}}});
  MarketEntry entry;
  entry.contract_bars = set;
  dataset.emplace_back("wti_crude", std::move(entry));
  archive::archive_step(db, {}, [&](archive::Connection& c) {
    write_dataset_contract_bars(c, dataset, settled_contract_bar_day(*core::parse_iso_date("2020-04-21"), et("2020-04-21", 14, 0)));
  });
  EXPECT_EQ(rows(db, "SELECT date, close FROM contract_bars ORDER BY date"),
            (std::vector<std::string>{"2020-04-17|18.27", "2020-04-20|-37.63"}));
}

TEST(ContractBars, FreshAnswersNeverShortenTheStoredHistory) {
  testing::TempDir dir;
  const auto db = dir / "orvanta.db";
  const auto contract = [](std::vector<std::pair<const char*, double>> closes) {
    ContractBars c{"GCQ26", "2026-08", std::string("2026-08-27"), {}};
    for (auto [d, close] : closes) c.bars.push_back(ContractBar{day(d), close, close, close, close, 5});
    return c;
  };
  archive::connect(db, [&](archive::Connection& c) {
    EXPECT_EQ(write_contract_bars(c, "gold", {contract({{"2026-01-05", 1}, {"2026-01-06", 2}, {"2026-01-07", 3}})}), 3);
  });
  // A later run reaches back less far, corrects one settle and brings a bar past the settled
  // session (not stored).
  archive::connect(db, [&](archive::Connection& c) {
    EXPECT_EQ(write_contract_bars(c, "gold", {contract({{"2026-01-07", 3.5}, {"2026-01-08", 4}, {"2026-01-09", 9}})},
                                  day("2026-01-08")),
              2);
  });
  EXPECT_EQ(rows(db, "SELECT date, close, source FROM contract_bars ORDER BY date"),
            (std::vector<std::string>{"2026-01-05|1.0|yfinance_single_contract", "2026-01-06|2.0|yfinance_single_contract",
                                      "2026-01-07|3.5|yfinance_single_contract",
                                      "2026-01-08|4.0|yfinance_single_contract"}));
}

TEST(ContractBars, WrittenInsideTheArchiveStepsTransaction) {
  testing::TempDir dir;
  const auto db = dir / "orvanta.db";
  DataSet dataset;
  auto set = std::make_shared<ContractBarSet>();
  set->push_back(ContractBars{"CLF27", "2027-01", std::string("2026-12-18"), {ContractBar{day("2026-06-01"), 1, 1, 1, 70, 3}}});
  MarketEntry entry;
  entry.contract_bars = set;
  dataset.emplace_back("wti_crude", std::move(entry));
  // A failure later in the step rolls the bars back with everything else.
  EXPECT_THROW(archive::archive_step(db, {},
                                     [&](archive::Connection& c) {
                                       write_dataset_contract_bars(c, dataset, std::nullopt);
                                       throw std::runtime_error("disk full");
                                     }),
               std::runtime_error);
  // Nothing of it was committed, not even the new table.
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'contract_bars'"), std::vector<std::string>{"0"});
  archive::archive_step(db, {}, [&](archive::Connection& c) { write_dataset_contract_bars(c, dataset, std::nullopt); });
  EXPECT_EQ(rows(db, "SELECT market_key, contract_symbol, date, close, volume, delivery_month, expiry FROM contract_bars"),
            std::vector<std::string>{"wti_crude|CLF27|2026-06-01|70.0|3.0|2027-01|2026-12-18"});
}

// Bars already stored as they are are not written again. Each case writes a base set and then a
// changed one, through the writer into one file and through a plain upsert of every bar (nothing
// skipped, every column overwritten) into another; both files must hold the same values of the
// same storage types, bit for bit, and again after the base set is written back.
TEST(ContractBars, SkipsOnlyBarsStoredExactlyAsTheyAre) {
  const auto plain_upsert = [](const std::filesystem::path& db, const ContractBarSet& set, std::int32_t last_day) {
    archive::connect(db, [&](archive::Connection& c) {
      ensure_contract_bars_table(c);
      archive::Statement st(c.handle(),
                            "INSERT INTO contract_bars VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO UPDATE SET "
                            "open = excluded.open, high = excluded.high, low = excluded.low, close = excluded.close, "
                            "volume = excluded.volume, source = excluded.source, "
                            "delivery_month = excluded.delivery_month, expiry = excluded.expiry");
      for (const auto& k : set)
        for (const auto& b : k.bars) {
          if (b.day > last_day) continue;
          st.reset();
          st.bind_text(1, "gold");
          st.bind_text(2, k.contract_symbol);
          st.bind_text(3, core::iso(core::Days{date::days{b.day}}));
          const double v[] = {b.open, b.high, b.low, b.close};
          for (int i = 0; i < 4; ++i) sqlite3_bind_double(st.get(), 4 + i, v[i]);
          sqlite3_bind_int64(st.get(), 8, b.volume);
          st.bind_text(9, CONTRACT_BAR_SOURCE);
          if (!k.delivery_month.empty()) st.bind_text(10, k.delivery_month);
          if (k.expiry) st.bind_text(11, *k.expiry);
          st.step();
        }
    });
  };
  const char* dump_sql =
      "SELECT market_key, contract_symbol, date, typeof(open) || hex(open), typeof(high) || hex(high), "
      "typeof(low) || hex(low), typeof(close) || hex(close), typeof(volume) || hex(volume), source, "
      "typeof(delivery_month) || ifnull(delivery_month, ''), typeof(expiry) || ifnull(expiry, '') "
      "FROM contract_bars ORDER BY market_key, date, contract_symbol";
  ContractBarSet base;
  for (const char* symbol : {"GCQ26", "GCM26"}) {
    ContractBars k{symbol, symbol[2] == 'Q' ? "2026-08" : "2026-06", std::string("2026-05-27"), {}};
    for (int i = 0; i < 10; ++i) {
      const double px = 2000.25 + i + (symbol[2] == 'Q' ? 10 : 0);
      k.bars.push_back(ContractBar{day("2026-01-05") + i, px, px + 1, px - 1, px + 0.5, 100 + i});
    }
    base.push_back(k);
  }
  const std::int32_t last_day = day("2026-01-12");
  using Change = std::function<void(ContractBarSet&)>;
  const std::pair<const char*, Change> cases[] = {
      {"nothing changed", [](ContractBarSet&) {}},
      {"close one ulp lower", [](ContractBarSet& s) { s[0].bars[3].close = std::nextafter(s[0].bars[3].close, 0.0); }},
      {"volume and a whole-number price", [](ContractBarSet& s) { s[1].bars[2].volume = 7; s[1].bars[4].open = 2000; }},
      {"negative zero and NaN", [](ContractBarSet& s) { s[0].bars[1].low = -0.0; s[0].bars[2].high = std::nan(""); }},
      {"expiry unknown, delivery month empty", [](ContractBarSet& s) { s[0].expiry.reset(); s[1].delivery_month.clear(); }},
      {"a contract offered twice (the last wins)",
       [](ContractBarSet& s) {
         ContractBars again = s[0];
         for (auto& b : again.bars) b.close += 1;
         s.push_back(again);
       }},
      {"a new contract and a bar past the settled session",
       [](ContractBarSet& s) {
         s.push_back(ContractBars{"GCZ26", "2026-12", std::nullopt, {ContractBar{day("2026-01-07"), 1, 2, 0.5, 1.5, 3}}});
         s[0].bars.push_back(ContractBar{day("2026-01-20"), 9, 9, 9, 9, 9});
       }},
  };
  for (const auto& [name, change] : cases) {
    testing::TempDir dir;
    const auto ours = dir / "ours.db", plain = dir / "plain.db";
    ContractBarSet changed = base;
    change(changed);
    for (const ContractBarSet* set : {&base, &changed, &base}) {
      archive::connect(ours, [&](archive::Connection& c) { write_contract_bars(c, "gold", *set, last_day); });
      plain_upsert(plain, *set, last_day);
      ASSERT_EQ(rows(ours, dump_sql), rows(plain, dump_sql)) << name;
    }
  }
}

}  // namespace
}  // namespace orvanta::generator
