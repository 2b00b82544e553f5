/*
 * Takes the seasonal engine through its stages in order, on data small enough to work out by hand.
 * Price rows become a chained level path, the level path becomes one smoothed 365-day curve per
 * window of years, and each curve gives a direction for a day. The directions are combined into
 * votes, short runs are erased, the votes are smeared forward, and minor seasons are dropped; the
 * signal and the next event are read from what remains. Days are numbered from 0 to 364 with no
 * number for 29 February, and most stages wrap around the year end, so many cases sit on that
 * seam. The last tests run whole histories from rows to verdict.
 */
#include "screener/seasonal.hpp"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "screener/synthetic.hpp"

namespace orvanta::screener {
namespace {

using testing::day;
using testing::weekday_history;

// With one value on all days the range is 0, so such a curve can have neither a direction nor a
// share.
SeasonalCurve flat_curve(double v = 100.0) {
  SeasonalCurve c;
  c.fill(v);
  return c;
}

// Both ends of a span are included, and days past 364 wrap to the start of the year: {363, 365}
// sets days 363, 364 and 0.
VoteSequence votes_on(std::initializer_list<std::pair<int, int>> spans, int value) {
  VoteSequence v{};
  for (auto [from, to] : spans) {
    for (int d = from; d <= to; ++d) v[static_cast<std::size_t>(d % DAYS_PER_YEAR)] = value;
  }
  return v;
}

std::vector<SeasonalInputBar> bars_on(const std::vector<std::string>& dates, double close = 100.0) {
  std::vector<SeasonalInputBar> out;
  for (const auto& d : dates) out.push_back({d, close, close, false});
  return out;
}

// hole_days is the step taken after the date with index hole_after, so one day fewer is missing:
// with 100 and 22 from 2 January 2023, 12 April is followed by 4 May and 21 days are absent. The
// default index of -1 matches no date and leaves the run unbroken.
std::vector<std::string> daily_dates(const std::string& first, int count, int hole_after = -1, int hole_days = 0) {
  std::vector<std::string> out;
  core::Days d = day(first);
  for (int i = 0; i < count; ++i) {
    out.push_back(core::iso(d));
    d += date::days{i == hole_after ? hole_days : 1};
  }
  return out;
}

// 1 March is day 59 in common and leap years alike, which keeps the same calendar day on the same
// index across years. 29 February therefore has no number of its own; doy_or_feb28 gives it day
// 58, the number of 28 February.
TEST(SeasonalDoy, CommonYearNumberingWithout29February) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases{
      {"2026-01-01", 0},  {"2026-02-28", 58},          {"2026-03-01", 59},
      {"2024-03-01", 59}, {"2026-12-31", 364},         {"2028-02-29", std::nullopt},
      {"2026-1x-01", std::nullopt}, {"2026-02-30", std::nullopt}, {"junk", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(screener_doy(text), expected) << text;
  EXPECT_EQ(doy_or_feb28(day("2028-02-29")), 58);
  EXPECT_EQ(doy_or_feb28(day("2028-03-01")), 59);
}

// A close goes when it is far from both neighbours: 40 between two 100s is dropped, 60 is kept.
// Two odd closes in a row support each other, as 40 and 45 do, and the first and last bars have
// one neighbour and stay.
TEST(SeasonalLevels, IsolatedOutliersAreDroppedButNotTheEnds) {
  struct Case {
    std::vector<double> closes;
    std::size_t kept;
  };
  // The last case shows that neighbours are the original ones, not the survivors. The middle 100
  // stands between two 40s and goes as well, leaving 2; dropping the 40s first would have left 3.
  const std::vector<Case> cases{{{100, 40, 100}, 2},     {{100, 60, 100}, 3},
                                {{100, 250, 100}, 2},    {{10, 100, 100, 10}, 4},
                                {{100, 40, 45, 100}, 4}, {{100, 40, 100, 40, 100}, 2}};
  for (const auto& c : cases) {
    std::vector<SeasonalInputBar> bars;
    for (std::size_t i = 0; i < c.closes.size(); ++i) {
      bars.push_back({core::iso(day("2026-01-05") + date::days{static_cast<int>(i)}), c.closes[i], c.closes[i], false});
    }
    EXPECT_EQ(detail::seasonal_level_rows(bars).size(), c.kept) << ::testing::PrintToString(c.closes);
  }
}

// At a roll the previous close belongs to another contract, so the marked bar moves by its own
// close over open: 100 * 103 / 102, about 100.98. An open that is zero, null or not a number gives
// no move at all, and the level stays at 100 instead of taking in the jump between contracts.
TEST(SeasonalLevels, RollMarkedBarMovesByItsOwnSession) {
  const std::vector<std::pair<core::json, double>> cases{
      {core::json(102.0), 100.0 * 103.0 / 102.0}, {core::json(0.0), 100.0}, {core::json(nullptr), 100.0},
      {core::json("102"), 100.0 * 103.0 / 102.0}, {core::json("x"), 100.0}};
  for (const auto& [open, expected] : cases) {
    core::json rows = core::json::parse(R"([{"date": "2026-01-05", "close": 100, "open": 100},
        {"date": "2026-01-06", "close": 103, "roll": true}, {"date": "2026-01-07", "close": 104, "open": 104}])");
    rows[1]["open"] = open;
    const auto levels = detail::seasonal_level_rows(seasonal_input_from_json(rows));
    ASSERT_EQ(levels.size(), 3u);
    EXPECT_DOUBLE_EQ(levels[1].level, expected) << open.dump();
    // The bar after the roll is back to close over previous close, whatever the marked bar's open
    // was.
    EXPECT_DOUBLE_EQ(levels[2].level / levels[1].level, 104.0 / 103.0);
  }
  // The typed series has no null for a missing open, so 0 stands in for it and the marked bar
  // again keeps the level at 100.
  core::Series no_open{{"2026-01-05", 100, 100, 100, 100, {}, {}, {}}, {"2026-01-06", 0, 103, 103, 103, {}, {}, true}};
  EXPECT_DOUBLE_EQ(detail::seasonal_level_rows(seasonal_input_from_series(no_open))[1].level, 100.0);
  // Unmarked history is the raw close path, sorted by date; unusable rows take no part.
  core::json rows = core::json::parse(R"([
    {"date": "2026-01-07", "close": 104, "roll": false}, {"date": "2026-01-05", "close": 100},
    {"date": "2026-01-06T00:00", "close": 103}, {"date": "2026-01-08", "close": null},
    {"close": 1}, {"date": "2026-01-09", "close": -5}, {"date": "2026-13-01", "close": 7}])");
  // The same rows read straight from the stored form give the same levels.
  for (const auto& levels : {detail::seasonal_level_rows(seasonal_input_from_json(rows)), detail::seasonal_level_rows(rows)}) {
    ASSERT_EQ(levels.size(), 3u);
    // The date with a time is cut to its day and sorts between its neighbours, although it came
    // third in the input.
    EXPECT_EQ(levels[1].day_number, day("2026-01-06").time_since_epoch().count());
    EXPECT_EQ(std::tie(levels[1].year, levels[1].month, levels[1].day), std::make_tuple(2026, 1, 6));
    EXPECT_DOUBLE_EQ(levels[2].level, 104.0);
  }
}

// Covers what stored rows may contain: keys in varying order, an unknown key, numbers as text with
// spaces or a plus sign, and dates with extra characters. Opens of 0 or below are read as missing.
TEST(SeasonalLevels, StoredRowsReadAsTheEngineReadsThem) {
  // Each row names what the engine makes of it.
  const core::json rows = core::json::parse(R"([
    7,
    {"date": 20240102, "close": 1},
    {"close": 100, "date": "2024-01-02", "estimated": true, "open": " +99.5 "},
    {"date": "2024-01-03 16:00", "close": "101", "roll": "true"},
    {"date": "2024-01-040", "close": 102, "open": -1, "roll": true},
    {"date": "2024-01-05", "close": null, "open": 0},
    null])");
  const core::Rows typed = core::Rows::from_json(rows);
  const auto input = seasonal_input_from_rows(typed);
  ASSERT_EQ(input.size(), 4u);  // the row that is no object and the undated one are left out
  const std::vector<std::tuple<std::string, std::optional<double>, std::optional<double>, bool>> expected{
      {"2024-01-02", 100.0, 99.5, false},
      {"2024-01-03 16:00", 101.0, std::nullopt, false},  // a text "true" is no roll mark
      {"2024-01-040", 102.0, std::nullopt, true},        // the first ten characters are the day
      {"2024-01-05", std::nullopt, std::nullopt, false}};
  for (std::size_t i = 0; i < input.size(); ++i) {
    EXPECT_EQ(std::tie(input[i].date, input[i].close, input[i].open, input[i].roll), expected[i]) << i;
  }

  // The direct walk over the rows, in order or not, gives the levels of the input bars.
  auto fields = [](const std::vector<LevelRow>& levels) {
    std::vector<std::tuple<double, int>> out;
    for (const auto& l : levels) out.emplace_back(l.level, l.day_number);
    return out;
  };
  const auto levels = fields(detail::seasonal_level_rows(input));
  // Four bars give three levels, because the bar with a null close is kept as input but yields no
  // level. The levels run 100, 101, 101: the marked bar's open of -1 is unusable, so its close of
  // 102 does not move the path.
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_DOUBLE_EQ(std::get<0>(levels[2]), 101.0);  // the marked bar moves by its own session
  EXPECT_EQ(std::get<1>(levels[2]), day("2024-01-04").time_since_epoch().count());
  EXPECT_EQ(fields(detail::seasonal_level_rows(typed)), levels);
  core::json reversed = core::json::array();
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) reversed.push_back(*it);
  EXPECT_EQ(fields(detail::seasonal_level_rows(core::Rows::from_json(reversed))), levels);
}

// The year of the last bar counts as full from 15 December on; before that the year before it is
// taken. The answer rests on the last bar alone: with bars on 2024-01-02 and 2026-03-01 it is
// 2025, a year without a single bar.
TEST(SeasonalLevels, LatestFullYearNeedsABarFrom15December) {
  for (auto [last, expected] : std::vector<std::pair<std::string, int>>{
           {"2025-12-14", 2024}, {"2025-12-15", 2025}, {"2025-12-31", 2025}, {"2026-03-01", 2025}}) {
    const auto levels = detail::seasonal_level_rows(bars_on({"2024-01-02", last}));
    EXPECT_EQ(detail::seasonal_latest_full_year(levels), expected) << last;
  }
}

// A year counts when its first bar is no later than 31 March, it has at least 120 bars, and no
// step between bars is longer than 21 days. The cases come in pairs on either side of these
// limits. It need not run to December: 120 bars from 2 January end on 1 May.
TEST(SeasonalWindowCurve, YearQualityTests) {
  struct Case {
    const char* name;
    std::vector<std::string> dates;
    int years;
  };
  const std::vector<Case> cases{
      {"full year", daily_dates("2023-01-02", 300), 1},
      {"starts 1 April", daily_dates("2023-04-01", 275), 0},
      {"starts 31 March", daily_dates("2023-03-31", 276), 1},
      {"119 bars", daily_dates("2023-01-02", 119), 0},
      {"120 bars", daily_dates("2023-01-02", 120), 1},
      {"22-day hole", daily_dates("2023-01-02", 250, 100, 22), 0},
      {"21-day hole", daily_dates("2023-01-02", 250, 100, 21), 1},
  };
  for (const auto& c : cases) {
    const auto levels = detail::seasonal_level_rows(bars_on(c.dates));
    // The window ends in 2023 and may take in five years, but just one has bars, so the count is 1
    // or there is no curve at all.
    const auto wc = detail::seasonal_window_curve(levels, 5, 2023);
    EXPECT_EQ(wc ? wc->years : 0, c.years) << c.name;
  }
}

TEST(SeasonalWindowCurve, IndexedFilledForwardAndSmoothedAcrossTheYearEnd) {
  // One year rising linearly from 100 to 110 over its bars, first bar on 4 January.
  const auto dates = daily_dates("2023-01-04", 362);
  std::vector<SeasonalInputBar> bars;
  for (std::size_t i = 0; i < dates.size(); ++i) {
    // Closes run from 50 to 55, so a curve that starts at 100 and ends at 110 shows that each year
    // is scaled to its own first bar.
    const double close = 50.0 + 5.0 * static_cast<double>(i) / 361.0;
    bars.push_back({dates[i], close, core::json(close), false});
  }
  const auto wc = detail::seasonal_window_curve(detail::seasonal_level_rows(bars), 5, 2023);
  ASSERT_TRUE(wc);
  EXPECT_EQ(wc->years, 1);
  // Raw: 100 on days 0-3, then the ramp to 110 on day 364. The drift of 10 continues the raw
  // curve by whole years, so smoothing reads 110 after 31 December and 100 - drift before 1 January.
  const double step = 10.0 / 361.0;
  // The mean covers days -3 to 3. Days -3, -2 and -1 are days 362, 363 and 364 less the drift of
  // 10, which gives 100 - 2 steps, 100 - 1 step and 100; days 0 to 3 add four more values of 100.
  EXPECT_NEAR(wc->curve[0], (100.0 - 2 * step + 100.0 - step + 5 * 100.0) / 7.0, 1e-9);
  // Days 361 to 364 lie on the ramp at 358 to 361 steps, and the three days after them are days 0
  // to 2 raised by the drift, 110 each.
  EXPECT_NEAR(wc->curve[364], (4 * 100.0 + step * (358 + 359 + 360 + 361) + 3 * 110.0) / 7.0, 1e-9);
  // On a straight stretch a centred mean equals its middle value, so smoothing leaves this day as
  // it was.
  EXPECT_NEAR(wc->curve[200], 100.0 + (200 - 3) * step, 1e-9);
}

TEST(SeasonalWindowCurve, ASecondRowOfADayAnd29FebruaryLeaveNoMarkOfTheirOwn) {
  // A leap year, daily from 2 January with a hole of five days in May; `close` names the days
  // whose close differs from the plain pattern, `again` adds a second row after a day's own.
  auto curve = [](std::map<std::string, double> close, std::map<std::string, double> again) {
    std::vector<SeasonalInputBar> bars;
    int n = 0;
    for (const auto& d : daily_dates("2024-01-02", 200, 130, 6)) {
      // The counter advances once per date, not once per row, so a second row for a day leaves the
      // pattern of later days unchanged.
      const double pattern = 100.0 + n++ % 7;
      bars.push_back({d, close.count(d) ? close[d] : pattern, std::nullopt, false});
      if (again.count(d)) bars.push_back({d, again[d], std::nullopt, false});
    }
    const auto wc = detail::seasonal_window_curve(detail::seasonal_level_rows(bars), 5, 2024);
    EXPECT_TRUE(wc && wc->years == 1);
    return wc ? wc->curve : SeasonalCurve{};
  };
  const SeasonalCurve plain = curve({}, {});
  // The later row of a day replaces the earlier one on the path.
  EXPECT_EQ(curve({}, {{"2024-03-05", 104.5}}), curve({{"2024-03-05", 104.5}}, {}));
  // Checks that the changed close is visible in the curve at all; without this the equality above
  // would prove nothing. The 28 February check below does the same for 29 February.
  EXPECT_NE(curve({{"2024-03-05", 104.5}}, {}), plain);
  // 29 February's close is on no day of the path.
  EXPECT_EQ(curve({{"2024-02-29", 140.0}}, {}), plain);
  EXPECT_NE(curve({{"2024-02-28", 140.0}}, {}), plain);
}

TEST(SeasonalPath, ContinuesDecemberSlopeAcrossTheYearEnd) {
  SeasonalCurve c = flat_curve();
  c[363] = 104;
  c[364] = 105;
  // December's last step would lead from 105 to 106, but day 0 is at 100, so the next year is
  // lifted by 6 to continue the slope. Day 365 then reads 106, day -1 reads 105 - 6 = 99, and day
  // 730, two years on, reads 112.
  const double carry = 2 * 105.0 - 104.0 - 100.0;  // 6
  const auto path = detail::seasonal_path(c, 363, 3);
  ASSERT_EQ(path.size(), 4u);
  EXPECT_DOUBLE_EQ(path[2], 100.0 + carry);
  EXPECT_DOUBLE_EQ(detail::seasonal_path_at(c, -1), 105.0 - carry);
  EXPECT_DOUBLE_EQ(detail::seasonal_path_at(c, 730), 100.0 + 2 * carry);
}

// A curve at 100 with a spike that sets its range, and a steady 21-day move from day 10.
SeasonalCurve move_curve(double range, double move) {
  SeasonalCurve c = flat_curve();
  // The whole move is done on day 31, and the level holds after that. The spike on day 250 is far
  // from this stretch, so range and move can be set apart from each other as long as the move is
  // no larger than the range.
  for (int d = 10; d < DAYS_PER_YEAR; ++d) c[d] = 100.0 + move * std::min(d - 10, 21) / 21.0;
  c[250] = 100.0 + range;
  return c;
}

// The move needed grows with the range but within bounds: between 0.34 and 0.36 at range 2, about
// 0.6 at range 5, about 1.15 at range 20, and 1.16 is still enough at range 50. At range 0.4 a
// move of 0.39 gives no direction, though it would pass at range 2.
TEST(SeasonalCurveDirection, MoveThresholdScalesWithRange) {
  struct Case {
    double range, move;
    int expected;
  };
  const std::vector<Case> cases{{0.4, 0.39, 0}, {2, 0.36, 1}, {2, 0.34, 0},   {5, 0.61, 1},
                                {5, 0.59, 0},   {20, 1.16, 1}, {20, 1.14, 0}, {50, 1.16, 1}};
  for (const auto& c : cases) {
    const SeasonalCurve up = move_curve(c.range, c.move);
    EXPECT_EQ(detail::seasonal_curve_direction(up, 10), c.expected) << c.range << " " << c.move;
    SeasonalCurve down;
    // Mirroring around 100 keeps the range and turns the move round, so falls must meet the same
    // limits as rises.
    for (int d = 0; d < DAYS_PER_YEAR; ++d) down[d] = 200.0 - up[d];
    EXPECT_EQ(detail::seasonal_curve_direction(down, 10), -c.expected) << c.range << " " << c.move;
  }
}

// Apart from the size of the move, at least 14 of the 21 daily steps must go its way, and a flat
// step does not count. Thirteen rises of 0.2 add up to 2.6, far over the 0.6 needed, and still
// give 0.
TEST(SeasonalCurveDirection, ConsistencyNeeds14Of21Steps) {
  struct Case {
    int ups, zeros, downs;
    int expected;
  };
  const std::vector<Case> cases{{14, 7, 0, 1}, {13, 8, 0, 0}, {15, 0, 6, 1}, {13, 0, 8, 0}, {21, 0, 0, 1}};
  for (const auto& c : cases) {
    SeasonalCurve curve = flat_curve();
    curve[250] = 105;  // range 5: a move needs 0.6
    double level = 100;
    for (int k = 1; k <= 21; ++k) {
      if (k <= c.ups) level += 0.2;
      else if (k <= c.ups + c.zeros) level += 0.0;
      else level -= 0.01;
      curve[10 + k] = level;
    }
    // Holds the final level up to the spike, so the curve does not fall back right after the steps
    // under test.
    for (int d = 32; d < 250; ++d) curve[d] = level;
    EXPECT_EQ(detail::seasonal_curve_direction(curve, 10), c.expected) << c.ups << "/" << c.zeros << "/" << c.downs;
  }
}

// Three agreeing curves are enough when the fourth has no direction, but a single opposing curve
// cancels them.
TEST(SeasonalAggregate, ThreeOfFourWithNoneAgainst) {
  const SeasonalCurve up = move_curve(5, 1), down = [] {
    SeasonalCurve c = move_curve(5, 1);
    for (auto& v : c) v = 200 - v;
    return c;
  }();
  const SeasonalCurve none = flat_curve();
  EXPECT_EQ(detail::seasonal_aggregate_dir({up, up, up, none}, 10), 1);
  EXPECT_EQ(detail::seasonal_aggregate_dir({up, up, up, down}, 10), 0);
  EXPECT_EQ(detail::seasonal_aggregate_dir({up, up, none, none}, 10), 0);
  EXPECT_EQ(detail::seasonal_aggregate_dir({down, down, down, down}, 10), -1);
}

// A run is its first day, its length and its vote. One that crosses the year end is joined and
// keeps its start in December: days 363, 364 and 0 become {363, 3, 1}.
TEST(SeasonalRuns, MeasuredAroundTheYearWrap) {
  using Run = detail::SeasonRun;
  EXPECT_TRUE(detail::seasonal_runs(VoteSequence{}).empty());
  EXPECT_EQ(detail::seasonal_runs(votes_on({{363, 365}}, 1)), (std::vector<Run>{{363, 3, 1}}));
  VoteSequence no_zero = votes_on({{0, 99}, {300, 364}}, 1);
  for (int d = 100; d < 300; ++d) no_zero[d] = -1;
  // With no neutral day in the year, nothing is joined across the year end: days 300 to 364 and 0
  // to 99 carry the same vote and remain two runs.
  EXPECT_EQ(detail::seasonal_runs(no_zero), (std::vector<Run>{{0, 100, 1}, {100, 200, -1}, {300, 65, 1}}));
  EXPECT_EQ(detail::seasonal_runs(votes_on({{0, 364}}, -1)), (std::vector<Run>{{0, 365, -1}}));
}

// Two days are too few and three are enough, counted across the year end. The erased day becomes
// 0; it does not take over the vote of the run next to it.
TEST(SeasonalFlicker, ShortRunsAreErased) {
  EXPECT_EQ(detail::seasonal_confirmed_votes(votes_on({{100, 101}}, 1)), VoteSequence{});
  const VoteSequence wrap = votes_on({{363, 365}}, 1);
  EXPECT_EQ(detail::seasonal_confirmed_votes(wrap), wrap);
  VoteSequence mixed = votes_on({{10, 20}}, 1);
  mixed[21] = -1;
  EXPECT_EQ(detail::seasonal_confirmed_votes(mixed), votes_on({{10, 20}}, 1));
}

TEST(SeasonalSmear, TrailsThreeDaysAndCancelsOnConflict) {
  EXPECT_EQ(detail::seasonal_smear(votes_on({{10, 10}}, 1)), votes_on({{10, 13}}, 1));
  EXPECT_EQ(detail::seasonal_smear(votes_on({{364, 364}}, -1)), votes_on({{364, 367}}, -1));
  // The +1 of day 10 reaches to day 13 and the -1 of day 12 to day 15. They overlap on days 12 and
  // 13, which become 0, so even the day of the original -1 vote ends up neutral.
  VoteSequence v = votes_on({{10, 10}}, 1);
  v[12] = -1;
  VoteSequence expected = votes_on({{10, 11}}, 1);
  expected[14] = expected[15] = -1;
  EXPECT_EQ(detail::seasonal_smear(v), expected);
}

// Rises by 1 from day 100 to day 131, flat elsewhere, with an optional spike widening the range.
SeasonalCurves gate_curves(double spike) {
  SeasonalCurve c = flat_curve();
  // The rise of 1 is complete on day 131, which is 21 days after a last vote on day 110.
  for (int d = 100; d < DAYS_PER_YEAR; ++d) c[d] = 100.0 + std::min(d - 100, 31) / 31.0;
  if (spike > 0) c[300] = 100.0 + spike;
  // Four equal curves, so their combined share is that of any one of them.
  return {c, c, c, c};
}

TEST(SeasonalGate, ShortOrFaintSeasonsAreDropped) {
  struct Case {
    const char* name;
    int last_vote;  // votes +1 from day 100
    double spike;
    bool stays;
  };
  // Length is counted after the smear: votes on days 100 to 110 reach to day 113, which makes 14
  // days. The share is the season's move over the curve's range, so the rise of 1 gives 0.25 with
  // a spike of 4, 0.2 with a spike of 5, and 1 without a spike.
  const std::vector<Case> cases{{"14 days, share 0.25", 110, 4, true},
                                {"13 days", 109, 4, false},
                                {"14 days, share 0.2", 110, 5, false},
                                {"long, share 1", 120, 0, true}};
  for (const auto& c : cases) {
    const VoteSequence confirmed = votes_on({{100, c.last_vote}}, 1);
    const auto curves = gate_curves(c.spike);
    // A season that stays comes back as its confirmed votes, without the smeared days.
    EXPECT_EQ(detail::seasonal_drop_minor_seasons(confirmed, curves), c.stays ? confirmed : VoteSequence{}) << c.name;
  }
  EXPECT_DOUBLE_EQ(detail::seasonal_season_share(gate_curves(4), 100, 110, 1), 0.25);
  // The share is signed by the direction asked about, so a rise counts against a bearish season.
  EXPECT_DOUBLE_EQ(detail::seasonal_season_share(gate_curves(4), 100, 110, -1), -0.25);
  // No curves, or a curve with a range of 0, give a share of 0 and not a division by zero.
  EXPECT_DOUBLE_EQ(detail::seasonal_season_share({}, 100, 110, 1), 0.0);
  EXPECT_DOUBLE_EQ(detail::seasonal_season_share({flat_curve()}, 100, 110, 1), 0.0);
}

TEST(SeasonalGate, DroppedSeasonTakesItsSeedsBeforeTheSmearedRun) {
  // +1 from 80 to 95 (stays), then three -1 votes whose smeared run only starts on day 99.
  VoteSequence confirmed = votes_on({{80, 95}}, 1);
  // The +1 votes smear on to day 98 and cancel these three days, so the -1 run is left with days
  // 99 to 101 and is too short. Erasing just that run's days would leave the votes on 96 to 98
  // standing, so they must go with it.
  confirmed[96] = confirmed[97] = confirmed[98] = -1;
  EXPECT_EQ(detail::seasonal_drop_minor_seasons(confirmed, gate_curves(0)), votes_on({{80, 95}}, 1));
}

// The search starts from today's vote. Leaving a season is its offset and carries the direction
// that ends, even when the opposite season starts the same day: on 12 April the flip reports a
// bullish offset, not a bearish onset. A sequence that never changes gives no event.
TEST(SeasonalEvent, NextChangeOfTheGatedSequence) {
  struct Case {
    const char* name;
    VoteSequence gated;
    std::string today;
    std::optional<SeasonalEvent> expected;
  };
  VoteSequence flip = votes_on({{0, 100}}, 1);
  for (int d = 101; d < DAYS_PER_YEAR; ++d) flip[d] = -1;
  const std::vector<Case> cases{
      {"offset into the opposite direction", flip, "2026-04-11", SeasonalEvent{"offset", "2026-04-12", "bullish"}},
      {"onset", votes_on({{59, 70}}, -1), "2026-01-10", SeasonalEvent{"onset", "2026-03-01", "bearish"}},
      {"29 February reads 28 February", votes_on({{59, 70}}, 1), "2028-02-28",
       SeasonalEvent{"onset", "2028-03-01", "bullish"}},
      {"never changes", votes_on({{0, 364}}, 1), "2026-05-01", std::nullopt},
      {"all neutral", VoteSequence{}, "2026-05-01", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::seasonal_event_from(c.gated, day(c.today)), c.expected) << c.name;
}

// Two curves are too few to vote. The signal is then neutral rather than absent, because there are
// curves to judge, and the all-zero sequence holds no event.
TEST(SeasonalDistinctCurves, SixCompleteYearsGiveTwoCurvesAndNoVerdict) {
  const auto history = weekday_history("2020-01-02", "2025-12-31", testing::strong_season);
  const auto curves = seasonal_distinct_curves(history);
  ASSERT_TRUE(curves);
  EXPECT_EQ(curves->size(), 2u);
  EXPECT_EQ(screener_seasonal_signal(history, std::nullopt, day("2026-03-20")), "neutral");
  EXPECT_EQ(screener_seasonal_event(history, day("2026-03-20")), std::nullopt);
  EXPECT_EQ(seasonal_gated_sequence(*curves), VoteSequence{});
}

TEST(SeasonalDistinctCurves, NoUsableRowsGiveNothing) {
  for (const char* text : {"[]", R"([{"date": "2026-01-05", "close": null}])", R"({"not": "rows"})"}) {
    const auto history = core::json::parse(text);
    EXPECT_EQ(seasonal_distinct_curves(history), std::nullopt) << text;
    EXPECT_EQ(screener_seasonal_signal(history), std::nullopt) << text;
  }
  // Rows exist but no year qualifies: no curves, no signal.
  const auto short_history = weekday_history("2025-05-01", "2025-12-31", testing::strong_season);
  // An empty list of curves differs from no list: it says that rows were usable but no year
  // passed. This history starts on 1 May, later than the 31 March limit. Neither form gives a
  // signal.
  const auto curves = seasonal_distinct_curves(short_history);
  ASSERT_TRUE(curves);
  EXPECT_TRUE(curves->empty());
  EXPECT_EQ(screener_seasonal_signal(short_history), std::nullopt);
}

TEST(SeasonalEngine, TwentyYearsOfAStrongSeason) {
  const auto history = weekday_history("2006-01-02", "2025-12-31", testing::strong_season);
  const auto curves = seasonal_distinct_curves(history);
  ASSERT_TRUE(curves);
  ASSERT_EQ(curves->size(), 4u);
  const VoteSequence gated = seasonal_gated_sequence(*curves);
  EXPECT_EQ(gated[78], 1);     // 20 March, inside the rise
  EXPECT_EQ(gated[221], -1);   // 10 August, inside the fall
  EXPECT_EQ(gated[165], 0);    // 15 June, flat
  EXPECT_EQ(gated[10], 0);
  // Ready-made curves are optional; without them the signal is worked out from the history, as in
  // the next check.
  EXPECT_EQ(screener_seasonal_signal(history, curves, day("2026-03-20")), "bullish");
  EXPECT_EQ(screener_seasonal_signal(history, std::nullopt, day("2026-08-10")), "bearish");
  EXPECT_EQ(screener_seasonal_signal(history, curves, day("2028-02-29")),
            screener_seasonal_signal(history, curves, day("2028-02-28")));
  // Day numbers past the year end wrap, so this is day 78 again.
  EXPECT_EQ(detail::seasonal_signal_at(*curves, 78 + DAYS_PER_YEAR), "bullish");
  // Three curves that may well agree are still not enough: a verdict needs all four to be present.
  EXPECT_EQ(detail::seasonal_signal_at({curves->begin(), curves->begin() + 3}, 78), "neutral");

  const auto onset = screener_seasonal_event(history, day("2026-01-10"), curves);
  ASSERT_TRUE(onset);
  EXPECT_EQ(onset->type, "onset");
  EXPECT_EQ(onset->direction, "bullish");
  // ISO dates sort as text in calendar order, so plain string comparison bounds the date. The
  // start is given a range because smoothing and the voting rules shift it from the first day of
  // the rise.
  EXPECT_GT(onset->date, "2026-02-10");
  EXPECT_LT(onset->date, "2026-03-10");
  const auto offset = screener_seasonal_event(history, day("2026-03-20"));
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->type, "offset");
  EXPECT_EQ(offset->direction, "bullish");
  // The date is taken from the event itself, so this pins the keys, their order and the spacing,
  // not the day.
  EXPECT_EQ(to_json(*offset).dump(), R"({"type":"offset","date":")" + offset->date + R"(","direction":"bullish"})");
}

TEST(SeasonalEngine, RollMarkedJumpsLeaveTheCurvesFlat) {
  // Flat prices, but each year the series steps up 8 % on 20 March when the contract switches.
  // Unmarked, the step shows in every curve; marked as a roll (open at the new level), it is gone.
  auto build = [](bool mark) {
    core::json rows = weekday_history("2006-01-02", "2025-12-31", [](int doy, int year) {
      // The exponent goes up by one on day 78 and again keeps its value over New Year, since the
      // year count rises just as the extra 1 falls away. The 20 March step is thus the only move
      // in the series.
      return 100.0 * std::pow(1.08, (year - 2006) + (doy >= 78 ? 1 : 0));
    });
    std::string year;
    for (auto& row : rows) {
      const std::string date = row["date"];
      // Picks the first row of each year on or after 20 March, the one where the price steps up.
      // When that day falls on a weekend this is the next weekday; a mark on any other row would
      // leave the step in the path.
      if (date.substr(0, 4) == year || doy_or_feb28(day(date)) < 78) continue;
      year = date.substr(0, 4);
      if (mark) row["roll"] = true;
    }
    return rows;
  };
  auto ranges = [](const core::json& rows) {
    std::vector<double> out;
    const auto curves = seasonal_distinct_curves(rows);
    for (const auto& c : *curves) {
      out.push_back(*std::max_element(c.begin(), c.end()) - *std::min_element(c.begin(), c.end()));
    }
    return out;
  };
  const auto raw = ranges(build(false)), marked = ranges(build(true));
  ASSERT_EQ(raw.size(), 4u);
  ASSERT_EQ(marked.size(), 4u);
  // Each year starts at 100 and steps to 108, so the range is 8 in all four curves; with the mark
  // the step drops out and the range is 0.
  for (double r : raw) EXPECT_NEAR(r, 8.0, 1e-9);
  for (double r : marked) EXPECT_NEAR(r, 0.0, 1e-9);
}

}  // namespace
}  // namespace orvanta::screener
