// A whole refresh through the real launcher and generator against orvanta-sim, then a second
// refresh whose main charts all fail: the stored histories must survive it.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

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

// Runs the sqlite3 command-line tool on the archive and returns what it printed.
std::string sqlite(const std::filesystem::path& db, const std::string& sql) {
  const std::string cmd = "sqlite3 '" + db.string() + "' \"" + sql + "\" 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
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

  // Screener: every market in category-file order (categories in order of first appearance,
  // catalogue order within), some with a seasonal direction and event.
  std::vector<std::string> file_order;
  for (const auto& cat : market::CATEGORIES)
    for (const auto& m : market::COMMODITIES)
      if (m.category == cat.name) file_order.emplace_back(m.key);
  const json screener = read_json(data / "screener.json");
  ASSERT_EQ(screener.size(), market::MARKET_COUNT);
  int seasonal_calls = 0, events = 0;
  for (size_t i = 0; i < screener.size(); ++i) {
    EXPECT_EQ(screener[i].value("key", ""), file_order[i]);
    if (screener[i].value("seasonal", "neutral") != "neutral") ++seasonal_calls;
    if (screener[i].contains("seasonal_event") && screener[i]["seasonal_event"].is_object()) ++events;
  }
  EXPECT_GT(seasonal_calls, 0);
  EXPECT_GT(events, 0);
  // The 3/3 log holds periods for at least one market.
  const json log = read_json(data / "three_three_log.json");
  std::set<std::string> with_periods;
  for (const auto& [key, entry] : log.items())
    if (entry.is_object() && entry.contains("periods") && !entry["periods"].empty()) with_periods.insert(key);
  EXPECT_FALSE(with_periods.empty());

  // Archive: readable by the sqlite3 tool, write-ahead journal, the six tables, and the spread
  // snapshot equal to the spread rows of the category files.
  if (std::system("command -v sqlite3 >/dev/null 2>&1") == 0) {
    const auto db = data / "orvanta.db";
    EXPECT_EQ(sqlite(db, "PRAGMA journal_mode;"), "wal");
    EXPECT_EQ(sqlite(db, "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type='table' ORDER BY name);"),
              "calendar_spread,cot,market_meta,ohlcv_bars,open_interest,total_volume");
    size_t spread_rows = 0;
    std::string first_key_with_spread;
    for (const char* name : kCategoryFiles) {
      const json file = read_json(data / name);
      for (const auto& [key, payload] : file.items()) {
        spread_rows += payload["calendar_spread_series"].size();
        if (first_key_with_spread.empty() && !payload["calendar_spread_series"].empty()) first_key_with_spread = key;
      }
    }
    EXPECT_GT(spread_rows, 0u);
    EXPECT_EQ(sqlite(db, "SELECT COUNT(*) FROM calendar_spread;"), std::to_string(spread_rows));
    EXPECT_EQ(sqlite(db, "SELECT COUNT(*) FROM market_meta;"), std::to_string(market::MARKET_COUNT));
  }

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
  // The stored 3/3 periods survive the second run.
  const json second_log = read_json(data / "three_three_log.json");
  for (const auto& key : with_periods) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(second_log.contains(key) && second_log[key].contains("periods"));
    EXPECT_FALSE(second_log[key]["periods"].empty());
  }
  if (std::system("command -v sqlite3 >/dev/null 2>&1") == 0)
    EXPECT_EQ(sqlite(data / "orvanta.db", "PRAGMA integrity_check;"), "ok");
}

}  // namespace
}  // namespace orvanta::testing
