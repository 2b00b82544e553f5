#include "screener/track_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

#include "screener/synthetic.hpp"

namespace orvanta::screener {
namespace {

using core::json;
using testing::day;

detail::CotPoint cot_point(const std::string& date, double net) {
  detail::CotPoint p;
  p.date = date;
  p.day_number = static_cast<int>(day(date).time_since_epoch().count());
  p.net = net;
  return p;
}

// Weekday bars from `first` to `last`, the close of the i-th bar given by price(i, date).
std::vector<SeasonalInputBar> weekday_bars(const std::string& first, const std::string& last,
                                           const std::function<double(int, core::Days)>& price) {
  std::vector<SeasonalInputBar> out;
  int i = 0;
  for (core::Days d = day(first); d <= day(last); d += date::days{1}) {
    if (core::weekday_index(d) >= 5) continue;
    SeasonalInputBar b;
    b.date = core::iso(d);
    b.close = price(i, d);
    b.open = b.close;
    out.push_back(b);
    ++i;
  }
  return out;
}

const TrackRecordDay& on(const MarketTrackRecord& m, const std::string& date) {
  for (const auto& d : m.days)
    if (d.date == date) return d;
  throw std::runtime_error("no day " + date);
}

TEST(TrackRecordCot, AReportIsUsedFromTheSessionAfterItsRelease) {
  struct Case {
    const char* report;
    const char* release;
  };
  const Case cases[] = {
      {"2024-03-05", "2024-03-08"},  // a year without an embedded calendar: the Friday
      {"2026-09-01", "2026-09-04"},
      {"2026-06-16", "2026-06-22"},  // Juneteenth week: released on Monday
      {"2026-12-22", "2026-12-28"},  // Christmas week: released on Monday
      {"2025-12-30", "2026-01-05"},  // across the year end, into the embedded calendar
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(core::iso(cot_release_for_report(day(c.report))), c.release);
    EXPECT_EQ(cot_first_usable_day(day(c.report)), day(c.release) + date::days{1});
  }
}

// A small market worked out by hand: 2023 and 2024 weekday bars whose close rises by one per
// session from 100 (so the move from the bar at index i over h sessions is h / (100 + i)), four
// weekly COT reports in March 2024 and three spread rows.
TrackRecordInput hand_market() {
  TrackRecordInput in;
  in.key = "fixture";  // no contract calendar: no roll sessions
  in.bars = weekday_bars("2023-01-02", "2024-12-31", [](int i, core::Days) { return 100.0 + i; });
  in.cot = {cot_point("2024-03-05", 10), cot_point("2024-03-12", 30), cot_point("2024-03-19", 20),
            cot_point("2024-03-26", 0)};
  in.spreads = {{"2024-03-11", 1.5}, {"2024-03-18", 0.8}, {"2024-03-20", -0.5}};
  return in;
}

TEST(TrackRecordMarket, HandComputedSignalsScoresAndMoves) {
  const auto m = market_track_record(hand_market());
  ASSERT_EQ(m.days.size(), 522u);
  EXPECT_EQ(m.days.front().date, "2023-01-02");

  // 2023 has no earlier year: no seasonal curves at all. 2024 has one year behind it, one
  // distinct curve: neutral.
  EXPECT_FALSE(on(m, "2023-06-01").seasonal);
  EXPECT_EQ(on(m, "2024-01-02").seasonal, 0);

  struct Case {
    const char* date;
    std::optional<int> cot, structure, score;
  };
  const std::optional<int> none;
  const Case cases[] = {
      {"2024-03-08", none, none, none},  // the 5 March report is released this Friday
      {"2024-03-11", 0, 1, 1},           // one report: neutral; spread of the day: premium
      {"2024-03-15", 0, 1, 1},           // the 12 March report is out today, usable on Monday
      {"2024-03-18", 1, 1, 2},           // 10, 30: bullish
      {"2024-03-19", 1, 1, 2},           // the 18 March spread (11 March's would be 8 days old)
      {"2024-03-20", 1, -1, 0},          // discount
      {"2024-03-25", 1, -1, 0},          // 10, 30, 20: exactly on the midpoint is bullish
      {"2024-03-27", 1, -1, 0},          // the 20 March spread is 7 days old: still fresh
      {"2024-03-28", 1, none, none},     // 8 days old: no structure, no score
      {"2024-04-01", -1, none, none},    // 10, 30, 20, 0: bearish
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    const auto& d = on(m, c.date);
    EXPECT_EQ(d.cot_hedge, c.cot);
    EXPECT_EQ(d.structure, c.structure);
    EXPECT_EQ(d.score, c.score);
  }

  // 2024-03-11 is session 310 (260 in 2023 and 50 before it in 2024): close 410.
  const auto& d = on(m, "2024-03-11");
  EXPECT_NEAR(*d.moves[0], 5.0 / 410 * 100, 1e-9);
  EXPECT_NEAR(*d.moves[1], 20.0 / 410 * 100, 1e-9);
  EXPECT_NEAR(*d.moves[2], 60.0 / 410 * 100, 1e-9);
  // The last 60 sessions have no 60-session move; the last 5 none at all.
  EXPECT_FALSE(m.days[m.days.size() - 60].moves[2]);
  EXPECT_TRUE(m.days[m.days.size() - 61].moves[2]);
  EXPECT_FALSE(m.days.back().moves[0]);

  // Score episodes: +1 over five days, +2 over two, 0 over six (20-22 and 25-27 March).
  const auto eps = signal_episodes(m.days, TrackSignal::score);
  ASSERT_EQ(eps.size(), 3u);
  EXPECT_EQ(eps[0].value, 1);
  EXPECT_EQ(eps[0].length, 5u);
  EXPECT_EQ(eps[1].value, 2);
  EXPECT_EQ(eps[1].length, 2u);
  EXPECT_EQ(eps[2].value, 0);
  EXPECT_EQ(eps[2].length, 6u);
  EXPECT_NEAR(*eps[1].move, 20.0 / 415 * 100, 1e-9);  // from 18 March, session 315
}

TEST(TrackRecordStats, EpisodesSharesAndWilsonIntervals) {
  // Days of a +1 signal in runs: each run is one episode, judged by the 20-session move of its
  // first day. A null day splits a run; an opposite value too.
  auto make_day = [](std::optional<int> v, std::optional<double> move) {
    TrackRecordDay d;
    d.seasonal = v;
    d.moves[TRACK_RECORD_JUDGED] = move;
    return d;
  };
  std::vector<TrackRecordDay> days;
  const double moves[] = {2.0, -1.0, 3.0, 4.0, 0.5, -2.0, 1.0, 6.0};  // 6 of 8 went up
  for (double mv : moves) {
    days.push_back(make_day(1, mv));
    days.push_back(make_day(1, -50.0));  // later days of the episode do not count
    days.push_back(make_day(std::nullopt, 9.0));
  }
  days.push_back(make_day(1, std::nullopt));  // a ninth episode without a known move
  days.push_back(make_day(-1, 1.0));

  const auto eps = signal_episodes(days, TrackSignal::seasonal);
  ASSERT_EQ(eps.size(), 10u);
  const auto up = signal_stats(eps, 1, 1, 17);
  EXPECT_EQ(up.days, 17);
  EXPECT_EQ(up.episodes, 9);
  EXPECT_EQ(up.judged, 8);
  EXPECT_EQ(up.paid, 6);
  EXPECT_DOUBLE_EQ(*up.share, 0.75);
  EXPECT_NEAR(*up.low, 0.46015305, 1e-7);
  EXPECT_NEAR(*up.high, 0.91348516, 1e-7);
  EXPECT_DOUBLE_EQ(*up.mean_move, 13.5 / 8);
  EXPECT_DOUBLE_EQ(*up.median_move, 1.5);  // (1.0 + 2.0) / 2
  EXPECT_FALSE(up.too_few);

  // One bearish episode: a move, but too few cases for a share.
  const auto down = signal_stats(eps, -1, -1, 1);
  EXPECT_EQ(down.judged, 1);
  EXPECT_EQ(down.paid, 0);
  EXPECT_TRUE(down.too_few);
  EXPECT_FALSE(down.share);
  EXPECT_EQ(to_json(down)["note"], "too few cases");
  EXPECT_DOUBLE_EQ(*down.median_move, 1.0);

  // Neutral has no way to go: no share, and no "too few" either.
  const auto flat = signal_stats(eps, 0, 0, 0);
  EXPECT_FALSE(flat.share);
  EXPECT_FALSE(flat.too_few);

  const std::pair<int, int> k_n[] = {{8, 8}, {0, 10}, {5, 10}};
  const std::pair<double, double> expected[] = {{0.74727640, 1.0}, {0.0, 0.21294197}, {0.26927182, 0.73072818}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto [lo, hi] = wilson_interval(k_n[i].first, k_n[i].second);
    EXPECT_NEAR(lo, expected[i].first, 1e-7);
    EXPECT_NEAR(hi, expected[i].second, 1e-7);
  }
}

// A long market: a strong season every year from 2005 with noise, weekly COT reports and a
// spread row every session of the last two years.
TrackRecordInput long_market(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 0.3);
  TrackRecordInput in;
  in.key = "natural_gas";
  double prev = 100;
  in.bars = weekday_bars("2005-01-03", "2026-06-30", [&](int, core::Days d) {
    const date::year_month_day ymd{d};
    return testing::strong_season(doy_or_feb28(d), static_cast<int>(ymd.year())) + noise(rng);
  });
  for (auto& b : in.bars) {
    b.open = prev * (1 + noise(rng) / 100);
    prev = *b.close;
  }
  for (core::Days d = day("2020-01-07"); d <= day("2026-06-30"); d += date::days{7})
    in.cot.push_back(cot_point(core::iso(d), std::round(noise(rng) * 1000)));
  for (const auto& b : in.bars)
    if (b.date >= "2024-07-01") in.spreads[b.date] = noise(rng);
  return in;
}

TEST(TrackRecordMarket, SeasonalVerdictsComeFromEarlierYearsOnly) {
  const auto m = market_track_record(long_market(1));
  // 2005 has nothing before it; 2020 has 15 earlier years (windows 5, 10, 15 and all: three
  // distinct curves): neutral; 2021 has 16: four curves, and the season speaks.
  EXPECT_FALSE(on(m, "2005-03-01").seasonal);
  EXPECT_EQ(on(m, "2020-03-16").seasonal, 0);
  EXPECT_EQ(on(m, "2021-03-16").seasonal, 1);   // the spring rise lies ahead
  EXPECT_EQ(on(m, "2021-07-26").seasonal, -1);  // the summer fall lies ahead
  EXPECT_EQ(on(m, "2021-11-15").seasonal, 0);
}

TEST(TrackRecordMarket, NothingDatedAfterADayChangesItsSignals) {
  const auto base_in = long_market(7);
  const auto base = market_track_record(base_in);
  for (const char* cut : {"2021-01-04", "2024-12-31", "2025-01-02", "2025-06-13", "2025-06-16", "2026-03-20"}) {
    SCOPED_TRACE(cut);
    const std::string d(cut);
    auto in = base_in;
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> f(0.8, 1.2);
    // Later prices (and a later year's whole season), later COT reports and reports not yet
    // released on the day, later spread rows.
    for (auto& b : in.bars) {
      if (b.date <= d) continue;
      b.close = *b.close * f(rng);
      b.open = *b.open * f(rng);
    }
    const int cut_day = static_cast<int>(day(d).time_since_epoch().count());
    for (auto& p : in.cot) {
      if (static_cast<int>(cot_first_usable_day(core::Days{date::days{*p.day_number}}).time_since_epoch().count()) >
          cut_day)
        p.net = -*p.net * 3 + 1000;
    }
    for (auto& [date, spread] : in.spreads)
      if (date > d) spread = -spread;
    in.spreads["2026-07-01"] = 5;
    const auto changed = market_track_record(in);

    ASSERT_EQ(changed.days.size(), base.days.size());
    bool later_differs = false;
    for (std::size_t i = 0; i < base.days.size(); ++i) {
      const auto& a = base.days[i];
      const auto& b = changed.days[i];
      if (a.date <= d) {
        ASSERT_EQ(a.seasonal, b.seasonal) << a.date;
        ASSERT_EQ(a.cot_hedge, b.cot_hedge) << a.date;
        ASSERT_EQ(a.structure, b.structure) << a.date;
        ASSERT_EQ(a.score, b.score) << a.date;
        ASSERT_EQ(a.inputs, b.inputs) << a.date;
      } else if (a.inputs != b.inputs) {
        later_differs = true;
      }
    }
    EXPECT_TRUE(later_differs);  // the changes were ones the signals read
  }
}

TEST(TrackRecordDocument, StatisticsThreeThreeMovesAndTodaysSignals) {
  const auto m = market_track_record(hand_market());
  const json screener = json::parse(
      R"([{"key": "fixture", "seasonal": "neutral", "cot_hedge": "bearish", "structure": null, "score": -1}])");
  const json log = json::parse(R"({"fixture": {"active": null, "periods": [
      {"direction": "bullish", "start": "2024-03-11", "end": "2024-03-18"},
      {"direction": "bearish", "start": "2024-12-02", "end": null}]}})");
  const json doc = track_record_document({m}, screener, log);
  const json& f = doc["markets"]["fixture"];
  EXPECT_EQ(f["today"], json::parse(R"({"seasonal": "neutral", "cot_hedge": "bearish", "structure": null,
                                        "score": -1})"));
  EXPECT_EQ(f["first_day"], "2023-01-02");
  const json& plus_one = f["stats"]["score"]["1"];
  EXPECT_EQ(plus_one["days"], 5);
  EXPECT_EQ(plus_one["episodes"], 1);
  EXPECT_EQ(plus_one["note"], "too few cases");
  EXPECT_TRUE(plus_one["share"].is_null());
  EXPECT_EQ(plus_one["median_move"], 4.88);  // 20 / 410
  EXPECT_EQ(f["stats"]["score"]["0"]["note"], nullptr);
  EXPECT_EQ(f["stats"]["seasonal"]["neutral"]["days"], 262);
  // Scored days only, each [date, score, move 5, move 20, move 60].
  ASSERT_EQ(f["days"].size(), 13u);
  EXPECT_EQ(f["days"][0], json::parse(R"(["2024-03-11", 1, 1.22, 4.88, 14.63])"));
  // 11 March (close 410) to 18 March (close 415); the open period runs to the last day.
  EXPECT_EQ(f["three_three"][0]["move_pct"], 1.22);
  EXPECT_EQ(f["three_three"][0]["went_its_way"], true);
  EXPECT_EQ(f["three_three"][1]["end"], nullptr);
  EXPECT_EQ(f["three_three"][1]["went_its_way"], false);  // a rising market
  EXPECT_EQ(doc["all"]["stats"]["score"]["1"]["days"], 5);
}

}  // namespace
}  // namespace orvanta::screener
