// The archive's daily signal history on a real SQLite file: local-first writes.
#include <gtest/gtest.h>

#include "generator/archive.hpp"
#include "generator/archive_track_record.hpp"
#include "generator/contract_bars.hpp"
#include "support/temp_dir.hpp"

namespace orvanta::generator {
namespace {

using orvanta::testing::TempDir;

// Builds one day from signals of 1, 0 or -1, where an empty optional means unknown. The write
// tests compare days through the inputs value, so a changed signal needs a changed inputs number
// too.
screener::TrackRecordDay day(const std::string& date, std::optional<int> seasonal, std::optional<int> cot,
                             std::optional<int> structure, std::uint64_t inputs) {
  screener::TrackRecordDay d;
  d.date = date;
  d.seasonal = seasonal;
  d.cot_hedge = cot;
  d.structure = structure;
  // A score needs all three signals: 1, 0 and -1 give a real score of 0, while one missing signal
  // leaves the score empty.
  if (seasonal && cot && structure) d.score = *seasonal + *cot + *structure;
  d.inputs = inputs;
  return d;
}

TEST(ArchiveTrackRecord, StoredDaysAreRewrittenOnlyWhenTheirInputsChange) {
  TempDir dir;
  const auto db = dir / "orvanta.db";
  screener::MarketTrackRecord m;
  m.key = "corn";
  m.days = {day("2025-03-03", std::nullopt, std::nullopt, std::nullopt, 1),  // nothing known: not stored
            day("2025-03-04", 1, 0, -1, 2), day("2025-03-05", 1, 1, 1, 3), day("2025-03-06", -1, std::nullopt, 1, 4)};
  int written = 0;
  // Each write opens the file anew, so the next one can only compare against rows that were really
  // stored.
  archive::connect(db, [&](archive::Connection& c) { written = archive::write_track_record_days(c, m); });
  EXPECT_EQ(written, 3);

  // The same days again: nothing written. A day whose inputs changed is; a day the series no
  // longer reach stays stored.
  archive::connect(db, [&](archive::Connection& c) { written = archive::write_track_record_days(c, m); });
  EXPECT_EQ(written, 0);
  // The fifth flips structure to -1 and moves inputs from 3 to 30; the sixth keeps inputs 4, so
  // just one row is written. The fourth is left out to show that absence deletes nothing.
  m.days = {day("2025-03-05", 1, 1, -1, 30), day("2025-03-06", -1, std::nullopt, 1, 4)};
  archive::connect(db, [&](archive::Connection& c) { written = archive::write_track_record_days(c, m); });
  EXPECT_EQ(written, 1);

  core::json rows;
  archive::connect(db, [&](archive::Connection& c) { rows = archive::read_track_record_days(c, "corn"); });
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["date"], "2025-03-04");
  EXPECT_EQ(rows[0]["seasonal"], "bullish");
  EXPECT_EQ(rows[0]["cot_hedge"], "neutral");
  EXPECT_EQ(rows[0]["structure"], "discount");
  EXPECT_EQ(rows[0]["score"], 0);
  EXPECT_EQ(rows[1]["structure"], "discount");  // rewritten from its new inputs
  // The score follows the rewritten signals: 1 + 1 - 1 = 1, where the first write had 3.
  EXPECT_EQ(rows[1]["score"], 1);
  EXPECT_EQ(rows[2]["cot_hedge"], nullptr);
  // The known signals -1 and 1 must not be summed to 0 while the third is missing.
  EXPECT_EQ(rows[2]["score"], nullptr);
}

TEST(ArchiveTrackRecord, ContractBarsAndStoredDaysReadBack) {
  TempDir dir;
  const auto db = dir / "orvanta.db";
  // Derives the other prices from the close: 452 gives open 451, high 453 and low 450. The date is
  // dereferenced unchecked, so it must be valid.
  auto bar = [](const char* date, double close, long long volume) {
    const auto d = *core::coerce_iso_date(date);
    return ContractBar{static_cast<std::int32_t>(d.time_since_epoch().count()), close - 1, close + 1, close - 2, close,
                       volume};
  };
  ContractBarSet set(2);
  set[0].contract_symbol = "ZCH25";
  set[0].delivery_month = "2025-03";
  set[0].expiry = "2025-03-14";
  // The middle bar is neither first nor traded, so it is the one the read drops.
  set[0].bars = {bar("2025-01-02", 450, 0), bar("2025-01-03", 451, 0), bar("2025-01-06", 452, 900)};
  set[1].contract_symbol = "ZCK25";
  set[1].delivery_month = "2025-05";
  set[1].bars = {bar("2025-01-03", 460, 5), bar("2025-01-06", 461, 300)};
  screener::MarketTrackRecord m;
  m.key = "corn";
  // This inputs value has its top bit set, beyond SQLite's signed 64-bit range, so it checks that
  // the full unsigned value survives storage.
  m.days = {day("2025-01-06", 1, -1, 1, 0xfedcba9876543210ULL), day("2025-01-07", std::nullopt, 0, std::nullopt, 7)};
  std::vector<screener::ArchivedContract> contracts;
  std::vector<screener::StoredTrackDay> stored;
  archive::connect(db, [&](archive::Connection& c) {
    write_contract_bars(c, "corn", set);
    // The same contracts under a second market show that reading corn does not pick up wheat rows.
    write_contract_bars(c, "wheat", set);
    archive::write_track_record_days(c, m);
    contracts = archive::read_archived_contracts(c, "corn");
    stored = archive::read_stored_track_days(c, "corn");
  });
  // Per contract its first bar (it dates the listing) and its traded bars, with its identity.
  ASSERT_EQ(contracts.size(), 2u);
  EXPECT_EQ(contracts[0].contract_symbol, "ZCH25");
  EXPECT_EQ(contracts[0].delivery_month, "2025-03");
  EXPECT_EQ(contracts[0].expiry, "2025-03-14");
  ASSERT_EQ(contracts[0].bars.size(), 2u);
  EXPECT_EQ(contracts[0].bars[0].volume, 0);
  EXPECT_EQ(contracts[0].bars[1].close, 452);
  EXPECT_EQ(contracts[0].bars[1].volume, 900);
  // No expiry was set for this contract, and it reads back as absent.
  EXPECT_FALSE(contracts[1].expiry);
  EXPECT_EQ(contracts[1].bars.size(), 2u);

  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].date, "2025-01-06");
  EXPECT_EQ(stored[0].seasonal, 1);
  EXPECT_EQ(stored[0].cot_hedge, -1);
  EXPECT_EQ(stored[0].structure, 1);
  EXPECT_EQ(stored[0].score, 1);
  EXPECT_EQ(stored[0].inputs, 0xfedcba9876543210ULL);
  // A stored 0 is a known neutral signal and must stay distinct from the missing ones beside it.
  EXPECT_EQ(stored[1].cot_hedge, 0);
  EXPECT_FALSE(stored[1].seasonal);
  EXPECT_FALSE(stored[1].score);
}

}  // namespace
}  // namespace orvanta::generator
