// Checks of GET /api/continuous against the simulator, run on a launcher that has refreshed from
// it: every market answers with a series whose every bar names its contract and source and
// whose latest close is a real settle, and every exact roll's two closes are the simulator's own
// closes of the two contracts on the roll session. Every rule, adjustment and depth answers for
// two markets; malformed parameters answer 400.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "core/json.hpp"
#include "gateway/yahoo_api.hpp"
#include "integration/loopback_client.hpp"
#include "integration/sim_process.hpp"
#include "market/catalogue.hpp"

namespace orvanta::testing {

inline std::map<std::string, double> continuous_sim_closes(const SimProcess& sim, const std::string& yf_symbol) {
  std::map<std::string, double> out;
  try {
    const auto table =
        gateway::parse_chart_response(sim.get("/v8/finance/chart/" + yf_symbol + "?range=5y&interval=1d"), yf_symbol);
    for (const auto& row : table.rows)
      if (row.close) out[row.date] = *row.close;
  } catch (const std::exception&) {
  }
  return out;
}

inline core::json continuous_get(int port, const std::string& target, int status = 200) {
  const Reply r = http_get(port, target);
  EXPECT_EQ(r.status, status) << target << "\n" << r.raw.substr(0, 400);
  return core::parse_json(r.body).value_or(core::json());
}

inline void expect_continuous_contracts_match_the_simulator(const SimProcess& sim, int port) {
  using core::json;
  int exact_checked = 0;
  for (const auto& m : market::COMMODITIES) {
    const std::string key(m.key);
    SCOPED_TRACE(key);
    const json a = continuous_get(port, "/api/continuous?market=" + key);
    ASSERT_TRUE(a.contains("bars") && a.contains("rolls")) << a.dump().substr(0, 300);
    const json& bars = a["bars"];
    const std::size_t n = bars["date"].size();
    ASSERT_GT(n, 0u);
    for (const char* col : {"open", "high", "low", "close", "contract_close", "contract_volume", "contract", "source"})
      ASSERT_EQ(bars[col].size(), n) << col;
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_FALSE(bars["contract"][i].get<std::string>().empty()) << i;
      ASSERT_TRUE(bars["close"][i].is_number()) << i;
    }
    const double last = bars["close"][n - 1].get<double>(), own = bars["contract_close"][n - 1].get<double>();
    EXPECT_NEAR(last, own, 1e-9 * std::max(1.0, std::abs(own)));
    if (m.yf_root.empty() || m.chart_format == "dxy_index_proxy") continue;
    EXPECT_FALSE(a["contract_start"].is_null());
    EXPECT_EQ(bars["source"][n - 1], "contract");

    std::map<std::string, std::map<std::string, double>> closes;
    auto sim_close = [&](const std::string& contract, const std::string& day) -> std::optional<double> {
      auto it = closes.find(contract);
      if (it == closes.end())
        it = closes.emplace(contract, continuous_sim_closes(sim, contract + "." + std::string(m.yf_exchange))).first;
      auto d = it->second.find(day);
      if (d == it->second.end()) return std::nullopt;
      return d->second;
    };
    for (const auto& r : a["rolls"]) {
      // Contract-to-contract rolls; joins with the =F history have a leg of their own.
      if (r["basis"] != "exact" || (r["rule"] != "calendar" && r["rule"] != "volume")) continue;
      const std::string day = r["date"];
      const auto from = sim_close(r["from"], day), to = sim_close(r["to"], day);
      ASSERT_TRUE(from && to) << r.dump();
      const double fc = r["from_close"].get<double>(), tc = r["to_close"].get<double>();
      EXPECT_NEAR(fc, *from, 1e-4 * std::max(1.0, std::abs(*from))) << r.dump();
      EXPECT_NEAR(tc, *to, 1e-4 * std::max(1.0, std::abs(*to))) << r.dump();
      EXPECT_NEAR(r["gap_points"].get<double>(), *to - *from, 2e-4 * std::max(1.0, std::abs(*from))) << r.dump();
      ++exact_checked;
    }
  }
  EXPECT_GT(exact_checked, 39);

  for (const char* key : {"wti_crude", "gold"})
    for (const char* rule : {"calendar", "volume"})
      for (const char* adjust : {"ratio", "difference", "none"})
        for (const char* depth : {"1", "2"}) {
          const std::string target =
              std::string("/api/continuous?market=") + key + "&rule=" + rule + "&adjust=" + adjust + "&depth=" + depth;
          const json a = continuous_get(port, target);
          EXPECT_EQ(a.value("rule", ""), rule) << target;
          EXPECT_FALSE(a["bars"]["date"].empty()) << target;
        }
  for (const char* bad : {"/api/continuous", "/api/continuous?market=nope", "/api/continuous?market=gold&rule=oi",
                          "/api/continuous?market=gold&adjust=log", "/api/continuous?market=gold&depth=3",
                          "/api/continuous?market=gold%27%3B--&depth=1"})
    EXPECT_TRUE(continuous_get(port, bad, 400).contains("error")) << bad;
}

}  // namespace orvanta::testing
