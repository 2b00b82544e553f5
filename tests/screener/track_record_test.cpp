#include "screener/track_record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

#include "screener/synthetic.hpp"
#include "sources/cot_calendar.hpp"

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
      {"2024-11-26", "2024-12-02"},  // Thanksgiving 2024: released on Monday
      {"2026-11-10", "2026-11-16"},  // Veterans Day on the Wednesday
      {"2025-01-14", "2025-01-17"},  // a Monday holiday in the week after moves nothing
      {"2021-12-28", "2022-01-03"},  // New Year's Day 2022 (a Saturday) observed on Friday 31 December
      {"2019-06-18", "2019-06-21"},  // Juneteenth before it was a federal holiday
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    EXPECT_EQ(core::iso(cot_release_for_report(day(c.report))), c.release);
    EXPECT_EQ(cot_first_usable_day(day(c.report)), day(c.release) + date::days{1});
  }
}

TEST(TrackRecordCot, TheReleaseRuleReproducesThePublishedCalendar) {
  EXPECT_EQ(sources::cot_release_dates_by_rule(2026), sources::CFTC_KNOWN_RELEASE_DATES);
  // Every year: one release a week, each the Friday or (after a holiday week) the Monday after.
  for (int y = 2006; y <= 2030; ++y) {
    SCOPED_TRACE(y);
    const auto dates = sources::cot_release_dates_by_rule(y);
    ASSERT_GE(dates.size(), 51u);
    for (std::size_t i = 1; i < dates.size(); ++i) {
      const auto step = (dates[i] - dates[i - 1]).count();
      EXPECT_TRUE(step == 7 || step == 4 || step == 10) << core::iso(dates[i]);
    }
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
      {"2024-04-16", -1, none, none},    // the 26 March report is three weeks old
      {"2024-04-17", none, none, none},  // and then older: the series stopped, no signal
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
  days.push_back(make_day(std::nullopt, std::nullopt));  // today, without a signal

  const auto eps = signal_episodes(days, TrackSignal::seasonal);
  ASSERT_EQ(eps.size(), 10u);
  const auto up = signal_stats(eps, 1, 1);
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
  const auto down = signal_stats(eps, -1, -1);
  EXPECT_EQ(down.judged, 1);
  EXPECT_EQ(down.paid, 0);
  EXPECT_TRUE(down.too_few);
  EXPECT_FALSE(down.share);
  EXPECT_EQ(to_json(down)["note"], "too few cases");
  EXPECT_DOUBLE_EQ(*down.median_move, 1.0);

  // Neutral has no way to go: no share, and no "too few" either.
  const auto flat = signal_stats(eps, 0, 0);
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

TEST(TrackRecordDocument, StatisticsAndTodayFromTheRecordItself) {
  const auto m = market_track_record(hand_market());
  const json doc = track_record_document({m});
  const json& f = doc["markets"]["fixture"];
  // Today is the record's last day: its COT series stopped in March and no spread is fresh, so
  // there is no score, and the document says which signals are missing.
  EXPECT_EQ(f["today"], json::parse(R"({"date": "2024-12-31", "seasonal": "neutral", "cot_hedge": null,
                                        "structure": null, "score": null, "missing": ["cot_hedge", "structure"]})"));
  EXPECT_EQ(f["first_day"], "2023-01-02");
  const json& plus_one = f["stats"]["score"]["1"];
  EXPECT_EQ(plus_one["days"], 5);
  EXPECT_EQ(plus_one["episodes"], 1);
  EXPECT_EQ(plus_one["note"], "too few cases");
  EXPECT_TRUE(plus_one["share"].is_null());
  EXPECT_EQ(plus_one["median_move"], 4.88);  // 20 / 410
  EXPECT_EQ(f["stats"]["score"]["0"]["note"], nullptr);
  // The neutral seasonal episode of 2024 is today's: not yet a case seen before.
  EXPECT_EQ(f["stats"]["seasonal"]["neutral"]["episodes"], 0);
  EXPECT_EQ(f["stats"]["seasonal"]["neutral"]["days"], 0);
  // Scored days only, each [date, score, move 5, move 20, move 60].
  ASSERT_EQ(f["days"].size(), 13u);
  EXPECT_EQ(f["days"][0], json::parse(R"(["2024-03-11", 1, 1.22, 4.88, 14.63])"));
  EXPECT_EQ(f["three_three"], json::array());  // the score never reached ±3
  EXPECT_EQ(doc["all"]["stats"]["score"]["1"]["days"], 5);
}

// A record written out day by day: dates, scores (nullopt: a signal missing), levels.
MarketTrackRecord scored_record(const std::vector<std::pair<std::string, std::optional<int>>>& scores) {
  MarketTrackRecord m;
  m.key = "fixture";
  double level = 100;
  for (const auto& [date, score] : scores) {
    TrackRecordDay d;
    d.date = date;
    d.seasonal = 1;
    d.cot_hedge = 1;
    if (score) d.structure = *score - 2;
    d.score = score;
    m.days.push_back(d);
    m.levels.push_back(level);
    level += 10;
  }
  for (std::size_t i = 0; i + 1 < m.days.size(); ++i) m.days[i].moves[TRACK_RECORD_JUDGED] = 1.0;
  return m;
}

TEST(TrackRecordDocument, EpisodesGapsThreeThreeAndATodayWithoutStructure) {
  const std::optional<int> none;
  // +3 from 1 March, then three weeks without a bar, +3 again: two episodes, not one. Then
  // +1, +3 (open at the end would be today's), a last day without structure.
  const auto m = scored_record({{"2024-03-01", 3},
                                {"2024-03-04", 3},
                                {"2024-03-25", 3},  // 21 days later: a new episode
                                {"2024-03-26", 3},
                                {"2024-03-27", 1},
                                {"2024-03-28", 3},
                                {"2024-04-01", 3},  // 4 days (a long weekend): the same episode
                                {"2024-04-02", none}});
  const auto eps = signal_episodes(m.days, TrackSignal::score);
  ASSERT_EQ(eps.size(), 4u);
  EXPECT_EQ(eps[0].length, 2u);
  EXPECT_EQ(eps[1].first, 2u);
  EXPECT_EQ(eps[3].length, 2u);
  for (const auto& e : eps) EXPECT_TRUE(e.finished);

  const json doc = track_record_document({m});
  const json& f = doc["markets"]["fixture"];
  EXPECT_EQ(f["today"]["score"], nullptr);
  EXPECT_EQ(f["today"]["missing"], json::parse(R"(["structure"])"));
  EXPECT_EQ(f["stats"]["score"]["3"]["episodes"], 3);
  EXPECT_EQ(f["stats"]["score"]["3"]["days"], 6);
  // The 3/3 periods are the record's own +3 episodes, each from its first day.
  ASSERT_EQ(f["three_three"].size(), 3u);
  EXPECT_EQ(f["three_three"][1], json::parse(R"({"direction": "bullish", "start": "2024-03-25", "end": "2024-03-26",
                                                 "move_pct": 8.33, "went_its_way": true})"));

  // Today inside a +3 episode: the episode is open and not counted as seen before.
  const auto open = scored_record({{"2024-03-01", 3}, {"2024-03-04", 1}, {"2024-03-05", 3}, {"2024-03-06", 3}});
  const json open_doc = track_record_document({open});
  const json& g = open_doc["markets"]["fixture"];
  EXPECT_EQ(g["today"]["score"], 3);
  EXPECT_EQ(g["stats"]["score"]["3"]["episodes"], 1);
  EXPECT_EQ(g["three_three"][1]["end"], nullptr);
  EXPECT_EQ(g["three_three"][1]["move_pct"], 8.33);  // 120 → 130
}

// Contracts of a market with daily bars on weekdays from `first` to `last`; `volume(contract,
// day)` 0 gives a settlement-only bar.
std::vector<ArchivedContract> archived(const std::vector<std::pair<std::string, std::string>>& symbol_expiry,
                                       const std::string& first, const std::string& last,
                                       const std::function<long long(std::size_t, const std::string&)>& volume) {
  std::vector<ArchivedContract> out;
  for (std::size_t ci = 0; ci < symbol_expiry.size(); ++ci) {
    ArchivedContract c;
    c.contract_symbol = symbol_expiry[ci].first;
    c.expiry = symbol_expiry[ci].second;
    c.delivery_month = symbol_expiry[ci].second.substr(0, 7);
    for (core::Days d = day(first); d <= day(last); d += date::days{1}) {
      if (core::weekday_index(d) >= 5) continue;
      const double close = 50.0 + 10.0 * static_cast<double>(ci);
      const long long v = volume(ci, core::iso(d));
      ArchivedContractBar b{static_cast<std::int32_t>(d.time_since_epoch().count()), close - 1, close + 1, close - 2,
                            close, v};
      if (v == 0) b.open = b.high = b.low = close;
      c.bars.push_back(b);
    }
    out.push_back(std::move(c));
  }
  return out;
}

TEST(TrackRecordStructure, ThePairChangesWithoutLookingAtTheNextSession) {
  // A leads to Monday 4 March; B leads on 5 March (and on after it), also once on 27 February
  // (a stray print the next session does not hold). C trades only from 1 March.
  auto volume = [](std::size_t ci, const std::string& d) -> long long {
    if (ci == 0) return d < "2024-03-05" && d != "2024-02-27" ? 900 : 100;
    if (ci == 1) return d >= "2024-03-05" || d == "2024-02-27" ? 1000 : 500;
    return d >= "2024-03-01" ? 50 : 0;
  };
  const auto contracts =
      archived({{"XH24", "2024-03-15"}, {"XJ24", "2024-04-15"}, {"XK24", "2024-05-15"}}, "2024-02-20", "2024-03-08", volume);
  const auto rows = point_in_time_spreads(contracts);
  std::map<std::string, std::string> pair;
  for (const auto& r : rows)
    pair[core::iso(core::Days{date::days{r.day}})] = r.front_contract + "/" + r.next_contract;
  const std::map<std::string, std::string> expected{
      {"2024-02-20", "XH24/XJ24"}, {"2024-02-27", "XH24/XJ24"},  // the stray lead moves nothing
      {"2024-02-28", "XH24/XJ24"}, {"2024-03-04", "XH24/XJ24"},
      {"2024-03-05", "XH24/XJ24"},  // B leads, but only the next session can confirm it
      {"2024-03-06", "XJ24/XK24"},  // confirmed: the pair of B and C
      {"2024-03-08", "XJ24/XK24"}};
  for (const auto& [d, p] : expected) EXPECT_EQ(pair[d], p) << d;
  EXPECT_NEAR(rows.front().spread, -10.0, 1e-12);

  // Point in time: the rows of the bars up to any day are the rows of all bars up to that day.
  for (const auto& r : rows) {
    auto cut = contracts;
    for (auto& c : cut) std::erase_if(c.bars, [&](const ArchivedContractBar& b) { return b.day > r.day; });
    const auto early = point_in_time_spreads(cut);
    ASSERT_FALSE(early.empty());
    EXPECT_EQ(early.back().day, r.day);
    EXPECT_EQ(early.back().front_contract, r.front_contract);
    EXPECT_EQ(early.back().next_contract, r.next_contract);
  }

  // No row where the next contract settled without trading (C before 1 March after the roll
  // would have none), and none before the first day the archive can name the front.
  const auto late = point_in_time_spreads(contracts, static_cast<std::int32_t>(day("2024-03-04").time_since_epoch().count()));
  ASSERT_FALSE(late.empty());
  EXPECT_EQ(core::iso(core::Days{date::days{late.front().day}}), "2024-03-04");
  EXPECT_EQ(late.front().front_contract, "XH24");  // the first day's lead
}

TEST(TrackRecordStructure, StructureHistoryFromArchivedBarsAndStoredDaysKept) {
  // Two years of weekday bars; from July 2024 one contract pair trading, the front at a discount.
  TrackRecordInput in;
  in.key = "fixture";
  in.bars = weekday_bars("2023-01-02", "2024-12-31", [](int i, core::Days) { return 100.0 + i; });
  for (core::Days d = day("2023-06-06"); d <= day("2024-12-31"); d += date::days{7})
    in.cot.push_back(cot_point(core::iso(d), static_cast<double>(d.time_since_epoch().count() % 17)));
  in.contracts = archived({{"XZ24", "2024-12-16"}, {"XF25", "2025-01-15"}}, "2024-07-01", "2024-12-31",
                          [](std::size_t ci, const std::string&) -> long long { return ci == 0 ? 900 : 300; });
  const auto m = market_track_record(in);
  EXPECT_FALSE(on(m, "2024-06-28").structure);
  EXPECT_TRUE(on(m, "2024-06-28").unreached & (1u << static_cast<unsigned>(TrackSignal::structure)));
  EXPECT_EQ(on(m, "2024-07-01").structure, -1);  // XZ24 at 50, XF25 at 60
  // XZ24 leaves its window after 21 December; XF25 then leads and has no next contract: the
  // last spread (20 December) holds for seven days.
  EXPECT_EQ(on(m, "2024-12-27").structure, -1);
  EXPECT_FALSE(on(m, "2024-12-30").structure);
  EXPECT_FALSE(on(m, "2023-06-08").cot_hedge);  // the first report is not out yet
  EXPECT_TRUE(on(m, "2023-06-08").unreached & (1u << static_cast<unsigned>(TrackSignal::cot_hedge)));

  // Stored days: one the COT series held in memory no longer reaches (kept), one whose inputs
  // are all held (computed afresh, whatever was stored).
  auto stored_of = [&](const std::string& date) {
    const auto& d = on(m, date);
    StoredTrackDay s;
    s.date = date;
    s.seasonal = d.seasonal;
    s.cot_hedge = 1;
    s.structure = 1;
    s.score = d.seasonal ? std::optional<int>(*d.seasonal + 2) : std::nullopt;
    s.inputs = 0xabc;
    return s;
  };
  auto copy = m;
  const int kept = keep_stored_days(copy, {stored_of("2023-06-08"), stored_of("2024-08-01")});
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(on(copy, "2023-06-08").cot_hedge, 1);
  EXPECT_EQ(on(copy, "2023-06-08").inputs, 0xabcu);
  EXPECT_EQ(on(copy, "2024-08-01").inputs, on(m, "2024-08-01").inputs);
}

}  // namespace
}  // namespace orvanta::screener
