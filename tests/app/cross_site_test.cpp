// Requests a foreign page makes the browser send: every POST and every GET that spends upstream
// requests is refused (403 with an `error`) before any service runs; the page's own requests and
// tools that send neither header pass.
#include <gtest/gtest.h>

#include "app/dashboard_handler.hpp"
#include "support/temp_dir.hpp"

using namespace orvanta::app;
using orvanta::testing::TempDir;

namespace {

struct Calls {
  int upstream = 0;  // live quotes and contract histories asked for
  int refresh = 0;
};

ApiServices counting_services(Calls& calls) {
  ApiServices s = default_services();
  s.live_quote = [&calls](const std::string& sym) { ++calls.upstream; return json{{"symbol", sym}}; };
  s.live_quotes = [&calls](const std::vector<std::string>&, const std::string&) { ++calls.upstream; return json{{"quotes", json::object()}}; };
  s.contract_history = [&calls](const std::string& sym, const std::string&, const std::string&) { ++calls.upstream; return json{{"symbol", sym}}; };
  s.start_refresh = [&calls](const std::string&) { ++calls.refresh; return json{{"running", true}, {"started", true}}; };
  s.record_risk_notice_ack = [] { return json{{"accepted", true}}; };
  return s;
}

TEST(CrossSite, CostlyGetsAndPostsAreRefusedBeforeAnyService) {
  TempDir tmp;
  Calls calls;
  DashboardHandler handler(ServerRoots{tmp.path(), tmp.path()}, counting_services(calls), 8000);
  using Headers = std::map<std::string, std::string>;
  struct Case {
    std::string method, target;
    Headers headers;
    int status;
  };
  const std::vector<std::string> costly = {"GET /api/live-quote?symbol=GC=F", "GET /api/live-quote?symbols=GC=F,SI=F",
                                           "GET /api/contract-history?symbol=GCQ26.CMX", "POST /api/refresh",
                                           "POST /api/risk-notice-ack"};
  const std::vector<std::pair<Headers, int>> origins = {
      {{{"sec-fetch-site", "cross-site"}}, 403},
      {{{"sec-fetch-site", "Same-Site"}}, 403},
      {{{"origin", "https://evil.example"}}, 403},
      {{{"origin", "null"}}, 403},
      {{{"origin", "http://127.0.0.1:8001"}}, 403},
      {{{"sec-fetch-site", "same-origin"}, {"origin", "http://evil.example"}}, 403},
      {{{"sec-fetch-site", "same-origin"}}, 200},
      {{{"sec-fetch-site", "none"}}, 200},  // typed into the address bar
      {{{"sec-fetch-site", "same-origin"}, {"origin", "http://127.0.0.1:8000"}}, 200},
      {{{"origin", "http://localhost:8000"}}, 200},
      {{}, 200},  // curl, scripts
      // Browsers without Fetch Metadata: the Referer names the page that asked.
      {{{"referer", "https://example.org/"}}, 403},
      {{{"referer", "http://127.0.0.1:8000.evil.example/x"}}, 403},
      {{{"referer", "http://127.0.0.1:8001/index.html"}}, 403},
      {{{"referer", "not a url"}}, 403},
      {{{"referer", "http://127.0.0.1:8000/index.html?m=gold"}}, 200},
      {{{"referer", "http://LOCALHOST:8000"}}, 200},
      {{{"referer", "http://[::1]:8000/#curve"}}, 200},
      // A browser that sends Fetch Metadata or an Origin is judged by those.
      {{{"sec-fetch-site", "same-origin"}, {"referer", "https://example.org/"}}, 200},
      {{{"origin", "http://127.0.0.1:8000"}, {"referer", "https://example.org/"}}, 200},
  };
  for (const auto& line : costly) {
    const auto blank = line.find(' ');
    for (const auto& [headers, status] : origins) {
      const Calls before = calls;
      Response r = handler.handle(Request{line.substr(0, blank), line.substr(blank + 1), headers});
      std::string shown = line;
      for (const auto& [k, v] : headers) shown += " " + k + "=" + v;
      EXPECT_EQ(r.status, status) << shown;
      if (status == 403) {
        EXPECT_TRUE(json::parse(r.body).value("error", "").size() > 0) << shown;
        EXPECT_EQ(calls.upstream, before.upstream) << shown;
        EXPECT_EQ(calls.refresh, before.refresh) << shown;
      }
    }
  }
  // Routes that cost nothing upstream stay open to any page (scripts, images, status).
  for (const std::string target : {"/api/version", "/api/refresh-status", "/api/settled-eod"})
    EXPECT_EQ(handler.handle(Request{"GET", target, {{"sec-fetch-site", "cross-site"}}}).status, 200) << target;
}

}  // namespace
