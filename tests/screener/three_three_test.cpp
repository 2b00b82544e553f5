/*
 * Checks the log of periods in which the seasonal vote, the hedger signal and the calendar spread
 * agree. The tests first take the steps singly: rebuilding periods from a market's dated series,
 * merging them over stored ones, and measuring how long the seasonal verdict lasts. They then run
 * the whole log builder, where a live score of +3 or -3 opens or continues a period and other
 * scores end it. Periods are half-open: the end is the first day that no longer belongs, and a
 * null end means still open. Inputs are small JSON payloads built in place, and no state passes
 * from one test to the next.
 */
#include "screener/three_three.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/atomic_file.hpp"
#include "screener/synthetic.hpp"
#include "support/temp_dir.hpp"

namespace orvanta::screener {
namespace {

using core::json;
using testing::day;

// Both bounds are inclusive and count from zero in a 365-day year, so 1 January is 0, 28 February
// is 58 and 1 March is 59. Days outside the range stay 0, the neutral vote. The index is not
// range-checked here, so callers must stay within 0 to 364.
VoteSequence votes_on(int from, int to, int value) {
  VoteSequence v{};
  for (int d = from; d <= to; ++d) v[static_cast<std::size_t>(d)] = value;
  return v;
}

// The end is taken as JSON so that nullptr can stand for an open period. The order direction,
// start, end matters, because the file test compares the written text exactly.
json period(const std::string& direction, const std::string& start, const json& end) {
  return {{"direction", direction}, {"start", start}, {"end", end}};
}

// Builds only the two fields these tests supply as screener scores, key and score, in the order
// given.
json score_rows(const std::vector<std::pair<std::string, int>>& scores) {
  json rows = json::array();
  for (const auto& [key, score] : scores) rows.push_back({{"key", key}, {"score", score}});
  return rows;
}

TEST(ThreeThreeReconstruction, PeriodsFollowTheDailyAlignment) {
  // Seasonal up on 2-4 March and down from 5 March; hedgers bullish until the 5 March report
  // turns them; the spread premium on 2-3 March, a discount from 4 March.
  VoteSequence gated = votes_on(60, 62, 1);
  // Index 63 is 5 March, the day the third COT report also turns the hedgers, so all three signals
  // are bearish from that day on.
  gated[63] = -1;
  json payload = json::object();
  payload["cot_series"] = json::parse(R"([{"date": "2026-02-01", "cot_net": 0}, {"date": "2026-02-20", "cot_net": 10},
                                          {"date": "2026-03-05", "cot_net": -5}])");
  // 4 March appears twice, the second time with a time suffix. The later row has to win: with 0.3
  // the bullish period would not end on that day. The null spread on 6 March must not count as a
  // day either, since the vote there is 0 and would close the bearish period.
  payload["calendar_spread_series"] = json::parse(R"([
      {"date": "2026-03-02", "spread": 0.5}, {"date": "2026-03-03", "spread": 0.4},
      {"date": "2026-03-04", "spread": 0.3}, {"date": "2026-03-04T00:00:00", "spread": -0.1},
      {"date": "2026-03-05", "spread": -0.2}, {"date": "2026-03-06", "spread": null}])");
  const json periods = detail::three_three_reconstruct(payload, gated);
  // The bullish period covers 2 and 3 March and ends on 4 March, the first day the spread
  // disagrees. 4 March itself belongs to no period, because the vote is still up while the spread
  // is a discount.
  EXPECT_EQ(periods, json::array({period("bullish", "2026-03-02", "2026-03-04"),
                                  period("bearish", "2026-03-05", nullptr)}));

  // Only 2 March has a spread here. On 3 March the vote and the hedgers are still bullish, yet the
  // answer is empty, so a spread is not carried over to a day without one.
  const std::map<std::string, double> spreads{{"2026-03-02", 0.5}};
  const core::Rows cot = core::Rows::from_json(payload["cot_series"]);
  EXPECT_EQ(detail::three_three_at(gated, spreads, cot, "2026-03-02"), "bullish");
  EXPECT_EQ(detail::three_three_at(gated, spreads, cot, "2026-03-03"), std::nullopt);
  // Without a vote sequence nothing can align, and the result is an empty array, not null.
  EXPECT_EQ(detail::three_three_reconstruct(payload, std::nullopt), json::array());
  EXPECT_EQ(detail::spread_window_start(payload), "2026-03-02");
  EXPECT_EQ(detail::spread_window_start(json::object()), std::nullopt);
}

TEST(ThreeThreeMerge, ReconstructionIsAuthoritativeFromTheWindowStart) {
  const json stored = json::array({
      period("bullish", "2025-06-02", nullptr),                                   // at the start: dropped
      period("bullish", "2025-01-10", nullptr),                                   // open: cut at the start
      period("bearish", "2025-07-01", "2025-07-05"),                              // inside: dropped
      period("bearish", "2025-02-01", "2025-06-10"),                              // overlaps: cut
      json{{"direction", "bullish"}, {"start", "2025-05-01"}, {"end", "2025-05-20"}, {"note", "kept"}},
      period("bearish", "2025-03-01", "2025-03-01"),                              // empty: dropped
      json{{"direction", "bullish"}},                                             // no start: dropped
  });
  const json reconstructed = json::array({period("bearish", "2025-06-03", nullptr)});
  // The cut falls on the window start, 2 June, not on the first reconstructed period of 3 June.
  // From the window start on, a day without a reconstructed period therefore means no alignment,
  // whatever was stored.
  const json merged = merge_three_three_periods(stored, reconstructed, "2025-06-02");
  EXPECT_EQ(merged, json::array({period("bullish", "2025-01-10", "2025-06-02"),
                                 period("bearish", "2025-02-01", "2025-06-02"),
                                 json{{"direction", "bullish"}, {"start", "2025-05-01"}, {"end", "2025-05-20"},
                                      {"note", "kept"}},
                                 period("bearish", "2025-06-03", nullptr)}));

  // Without a window start there is nothing to cut at, so stored periods pass through unchanged,
  // including the open one. In the last check, null stored periods count as none.
  const json plain = json::array({period("bullish", "2024-01-10", "2024-02-01"), period("bearish", "2025-01-10", nullptr)});
  EXPECT_EQ(merge_three_three_periods(plain, json::array(), std::nullopt), plain);
  EXPECT_EQ(merge_three_three_periods(nullptr, reconstructed, "2025-06-02"), reconstructed);
}

// The gold market carries no series, so nothing is reconstructed and there is no window start. The
// outcome depends only on the stored periods, the live score and today's date.
TEST(ThreeThreeLog, LiveScoreOpensAndClosesPeriods) {
  const std::string today = "2026-03-20";
  struct Case {
    const char* name;
    json stored_periods;  // null: no stored entry
    int score;
    json expected;  // null: no entry
  };
  const json closed = period("bullish", "2025-01-10", "2025-02-01");
  // When the score flips from bullish to -3, today is both the end of the old period and the start
  // of the new one, which leaves no gap and no overlap. A score of +2 is enough to end a period,
  // as only full agreement keeps it open.
  const std::vector<Case> cases{
      {"stored kept, +3 opens today", json::array({closed}), 3,
       {{"active", "bullish"}, {"periods", json::array({closed, period("bullish", today, nullptr)})}}},
      {"-3 turns an open bullish period", json::array({period("bullish", "2026-03-01", nullptr)}), -3,
       {{"active", "bearish"},
        {"periods", json::array({period("bullish", "2026-03-01", today), period("bearish", today, nullptr)})}}},
      {"+2 ends an open period", json::array({period("bullish", "2026-03-01", nullptr)}), 2,
       {{"active", nullptr}, {"periods", json::array({period("bullish", "2026-03-01", today)})}}},
      {"+3 continues the open period", json::array({period("bullish", "2026-03-01", nullptr)}), 3,
       {{"active", "bullish"}, {"periods", json::array({period("bullish", "2026-03-01", nullptr)})}}},
      {"never aligned", nullptr, 1, nullptr},
      {"stored only, no live alignment", json::array({closed}), 0,
       {{"active", nullptr}, {"periods", json::array({closed})}}},
  };
  for (const auto& c : cases) {
    json by_cat;
    by_cat["Metals"]["gold"] = {{"display_name", "Gold"}};
    json previous = json::object();
    // The stored active value is null even where a stored period is open. The case that continues
    // with +3 still expects bullish, so active has to follow the live score and not the previous
    // entry.
    if (!c.stored_periods.is_null()) previous["gold"] = {{"active", nullptr}, {"periods", c.stored_periods}};
    // A market found only in the previous log must disappear: the expected log holds gold or
    // nothing at all.
    previous["retired_market"] = {{"active", nullptr}, {"periods", json::array({closed})}};
    const json log = build_three_three_log(by_cat, score_rows({{"gold", c.score}}), previous, today);
    const json expected = c.expected.is_null() ? json::object() : json{{"gold", c.expected}};
    EXPECT_EQ(log, expected) << c.name;
  }
}

// The fixture prices rise from day 60 to day 105 of every year, and 20 March lies inside that
// rise, so the seasonal verdict is bullish with days left to run.
TEST(ThreeThreeLog, OpenPeriodCarriesTheSeasonalRunway) {
  json by_cat;
  by_cat["Energy"]["wti_crude"] = {
      {"continuous_contract",
       {{"seasonal_history", testing::weekday_history("2006-01-02", "2025-12-31", testing::strong_season)}}}};
  by_cat["Energy"]["brent_crude"] = json::object();
  // The scores list brent first while the categories list wti first. The key check below expects
  // wti first, so the log order comes from the categories and not from the score rows.
  const json scores = score_rows({{"brent_crude", -3}, {"wti_crude", 3}});

  const json log = build_three_three_log(by_cat, scores, json::object(), "2026-03-20");
  std::vector<std::string> keys;
  for (const auto& [k, v] : log.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"wti_crude", "brent_crude"}));

  const json& wti = log["wti_crude"];
  const auto runway = seasonal_runway(by_cat["Energy"]["wti_crude"], day("2026-03-20"));
  // Stops the test here if there is no runway, because the lines below dereference it.
  ASSERT_TRUE(runway);
  EXPECT_EQ(runway->direction, "bullish");
  EXPECT_GT(runway->days, 0);
  EXPECT_EQ(runway->until, core::iso(day("2026-03-20") + date::days{runway->days}));
  EXPECT_EQ(wti["runway"], to_json(*runway));
  // The order of the keys is checked as well as their presence, since JSON equality alone would
  // give a less telling failure.
  std::vector<std::string> entry_keys;
  for (const auto& [k, v] : wti.items()) entry_keys.push_back(k);
  EXPECT_EQ(entry_keys, (std::vector<std::string>{"active", "periods", "runway"}));
  EXPECT_FALSE(log["brent_crude"].contains("runway"));  // no seasonal history

  // A date that cannot be parsed costs only the runway; the market still gets its entry.
  const json no_date = build_three_three_log(by_cat, scores, json::object(), "someday");
  EXPECT_FALSE(no_date["wti_crude"].contains("runway"));
}

TEST(ThreeThreeLog, StoredPeriodsOlderThanTheSpreadSeriesSurvive) {
  json payload = {{"continuous_contract",
                   {{"seasonal_history", testing::weekday_history("2006-01-02", "2025-12-31", testing::strong_season)}}},
                  {"calendar_spread_series", json::parse(R"([{"date": "2026-03-16", "spread": 0.5},
                                                             {"date": "2026-03-17", "spread": 0.6}])")},
                  {"cot_series", json::parse(R"([{"date": "2026-03-03", "cot_net": 1}, {"date": "2026-03-10", "cot_net": 5}])")}};
  json by_cat;
  by_cat["Energy"]["wti_crude"] = payload;
  const json previous = {{"wti_crude",
                          {{"active", "bullish"},
                           {"periods", json::array({period("bearish", "2025-09-01", "2025-10-01"),
                                                    period("bullish", "2026-03-10", nullptr)})}}}};
  // Today is one day past the last spread row, 17 March. The live +3 keeps the reconstructed
  // period open across that day. The two bullish periods that meet on 16 March stay separate and
  // are not joined.
  const json log = build_three_three_log(by_cat, score_rows({{"wti_crude", 3}}), previous, "2026-03-18");
  // The stored open period is cut where the spread series begins; the reconstruction goes on.
  EXPECT_EQ(log["wti_crude"]["periods"], json::array({period("bearish", "2025-09-01", "2025-10-01"),
                                                      period("bullish", "2026-03-10", "2026-03-16"),
                                                      period("bullish", "2026-03-16", nullptr)}));
  EXPECT_EQ(log["wti_crude"]["active"], "bullish");
}

TEST(ThreeThreeLog, RowsWithoutAReadableDateChangeNothing) {
  // An undated spread row is no day of the spread window (as the earliest text it would move the
  // window start, as the latest it would close the open period on it), and an undated COT row is
  // no report of any day (as the last row it would leave the hedger signal without an anchor).
  auto log_with = [](const json& spread_extra, const json& cot_extra) {
    json spreads = json::parse(R"([{"date": "2026-03-16", "spread": 0.5}, {"date": "2026-03-17", "spread": 0.6}])");
    json cot = json::parse(R"([{"date": "2026-03-03", "cot_net": 1}, {"date": "2026-03-10", "cot_net": 5}])");
    // The extra row goes in last, after the dated ones, and null means no extra row for that
    // series.
    if (!spread_extra.is_null()) spreads.push_back(spread_extra);
    if (!cot_extra.is_null()) cot.push_back(cot_extra);
    json by_cat;
    by_cat["Energy"]["wti_crude"] = {
        {"continuous_contract",
         {{"seasonal_history", testing::weekday_history("2006-01-02", "2025-12-31", testing::strong_season)}}},
        {"calendar_spread_series", spreads},
        {"cot_series", cot}};
    const json previous = {{"wti_crude",
                            {{"active", "bullish"},
                             {"periods", json::array({period("bearish", "2025-09-01", "2025-10-01"),
                                                      period("bullish", "2026-03-10", nullptr)})}}}};
    return build_three_three_log(by_cat, score_rows({{"wti_crude", 3}}), previous, "2026-03-18")["wti_crude"];
  };
  const json clean = log_with(nullptr, nullptr);
  // Makes sure the reference result has real periods; otherwise the comparisons below could hold
  // between empty results.
  ASSERT_EQ(clean["periods"].size(), 3u);
  // Each pair is a spread row and a COT row, one of them null. Read as text, 2026-02-30 would move
  // the window start before 10 March and drop the stored bullish period. The text n/a sorts after
  // every digit, so its discount would come last.
  const json extras[][2] = {
      {json{{"date", ""}, {"spread", 0.1}}, nullptr},
      {json{{"date", "2026-02-30"}, {"spread", 0.1}}, nullptr},
      {json{{"date", "n/a"}, {"spread", -0.1}}, nullptr},
      {nullptr, json{{"cot_net", -50}}},
      {nullptr, json{{"date", "2026-03-1"}, {"cot_net", -50}}},
  };
  for (const auto& [spread, cot] : extras)
    EXPECT_EQ(log_with(spread, cot), clean) << spread.dump() << " " << cot.dump();
}

TEST(ThreeThreeRunway, DaysUntilTheSeasonalVerdictChanges) {
  struct Case {
    const char* name;
    VoteSequence gated;
    std::string today;
    std::optional<SeasonalRunway> expected;
  };
  // 1 March is index 59 and the votes run to index 70, 12 March. The first different day is index
  // 71, 13 March, which gives 12 days. A verdict that never changes is capped at 365 days, one
  // full turn of the sequence. On 29 February the vote is read at index 58, and the next day, 1
  // March, is already neutral, so one day remains.
  const std::vector<Case> cases{
      {"change ahead", votes_on(59, 70, 1), "2026-03-01", SeasonalRunway{12, "2026-03-13", "bullish"}},
      {"neutral today", votes_on(59, 70, 1), "2026-02-01", std::nullopt},
      {"never changes", votes_on(0, 364, -1), "2026-03-01", SeasonalRunway{365, "2027-03-01", "bearish"}},
      {"29 February reads 28 February", votes_on(50, 58, 1), "2028-02-29", SeasonalRunway{1, "2028-03-01", "bullish"}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::seasonal_runway_from(c.gated, day(c.today)), c.expected) << c.name;
  EXPECT_EQ(detail::seasonal_runway_from(std::nullopt, day("2026-03-01")), std::nullopt);
  EXPECT_EQ(seasonal_runway(json::object(), day("2026-03-01")), std::nullopt);
}

// Only index 58 is set. In a leap year 29 February must share that slot, and 1 March must still
// read index 59, so later dates do not shift by one. An unreadable date gives neutral instead of
// an error.
TEST(ThreeThreeSeasonalLeg, TwentyNinthFebruaryReadsTheTwentyEighth) {
  const VoteSequence gated = votes_on(58, 58, -1);
  EXPECT_EQ(detail::three_three_seasonal_at(gated, "2028-02-28"), "bearish");
  EXPECT_EQ(detail::three_three_seasonal_at(gated, "2028-02-29"), "bearish");
  EXPECT_EQ(detail::three_three_seasonal_at(gated, "2028-03-01"), "neutral");
  EXPECT_EQ(detail::three_three_seasonal_at(gated, "garbage"), "neutral");
}

TEST(ThreeThreeFile, TwoBlankIndentation) {
  orvanta::testing::TempDir dir;
  const json log = {{"gold", {{"active", nullptr}, {"periods", json::array({period("bullish", "2026-03-02", "2026-03-04")})}}}};
  write_three_three_log(dir / "three_three_log.json", log);
  std::string text;
  ASSERT_TRUE(core::read_file(dir / "three_three_log.json", text));
  // The comparison is exact: two blanks per level, keys in insertion order, null written out and
  // no newline after the last brace.
  EXPECT_EQ(text,
            "{\n  \"gold\": {\n    \"active\": null,\n    \"periods\": [\n      {\n        \"direction\": \"bullish\",\n"
            "        \"start\": \"2026-03-02\",\n        \"end\": \"2026-03-04\"\n      }\n    ]\n  }\n}");
}

TEST(SharedSeasonalModels, ScreenerAndLogAnswerAsIfEachBuiltItsOwn) {
  // Markets the models cover, one they miss (built on the spot), one without any history, and
  // one whose stored rows are out of order and carry a time suffix.
  json shuffled = testing::weekday_history("2006-01-02", "2025-12-31", testing::strong_season);
  // Reversing the rows and adding a time suffix changes only their form, not the days or prices,
  // so gold must end up with the same votes as wti.
  std::reverse(shuffled.begin(), shuffled.end());
  for (auto& row : shuffled) row["date"] = row["date"].get<std::string>() + "T00:00:00";
  const json spreads = json::parse(R"([{"date": "2026-03-16", "spread": 0.5}, {"date": "2026-03-17", "spread": 0.6}])");
  const json cot = json::parse(R"([{"date": "2026-03-03", "cot_net": 1}, {"date": "2026-03-10", "cot_net": 5}])");
  json by_cat;
  const json last_bar = json::parse(R"([{"date": "2026-03-17", "close": 1}])");
  by_cat["Energy"]["wti_crude"] = {
      {"continuous_contract",
       {{"history", last_bar},
        {"seasonal_history", testing::weekday_history("2006-01-02", "2025-12-31", testing::strong_season)}}},
      {"calendar_spread_series", spreads},
      {"cot_series", cot}};
  by_cat["Energy"]["brent_crude"] = json::object();
  by_cat["Metals"]["gold"] = {{"continuous_contract", {{"history", last_bar}, {"seasonal_history", shuffled}}},
                              {"calendar_spread_series", spreads},
                              {"cot_series", cot}};
  const auto today = day("2026-03-17");

  auto models = build_seasonal_models(by_cat);
  // Brent gets a model too, though one without curves. The size is checked first because indexing
  // a map with a missing key would insert an empty model.
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models["gold"].gated, models["wti_crude"].gated);  // order and time suffix do not matter
  EXPECT_EQ(models["gold"].curves, seasonal_distinct_curves(seasonal_input_from_json(shuffled)));
  EXPECT_FALSE(models["brent_crude"].curves);
  // With wti removed, the calls that receive the models must build that market themselves and
  // still match the calls made without any models.
  models.erase("wti_crude");

  const json rows = build_screener_summary(by_cat, today);
  EXPECT_EQ(build_screener_summary(by_cat, today, &models), rows);
  // Shows that the compared rows carry a full score, so the log built from them has an aligned
  // market to record.
  EXPECT_EQ(rows[2]["score"], 3);
  const json log = build_three_three_log(by_cat, rows, json::object(), "2026-03-17");
  EXPECT_EQ(build_three_three_log(by_cat, rows, json::object(), "2026-03-17", &models), log);
  EXPECT_TRUE(log["gold"].contains("runway"));
}

}  // namespace
}  // namespace orvanta::screener
