// A whole refresh through the real launcher and generator against orvanta-sim, then a second
// refresh whose main charts all fail: the stored histories must survive it.
#include <gtest/gtest.h>

#include "core/http.hpp"
#include "core/json.hpp"
#include "integration/launcher_process.hpp"
#include "integration/sim_process.hpp"
#include "market/catalogue.hpp"

namespace orvanta::testing {
namespace {

using core::json;

constexpr const char* kCategoryFiles[] = {
    "data_energy.json",    "data_metals.json",     "data_agriculture.json",
    "data_softs.json",     "data_livestock_dairy.json", "data_indices.json",
    "data_currencies.json", "data_bonds.json",     "data_crypto.json"};

json read_json(const std::filesystem::path& p) {
  auto parsed = core::parse_json(slurp(p));
  EXPECT_TRUE(parsed.has_value()) << p;
  return parsed.value_or(json());
}

// The development generator entry: the product's own generator role in the copied folder,
// unless the build provides the separate entry executable.
void add_real_generator(const AppFolder& app) {
  namespace fs = std::filesystem;
  const fs::path built = fs::path(ORVANTA_BIN_DIR) / "commodity_dashboard";
  const fs::path entry = app.dir() / "commodity_dashboard";
  if (fs::exists(built)) {
    fs::copy_file(built, entry);
  } else {
    write_text(entry, "#!/bin/sh\nexec \"$(dirname \"$0\")/orvanta\" --run-generator\n");
    ::chmod(entry.c_str(), 0755);
  }
}

int refresh(const AppFolder& app, const SimProcess& sim, std::string* console) {
  Launcher run(app, {"--refresh", "--no-serve", "--no-browser"}, {{"ORVANTA_UPSTREAM", sim.url()}});
  const int rc = run.wait(1200);
  *console = run.stdout_text() + run.stderr_text();
  return rc;
}

TEST(RefreshAgainstSimulator, WritesTheDashboardAndKeepsStoredHistoriesWhenChartsFail) {
  SimProcess sim;
  AppFolder app;
  add_real_generator(app);
  const auto data = app.dir() / "ff_data";

  std::string console;
  ASSERT_EQ(refresh(app, sim, &console), 0) << console;
  for (const char* name : kCategoryFiles) EXPECT_TRUE(read_json(data / name).is_object()) << name;
  const json quality = read_json(data / "data_quality.json");
  EXPECT_EQ(quality["markets"].size(), market::MARKET_COUNT);
  const std::string config = slurp(data / "config.js");
  EXPECT_EQ(config.rfind("window.__CONFIG__ = {\"index\": {", 0), 0u) << config.substr(0, 80);
  EXPECT_EQ(config.substr(config.size() - 2), ";\n");
  const auto cfg = core::parse_json(std::string_view(config).substr(20, config.size() - 22));
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ((*cfg)["index"].size(), market::MARKET_COUNT);
  EXPECT_EQ((*cfg)["firstKey"], "wti_crude");
  EXPECT_EQ(read_json(data / "refresh_progress.json")["data_version"], (*cfg)["dataVersion"]);
  const json first_energy = read_json(data / "data_energy.json");
  const json& first_history = first_energy["wti_crude"]["continuous_contract"]["history"];
  ASSERT_GT(first_history.size(), 1000u);

  // Second run: every market's main chart answers "no data".
  std::string purge;
  for (const auto& m : market::COMMODITIES) purge += (purge.empty() ? "" : ",") + std::string(m.yf_continuous);
  ASSERT_EQ(sim.get("/__sim/faults?purge=" + core::url_encode(purge)).status, 200);
  ASSERT_EQ(refresh(app, sim, &console), 0) << console;

  const json second_quality = read_json(data / "data_quality.json");
  for (const char* key : {"wti_crude", "gold", "corn", "es_sp500"}) {
    SCOPED_TRACE(key);
    const json& price = second_quality["markets"][key]["price"];
    EXPECT_EQ(price["used"], "previous_local_store");
    EXPECT_EQ(price["reason"], "fresh_history_missing");
    EXPECT_EQ(price["fresh"]["status"], "missing");
    EXPECT_GT(price["health"]["points"].get<long long>(), 1000);
  }
  const json second_energy = read_json(data / "data_energy.json");
  const json& history = second_energy["wti_crude"]["continuous_contract"]["history"];
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back()["date"], first_history.back()["date"]);
  EXPECT_EQ(history.size(), first_history.size());
}

}  // namespace
}  // namespace orvanta::testing
