/*
 * Checks how seasonal roll days are found in daily bars and marked on them. Expiry dates give
 * anchor bars, the overnight gaps around the anchors give one offset for the whole series, and the
 * marks go on the bars at anchor plus offset. Most tests build a weekday calendar, plant larger
 * gaps at a known offset with jumpy_series and compare the marks with the shifted anchors. The
 * same rules are checked on a typed series, on JSON and on rows changed in place.
 */
#include "screener/roll_marking.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "market/calendar.hpp"
#include "screener/synthetic.hpp"

namespace orvanta::screener {
namespace {

using testing::day;

// Both ends are included. Holidays are not left out, so these series also have bars on days when a
// real market is closed. ISO dates sort as text in date order, which the searches further down
// rely on.
std::vector<std::string> weekdays(const std::string& first, const std::string& last) {
  std::vector<std::string> out;
  for (core::Days d = day(first); d <= day(last); d += date::days{1}) {
    if (core::weekday_index(d) < 5) out.push_back(core::iso(d));
  }
  return out;
}

// Closes at 100; each open sits `gap` away from the previous close: 0.1 % normally, 3 % on the
// bars `offset` sessions from each anchor of `key`.
core::Series jumpy_series(const std::string& key, const std::vector<std::string>& dates, int offset) {
  // The anchors come from the function the marking is built on, so the marking tests check the
  // choice of offset and the placing of marks; RollAnchors checks the anchors themselves.
  const auto anchors = detail::seasonal_roll_anchors(key, market::market_config(key), dates);
  core::Series rows;
  for (std::size_t i = 0; i < dates.size(); ++i) {
    // Bar i jumps when i - offset is an anchor: with an anchor at 20 and offset 1, bar 21 opens at
    // 103 and an ordinary bar at 100.1.
    const bool jump = std::find(anchors.begin(), anchors.end(), static_cast<int>(i) - offset) != anchors.end();
    core::DailyBar bar;
    bar.date = dates[i];
    bar.open = 100.0 * (1.0 + (jump ? 0.03 : 0.001));
    // The open is above the close in every bar, so it is also the high and the bar stays
    // consistent.
    bar.high = bar.open;
    bar.low = 100.0;
    bar.close = 100.0;
    rows.push_back(bar);
  }
  return rows;
}

// A missing mark and a mark set to false both count as unmarked here; tests that care about the
// difference look at the JSON.
std::vector<int> marked(const core::Series& rows) {
  std::vector<int> out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].roll.value_or(false)) out.push_back(static_cast<int>(i));
  }
  return out;
}

// The first row whose text differs (member order counts), or -1.
int first_different_row(const core::Rows& rows, const core::json& expected) {
  const core::json got = rows.to_json();
  // A different row count is reported as row 0, so it cannot pass for the -1 that means equal.
  if (got.size() != expected.size()) return 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (got[i].dump() != expected[i].dump()) return static_cast<int>(i);
  return -1;
}

std::vector<int> shifted(std::vector<int> v, int k) {
  for (auto& x : v) x += k;
  return v;
}

TEST(RollAnchors, FirstBarAfterEachExpiryWithinSevenDays) {
  const auto& cfg = market::market_config("wti_crude");
  const auto dates = weekdays("2024-01-02", "2024-12-31");
  const auto anchors = detail::seasonal_roll_anchors("wti_crude", cfg, dates);
  ASSERT_EQ(anchors.size(), 12u);  // expiries in January … December 2024
  for (int a : anchors) {
    // An anchor needs a bar before it, so a - 1 is a valid index.
    const auto& prev = dates[static_cast<std::size_t>(a - 1)];
    bool on_expiry = false;
    for (int m = 1; m <= 12; ++m) {
      // Both years are tried so that an expiry late in 2024 that is computed from a month of 2025
      // is found as well.
      for (int y : {2024, 2025}) {
        auto e = market::compute_expiry(market::expiry_rule_for("wti_crude"), y, m);
        // The expiry lies on the previous bar's date or between the two bars, but not on the
        // anchor's own date: the anchor is the first bar strictly after it.
        if (e && core::iso(*e) >= prev && core::iso(*e) < dates[static_cast<std::size_t>(a)]) on_expiry = true;
      }
    }
    EXPECT_TRUE(on_expiry) << dates[static_cast<std::size_t>(a)];
  }

  // An expiry followed by a hole: 7 calendar days still anchors, 9 days does not.
  const core::Days expiry = *market::compute_expiry(market::expiry_rule_for("wti_crude"), 2024, 6);
  for (auto [hole, anchored] : std::vector<std::pair<int, bool>>{{7, true}, {9, false}}) {
    std::vector<std::string> holed;
    for (const auto& d : dates) {
      const auto dd = day(d);
      // Removes the bars strictly between the expiry and expiry + hole; the day at the far edge
      // stays if it is a weekday.
      if (dd <= expiry || dd >= expiry + date::days{hole}) holed.push_back(d);
    }
    const auto after = std::upper_bound(holed.begin(), holed.end(), core::iso(expiry)) - holed.begin();
    const auto wait = day(holed[static_cast<std::size_t>(after)]) - expiry;
    // Checks the test data before the result: a weekend at the far edge of the hole can lengthen
    // the wait, and the case must still fall on the intended side of seven days.
    ASSERT_EQ(wait <= date::days{7}, anchored) << hole;
    const auto a = detail::seasonal_roll_anchors("wti_crude", cfg, holed);
    EXPECT_EQ(std::count(a.begin(), a.end(), static_cast<int>(after)), anchored ? 1 : 0) << hole;
  }

  EXPECT_TRUE(detail::seasonal_roll_anchors("unknown_market", cfg, dates).empty());
  EXPECT_TRUE(detail::seasonal_roll_anchors("wti_crude", market::MarketConfig{}, dates).empty());
  EXPECT_TRUE(detail::seasonal_roll_anchors("wti_crude", cfg, {}).empty());
}

TEST(RollOffset, RatioAgainstTheSeriesMeanGap) {
  // 1001 rows, ten anchors; the bar after each anchor gaps `at_roll`, every other bar `other`.
  auto gaps_with = [](double at_roll, double other, std::vector<int> roll_offsets) {
    // The first bar has no previous close and so no gap, which leaves 1000 measured gaps. The
    // anchors 50, 150 … 950 lie far enough apart that the offsets used here do not overlap.
    std::vector<std::optional<double>> gaps(1001, other);
    gaps[0] = std::nullopt;
    std::vector<int> anchors;
    for (int a = 50; a < 1000; a += 100) {
      anchors.push_back(a);
      for (int k : roll_offsets) gaps[static_cast<std::size_t>(a + k)] = at_roll;
    }
    return std::make_pair(gaps, anchors);
  };
  {  // mean 0.004 at +1 over 0.0015 overall: ratio 2.67
    // Ten roll gaps of 0.004 add up to 0.04 and the other 990 to 1.46, so the total is 1.5 and the
    // mean over 1000 gaps is 0.0015.
    auto [gaps, anchors] = gaps_with(0.004, (1.5 - 0.04) / 990, {1});
    auto found = detail::seasonal_roll_offset(gaps, anchors);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->offset, 1);
    EXPECT_NEAR(found->ratio, 0.004 / 0.0015, 1e-9);
  }
  {  // overall 0.0025: ratio 1.6, found but below the bar
    // The same sum with a total of 2.5 gives a mean of 0.0025, and 0.004 / 0.0025 = 1.6. The
    // function returns its best offset even at a weak ratio; whether that is enough to mark is
    // decided by its caller.
    auto [gaps, anchors] = gaps_with(0.004, (2.5 - 0.04) / 990, {1});
    auto found = detail::seasonal_roll_offset(gaps, anchors);
    ASSERT_TRUE(found);
    EXPECT_NEAR(found->ratio, 1.6, 1e-9);
  }
  {  // equal ratios at -1 and +2: the more negative offset stays
    auto [gaps, anchors] = gaps_with(0.01, 0.001, {-1, 2});
    EXPECT_EQ(detail::seasonal_roll_offset(gaps, anchors)->offset, -1);
  }
  {  // seven anchors never judge
    auto [gaps, anchors] = gaps_with(0.01, 0.001, {1});
    // Only the anchors are cut and the gaps stay. The ratio would still be about 9 (0.01 /
    // 0.00109), so the refusal comes from the number of anchors alone.
    anchors.resize(7);
    EXPECT_EQ(detail::seasonal_roll_offset(gaps, anchors), std::nullopt);
  }
  {  // no measurable gap, or none that is positive
    // With every gap zero the overall mean is zero too, and there is no ratio to form.
    auto [gaps, anchors] = gaps_with(0.0, 0.0, {1});
    EXPECT_EQ(detail::seasonal_roll_offset(gaps, anchors), std::nullopt);
    std::fill(gaps.begin(), gaps.end(), std::nullopt);
    EXPECT_EQ(detail::seasonal_roll_offset(gaps, anchors), std::nullopt);
  }
}

TEST(RollMarking, MarksTheSessionAfterEachExpiry) {
  const auto& cfg = market::market_config("wti_crude");
  const auto dates = weekdays("2023-01-02", "2024-12-31");
  const auto anchors = detail::seasonal_roll_anchors("wti_crude", cfg, dates);
  core::Series rows = jumpy_series("wti_crude", dates, 1);
  rows[5].roll = true;  // left from an earlier refresh
  const core::Series before = rows;

  const core::Series out = mark_seasonal_roll_days("wti_crude", cfg, rows);
  EXPECT_EQ(marked(out), shifted(anchors, 1));
  EXPECT_EQ(out.size(), rows.size());
  EXPECT_EQ(marked(rows), std::vector<int>{5});  // the input is untouched
  EXPECT_EQ(rows[5].roll, before[5].roll);

  // The JSON form keeps every other key and drops stale marks the same way.
  core::json j = core::series_to_json(rows);
  j[7]["source"] = "yfinance_continuous_fallback";
  const core::json marked_json = mark_seasonal_roll_days("wti_crude", cfg, j);
  ASSERT_EQ(marked_json.size(), j.size());
  // The JSON input still carries its stale mark, so the result is a changed copy.
  EXPECT_TRUE(j[5].contains("roll"));
  for (std::size_t i = 0; i < marked_json.size(); ++i) {
    const bool expect_roll = std::count(anchors.begin(), anchors.end(), static_cast<int>(i) - 1) > 0;
    // An unmarked bar has no roll member at all, not one set to false.
    EXPECT_EQ(marked_json[i].contains("roll"), expect_roll) << i;
    if (expect_roll) {
      EXPECT_EQ(marked_json[i]["roll"], true);
    }
  }
  EXPECT_EQ(marked_json[7]["source"], "yfinance_continuous_fallback");
  EXPECT_EQ(marked_json[6], j[6]);
}

TEST(RollMarking, MarksStayInsideTheSeries) {
  const auto& cfg = market::market_config("wti_crude");
  const auto rule = market::expiry_rule_for("wti_crude");
  // Starts on an expiry day, so the first anchor is bar 1; with offset -1 its mark would be bar 0.
  const std::string first = core::iso(*market::compute_expiry(rule, 2023, 3));
  auto dates = weekdays(first, "2024-12-31");
  auto anchors = detail::seasonal_roll_anchors("wti_crude", cfg, dates);
  ASSERT_EQ(anchors.front(), 1);
  auto out = mark_seasonal_roll_days("wti_crude", cfg, jumpy_series("wti_crude", dates, -1));
  // The first anchor is left out of the expected marks: 1 - 1 = 0, and bar 0 has no previous close
  // to gap from.
  EXPECT_EQ(marked(out), shifted({anchors.begin() + 1, anchors.end()}, -1));

  // Ends on the first bar after an expiry, so with offset +1 the last anchor has no bar to mark.
  const core::Days last_expiry = *market::compute_expiry(rule, 2025, 1);
  dates = weekdays("2023-01-02", core::iso(last_expiry + date::days{7}));
  // upper_bound gives the index k of the first bar after the expiry, and a size of k + 1 makes
  // that bar the last. The seven extra days above make sure such a bar exists before the cut.
  dates.resize(static_cast<std::size_t>(std::upper_bound(dates.begin(), dates.end(), core::iso(last_expiry)) -
                                        dates.begin()) + 1);
  anchors = detail::seasonal_roll_anchors("wti_crude", cfg, dates);
  ASSERT_EQ(anchors.back(), static_cast<int>(dates.size()) - 1);
  out = mark_seasonal_roll_days("wti_crude", cfg, jumpy_series("wti_crude", dates, 1));
  // The last anchor plus one equals the number of bars, one past the end, so its mark is dropped
  // while the others stay.
  EXPECT_EQ(marked(out), shifted({anchors.begin(), anchors.end() - 1}, 1));
}

TEST(RollMarking, UnmarkableInputComesBackWithoutMarks) {
  const auto& cfg = market::market_config("wti_crude");
  EXPECT_TRUE(mark_seasonal_roll_days("wti_crude", cfg, core::Series{}).empty());
  EXPECT_EQ(mark_seasonal_roll_days("wti_crude", cfg, core::json::array()), core::json::array());

  // Out of date order: every stale mark is dropped, nothing new is set.
  core::Series rows = jumpy_series("wti_crude", weekdays("2023-01-02", "2024-12-31"), 1);
  for (auto& r : rows) r.roll = true;
  // One swapped pair is enough to put the whole series out of order.
  std::swap(rows[10], rows[11]);
  EXPECT_TRUE(marked(mark_seasonal_roll_days("wti_crude", cfg, rows)).empty());
  const core::json out = mark_seasonal_roll_days("wti_crude", cfg, core::series_to_json(rows));
  for (const auto& r : out) EXPECT_FALSE(r.contains("roll"));

  // A quarterly market with seven anchors is never marked, however large its roll gaps.
  const auto& es = market::market_config("es_sp500");
  const auto es_dates = weekdays("2024-01-02", "2025-10-31");
  // Pins the premise: if the calendar gave more anchors for these dates, the check below would no
  // longer test the case of too few.
  ASSERT_EQ(detail::seasonal_roll_anchors("es_sp500", es, es_dates).size(), 7u);
  EXPECT_TRUE(marked(mark_seasonal_roll_days("es_sp500", es, jumpy_series("es_sp500", es_dates, 1))).empty());

  // Without a standing-out gap nothing is marked.
  core::Series quiet = jumpy_series("wti_crude", weekdays("2023-01-02", "2024-12-31"), 1);
  // Every bar now gaps by the same 0.1 %, so the mean at each offset equals the overall mean and
  // the ratio is 1.
  for (auto& r : quiet) r.open = 100.1;
  EXPECT_TRUE(marked(mark_seasonal_roll_days("wti_crude", cfg, quiet)).empty());
}

TEST(RollMarking, TypedRowsEndAsErasingAndSettingTheMarkWould) {
  const auto& cfg = market::market_config("wti_crude");
  const auto dates = weekdays("2023-01-02", "2024-12-31");
  std::vector<int> marks = detail::seasonal_roll_anchors("wti_crude", cfg, dates);
  marks = shifted(marks, 1);
  const int m = marks[2];
  core::json fresh = core::series_to_json(jumpy_series("wti_crude", dates, 1));
  fresh[7]["source"] = "yfinance_continuous_fallback";

  struct Case {
    const char* name;
    std::function<void(core::json&)> stored;  // what an earlier refresh left on the rows
  };
  const std::vector<Case> cases{
      {"no marks yet", [](core::json&) {}},
      {"the same marks at the row ends",
       [&](core::json& rows) {
         for (int j : marks) rows[static_cast<std::size_t>(j)]["roll"] = true;
       }},
      {"a mark before other members",
       [&](core::json& rows) {
         // The row is rebuilt with roll as its first member. Setting the mark again where it
         // stands would leave it there, but the expected row has it last.
         core::json row = {{"roll", true}};
         for (const auto& [k, v] : rows[static_cast<std::size_t>(m)].items()) row[k] = v;
         rows[static_cast<std::size_t>(m)] = row;
       }},
      {"a stale mark", [](core::json& rows) { rows[4]["roll"] = true; }},
      {"a false mark on a roll day", [&](core::json& rows) { rows[static_cast<std::size_t>(m)]["roll"] = false; }},
  };
  for (const auto& c : cases) {
    core::json stored = fresh;
    c.stored(stored);
    core::json expected = stored;
    // Builds the expectation the plain way: erasing first means that setting the mark appends it,
    // so roll ends as the last member wherever it stood before.
    for (auto& row : expected) row.erase("roll");
    for (int j : marks) expected[static_cast<std::size_t>(j)]["roll"] = true;

    core::Rows rows = core::Rows::from_json(stored);
    mark_seasonal_roll_days_in_place("wti_crude", cfg, rows);
    EXPECT_EQ(first_different_row(rows, expected), -1) << c.name;
  }
}

TEST(RollMarking, TypedRowsThatCannotBeMarkedOnlyLoseTheirStaleMarks) {
  const auto& cfg = market::market_config("wti_crude");
  core::json stored = core::series_to_json(jumpy_series("wti_crude", weekdays("2023-01-02", "2024-12-31"), 1));
  stored[3]["roll"] = true;
  stored[0] = "no bar";  // an undated first row: the series gets no marks
  // Copied after the first row was replaced, so the text row has to come through unchanged and
  // only the stale mark on row 3 may differ.
  core::json expected = stored;
  expected[3].erase("roll");

  core::Rows rows = core::Rows::from_json(stored);
  mark_seasonal_roll_days_in_place("wti_crude", cfg, rows);
  EXPECT_EQ(first_different_row(rows, expected), -1);
}

}  // namespace
}  // namespace orvanta::screener
