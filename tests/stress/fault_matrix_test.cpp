// Refreshes against orvanta-sim while it misbehaves: 429 storms, server errors, answers that
// never come, cut-off and empty bodies, symbols it no longer knows, CFTC and BIS down. Every
// refresh must finish, write whole files, and keep each market's stored series when the fresh
// one is worse: no series may come back shorter or ending earlier than in the run before.
#include <cstdio>

#include "core/http.hpp"
#include "refresh_harness.hpp"
#include "sim_process.hpp"

namespace orvanta::testing {
namespace {

namespace fs = std::filesystem;

// One round of the test. The name labels failures and the printed line; the faults are set one by
// one after the previous round's are cleared.
struct Scenario {
  const char* name;
  std::vector<std::string> faults;  // "key=value" settings of /__sim/faults
};

// First ten characters of the last row's date. A missing or empty series gives "", which sorts
// before any date, so a market that had no rows before passes.
std::string last_date(const json& rows) {
  if (!rows.is_array() || rows.empty() || !rows.back().is_object()) return "";
  return rows.back().value("date", std::string()).substr(0, 10);
}

// Returns a reference into payload, or to a shared null when a key is missing, so payload must
// outlive the result.
const json& at_path(const json& payload, const std::vector<const char*>& path) {
  static const json null_value;
  const json* cur = &payload;
  for (const char* key : path) {
    // The const operator[] of the JSON library requires the key to exist, hence the check first.
    if (!cur->is_object() || !cur->contains(key)) return null_value;
    cur = &(*cur)[key];
  }
  return *cur;
}

// Every stored series of every market is at least as long and ends no earlier than before.
void expect_no_series_got_worse(const std::map<std::string, json>& before, const std::map<std::string, json>& after) {
  static const std::vector<std::pair<const char*, std::vector<const char*>>> series = {
      {"history", {"continuous_contract", "history"}},
      {"seasonal_history", {"continuous_contract", "seasonal_history"}},
      {"total_volume_series", {"continuous_contract", "total_volume_series"}},
      {"daily_oi_series", {"daily_oi_series"}},
      {"cot_series", {"cot_series"}},
      {"calendar_spread_series", {"calendar_spread_series"}},
  };
  // Walks the old markets, so one that appears only in the new run is not compared.
  for (const auto& [key, old_payload] : before) {
    auto it = after.find(key);
    ASSERT_NE(it, after.end()) << key << " disappeared";
    for (const auto& [name, path] : series) {
      const json& old_rows = at_path(old_payload, path);
      const json& new_rows = at_path(it->second, path);
      // Anything but an array counts as 0 rows: 250 old rows against a missing new series fails as
      // 0 >= 250.
      const std::size_t old_n = old_rows.is_array() ? old_rows.size() : 0;
      const std::size_t new_n = new_rows.is_array() ? new_rows.size() : 0;
      EXPECT_GE(new_n, old_n) << key << " " << name << " lost rows";
      // Catches a series of equal length whose last row is older, for example 2026-09-11 after
      // 2026-09-14.
      EXPECT_GE(last_date(new_rows), last_date(old_rows)) << key << " " << name << " ends earlier";
    }
  }
}

// Counts market and kind pairs, so one market can add several. An unparsable report gives 0; the
// number is only printed.
int kept_from_store(const fs::path& data) {
  const json quality = core::parse_json(slurp(data / "data_quality.json")).value_or(json::object());
  int n = 0;
  if (quality.contains("markets") && quality["markets"].is_object())
    for (const auto& [key, kinds] : quality["markets"].items())
      if (kinds.is_object())
        for (const auto& [kind, q] : kinds.items())
          if (q.is_object() && q.value("used", "") == "previous_local_store") ++n;
  return n;
}

TEST(FaultMatrix, EveryRefreshFinishesAndKeepsTheHealthierSeries) {
  std::string purged;
  for (std::size_t i = 0; i < 4 && i < market::COMMODITIES.size(); ++i)
    purged += (purged.empty() ? "" : ",") + std::string(market::COMMODITIES[i].yf_continuous);
  // Order matters: each round starts from the files the one before left. In the last, scope=bis
  // limits the server errors to BIS.
  const std::vector<Scenario> scenarios = {
      {"429 storm and server errors", {"429=40", "429_share=0.05", "5xx_share=0.1", "5xx_status=502"}},
      {"timeouts, cut-off and empty answers", {"slow=4", "slow_seconds=40", "truncate=20", "empty=20"}},
      {"purged symbols, CFTC and BIS down", {"purge=" + purged, "cftc_down=all", "scope=bis", "5xx_share=1"}},
  };

  SimProcess sim;
  AppFolder app;
  const fs::path data = app.dir() / "ff_data";
  // A run without faults fills the folder that the later rounds are compared with.
  GeneratorRun first(app, sim.url());
  ASSERT_EQ(first.wait(), 0) << first.log();
  expect_consistent(data, std::nullopt);
  std::printf("baseline: %.0f s\n", first.seconds());

  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(sim.get("/__sim/faults?clear=1").status, 200);
    for (const auto& f : s.faults) {
      // Splits at the first '=' only, as a symbol may hold one: "purge=CL=F" gives key purge and
      // value CL=F, which is then encoded for the query.
      const auto eq = f.find('=');
      ASSERT_EQ(sim.get("/__sim/faults?" + f.substr(0, eq) + "=" + core::url_encode(f.substr(eq + 1))).status, 200) << f;
    }
    // Read before the run starts, because the refresh replaces these files.
    const auto before = market_payloads(data);
    const std::string config_before = slurp(data / "config.js");
    GeneratorRun run(app, sim.url());
    // A refresh that hangs fails here too: wait gives up after 1800 seconds and returns 999.
    ASSERT_EQ(run.wait(), 0) << run.log();
    expect_consistent(data, std::nullopt);
    // Shows that the run wrote a new config.js and did not just leave the whole old one.
    EXPECT_NE(slurp(data / "config.js"), config_before);
    expect_no_series_got_worse(before, market_payloads(data));
    const json stats = core::parse_json(sim.get("/__sim/stats").body).value_or(json::object());
    std::printf("%s: %.0f s, %s faults injected so far, %d series kept from the store\n", s.name, run.seconds(),
                stats.contains("faults_injected") ? stats["faults_injected"].dump().c_str() : "?",
                kept_from_store(data));
  }
}

}  // namespace
}  // namespace orvanta::testing
