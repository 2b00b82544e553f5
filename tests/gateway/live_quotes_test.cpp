/*
 * Checks live quotes in three layers: turning a chart table into a row, choosing between the batch
 * quote and the chart path, and building JSON payloads over a cache. The routing tests run a real
 * gateway on fake time through Harness, which scripts both paths and records the symbols each one
 * was asked for, so assertions can compare calls as well as rows. Overrides on a Harness go in
 * before its first fetch, which builds the gateway. One test replaces the scripts with real
 * requests to a loopback server.
 */
#include "gateway/live_quotes.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "loopback_server.hpp"
#include "support/temp_dir.hpp"

using namespace orvanta;
using namespace orvanta::gateway;
using orvanta::testing::CannedResponse;
using orvanta::testing::LoopbackServer;
using orvanta::testing::SeenRequest;
using orvanta::testing::TempDir;

namespace {

// Reads the whole fixture in one go. A file that can't be opened yields an empty string, so a
// wrong name shows up later as a parse failure, not here.
std::string data_file(const std::string& name) {
  std::ifstream in(std::string(ORVANTA_TEST_DATA_DIR) + "/gateway/" + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An empty symbol list still gives a well-formed answer with an empty result array, which lets a
// test tell "ran but found nothing" from a failure.
core::json quote_answer(const std::vector<std::string>& symbols) {
  core::json rows = core::json::array();
  // Rows differ only in their symbol. The stamp 1796152980 with an offset of -18000000 ms (-5 h)
  // is 14:23 local time on 2026-12-01.
  for (const auto& s : symbols)
    rows.push_back({{"symbol", s}, {"regularMarketPrice", 50.0}, {"regularMarketTime", 1796152980},
                    {"gmtOffSetMilliseconds", -18000000}, {"marketState", "REGULAR"}});
  return {{"quoteResponse", {{"result", rows}, {"error", nullptr}}}};
}

// A gateway on fake time with a scripted batch quote answer and a scripted chart path.
struct Harness {
  // Fake clock in seconds; the gateway's own sleeps advance it, so waiting costs no real time.
  double mono = 0;
  std::vector<std::string> batches;  // the symbols parameter of each batch request
  // Splits the joined symbols at commas and answers each one. For "A,B" the pieces start at 0 and
  // 2, then p becomes 4, past the size of 3, and the loop ends. An empty string would give one
  // empty symbol.
  std::function<core::json(const std::string&)> batch = [](const std::string& joined) {
    std::vector<std::string> syms;
    for (std::size_t p = 0; p <= joined.size();) {
      auto e = joined.find(',', p);
      if (e == std::string::npos) e = joined.size();
      syms.push_back(joined.substr(p, e - p));
      p = e + 1;
    }
    return quote_answer(syms);
  };
  // Symbols in the order they were charted. They are noted before chart runs, so a symbol whose
  // chart throws is listed too.
  std::vector<std::string> charts;
  // The row carries a state on purpose: a test expects it to be gone from the result.
  std::function<std::optional<QuoteRow>(const std::string&)> chart = [](const std::string&) {
    return QuoteRow{"2026-12-01", 10.0, 9.0, 11.0, 8.0, "SHOULD BE DROPPED"};
  };
  // Copied into the options when the gateway is built, so it has no effect if set after the first
  // fetch.
  std::optional<std::filesystem::path> lock_path;
  std::shared_ptr<YahooGateway> gw;

  // Builds the gateway on first use and keeps it for later calls. Its callbacks capture this, so
  // the Harness must stay where it is once the gateway exists; in return, batch and chart can be
  // swapped at any time.
  YahooGateway& gateway() {
    if (!gw) {
      GatewayOptions o;
      o.clock = [this] { return mono; };
      o.sleep = [this](double s) { mono += s; };
      o.lock_path = lock_path;
      // Stands in for the HTTP request. It takes the first parameter as the symbols list, whatever
      // its name, and records it before answering, so a batch that throws is still counted.
      o.json_fetcher = [this](const std::string&, const auto& params) {
        batches.push_back(params.at(0).second);
        return batch(params.at(0).second);
      };
      gw = std::make_shared<YahooGateway>(o);
    }
    return *gw;
  }

  // Runs the real routing code with only the chart call scripted; the HTTP client it is handed is
  // ignored.
  std::map<std::string, QuoteRow> fetch(const std::vector<std::string>& symbols,
                                        std::string_view priority = PRIORITY_INTERACTIVE) {
    return live_fetch_many(gateway(), symbols, priority, [this](const std::string& s, core::HttpClient*) {
      charts.push_back(s);
      return chart(s);
    });
  }
};

}  // namespace

TEST(LiveRow, LastBarOfTheChartFormingIncluded) {
  auto t = parse_chart_response({200, data_file("chart_gc_continuous.json"), {}, ""}, "GC=F");
  auto r = live_row_from_table(t);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (QuoteRow{"2026-12-01", 2816.7, 2812.0, 2820.0, 2808.5, std::nullopt}));

  struct Case { const char* name; BarRow last; std::optional<QuoteRow> expected; };
  // The price comes from the close, so a bar without one gives no row. An open outside the day's
  // range is dropped: 18.37 lies below the low of 19.30. With the high missing, 19.5 is not below
  // the low and stays.
  const Case cases[] = {
      {"no close", {0, "2026-12-01", 1.0, 2.0, 0.5, std::nullopt, 10.0}, std::nullopt},
      {"roll-day open outside the range", {0, "2026-12-01", 18.37, 19.64, 19.30, 19.5, 1.0},
       QuoteRow{"2026-12-01", 19.5, std::nullopt, 19.64, 19.3, std::nullopt}},
      {"missing high keeps the open", {0, "2026-12-01", 19.5, std::nullopt, 19.30, 19.4, 1.0},
       QuoteRow{"2026-12-01", 19.4, 19.5, std::nullopt, 19.3, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(live_row_from_table(BarTable{{c.last}}), c.expected) << c.name;
  EXPECT_EQ(live_row_from_table(BarTable{}), std::nullopt);
}

TEST(LiveFetch, SingleContractsBatchedContinuousSymbolsCharted) {
  Harness h;
  auto rows = h.fetch({"GC=F", "GCQ26.CMX"});
  EXPECT_EQ(h.batches, (std::vector<std::string>{"GCQ26.CMX"}));
  EXPECT_EQ(h.charts, (std::vector<std::string>{"GC=F"}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at("GCQ26.CMX").state, "REGULAR");
  EXPECT_EQ(rows.at("GC=F").state, std::nullopt);  // chart rows carry no state
}

// The batch succeeds with no rows, so its symbols are charted individually. The recorded order
// shows the continuous symbol going first and the two contracts following in request order.
TEST(LiveFetch, BatchThatRanButAnsweredNothingFallsBackToCharts) {
  Harness h;
  h.batch = [](const std::string&) { return quote_answer({}); };
  auto rows = h.fetch({"A.CME", "GC=F", "B.CME"});
  EXPECT_EQ(h.charts, (std::vector<std::string>{"GC=F", "A.CME", "B.CME"}));
  EXPECT_EQ(rows.size(), 3u);
}

TEST(LiveFetch, DeclinedBatchIsNotTriedOneByOne) {
  TempDir dir;
  // The temporary stream closes at the end of this statement, so the lock file is complete before
  // the gateway can look at it.
  std::ofstream(dir / "refresh.lock") << "{}";
  Harness h;
  h.lock_path = dir / "refresh.lock";
  auto rows = h.fetch({"GC=F", "GCQ26.CMX"}, PRIORITY_PRELOAD);
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(h.batches.empty());
  EXPECT_TRUE(h.charts.empty());  // the continuous symbol's call is declined as well
}

TEST(LiveFetch, RateLimitsFailTheWholeFetch) {
  {
    Harness h;
    // The batch runs ahead of the charts, so its rate limit leaves the chart list empty. The
    // message is also replaced: "HTTP 429" goes in, the batch quote wording comes out.
    h.batch = [](const std::string&) -> core::json { throw RateLimitedError("HTTP 429"); };
    try {
      h.fetch({"GC=F", "GCQ26.CMX"});
      FAIL();
    } catch (const RateLimitedError& e) {
      EXPECT_STREQ(e.what(), "Yahoo rate limit (batch quote)");
    }
    EXPECT_TRUE(h.charts.empty());
  }
  {
    Harness h;
    h.chart = [](const std::string& s) -> std::optional<QuoteRow> {
      // A plain runtime_error, recognised as a rate limit by its text alone. SI=F, next in line,
      // is not tried.
      if (s == "CL=F") throw std::runtime_error("Too Many Requests");
      return QuoteRow{"2026-12-01", 1.0, {}, {}, {}, {}};
    };
    EXPECT_THROW(h.fetch({"GC=F", "CL=F", "SI=F"}), RateLimitedError);
    EXPECT_EQ(h.charts, (std::vector<std::string>{"GC=F", "CL=F"}));
  }
}

// The two bad symbols come before GC=F, so its row proves the loop went on after both an exception
// and an empty result.
TEST(LiveFetch, OtherChartFailuresSkipTheSymbol) {
  Harness h;
  h.chart = [](const std::string& s) -> std::optional<QuoteRow> {
    if (s == "CL=F") throw YahooError("HTTP 500");
    if (s == "NG=F") return std::nullopt;  // last bar without close
    return QuoteRow{"2026-12-01", 1.0, {}, {}, {}, {}};
  };
  auto rows = h.fetch({"CL=F", "NG=F", "GC=F"});
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows.count("GC=F"));
}

TEST(LiveQuotePayloads, ShapesAndCooldown) {
  double now = 0;
  bool limited = false;
  // The fetcher reads now and limited by reference, so the test steers time and failures after the
  // cache is built. NEVER=F is left out of the answer to stand for a symbol without data.
  LiveQuoteCache cache(
      [&](const std::vector<std::string>& symbols, std::string_view) -> std::map<std::string, QuoteRow> {
        if (limited) throw RateLimitedError("Yahoo rate limit (batch quote)");
        std::map<std::string, QuoteRow> out;
        for (const auto& s : symbols)
          if (s != "NEVER=F") out[s] = QuoteRow{"2026-12-01", 2.5, std::nullopt, 3.0, 2.0, std::nullopt};
        return out;
      },
      LIVE_TTL_SECONDS, [&] { return now; });
  EXPECT_EQ(core::dump_json(live_quote_payload(cache, "NEVER=F")),
            "{\"symbol\": \"NEVER=F\", \"price\": null, \"day\": null, \"open\": null, "
            "\"high\": null, \"low\": null, \"state\": null}");
  // A symbol asked for twice appears once, as the quotes are keyed by symbol.
  EXPECT_EQ(core::dump_json(live_quotes_payload(cache, {"GC=F", "GC=F"})),
            "{\"quotes\": {\"GC=F\": {\"day\": \"2026-12-01\", \"price\": 2.5, \"open\": null, "
            "\"high\": 3.0, \"low\": 2.0, \"state\": null}}}");
  EXPECT_EQ(live_quotes_payload(cache, {}), (core::json{{"quotes", core::json::object()}}));
  EXPECT_EQ(live_cooldown_retry_after(cache), 0);
  // The later cooldown of 90 shows that a fetch was tried and failed here; the price of 2.5 is the
  // row kept from before.
  now += 10;
  limited = true;
  EXPECT_EQ(live_quotes_payload(cache, {"GC=F"})["quotes"]["GC=F"]["price"], 2.5);
  EXPECT_EQ(live_cooldown_retry_after(cache), 90);
  // At 99.5 s half a second of the cooldown is left and is rounded up to 1, so a caller is not
  // told to retry early. At 100 s it is over.
  now += 89.5;
  EXPECT_EQ(live_cooldown_retry_after(cache), 1);
  now += 0.5;
  EXPECT_EQ(live_cooldown_retry_after(cache), 0);
}

// The real chart and batch quote requests over loopback: one batch for the single contract, one
// chart request for the continuous symbol, through the launcher's kind of session.
TEST(LiveFetch, OverLoopbackOneBatchAndOneChartRequest) {
  LoopbackServer server([](const SeenRequest& r) -> CannedResponse {
    // The 404 still sets a cookie, which the session has to keep despite the status.
    if (r.target == "/") return {404, "", {{"Set-Cookie", "A3=d=x; Path=/"}}};
    if (r.target == "/v1/test/getcrumb") return {200, "Abc.Def1234", {}};
    if (r.target.rfind("/v7/finance/quote?", 0) == 0) return {200, data_file("quote_batch.json"), {}};
    if (r.target.rfind("/v8/finance/chart/GC=F?range=5d&interval=1d", 0) == 0)
      return {200, data_file("chart_gc_continuous.json"), {}};
    return {404, data_file("chart_404_no_data.json"), {}};
  });
  ::setenv("ORVANTA_UPSTREAM", server.base().c_str(), 1);
  GatewayOptions o;
  o.session_factory = [] { return build_live_session(); };
  YahooGateway gw(o);
  // The override is cleared straight after the fetch, ahead of the ASSERT below, whose early
  // return would otherwise leave it set for later tests.
  auto rows = live_fetch_many(gw, {"GC=F", "GCG27.CMX"});
  ::unsetenv("ORVANTA_UPSTREAM");
  EXPECT_EQ(server.count("/v7/finance/quote"), 1);
  EXPECT_EQ(server.count("/v8/finance/chart/"), 1);
  ASSERT_TRUE(rows.count("GC=F") && rows.count("GCG27.CMX"));  // plus the answer's other rows
  EXPECT_EQ(rows.at("GC=F").price, 2816.7);
  EXPECT_EQ(rows.at("GCG27.CMX").price, 2816.7);
}

TEST(LiveQuotePayloads, ProcessWideCacheCanBeInstalled) {
  auto mine = std::make_shared<LiveQuoteCache>(
      [](const std::vector<std::string>&, std::string_view) { return std::map<std::string, QuoteRow>{}; });
  install_live_cache(mine);
  EXPECT_EQ(live_cache(), mine);
  // Called without a cache, the helpers use the installed one. Its fetcher returns no rows, yet
  // the payload still names the symbol.
  EXPECT_EQ(live_cooldown_retry_after(), 0);
  EXPECT_EQ(live_quote_payload("A.CME")["symbol"], "A.CME");
  install_live_cache(nullptr);
}
