// The archive's daily signal history on a real SQLite file: local-first writes.
#include <gtest/gtest.h>

#include "generator/archive.hpp"
#include "generator/archive_track_record.hpp"
#include "support/temp_dir.hpp"

namespace orvanta::generator {
namespace {

using orvanta::testing::TempDir;

screener::TrackRecordDay day(const std::string& date, std::optional<int> seasonal, std::optional<int> cot,
                             std::optional<int> structure, std::uint64_t inputs) {
  screener::TrackRecordDay d;
  d.date = date;
  d.seasonal = seasonal;
  d.cot_hedge = cot;
  d.structure = structure;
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
  archive::connect(db, [&](archive::Connection& c) { written = archive::write_track_record_days(c, m); });
  EXPECT_EQ(written, 3);

  // The same days again: nothing written. A day whose inputs changed is; a day the series no
  // longer reach stays stored.
  archive::connect(db, [&](archive::Connection& c) { written = archive::write_track_record_days(c, m); });
  EXPECT_EQ(written, 0);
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
  EXPECT_EQ(rows[1]["score"], 1);
  EXPECT_EQ(rows[2]["cot_hedge"], nullptr);
  EXPECT_EQ(rows[2]["score"], nullptr);
}

}  // namespace
}  // namespace orvanta::generator
