#include "series/continuous_contract.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "core/dates.hpp"
#include "market/calendar.hpp"

using namespace orvanta;
using namespace orvanta::series;

namespace {

Days day(const char* iso) { return core::parse_iso_date(iso).value(); }
std::string iso(Days d) { return core::iso(d); }

std::vector<Days> business_days(Days from, Days to) {
  std::vector<Days> out;
  for (Days d = from; d <= to; d += date::days{1})
    if (market::is_business_day(d)) out.push_back(d);
  return out;
}

double ticks(double v) { return std::round(v * 100.0) / 100.0; }

using PriceFn = std::function<double(std::size_t contract, std::size_t session)>;
using VolumeFn = std::function<long long(std::size_t contract, std::size_t session)>;

// A monthly chain whose contracts all trade every business day from `from` to `to` (or to their
// last trading day): closes on a 0.01 tick, contango of a few points per month.
struct Chain {
  std::vector<Days> days;
  ContinuousInput input;
};

Chain monthly_chain(Days from, Days to, int first_year, int first_month, int count, PriceFn price, VolumeFn volume,
                    bool with_first_notice = false) {
  Chain c;
  c.days = business_days(from, to);
  for (int i = 0; i < count; ++i) {
    const int m0 = first_month - 1 + i;
    const int y = first_year + m0 / 12, m = m0 % 12 + 1;
    ChainContract cc;
    cc.symbol = fmt::format("XX{}{:02d}", "FGHJKMNQUVXZ"[m - 1], y % 100);
    cc.last_trade = market::nth_last_business_day_of_month(y, m, 3);
    if (with_first_notice) cc.first_notice = market::last_business_day_of_month(market::prev_month(y, m).first,
                                                                                 market::prev_month(y, m).second);
    for (std::size_t s = 0; s < c.days.size(); ++s) {
      if (c.days[s] > cc.last_trade) break;
      const double close = ticks(price(static_cast<std::size_t>(i), s));
      cc.bars.push_back(PriceBar{c.days[s], ticks(close - 0.05), ticks(close + 0.4), ticks(close - 0.6), close,
                                 volume(static_cast<std::size_t>(i), s)});
    }
    c.input.chain.push_back(std::move(cc));
  }
  return c;
}

double wave(std::size_t i, std::size_t s) {
  return 60.0 + 3.0 * static_cast<double>(i) + 8.0 * std::sin(static_cast<double>(s) / 9.0) +
         0.013 * static_cast<double>(s * (i + 3) % 17);
}
long long front_heavy(std::size_t i, std::size_t) { return 10000 / static_cast<long long>(i + 1); }

// The bar's held close in the chain, to compare with what the builder says it holds.
const PriceBar* raw_bar(const ContinuousInput& in, const ContinuousBar& b) {
  for (const auto& c : in.chain)
    if (c.symbol == b.contract)
      for (const auto& p : c.bars)
        if (p.day == b.day) return &p;
  return nullptr;
}

void expect_returns_follow_held(const ContinuousSeries& s, Adjustment adjust, const std::string& label) {
  ASSERT_FALSE(s.bars.empty()) << label;
  for (std::size_t i = 1; i < s.bars.size(); ++i) {
    const auto &a = s.bars[i - 1], &b = s.bars[i];
    EXPECT_TRUE(std::isfinite(b.open) && std::isfinite(b.high) && std::isfinite(b.low) && std::isfinite(b.close));
    if (a.segment != b.segment) continue;  // a roll session: the return crosses contracts
    const auto& seg = s.segments[static_cast<std::size_t>(b.segment)];
    const Adjustment m = seg.method;
    if (adjust == Adjustment::none) {
      EXPECT_EQ(b.close, b.held_close) << label << " " << iso(b.day);
    } else if (m == Adjustment::ratio) {
      EXPECT_NEAR(b.close / a.close, b.held_close / a.held_close, 1e-9) << label << " " << iso(b.day);
    } else {
      EXPECT_EQ(std::llround((b.close - a.close) * 100), std::llround((b.held_close - a.held_close) * 100))
          << label << " " << iso(b.day);
    }
  }
}

TEST(ContinuousContract, AdjustedReturnsFollowTheHeldContractAndEndOnARealSettle) {
  const Chain c = monthly_chain(day("2025-01-02"), day("2025-12-15"), 2025, 1, 14, wave, front_heavy);
  for (RollRule rule : {RollRule::calendar, RollRule::volume})
    for (Adjustment adjust : {Adjustment::none, Adjustment::difference, Adjustment::ratio})
      for (int depth : {1, 2}) {
        const std::string label = fmt::format("{}/{}/{}", name(rule), name(adjust), depth);
        const auto s = build_continuous_contract(c.input, {rule, adjust, depth, std::nullopt});
        expect_returns_follow_held(s, adjust, label);
        // Every bar holds a contract and is that contract's own bar; the last is its real settle.
        for (const auto& b : s.bars) {
          const PriceBar* raw = raw_bar(c.input, b);
          ASSERT_NE(raw, nullptr) << label << " " << iso(b.day) << " " << b.contract;
          EXPECT_EQ(raw->close, b.held_close);
          EXPECT_EQ(b.source, BarSource::contract);
        }
        EXPECT_EQ(s.bars.back().close, s.bars.back().held_close) << label;
        EXPECT_EQ(s.bars.back().day, day("2025-12-15")) << label;
        // One roll per contract month crossed; each gap is the two contracts' closes that day.
        EXPECT_EQ(s.rolls.size(), 11u) << label;
        for (const auto& r : s.rolls) {
          EXPECT_FALSE(r.estimated);
          EXPECT_EQ(r.rule, "calendar") << label;  // front-heavy volumes never cross before it
          EXPECT_DOUBLE_EQ(r.gap_points, r.to_close - r.from_close);
        }
        EXPECT_EQ(s.bars.front().contract, depth == 1 ? "XXF25" : "XXG25") << label;
      }
}

TEST(ContinuousContract, CalendarRollsOnTheRuleDate) {
  // Last trade Wednesday 2026-07-08: five sessions back skip the 3 July holiday, so the roll is
  // at the close of 2026-06-30 and the next contract is held from 1 July.
  ContinuousInput in;
  const auto days = business_days(day("2026-06-01"), day("2026-07-20"));
  ChainContract a{"AAN26", day("2026-07-08"), std::nullopt, {}};
  ChainContract b{"AAQ26", day("2026-08-10"), std::nullopt, {}};
  for (std::size_t s = 0; s < days.size(); ++s) {
    if (days[s] <= a.last_trade) a.bars.push_back(PriceBar{days[s], 50, 51, 49, 50.0 + 0.01 * s, 100});
    b.bars.push_back(PriceBar{days[s], 52, 53, 51, 52.0 + 0.02 * s, 10});
  }
  in.chain = {a, b};
  auto s = build_continuous_contract(in, {});
  ASSERT_EQ(s.rolls.size(), 1u);
  EXPECT_EQ(iso(s.rolls[0].day), "2026-06-30");
  EXPECT_EQ(s.rolls[0].detail, "5 sessions before last trade 2026-07-08");
  EXPECT_EQ(s.sessions_before, 5);
  for (const auto& bar : s.bars) EXPECT_EQ(bar.contract, bar.day <= day("2026-06-30") ? "AAN26" : "AAQ26") << iso(bar.day);

  // With a first notice day (Friday 2026-06-26) the default counts two sessions back from it.
  in.chain[0].first_notice = day("2026-06-26");
  s = build_continuous_contract(in, {});
  ASSERT_EQ(s.rolls.size(), 1u);
  EXPECT_EQ(iso(s.rolls[0].day), "2026-06-24");
  EXPECT_EQ(s.rolls[0].detail, "2 sessions before first notice 2026-06-26");
  EXPECT_TRUE(s.first_notice);
  EXPECT_EQ(s.sessions_before, 2);

  // A market with first notice from the calendar (gold): each roll two sessions before it.
  Chain g;
  const auto gdays = business_days(day("2025-10-01"), day("2026-06-30"));
  for (auto [y, m] : std::vector<std::pair<int, int>>{{2025, 12}, {2026, 2}, {2026, 4}, {2026, 6}, {2026, 8}}) {
    ChainContract cc;
    cc.symbol = fmt::format("GC{}{:02d}", "FGHJKMNQUVXZ"[m - 1], y % 100);
    cc.last_trade = *market::compute_expiry(market::expiry_rule_for("gold"), y, m);
    cc.first_notice = market::first_notice_day("gold", y, m);
    ASSERT_TRUE(cc.first_notice) << cc.symbol;
    for (auto d : gdays)
      if (d <= cc.last_trade) cc.bars.push_back(PriceBar{d, 2000, 2010, 1990, 2000.0 + m, 100});
    g.input.chain.push_back(cc);
  }
  s = build_continuous_contract(g.input, {});
  ASSERT_EQ(s.rolls.size(), 4u);
  for (std::size_t i = 0; i < s.rolls.size(); ++i)
    EXPECT_EQ(s.rolls[i].day, market::add_business_days(*g.input.chain[i].first_notice, -2)) << i;
}

TEST(ContinuousContract, VolumeSeeSawRollsOnceAndNeverBack) {
  // Around the crossover the next contract leads on alternate sessions before leading twice in a
  // row (sessions 21 and 22): one roll, at the close of session 22, then never back.
  const Days from = day("2025-03-03");
  const auto days = business_days(from, day("2025-05-30"));
  auto volume = [](std::size_t i, std::size_t s) -> long long {
    if (i == 0) return 1000;
    if (i == 1) {
      if (s < 14) return 500;
      if (s < 21) return s % 2 ? 1200 : 800;  // see-saw: never two in a row
      if (s < 30) return 1500;
      return s % 2 ? 900 : 1100;  // after the roll the old front leads again now and then
    }
    return 10;
  };
  const Chain c = monthly_chain(from, day("2025-05-30"), 2025, 5, 3, wave, volume);
  const auto s = build_continuous_contract(c.input, {RollRule::volume, Adjustment::ratio, 1, std::nullopt});
  ASSERT_GE(s.rolls.size(), 1u);
  EXPECT_EQ(s.rolls[0].rule, "volume");
  EXPECT_EQ(s.rolls[0].day, days[22]);
  EXPECT_EQ(s.rolls[0].from, "XXK25");
  EXPECT_EQ(s.rolls[0].to, "XXM25");
  for (std::size_t i = 1; i < s.rolls.size(); ++i) EXPECT_NE(s.rolls[i].to, "XXK25");
  for (const auto& b : s.bars) EXPECT_EQ(b.contract, b.day <= days[22] ? "XXK25" : "XXM25") << iso(b.day);
}

TEST(ContinuousContract, LaterVolumesNeverChangeTheContractHeldEarlier) {
  const Days from = day("2025-01-02"), to = day("2025-09-30");
  auto noisy = [](std::size_t i, std::size_t s) -> long long {
    return static_cast<long long>(1000 + (i * 7919 + s * 104729) % 1500) / static_cast<long long>(i % 3 + 1);
  };
  const Chain base = monthly_chain(from, to, 2025, 1, 11, wave, noisy);
  const auto reference = build_continuous_contract(base.input, {RollRule::volume, Adjustment::ratio, 1, std::nullopt});
  std::map<Days, std::string> held;
  for (const auto& b : reference.bars) held[b.day] = b.contract;
  EXPECT_TRUE(std::any_of(reference.rolls.begin(), reference.rolls.end(), [](const auto& r) { return r.rule == "volume"; }));
  for (std::size_t cut : {10u, 40u, 77u, 120u, 150u}) {
    const Days t = base.days[cut];
    Chain changed = base;
    for (auto& c : changed.input.chain)
      for (auto& b : c.bars)
        if (b.day > t) b.volume = (b.volume * 37 + 11) % 3000;
    const auto s = build_continuous_contract(changed.input, {RollRule::volume, Adjustment::ratio, 1, std::nullopt});
    for (const auto& b : s.bars) {
      if (b.day > t) break;
      EXPECT_EQ(b.contract, held.at(b.day)) << "cut " << iso(t) << " day " << iso(b.day);
    }
  }
}

TEST(ContinuousContract, NegativeSettleShiftsItsSegmentAndNamesWhy) {
  // The second contract settles at -37.63 one session before the roll out of it: a ratio cannot
  // cross it, so that segment is joined by difference and says so; nothing becomes inf or NaN.
  ContinuousInput in;
  const auto days = business_days(day("2020-03-02"), day("2020-05-29"));
  const std::vector<std::pair<std::string, Days>> contracts = {
      {"CLJ20", day("2020-03-20")}, {"CLK20", day("2020-04-21")}, {"CLM20", day("2020-05-19")}, {"CLN20", day("2020-06-22")}};
  for (std::size_t i = 0; i < contracts.size(); ++i) {
    ChainContract c{contracts[i].first, contracts[i].second, std::nullopt, {}};
    for (std::size_t s = 0; s < days.size() && days[s] <= c.last_trade; ++s) {
      double px = 30.0 - 0.1 * static_cast<double>(s) + 2.0 * static_cast<double>(i);
      if (c.symbol == "CLK20" && days[s] == day("2020-04-20")) px = -37.63;
      px = ticks(px);
      c.bars.push_back(PriceBar{days[s], px, px + 1, px - 1, px, 100});
    }
    in.chain.push_back(c);
  }
  // Roll one session before last trade, so CLK20 is held through its negative settle.
  const auto s = build_continuous_contract(in, {RollRule::calendar, Adjustment::ratio, 1, 1});
  ASSERT_EQ(s.rolls.size(), 3u);
  bool named = false;
  for (const auto& seg : s.segments)
    if (seg.contract == "CLK20") {
      EXPECT_EQ(seg.method, Adjustment::difference);
      EXPECT_NE(seg.fallback.find("-37.63 on 2020-04-20"), std::string::npos) << seg.fallback;
      named = true;
    }
  EXPECT_TRUE(named);
  EXPECT_EQ(s.rolls[0].adjustment, Adjustment::ratio);
  EXPECT_EQ(s.rolls[1].adjustment, Adjustment::difference);
  EXPECT_FALSE(s.rolls[1].gap_percent.has_value() && !std::isfinite(*s.rolls[1].gap_percent));
  expect_returns_follow_held(s, Adjustment::ratio, "negative settle");
  EXPECT_EQ(s.bars.back().close, s.bars.back().held_close);
}

TEST(ContinuousContract, ContinuesOnTheContinuousHistoryBeforeTheArchive) {
  // `=F` from January, contract bars from May: the early part holds what `=F` held, each
  // scheduled roll estimated from its overnight gap within the usual band, then one exact join.
  const Chain c = monthly_chain(day("2025-05-01"), day("2025-09-30"), 2025, 5, 8, wave, front_heavy);
  ContinuousInput in = c.input;
  const auto fdays = business_days(day("2025-01-02"), day("2025-09-30"));
  double px = 55;
  for (std::size_t s = 0; s < fdays.size(); ++s) {
    const bool roll_session = fdays[s] == day("2025-02-21") || fdays[s] == day("2025-03-21");
    const double open = roll_session ? px + 2.0 : px + 0.05;
    px = open + 0.1;
    in.continuous.push_back(PriceBar{fdays[s], ticks(open), ticks(px + 0.3), ticks(open - 0.3), ticks(px), 5000});
  }
  in.scheduled = {{day("2025-02-21"), "XXH25", "XXJ25"}, {day("2025-03-21"), "XXJ25", "XXK25"}};
  in.continuous_contract = "XX=F";

  const auto s = build_continuous_contract(in, {RollRule::calendar, Adjustment::ratio, 1, std::nullopt});
  ASSERT_TRUE(s.contract_start.has_value());
  EXPECT_EQ(iso(*s.contract_start), "2025-05-01");
  EXPECT_EQ(iso(s.bars.front().day), "2025-01-02");
  EXPECT_EQ(s.bars.front().contract, "XXH25");
  EXPECT_EQ(s.bars.front().source, BarSource::continuous);
  ASSERT_GE(s.rolls.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_TRUE(s.rolls[i].estimated);
    EXPECT_EQ(s.rolls[i].rule, "=F roll");
    ASSERT_TRUE(s.rolls[i].band_percent.has_value());
    EXPECT_GT(*s.rolls[i].band_percent, 0.05 / 90 * 100);
    EXPECT_LT(*s.rolls[i].band_percent, 0.05 / 55 * 100);
    EXPECT_NEAR(s.rolls[i].gap_points, 2.0, 0.011);
  }
  EXPECT_EQ(iso(s.rolls[0].day), "2025-02-20");
  EXPECT_EQ(s.rolls[2].rule, "archive start");
  EXPECT_FALSE(s.rolls[2].estimated);
  EXPECT_EQ(s.rolls[2].to, "XXK25");
  for (const auto& b : s.bars) {
    EXPECT_EQ(b.source, b.day < day("2025-05-01") ? BarSource::continuous : BarSource::contract) << iso(b.day);
    EXPECT_FALSE(b.contract.empty());
    if (b.day >= day("2025-02-21") && b.day < day("2025-03-21")) {
      EXPECT_EQ(b.contract, "XXJ25");
    }
  }
  expect_returns_follow_held(s, Adjustment::ratio, "with =F");
  // The second month has no `=F` history: it begins with the contract bars.
  const auto d2 = build_continuous_contract(in, {RollRule::calendar, Adjustment::ratio, 2, std::nullopt});
  EXPECT_EQ(iso(d2.bars.front().day), "2025-05-01");
}

TEST(ContinuousContract, BridgesAContractMissingFromTheArchiveOnTheContinuousHistory) {
  // XXK25 is missing: the front series leaves XXJ25 for =F at XXJ25's roll session (both closes
  // that day), holds =F while XXK25 would have been held, and joins XXM25 at the first session
  // it is held. The second month keeps its contract bars after the hole only.
  Chain c = monthly_chain(day("2025-01-02"), day("2025-09-30"), 2025, 1, 10, wave, front_heavy);
  c.input.chain[4].bars.clear();  // XXK25
  const auto fdays = business_days(day("2024-11-01"), day("2025-09-30"));
  for (std::size_t s = 0; s < fdays.size(); ++s) {
    const double px = ticks(50 + 0.07 * static_cast<double>(s));
    c.input.continuous.push_back(PriceBar{fdays[s], px, ticks(px + 0.3), ticks(px - 0.3), px, 7000});
  }
  c.input.continuous_contract = "XX=F";
  const Days j_roll = calendar_roll_day(c.input.chain[3], 5), k_roll = calendar_roll_day(c.input.chain[4], 5);

  const auto s = build_continuous_contract(c.input, {RollRule::calendar, Adjustment::ratio, 1, std::nullopt});
  expect_returns_follow_held(s, Adjustment::ratio, "bridged");
  EXPECT_EQ(iso(*s.contract_start), "2025-01-02");
  EXPECT_EQ(s.bars.front().day, day("2024-11-01"));
  EXPECT_EQ(s.bars.back().close, s.bars.back().held_close);
  std::vector<std::string> rules;
  for (const auto& r : s.rolls) rules.push_back(r.rule);
  const auto gap = std::find(rules.begin(), rules.end(), "archive gap");
  ASSERT_NE(gap, rules.end());
  const ContinuousRoll& out = s.rolls[static_cast<std::size_t>(gap - rules.begin())];
  const ContinuousRoll& back = s.rolls[static_cast<std::size_t>(gap - rules.begin()) + 1];
  EXPECT_EQ(out.day, j_roll);
  EXPECT_EQ(out.from, "XXJ25");
  EXPECT_FALSE(out.estimated);
  EXPECT_EQ(back.rule, "archive start");
  EXPECT_EQ(back.to, "XXM25");
  EXPECT_FALSE(back.estimated);
  for (const auto& b : s.bars) {
    const bool in_hole = b.day > j_roll && b.day <= k_roll;
    EXPECT_EQ(b.source, b.day < day("2025-01-02") || in_hole ? BarSource::continuous : BarSource::contract) << iso(b.day);
  }
  for (const auto& r : s.rolls)
    if (r.rule == "calendar") {
      EXPECT_FALSE(r.estimated);
      EXPECT_NE(r.from, "XXK25");
      EXPECT_NE(r.to, "XXK25");
    }

  const auto second = build_continuous_contract(c.input, {RollRule::calendar, Adjustment::ratio, 2, std::nullopt});
  ASSERT_FALSE(second.bars.empty());
  EXPECT_GT(second.bars.front().day, j_roll);  // from there the month after the front is XXM25
  EXPECT_EQ(second.bars.front().contract, "XXM25");
  for (const auto& b : second.bars) EXPECT_EQ(b.source, BarSource::contract);
}

}  // namespace
