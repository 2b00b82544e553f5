// Single-contract bars in the archive: cleaned on capture, upserted without ever shortening a
// contract's stored history, capped to the settled session, in the archive step's transaction.
#include <gtest/gtest.h>

#include <sqlite3.h>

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
  sqlite3_open(db.c_str(), &h);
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

TEST(ContractBars, CaptureKeepsOneCleanBarPerDateWithAPositiveClose) {
  market::ContractMonth c;
  c.contract_symbol = "GCQ26";
  c.delivery_month = "2026-08";
  c.expiry = "2026-08-27";
  core::DailyBar nan_bar = bar("2026-01-07", 5);
  nan_bar.high = std::nan("");
  const ContractBars got = contract_bars_from_history(
      c, {bar("2026-01-06", 2000.123456), bar("2026-01-05", 1999, std::nullopt), bar("2026-01-06", 2001),
          bar("", 3), bar("2026-01-08", 0), nan_bar, bar("not-a-date", 4)});
  ASSERT_EQ(got.bars.size(), 2u);
  EXPECT_EQ(got.bars[0].day, day("2026-01-05"));
  EXPECT_EQ(got.bars[0].volume, 0);     // missing volume reads as 0
  EXPECT_EQ(got.bars[1].close, 2001);   // the later answer for a date wins
  EXPECT_EQ(got.expiry, "2026-08-27");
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

}  // namespace
}  // namespace orvanta::generator
