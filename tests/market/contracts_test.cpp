/*
 * Checks how contract months are turned into symbols, live chains and the wider set of contracts
 * used for total volume. Month pairs are found from a list of delivery months, each pair becomes a
 * record with symbols and an expiry, and the live chain then leaves out what has expired, while
 * the total volume set keeps it. Each test passes a fixed day in place of the current date, which
 * keeps the expected symbols stable.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/dates.hpp"
#include "core/json.hpp"
#include "market/catalogue.hpp"
#include "market/contracts.hpp"

using namespace orvanta::market;
using orvanta::core::dump_json;
using orvanta::core::iso;
using orvanta::core::parse_iso_date;

namespace {

// The parsed result is dereferenced unchecked, so the text has to be a real date in ISO form.
Days D(const char* text) { return *parse_iso_date(text); }

// Reduces a chain to its short symbols so that a whole chain can be compared in one line.
std::vector<std::string> symbols(const std::vector<ContractMonth>& chain) {
  std::vector<std::string> out;
  for (const auto& c : chain) out.push_back(c.contract_symbol);
  return out;
}

using Pairs = std::vector<std::pair<int, int>>;

}  // namespace

// Only the month list and the day's month decide here; expiry plays no part. From March 2026 the
// first listed month is April, and the sixth pair wraps round to February 2027.
TEST(NextContractMonths, StartsWithTheCurrentMonth) {
  const MonthList bimonthly{2, 4, 6, 8, 10, 12};
  EXPECT_EQ(next_contract_months(bimonthly, 6, D("2026-03-10")),
            (Pairs{{2026, 4}, {2026, 6}, {2026, 8}, {2026, 10}, {2026, 12}, {2027, 2}}));
  // The current month counts even on its last day.
  EXPECT_EQ(next_contract_months(std::vector<int>{3}, 2, D("2026-03-31")),
            (Pairs{{2026, 3}, {2027, 3}}));
  // A count of zero returns nothing, even though matching months exist.
  EXPECT_TRUE(next_contract_months(bimonthly, 0, D("2026-03-10")).empty());
}

// The limit on months examined is what ends the search when no month can match, as with an empty
// list or a month 13.
TEST(NextContractMonths, GivesUpAfterSixtyMonths) {
  EXPECT_TRUE(next_contract_months(std::vector<int>{}, 6, D("2026-03-10")).empty());
  EXPECT_TRUE(next_contract_months(std::vector<int>{13}, 6, D("2026-03-10")).empty());
  // A yearly month yields five pairs in the 60 months examined, however many are asked for.
  EXPECT_EQ(next_contract_months(std::vector<int>{3}, 10, D("2026-03-01")).size(), 5u);
}

// The year is cut to two digits and padded with a zero: 2009 gives 09 and 2100 gives 00. Symbols a
// century apart therefore look the same, and code that needs the full year should read it from the
// record.
TEST(Symbols, RootMonthLetterTwoDigitYearAndSuffix) {
  struct Case { const char* root; const char* exchange; int year, month; const char* yf, *shorts; };
  const Case cases[] = {
      {"GC", "CMX", 2026, 8, "GCQ26.CMX", "GCQ26"},
      {"RTY", "CME", 2026, 12, "RTYZ26.CME", "RTYZ26"},
      {"6E", "CME", 2027, 3, "6EH27.CME", "6EH27"},
      {"ZC", "CBT", 2009, 1, "ZCF09.CBT", "ZCF09"},
      {"ZC", "CBT", 2100, 7, "ZCN00.CBT", "ZCN00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_yf_symbol(c.root, c.exchange, c.year, c.month), c.yf);
    EXPECT_EQ(build_contract_symbol(c.root, c.year, c.month), c.shorts);
  }
}

// Expired months at the front must not shorten the chain. Brent loses March and April and still
// returns the six contracts asked for, from May to October.
TEST(ContractList, ChainsOnAFixedDay) {
  const Days today = D("2026-03-10");
  struct Case { const char* key; std::vector<std::string> chain; };
  const Case cases[] = {
      // February gold expired in February; the chain starts in April.
      {"gold", {"GCJ26", "GCM26", "GCQ26", "GCV26", "GCZ26", "GCG27"}},
      // March ES expires on 2026-03-20 and is still live.
      {"es_sp500", {"ESH26", "ESM26", "ESU26", "ESZ26", "ESH27", "ESM27"}},
      // March crude expired on 2026-02-20; April expires on 2026-03-20.
      {"wti_crude", {"CLJ26", "CLK26", "CLM26", "CLN26", "CLQ26", "CLU26"}},
      // Brent trades two months ahead: March and April have expired, May lasts to 2026-03-31.
      {"brent_crude", {"BZK26", "BZM26", "BZN26", "BZQ26", "BZU26", "BZV26"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(symbols(build_contract_list(market_config(c.key), 6, today)), c.chain) << c.key;
  }
  EXPECT_EQ(build_contract_candidates(market_config("gold"), YF_CONTRACT_LOOKAHEAD, today).size(),
            7u);
  // Asking for no contracts gives an empty chain, not a default length.
  EXPECT_TRUE(build_contract_list(market_config("gold"), 0, today).empty());
}

// The expiry day itself still counts as live. ESH26 expires on 2026-03-20, so it leads the chain
// on that day and gives way to ESM26 on the next.
TEST(ContractList, KeepsAContractOnItsExpiryDayAndDropsItAfter) {
  const MarketConfig& es = market_config("es_sp500");
  auto on_day = build_contract_list(es, 3, D("2026-03-20"));
  // front() on an empty chain is undefined, so the test stops here if nothing came back.
  ASSERT_FALSE(on_day.empty());
  EXPECT_EQ(on_day.front().contract_symbol, "ESH26");
  EXPECT_EQ(on_day.front().expiry, "2026-03-20");
  EXPECT_EQ(build_contract_list(es, 3, D("2026-03-21")).front().contract_symbol, "ESM26");
}

TEST(ContractList, WithoutMarketKeyNothingExpires) {
  // Taken as a copy, not a reference, because the key is blanked on the next line and the
  // catalogue record has to stay as it is.
  MarketConfig es = market_config("es_sp500");
  es.key = {};
  const auto chain = build_contract_list(es, 2, D("2026-03-25"));
  ASSERT_EQ(chain.size(), 2u);
  // ESH26 is listed five days after its usual expiry: without a key no expiry is computed, and a
  // contract with no expiry is not filtered out.
  EXPECT_EQ(chain[0].contract_symbol, "ESH26");
  EXPECT_FALSE(chain[0].expiry.has_value());
  EXPECT_FALSE(chain[0].expiry_month.has_value());
  // The missing dates are written as null, so the JSON record keeps the same members either way.
  EXPECT_TRUE(dump_json(to_json(chain[0])).ends_with(R"("expiry_month": null, "expiry": null})"));
}

// chain_index is written only when one was passed: it is absent from the gold record and follows
// contract_symbol in the Brent one.
TEST(ContractList, RecordFieldsInWrittenOrder) {
  const auto c = make_contract_month(market_config("gold"), 2026, 8);
  EXPECT_EQ(dump_json(to_json(c)),
            R"({"yf_symbol": "GCQ26.CMX", "contract_symbol": "GCQ26", "label": "Aug 2026", )"
            R"("month_code": "Q", "year": 2026, "month": 8, "delivery_month": "2026-08", )"
            R"("delivery_month_label": "Aug 2026", "contract_type": "single_expiry_month", )"
            R"("expiry_month": "2026-08", "expiry": "2026-08-27"})");
  // Brent's expiry falls two months before delivery.
  const auto b = make_contract_month(market_config("brent_crude"), 2026, 1, 4);
  EXPECT_TRUE(dump_json(to_json(b)).starts_with(
      R"({"yf_symbol": "BZF26.NYM", "contract_symbol": "BZF26", "chain_index": 4, "label": )"));
  // The step back crosses the year: delivery in January 2026 gives an expiry in November 2025.
  EXPECT_EQ(b.expiry_month, "2025-11");
}

// The range includes both ends and the current month: 24 back, 18 ahead and the month itself make
// 43, from March 2024 to September 2027.
TEST(TotalVolumeUniverse, FortyThreeMonthsForAMonthlyMarket) {
  const auto universe = build_total_volume_contract_candidates(
      market_config("wti_crude"), 24, 18, 64, D("2026-03-10"));
  ASSERT_EQ(universe.size(), 43u);
  EXPECT_EQ(universe.front().delivery_month, "2024-03");
  EXPECT_EQ(universe.back().delivery_month, "2027-09");
  // Indexes count up from 0 at the oldest month, so position and chain_index agree.
  for (std::size_t i = 0; i < universe.size(); ++i) EXPECT_EQ(universe[i].chain_index, int(i));
  // Expired contracts stay in the universe with their computed expiry.
  EXPECT_EQ(universe.front().expiry, "2024-02-21");

  const auto quarterly =
      build_total_volume_contract_candidates(market_config("es_sp500"), 24, 18, 64, D("2026-03-10"));
  // Quarterly months in the same range give four contracts in each of 2024, 2025 and 2026, and
  // three in 2027.
  ASSERT_EQ(quarterly.size(), 15u);
  EXPECT_EQ(quarterly.front().contract_symbol, "ESH24");
  EXPECT_EQ(quarterly.back().contract_symbol, "ESU27");
}

// 60 months either side would give 121 contracts. The cap of 64 counts from the oldest, so the
// list runs 63 months on from March 2021 and stops at June 2026, dropping the far months.
TEST(TotalVolumeUniverse, CapKeepsTheOldestMonths) {
  const auto universe =
      build_total_volume_contract_candidates(market_config("bitcoin"), 60, 60, 64, D("2026-03-10"));
  ASSERT_EQ(universe.size(), 64u);
  EXPECT_EQ(universe.front().delivery_month, "2021-03");
  EXPECT_EQ(universe.back().delivery_month, "2026-06");
  EXPECT_EQ(universe.back().chain_index, 63);
}

TEST(TotalVolumeUniverse, EmptyWithoutRootExchangeOrMonths) {
  const Days today = D("2026-03-10");
  // Blanks one field per pass on a fresh copy, so each missing field is shown to be enough on its
  // own to empty the result.
  for (int field = 0; field < 3; ++field) {
    MarketConfig cfg = market_config("gold");
    if (field == 0) cfg.yf_root = {};
    if (field == 1) cfg.yf_exchange = {};
    if (field == 2) cfg.contract_months = {};
    EXPECT_TRUE(build_total_volume_contract_candidates(cfg, 24, 18, 64, today).empty()) << field;
  }
  // The empty record returned for an unknown market lacks these fields too, so callers need no
  // separate check for it.
  EXPECT_TRUE(build_total_volume_contract_candidates(market_config("palladium"), 24, 18, 64, today)
                  .empty());
}

// A day the target month lacks becomes that month's last day, with leap years respected: 31 March
// less one month is 28 February in 2026 and 29 February in 2024. Steps beyond a year carry over,
// so 13 months before January 2026 is December 2024.
TEST(AddMonths, ClampsTheDayToTheMonth) {
  struct Case { const char* from; int months; const char* to; };
  const Case cases[] = {
      {"2026-03-31", -1, "2026-02-28"}, {"2024-03-31", -1, "2024-02-29"},
      {"2026-01-31", 1, "2026-02-28"},  {"2026-12-15", 1, "2027-01-15"},
      {"2026-01-10", -13, "2024-12-10"}, {"2026-03-10", 18, "2027-09-10"},
      {"2026-03-10", 0, "2026-03-10"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso(add_months(D(c.from), c.months)), c.to) << c.from;
}
