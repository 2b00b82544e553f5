/*
 * Exercises the path from a category data file to the bytes a browser receives: finding one
 * market's JSON text inside the file, cutting it into parts, compressing it, and answering it over
 * /api/market or inside the dashboard page. The early tests call the text functions directly. The
 * fixture tests write config.js and data_metals.json into a temporary root and send requests to
 * one DashboardHandler, where a key is looked up in the config's index, its slug names the data
 * file, and the member of that name is the answer. Tests that rewrite those files between requests
 * keep the same handler, so anything it has cached must notice the change.
 */
#include "app/market_payload.hpp"

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../integration/loopback_client.hpp"
#include "app/dashboard_handler.hpp"
#include "app/local_server.hpp"
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orvanta::app;
using orvanta::core::json;
using orvanta::testing::TempDir;

namespace {

// Each call puts a new file in place through a rename, so a rewritten path gets another inode even
// when text and size match. The refresh test depends on that.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  const fs::path tmp = p.string() + ".tmp";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes it
  // before the rename below.
  std::ofstream(tmp, std::ios::binary) << text;
  fs::rename(tmp, p);  // replaced whole, as the generator does
}

// The result is a JavaScript assignment, not bare JSON. The text of extra_index goes straight
// behind the silver entry, so it must start with a comma. An entry's slug selects the data file:
// "metals" leads to data_metals.json.
std::string config_js(const std::string& version, const std::string& extra_index = "") {
  return "window.__CONFIG__ = {\"index\": {\"gold\": {\"display_name\": \"Gold\", \"category\": \"Metals\", "
         "\"slug\": \"metals\"}, \"silver\": {\"display_name\": \"Silver\", \"category\": \"Metals\", \"slug\": "
         "\"metals\"}" + extra_index + "}, \"firstKey\": \"gold\", \"dataDir\": \"ff_data\", \"genDate\": \"Sep 12, "
         "2026\", \"dataVersion\": \"" + version + "\"};\n";
}

// Member texts with the characters a naive scanner trips over: braces and quotes inside strings,
// escapes, non-ASCII text, nested arrays.
const std::string GOLD = R"({"display_name": "Gold", "unit": "USD/oz \"troy\" {}", "tick_decimals": 1, )"
                         R"("contracts": [{"label": "Dec 2026 ]}", "last": 2400.5}], "specs": {"note": "é\\"}})";
// Has no seasonal_history and none of the panel series, so its panels part comes out as an empty
// continuous_contract.
const std::string SILVER = R"({"display_name": "Silver", "continuous_contract": {"history": [[1, 2], []]}})";

std::string metals(const std::string& gold = GOLD) {
  return "{\"gold\": " + gold + ", \"silver\": " + SILVER + "}";
}

TEST(TopLevelMembers, SpansOfWellFormedObjects) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, std::string>> members;
  };
  const std::vector<Case> cases = {
      {"{}", {}},
      {" \n{ } \n", {}},
      {metals(), {{"gold", GOLD}, {"silver", SILVER}}},
      {R"({"a": 1, "b": null, "c": "x,}", "d": [true, false]})",
       {{"a", "1"}, {"b", "null"}, {"c", "\"x,}\""}, {"d", "[true, false]"}}},
      {"{\"k\\u00e9y\" :\n {\"x\": \"\\\\\"} }", {{"k\xc3\xa9y", "{\"x\": \"\\\\\"}"}}},
  };
  for (const auto& c : cases) {
    auto members = top_level_members(c.text);
    // These two assertions stop the test before the loop below could dereference an empty result
    // or index past its end.
    ASSERT_TRUE(members) << c.text;
    ASSERT_EQ(members->size(), c.members.size()) << c.text;
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      EXPECT_EQ((*members)[i].name, c.members[i].first);
      // Offset and length count from the start of the original text, leading blanks included, and
      // the span covers the value without the whitespace around it.
      EXPECT_EQ(c.text.substr((*members)[i].offset, (*members)[i].length), c.members[i].second);
    }
  }
}

// Scanning must check the kind of bracket and not just the depth: {"a": {"b": 1]} opens two and
// closes two, yet is refused. Text after the closing brace, a trailing comma and a raw line break
// inside a string are refused too.
TEST(TopLevelMembers, RejectsWhatIsNotOneObject) {
  for (const std::string text : {"", "[]", "{\"a\": 1", "{\"a\": \"x}", "{\"a\": [1}", "{\"a\": {\"b\": 1]}",
                                 "{\"a\" 1}", "{\"a\": 1 \"b\": 2}", "{\"a\": 1} x", "{a: 1}", "{\"a\": }",
                                 "{\"a\": \"line\nbreak\"}", "{\"a\": 1,}"}) {
    EXPECT_FALSE(top_level_members(text)) << text;
  }
}

TEST(AcceptEncoding, GzipUnlessRefused) {
  // Codings match as whole names in any letter case, so "gzipped" does not count. An entry for
  // gzip itself outranks the wildcard: "gzip;q=0.000, *" is a refusal although * alone accepts. A
  // weight that is not a number also counts as a refusal, and an empty header means plain text.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"gzip, deflate, br, zstd", true}, {"GZIP", true}, {"x-gzip", true}, {"br;q=1.0, gzip;q=0.5", true},
      {"*", true}, {"identity", false}, {"", false}, {"deflate, br", false}, {"gzip;q=0", false},
      {"gzip;q=0.000, *", false}, {"*;q=0", false}, {"gzip;q=abc", false}, {"gzipped", false},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(accepts_gzip(header), want) << header;
}

TEST(Gzip, RoundTripAndCorruptStream) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "{\"date\": \"2026-01-02\", \"close\": " + std::to_string(i) + "}, ";
  const std::string packed = gzip_compress(text);
  EXPECT_LT(packed.size(), text.size() / 5);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);  // gzip magic
  EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
  EXPECT_EQ(gzip_decompress(packed), text);
  // An empty text must come back as a present but empty string, distinct from the empty optional
  // that reports a failure.
  EXPECT_EQ(gzip_decompress(gzip_compress("")), "");
  // A stream cut in half gives no result at all, rather than the text decoded up to the cut.
  EXPECT_FALSE(gzip_decompress(packed.substr(0, packed.size() / 2)));
}

class MarketRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ff = tmp / "ff_data";
    write(ff / "config.js", config_js("20260912180000"));
    write(ff / "data_metals.json", metals());
    handler = std::make_unique<DashboardHandler>(ServerRoots{tmp.path(), tmp.path()}, default_services(), 8000);
  }
  // Calls the handler directly, without a socket. Header names go into the request in lower case,
  // the form the handler is given here for lookups.
  Response get(const std::string& target, bool gzip = false, std::map<std::string, std::string> headers = {}) {
    Request r{"GET", target, std::move(headers)};
    if (gzip) r.headers["accept-encoding"] = "gzip, deflate";
    return handler->handle(r);
  }
  // Compares names with exact case and returns the first match. An absent header also gives "",
  // which is how the tests below check that one was not sent.
  static std::string header(const Response& r, const std::string& name) {
    for (const auto& [k, v] : r.headers)
      if (k == name) return v;
    return "";
  }
  // Members are destroyed in reverse order, so the handler goes before the directory it reads
  // from.
  TempDir tmp;
  fs::path ff;
  std::unique_ptr<DashboardHandler> handler;
};

TEST_F(MarketRouteTest, AnswersTheMembersTextPlainAndGzipped) {
  auto r = get("/api/market?key=gold");
  ASSERT_EQ(r.status, 200);
  // Compared as text, not as parsed JSON: the member must be copied byte for byte from the file.
  // Parsing and dumping it again would change the spacing and fail here.
  EXPECT_EQ(r.body, "{\"key\": \"gold\", \"dataVersion\": \"20260912180000\", \"market\": " + GOLD + "}");
  EXPECT_EQ(header(r, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(header(r, "Cache-Control"), "no-store");
  EXPECT_EQ(header(r, "Content-Encoding"), "");
  // Sent on the plain answer too, because one URL has two encodings and a cache between must keep
  // them apart.
  EXPECT_EQ(header(r, "Vary"), "Accept-Encoding");
  EXPECT_EQ(json::parse(r.body)["market"]["specs"]["note"], "é\\");

  for (int pass = 0; pass < 2; ++pass) {  // built, then from the cache
    auto z = get("/api/market?key=gold", true);
    ASSERT_EQ(z.status, 200);
    EXPECT_EQ(header(z, "Content-Encoding"), "gzip");
    // The length counts the compressed bytes, not the text they unpack to.
    EXPECT_EQ(header(z, "Content-Length"), std::to_string(z.body.size()));
    EXPECT_EQ(gzip_decompress(z.body), r.body);
  }
  EXPECT_EQ(json::parse(get("/api/market?key=silver").body)["market"], json::parse(SILVER));
}

TEST_F(MarketRouteTest, BadKeysAndMissingFilesAre404NotServerErrors) {
  // Makes index and data disagree in two ways: one entry's category file does not exist, the
  // other's file exists but lacks the member.
  write(ff / "config.js", config_js("20260912180000", ", \"wti_crude\": {\"category\": \"Energy\", \"slug\": \"energy\"}, "
                                                      "\"copper\": {\"category\": \"Metals\", \"slug\": \"metals\"}"));
  const std::vector<std::pair<std::string, int>> cases = {
      {"/api/market", 400},                 // no key
      {"/api/market?key=", 400},            // empty counts as absent
      {"/api/market?key=platinum", 404},    // not in the index
      {"/api/market?key=..%2Fconfig", 404}, // not a key at all
      {"/api/market?key=GOLD", 404},
      {"/api/market?key=wti_crude", 404},   // indexed, data_energy.json missing
      {"/api/market?key=copper", 404},      // indexed, not in data_metals.json
  };
  for (const auto& [target, status] : cases) {
    // Asks for gzip on purpose: the error answers must still arrive uncompressed.
    auto r = get(target, true);
    EXPECT_EQ(r.status, status) << target;
    EXPECT_TRUE(json::parse(r.body)["error"].is_string()) << target;
    EXPECT_EQ(header(r, "Content-Encoding"), "") << target;
  }
  EXPECT_EQ(json::parse(get("/api/market?key=wti_crude").body)["error"], "data file missing: ff_data/data_energy.json");

  // The handler has already read a good config.js by now, so a 404 here shows it does not go on
  // answering from what it read earlier.
  fs::remove(ff / "config.js");
  EXPECT_EQ(get("/api/market?key=gold").status, 404);
  write(ff / "config.js", "window.__CONFIG__ = {\"index\": {");  // cut off
  EXPECT_EQ(get("/api/market?key=gold").status, 404);
  // The good config returns first, so that the broken data file is the only cause of the 500
  // below.
  write(ff / "config.js", config_js("20260912180000"));
  write(ff / "data_metals.json", "{\"gold\": {\"display_name\": \"Go");  // a broken file is a fault
  auto r = get("/api/market?key=gold");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body)["error"], "ff_data/data_metals.json is not a JSON object");
}

TEST_F(MarketRouteTest, ARefreshReplacingTheFilesIsPickedUp) {
  ASSERT_EQ(get("/api/market?key=gold", true).status, 200);  // fills the gzip cache
  // Same size and, on a coarse clock, the same modification time: the inode and the data version
  // still tell the new data set from the old one.
  std::string next = GOLD;
  // Both numbers are six characters long, so the new file has exactly the size of the old one.
  next.replace(next.find("2400.5"), 6, "2411.5");
  write(ff / "data_metals.json", metals(next));
  write(ff / "config.js", config_js("20260913180000"));
  // Gzip goes first because that answer was cached above and would be the stale one.
  for (bool gzip : {true, false}) {
    auto r = get("/api/market?key=gold", gzip);
    ASSERT_EQ(r.status, 200);
    const std::string text = gzip ? *gzip_decompress(r.body) : r.body;
    EXPECT_EQ(json::parse(text)["dataVersion"], "20260913180000");
    EXPECT_EQ(json::parse(text)["market"]["contracts"][0]["last"], 2411.5);
  }
  // A new config.js alone (category file untouched) still changes the version answered.
  write(ff / "config.js", config_js("20260914180000"));
  // The version is part of the compressed body, so a cache entry matched on the data file alone
  // would still answer 20260913180000.
  EXPECT_EQ(json::parse(*gzip_decompress(get("/api/market?key=gold", true).body))["dataVersion"], "20260914180000");
}

// The continuous_contract is divided between the two parts: seasonal_history goes to the panels,
// the rest to the chart. The panels also take the open interest, calendar spread and COT series.
// Members keep the order they had in the payload, and the "}" inside a string must not end an
// element early.
TEST(MarketParts, ChartAndPanelsSplitThePayloadInOrder) {
  const std::string payload =
      R"({"display_name": "Gold", "contracts": [{"last": 1}], "continuous_contract": {"label": "GC1!", )"
      R"("history": [{"date": "2026-01-02", "close": 1.5}], "seasonal_history": [{"date": "1990-01-02", "roll": true}], )"
      R"("data_quality": {}}, "daily_oi_series": [], "calendar_spread_series": [{"spread": "}"}], "cot_series": [1], "specs": {}})";
  EXPECT_EQ(market_part_text(payload, MarketPart::Chart),
            R"({"display_name": "Gold", "contracts": [{"last": 1}], "continuous_contract": {"label": "GC1!", )"
            R"("history": [{"date": "2026-01-02", "close": 1.5}], "data_quality": {}}, "specs": {}})");
  EXPECT_EQ(market_part_text(payload, MarketPart::Panels),
            R"({"continuous_contract": {"seasonal_history": [{"date": "1990-01-02", "roll": true}]}, )"
            R"("daily_oi_series": [], "calendar_spread_series": [{"spread": "}"}], "cot_series": [1]})");
  EXPECT_EQ(market_part_text(payload, MarketPart::Whole), payload);
  // A fault inside the nested record makes the whole cut fail instead of giving a partial text.
  EXPECT_FALSE(market_part_text("{\"continuous_contract\": {\"history\": [}", MarketPart::Chart));
  // No part parameter means the whole payload, while an unknown name gives an empty result, which
  // the route answers with 400.
  EXPECT_EQ(parse_market_part(std::nullopt), MarketPart::Whole);
  EXPECT_EQ(parse_market_part("chart"), MarketPart::Chart);
  EXPECT_EQ(parse_market_part("panels"), MarketPart::Panels);
  EXPECT_EQ(parse_market_part("head"), MarketPart::Head);
  EXPECT_FALSE(parse_market_part("all"));
}

// The head keeps the chart part's members and cuts only the two long series of the continuous
// record to their last rows; element texts (nested brackets, strings holding "]" or ",") kept.
TEST(MarketParts, HeadCutsTheLongSeriesToTheirLastRows) {
  std::string rows, volume;
  // Five rows more than the head keeps, so rows 0 to 4 are dropped and the first one left is
  // number 5, hence "d5" and the volume 5 below.
  for (std::size_t i = 0; i < HEAD_ROWS + 5; ++i) {
    // Doubled braces print as single ones: row 0 reads {"date": "d0", "note": "a],{b", "x": [0]}.
    rows += fmt::format("{}{{\"date\": \"d{}\", \"note\": \"a],{{b\", \"x\": [{}]}}", i ? ", " : "", i, i);
    volume += fmt::format("{}{}", i ? "," : "", i);
  }
  const std::string payload = R"({"display_name": "Gold", "continuous_contract": {"label": "GC1!", "history": [)" + rows +
                              R"(], "total_volume_series": [)" + volume +
                              R"(], "seasonal_history": [1, 2], "data_quality": {}}, "cot_series": [1], "specs": {}})";
  const auto head = market_part_text(payload, MarketPart::Head);
  ASSERT_TRUE(head);
  const json h = json::parse(*head), chart = json::parse(*market_part_text(payload, MarketPart::Chart));
  const json& cc = h["continuous_contract"];
  ASSERT_EQ(cc["history"].size(), HEAD_ROWS);
  EXPECT_EQ(cc["history"].front()["date"], "d5");
  EXPECT_EQ(cc["history"].back(), chart["continuous_contract"]["history"].back());
  EXPECT_EQ(cc["total_volume_series"].front(), 5);
  EXPECT_EQ(cc["total_volume_series"].size(), HEAD_ROWS);
  // With the two shortened series erased from both copies, whatever remains must be equal, so the
  // head loses nothing else the chart has.
  json rest = h, chart_rest = chart;
  for (json* j : {&rest, &chart_rest})
    for (const char* m : {"history", "total_volume_series"}) (*j)["continuous_contract"].erase(m);
  EXPECT_EQ(rest, chart_rest);

  struct Case {
    std::string_view array;
    std::size_t n;
    std::optional<std::string> kept;
  };
  // Kept elements are trimmed and joined with a comma and a space: " [1 , 2,3] " with n = 2 gives
  // "[2, 3]". An n above the element count keeps them all. The entire array is checked, so "[1,,
  // 2]" fails even though its last element is sound.
  for (const Case& c : {Case{"[]", 3, "[]"}, Case{" [1 , 2,3] ", 2, "[2, 3]"}, Case{"[1, 2]", 5, "[1, 2]"},
                        Case{R"([{"a": "]"}, ["[", 2]])", 1, R"([["[", 2]])"}, Case{"[1, 2", 1, std::nullopt},
                        Case{"[1,, 2]", 1, std::nullopt}, Case{"{}", 1, std::nullopt}, Case{"[1] 2", 1, std::nullopt}})
    EXPECT_EQ(last_array_elements(c.array, c.n), c.kept) << c.array;
}

TEST_F(MarketRouteTest, PartsAreAnsweredAndCachedApart) {
  // Taken before the part requests, to compare with the whole payload asked for after them. A
  // cache that ignored the part would return the chart or panels text there.
  const std::string market = json::parse(get("/api/market?key=silver").body)["market"].dump();
  auto chart = get("/api/market?key=silver&part=chart", true);
  auto panels = get("/api/market?key=silver&part=panels", true);
  ASSERT_EQ(chart.status, 200);
  ASSERT_EQ(panels.status, 200);
  const json c = json::parse(*gzip_decompress(chart.body))["market"];
  const json p = json::parse(*gzip_decompress(panels.body))["market"];
  EXPECT_EQ(c["continuous_contract"]["history"], json::parse(SILVER)["continuous_contract"]["history"]);
  EXPECT_EQ(p, json::parse("{\"continuous_contract\": {}}"));
  EXPECT_EQ(json::parse(*gzip_decompress(get("/api/market?key=silver", true).body))["market"].dump(), market);
  EXPECT_EQ(get("/api/market?key=silver&part=everything").status, 400);
  auto head = get("/api/market?key=silver&part=head", true);
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(json::parse(*gzip_decompress(head.body))["market"], c);  // shorter than the head: all rows
}

// The route over a real loopback connection: gzip on the wire when asked, plain otherwise.
TEST_F(MarketRouteTest, OverLoopbackHttp) {
  auto shared = std::make_shared<DashboardHandler>(ServerRoots{tmp.path(), tmp.path()}, default_services(), 0);
  // Port 0 lets the system choose a free port, which is why the number is read back from the
  // server.
  LocalServer server(0, shared);
  // The serving call blocks, so it runs on its own thread and refers to the server by reference.
  // The server must outlive that thread.
  std::thread loop([&] { server.serve_forever(); });
  const int port = server.port();
  auto z = orvanta::testing::raw_request(port, "GET /api/market?key=silver HTTP/1.0\r\nAccept-Encoding: gzip\r\n\r\n");
  auto p = orvanta::testing::raw_request(port, "GET /api/market?key=silver HTTP/1.0\r\n\r\n");
  auto missing = orvanta::testing::raw_request(port, "GET /api/market?key=nickel HTTP/1.0\r\n\r\n");
  // Stopping ends the loop, and the join waits for it. The checks come afterwards, since leaving
  // the test with the thread still joinable would terminate the process.
  server.stop();
  loop.join();
  EXPECT_EQ(z.status, 200);
  EXPECT_EQ(z.header("content-encoding"), "gzip");
  EXPECT_EQ(z.header("content-length"), std::to_string(z.body.size()));
  EXPECT_EQ(gzip_decompress(z.body), p.body);
  EXPECT_EQ(json::parse(p.body)["market"], json::parse(SILVER));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json::parse(missing.body)["error"], "unknown market: nickel");
}

// The dashboard's page is sent with the head of the market it opens on written in before its
// first script: the market the browser showed last (its cookie) when the data lists it, else the
// first market; a "<" in the data cannot end the tag. Without data, the page as it is.
TEST_F(MarketRouteTest, ThePageHoldsTheHeadOfItsOpeningMarket) {
  const std::string page = "<!doctype html><head><title>t</title><script>start()</script></head><body></body>";
  write(tmp / "index.html", page);
  write(tmp / "loading.html", page);
  const std::string tricky = R"({"display_name": "Silver </script><script>alert(1)</script> <!--", "continuous_contract": {"history": [{"date": "2026-09-11", "close": 30.5}]}})";
  write(ff / "data_metals.json", "{\"gold\": " + GOLD + ", \"silver\": " + tricky + "}");
  // The first key stays gold even when the cookie opens silver: the attribute names the first
  // market of the data, not the one held in the tag.
  const std::string open_tag = R"(<script type="application/json" id="orvanta-head" data-first-key="gold">)";
  // The cookie must match by its full name, and blanks around its value are dropped. A value that
  // is not a listed market falls back to the first one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "gold"},
      {"orvanta_open=silver", "silver"},
      {"a=1; orvanta_open=silver ; b=2", "silver"},
      {"orvanta_open=platinum", "gold"},  // not in the data
      {"orvanta_open=../x", "gold"},
      {"xorvanta_open=silver", "gold"},
  };
  for (const auto& [cookie, key] : cases) {
    SCOPED_TRACE(cookie);
    std::map<std::string, std::string> headers;
    if (!cookie.empty()) headers["cookie"] = cookie;
    for (const char* target : {"/", "/index.html"}) {
      const auto r = get(target, false, headers);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(header(r, "Content-Length"), std::to_string(r.body.size()));
      EXPECT_EQ(header(r, "Cache-Control"), "no-store, must-revalidate");
      EXPECT_EQ(header(r, "Last-Modified"), "");
      const auto at = r.body.find(open_tag);
      ASSERT_EQ(at, page.find("<script")) << r.body;
      const auto from = at + open_tag.size(), to = r.body.find("</script>", from);
      ASSERT_NE(to, std::string::npos);
      // Removing everything from the inserted tag to the line break behind its end must give back
      // the original page, so nothing else was altered.
      EXPECT_EQ(r.body.substr(0, at) + r.body.substr(r.body.find('\n', to) + 1), page);
      const std::string held = r.body.substr(from, to - from);
      // The silver name contains "</script>" and "<!--", yet no "<" may appear. As the text must
      // still parse to the same data below, each one has to be written as a JSON escape.
      EXPECT_EQ(held.find('<'), std::string::npos);
      EXPECT_EQ(json::parse(held), json::parse(get("/api/market?key=" + key + "&part=head").body));
    }
  }
  // Another page, and the page without data, go as they are (the file itself, streamed).
  const auto as_it_is = [](const Response& r) {
    std::string out(r.file ? r.file->size : 0, '\0');
    // A response carries its content either in an open file or in the body. This reads the full
    // file from offset 0, and takes the body when there is no file or the read fails.
    return r.file && orvanta::platform::read_exact_at(r.file->handle, 0, out.data(), out.size()) ? out : r.body;
  };
  EXPECT_EQ(as_it_is(get("/loading.html")), page);
  fs::remove(ff / "config.js");
  EXPECT_EQ(as_it_is(get("/")), page);
}

}  // namespace
