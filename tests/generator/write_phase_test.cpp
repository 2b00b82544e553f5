// The written price history against the settled-session rules applied to the whole history,
// and a refresh over unchanged data and its own stored files reproducing every data file byte
// for byte.
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/atomic_file.hpp"
#include "generator/data_files.hpp"
#include "generator/pipeline.hpp"
#include "market/catalogue.hpp"
#include "market/settled_rules.hpp"
#include "support/temp_dir.hpp"

namespace orvanta::generator {
namespace {

using core::json;

// Monday 2026-09-14 12:00 UTC: 08:00 in New York, Friday 2026-09-11 is the latest settled session.
constexpr double kMonday = 1'789'387'200.0;

// 300 weekday bars up to Friday 2026-09-11 (volume 200000), then `tail` as given.
json history_with_tail(const std::vector<std::pair<const char*, long long>>& tail) {
  json rows = json::array();
  std::vector<core::Days> days;
  for (core::Days d = *core::parse_iso_date("2026-09-11"); days.size() < 300; d -= date::days{1})
    if (core::weekday_index(d) < 5) days.push_back(d);
  for (auto it = days.rbegin(); it != days.rend(); ++it)
    rows.push_back({{"date", core::iso(*it)}, {"open", 70.0}, {"high", 71.25}, {"low", 69.5}, {"close", 70.5},
                    {"volume", 200000}});
  for (const auto& [day, volume] : tail)
    rows.push_back({{"date", day}, {"open", 70.0}, {"high", 71.0}, {"low", 69.0}, {"close", 70.25}, {"volume", volume}});
  return rows;
}

MarketEntry market(const char* key, json history) {
  MarketEntry e;
  e.config = market_config_json(*market::find_market(key));
  e.continuous_contract = {{"format", "continuous_front_month"}, {"yf_symbol", "CL=F"}, {"source", "yfinance"},
                           {"history", std::move(history)}, {"total_volume_series", json::array()},
                           {"seasonal_history", json::array()}};
  e.contracts = core::Rows::from_json(json::array({{{"yf_symbol", "CLV26.NYM"}, {"last", 70.25}, {"available", true}}}));
  e.cot_series = core::Rows::from_json(
      json::parse(R"([{"date": "2026-09-08", "oi": 1510000, "cot_net": -900, "market": "Zürich \"X\""}])"));
  return e;
}

class WrittenFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  std::filesystem::path data() const { return dir_ / sub_ / "ff_data"; }
  // `give_up`: the data set is handed over (a copy), as a refresh hands over what it gathered.
  void write(const DataSet& ds, bool give_up = false) {
    WriteOptions opts;
    opts.clock = &clock_;
    opts.fetch_fx_rates = [] { return std::optional<json>(); };
    opts.progress_file = data() / "refresh_progress.json";
    opts.outage_cause = [] { return std::string("no connection to Yahoo (Couldn't connect to server)"); };
    outage_.clear();
    opts.outage_line = &outage_;
    ::testing::internal::CaptureStdout();
    if (give_up) generate_html(DataSet(ds), data(), opts);
    else generate_html(ds, data(), opts);
    ::testing::internal::GetCapturedStdout();
  }
  std::string text(const char* name) const {
    std::string out;
    EXPECT_TRUE(core::read_file(data() / name, out)) << name;
    return out;
  }
  testing::TempDir dir_;
  std::string outage_;  // the outage line of the last write
  std::string sub_ = "run";
  core::FakeClock clock_{kMonday};
};

TEST_F(WrittenFiles, HistoryEndsWhereTheSettledRulesEndTheWholeHistory) {
  const std::vector<std::vector<std::pair<const char*, long long>>> tails = {
      {},                                                  // ends on the settled session
      {{"2026-09-14", 180000}},                            // a forming Monday bar
      {{"2026-09-14", 180000}, {"2026-09-15", 170000}},    // two bars after the settled session
  };
  const json partial_friday = [] {
    json rows = history_with_tail({});
    rows.back()["volume"] = 10;  // a partial last session
    return rows;
  }();
  std::vector<json> histories;
  for (const auto& tail : tails) histories.push_back(history_with_tail(tail));
  histories.push_back(partial_friday);

  for (const json& rows : histories) {
    SCOPED_TRACE(rows.back().dump());
    // gold with a full history sets the board session; wti carries the case.
    DataSet ds = {{"wti_crude", market("wti_crude", rows)}, {"gold", market("gold", history_with_tail({}))}};
    sub_ = "case" + std::to_string(&rows - histories.data());
    write(ds);
    const auto settled = market::drop_unsettled_tail(rows.get<std::vector<json>>(), market::eastern_now(clock_));
    const auto expected = market::cap_series_to_date(settled, detail::board_settled_session(ds));
    const json written = json::parse(text("data_energy.json"))["wti_crude"]["continuous_contract"]["history"];
    EXPECT_EQ(written, json(expected));
  }
}

// A run whose board vote comes out earlier than what earlier runs stored (most markets' fresh
// answers failed, and the few left vote for an earlier session) caps this run's new rows only:
// the sessions already stored stay, whether the stored or the fresh series is written.
TEST_F(WrittenFiles, AnEarlierBoardSessionNeverTakesStoredSessionsAway) {
  write({{"wti_crude", market("wti_crude", history_with_tail({}))}, {"gold", market("gold", history_with_tail({}))}});
  const auto history_of = [&](const char* file, const char* key) {
    return json::parse(text(file))[key]["continuous_contract"]["history"];
  };
  const json wti_before = history_of("data_energy.json", "wti_crude");
  ASSERT_EQ(wti_before.back()["date"], "2026-09-11");

  // Gold's last two sessions are thin (it votes for Wednesday 09-09); wti's fresh chart failed.
  json thin = history_with_tail({});
  for (std::size_t i = thin.size() - 2; i < thin.size(); ++i) thin[i]["volume"] = 50000;
  const DataSet ds = {{"wti_crude", market("wti_crude", json::array())}, {"gold", market("gold", thin)}};
  ASSERT_EQ(core::iso(*detail::board_settled_session(ds)), "2026-09-09");
  write(ds);
  const json wti = history_of("data_energy.json", "wti_crude"), gold = history_of("data_metals.json", "gold");
  EXPECT_TRUE(wti == wti_before) << wti.size() << " rows to " << wti.back()["date"];
  EXPECT_EQ(gold.size(), wti_before.size());
  EXPECT_EQ(gold.back()["date"], "2026-09-11");
}

TEST_F(WrittenFiles, UnchangedDataIsRewrittenByteForByte) {
  const DataSet ds = {{"wti_crude", market("wti_crude", history_with_tail({{"2026-09-14", 100}}))},
                      {"gold", market("gold", history_with_tail({}))},
                      {"es_sp500", market("es_sp500", json::array())}};
  write(ds);
  write(ds);  // from the second run on, the stored files are part of what is merged
  const char* files[] = {"data_energy.json", "data_metals.json", "data_indices.json", "data_quality.json",
                         "screener.json", "config.js"};
  std::vector<std::string> first;
  for (const char* f : files) first.push_back(text(f));
  write(ds);
  for (std::size_t i = 0; i < std::size(files); ++i) EXPECT_TRUE(text(files[i]) == first[i]) << files[i];
  write(ds, true);  // released market by market as it is written: the same files
  for (std::size_t i = 0; i < std::size(files); ++i) EXPECT_TRUE(text(files[i]) == first[i]) << files[i];
  // Every category file is the one-line form of what it holds.
  EXPECT_EQ(core::dump_json(json::parse(first[0])), first[0]);
  EXPECT_NE(first[0].find(R"("market": "Zürich \"X\"")"), std::string::npos);
}

// The stored payload of a market is found even in another category's file (a market that moved
// category keeps its history), though each category file is read only when its markets are written.
TEST_F(WrittenFiles, StoredPayloadInAnotherCategoryFileIsKept) {
  write({{"gold", market("gold", history_with_tail({}))}});
  json metals = json::parse(text("data_metals.json"));
  const json stored_history = metals["gold"]["continuous_contract"]["history"];
  ASSERT_EQ(stored_history.size(), 300u);
  core::write_atomic(data() / "data_energy.json", core::dump_json(metals));
  std::filesystem::remove(data() / "data_metals.json");
  write({{"gold", market("gold", json::array())}}, true);
  EXPECT_EQ(json::parse(text("data_metals.json"))["gold"]["continuous_contract"]["history"], stored_history);
}

// A refresh that got nothing from Yahoo (no bar, no available quote for any market) says so in
// data_quality.json and in its line, naming the newest stored session; the stored history stays.
TEST_F(WrittenFiles, NoFreshYahooDataIsFlaggedWithTheStoredSession) {
  auto offline = [](const char* key) {
    MarketEntry e = market(key, json::array());
    e.contracts =
        core::Rows::from_json(json::array({{{"yf_symbol", "CLV26.NYM"}, {"last", nullptr}, {"available", false}}}));
    return e;
  };
  const DataSet outage = {{"wti_crude", offline("wti_crude")}, {"gold", offline("gold")}};
  // First run without any stored data: nothing to show, said so.
  sub_ = "first";
  write(outage);
  json flag = json::parse(text("data_quality.json"))["refresh_outage"];
  EXPECT_EQ(flag["cause"], "no connection to Yahoo (Couldn't connect to server)");
  EXPECT_TRUE(flag["stored_through"].is_null());
  EXPECT_NE(outage_.find("There is no stored data yet"), std::string::npos) << outage_;

  // A good run, then an outage: the stored history stays and its newest session is named.
  sub_ = "later";
  write({{"wti_crude", market("wti_crude", history_with_tail({}))}, {"gold", market("gold", history_with_tail({}))}});
  EXPECT_EQ(outage_, "");
  EXPECT_FALSE(json::parse(text("data_quality.json")).contains("refresh_outage"));
  write(outage);
  flag = json::parse(text("data_quality.json"))["refresh_outage"];
  EXPECT_EQ(flag["stored_through"], "2026-09-11");
  EXPECT_EQ(outage_, "✗ Data not refreshed: no fresh Yahoo data for any market — no connection to Yahoo "
                     "(Couldn't connect to server). The stored data stays (newest session 2026-09-11).");
  EXPECT_EQ(json::parse(text("data_energy.json"))["wti_crude"]["continuous_contract"]["history"].size(), 300u);
  // One available contract quote is fresh data: no flag.
  DataSet quoted = outage;
  core::Rows& board = quoted[0].second.contracts;
  board.set(0, board.key("available"), json(true));
  write(quoted);
  EXPECT_FALSE(json::parse(text("data_quality.json")).contains("refresh_outage"));
}

}  // namespace
}  // namespace orvanta::generator
