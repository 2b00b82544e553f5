/*
 * Drives a scan over a chain of futures contracts and checks what it collects per day, then how
 * that result becomes a history, volume rows and spreads. FakeYahoo takes the place of the data
 * service: its hooks answer from tables and record requests and noted results, so a test can
 * assert which contracts were asked as well as what came back. The early tests pin the date window
 * and the bar checks that decide where a bar lands. Later ones build a ContractScanResult by hand
 * and pass it to the finishing step with a merge callback.
 */
#include <gtest/gtest.h>

#include "gateway/yahoo_client.hpp"
#include "market/catalogue.hpp"
#include "market/contracts.hpp"
#include "series/continuous.hpp"
#include "series/contract_scan.hpp"

using namespace orvanta;
using namespace orvanta::series;

namespace {

// The two symbols differ: "GCZ26" is stored as "GCZ26.CMX" in yf_symbol and unchanged in
// contract_symbol, so a lookup has to use the matching form.
market::ContractMonth contract(const std::string& sym, std::optional<std::string> expiry,
                               std::optional<int> chain = std::nullopt) {
  market::ContractMonth c;
  c.yf_symbol = sym + ".CMX";
  c.contract_symbol = sym;
  c.expiry = std::move(expiry);
  c.chain_index = chain;
  c.label = c.delivery_month_label = sym;
  return c;
}

core::DailyBar bar(const std::string& date, double close, long long volume, bool flat = false) {
  core::DailyBar b;
  b.date = date;
  b.open = b.high = b.low = b.close = close;
  if (!flat) {
    b.high = close + 1;
    b.low = close - 1;
  }
  b.volume = volume;
  return b;
}

// Hooks over a symbol → bars table; symbols listed in `failing` throw.
struct FakeYahoo {
  std::map<std::string, core::Series> histories;
  // The two sets use different keys: dead holds yf_symbol values, while failing, like histories,
  // holds contract_symbol values. An entry in the wrong form matches nothing.
  std::set<std::string> dead, failing;
  bool cooling = false;
  std::vector<std::string> requested, noted;

  // The lambdas capture this, so the fake must outlive the hooks and stay in place while they are
  // used.
  ContractScanHooks hooks() {
    ContractScanHooks h;
    h.is_dead = [this](const market::ContractMonth& c) { return dead.contains(c.yf_symbol); };
    h.fetch_history = [this](const market::ContractMonth& c) {
      // Recorded before the throw, so a failed request still shows up in requested.
      requested.push_back(c.contract_symbol);
      if (failing.contains(c.contract_symbol)) throw std::runtime_error("HTTP 500");
      auto it = histories.find(c.contract_symbol);
      return it == histories.end() ? core::Series{} : it->second;
    };
    h.cooldown_active = [this] { return cooling; };
    h.note_result = [this](const market::ContractMonth& c, const core::Series&) {
      noted.push_back(c.contract_symbol);
    };
    return h;
  }
};

}  // namespace

TEST(ActivityWindow, OpensAt180DaysBeforeAndClosesAt5DaysAfter) {
  const auto c = contract("GCZ26", "2026-12-15");
  struct Case { const char* day; bool active, pre_active; };
  // Expiry 2026-12-15 minus 180 days is 2026-06-18, the first active day; plus 5 days is
  // 2026-12-20, the last. A day past the window is neither active nor pre-active, and an
  // unreadable day counts as active.
  const Case cases[] = {
      {"2026-06-18", true, false}, {"2026-06-17", false, true}, {"2026-12-20", true, false},
      {"2026-12-21", false, false}, {"2026-12-15", true, false}, {"garbage", true, false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(contract_is_active_for_day(c, k.day), k.active) << k.day;
    EXPECT_EQ(contract_is_pre_active_for_day(c, k.day), k.pre_active) << k.day;
  }
  const auto no_expiry = contract("GCZ26", std::nullopt);
  EXPECT_TRUE(contract_is_active_for_day(no_expiry, "2020-01-01"));
  EXPECT_FALSE(contract_is_pre_active_for_day(no_expiry, "2020-01-01"));
}

TEST(CleanBar, TradableNeedsVolumeAndARealRange) {
  // This bar has a range of 2 but no volume; the one after it has volume 500 but no range. Either
  // lack alone rules a bar out.
  auto settle_only = bar("2026-03-02", 100, 0);
  EXPECT_FALSE(history_row_looks_tradable(*clean_contract_history_row(settle_only)));
  EXPECT_FALSE(history_row_looks_tradable(*clean_contract_history_row(bar("2026-03-02", 100, 500, true))));
  EXPECT_TRUE(history_row_looks_tradable(*clean_contract_history_row(bar("2026-03-02", 100, 1))));

  auto no_volume = bar("2026-03-02", 100.123456, 0);
  no_volume.volume.reset();
  auto clean = clean_contract_history_row(no_volume);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->volume, 0);
  EXPECT_DOUBLE_EQ(clean->close, 100.1235);
  // A bar without a date is rejected unless the caller supplies one as the second argument.
  auto undated = bar("", 100, 5);
  EXPECT_FALSE(clean_contract_history_row(undated));
  EXPECT_EQ(clean_contract_history_row(undated, std::string("2026-03-03"))->date, "2026-03-03");
  auto broken = bar("2026-03-02", 100, 5);
  broken.low = std::nan("");
  EXPECT_FALSE(clean_contract_history_row(broken));
}

TEST(ContractScan, DayMapsTotalsAndLegs) {
  FakeYahoo y;
  // On 2026-03-02 the expiries split the chain in three: GCJ26 and GCM26 are inside their windows,
  // GCH27 and GCG27 open only on 2026-09-20 and 2026-08-28, and GCZ25 closed on 2026-01-03.
  const std::vector<market::ContractMonth> chain = {
      contract("GCJ26", "2026-04-28", 0), contract("GCM26", "2026-06-26", 1),
      contract("GCH27", "2027-03-19", 2), contract("GCG27", "2027-02-24", 3),
      contract("GCZ25", "2025-12-29", 4)};
  y.histories["GCJ26"] = {bar("2026-03-02", 2000, 9000), bar("2026-03-03", 2001, 0)};
  y.histories["GCM26"] = {bar("2026-03-02", 2010, 300), bar("2026-03-03", 2011, 0, true)};
  // Two pre-active contracts trade on 03-02; the later expiry is scanned first.
  y.histories["GCH27"] = {bar("2026-03-02", 2050, 5)};
  y.histories["GCG27"] = {bar("2026-03-02", 2040, 7)};
  // Long past its window: counts in the totals, nowhere else.
  y.histories["GCZ25"] = {bar("2026-03-02", 1990, 11), bar("2026-03-03", 1990, 0)};

  auto scan = scan_contract_histories(chain, y.hooks());
  // Checked before the lookups below, since operator[] would insert a missing day.
  ASSERT_EQ(scan.day_volume.size(), 1u);  // 03-03 has no positive volume at all
  EXPECT_EQ(scan.day_volume["2026-03-02"].volume, 9000 + 300 + 5 + 7 + 11);
  EXPECT_EQ(scan.day_volume["2026-03-02"].contracts.size(), 5u);
  ASSERT_EQ(scan.candidate_legs["2026-03-02"].size(), 2u);
  EXPECT_EQ(scan.candidate_legs["2026-03-02"][0].contract_symbol, "GCJ26");
  EXPECT_EQ(scan.candidate_legs["2026-03-02"][0].roll_basis_volume, 9000);
  // Of the two pre-active contracts the earlier expiry wins, 2027-02-24 over 2027-03-19, although
  // GCH27 was scanned first.
  EXPECT_EQ(scan.deferred_legs.at("2026-03-02").contract_symbol, "GCG27");
  // Settlement-only bars of contracts inside their window become settled legs.
  ASSERT_TRUE(scan.settled_legs.contains("2026-03-03"));
  // The inner key is the chain index: 0 and 1 are present, and 4 is absent because the window of
  // GCZ25 has closed.
  EXPECT_EQ(scan.settled_legs["2026-03-03"].size(), 2u);
  EXPECT_DOUBLE_EQ(scan.settled_legs["2026-03-03"][1].close, 2011);
  EXPECT_FALSE(scan.settled_legs["2026-03-03"].contains(4));
  EXPECT_EQ(scan.active_contracts, 2);

  auto rows = total_volume_rows_from_by_date(scan.day_volume, CONTRACT_SCAN_VOLUME_METHOD);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].contract_count, 5);
  EXPECT_EQ(core::dump_json(to_json(rows[0])),
            R"({"date": "2026-03-02", "volume": 9323, "source": "yfinance_contract_sum", )"
            R"("method": "summed_yfinance_single_contract_histories_for_volume_led_continuous", )"
            R"("contract_count": 5})");
}

TEST(ContractScan, DeadAndFailedContractsCountNowhere) {
  FakeYahoo y;
  std::vector<market::ContractMonth> chain;
  auto add = [&](const std::string& sym, bool active) {
    chain.push_back(contract(sym, "2026-04-28", static_cast<int>(chain.size())));
    if (active) y.histories[sym] = {bar("2026-03-02", 100, 50)};
  };
  // These have bars too, so asking for one would raise active_contracts above 1.
  for (int i = 0; i < 3; ++i) { add("DEAD" + std::to_string(i), true); y.dead.insert(chain.back().yf_symbol); }
  add("LEAD", true);
  for (int i = 0; i < 21; ++i) add("E" + std::to_string(i), false);
  add("FAIL", true);
  y.failing.insert("FAIL");
  for (int i = 0; i < 3; ++i) { add("D" + std::to_string(i), true); y.dead.insert(chain.back().yf_symbol); }
  for (int i = 21; i < 24; ++i) add("E" + std::to_string(i), false);
  add("NEVER", true);

  auto scan = scan_contract_histories(chain, y.hooks());
  // Dead ones are never requested; the failed request is made but not counted, so the streak
  // reaches 24 at E23 and NEVER is not requested.
  EXPECT_EQ(y.requested.front(), "LEAD");
  EXPECT_EQ(y.requested.back(), "E23");
  // LEAD, E0 to E20, FAIL, then E21 to E23 make 26 requests; the six dead contracts add nothing.
  EXPECT_EQ(y.requested.size(), 1u + 21 + 1 + 3);
  EXPECT_EQ(scan.active_contracts, 1);
  // The memo hears about every answered request, never about the failed one.
  EXPECT_EQ(y.noted.size(), 1u + 24);
  EXPECT_EQ(std::count(y.noted.begin(), y.noted.end(), "FAIL"), 0);
}

TEST(ContractScan, NoStopBeforeTheFirstActiveContractAndNoMemoWhileCooling) {
  FakeYahoo y;
  y.cooling = true;
  std::vector<market::ContractMonth> chain;
  // 29 empty answers come before the one with bars, more than the 24 that end a scan once an
  // active contract has been seen.
  for (int i = 0; i < 30; ++i) chain.push_back(contract("E" + std::to_string(i), "2026-04-28", i));
  y.histories["E29"] = {bar("2026-03-02", 100, 50)};
  auto scan = scan_contract_histories(chain, y.hooks());
  EXPECT_EQ(y.requested.size(), 30u);
  EXPECT_EQ(scan.active_contracts, 1);
  EXPECT_TRUE(y.noted.empty());
}

TEST(FinishScan, DollarIndexKeepsItsChartAndGetsNoVolume) {
  ContractScanResult scan;
  scan.day_volume["2026-03-02"].volume = 500;
  scan.day_volume["2026-03-02"].contracts = {"DXH26.NYB"};
  auto front = contract("DXH26", "2026-03-16", 0);
  auto next = contract("DXM26", "2026-06-15", 1);
  ContractLegRow a, b;
  a.date = b.date = "2026-03-02";
  a.close = 99.5; a.roll_basis_volume = 400; a.chain_index = 0; a.contract_symbol = "DXH26"; a.expiry = front.expiry;
  b.close = 99.1; b.roll_basis_volume = 100; b.chain_index = 1; b.contract_symbol = "DXM26"; b.expiry = next.expiry;
  scan.candidate_legs["2026-03-02"] = {a, b};
  core::Series chart = {bar("2026-03-02", 99.123456789, 0)};
  // A missing volume and nine decimals make any cleaning visible: it would write a volume of 0 and
  // round the close.
  chart[0].volume.reset();
  bool merged = false;
  VolumeMerge merge = [&](const std::vector<TotalVolumeRow>& fresh, const core::Series&) {
    merged = true;
    return fresh;
  };
  auto dxy = finish_liquid_continuous_history(market::market_config("usdx"), chart, scan, merge);
  EXPECT_EQ(core::dump_json(core::series_to_json(dxy.history)), core::dump_json(core::series_to_json(chart)));
  EXPECT_TRUE(dxy.total_volume.empty());
  EXPECT_FALSE(merged);
  ASSERT_EQ(dxy.spread.size(), 1u);
  // Front minus next, 99.5 - 99.1. In doubles that misses 0.4 by more than this check allows, so
  // the spread has to come out rounded.
  EXPECT_DOUBLE_EQ(dxy.spread[0].spread, 0.4);

  // Any other market: cleaned history, contract-sum rows handed to the merge with the chart.
  std::size_t fallback_seen = 0;
  VolumeMerge probe = [&](const std::vector<TotalVolumeRow>& fresh, const core::Series& fallback) {
    fallback_seen = fallback.size();
    return fresh;
  };
  // The chart and scan are the same as before, so the market config alone explains the different
  // result.
  auto gold = finish_liquid_continuous_history(market::market_config("gold"), chart, scan, probe);
  EXPECT_EQ(fallback_seen, 1u);
  ASSERT_EQ(gold.total_volume.size(), 1u);
  EXPECT_EQ(gold.total_volume[0].volume, 500);
  EXPECT_EQ(gold.history[0].source, CONTINUOUS_FALLBACK_SOURCE);
  EXPECT_EQ(gold.history[0].volume, 0);
}

TEST(FinishScan, EmptyChainReturnsTheFallbackAtOnce) {
  gateway::YahooFinanceClient client;  // never asked: the chain is empty
  market::MarketConfig no_root;
  core::Series chart = {bar("2026-03-02", 10, 5)};
  auto out = fetch_yfinance_liquid_continuous_history(client, no_root, chart);
  ASSERT_EQ(out.history.size(), 1u);
  // An unset source shows that the chart came back uncleaned, as cleaning would fill it in.
  EXPECT_FALSE(out.history[0].source);
  EXPECT_TRUE(out.total_volume.empty());
  EXPECT_TRUE(out.spread.empty());
}

TEST(TotalVolumeRows, TypedRowsBecomeTheRowsOfTheirJson) {
  // The first row leaves contract_count, raw_volume and suspect untouched and the second sets
  // them, so both forms of a row are compared. The dumps are compared as text, so differences in
  // number format count too.
  std::vector<TotalVolumeRow> rows(2);
  rows[0].date = "2026-01-02";
  rows[0].volume = 1200;
  rows[0].method = "summed";
  rows[1].date = "2026-01-05";
  rows[1].volume = 0;
  rows[1].source = "yfinance_volume_suspect_low";
  rows[1].contract_count = 3;
  rows[1].raw_volume = 17;
  rows[1].suspect = true;
  EXPECT_EQ(core::dump_json(total_volume_series_to_rows(rows).to_json()),
            core::dump_json(total_volume_series_to_json(rows)));
}
