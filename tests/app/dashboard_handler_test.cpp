/*
 * Drives the dashboard's request handler in-process, without a socket, and checks status, headers
 * and body of each answer. The fixture lays out two roots in a temporary folder, one for the app
 * and one for data, and plugs in services that record the arguments they receive. A request goes
 * through `get` or `post` into the handler, which answers from a file, a folder listing or a
 * service. Tests then look at the response, the recorder or the captured log lines. Recorder and
 * log are shared within a test, so a later request overwrites what an earlier one recorded, while
 * log lines add up.
 */
#include "app/dashboard_handler.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orvanta::app;
using orvanta::testing::TempDir;

namespace {

// Binary mode keeps the bytes as given on every platform, which the Content-Length checks rely on.
// The temporary stream closes at the end of the statement, so the file is complete when the
// function returns.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// An answer carries its content either in `body` or as an open file. For a file the whole recorded
// size is read from offset 0, so a file that has become shorter fails the expectation.
std::string body_of(const Response& r) {
  if (!r.file) return r.body;
  std::string out(r.file->size, '\0');
  EXPECT_TRUE(orvanta::platform::read_exact_at(r.file->handle, 0, out.data(), out.size()));
  return out;
}

// Names are compared case-sensitively and the first match wins. A missing header gives "", so an
// empty result cannot be told from a header with an empty value.
std::string header(const Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

// What the services were asked, so tests can check the validated arguments.
struct Recorder {
  // Overwritten by each service call and not reset between requests; a refused request leaves the
  // values of the one before.
  std::string symbol, period, priority;
  std::vector<std::string> symbols;
  // Seconds the fake cooldown reports; 0 means no cooldown.
  int retry_after = 0;
  bool fail_history = false;
  bool fail_ack = false;
};

// The lambdas keep a reference to `rec`, so it must outlive every handler built from these
// services. Tests change its fields after the handler exists, and the next request sees the
// change.
ApiServices recording_services(Recorder& rec) {
  ApiServices s = default_services();
  s.contract_history = [&rec](const std::string& sym, const std::string& period, const std::string& prio) -> json {
    rec.symbol = sym;
    rec.period = period;
    rec.priority = prio;
    // Arguments are recorded before the throw, and the message must come back in the error answer.
    if (rec.fail_history) throw std::runtime_error("Yahoo said no");
    return {{"symbol", sym}, {"period", period}, {"history", json::array()}};
  };
  s.live_quotes = [&rec](const std::vector<std::string>& syms, const std::string& prio) {
    rec.symbols = syms;
    rec.priority = prio;
    json quotes = json::object();
    for (const auto& x : syms) quotes[x] = {{"price", 1.5}};
    return json{{"quotes", quotes}};
  };
  s.live_quote = [&rec](const std::string& sym) {
    rec.symbol = sym;
    return json{{"symbol", sym}, {"price", 2.5}};
  };
  s.live_cooldown_retry_after = [&rec] { return rec.retry_after; };
  s.record_risk_notice_ack = [&rec]() -> json {
    if (rec.fail_ack) throw std::runtime_error("Permission denied");
    return {{"accepted", true}};
  };
  return s;
}

// `rec` is declared before `handler`, so it is destroyed after the handler whose services refer to
// it.
class HandlerTest : public ::testing::Test {
 protected:
  // Both roots hold an index.html with different text, so a body shows which root answered.
  // outside.txt lies next to the roots and exists, so a path that climbed out would really find
  // something to serve.
  void SetUp() override {
    app = tmp / "app";
    data = tmp / "data";
    write(app / "index.html", "<html>app index</html>");
    write(app / "loading.html", "loading");
    write(app / "web" / "core.js", "console.log(1);");
    write(app / "secret.txt", "app secret");
    write(data / "ff_data" / "config.js", "window.__CONFIG__ = {};");
    write(data / "index.html", "<html>data root index</html>");
    write(tmp / "outside.txt", "outside");
    handler = std::make_unique<DashboardHandler>(ServerRoots{app, data}, recording_services(rec), 8000);
    handler->set_log_sink([this](const std::string& m) { logged.push_back(m); });
  }
  // The request goes straight to the handler, so header names must be given in lower case, the
  // form the handler looks up.
  Response get(const std::string& target, std::map<std::string, std::string> headers = {}) {
    Request r{"GET", target, std::move(headers)};
    return handler->handle(r);
  }
  Response post(const std::string& target, std::map<std::string, std::string> headers = {}) {
    Request r{"POST", target, std::move(headers)};
    return handler->handle(r);
  }
  json json_of(const Response& r) { return json::parse(r.body); }

  TempDir tmp;
  fs::path app, data;
  Recorder rec;
  std::unique_ptr<DashboardHandler> handler;
  std::vector<std::string> logged;
};

TEST(Parameters, SymbolPatternPeriodAndPriority) {
  // Valid lengths run from 2 to 32 characters: "G" is too short, 32 times 'A' passes and 33 fails.
  // Blanks, slashes and a leading '^' are refused.
  struct Case { std::string s; bool ok; };
  for (const auto& c : std::vector<Case>{{"GC", true}, {"G", false}, {"", false}, {"GCQ26.CMX", true},
                                         {"CL=F", true}, {"^GSPC", false}, {"GC F", false},
                                         {std::string(32, 'A'), true}, {std::string(33, 'A'), false},
                                         {"a_b-c.d=e", true}, {"GC/F", false}})
    EXPECT_EQ(is_valid_symbol(c.s), c.ok) << c.s;
  // An unknown or empty period falls back to "5y" instead of being an error, and an unknown
  // priority to "interactive". Matching is exact, so "PRELOAD" does not count as "preload".
  EXPECT_EQ(normalise_period("3y"), "5y");
  EXPECT_EQ(normalise_period(""), "5y");
  for (const char* p : {"6mo", "1y", "2y", "5y", "max"}) EXPECT_EQ(normalise_period(p), p);
  EXPECT_EQ(priority_param("preload"), "preload");
  EXPECT_EQ(priority_param("bulk"), "interactive");
  EXPECT_EQ(priority_param("PRELOAD"), "interactive");
}

TEST(Parameters, QueryDecodingFirstValueAndEmptyAbsent) {
  // For b, '+' becomes a blank and the ends are trimmed, giving "x y". d decodes to two blanks,
  // which trim to nothing and count as absent, like c and f. In e, %41 becomes 'A' while the
  // malformed %zz stays as typed.
  QueryParams q("a=1&a=2&b=+x+y+&c=&d=%20%20&e=%41%zz&f");
  EXPECT_EQ(q.get("a"), "1");
  EXPECT_EQ(q.get("b"), "x y");
  EXPECT_EQ(q.get("c"), std::nullopt);
  EXPECT_EQ(q.get("d"), std::nullopt);
  EXPECT_EQ(q.get("e"), "A%zz");
  EXPECT_EQ(q.get("f"), std::nullopt);
}

TEST(Dates, HttpDateRoundTripAndForms) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The three date forms of HTTP must all give the same second; in the second form the two-digit
  // year 94 has to be read as 1994.
  EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(parse_http_date("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(parse_http_date("yesterday"), std::nullopt);
}

TEST_F(HandlerTest, TranslatePathNeverLeavesTheRoots) {
  struct Case { std::string url; fs::path expect; };
  // Decoding happens once, then dots are folded, and only then is the root chosen. So
  // "/ff_data%5c..%5c..%5coutside.txt" becomes "/ff_data\..\..\outside.txt", its backslashes act
  // as separators, the ".." parts stop at the top, and the rest lands under `app`. "%252e%252e"
  // decodes to the literal name "%2e%2e", which is no parent step. A part with a NUL byte is
  // dropped.
  const std::vector<Case> cases = {
      {"/", app / ""},
      {"/index.html", app / "index.html"},
      {"/web/core.js?v=3#x", app / "web" / "core.js"},
      {"/ff_data/config.js", data / "ff_data" / "config.js"},
      {"/ff_data/../index.html", app / "index.html"},
      {"/../../outside.txt", app / "outside.txt"},
      {"/%2e%2e/%2e%2e/outside.txt", app / "outside.txt"},
      {"/%252e%252e/outside.txt", app / "%2e%2e" / "outside.txt"},
      {"/..%2f..%2foutside.txt", app / "outside.txt"},
      {"/..\\..\\outside.txt", app / "outside.txt"},
      {"/ff_data%5c..%5c..%5coutside.txt", app / "outside.txt"},
      {"/web/../ff_data/config.js", data / "ff_data" / "config.js"},
      {"/ff_data/..", app},
      {"/a%00b/index.html", app / "index.html"},
      {"//ff_data//./config.js", data / "ff_data" / "config.js"},
  };
  for (const auto& c : cases) EXPECT_EQ(handler->translate_path(c.url), c.expect) << c.url;
}

TEST_F(HandlerTest, DevelopmentRunMapsEverythingUnderTheOneRoot) {
  // With one folder for both roots the ff_data prefix must still be kept in the path.
  DashboardHandler same(ServerRoots{data, data}, default_services(), 8000);
  EXPECT_EQ(same.translate_path("/index.html"), data / "index.html");
  EXPECT_EQ(same.translate_path("/ff_data/config.js"), data / "ff_data" / "config.js");
}

TEST_F(HandlerTest, StaticFilesFromBothRootsWithTypesAndCacheHeaders) {
  auto r = get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r), "<html>app index</html>");
  // Pages may not be stored at all, while scripts, checked below, may be stored but must be
  // revalidated before use.
  EXPECT_EQ(header(r, "Cache-Control"), "no-store, must-revalidate");
  EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");

  r = get("/ff_data/config.js?x=1");
  EXPECT_EQ(body_of(r), "window.__CONFIG__ = {};");
  EXPECT_EQ(header(r, "Cache-Control"), "no-cache");
  EXPECT_EQ(header(r, "Content-Type"), "text/javascript; charset=utf-8");
  // "window.__CONFIG__ = {};" is 23 bytes long; the query string plays no part in finding the
  // file.
  EXPECT_EQ(header(r, "Content-Length"), "23");
  EXPECT_FALSE(header(r, "Last-Modified").empty());

  EXPECT_EQ(body_of(get("/ff_data/../index.html")), "<html>app index</html>");
  // The path folds to outside.txt inside `app`, which does not exist there, hence 404 even though
  // the file next to the roots does.
  EXPECT_EQ(get("/%2e%2e/outside.txt").status, 404);
  // `translate_path` would drop the part with the NUL byte, but a request containing one is
  // refused with 400.
  EXPECT_EQ(get("/a%00b").status, 400);
}

// An answer that is still being sent (a slow client) never keeps the refresh from replacing the
// data file it serves: the replace succeeds without waiting, the answer still holds the old
// content, and the next request gets the new one. On Windows, where an open handle blocks a
// replace, this holds because the answer no longer holds the file.
TEST_F(HandlerTest, AnswerBeingSentDoesNotBlockTheDataFileReplace) {
  const std::string old_text(200000, 'o');
  write(data / "ff_data" / "data_energy.json", old_text);
  for (const char* method : {"GET", "HEAD"}) {
    Request req{method, "/ff_data/data_energy.json", {}};
    // Kept alive across the replace below, playing the part of an answer whose client reads
    // slowly.
    const Response held = handler->handle(req);
    ASSERT_EQ(held.status, 200);
    EXPECT_EQ(header(held, "Content-Length"), std::to_string(old_text.size()));
    write(data / "ff_data" / "next.tmp", std::string("fresh ") + method);
    auto ops = orvanta::platform::system_replace_ops();
    int waits = 0;
    // Counts the pauses between replace attempts instead of sleeping; zero means the first attempt
    // went through.
    ops.sleep = [&](double) { ++waits; };
    EXPECT_NO_THROW(orvanta::platform::replace_file(data / "ff_data" / "next.tmp", data / "ff_data" / "data_energy.json", ops));
    EXPECT_EQ(waits, 0) << method;
    if (std::string(method) == "GET") EXPECT_EQ(body_of(held), old_text);
    // Puts the old content back so that the HEAD round starts with the same 200000 bytes, and the
    // final GET can compare against them.
    write(data / "ff_data" / "data_energy.json", old_text);
  }
  EXPECT_EQ(body_of(get("/ff_data/data_energy.json")), old_text);
}

TEST_F(HandlerTest, RevalidationAnswers304UnlessIfNoneMatch) {
  auto first = get("/web/core.js");
  // The server's own Last-Modified is sent back unchanged, as a browser does when it revalidates.
  const std::string lm = header(first, "Last-Modified");
  auto again = get("/web/core.js", {{"if-modified-since", lm}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.head_only);
  EXPECT_EQ(header(again, "Cache-Control"), "no-cache");
  // An If-None-Match header switches the date check off, so the full file is sent although the
  // date matches.
  EXPECT_EQ(get("/web/core.js", {{"if-modified-since", lm}, {"if-none-match", "\"x\""}}).status, 200);
  // A date older than the file, or one that cannot be parsed, must also lead to the full file.
  EXPECT_EQ(get("/web/core.js", {{"if-modified-since", "Sun, 06 Nov 1994 08:49:37 GMT"}}).status, 200);
  EXPECT_EQ(get("/web/core.js", {{"if-modified-since", "garbage"}}).status, 200);
}

TEST_F(HandlerTest, FoldersRedirectIndexOrListing) {
  // The redirect has to keep the query. The trailing slash matters because the listing links are
  // relative: "core.js" resolves to /web/core.js only from "/web/".
  auto r = get("/web?x=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(header(r, "Location"), "/web/?x=1");
  r = get("/web/");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("href=\"core.js\""), std::string::npos);
  EXPECT_NE(r.body.find("Directory listing for /web/"), std::string::npos);
#ifndef _WIN32  // Windows file names cannot hold < or >
  write(app / "web" / "<b>.js", "x");
  // File names go into the listing as HTML, so < and > must be escaped.
  EXPECT_NE(get("/web/").body.find("&lt;b&gt;.js"), std::string::npos);
#endif
  // A trailing slash asks for a folder, so an existing file named that way is not found.
  EXPECT_EQ(get("/index.html/").status, 404);
  // A folder of either root, named without "/", also by HEAD; a folder's own index.html.
  EXPECT_EQ(header(get("/ff_data"), "Location"), "/ff_data/");
  Request head{"HEAD", "/web", {}};
  r = handler->handle(head);
  EXPECT_EQ(r.status, 301);
  EXPECT_TRUE(r.head_only);
  write(app / "docs" / "index.html", "docs index");
  EXPECT_EQ(get("/docs").status, 301);
  EXPECT_EQ(body_of(get("/docs/")), "docs index");
  EXPECT_EQ(get("/docs/index.html/").status, 404);
}

TEST_F(HandlerTest, RequestLoggingOnlyForPageFiles) {
  EXPECT_EQ(get("/web/missing.js").status, 404);
  EXPECT_EQ(get("/ff_data/nothing.json").status, 404);
  EXPECT_EQ(get("/api/unknown").status, 404);
  EXPECT_EQ(get("/other.js").status, 404);
  // Four requests failed but only the missing file under /web/ is logged; the data file, the API
  // path and the stray script are not.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("/web/missing.js could not be served: HTTP 404 (FileNotFoundError: ", 0), 0u)
      << logged[0];
#ifndef _WIN32  // POSIX permission bits
  // Root ignores permission bits and would be able to read the file, so the case is left out for
  // root.
  if (::geteuid() != 0) {
    ::chmod((app / "loading.html").c_str(), 0);
    EXPECT_EQ(get("/loading.html?a=b").status, 404);
    ASSERT_EQ(logged.size(), 2u);
    // The logged path leaves out the query "?a=b", and the reason differs from that of a missing
    // file although the status is 404 in both cases.
    EXPECT_NE(logged[1].find("/loading.html could not be served: HTTP 404 (PermissionError: "), std::string::npos);
  }
#endif
}

TEST_F(HandlerTest, UnknownApiPathsGetAndPost) {
  auto g = get("/api/nothing");
  EXPECT_EQ(g.status, 404);
  // An unknown API path answers GET with an HTML error page but POST with a JSON object, which
  // callers of POST routes can parse.
  EXPECT_EQ(header(g, "Content-Type"), "text/html;charset=utf-8");
  auto p = post("/api/nothing");
  EXPECT_EQ(p.status, 404);
  EXPECT_EQ(json_of(p), (json{{"error", "not found"}}));
  EXPECT_EQ(header(p, "Cache-Control"), "no-store");
  EXPECT_EQ(handler->handle(Request{"PUT", "/", {}}).status, 501);
  auto head = handler->handle(Request{"HEAD", "/web/core.js", {}});
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.head_only);
  // HEAD works for files only; an API route that answers GET is 404 here.
  EXPECT_EQ(handler->handle(Request{"HEAD", "/api/version", {}}).status, 404);
}

TEST_F(HandlerTest, ContractHistoryValidation) {
  // Missing, empty, too short and, with %3Cx%3E decoding to "<x>", forbidden characters all end in
  // the same 400 answer.
  for (const char* bad : {"/api/contract-history", "/api/contract-history?symbol=",
                          "/api/contract-history?symbol=G", "/api/contract-history?symbol=%3Cx%3E"}) {
    auto r = get(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(json_of(r), (json{{"error", "Ungueltiges Symbol"}})) << bad;
  }
  auto r = get("/api/contract-history?symbol=GCQ26.CMX&period=3y&priority=bulk");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(rec.period, "5y");
  EXPECT_EQ(rec.priority, "interactive");
  get("/api/contract-history?symbol=+GCQ26.CMX+&period=max&priority=preload");
  // Each '+' decodes to a blank, which is trimmed before the symbol is checked and passed on.
  EXPECT_EQ(rec.symbol, "GCQ26.CMX");
  EXPECT_EQ(rec.period, "max");
  EXPECT_EQ(rec.priority, "preload");
  rec.fail_history = true;
  r = get("/api/contract-history?symbol=GCQ26.CMX");
  EXPECT_EQ(r.status, 500);
  // The service's exception text becomes the `error` field, and the symbol is added so the page
  // knows which request failed.
  EXPECT_EQ(json_of(r), (json{{"error", "Yahoo said no"}, {"symbol", "GCQ26.CMX"}}));
}

TEST_F(HandlerTest, LiveQuoteListAndSingleForms) {
  auto r = get("/api/live-quote?symbols=GC%3DF,,GC%20F,GCQ26.CMX,X&priority=preload");
  EXPECT_EQ(r.status, 200);
  // Of the five entries the empty one, "GC F" and "X" are dropped without an error, and the order
  // of the rest is kept.
  EXPECT_EQ(rec.symbols, (std::vector<std::string>{"GC=F", "GCQ26.CMX"}));
  EXPECT_EQ(rec.priority, "preload");
  EXPECT_EQ(json_of(r)["quotes"].size(), 2u);

  std::string many;
  // Builds S0 to S119, all valid symbols. The list is cut to its first 96 entries, so S95 is the
  // last one passed on.
  for (int i = 0; i < 120; ++i) many += (i ? "," : "") + ("S" + std::to_string(i));
  get("/api/live-quote?symbols=" + many);
  ASSERT_EQ(rec.symbols.size(), 96u);
  EXPECT_EQ(rec.symbols.front(), "S0");
  EXPECT_EQ(rec.symbols.back(), "S95");
  EXPECT_EQ(rec.priority, "interactive");

  r = get("/api/live-quote?symbols=,,");
  EXPECT_EQ(r.status, 200);
  // The recorder still held 96 symbols from the request before, so an empty list shows that the
  // service was called with none.
  EXPECT_TRUE(rec.symbols.empty());

  r = get("/api/live-quote?symbols=+&symbol=CL%3DF");  // blank list: the single form
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["symbol"], "CL=F");
  EXPECT_EQ(get("/api/live-quote?symbol=C").status, 400);
  EXPECT_EQ(json_of(get("/api/live-quote")), (json{{"error", "Ungueltiges Symbol"}}));
}

TEST_F(HandlerTest, LiveQuoteCooldownAnswers429WithQuotes) {
  // During a cooldown the status is 429, but the body still carries the quotes the service
  // returned, so the page can go on showing prices.
  rec.retry_after = 17;
  auto r = get("/api/live-quote?symbols=GC%3DF");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(json_of(r)["retry_after"], 17);
  EXPECT_EQ(json_of(r)["quotes"]["GC=F"]["price"], 1.5);
  r = get("/api/live-quote?symbol=GC%3DF");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(json_of(r)["price"], 2.5);
}

TEST_F(HandlerTest, RiskNoticeAckFailureIs500NotAccepted) {
  EXPECT_EQ(post("/api/risk-notice-ack").status, 200);
  rec.fail_ack = true;
  auto r = post("/api/risk-notice-ack");
  EXPECT_EQ(r.status, 500);
  // `accepted` must be an explicit false, so that a failed write is not taken for a recorded
  // acknowledgement.
  EXPECT_EQ(json_of(r), (json{{"error", "Permission denied"}, {"accepted", false}}));
}

TEST_F(HandlerTest, NonAsciiIsWrittenAsItIs) {
  ApiServices s = default_services();
  s.version = [] { return json{{"name", "Kaffee – Arabica"}}; };
  DashboardHandler h(ServerRoots{app, data}, s, 8000);
  auto r = h.handle(Request{"GET", "/api/version", {}});
  EXPECT_EQ(r.body, "{\"name\": \"Kaffee – Arabica\"}");
  EXPECT_EQ(header(r, "Content-Type"), "application/json; charset=utf-8");
}

TEST_F(HandlerTest, HostHeaderMustNameLoopbackWithOurPort) {
  // The port may be left out, but if a colon is present it must be followed by our port, so
  // "localhost:" fails. Comparing the whole name, and not a prefix, refuses
  // "127.0.0.1.evil.example"; upper case is accepted.
  struct Case { std::string host; int status; };
  for (const auto& c : std::vector<Case>{{"127.0.0.1:8000", 200}, {"localhost:8000", 200},
                                         {"LOCALHOST", 200}, {"127.0.0.1", 200}, {"[::1]:8000", 200},
                                         {"evil.example:8000", 403}, {"127.0.0.1:8001", 403},
                                         {"", 403}, {"localhost:", 403}, {"127.0.0.1.evil.example", 403},
                                         {"[::1]x", 403}})
    EXPECT_EQ(get("/api/version", {{"host", c.host}}).status, c.status) << c.host;
  EXPECT_EQ(get("/api/version").status, 200);  // no Host at all: a plain HTTP/1.0 tool
}

TEST_F(HandlerTest, CrossOriginPostsAreRefused) {
  EXPECT_EQ(post("/api/risk-notice-ack", {{"origin", "https://evil.example"}}).status, 403);
  EXPECT_EQ(post("/api/risk-notice-ack", {{"origin", "null"}}).status, 403);
  // Another port on the same machine is a different origin and is refused as well.
  EXPECT_EQ(post("/api/risk-notice-ack", {{"origin", "http://127.0.0.1:8001"}}).status, 403);
  EXPECT_EQ(post("/api/risk-notice-ack", {{"origin", "http://127.0.0.1:8000"}}).status, 200);
  EXPECT_EQ(post("/api/risk-notice-ack", {{"origin", "http://localhost:8000"}}).status, 200);
  EXPECT_EQ(post("/api/risk-notice-ack").status, 200);
  // A GET with a foreign origin changes nothing and stays allowed (scripts, images).
  EXPECT_EQ(get("/api/version", {{"origin", "https://evil.example"}}).status, 200);
}

}  // namespace
