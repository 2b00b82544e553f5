/*
 * Builds small market payloads by hand and checks what the screener makes of them: signals, score,
 * summary rows and the written file. The first tests take the parts one at a time, namely the
 * score from three signal words, the hedge signal and its position from COT rows, and the
 * structure from a calendar spread or the contract board. The summary tests then send whole
 * payloads through build_screener_summary, where these parts meet and one row per market comes
 * out. Dates are fixed, and several cases sit just inside and just outside a limit, so a limit
 * that moves by one day fails here.
 */
#include "screener/screener.hpp"

#include <gtest/gtest.h>

#include "core/atomic_file.hpp"
#include "screener/synthetic.hpp"
#include "support/temp_dir.hpp"

namespace orvanta::screener {
namespace {

using core::json;
using testing::day;

// comm_net is null in every row, so a null net has nothing to fall back on and the row counts as
// having no value.
json cot_rows(const std::vector<std::pair<std::string, json>>& nets) {
  json rows = json::array();
  for (const auto& [date, net] : nets) {
    rows.push_back({{"date", date}, {"cot_net", net}, {"comm_net", nullptr}, {"cot_label", "Producer/Merchant Net"}});
  }
  return rows;
}

TEST(ScreenerScore, SignedSumOfTheThreeSignals) {
  // Bullish and premium add 1, bearish and discount take 1 away, and anything else adds 0: the
  // third case is -1 + 0 - 1 = -2. Matching is exact, so "Bullish" with a capital, a number, a
  // null or a missing key counts as 0 and raises no error.
  const std::vector<std::pair<json, int>> cases{
      {{{"seasonal", "bullish"}, {"cot_hedge", "bullish"}, {"structure", "premium"}}, 3},
      {{{"seasonal", "bearish"}, {"cot_hedge", "bearish"}, {"structure", "discount"}}, -3},
      {{{"seasonal", "bearish"}, {"cot_hedge", "neutral"}, {"structure", "discount"}}, -2},
      {{{"seasonal", "bullish"}, {"cot_hedge", "bearish"}, {"structure", "premium"}}, 1},
      {{{"seasonal", nullptr}, {"cot_hedge", nullptr}, {"structure", nullptr}}, 0},
      {{{"seasonal", "Bullish"}, {"cot_hedge", 1}, {"other", "premium"}}, 0},
      {json::object(), 0},
  };
  for (const auto& [row, expected] : cases) EXPECT_EQ(screener_score(row), expected) << row.dump();
}

// The last row's date anchors a window reaching 182 days back, and the position is (last - low) /
// (high - low) over the nets inside it. From 2026-06-30 the window starts on 2025-12-30: a net of
// 100 on that day gives 10 / 100 = 0.1, while one day earlier it drops out and 10 becomes the
// high, giving 1.0.
TEST(ScreenerCotHedge, WindowSignalAndPosition) {
  struct Case {
    const char* name;
    json rows;
    std::optional<std::string> signal;
    // Empty although a signal exists when the window holds a single net: with no low and high to
    // compare, the signal is neutral. An anchor date that can't be read leaves both empty.
    std::optional<double> position;
  };
  const std::vector<Case> cases{
      {"no rows", json::array(), std::nullopt, std::nullopt},
      {"one row", cot_rows({{"2026-03-03", 5}}), "neutral", std::nullopt},
      {"midpoint is bullish", cot_rows({{"2026-02-17", 10}, {"2026-02-24", 30}, {"2026-03-03", 20}}), "bullish", 0.5},
      {"below midpoint", cot_rows({{"2026-02-17", 10}, {"2026-02-24", 30}, {"2026-03-03", 19}}), "bearish", 0.45},
      {"182 days back is inside",
       cot_rows({{"2025-12-30", 100}, {"2026-06-20", 0}, {"2026-06-30", 10}}), "bearish", 0.1},
      {"183 days back is outside",
       cot_rows({{"2025-12-29", 100}, {"2026-06-20", 0}, {"2026-06-30", 10}}), "bullish", 1.0},
      {"null nets are skipped", cot_rows({{"2026-02-24", 30}, {"2026-03-03", nullptr}}), "neutral", std::nullopt},
      {"unparsable anchor", cot_rows({{"2026-02-24", 30}, {"03/03/2026", 10}}), std::nullopt, std::nullopt},
      {"unparsable rows are skipped", cot_rows({{"2026-02-24", 30}, {"bad", 90}, {"2026-03-03T00:00:00", 40}}),
       "bullish", 1.0},
      {"position rounds to 4 decimals", cot_rows({{"2026-02-17", 0}, {"2026-02-24", 3}, {"2026-03-03", 1}}),
       "bearish", 0.3333},
  };
  // Signal and position are read from the same rows, so the two functions must agree on the window
  // and on which rows count. Positions are compared exactly, which works because they are rounded
  // to 4 decimals.
  for (const auto& c : cases) {
    const core::Rows rows = core::Rows::from_json(c.rows);
    EXPECT_EQ(detail::screener_cot_hedge_signal(rows), c.signal) << c.name;
    EXPECT_EQ(detail::screener_cot_hedge_position(rows), c.position) << c.name;
  }
}

// cot_net wins whenever it holds a number, even a negative one; comm_net steps in when it is null
// or missing.
TEST(ScreenerCotHedge, NetFallsBackToCommercialNet) {
  const core::Rows nets = core::Rows::from_json(json::parse(R"([{"cot_net": null, "comm_net": 500},
      {"comm_net": 500}, {"cot_net": -20, "comm_net": 500}, {"cot_net": null, "comm_net": null}, 7])"));
  EXPECT_EQ(detail::cot_net(nets, 0), 500.0);
  EXPECT_EQ(detail::cot_net(nets, 1), 500.0);
  EXPECT_EQ(detail::cot_net(nets, 2), -20.0);
  EXPECT_EQ(detail::cot_net(nets, 3), std::nullopt);
  EXPECT_EQ(detail::cot_net(nets, 4), std::nullopt);  // a row that is no object
  // The second net comes from comm_net, so the nets are 100 and 500 and the last is the high. Were
  // that row skipped, a single net would remain and the signal would be neutral.
  const json rows = json::parse(R"([{"date": "2026-02-24", "cot_net": 100, "comm_net": 0},
                                    {"date": "2026-03-03", "cot_net": null, "comm_net": 500}])");
  EXPECT_EQ(detail::screener_cot_hedge_signal(core::Rows::from_json(rows)), "bullish");
}

// The board and the spread disagree on purpose: 70.1 over 69.8 says premium, the latest non-null
// spread of -0.4 says discount, so the result shows which source was used. That spread is from 2
// March, 7 days before 9 March and 8 before 10 March. There is no lower limit on its age: a spread
// dated after the price date still counts as fresh.
TEST(ScreenerStructure, FreshSpreadElseTheBoard) {
  const json board = json::parse(R"([{"last": 70.1}, {"last": null}, {"last": 69.8}])");
  const json spread = json::parse(R"([{"date": "2026-02-27", "spread": 1.0}, {"date": "2026-03-02", "spread": -0.4},
                                      {"date": "2026-03-03", "spread": null}])");
  struct Case {
    const char* name;
    json contracts, spreads;
    std::optional<std::string> price_date;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases{
      {"spread 7 days old is fresh", board, spread, "2026-03-09", "discount"},
      {"spread 8 days old is stale", board, spread, "2026-03-10", "premium"},
      {"spread after the price date", board, spread, "2026-02-20", "discount"},
      {"no price date", board, spread, std::nullopt, "premium"},
      {"zero spread is a discount", board, json::parse(R"([{"date": "2026-03-09", "spread": 0}])"), "2026-03-09",
       "discount"},
      {"unquoted rows are skipped", board, json::array(), "2026-03-09", "premium"},
      {"single quoted row", json::parse(R"([{"last": 70.1}, {"last": null}])"), nullptr, "2026-03-09", std::nullopt},
      {"deferred over front", json::parse(R"([{"last": 69.0}, {"last": 69.8}])"), nullptr, std::nullopt, "discount"},
      {"no contracts", json::array(), nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::screener_structure_signal(core::Rows::from_json(c.contracts), core::Rows::from_json(c.spreads),
                                                c.price_date),
              c.expected)
        << c.name;
  }
}

json market_payload(const std::string& name, const json& seasonal_history, const std::string& price_date) {
  json p = json::object();
  p["display_name"] = name;
  p["category"] = "Energy";
  p["contracts"] = json::parse(R"([{"last": 70.1, "change_pct": 1.25}, {"last": null}, {"last": 69.8}])");
  p["continuous_contract"] = {{"history", json::array({{{"date", price_date}, {"close", 70.0}}})},
                              {"seasonal_history", seasonal_history}};
  p["daily_oi_series"] = json::array();
  // The price date passed in decides whether this spread is used: a last price on 9 March takes
  // its discount, one on 10 March falls back to the board's premium.
  p["calendar_spread_series"] = json::parse(R"([{"date": "2026-03-02", "spread": -0.4}])");
  p["cot_series"] = cot_rows({{"2026-02-17", 10}, {"2026-02-24", 30}, {"2026-03-03", 20}});
  return p;
}

TEST(ScreenerSummary, RowsInMarketOrderWithEverySignal) {
  const json strong = testing::weekday_history("2006-01-02", "2025-12-31", testing::strong_season);
  const json six_years = testing::weekday_history("2020-01-02", "2025-12-31", testing::strong_season);
  json by_cat = json::object();
  // wti_crude is inserted before brent_crude and must come out first, so sorting the markets by
  // key would fail the test.
  by_cat["Energy"]["wti_crude"] = market_payload("WTI Crude Oil", strong, "2026-03-09");
  by_cat["Energy"]["brent_crude"] = market_payload("Brent Crude Oil", strong, "2026-03-10");
  by_cat["Energy"]["natural_gas"] = market_payload("Natural Gas", six_years, "2026-03-10");
  // A payload with nothing but a name: the category has to come from the outer key, and the
  // missing series must give nulls.
  by_cat["Livestock/Dairy"]["lean_hogs"] = {{"display_name", "Lean Hogs"}};

  const json rows = build_screener_summary(by_cat, day("2026-03-20"));
  ASSERT_EQ(rows.size(), 4u);

  // Collects the keys in stored order, so the order of the columns is pinned along with their
  // names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : rows[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "display_name", "category", "slug", "last", "change_pct",
                                            "seasonal", "cot_hedge", "cot_hedge_prev", "cot_label", "cot_hedge_pos",
                                            "structure", "seasonal_event", "score"}));

  const json& wti = rows[0];
  EXPECT_EQ(wti["key"], "wti_crude");
  EXPECT_EQ(wti["category"], "Energy");
  EXPECT_EQ(wti["slug"], "energy");
  EXPECT_EQ(wti["last"], 70.1);
  EXPECT_EQ(wti["change_pct"], 1.25);
  EXPECT_EQ(wti["seasonal"], "bullish");
  EXPECT_EQ(wti["cot_hedge"], "bullish");
  EXPECT_EQ(wti["cot_hedge_prev"], "bullish");  // 10, 30: the last is the high
  EXPECT_EQ(wti["cot_label"], "Producer/Merchant Net");
  EXPECT_EQ(wti["cot_hedge_pos"], 0.5);
  EXPECT_EQ(wti["structure"], "discount");  // the fresh spread beats the board
  // 20 March lies inside the rising season, so the next change is the end of that season, still
  // reported with its bullish direction.
  EXPECT_EQ(wti["seasonal_event"]["type"], "offset");
  EXPECT_EQ(wti["seasonal_event"]["direction"], "bullish");
  // Bullish season +1, bullish hedge +1, discount -1. Brent differs only in its price date, which
  // turns the discount into a premium and the score into 3.
  EXPECT_EQ(wti["score"], 1);

  EXPECT_EQ(rows[1]["key"], "brent_crude");
  EXPECT_EQ(rows[1]["structure"], "premium");  // stale spread: the board decides
  EXPECT_EQ(rows[1]["score"], 3);

  EXPECT_EQ(rows[2]["seasonal"], "neutral");  // two distinct curves only
  EXPECT_TRUE(rows[2]["seasonal_event"].is_null());
  // Neutral season 0, bullish hedge +1, premium +1.
  EXPECT_EQ(rows[2]["score"], 2);

  const json& hogs = rows[3];
  EXPECT_EQ(hogs["category"], "Livestock/Dairy");
  EXPECT_EQ(hogs["slug"], "livestock_dairy");
  for (const char* k : {"last", "change_pct", "seasonal", "cot_hedge", "cot_hedge_prev", "cot_label", "cot_hedge_pos",
                        "structure", "seasonal_event"}) {
    EXPECT_TRUE(hogs[k].is_null()) << k;
  }
  EXPECT_EQ(hogs["score"], 0);
}

// The previous hedge is worked out without the last row, so with one row nothing is left and it is
// null, while the current hedge is neutral. The label needs no second row.
TEST(ScreenerSummary, SingleCotRowAndNeutralHedgeHaveNoPosition) {
  json by_cat;
  by_cat["Metals"]["gold"] = {{"display_name", "Gold"}, {"cot_series", cot_rows({{"2026-03-03", 5}})}};
  const json rows = build_screener_summary(by_cat, day("2026-03-20"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["cot_hedge"], "neutral");
  EXPECT_TRUE(rows[0]["cot_hedge_pos"].is_null());
  EXPECT_TRUE(rows[0]["cot_hedge_prev"].is_null());
  EXPECT_EQ(rows[0]["cot_label"], "Producer/Merchant Net");
  // An input that is no object gives an empty list instead of an error.
  EXPECT_EQ(build_screener_summary(json::array()), json::array());
}

TEST(ScreenerFile, OneLineJsonReadBackWhole) {
  orvanta::testing::TempDir dir;
  json rows = json::array({{{"key", "gold"}, {"display_name", "Gold – spot"}, {"score", -2}}});
  write_screener_file(dir / "screener.json", rows);
  std::string text;
  ASSERT_TRUE(core::read_file(dir / "screener.json", text));
  // Comparing the raw text pins what a parsed comparison would miss: a space after each colon and
  // comma, keys in insertion order, the dash written as itself and not as an escape, and no
  // newline at the end.
  EXPECT_EQ(text, R"([{"key": "gold", "display_name": "Gold – spot", "score": -2}])");
}

}  // namespace
}  // namespace orvanta::screener
