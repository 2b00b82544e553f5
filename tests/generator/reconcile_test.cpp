#include <gtest/gtest.h>

#include <fstream>

#include "core/dates.hpp"
#include "generator/reconcile.hpp"
#include "market/contracts.hpp"
#include "support/temp_dir.hpp"

using namespace orvanta::generator;
using orvanta::core::json;

namespace {

std::string day(int offset) {
  return orvanta::core::iso(*orvanta::core::parse_iso_date("2025-01-01") + date::days{offset});
}

// The open-interest merge over JSON rows, its result as JSON.
json merge_oi(const json& stored, const json& cot) {
  return merge_oi_series(orvanta::core::Rows::from_json(stored), orvanta::core::Rows::from_json(cot)).to_json();
}

json vrow(int d, long long volume, const char* source = "yfinance_contract_sum") {
  return json{{"date", day(d)}, {"volume", volume}, {"source", source}, {"method", "m"}};
}

}  // namespace

TEST(OpenInterestMerge, CotRevisesStoredWeekAndKeepsOthers) {
  json stored = json::array({json{{"date", day(0)}, {"oi", 100}, {"source", "cftc_cot"}},
                             json{{"date", day(7)}, {"oi", 110}, {"source", "cftc_cot"}}});
  json cot = json::array({json{{"date", day(7) + "T00:00:00.000"}, {"oi", 120.9}}, json{{"date", day(14)}, {"oi", 0}}});
  json merged = merge_oi(stored, cot);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0]["oi"], 100);
  EXPECT_EQ(merged[1]["oi"], 120);
  EXPECT_EQ(merged[1]["method"], "weekly_total_open_interest_from_cftc_cot");
  json many = json::array();
  for (int i = 0; i < 1305; ++i) many.push_back(json{{"date", day(i)}, {"oi", 5}, {"source", "cftc_cot"}});
  json capped = merge_oi(many, json::array());
  ASSERT_EQ(capped.size(), 1300u);
  EXPECT_EQ(capped[0]["date"], day(5));
}

TEST(VolumeMerge, LargerOwnSourceVolumeWinsElseRank) {
  json fallback = json::array({json{{"date", day(0)}, {"volume", 800}}});
  struct Case { json fresh_row; long long expected; const char* expected_source; };
  const Case cases[] = {
      {vrow(0, 950), 950, "yfinance_contract_sum"},
      {vrow(0, 700), 800, "yfinance_continuous_volume"},  // larger volume beats higher rank
      {vrow(0, 5000, "other_source"), 800, "yfinance_continuous_volume"},
  };
  for (const auto& c : cases) {
    json merged = merge_volume_series(json::array(), json::array({c.fresh_row}), &fallback);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0]["volume"], c.expected);
    EXPECT_EQ(merged[0]["source"], c.expected_source);
  }
  // A held row outside the table loses to a contract sum by rank.
  json merged = merge_volume_series(json::array({vrow(0, 9000, "other_source")}), json::array({vrow(0, 10)}));
  EXPECT_EQ(merged[0]["volume"], 10);
  // Legacy and suspect stored rows are dropped.
  json stored = json::array({vrow(1, 10, "yfinance_volume_gap_fill"), vrow(2, 10, "yfinance_volume_suspect_low"),
                             json{{"date", day(3)}, {"volume", 10}, {"estimated", true}}, vrow(4, 10)});
  EXPECT_EQ(merge_volume_series(stored, json::array()).size(), 1u);
}

// Only the fallback history's days that can reach the kept window are converted; the window is
// the same as when every bar is merged: the union's newest days, each decided by its own rows.
TEST(VolumeMerge, LongFallbackHistoryKeepsTheSameWindow) {
  json history = json::array();
  for (int d = 0; d < 10; ++d) history.push_back(json{{"date", day(d)}, {"close", 1.0}, {"volume", d == 8 ? 0 : 100}});
  history.push_back(json{{"date", "garbage"}, {"close", 1.0}, {"volume", 100}});
  const json stored = json::array({vrow(1, 500), vrow(9, 50), vrow(10, 70)});
  const json merged = merge_volume_series(stored, json::array(), &history, 4);
  std::vector<std::pair<std::string, long long>> got;
  for (const auto& r : merged) got.emplace_back(r["date"].get<std::string>(), r["volume"].get<long long>());
  // Day 8 has no volume; day 9 keeps the history's larger volume; day 10 only the store has.
  const std::vector<std::pair<std::string, long long>> want = {
      {day(6), 100}, {day(7), 100}, {day(9), 100}, {day(10), 70}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(merged[2]["source"], "yfinance_continuous_volume");
  // A window wider than every source: nothing is cut.
  EXPECT_EQ(merge_volume_series(stored, json::array(), &history, 100).size(), 10u);
}

TEST(SeriesMerge, RowsWithoutAReadableDayAreLeftOut) {
  // Rows whose date is no calendar day cannot be placed in the series: neither merge keeps them.
  const json unreadable[] = {"2025-13-01", "2025-02-30", "2025-01-0100", "junk-text-x", "", nullptr, 20250101};
  for (const auto& date : unreadable) {
    SCOPED_TRACE(date.dump());
    const json oi = merge_oi(
        json::array({json{{"date", date}, {"oi", 50}, {"source", "cftc_cot"}},
                     json{{"date", day(0) + "T00:00:00"}, {"oi", 100}, {"source", "cftc_cot"}}}),
        json::array({json{{"date", date}, {"oi", 60}}}));
    ASSERT_EQ(oi.size(), 1u);
    EXPECT_EQ(oi[0]["oi"], 100);
    const json volume = merge_volume_series(json::array({json{{"date", date}, {"volume", 50}, {"source", "s"}}}),
                                            json::array({vrow(0, 100)}));
    ASSERT_EQ(volume.size(), 1u);
    EXPECT_EQ(volume[0]["date"], day(0));
  }
}

TEST(VolumeMerge, SuspectRunsOfThreeAreMarkedTwoAreNot) {
  auto series = [](int low_count, int low_start) {
    json rows = json::array();
    for (int i = 0; i < 40; ++i) rows.push_back(vrow(i + low_start, 100000));
    for (int i = 0; i < low_count; ++i) rows.push_back(vrow(40 + low_start + i, 5000));
    rows.push_back(vrow(40 + low_start + low_count, 100000));
    return rows;
  };
  json three = mark_suspect_yfinance_volume_holes(series(3, 0));
  for (int i = 40; i < 43; ++i) {
    EXPECT_EQ(three[i]["source"], "yfinance_volume_suspect_low");
    EXPECT_EQ(three[i]["raw_volume"], 5000);
    EXPECT_EQ(three[i]["volume"], 5000);
    EXPECT_EQ(three[i]["suspect"], true);
  }
  EXPECT_FALSE(three[43].contains("suspect"));
  json two = mark_suspect_yfinance_volume_holes(series(2, 0));
  EXPECT_FALSE(two[40].contains("suspect"));
  // Long collapse: suspect rows never lower the reference, so all ten are marked.
  json ten = mark_suspect_yfinance_volume_holes(series(10, 0));
  EXPECT_EQ(ten[49]["suspect"], true);
  // A run older than 420 days before the last row is not marked.
  json old = series(3, 0);
  old.push_back(vrow(900, 100000));
  EXPECT_FALSE(mark_suspect_yfinance_volume_holes(old)[40].contains("suspect"));
}

TEST(CachedContractVolume, SumsCachedHistoriesPerDay) {
  orvanta::testing::TempDir dir;
  std::filesystem::create_directories(dir / "contract_history");
  std::ofstream(dir / "contract_history" / "CLZ26.NYM_5y.json")
      << R"({"history": [{"date": "2026-09-01", "volume": 100}, {"date": "2026-09-02", "volume": 0}]})";
  std::ofstream(dir / "contract_history" / "CLF27.NYM_5y.json") << R"({"history": [{"date": "2026-09-01", "volume": 250}]})";
  std::ofstream(dir / "contract_history" / "CLG27.NYM_5y.json") << "{broken";
  json rows = cached_contract_volume_from_symbols(dir.path(), {"CLZ26.NYM", "CLF27.NYM", "CLG27.NYM", "CLH27.NYM"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["volume"], 350);
  EXPECT_EQ(rows[0]["contract_count"], 2);
  EXPECT_TRUE(cached_contract_volume_from_symbols(dir / "missing", {"CLZ26.NYM"}).empty());
  EXPECT_EQ(safe_cache_token("a/b..c d?!e"), "a_b..c_d_e");
}

TEST(CachedContractVolume, DollarIndexProxyNeverUsesTheCache) {
  orvanta::testing::TempDir dir;
  std::filesystem::create_directories(dir / "contract_history");
  for (const auto& m : orvanta::market::COMMODITIES) {
    if (m.chart_format == "dxy_index_proxy") {
      EXPECT_TRUE(cached_contract_volume_series(dir.path(), m).empty());
    }
  }
  const auto& gold = orvanta::market::market_config("gold");
  auto chain = orvanta::market::build_total_volume_contract_candidates(gold);
  ASSERT_FALSE(chain.empty());
  std::ofstream(dir / "contract_history" / (chain.back().yf_symbol + "_5y.json"))
      << R"({"history": [{"date": "2026-09-01", "volume": 7}]})";
  json rows = cached_contract_volume_series(dir.path(), gold);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["volume"], 7);
}

// Stored rows are merged as their JSON is: a volume read whole from a fraction or a number text,
// one beyond the integer range or of another type left out, the day written without its time, and
// every other member of a kept row kept in its place.
TEST(VolumeMerge, StoredRowsReadVolumesAndKeepMembers) {
  const json stored = json::parse(R"([
    {"date": "2025-01-01T00:00:00", "volume": 1500.7, "source": "yfinance_contract_sum", "method": "m", "contract_count": 3, "note": null},
    {"date": "2025-01-02", "volume": "2500", "source": "other"},
    7,
    {"date": "2025-01-03", "volume": 18446744073709551615},
    {"date": "2025-01-04", "volume": true},
    {"date": "2025-01-05", "volume": 0.5},
    {"date": "2025-01-06", "volume": 40, "estimated": false, "source": "yfinance_contract_sum"}])");
  const json fresh = json::parse(R"([{"date": "2025-01-06", "volume": 30, "source": "yfinance_continuous_volume"}])");
  const auto merged = merge_volume_series(orvanta::core::Rows::from_json(stored),
                                          orvanta::core::Rows::from_json(fresh));
  EXPECT_EQ(orvanta::core::dump_json(merged.to_json()),
            R"([{"date": "2025-01-01", "volume": 1500, "source": "yfinance_contract_sum", "method": "m", )"
            R"("contract_count": 3, "note": null}, {"date": "2025-01-02", "volume": 2500, "source": "other"}, )"
            R"({"date": "2025-01-06", "volume": 40, "estimated": false, "source": "yfinance_contract_sum"}])");
  EXPECT_EQ(merged.to_json(), merge_volume_series(stored, fresh));

  // The fallback history's volumes, read the same way, as continuous-contract rows.
  const auto history = orvanta::core::Rows::from_json(json::parse(
      R"([{"date": "2025-01-01", "close": 1.5, "volume": 99.9}, {"date": "2025-01-02 00:00", "volume": "12"}, 3])"));
  EXPECT_EQ(orvanta::core::dump_json(volume_series_from_history(history, "s", "m", 2).to_json()),
            R"([{"date": "2025-01-01", "volume": 99, "source": "s", "method": "m", "contract_count": 2}, )"
            R"({"date": "2025-01-02", "volume": 12, "source": "s", "method": "m", "contract_count": 2}])");
}
