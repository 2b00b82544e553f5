// Board, main chart, seasonal history, contract scan and settled-contract resolution of a few
// markets against the real orvanta-sim binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/dates.hpp"
#include "core/json.hpp"
#include "generator/contract_bars.hpp"
#include "gateway/gateway.hpp"
#include "gateway/yahoo_client.hpp"
#include "market/catalogue.hpp"
#include "market/contracts.hpp"
#include "series/board.hpp"
#include "series/continuous.hpp"
#include "series/contract_scan.hpp"
#include "sim_process.hpp"

namespace {

using namespace orvanta;
using orvanta::testing::SimProcess;
using orvanta::testing::UpstreamOverride;

// The same date is passed to the simulator as text in the fixture and appears in the expected
// values below, so changing the day means changing all of them together.
const core::Days TODAY = *core::parse_iso_date("2026-09-14");  // a Monday

// GoogleTest builds a new fixture for each TEST_F, so each test starts its own simulator process
// with its own request counts and a client that has fetched nothing yet.
class SeriesSimTest : public ::testing::Test {
 protected:
  // The clock stands at 18:00 New York time on the simulator's own date, so the client and the
  // simulator agree on which day is the latest session.
  SeriesSimTest()
      : sim_({"--today", "2026-09-14"}),
        upstream_(sim_.url()),
        clock_(core::zoned_to_epoch(TODAY, 18, 0, "America/New_York")) {
    gateway::GatewayOptions go = gateway::generator_profile(1000, 1000, [] {
      return std::shared_ptr<core::HttpClient>();  // the plain client reaches the loopback sim
    });
    // Waits requested through this hook return at once, so they cost the test no real time.
    go.sleep = [](double) {};
    gateway::YahooClientOptions co;
    co.gateway = std::make_shared<gateway::YahooGateway>(go);
    co.clock = &clock_;
    client_ = std::make_unique<gateway::YahooFinanceClient>(co);
  }

  // Sums the simulator's counters for chart paths only: two chart paths counted 3 and 2 give 5,
  // whatever other paths were hit. Gives 0 when the stats hold no path object and -1 when they do
  // not parse.
  long long chart_requests() {
    auto stats = core::parse_json(sim_.get("/__sim/stats").body);
    return stats ? (*stats)["paths"].is_object() ? [&] {
      long long n = 0;
      for (const auto& [path, count] : (*stats)["paths"].items())
        if (path.starts_with("/v8/finance/chart/")) n += count.get<long long>();
      return n;
    }() : 0 : -1;
  }

  // Members are built in this order and destroyed in reverse: the override needs the simulator's
  // URL, and the client is handed the clock's address, so the clock must outlive it.
  SimProcess sim_;
  UpstreamOverride upstream_;
  core::FakeClock clock_;
  std::unique_ptr<gateway::YahooFinanceClient> client_;
};

// The steps share one client and feed each other: the chart goes into the seasonal and liquid
// scans, and the liquid history and the board go into the settled-contract lookup.
TEST_F(SeriesSimTest, FuturesMarketsResolveTheNearestContract) {
  for (std::string_view key : {"gold", "wti_crude"}) {
    SCOPED_TRACE(std::string(key));
    const auto& cfg = market::market_config(key);
    ::testing::internal::CaptureStdout();
    // Stdout is captured around this call alone; the capture must end before the loop's next pass,
    // as GoogleTest allows one stdout capture at a time.
    const auto board = series::select_yfinance_contracts(*client_, cfg, 6, TODAY);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "   ✓ Yahoo: 6/7 contracts available\n");
    ASSERT_EQ(board.size(), 6u);
    for (const auto& row : board) EXPECT_TRUE(row.quote.available) << row.contract.yf_symbol;

    const auto [symbol, chart] = series::fetch_price_chart_history(*client_, cfg);
    EXPECT_EQ(symbol, std::string(cfg.yf_continuous));
    ASSERT_GT(chart.size(), 4000u);
    EXPECT_EQ(chart.back().date, "2026-09-14");

    const auto seasonal = series::fetch_seasonal_price_history(*client_, cfg, chart);
    EXPECT_GT(seasonal.size(), chart.size());
    // ISO dates sort as text in calendar order, so a plain string comparison shows that the
    // seasonal history reaches further back.
    EXPECT_LT(seasonal.front().date, chart.front().date);

    // The refresh keeps every contract's bars from the answers the scan receives anyway.
    generator::ContractBarSet kept;
    series::LiquidScanOptions options;
    options.today = TODAY;
    // The hooks fill the set while the scan runs, so it is read only after the fetch below.
    options.hooks = generator::capturing_scan_hooks(*client_, "5y", kept);
    const auto liquid = series::fetch_yfinance_liquid_continuous_history(
        *client_, cfg, chart, "5y", market::YF_LIQUID_CONTINUOUS_MAX_CONTRACTS, options);
    ASSERT_FALSE(liquid.history.empty());
    ASSERT_GE(kept.size(), 2u);
    // Bars store their day as a count from 1970-01-01; this date is 20710.
    const auto last = core::parse_iso_date("2026-09-14")->time_since_epoch().count();
    EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const auto& c) { return c.bars.back().day == last; }));
    EXPECT_EQ(liquid.history.back().date, "2026-09-14");
    EXPECT_EQ(liquid.history.back().source, series::CONTINUOUS_FALLBACK_SOURCE);
    ASSERT_FALSE(liquid.total_volume.empty());
    EXPECT_EQ(liquid.total_volume.back().date, "2026-09-14");
    EXPECT_GE(*liquid.total_volume.back().contract_count, 2);
    ASSERT_FALSE(liquid.spread.empty());
    std::set<std::pair<std::string, std::string>> pairs;
    for (const auto& row : liquid.spread) pairs.insert(series::spread_pair(row));
    // The set folds equal pairs together, so a size of 1 means the spread never switches contracts
    // along its history.
    EXPECT_EQ(pairs.size(), 1u);
    // The front of the spread is the contract that leads the board by volume.
    const auto leader = std::max_element(board.begin(), board.end(), [](const auto& a, const auto& b) {
      // A missing volume counts as 0: among 900, none and 1200 the third contract leads.
      return a.quote.volume.value_or(0) < b.quote.volume.value_or(0);
    });
    EXPECT_EQ(liquid.spread.back().front_contract, leader->contract.contract_symbol);
    EXPECT_EQ(liquid.spread.back().date, "2026-09-14");

    // The board's contracts and their neighbours were read already: no further request.
    const long long before = chart_requests();
    const auto settled = series::resolve_settled_contracts(*client_, cfg, liquid.history, board);
    const auto nearest = market::build_contract_list(cfg, 1, TODAY).at(0).yf_symbol;
    ASSERT_EQ(settled.size(), 5u);
    EXPECT_EQ(settled.rbegin()->first, "2026-09-14");
    // The expected symbol comes from the contract list, not from the volume leader, and must hold
    // on all five sessions.
    for (const auto& [day, sym] : settled) EXPECT_EQ(sym, nearest) << day;
    EXPECT_EQ(chart_requests(), before);
  }
  // One upstream request per distinct (symbol, period) over the whole run.
  auto stats = core::parse_json(sim_.get("/__sim/stats").body);
  ASSERT_TRUE(stats);
  // This covers both markets; a symbol fetched twice for one range would show 2, while different
  // ranges are counted apart.
  for (const auto& [symbol, ranges] : (*stats)["charts"].items())
    for (const auto& [range, count] : ranges.items()) EXPECT_EQ(count, 1) << symbol << " " << range;
}

TEST_F(SeriesSimTest, DollarIndexKeepsTheCashChart) {
  const auto& cfg = market::market_config("usdx");
  const auto [symbol, chart] = series::fetch_price_chart_history(*client_, cfg);
  EXPECT_EQ(symbol, "DX-Y.NYB");
  ASSERT_FALSE(chart.empty());
  for (const auto& bar : chart) EXPECT_FALSE(bar.source);

  series::LiquidScanOptions options;
  options.today = TODAY;
  const auto liquid = series::fetch_yfinance_liquid_continuous_history(
      *client_, cfg, chart, "5y", market::YF_LIQUID_CONTINUOUS_MAX_CONTRACTS, options);
  // Comparing the serialised series checks every written field of each bar, so the scan must hand
  // the cash chart back unchanged.
  EXPECT_EQ(core::dump_json(core::series_to_json(liquid.history)),
            core::dump_json(core::series_to_json(chart)));
  EXPECT_TRUE(liquid.total_volume.empty());

  const auto record = series::build_continuous_contract(cfg, symbol, liquid.history, liquid.total_volume);
  EXPECT_EQ(record.format, "dxy_index_proxy");

  const long long before = chart_requests();
  // With an empty board there are no earlier quotes to draw on, yet the lookup must end empty
  // without sending a chart request.
  EXPECT_TRUE(series::resolve_settled_contracts(*client_, cfg, liquid.history, {}).empty());
  EXPECT_EQ(chart_requests(), before);
}

}  // namespace
