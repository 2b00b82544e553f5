// orvanta-sim's Yahoo answers read by the product's own Yahoo layer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "core/json.hpp"
#include "gateway/gateway.hpp"
#include "gateway/yahoo_api.hpp"
#include "market/catalogue.hpp"
#include "market/contracts.hpp"
#include "market/settled_rules.hpp"
#include "sim_process.hpp"

namespace {

using orvanta::core::json;
using orvanta::gateway::BarTable;
using orvanta::gateway::fetch_chart;
using orvanta::testing::SimProcess;
using orvanta::testing::UpstreamOverride;

// Checks that the Yahoo layer reads the simulator's charts and quotes correctly, and that the
// simulated markets behave plausibly: holidays, rolls, curve shapes and settlement. chart() goes
// through the product's fetch_chart, which finds the simulator by ORVANTA_UPSTREAM, while
// sim_.get() shows the raw answer where status, body or timestamps matter. Faults set through
// fault() act on the requests that follow, so the order of calls within a test is part of its
// meaning. This constant must name the same day as the fixture's --today argument.
const orvanta::core::Days TODAY = *orvanta::core::parse_iso_date("2026-09-14");  // a Monday

class SimYahooTest : public ::testing::Test {
 protected:
  SimYahooTest() : sim_({"--today", "2026-09-14"}), upstream_(sim_.url()) {}

  BarTable chart(const std::string& symbol, const std::string& period) {
    return fetch_chart(nullptr, symbol, period);
  }
  void fault(const std::string& query) {
    ASSERT_EQ(sim_.get("/__sim/faults?" + query).status, 200) << query;
  }
  json stats() { return *orvanta::core::parse_json(sim_.get("/__sim/stats").body); }

  // Declared before the override, which takes its URL from it and has to be undone before it
  // stops.
  SimProcess sim_;
  UpstreamOverride upstream_;
};

TEST_F(SimYahooTest, ContinuousMaxHistorySpansTwentyYearsOfWeekdaySessions) {
  BarTable t = chart("CL=F", "max");
  ASSERT_GT(t.size(), 5000u);
  EXPECT_LE(t.rows.front().date, "2001-01-01");
  EXPECT_EQ(t.rows.back().date, "2026-09-14");
  int null_rows = 0;
  for (const auto& r : t.rows) {
    auto d = orvanta::core::parse_iso_date(r.date);
    ASSERT_TRUE(d) << r.date;
    // Index 0 is Monday, so anything below 5 is a weekday.
    EXPECT_LT(orvanta::core::weekday_index(*d), 5) << r.date;
    if (!r.close && !r.open && !r.volume) ++null_rows;
  }
  EXPECT_GT(null_rows, 0) << "holiday rows with null in every array";

  // The session after Thanksgiving is a half day, stamped 09:30 New York time (EST).
  auto half = std::find_if(t.rows.begin(), t.rows.end(),
                           [](const auto& r) { return r.date == "2025-11-28"; });
  ASSERT_NE(half, t.rows.end());
  // The stamp is in UTC and EST is five hours behind, so 14:30 UTC less 5 hours leaves 34200
  // seconds into the day, which is 09:30.
  EXPECT_EQ(static_cast<long long>(half->ts - 5 * 3600) % 86400, 9 * 3600 + 30 * 60);
}

TEST_F(SimYahooTest, ContinuousSymbolsSettleOnTheNearestContract) {
  for (std::string_view key : {"wti_crude", "gold", "es_sp500", "corn", "eur_fx", "lean_hogs"}) {
    const auto& cfg = orvanta::market::market_config(key);
    auto chain = orvanta::market::build_contract_list(cfg, 1, TODAY);
    ASSERT_EQ(chain.size(), 1u) << key;
    BarTable cont = chart(std::string(cfg.yf_continuous), "1mo");
    BarTable front = chart(chain[0].yf_symbol, "1mo");
    ASSERT_FALSE(cont.empty()) << key;
    ASSERT_FALSE(front.empty()) << chain[0].yf_symbol;
    // Front-contract closes by date, so the two series are matched by day and not by row position.
    std::map<std::string, double> closes;
    for (const auto& r : front.rows) {
      if (r.close) closes[r.date] = *r.close;
    }
    // Since the start of the month no contract of these markets expired before today, so the
    // whole stretch settles on today's front contract.
    int compared = 0;
    for (const auto& r : cont.rows) {
      if (!r.close || r.date < "2026-09-01") continue;
      ASSERT_TRUE(closes.count(r.date)) << key << " " << r.date;
      // Exact equality is meant: both symbols must report the very same settlement, not merely a
      // close one.
      EXPECT_EQ(*r.close, closes[r.date]) << key << " " << r.date;
      ++compared;
    }
    // 1 to 4 September give four sessions, 8 to 11 September four more and the 14th one, with the
    // 7th left out as a holiday. The count also stops the loop from passing by comparing nothing.
    EXPECT_EQ(compared, 9) << key << " (Labor Day is a holiday)";
  }
}

TEST_F(SimYahooTest, VolumeLeadRollsBeforeExpiryAndFarMonthsAreSettlementOnly) {
  const auto& cfg = orvanta::market::market_config("wti_crude");
  // The candidates include contracts that may no longer answer, hence the check on how many did.
  auto universe = orvanta::market::build_total_volume_contract_candidates(cfg, 12, 18, 72, TODAY);
  ASSERT_GT(universe.size(), 20u);
  // date -> (volume, expiry) of the contract with the largest volume that day.
  std::map<std::string, std::pair<double, std::string>> leader;
  int answered = 0;
  for (const auto& c : universe) {
    BarTable t = chart(c.yf_symbol, "5y");
    if (t.empty()) continue;  // purged or not priced
    ++answered;
    for (const auto& r : t.rows) {
      if (!r.volume || *r.volume <= 0) continue;
      // A new date starts with volume 0 and no expiry, so the first contract with positive volume
      // takes the lead. On a tie the contract seen earlier keeps it.
      auto& best = leader[r.date];
      if (*r.volume > best.first) best = {*r.volume, *c.expiry};
    }
  }
  EXPECT_GT(answered, 20);
  int checked = 0;
  for (const auto& [date, best] : leader) {
    if (date < "2026-01-01") continue;
    auto d = *orvanta::core::parse_iso_date(date);
    auto e = *orvanta::core::parse_iso_date(best.second);
    // The leader is never a contract in its last days: volume moves to the next one first.
    EXPECT_GT((e - d).count(), 5) << date;
    ++checked;
  }
  EXPECT_GT(checked, 100);

  // The furthest contract is only settled: flat bars without volume (placeholders first).
  BarTable far = chart(universe.back().yf_symbol, "5y");
  ASSERT_FALSE(far.empty()) << universe.back().yf_symbol;
  int flat = 0;
  for (const auto& r : far.rows) {
    if (!r.close) continue;
    // A row counts as settlement-only when open equals close, high equals low and the volume is
    // zero or absent.
    if (*r.open == *r.close && *r.high == *r.low && r.volume.value_or(0) == 0) ++flat;
  }
  // Rows without a close are skipped above but still counted in size(), so placeholders use up
  // part of the tenth allowed here. With 1250 rows, more than 1125 must be flat.
  EXPECT_GT(flat, static_cast<int>(far.size()) * 9 / 10);
}

TEST_F(SimYahooTest, ContangoAndBackwardationBothOccurAcrossMarkets) {
  int contango = 0, backwardation = 0;
  for (const auto& cfg : orvanta::market::COMMODITIES) {
    if (cfg.yf_continuous == "DX-Y.NYB") continue;
    auto chain = orvanta::market::build_contract_list(cfg, 3, TODAY);
    // Compares the second and third contracts and leaves out the nearest. The later one closing
    // higher is contango, lower is backwardation, and equal closes count as neither.
    BarTable a = chart(chain[1].yf_symbol, "5d");
    BarTable b = chart(chain[2].yf_symbol, "5d");
    if (a.empty() || b.empty() || !a.rows.back().close || !b.rows.back().close) continue;
    if (*b.rows.back().close > *a.rows.back().close) ++contango;
    if (*b.rows.back().close < *a.rows.back().close) ++backwardation;
  }
  EXPECT_GT(contango, 0);
  EXPECT_GT(backwardation, 0);
}

TEST(SimYahooClock, TheFormingBarIsStampedWithTheMarketTimeUntilSettlement) {
  struct Case {
    const char* now;
    bool forming;
  };
  // Two moments of the same Tuesday, one during trading and one after settlement, each with a
  // simulator of its own because the clock is fixed at start.
  for (Case c : {Case{"2026-09-15T11:00", true}, Case{"2026-09-15T18:00", false}}) {
    SimProcess sim({"--now", c.now});
    auto res = sim.get("/v8/finance/chart/GC=F?range=5d&interval=1d");
    ASSERT_EQ(res.status, 200) << c.now;
    json j = *orvanta::core::parse_json(res.body);
    const json& result = j["chart"]["result"][0];
    long long last = result["timestamp"].back().get<long long>();
    long long market_time = result["meta"]["regularMarketTime"].get<long long>();
    // gmtoffset is in seconds and negative west of Greenwich. At -14400, a bar stamped 04:00 UTC
    // comes to 0 modulo 86400, which is local midnight.
    bool midnight = (last + result["meta"]["gmtoffset"].get<long long>()) % 86400 == 0;
    // Before settlement the last bar carries the market time itself; afterwards it is stamped at
    // local midnight like a finished day.
    EXPECT_EQ(last == market_time, c.forming) << c.now;
    EXPECT_EQ(midnight, !c.forming) << c.now;
    // Only fetch_chart needs the override; the raw request above already used the simulator's own
    // URL.
    UpstreamOverride up(sim.url());
    BarTable t = fetch_chart(nullptr, "GC=F", "5d");
    EXPECT_EQ(t.rows.back().date, "2026-09-15") << c.now;
  }
}

TEST_F(SimYahooTest, UnknownAndPurgedSymbolsAreEmptyTables) {
  auto res = sim_.get("/v8/finance/chart/ZZZZ=F?range=5d&interval=1d");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body,
            R"({"chart":{"result":null,"error":{"code":"Not Found","description":"No data found, symbol may be delisted"}}})");
  // The product turns this 404 into an empty table, not an exception, so callers must check for
  // empty.
  EXPECT_TRUE(chart("ZZZZ=F", "5d").empty());
  EXPECT_TRUE(chart("CLZ01.NYM", "5y").empty()) << "long expired";
  EXPECT_FALSE(chart("NG=F", "5d").empty());
  // The equals sign inside the symbol is encoded as %3D to keep it apart from the one that
  // separates name and value. The same symbol answered just before, so the empty table comes from
  // the purge.
  fault("purge=NG%3DF");
  EXPECT_TRUE(chart("NG=F", "5d").empty());
}

TEST_F(SimYahooTest, FaultFlagsProduceTheRealErrorShapes) {
  fault("429=1");
  auto res = sim_.get("/v8/finance/chart/CL=F?range=5d&interval=1d");
  EXPECT_EQ(res.status, 429);
  EXPECT_THAT(res.body, ::testing::HasSubstr("Too Many Requests"));
  EXPECT_EQ(res.headers["content-type"], "text/plain");

  // The raw request above used up the single 429, so it is set again for the product's own call.
  fault("429=1");
  EXPECT_THROW(chart("CL=F", "5d"), orvanta::gateway::RateLimitedError);
  fault("5xx=1");
  EXPECT_THROW(chart("CL=F", "5d"), orvanta::gateway::YahooError);
  fault("truncate=1");
  // A body cut off midway must raise an error and not pass for a shorter history.
  EXPECT_ANY_THROW(chart("CL=F", "1y"));
  fault("empty=1");
  // An empty result is an ordinary answer here, unlike the throttled, failed and truncated ones,
  // which throw.
  EXPECT_TRUE(chart("CL=F", "1y").empty());
  EXPECT_FALSE(chart("CL=F", "1y").empty()) << "counted faults are used up";
}

TEST_F(SimYahooTest, QuotesNeedTheCrumbAndAgreeWithTheChart) {
  auto bare = sim_.get("/v7/finance/quote?symbols=CLX26.NYM");
  EXPECT_EQ(bare.status, 401);
  EXPECT_EQ(bare.body,
            R"({"finance":{"result":null,"error":{"code":"Unauthorized","description":"Invalid Crumb"}}})");

  orvanta::gateway::YahooQuoteApi api(orvanta::gateway::default_yahoo_client());
  // The path refused above succeeds through the product's client, which has to supply the crumb
  // itself. Three symbols are asked for and one does not exist, so two rows come back.
  json answer = api.get_json("/v7/finance/quote", {{"symbols", "CLX26.NYM,NOPE99.NYM,GCZ26.CMX"}});
  const json& rows = answer["quoteResponse"]["result"];
  ASSERT_EQ(rows.size(), 2u) << "unknown symbols are left out";
  for (const json& row : rows) {
    std::string symbol = row["symbol"].get<std::string>();
    BarTable t = chart(symbol, "5d");
    ASSERT_FALSE(t.empty());
    // Quote and chart must give the same price to the last bit, since the product may read either.
    EXPECT_EQ(row["regularMarketPrice"].get<double>(), *t.rows.back().close) << symbol;
    EXPECT_EQ(row["marketState"], "CLOSED");
  }
}

TEST_F(SimYahooTest, StatsCountEachSymbolAndRange) {
  chart("CL=F", "5d");
  chart("CL=F", "5d");
  chart("CL=F", "20y");
  chart("CLX26.NYM", "5y");
  json s = stats();
  EXPECT_EQ(s["charts"]["CL=F"]["5d"], 2);
  EXPECT_EQ(s["charts"]["CLX26.NYM"]["5y"], 1);
  // Two ranges, 5d and 20y: the repeated 5d request raised its counter and added no entry.
  ASSERT_EQ(s["charts"]["CL=F"].size(), 2u);
  ASSERT_EQ(sim_.get("/__sim/reset").status, 200);
  // The total is zero even though the reset and this query were requests too, so control calls are
  // not counted.
  EXPECT_EQ(stats()["total"], 0);
}

}  // namespace
