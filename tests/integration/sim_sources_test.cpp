// orvanta-sim's CFTC and BIS answers read by the product's own COT and policy-rate readers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/json.hpp"
#include "market/catalogue.hpp"
#include "sim_process.hpp"
#include "sources/cot.hpp"
#include "sources/policy_rates.hpp"

namespace {

using orvanta::core::json;
using orvanta::testing::SimProcess;
using orvanta::testing::UpstreamOverride;
namespace src = orvanta::sources;

// Checks that the COT and policy-rate readers understand the simulator's answers, both normal and
// with faults switched on. Each test starts its own simulator, which the readers reach through
// ORVANTA_UPSTREAM, while raw requests through sim_ set faults, read counters or look at an answer
// before any reader has parsed it. The simulator's clock is fixed by the --today argument, which
// must name the same day as this constant, or the expected report dates no longer fit.
const orvanta::core::Days TODAY = *orvanta::core::parse_iso_date("2026-09-14");  // a Monday

class SimSourcesTest : public ::testing::Test {
 protected:
  SimSourcesTest()
      : sim_({"--today", "2026-09-14"}),
        upstream_(sim_.url()),
        client_(orvanta::core::make_plain_client("Mozilla/5.0")) {}

  // The query goes out as written, so callers encode it themselves. A failed ASSERT leaves only
  // this helper; the calling test carries on.
  void fault(const std::string& query) {
    ASSERT_EQ(sim_.get("/__sim/faults?" + query).status, 200) << query;
  }

  // The order of these members matters: the simulator must exist before the override can take its
  // URL, and on teardown the environment is restored before the simulator stops.
  SimProcess sim_;
  UpstreamOverride upstream_;
  std::unique_ptr<orvanta::core::HttpClient> client_;
};

// States the rule apart from the readers, so a market served from the wrong dataset shows up as a
// wrong label. A category not named here, such as Energy, falls through to the producer label.
std::string expected_label(std::string_view category) {
  if (category == "Indices" || category == "Bonds" || category == "Currencies") {
    return "Commercial Net";
  }
  if (category == "Crypto") return "Leveraged Funds Net";
  return "Producer/Merchant Net";
}

TEST_F(SimSourcesTest, ReportingServiceServesEveryMarketFromItsPreferredDataset) {
  auto map = src::fetch_cftc_cot_api(*client_);
  int swinging = 0;
  for (const auto& cfg : orvanta::market::COMMODITIES) {
    std::string code(cfg.cftc_code);
    ASSERT_TRUE(map.count(code)) << cfg.key;
    const auto& series = map.at(code);
    // 260 weekly reports make five years of 52 weeks.
    ASSERT_EQ(series.size(), 260u) << cfg.key;
    EXPECT_EQ(series.back().date, "2026-09-08") << "the Tuesday of Friday's release";
    EXPECT_TRUE(std::is_sorted(series.begin(), series.end(),
                               [](const auto& a, const auto& b) { return a.date < b.date; }));
    EXPECT_EQ(series.back().cot_label, expected_label(cfg.category)) << cfg.key;
    EXPECT_FALSE(series.back().market.empty());
    auto [lo, hi] = std::minmax_element(series.begin(), series.end(),
                                        [](const auto& a, const auto& b) { return a.cot_net < b.cot_net; });
    // A lowest net below zero and a highest above it mean that the series crossed zero at least
    // once.
    if (lo->cot_net < 0 && hi->cot_net > 0) ++swinging;
  }
  EXPECT_GE(swinging, 5) << "commercial nets that change sign within five years";
  json stats = *orvanta::core::parse_json(sim_.get("/__sim/stats").body);
  for (const auto& ds : src::CFTC_DATASETS) {
    // Exactly one request per dataset: the reader has to fetch all markets together, and a query
    // per market or a repeated one would raise the count.
    EXPECT_EQ(stats["cftc"][std::string(ds.id) + ".json"], 1) << ds.id;
  }
}

TEST_F(SimSourcesTest, AFailedDatasetLeavesTheOthersToServe) {
  fault("cftc_down=72hh-3qpy");
  auto map = src::fetch_cftc_cot_api(*client_);
  const auto& gold = map.at("088691");
  ASSERT_FALSE(gold.empty());
  // Physical markets normally carry the producer label, so the commercial one shows that gold came
  // from another dataset and was not dropped.
  EXPECT_EQ(gold.back().cot_label, "Commercial Net");
}

TEST_F(SimSourcesTest, WithTheServiceDownTheHeaderlessWeeklyFileServesPhysicalMarkets) {
  fault("cftc_down=72hh-3qpy,gpe5-46if,6dca-aqww");
  // fetch_cftc_cot keeps state within the process. Clearing it first forces a real fetch under the
  // fault, and clearing it at the end keeps the fallback result away from later tests.
  src::detail::reset_cot_process_state();
  const auto& map = src::fetch_cftc_cot(*client_);
  ASSERT_TRUE(map.count("067651"));
  EXPECT_EQ(map.at("067651").back().cot_report, "Legacy TXT");
  EXPECT_EQ(map.at("067651").back().date, "2026-09-08");
  EXPECT_FALSE(map.count("13874A")) << "financial markets get no COT from the weekly file";
  src::detail::reset_cot_process_state();
}

TEST_F(SimSourcesTest, ReportingServiceQueryErrorsAndThrottling) {
  auto bad = sim_.get("/resource/6dca-aqww.json?%24where=nope%3D1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_THAT(bad.body, ::testing::HasSubstr("No such column: nope"));
  auto limited = sim_.get("/resource/6dca-aqww.json?%24limit=3&%24order=open_interest_all%20DESC");
  ASSERT_EQ(limited.status, 200);
  json rows = *orvanta::core::parse_json(limited.body);
  ASSERT_EQ(rows.size(), 3u);
  // Numeric columns arrive as JSON strings, so a reader has to convert them.
  EXPECT_TRUE(rows[0]["open_interest_all"].is_string());

  // A single throttled answer is enough to make the dataset call throw; it does not come back as
  // an empty result.
  fault("scope=cftc&429=1");
  EXPECT_ANY_THROW(src::fetch_cftc_dataset(*client_, src::CFTC_DATASETS[0], {"067651"}));
}

TEST_F(SimSourcesTest, PolicyRatesForAllEightCurrencies) {
  auto rates = src::fetch_fx_rates(*client_, 30.0, TODAY);
  ASSERT_TRUE(rates);
  ASSERT_EQ(rates->size(), 8u);
  for (const auto& [currency, entry] : rates->items()) {
    // ISO dates sort as text in calendar order, so plain string comparison works.
    EXPECT_LE(entry["asOf"].get<std::string>(), "2026-09-14") << currency;
    EXPECT_GE(entry["asOf"].get<std::string>(), "2010-01-01") << currency;
  }
  double usd = (*rates)["USD"]["rate"].get<double>();
  // Target bounds lie on quarter points, so their midpoint ends on an odd eighth: 3.625 gives
  // 3625, which leaves 125 modulo 250, while a bound such as 3.50 leaves 0.
  EXPECT_DOUBLE_EQ(std::fmod(usd * 1000, 250), 125) << "a target-band midpoint";
  EXPECT_THAT((*rates)["USD"]["display"].get<std::string>(), ::testing::HasSubstr("-"));

  // The labelled layout (quoted fields, "US: United States", NaN gaps) reads the same.
  auto labelled = sim_.get("/api/v1/data/BIS,WS_CBPOL,1.0/D.US+GB+XM+JP+CH+AU+CA+NZ"
                           "?startPeriod=2021-01-01&format=csv");
  ASSERT_EQ(labelled.status, 200);
  auto series = src::parse_bis_csv(labelled.body);
  ASSERT_EQ(series.size(), 8u);
  EXPECT_DOUBLE_EQ(series["US"].back().second, usd);
}

TEST_F(SimSourcesTest, AMissingAreaRejectsTheBasket) {
  fault("bis_missing=NZ");
  // One missing currency voids the whole result; the other seven are not returned as a partial
  // basket.
  EXPECT_FALSE(src::fetch_fx_rates(*client_, 30.0, TODAY));
  auto only_nz = sim_.get("/api/v1/data/BIS,WS_CBPOL,1.0/D.NZ?format=csv&detail=dataonly");
  EXPECT_EQ(only_nz.status, 404);
}

}  // namespace
