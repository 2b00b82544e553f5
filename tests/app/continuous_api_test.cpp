// GET /api/continuous over a small real archive file: parameter validation, the empty answer
// without an archive, and a gold series whose roll and bars are the stored contracts' own.
#include <gtest/gtest.h>

#include <set>

#include "app/continuous_api.hpp"
#include "app/dashboard_handler.hpp"
#include "core/dates.hpp"
#include "generator/archive.hpp"
#include "generator/contract_bars.hpp"
#include "market/calendar.hpp"
#include "support/temp_dir.hpp"

namespace orvanta::app {
namespace {

using core::json;
using generator::ContractBar;
using generator::ContractBars;
namespace archive = generator::archive;

std::int32_t day(const char* iso) { return static_cast<std::int32_t>(core::parse_iso_date(iso)->time_since_epoch().count()); }

// Business-day sessions from `first` to `last` at closes base, base + step, ...
ContractBars contract(const char* symbol, const char* delivery, const char* expiry, const char* first, const char* last,
                      double base, double step, long long volume) {
  ContractBars c{symbol, delivery, std::string(expiry), {}};
  double close = base;
  for (std::int32_t d = day(first); d <= day(last); ++d) {
    if (!market::is_business_day(core::Days{date::days{d}})) continue;
    c.bars.push_back(ContractBar{d, close, close + 2, close - 2, close, volume});
    close += step;
  }
  return c;
}

class ContinuousApiTest : public ::testing::Test {
 protected:
  std::filesystem::path db() const { return root.path() / "ff_data" / "orvanta.db"; }
  ContinuousAnswer get(std::string_view query) const { return continuous_answer(QueryParams(query), db()); }
  void write_gold() {
    std::filesystem::create_directories(root.path() / "ff_data");
    archive::connect(db(), [&](archive::Connection& c) {
      generator::write_contract_bars(c, "gold",
                                     {contract("GCG26", "2026-02", "2026-02-25", "2026-01-05", "2026-02-25", 2000, 1, 900),
                                      contract("GCJ26", "2026-04", "2026-04-28", "2026-01-05", "2026-03-06", 2010, 1.5, 300),
                                      contract("GCM26", "2026-06", "2026-06-26", "2026-01-05", "2026-03-06", 2020, 2, 50)});
      json bars = json::array();
      for (std::int32_t d = day("2025-06-02"); d <= day("2026-03-06"); ++d) {
        const core::Days dd{date::days{d}};
        if (!market::is_business_day(dd)) continue;
        bars.push_back({{"date", core::iso(dd)}, {"open", 1900}, {"high", 1910}, {"low", 1890}, {"close", 1901}, {"volume", 1}});
      }
      archive::write_ohlcv(c, "gold", bars);
    });
  }
  testing::TempDir root;
};

TEST_F(ContinuousApiTest, RejectsBadParameters) {
  write_gold();
  for (const char* q : {"", "market=", "market=nope", "market=gold%27%20OR%201%3D1", "market=gold&rule=oi",
                        "market=gold&rule=Calendar", "market=gold&adjust=log", "market=gold&depth=3",
                        "market=gold&depth=01", "market=gold&depth=1.0"}) {
    const auto a = get(q);
    EXPECT_EQ(a.status, 400) << q;
    EXPECT_TRUE(a.body.contains("error")) << q;
  }
}

TEST_F(ContinuousApiTest, NoArchiveAnswersEmpty) {
  const auto a = get("market=gold");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(a.body["bars"]["date"].empty());
  EXPECT_TRUE(a.body["rolls"].empty());
  EXPECT_NE(a.body["rules"]["open_interest"].get<std::string>().find("no open-interest rule"), std::string::npos);
}

TEST_F(ContinuousApiTest, GoldRollsTwoSessionsBeforeFirstNoticeOnTheStoredCloses) {
  write_gold();
  const auto a = get("market=gold&rule=calendar&adjust=ratio&depth=1");
  ASSERT_EQ(a.status, 200) << a.body;
  const json& b = a.body["bars"];
  EXPECT_EQ(a.body["counts_from"], "first notice");
  EXPECT_EQ(a.body["contract_start"], "2026-01-05");
  // The =F history before the contract bars, joined on the first contract session.
  EXPECT_EQ(b["date"][0], "2025-06-02");
  EXPECT_EQ(b["source"][0], "=F");
  const json& rolls = a.body["rolls"];
  ASSERT_GE(rolls.size(), 2u) << rolls;
  const json& join = rolls[rolls.size() - 2];
  EXPECT_EQ(join["rule"], "archive start");
  EXPECT_EQ(join["to"], "GCG26");
  EXPECT_EQ(join["date"], "2026-01-05");
  // First notice of February gold: the last business day of January, 2026-01-30; two sessions
  // before it is 2026-01-28, on whose close the series leaves GCG26.
  const json& roll = rolls.back();
  EXPECT_EQ(roll["date"], "2026-01-28");
  EXPECT_EQ(roll["from"], "GCG26");
  EXPECT_EQ(roll["to"], "GCJ26");
  EXPECT_EQ(roll["basis"], "exact");
  EXPECT_EQ(roll["rule"], "calendar");
  const int sessions_to_roll = 17;  // 2026-01-05 .. 2026-01-28, 2026-01-19 a holiday
  EXPECT_DOUBLE_EQ(roll["from_close"].get<double>(), 2000 + sessions_to_roll - 1);
  EXPECT_DOUBLE_EQ(roll["to_close"].get<double>(), 2010 + 1.5 * (sessions_to_roll - 1));
  const std::size_t n = b["date"].size();
  EXPECT_EQ(b["date"][n - 1], "2026-03-06");
  EXPECT_EQ(b["contract"][n - 1], "GCJ26");
  EXPECT_EQ(b["close"][n - 1], b["contract_close"][n - 1]);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string d = b["date"][i];
    EXPECT_EQ(b["contract"][i], d < "2026-01-05" ? b["contract"][i] : d <= "2026-01-28" ? json("GCG26") : json("GCJ26")) << d;
  }

  // Depth 2 holds the month after: GCJ26 first, then GCM26.
  const auto second = get("market=gold&depth=2");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.body["bars"]["contract"][0], "GCJ26");
  EXPECT_EQ(second.body["bars"]["date"][0], "2026-01-05");
  EXPECT_EQ(second.body["rolls"].back()["to"], "GCM26");
}

TEST_F(ContinuousApiTest, BeforeTheArchiveRollsSitWhereTheRollMarkingFindsTheJumps) {
  // Two years of WTI's =F only, jumping 2 % overnight on the second session after every expiry
  // and 0.1 % otherwise: every roll is estimated on the session before a jump, with the band of
  // the ordinary overnight gap.
  std::filesystem::create_directories(root.path() / "ff_data");
  std::set<core::Days> jumps;
  for (int y = 2023; y <= 2025; ++y)
    for (int m = 1; m <= (y == 2025 ? 1 : 12); ++m) {  // every expiry inside the two years
      const auto expiry = *market::compute_expiry(market::expiry_rule_for("wti_crude"), y, m);
      jumps.insert(market::add_business_days(expiry, 2));
    }
  archive::connect(db(), [&](archive::Connection& c) {
    json bars = json::array();
    double close = 70;
    for (std::int32_t d = day("2023-01-03"); d <= day("2024-12-31"); ++d) {
      const core::Days dd{date::days{d}};
      if (!market::is_business_day(dd)) continue;
      const double open = close * (jumps.count(dd) ? 1.02 : 1.001);
      close = open;
      bars.push_back({{"date", core::iso(dd)}, {"open", open}, {"high", open}, {"low", open}, {"close", close}, {"volume", 1}});
    }
    archive::write_ohlcv(c, "wti_crude", bars);
  });
  const auto a = get("market=wti_crude");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.body["contract_start"].is_null());
  const json& rolls = a.body["rolls"];
  ASSERT_GE(rolls.size(), 20u);
  for (const auto& r : rolls) {
    SCOPED_TRACE(r.dump());
    EXPECT_EQ(r["rule"], "=F roll");
    EXPECT_EQ(r["basis"], "estimated");
    const auto roll_day = *core::parse_iso_date(r["date"].get<std::string>());
    EXPECT_TRUE(jumps.count(market::add_business_days(roll_day, 1)));
    EXPECT_NEAR(r["gap_percent"].get<double>(), 2.0, 1e-3);
    EXPECT_NEAR(r["band_percent"].get<double>(), 0.1, 1e-3);
  }
  // Each bar holds the contract =F held: the one after the last expiry before it.
  const json& b = a.body["bars"];
  for (std::size_t i = 0; i < b["date"].size(); ++i) EXPECT_EQ(b["source"][i], "=F");
  EXPECT_EQ(b["contract"][0], "CLG23");
}

}  // namespace
}  // namespace orvanta::app
