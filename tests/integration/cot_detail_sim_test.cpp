// The COT trader groups against orvanta-sim: a week with a new report fetches them (one request
// per report beside the COT series' three), a week without one reads them back from the archive
// without a request, and both weeks write the same cot_detail.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "generator/archive.hpp"
#include "generator/cot_detail_phase.hpp"
#include "generator/gather.hpp"
#include "market/catalogue.hpp"
#include "sim_process.hpp"
#include "sources/cot.hpp"
#include "sources/cot_detail.hpp"
#include "support/temp_dir.hpp"

namespace {

using orvanta::core::json;
using orvanta::testing::SimProcess;
using orvanta::testing::TempDir;
using orvanta::testing::UpstreamOverride;
namespace gen = orvanta::generator;
namespace src = orvanta::sources;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every catalogue market with its COT rows and group rows, as gathering hands them on.
gen::DataSet data_set(const gen::CotMap& cot, const gen::CotMap& groups) {
  gen::DataSet out;
  for (const auto& cfg : orvanta::market::COMMODITIES) {
    gen::MarketEntry e;
    e.config = gen::market_config_json(cfg);
    e.cot_series = orvanta::core::Rows::from_json(src::cot_series_for(cot, cfg.cftc_code));
    e.cot_detail = src::cot_series_for(groups, cfg.cftc_code);
    out.emplace_back(std::string(cfg.key), std::move(e));
  }
  return out;
}

int cftc_requests(const SimProcess& sim) {
  json stats = *orvanta::core::parse_json(sim.get("/__sim/stats").body);
  int n = 0;
  for (const auto& [path, count] : stats["cftc"].items()) n += count.get<int>();
  return n;
}

TEST(CotDetailSim, FetchWeekAndReuseWeekWriteTheSameFile) {
  SimProcess sim({"--today", "2026-09-14"});
  UpstreamOverride upstream(sim.url());
  src::detail::reset_cot_process_state();
  TempDir dir;
  ::testing::internal::CaptureStdout();

  // A new report is out: the series and the groups are fetched.
  src::CotRefreshStatus due;
  due.should_refresh = true;
  due.reason = std::string(src::REASON_NEW_REPORT);
  auto [cot, groups] = gen::load_cot_and_groups(dir.path(), due);
  const int fetch_requests = cftc_requests(sim);
  const gen::DataSet fetched = data_set(cot, groups);
  orvanta::generator::archive::connect(dir / "orvanta.db", [&](orvanta::generator::archive::Connection& c) {
    for (const auto& [key, entry] : fetched) orvanta::generator::archive::write_cot(c, key, entry.cot_series.to_json());
  });
  gen::write_cot_detail_phase(fetched, dir.path());
  const std::string fetch_week = read_text(dir / "cot_detail.json");

  // The next refresh in the same week: both come back from the archive, nothing is asked.
  src::detail::reset_cot_process_state();
  src::CotRefreshStatus current;
  current.should_refresh = false;
  current.reason = std::string(src::REASON_CURRENT);
  auto [cot2, groups2] = gen::load_cot_and_groups(dir.path(), current);
  EXPECT_EQ(cftc_requests(sim), fetch_requests);
  gen::write_cot_detail_phase(data_set(cot2, groups2), dir.path());
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string reuse_week = read_text(dir / "cot_detail.json");

  EXPECT_EQ(fetch_requests, 6) << "three COT datasets and three group reports";
  EXPECT_THAT(out, ::testing::HasSubstr("CFTC COT groups: 39 markets loaded (3 requests)"));
  ASSERT_FALSE(fetch_week.empty());
  RecordProperty("cot_detail_bytes", static_cast<int>(fetch_week.size()));
  EXPECT_EQ(fetch_week, reuse_week);

  const json doc = json::parse(fetch_week);
  ASSERT_EQ(doc["markets"].size(), orvanta::market::COMMODITIES.size());
  int complete = 0, with_extremes = 0;
  for (const auto& cfg : orvanta::market::COMMODITIES) {
    const json& m = doc["markets"][std::string(cfg.key)];
    const std::string primary = m["primary"];
    const json& report = m["reports"][primary];
    EXPECT_EQ(report["latest"]["date"], "2026-09-08") << cfg.key;
    // Every group of the report has both sides, a share of open interest and an index.
    bool all = true;
    for (const auto& [gkey, g] : report["latest"]["groups"].items()) {
      all = all && g["long"].is_number() && g["short"].is_number() && g["pct_long"].is_number() &&
            g["index_26"].is_number() && g["net_change"].is_number();
      if (!g["extreme_26"].is_null()) ++with_extremes;
    }
    if (all) ++complete;
    EXPECT_EQ(m["reports"].size(), 2u) << cfg.key << ": a physical or a financial report beside legacy";
  }
  EXPECT_EQ(complete, static_cast<int>(orvanta::market::COMMODITIES.size()));
  EXPECT_GT(with_extremes, 0);
}

}  // namespace
