/*
 * Checks how per-day contract legs become a calendar-spread series and how that series is trimmed.
 * The leg with the most volume suggests a front, a stabilising step lets the front move only
 * forward, and the leg one chain higher supplies the close that is subtracted. The stabiliser and
 * the row filters are also run alone on hand-made input, so a failure there points to the rule and
 * not to the builder. Nothing is shared between the tests, and their order does not matter.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "series/spread.hpp"

using namespace orvanta::series;

namespace {

// Makes a flat bar in which the four prices equal the close and both volume fields hold the same
// number. A test built on it therefore cannot show which of the two volumes the builder reads.
ContractLegRow leg(const std::string& date, const std::string& sym, int chain, double close,
                   long long volume, std::optional<std::string> expiry = std::nullopt) {
  ContractLegRow r;
  r.date = date;
  r.open = r.high = r.low = r.close = close;
  r.volume = r.roll_basis_volume = volume;
  r.contract_symbol = sym;
  r.yf_symbol = sym + ".CMX";
  r.chain_index = chain;
  r.expiry = std::move(expiry);
  return r;
}

// The next close is derived, so front minus next always gives the spread back: spread -1 with
// front 50 makes next 51. A NAN front close makes the next close NAN as well.
SpreadRow srow(const std::string& date, double spread, double front_close = 50,
               std::string front = "GCZ26", std::string next = "GCG27") {
  SpreadRow r;
  r.date = date;
  r.spread = spread;
  r.front_close = front_close;
  r.next_close = front_close - spread;
  r.front_contract = std::move(front);
  r.next_contract = std::move(next);
  return r;
}

std::vector<std::string> dates(const std::vector<SpreadRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.date);
  return out;
}

// Turns lead i into day i + 1 of August, zero-padded so that the dates also sort correctly as
// text. The dates are real ones for up to 31 leads.
std::vector<std::pair<std::string, int>> leads_of(const std::vector<int>& leads) {
  std::vector<std::pair<std::string, int>> out;
  for (std::size_t i = 0; i < leads.size(); ++i)
    out.emplace_back("2026-08-" + std::string(i + 1 < 10 ? "0" : "") + std::to_string(i + 1),
                     leads[i]);
  return out;
}

}  // namespace

// A higher lead becomes the front only if the following day's lead is at least as high. In the
// first case the 4 on day 2 is followed by 3 and is ignored, while the 4 on day 4 is followed by
// another 4 and is adopted. The closing 3 then changes nothing.
TEST(StabilisedFront, RollsOnlyForwardAfterConfirmation) {
  struct Case { std::vector<int> leads, fronts; };
  const Case cases[] = {
      {{3, 4, 3, 4, 4, 3}, {3, 3, 3, 4, 4, 4}},
      {{3, 3, 4}, {3, 3, 3}},              // a higher lead on the last day is not adopted
      {{5, 4, 4, 4}, {5, 5, 5, 5}},        // never moves back
      {{3, 5, 4, 4}, {3, 3, 4, 4}},        // window must hold at least the new lead
      {{2}, {2}},
  };
  for (const auto& c : cases) {
    auto fronts = stabilised_front_chain(leads_of(c.leads));
    std::vector<int> got;
    for (const auto& [day, f] : fronts) got.push_back(f);
    EXPECT_EQ(got, c.fronts);
  }
}

TEST(SpreadSpikeFilter, DropsOnlyRevertingSpikes) {
  // The spread leaves -1.0 for 0.5 and returns to -1.0 the next day, so the third row is a spike
  // of 1.5 out and 1.5 back and is the one removed.
  auto rows = drop_spread_spike_reverts({srow("2026-08-03", -1.0), srow("2026-08-04", -1.0),
                                         srow("2026-08-05", 0.5), srow("2026-08-06", -1.0)});
  EXPECT_EQ(dates(rows), (std::vector<std::string>{"2026-08-03", "2026-08-04", "2026-08-06"}));

  // Tolerance 0.4 with a steady move: nothing is a reversal.
  auto trend = std::vector<SpreadRow>{srow("2026-08-03", -1.0, 20), srow("2026-08-04", -0.7, 20),
                                      srow("2026-08-05", -0.4, 20)};
  // Each step is 0.3, below the tolerance, and both go the same way, although the ends lie 0.6
  // apart.
  EXPECT_EQ(drop_spread_spike_reverts(trend).size(), 3u);

  // No usable front close: the row is kept.
  auto unknown = std::vector<SpreadRow>{srow("2026-08-03", -1.0), srow("2026-08-04", 5.0, NAN),
                                        srow("2026-08-05", -1.0)};
  // The middle row moves by 6 and comes straight back, so only its missing front close saves it.
  EXPECT_EQ(drop_spread_spike_reverts(unknown).size(), 3u);
  // A jump that does not come back is kept.
  auto level = std::vector<SpreadRow>{srow("2026-08-03", -1.0), srow("2026-08-04", 1.0),
                                      srow("2026-08-05", 1.1)};
  // After the jump of 2.0 the next row stays at 1.1, which confirms the new level.
  EXPECT_EQ(drop_spread_spike_reverts(level).size(), 3u);
}

TEST(SpreadRules, SamePairAndContiguity) {
  auto pairs = trailing_same_pair_spread({srow("2026-08-03", 1, 50, "GCQ26", "GCV26"),
                                          srow("2026-08-04", 1, 50, "GCQ26", "GCV26"),
                                          srow("2026-08-05", 1, 50, "GCV26", "GCX26")});
  // Only the run of rows that shares the last row's pair survives, here the single GCV26/GCX26
  // row.
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].front_contract, "GCV26");

  // From 08-03 to 08-12 is nine days, which cuts the series, so only the rows after the gap
  // remain. Seven days, as in the next check, still count as contiguous.
  auto gap = trailing_contiguous_spread({srow("2026-08-03", 1), srow("2026-08-12", 1),
                                         srow("2026-08-13", 1), srow("2026-08-14", 1)});
  EXPECT_EQ(dates(gap).front(), "2026-08-12");
  auto week = trailing_contiguous_spread({srow("2026-08-03", 1), srow("2026-08-10", 1)});
  EXPECT_EQ(week.size(), 2u);
  // Unreadable dates never form a gap.
  auto odd = trailing_contiguous_spread({srow("2026-08-03", 1), srow("n/a", 1),
                                         srow("2026-09-30", 1)});
  // 08-03 and 09-30 are far apart, but the unreadable row sits between them, so neither
  // neighbouring pair has a distance to measure.
  EXPECT_EQ(odd.size(), 3u);
}

TEST(BuildSpread, FrontMinusNextWithRoundedCloses) {
  CandidateLegsByDay legs;
  legs["2026-08-03"] = {leg("2026-08-03", "GCZ26", 2, 3120.5, 9000, "2026-12-29"),
                        leg("2026-08-03", "GCG27", 3, 3131.25, 400, "2027-02-24")};
  auto rows = build_calendar_spread_series(legs);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_DOUBLE_EQ(rows[0].spread, -10.75);
  // The whole text is compared, so key order, spacing and number format are part of what is fixed
  // here.
  EXPECT_EQ(orvanta::core::dump_json(to_json(rows[0])),
            R"({"date": "2026-08-03", "spread": -10.75, "front_contract": "GCZ26", )"
            R"("next_contract": "GCG27", "front_close": 3120.5, "next_close": 3131.25, )"
            R"("source": "yfinance_liquid_contracts"})");
}

TEST(BuildSpread, EqualVolumeLeadIsNearerExpiry) {
  CandidateLegsByDay legs;
  // Scan order puts the later expiry first; the sorted order decides the tie.
  legs["2026-08-03"] = {leg("2026-08-03", "CLV26", 5, 70, 900, "2026-09-22"),
                        leg("2026-08-03", "CLU26", 4, 71, 900, "2026-08-20")};
  // With one day there is nothing to confirm, so that day's lead is the front at once. If the tie
  // went to CLV26, chain 6 would be needed as next leg and no row would appear.
  auto rows = build_calendar_spread_series(legs);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].front_contract, "CLU26");
  EXPECT_EQ(rows[0].next_contract, "CLV26");
}

TEST(BuildSpread, NextLegIsTheListedSuccessorOnly) {
  CandidateLegsByDay legs;
  // The volume of 1000 keeps chain 5 in front on both days, so only the next leg differs between
  // them.
  legs["2026-08-03"] = {leg("2026-08-03", "X5", 5, 100, 1000), leg("2026-08-03", "X6", 6, 101, 10)};
  legs["2026-08-04"] = {leg("2026-08-04", "X5", 5, 100, 1000), leg("2026-08-04", "X7", 7, 102, 10)};
  auto rows = build_calendar_spread_series(legs);
  // On 08-04 chain 6 is listed (it traded on 08-03) but has no leg: no row, although 7 traded.
  EXPECT_EQ(dates(rows), std::vector<std::string>{"2026-08-03"});
}

TEST(BuildSpread, NextLegPreferenceCandidateDeferredSettled) {
  CandidateLegsByDay legs;
  DeferredLegByDay deferred;
  SettledLegsByDay settled;
  // The candidates hold the front leg alone, which forces the builder to look for chain 3 in the
  // deferred and settled maps.
  for (const char* d : {"2026-08-03", "2026-08-04", "2026-08-05"})
    legs[d] = {leg(d, "GCZ26", 2, 3000, 5000, "2026-12-29")};
  // 08-03: deferred and settled both offer chain 3 → the deferred leg wins.
  deferred["2026-08-03"] = leg("2026-08-03", "GCG27", 3, 3010, 5, "2027-02-24");
  // Settled legs are keyed by day and then by chain, while a day has one deferred leg. The closes
  // 3999 and 3010 differ so that next_close reveals which source was used.
  settled["2026-08-03"][3] = SettledLeg{"GCG27", 3, 3999};
  // 08-04: only a settled leg.
  settled["2026-08-04"][3] = SettledLeg{"GCG27", 3, 3012};
  // 08-05: deferred leg of the wrong chain → no row.
  deferred["2026-08-05"] = leg("2026-08-05", "GCJ27", 4, 3020, 5, "2027-04-28");
  settled["2026-08-05"][5] = SettledLeg{"GCM27", 5, 3030};
  auto rows = build_calendar_spread_series(legs, deferred, settled);
  // 08-05 offers chains 4 and 5 but not 3, and a leg further out is not taken as a substitute.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_DOUBLE_EQ(rows[0].next_close, 3010);
  EXPECT_DOUBLE_EQ(rows[1].next_close, 3012);
  EXPECT_EQ(rows[1].next_contract, "GCG27");
}

TEST(BuildSpread, RollStartsANewPairAndZeroVolumeLeadsByExpiry) {
  CandidateLegsByDay legs;
  const char* days[] = {"2026-08-03", "2026-08-04", "2026-08-05", "2026-08-06"};
  const long long vol_q[] = {900, 100, 100, 0};
  const long long vol_u[] = {100, 900, 900, 0};
  for (int i = 0; i < 4; ++i)
    legs[days[i]] = {leg(days[i], "Q", 1, 10, vol_q[i], "2026-08-20"),
                     leg(days[i], "U", 2, 11, vol_u[i], "2026-09-20"),
                     leg(days[i], "V", 3, 12, 1, "2026-10-20")};
  // 08-03 still has Q in front and U next, so its row belongs to the earlier pair and is cut from
  // the result. On 08-06 U has no volume, yet it stays in front: the front does not move back, and
  // a lead on the last day has no later day to confirm it.
  auto rows = build_calendar_spread_series(legs);
  // The front rolls to U on 08-04 (confirmed by 08-05); on 08-06 nobody trades, the nearest
  // expiry (Q) is the raw lead, but the front never goes back.
  EXPECT_EQ(dates(rows), (std::vector<std::string>{"2026-08-04", "2026-08-05", "2026-08-06"}));
  for (const auto& r : rows) EXPECT_EQ(spread_pair(r), std::make_pair(std::string("U"), std::string("V")));
}

TEST(SpreadRowJson, ReadsBackAndToleratesMissingCloses) {
  auto j = orvanta::core::parse_json(
      R"([{"date": "2026-08-03", "spread": -1.5, "front_contract": "A", "next_contract": "B"},
          {"date": "2026-08-04"}, {"date": "2026-08-32", "spread": 1}, 7])");
  ASSERT_TRUE(j);
  // Of the four elements only the first is usable: the second has no spread, the third has an
  // impossible day and the fourth is not an object. Bad elements are skipped without failing the
  // whole list.
  auto rows = spread_series_from_json(*j);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(std::isnan(rows[0].front_close));
  // JSON has no NaN, so a missing close is written as null instead of a number.
  EXPECT_NE(orvanta::core::dump_json(to_json(rows[0])).find("\"front_close\": null"),
            std::string::npos);
}
