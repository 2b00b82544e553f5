#include "gateway/yahoo_api.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/http_browser.hpp"
#include "gateway/gateway.hpp"
#include "loopback_server.hpp"

using namespace orvanta;
using namespace orvanta::gateway;
using orvanta::testing::CannedResponse;
using orvanta::testing::LoopbackServer;
using orvanta::testing::SeenRequest;

namespace {

std::string data_file(const std::string& name) {
  // No check that the file opened: a missing fixture reads as an empty body and fails in the
  // parser's assertions.
  std::ifstream in(std::string(ORVANTA_TEST_DATA_DIR) + "/gateway/" + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets just status and body and leaves the transport fields at their defaults. Status 0 with an
// empty body plays the request that got no answer.
core::HttpResponse answer(long status, std::string body) {
  core::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Points every Yahoo base address at a loopback server for the test's duration.
struct UpstreamOverride {
  // The variable belongs to the whole process and is removed at the end, not put back to an
  // earlier value, so two overrides must not overlap. Declared after the server, it is gone before
  // the server stops.
  explicit UpstreamOverride(const std::string& base) { ::setenv("ORVANTA_UPSTREAM", base.c_str(), 1); }
  ~UpstreamOverride() { ::unsetenv("ORVANTA_UPSTREAM"); }
};

}  // namespace

TEST(YahooChart, ReadsARealisticAnswer) {
  auto t = parse_chart_response(answer(200, data_file("chart_gc_continuous.json")), "GC=F");
  // ASSERT, not EXPECT: the lines below index rows up to 7 and must not run on a shorter table.
  ASSERT_EQ(t.size(), 8u);
  const char* dates[] = {"2026-10-29", "2026-10-30", "2026-11-02", "2026-11-03",
                         "2026-11-04", "2026-11-27", "2026-11-30", "2026-12-01"};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(t.rows[i].date, dates[i]);
  EXPECT_EQ(t.rows[0].ts, 1793246400);  // 00:00 New York in daylight time is 04:00 UTC
  EXPECT_EQ(t.rows[2].volume, 0.0);     // zero volume beside prices
  EXPECT_EQ(t.rows[2].close, 2731.0);
  // The cells are optionals, so this tests presence, not value; a volume of 0.0, as in row 2,
  // would count as present.
  EXPECT_FALSE(t.rows[3].open || t.rows[3].high || t.rows[3].low || t.rows[3].close ||
               t.rows[3].volume);  // a null bar keeps its date, every cell missing
  EXPECT_EQ(t.rows[4].close, 2785.89013671875);  // float noise kept until rounding
  EXPECT_EQ(t.rows[5].volume, 40211.0);          // half day stamped 09:30
}

TEST(YahooChart, SessionDateIsTheExchangeZonesDate) {
  // 00:00 in Tokyo is 15:00 UTC of the day before.
  auto t = parse_chart_response(answer(200, data_file("chart_tokyo.json")), "NK.OSE");
  ASSERT_EQ(t.size(), 2u);
  // The UTC date of this first stamp would be 2026-11-23, so a parser that ignored the zone fails
  // here.
  EXPECT_EQ(t.rows[0].date, "2026-11-24");
  EXPECT_EQ(t.rows[1].date, "2026-11-25");

  // Unknown zone name: the meta gmtoffset still gives the local date.
  auto body = *core::parse_json(data_file("chart_tokyo.json"));
  // Only the zone name is spoiled; the offset in the same meta block is left as the fallback.
  body["chart"]["result"][0]["meta"]["exchangeTimezoneName"] = "Mars/Olympus";
  t = parse_chart_response(answer(200, body.dump()), "NK.OSE");
  EXPECT_EQ(t.rows[0].date, "2026-11-24");
}

// The last two stamps are both on 2026-12-01 in New York: the midnight bar and one from 14:23.
// Three bars therefore become two rows, and the close of 3.5 shows that the later bar replaced the
// one that closed at 2.0.
TEST(YahooChart, OneRowPerSessionDateTheLaterStampWins) {
  core::json body = {{"chart", {{"error", nullptr}, {"result", core::json::array({{
      {"meta", {{"exchangeTimezoneName", "America/New_York"}}},
      {"timestamp", {1796014800, 1796101200, 1796152980}},  // 11-30, 12-01 00:00, 12-01 14:23
      {"indicators", {{"quote", core::json::array({{{"open", {1.0, 2.0, 3.0}},
                                                   {"high", {1.0, 2.0, 3.0}},
                                                   {"low", {1.0, 2.0, 3.0}},
                                                   {"close", {1.0, 2.0, 3.5}}}})}}}}})}}}};
  auto t = parse_chart_response(answer(200, body.dump()), "GC=F");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t.rows[1].date, "2026-12-01");
  EXPECT_EQ(t.rows[1].close, 3.5);
  // A missing array reads as a missing value, not as zero, unlike the real zero volume in the
  // fixture above.
  EXPECT_FALSE(t.rows[1].volume);  // no volume array at all
}

TEST(YahooChart, EmptyAnswersAndFailures) {
  enum Outcome { Empty, RateLimited, Failed };
  struct Case { const char* name; long status; std::string body; Outcome outcome; };
  // The body weighs as much as the status. The same no-data body is an empty table under both 404
  // and 200, while a 404 with other content is a failure. Rate-limit text counts even under 200,
  // and a null result is empty unless an error other than no-data comes with it.
  const std::vector<Case> cases = {
      {"404 no data", 404, data_file("chart_404_no_data.json"), Empty},
      {"200 with no-data error", 200, data_file("chart_404_no_data.json"), Empty},
      {"result null", 200, R"({"chart":{"result":null,"error":null}})", Empty},
      {"no timestamps", 200, R"({"chart":{"result":[{"meta":{},"indicators":{"quote":[{}]}}],"error":null}})", Empty},
      {"429 plain text", 429, "Too Many Requests\r\n", RateLimited},
      {"429 edge text", 429, "Edge: Too Many Requests", RateLimited},
      {"200 plain-text rate limit", 200, "Edge: Too Many Requests", RateLimited},
      {"404 other", 404, "<html>gone</html>", Failed},
      {"500", 500, "oops", Failed},
      {"no answer", 0, "", Failed},
      {"malformed", 200, "{\"chart\": {\"result\": [", Failed},
      {"other chart error", 200, R"({"chart":{"result":null,"error":{"code":"Bad Request","description":"Invalid input"}}})", Failed},
  };
  // Each of the three ways out compares itself with the expected outcome, so a case that ends in
  // the wrong one fails there with its name.
  for (const auto& c : cases) {
    try {
      auto t = parse_chart_response(answer(c.status, c.body), "XX");
      EXPECT_EQ(c.outcome, Empty) << c.name;
      EXPECT_TRUE(t.empty()) << c.name;
    } catch (const RateLimitedError& e) {
      EXPECT_EQ(c.outcome, RateLimited) << c.name << ": " << e.what();
      EXPECT_TRUE(is_rate_limit_error(e));
    } catch (const YahooError& e) {
      EXPECT_EQ(c.outcome, Failed) << c.name << ": " << e.what();
      EXPECT_FALSE(is_rate_limit_error(e)) << c.name;
    }
  }
}

TEST(YahooChart, RangeWordsOrExplicitSpans) {
  // The half second is there to be dropped: period2 comes out as 1796152980.
  const double now = 1'796'152'980.5;
  struct Case { const char* period; std::string query; };
  // Some periods go out as a range word, others as explicit start and end seconds. The day counts
  // fit 365.25 days a year rounded up: ten years are 3652.5, so 3653, and twenty are exactly 7305.
  // Two weeks are 14 days.
  const Case cases[] = {
      {"5d", "range=5d"},
      {"5y", "range=5y"},
      {"max", "range=max"},
      {"ytd", "range=ytd"},
      {"10y", "period1=" + std::to_string(1796152980LL - 3653LL * 86400) + "&period2=1796152980"},
      {"20y", "period1=" + std::to_string(1796152980LL - 7305LL * 86400) + "&period2=1796152980"},
      {"10d", "period1=" + std::to_string(1796152980LL - 10LL * 86400) + "&period2=1796152980"},
      {"2wk", "period1=" + std::to_string(1796152980LL - 14LL * 86400) + "&period2=1796152980"},
  };
  for (const auto& c : cases) EXPECT_EQ(chart_query(c.period, now), c.query) << c.period;
  EXPECT_THROW(chart_query("forever", now), YahooError);
  // Five years are 1826.25 days, rounded up to 1827.
  EXPECT_EQ(period_days("5y"), 1827);
  EXPECT_EQ(period_days("max"), 10000000);
  // The length of the year to date depends on today, so there is no fixed number to return.
  EXPECT_EQ(period_days("ytd"), std::nullopt);
}

TEST(BrowserSession, LoopbackOnlyForPlainHttp) {
  struct Case { const char* url; bool loopback; };
  // The whole host has to match: 127.0.0.1.example.com merely begins like a loopback address.
  // Other 127.x addresses and the bracketed IPv6 form count, and https does too, but ftp does not.
  const Case cases[] = {{"http://127.0.0.1:8900/x", true}, {"http://localhost/", true},
                        {"http://[::1]:80/", true},        {"https://127.0.0.2/", true},
                        {"http://example.com/", false},    {"http://127.0.0.1.example.com/", false},
                        {"ftp://127.0.0.1/", false},       {"not a url", false}};
  for (const auto& c : cases) EXPECT_EQ(core::is_loopback_url(c.url), c.loopback) << c.url;
  auto session = core::make_browser_session();
  // Plain HTTP to an outside host is refused. Status 0 means no HTTP answer, and the error names
  // the loopback rule, which tells this apart from an ordinary network failure.
  auto res = session->get({"http://example.com/", {}, 1.0});
  EXPECT_EQ(res.status, 0);
  EXPECT_NE(res.error.find("loopback"), std::string::npos);
}

TEST(BrowserSession, SendsChromeHeadersAndKeepsCookies) {
  // Echoes the received cookie as the body, so each reply shows what the session sent. "none"
  // means no cookie header arrived.
  LoopbackServer server([](const SeenRequest& r) {
    if (r.target == "/set") return CannedResponse{200, "ok", {{"Set-Cookie", "B=xyz; Path=/"}}};
    return CannedResponse{200, r.headers.count("cookie") ? r.headers.at("cookie") : "none", {}};
  });
  auto session = core::make_browser_session({true, 5.0, ""});
  EXPECT_EQ(session->get({server.base() + "/echo", {}, 5.0}).body, "none");
  EXPECT_EQ(session->get({server.base() + "/set", {}, 5.0}).status, 200);
  EXPECT_EQ(session->get({server.base() + "/echo", {}, 5.0}).body, "B=xyz");
  // Another session has its own jar.
  EXPECT_EQ(core::make_browser_session()->get({server.base() + "/echo", {}, 5.0}).body, "none");

  const auto seen = server.seen();
  ASSERT_FALSE(seen.empty());
  // Refers into the local copy in seen, which has to stay alive as long as h is used. The first
  // entry is the opening /echo request, sent before any cookie was set.
  const auto& h = seen.front().headers;
  EXPECT_EQ(h.at("user-agent"), core::CHROME_USER_AGENT);
  EXPECT_NE(h.at("sec-ch-ua").find("Google Chrome"), std::string::npos);
  EXPECT_EQ(h.at("accept-language"), "en-US,en;q=0.9");
  EXPECT_NE(h.at("accept-encoding").find("gzip"), std::string::npos);
}

TEST(BrowserSession, RequestHeadersReplaceDefaults) {
  // Returns the Accept header that arrived, which shows whether the caller's value or the
  // session's default was sent.
  LoopbackServer server([](const SeenRequest& r) { return CannedResponse{200, r.headers.at("accept"), {}}; });
  auto session = core::make_browser_session();
  EXPECT_EQ(session->get({server.base() + "/", {{"Accept", "*/*"}}, 5.0}).body, "*/*");
}

TEST(YahooChart, FetchThroughASessionAgainstLoopback) {
  LoopbackServer server([](const SeenRequest& r) {
    // Matched as a prefix, so further parameters after these two are tolerated, but the range and
    // interval must come first and in this order. Symbols without a branch here get the 429, which
    // the CL=F case below relies on.
    if (r.target.rfind("/v8/finance/chart/GC=F?range=5d&interval=1d", 0) == 0)
      return CannedResponse{200, data_file("chart_gc_continuous.json"), {}};
    if (r.target.rfind("/v8/finance/chart/GCZ19.CMX", 0) == 0)
      return CannedResponse{404, data_file("chart_404_no_data.json"), {}};
    return CannedResponse{429, "Too Many Requests", {}};
  });
  UpstreamOverride upstream(server.base());
  auto session = core::make_browser_session();
  // The session is lent as a raw pointer; the test keeps ownership and reuses it for CL=F.
  EXPECT_EQ(fetch_chart(session.get(), "GC=F", "5d").size(), 8u);
  EXPECT_TRUE(fetch_chart(nullptr, "GCZ19.CMX", "5y").empty());  // default client
  EXPECT_THROW(fetch_chart(session.get(), "CL=F", "5d"), RateLimitedError);
}

namespace {

// A Yahoo stand-in for the cookie and crumb handshake: "/" sets a cookie, the crumb endpoint
// needs that cookie, and the quote endpoint needs both and the current crumb.
struct CrumbPeer {
  // Held for the whole of handle, so the counters, flags and current crumb change together.
  std::mutex mu;
  // Counts crumbs handed out. Visits to "/" and refused crumb requests are not included.
  int handshakes = 0;
  // Counts every quote request, including those answered with 401.
  int quotes = 0;
  bool rotate_after_first = false;  // the first crumb handed out goes stale at once
  // Makes the quote endpoint answer 401 even when cookie and crumb are right.
  bool always_refuse = false;
  bool crumb_rate_limited = false;
  // The crumb the quote endpoint accepts now, which may differ from the one a client holds.
  std::string current = "Abc.Def1234";

  CannedResponse handle(const SeenRequest& r) {
    std::lock_guard lock(mu);
    const std::string cookie = r.headers.count("cookie") ? r.headers.at("cookie") : "";
    if (r.target == "/") return {404, "<html></html>", {{"Set-Cookie", "A3=d=AQABBK; Path=/"}}};
    if (r.target == "/v1/test/getcrumb") {
      if (crumb_rate_limited) return {429, "Too Many Requests\r\n", {}};
      if (cookie.find("A3=") == std::string::npos) return {403, "", {}};
      ++handshakes;
      // Saved before the rotation. With rotate_after_first, the first client receives Abc.Def1234
      // while the quote endpoint already expects Xyz.Next5678, so its first quote is bound to
      // fail.
      std::string handed = current;
      if (rotate_after_first && handshakes == 1) current = "Xyz.Next5678";
      return {200, handed, {}};
    }
    if (r.target.rfind("/v7/finance/quote?", 0) == 0) {
      ++quotes;
      // The crumb is looked for as plain text in the target. That works because both crumbs
      // consist of letters, digits and a dot, which URL encoding leaves alone.
      const bool ok = !always_refuse && cookie.find("A3=") != std::string::npos &&
                      r.target.find("crumb=" + current) != std::string::npos;
      if (!ok) return {401, data_file("quote_unauthorized.json"), {}};
      return {200, data_file("quote_batch.json"), {}};
    }
    return {404, "", {}};
  }
};

}  // namespace

TEST(YahooQuoteApi, HandshakeOnceThenReuseTheCrumb) {
  CrumbPeer peer;
  // The handler uses peer by reference. As peer is declared first, it is destroyed after the
  // server has joined its thread.
  LoopbackServer server([&](const SeenRequest& r) { return peer.handle(r); });
  UpstreamOverride upstream(server.base());
  YahooQuoteApi api(core::make_browser_session());
  auto j = api.get_json("/v7/finance/quote", {{"symbols", "GCG27.CMX,SIH27.CMX"}});
  EXPECT_TRUE(j["quoteResponse"]["result"].is_array());
  api.get_json("/v7/finance/quote", {{"symbols", "GCG27.CMX"}});
  EXPECT_EQ(peer.handshakes, 1);
  EXPECT_EQ(peer.quotes, 2);
  // Pins the exact query: the comma between symbols is encoded as %2C, and the crumb follows the
  // caller's parameters.
  EXPECT_EQ(server.count("/v7/finance/quote?symbols=GCG27.CMX%2CSIH27.CMX&crumb=Abc.Def1234"), 1);
}

TEST(YahooQuoteApi, RefusedCrumbIsRenewedOnce) {
  CrumbPeer peer;
  // Expected course of the first call: handshake 1 yields a stale crumb, quote 1 gets 401,
  // handshake 2 yields the new crumb, quote 2 succeeds.
  peer.rotate_after_first = true;
  LoopbackServer server([&](const SeenRequest& r) { return peer.handle(r); });
  UpstreamOverride upstream(server.base());
  YahooQuoteApi api(core::make_browser_session());
  EXPECT_NO_THROW(api.get_json("/v7/finance/quote", {{"symbols", "GCG27.CMX"}}));
  EXPECT_EQ(peer.handshakes, 2);
  EXPECT_EQ(peer.quotes, 2);

  // The counters carry on from the first call. Quote 3 is refused with the crumb in hand,
  // handshake 3 renews it, quote 4 is refused again, and the error reaches the caller.
  peer.always_refuse = true;
  try {
    api.get_json("/v7/finance/quote", {{"symbols", "GCG27.CMX"}});
    FAIL() << "expected a refusal";
  } catch (const YahooError& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid Crumb"), std::string::npos);
  }
  EXPECT_EQ(peer.handshakes, 3);  // renewed once, not forever
  EXPECT_EQ(peer.quotes, 4);
}

TEST(YahooQuoteApi, RateLimitedCrumbIsNeverUsedAsACrumb) {
  CrumbPeer peer;
  // The crumb endpoint answers with the text "Too Many Requests", which could pass for a crumb if
  // the status were ignored. Zero quote requests show that the call stopped at the handshake.
  peer.crumb_rate_limited = true;
  LoopbackServer server([&](const SeenRequest& r) { return peer.handle(r); });
  UpstreamOverride upstream(server.base());
  YahooQuoteApi api(core::make_browser_session());
  EXPECT_THROW(api.get_json("/v7/finance/quote", {{"symbols", "GCG27.CMX"}}), RateLimitedError);
  EXPECT_EQ(peer.quotes, 0);
}

TEST(YahooQuoteApi, GatewayBatchQuotesOverTheSharedSession) {
  CrumbPeer peer;
  LoopbackServer server([&](const SeenRequest& r) { return peer.handle(r); });
  UpstreamOverride upstream(server.base());
  GatewayOptions o;
  // No json_fetcher is set here, so the batch goes through a real session, including the cookie
  // and crumb steps.
  o.session_factory = browser_session_factory(LIVE_FETCH_TIMEOUT_SECONDS);
  YahooGateway gw(o);
  QuoteStatus status;
  auto rows = gw.quotes({"GCG27.CMX", "SIH27.CMX", "GC=F"}, PRIORITY_INTERACTIVE, &status);
  // ran is reported apart from the rows, so a caller can tell a batch that was carried out from
  // one that was not.
  EXPECT_TRUE(status.ran);
  EXPECT_EQ(rows.at("GCG27.CMX").price, 2816.7);
  gw.quotes({"GCG27.CMX"});
  EXPECT_EQ(peer.handshakes, 1);
  // Two requests for two calls: the three symbols of the first call shared one. The single
  // handshake shows that cookie and crumb were kept between the calls.
  EXPECT_EQ(peer.quotes, 2);
}
