/*
 * Checks how a daily price history is cleaned, chosen, aged and written out as a continuous
 * contract record. Small builders turn a list of closes or a bar count into dated bars, and the
 * tests feed these to one stage and compare the closes, dates or JSON that come back. The tests on
 * stored years write JSON files into a temporary directory instead. One of them leans on a table
 * kept in memory, so its file must exist before the first query.
 */
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "core/dates.hpp"
#include "core/json.hpp"
#include "market/catalogue.hpp"
#include "series/continuous.hpp"
#include "support/temp_dir.hpp"

using namespace orvanta;
using namespace orvanta::series;
using orvanta::testing::TempDir;

namespace {

// All four prices equal the close, so a test that needs a bad high or low overwrites it
// afterwards. Pass std::nullopt for a bar with no volume.
core::DailyBar bar(const std::string& date, double close, std::optional<long long> volume = 100) {
  core::DailyBar b;
  b.date = date;
  b.open = b.high = b.low = b.close = close;
  b.volume = volume;
  return b;
}

core::Series closes(const std::vector<double>& values) {
  core::Series s;
  for (std::size_t i = 0; i < values.size(); ++i)
    s.push_back(bar("2026-03-" + std::string(i + 1 < 10 ? "0" : "") + std::to_string(i + 1),
                    values[i]));
  return s;
}

std::vector<double> closes_of(const core::Series& s) {
  std::vector<double> out;
  for (const auto& b : s) out.push_back(b.close);
  return out;
}

// One bar per calendar day, weekends included, oldest first, so index 100 is dated 2000-04-12.
core::Series n_bars(std::size_t n, double close = 100) {
  core::Series s;
  auto d = core::parse_iso_date("2000-01-03").value();
  for (std::size_t i = 0; i < n; ++i) s.push_back(bar(core::iso(d + date::days(i)), close));
  return s;
}

void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

}  // namespace

TEST(SpikeFilter, DropsOnlyOneDayPrintsThatReturn) {
  struct Case { std::vector<double> in, out; };
  const double nan = std::nan("");
  // A print goes when it lies well beyond both neighbours on the same side and those two nearly
  // agree: 107 is at least 6.4 % above 100 and 100.5, which differ by 0.5 %. In the five-bar case
  // the middle 100 goes as well, because its input neighbours are both 110.
  const Case cases[] = {
      {{100, 107, 100.5}, {100, 100.5}},
      {{100, 105, 100}, {100, 105, 100}},          // 5 % is below the jump
      {{100, 107, 104}, {100, 107, 104}},          // neighbours 4 % apart
      {{100, 107, 114}, {100, 107, 114}},          // not a local extreme
      {{100, 93, 100}, {100, 100}},                // downward print
      {{100, 107}, {100, 107}},                    // too short
      {{0, 107, 100}, {0, 107, 100}},              // zero neighbour keeps the bar
      {{100, 107, nan}, {100, 107, nan}},          // non-numeric neighbour keeps the bar
      // Decisions use the input neighbours, also when those are dropped themselves.
      {{100, 110, 100, 110, 100}, {100, 100}},
      {{107, 100, 107, 100.5}, {107, 100.5}},      // first and last bars always kept
  };
  for (const auto& c : cases) {
    auto got = closes_of(drop_spike_revert_outliers(closes(c.in)));
    // ASSERT leaves the test on a size mismatch, which keeps the loop below inside c.out.
    ASSERT_EQ(got.size(), c.out.size()) << ::testing::PrintToString(c.in);
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (std::isnan(c.out[i])) EXPECT_TRUE(std::isnan(got[i]));
      else EXPECT_DOUBLE_EQ(got[i], c.out[i]);
    }
  }
}

TEST(CleanContinuousHistory, NormalisesKeysByDateAndCaps) {
  // Five bars go in and two come out: an empty date or a NaN high is enough to drop a bar, and the
  // two bars of 2026-03-03 collapse into one.
  core::Series raw = {bar("2026-03-03", 10.123456, std::nullopt), bar("2026-03-02", 9),
                      bar("2026-03-03", 11), bar("", 12)};
  raw.push_back(bar("2026-03-04", 10));
  raw.back().high = std::nan("");
  auto got = clean_continuous_history(raw);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].date, "2026-03-02");
  EXPECT_DOUBLE_EQ(got[1].close, 11);  // the later bar of a date wins
  EXPECT_EQ(got[1].volume, 100);
  EXPECT_EQ(got[0].source, CONTINUOUS_FALLBACK_SOURCE);

  auto rounded = clean_continuous_history({bar("2026-03-03", 10.123456, std::nullopt)});
  EXPECT_DOUBLE_EQ(rounded[0].close, 10.1235);
  EXPECT_EQ(rounded[0].volume, 0);

  auto capped = clean_continuous_history(n_bars(5300));
  ASSERT_EQ(capped.size(), 5200u);
  // The cap keeps the newest bars: 5300 - 5200 = 100, so the first survivor is the input bar at
  // index 100.
  EXPECT_EQ(capped.front().date, n_bars(5300)[100].date);
}

TEST(SeasonalHistory, LongAnswerOrFallback) {
  // Closes of 50 and 70 mark which side a result came from. An answer of 250 bars loses to a
  // fallback of 300, but with no fallback even a short answer is used.
  struct Case { std::size_t answer, fallback, expect; bool from_answer; };
  const Case cases[] = {
      {250, 300, 300, false}, {400, 300, 400, true}, {270, 200, 270, true},
      {200, 0, 200, true},    {0, 0, 0, true},       {259, 0, 259, true},
  };
  for (const auto& c : cases) {
    auto got = choose_seasonal_history(n_bars(c.answer, 50), n_bars(c.fallback, 70));
    EXPECT_EQ(got.size(), c.expect) << c.answer << "/" << c.fallback;
    if (!got.empty()) EXPECT_DOUBLE_EQ(got.front().close, c.from_answer ? 50 : 70);
  }
  // The answer is spike-filtered before it is counted.
  auto spiky = n_bars(260, 50);
  // 60 between two 50s is a 20 % spike, so 260 bars become 259 and even the shorter fallback of
  // 200 wins.
  spiky[100].close = 60;
  EXPECT_EQ(choose_seasonal_history(spiky, n_bars(200, 70)).front().close, 70);
}

TEST(SeasonalYearlyRule, StoredYearDecides) {
  EXPECT_TRUE(detail::seasonal_refresh_due(2025, 2026));   // ended 2025-12-31, now 2026-01-02
  EXPECT_FALSE(detail::seasonal_refresh_due(2026, 2026));  // ended 2026-01-02, now 2026-09-12
  EXPECT_TRUE(detail::seasonal_refresh_due(std::nullopt, 2026));

  TempDir dir;
  // One good date sits among unusable shapes: an empty history, a letter in the year, a numeric
  // date and a market that is not an object. None of them may end the scan.
  write(dir / "data_metals.json",
        R"({"gold": {"continuous_contract": {"seasonal_history": [{"date": "2025-12-31"}]}},
            "silver": {"continuous_contract": {"seasonal_history": []}},
            "copper": {"continuous_contract": {"seasonal_history": [{"date": "20x6-01-01"}]}},
            "zinc": {"continuous_contract": {"seasonal_history": [{"date": 20260102}]}},
            "notes": "text"})");
  write(dir / "data_energy.json",
        R"({"gold": {"continuous_contract": {"seasonal_history": [{"date": "2024-05-01"}]}},
            "zinc": {"continuous_contract": {"seasonal_history": [{"date": "2026-01-02"}]}},
            "wti_crude": {"continuous_contract": {"seasonal_history": [{"date": "2026-01-02"}]}}})");
  write(dir / "data_broken.json", "{not json");
  write(dir / "data_list.json", "[1, 2]");
  write(dir / "other.json", R"({"corn": {"continuous_contract": {"seasonal_history": [{"date": "2026-01-02"}]}}})");
  auto table = detail::scan_stored_seasonal_years(dir.path());
  EXPECT_EQ(detail::stored_year(table, "gold"), 2025);  // data_metals sorts after data_energy
  EXPECT_EQ(detail::stored_year(table, "wti_crude"), 2026);
  EXPECT_EQ(detail::stored_year(table, "silver"), std::nullopt);
  EXPECT_EQ(detail::stored_year(table, "copper"), std::nullopt);
  EXPECT_EQ(detail::stored_year(table, "zinc"), std::nullopt);  // the later file's date is unreadable
  EXPECT_EQ(detail::stored_year(table, "corn"), std::nullopt);  // not a data file
  EXPECT_TRUE(detail::scan_stored_seasonal_years(dir / "missing").empty());
}

TEST(SeasonalYearlyRule, TableIsBuiltOncePerProcess) {
  TempDir dir;
  write(dir / "data_metals.json",
        R"({"gold": {"continuous_contract": {"seasonal_history": [{"date": "2999-01-01"}]}}})");
  // The year 2999 keeps gold from being due whatever the current date is.
  EXPECT_FALSE(should_refresh_seasonal("gold", dir.path()));
  EXPECT_TRUE(should_refresh_seasonal("silver", dir.path()));  // present in no file
  std::filesystem::remove(dir / "data_metals.json");
  // The file is gone by now, so 2999 can only come from the table the earlier calls left in
  // memory.
  EXPECT_EQ(cached_seasonal_last_year("gold", dir.path()), 2999);
}

TEST(ContinuousRecord, DefaultsAndKeyOrder) {
  market::MarketConfig cfg = market::market_config("gold");
  cfg.tv_symbol = "COMEX:GC1!";
  auto rec = build_continuous_contract(cfg, "GC=F", {bar("2026-03-02", 2000)}, {});
  EXPECT_EQ(rec.label, "GC1! Continuous Contract");
  // Filled in to show that it stays out of the JSON: the expected keys below do not include it.
  rec.settled_by_date = std::map<std::string, std::string>{{"2026-03-02", "GCJ26.CMX"}};
  auto j = to_json(rec);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // Vectors compare in order, so a moved key fails as surely as a missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"format", "label", "yf_symbol", "tv_symbol",
                                            "risk_symbol", "risk_role", "source", "roll_method",
                                            "history", "total_volume_series",
                                            "seasonal_history"}));
  EXPECT_EQ(j["format"], "continuous_front_month");
  EXPECT_EQ(j["roll_method"], "Yahoo Finance Continuous Front-Month Future");
  EXPECT_TRUE(j["risk_symbol"].is_null());

  auto dxy = build_continuous_contract(market::market_config("usdx"), "DX-Y.NYB", {}, {});
  EXPECT_EQ(dxy.format, "dxy_index_proxy");
  EXPECT_EQ(dxy.label, "US Dollar Index (DXY)");
  EXPECT_EQ(dxy.roll_method, "Yahoo Finance US Dollar Index cash/index proxy");
  EXPECT_EQ(dxy.risk_symbol, "DX-Y.NYB");
  EXPECT_EQ(dxy.risk_role, "usd_index");

  // With no symbol to put in front, the label must not start with a space.
  EXPECT_EQ(build_continuous_contract(market::MarketConfig{}, "", {}, {}).label,
            "Continuous Contract");
}
