// /api/live-quote of the real launcher against orvanta-sim: what each request costs upstream,
// the cooldown after a 429 burst, and the stand-down of preload requests during a refresh.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "live_launcher.hpp"

namespace orvanta::testing {
namespace {

using nlohmann::json;

constexpr const char* QUOTE_PATH = "/v7/finance/quote";

json body_of(const Reply& r) { return json::parse(r.body, nullptr, false); }

// Yahoo data requests only: the session's cookie page and crumb are not counted.
long long data_requests(const json& stats) {
  long long n = 0;
  for (const auto& [path, count] : stats["paths"].items())
    if (path == QUOTE_PATH || path.rfind("/v8/finance/chart/", 0) == 0) n += count.get<long long>();
  return n;
}

TEST(LiveQuotesAgainstSimulator, ContinuousAndContractCostOneBatchAndOneChart) {
  LiveLauncher app;
  ASSERT_TRUE(app.wait_refresh_running(false));
  app.sim_reset();

  auto r = app.live("symbols=GC%3DF,GCZ26.CMX");
  ASSERT_EQ(r.status, 200) << r.raw;
  const json quotes = body_of(r)["quotes"];
  ASSERT_EQ(quotes.size(), 2u) << r.body;
  for (const char* symbol : {"GC=F", "GCZ26.CMX"}) {
    EXPECT_TRUE(quotes[symbol]["price"].is_number()) << symbol << " " << r.body;
    EXPECT_EQ(quotes[symbol]["day"], "2026-09-14") << symbol;
  }
  EXPECT_TRUE(quotes["GC=F"]["state"].is_null());    // chart path
  EXPECT_TRUE(quotes["GCZ26.CMX"]["state"].is_string());  // batch quote

  const json stats = app.sim_stats();
  EXPECT_EQ(stats["paths"].value(QUOTE_PATH, 0), 1) << stats.dump();
  EXPECT_EQ(stats["quotes"], json({{"GCZ26.CMX", 1}})) << stats.dump();
  EXPECT_EQ(stats["charts"], json({{"GC=F", {{"5d", 1}}}})) << stats.dump();

  // Within the time to live the same poll, from any number of pages, costs nothing upstream.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(app.live("symbols=GCZ26.CMX,GC%3DF").status, 200);
  EXPECT_EQ(data_requests(app.sim_stats()), 2);
}

TEST(LiveQuotesAgainstSimulator, RateLimitBurstAnswers429WithTheLastKnownQuotes) {
  LiveLauncher app;
  ASSERT_TRUE(app.wait_refresh_running(false));
  const std::string query = "symbols=GC%3DF,GCZ26.CMX";
  auto first = app.live(query);
  ASSERT_EQ(first.status, 200) << first.raw;
  const json known = body_of(first)["quotes"];
  ASSERT_TRUE(known["GCZ26.CMX"]["price"].is_number()) << first.body;

  let_quotes_go_stale();
  app.sim_fault("429=3&scope=yahoo");
  // The request whose fetch meets the 429 trips the cooldown and still answers 200.
  auto tripping = app.live(query);
  EXPECT_EQ(tripping.status, 200) << tripping.raw;
  EXPECT_EQ(body_of(tripping)["quotes"], known);
  EXPECT_GE(app.sim_stats()["status"].value("429", 0), 1);

  const long long upstream = app.sim_stats()["total"].get<long long>();
  for (const std::string& q : {query, std::string("symbol=GCZ26.CMX"), query + "&priority=preload"}) {
    auto r = app.live(q);
    ASSERT_EQ(r.status, 429) << q << "\n" << r.raw;
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    const json body = body_of(r);
    ASSERT_TRUE(body["retry_after"].is_number_integer()) << r.body;
    EXPECT_GE(body["retry_after"].get<int>(), 1);
    EXPECT_LE(body["retry_after"].get<int>(), 90);
    if (body.contains("quotes")) {
      EXPECT_EQ(body["quotes"], known) << q;
    } else {
      EXPECT_EQ(body["symbol"], "GCZ26.CMX");
      EXPECT_EQ(body["price"], known["GCZ26.CMX"]["price"]);
      EXPECT_EQ(body["day"], known["GCZ26.CMX"]["day"]);
    }
  }
  EXPECT_EQ(app.sim_stats()["total"].get<long long>(), upstream) << "nothing goes upstream in the cooldown";
}

TEST(LiveQuotesAgainstSimulator, PreloadDuringARefreshSendsNothingUpstream) {
  LiveLauncher app(/*hold_refresh=*/true);
  ASSERT_TRUE(app.wait_refresh_running(true)) << app.launcher().stdout_text();

  // Interactive requests still go out while the refresh runs.
  auto first = app.live("symbols=GC%3DF,GCZ26.CMX");
  ASSERT_EQ(first.status, 200) << first.raw;
  const json known = body_of(first)["quotes"];
  ASSERT_TRUE(known["GC=F"]["price"].is_number()) << first.body;
  ASSERT_TRUE(known["GCZ26.CMX"]["price"].is_number()) << first.body;

  let_quotes_go_stale();
  app.sim_reset();
  auto preload = app.live("symbols=GC%3DF,GCZ26.CMX,GCG27.CMX&priority=preload");
  ASSERT_EQ(preload.status, 200) << preload.raw;
  const json quotes = body_of(preload)["quotes"];
  EXPECT_EQ(quotes["GC=F"], known["GC=F"]);
  EXPECT_EQ(quotes["GCZ26.CMX"], known["GCZ26.CMX"]);
  EXPECT_EQ(quotes["GCG27.CMX"], json({{"day", nullptr}, {"price", nullptr}, {"open", nullptr},
                                       {"high", nullptr}, {"low", nullptr}, {"state", nullptr}}));
  EXPECT_EQ(app.sim_stats()["total"], 0) << app.sim_stats().dump();

  // Once the refresh is over the same preload goes out.
  app.release_refresh();
  ASSERT_TRUE(app.wait_refresh_running(false));
  let_quotes_go_stale();
  auto after = app.live("symbols=GC%3DF,GCZ26.CMX,GCG27.CMX&priority=preload");
  ASSERT_EQ(after.status, 200) << after.raw;
  EXPECT_TRUE(body_of(after)["quotes"]["GCG27.CMX"]["price"].is_number()) << after.body;
  EXPECT_GE(data_requests(app.sim_stats()), 2);
}

}  // namespace
}  // namespace orvanta::testing
