// The curve, contract-spread and delivery-month routes over a small real archive file.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>

#include "app/dashboard_handler.hpp"
#include "app/term_structure.hpp"
#include "core/dates.hpp"
#include "generator/archive.hpp"
#include "generator/contract_bars.hpp"
#include "support/temp_dir.hpp"

namespace orvanta::app {
namespace {

using core::json;
using generator::ContractBar;
using generator::ContractBars;
namespace archive = generator::archive;

// Turns an ISO date into a day number counted from 1970-01-01, so "1970-01-02" gives 1. The parse
// result is dereferenced without a check, so only valid dates may be passed in.
std::int32_t day(const char* iso) {
  return static_cast<std::int32_t>(core::parse_iso_date(iso)->time_since_epoch().count());
}

// Weekday sessions from `first` to `last` at closes base, base + step, ...
ContractBars contract(const char* symbol, const char* delivery, const char* expiry, const char* first,
                      const char* last, double base, double step = 1) {
  ContractBars c{symbol, delivery, std::string(expiry), {}};
  double close = base;
  // Both ends are included, so equal first and last weekdays give one bar.
  for (std::int32_t d = day(first); d <= day(last); ++d) {
    // Index 0 is Monday, so 5 and 6 are the weekend. Skipping before the step makes the close rise
    // per session, not per calendar day: from a base of 2000 on Monday 2026-01-05, Friday closes
    // at 2004 and the next Monday at 2005.
    if (core::weekday_index(core::Days{date::days{d}}) >= 5) continue;
    c.bars.push_back(ContractBar{d, close, close + 2, close - 2, close, 100});
    close += step;
  }
  return c;
}

// Gold, sessions 2026-01-05 (Mon) .. 2026-03-06 (Fri): February expires on 2026-02-25 and still
// shows bars after it; April and June trade above it (contango). GCZ25 is December's contract a
// year earlier, for the delivery-month view.
class TermStructureTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so rows that one test adds or destroys are not
  // seen by another.
  void SetUp() override {
    // SQLite creates a missing database file but not its folder, so the folder must exist before
    // the connection is opened.
    std::filesystem::create_directories(root.path() / "ff_data");
    archive::connect(db(), [&](archive::Connection& c) {
      // June starts a week after the others, so a spread against it has a later first row.
      // December's two bars both lie after its expiry, which makes it a contract with stored
      // prices but none that count.
      generator::write_contract_bars(c, "gold", {contract("GCG26", "2026-02", "2026-02-25", "2026-01-05", "2026-03-06", 2000),
                                                 contract("GCJ26", "2026-04", "2026-04-28", "2026-01-05", "2026-03-06", 2010),
                                                 contract("GCM26", "2026-06", "2026-06-26", "2026-01-12", "2026-03-06", 2020),
                                                 contract("GCZ25", "2025-12", "2025-12-29", "2026-01-05", "2026-01-06", 1900)});
    });
  }
  std::filesystem::path db() const { return root.path() / "ff_data" / "orvanta.db"; }
  // Splits the target at the first '?' and calls the route code directly, without the HTTP
  // handler.
  TermStructureAnswer get(std::string_view target) const {
    const auto q = target.find('?');
    // The npos test is needed: npos + 1 wraps to 0, so a target without '?' would otherwise pass
    // its whole path as the query.
    return term_structure_answer(target.substr(0, q), QueryParams(q == std::string_view::npos ? "" : target.substr(q + 1)),
                                 db());
  }
  testing::TempDir root;
};

TEST_F(TermStructureTest, BadInputAnswersAnErrorText) {
  // error_part is only a fragment of the message, so wording around it can change freely. The
  // silver row shows that contracts are looked up within their market: GCG26 exists, but only
  // under gold.
  struct Case {
    const char* target;
    int status;
    const char* error_part;
  } cases[] = {
      {"/api/curve", 400, "missing market"},
      {"/api/curve?market=nope", 400, "unknown market"},
      {"/api/curve?market=GOLD", 400, "unknown market"},
      {"/api/curve?market=gold'%20OR%20'1'='1", 400, "unknown market"},
      {"/api/curve?market=gold&date=2026-13-01", 400, "YYYY-MM-DD"},
      {"/api/curve?market=gold&date=2026-1-5", 400, "YYYY-MM-DD"},
      {"/api/curve?market=gold&date=2026-01-05'--", 400, "YYYY-MM-DD"},
      {"/api/curve?market=gold&date=2025-12-31", 404, "first date held"},
      {"/api/contract-spread?market=gold&back=GCJ26", 400, "missing front"},
      {"/api/contract-spread?market=gold&front=GCG26", 400, "missing back"},
      {"/api/contract-spread?market=gold&front=G&back=GCJ26", 400, "invalid front"},
      {"/api/contract-spread?market=gold&front=GCG26&back=GCJ26'%20OR%201=1", 400, "invalid back"},
      {"/api/contract-spread?market=gold&front=GCG26&back=GCG26", 400, "different"},
      {"/api/contract-spread?market=gold&front=GCZ99&back=GCJ26", 400, "unknown contract"},
      {"/api/contract-spread?market=silver&front=GCG26&back=GCJ26", 400, "unknown contract"},
      {"/api/contract-spread?market=unknown&front=GCG26&back=GCJ26", 400, "unknown market"},
      {"/api/delivery-seasonal?market=gold", 400, "missing month"},
      {"/api/delivery-seasonal?market=gold&month=A", 400, "letter"},
      {"/api/delivery-seasonal?market=gold&month=ZZ", 400, "letter"},
      {"/api/market-contracts?market=", 400, "missing market"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto a = get(c.target);
    EXPECT_EQ(a.status, c.status) << a.body;
    // The answer is const, and reading an absent key of a const json object is undefined, so the
    // test has to stop here if there is no error member.
    ASSERT_TRUE(a.body.contains("error")) << a.body;
    EXPECT_NE(a.body["error"].get<std::string>().find(c.error_part), std::string::npos) << a.body;
  }
  // The 404 for a date before the archive begins also carries the earliest date held, so a caller
  // can ask again with a usable one.
  EXPECT_EQ(get("/api/curve?market=gold&date=2025-12-31").body["first_date"], "2026-01-05");
  // The table is untouched by the hostile parameters.
  EXPECT_EQ(get("/api/market-contracts?market=gold").body["contracts"].size(), 4u);
}

// An omitted date means the latest session, and a date without a session falls back to the nearest
// earlier one. A contract is listed up to and including its expiry day, whatever bars are stored
// after it.
TEST_F(TermStructureTest, CurveIsTheSessionOnOrBeforeTheDateInExpiryOrder) {
  struct Case {
    const char* query;
    const char* session;
    std::vector<std::string> contracts;
  } cases[] = {
      {"", "2026-03-06", {"GCJ26", "GCM26"}},                       // latest; February has expired
      {"&date=2026-01-06", "2026-01-06", {"GCG26", "GCJ26"}},       // December's late bars are past its expiry
      {"&date=2026-01-10", "2026-01-09", {"GCG26", "GCJ26"}},         // Saturday -> Friday
      {"&date=2026-02-25", "2026-02-25", {"GCG26", "GCJ26", "GCM26"}},  // expiry day still listed
      {"&date=2026-02-26", "2026-02-26", {"GCJ26", "GCM26"}},         // a bar after expiry is not
      {"&date=2030-01-01", "2026-03-06", {"GCJ26", "GCM26"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto a = get(std::string("/api/curve?market=gold") + c.query);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["date"], c.session);
    std::vector<std::string> got;
    // Symbols are collected in answer order, so the comparison below checks the sorting as well as
    // the membership.
    for (const auto& row : a.body["contracts"]) got.push_back(row["contract"]);
    EXPECT_EQ(got, c.contracts);
  }
  // 2026-01-12 is the fifth session: February 2004, April 2014, June's first bar 2020.
  const auto a = get("/api/curve?market=gold&date=2026-01-12");
  ASSERT_EQ(a.body["contracts"].size(), 3u);
  const json& feb = a.body["contracts"][0];
  // Five sessions, 2026-01-05 to 2026-01-09, come before this one, so February has risen five
  // steps of 1 from its base of 2000.
  EXPECT_EQ(feb["close"], 2005);
  EXPECT_EQ(feb["volume"], 100);
  EXPECT_EQ(feb["expiry"], "2026-02-25");
  // Calendar days, not sessions: 19 left in January plus 25 in February.
  EXPECT_EQ(feb["days_to_expiry"], 44);
  EXPECT_EQ(a.body["contracts"][2]["close"], 2020);
  // Closes rise with expiry: 2005 for February, 2015 for April, 2020 for June.
  EXPECT_EQ(a.body["shape"], "contango");
  EXPECT_EQ(a.body["first_date"], "2026-01-05");
  EXPECT_EQ(a.body["requested_date"], "2026-01-12");
}

TEST_F(TermStructureTest, SpreadCoversOnlySessionsBothContractsSettled) {
  // The later month is given as front on purpose: front and back follow the query, not the expiry
  // order, and the spread is front minus back.
  const auto a = get("/api/contract-spread?market=gold&front=GCM26&back=GCG26");
  ASSERT_EQ(a.status, 200) << a.body;
  const json& rows = a.body["rows"];
  // June from 2026-01-12 up to February's expiry on 2026-02-25: February's later bars are stale
  // prices of an expired contract and enter no spread.
  ASSERT_EQ(rows.size(), 33u);
  EXPECT_EQ(rows.front()["date"], "2026-01-12");
  EXPECT_EQ(rows.front()["spread"], 15);  // 2020 - 2005
  EXPECT_EQ(rows.back()["date"], "2026-02-25");
  // Ties each spread to the two closes in its own row, so a row that mixed prices of different
  // days would show up.
  for (const auto& r : rows)
    EXPECT_DOUBLE_EQ(r["spread"].get<double>(), r["front_close"].get<double>() - r["back_close"].get<double>());
  EXPECT_EQ(a.body["back_expiry"], "2026-02-25");

  // December 2025's bars here all lie after its expiry: no year of stale prices.
  const auto z = get("/api/delivery-seasonal?market=gold&month=Z");
  ASSERT_EQ(z.status, 200) << z.body;
  // A year with no usable bar is left out altogether, not returned as an entry with empty lists.
  EXPECT_EQ(z.body["years"], json::array());

  // February's year stops at its expiry.
  const auto g = get("/api/delivery-seasonal?market=gold&month=G");
  ASSERT_EQ(g.status, 200) << g.body;
  ASSERT_EQ(g.body["years"].size(), 1u);
  EXPECT_EQ(g.body["years"][0]["year"], 2026);
  EXPECT_EQ(g.body["years"][0]["contract"], "GCG26");
  EXPECT_EQ(g.body["years"][0]["dates"].front(), "2026-01-05");
  EXPECT_EQ(g.body["years"][0]["closes"].front(), 2000);
  EXPECT_EQ(g.body["years"][0]["dates"].back(), "2026-02-25");
  // Five sessions more than the spread above, because February alone starts on 2026-01-05 and has
  // no need to wait for June.
  EXPECT_EQ(g.body["years"][0]["dates"].size(), 38u);  // 2026-01-05 .. 2026-02-25
}

// A back month without a bar on the curve's day keeps its last settle on or before it, dated.
TEST_F(TermStructureTest, CurveHoldsEveryLiveContractAtItsLastSettle) {
  // This second write for gold adds August next to the contracts from SetUp, which the expected
  // rows below still list. August has bars on two days only, leaving gaps before, between and
  // after them.
  archive::connect(db(), [&](archive::Connection& c) {
    ContractBars aug{"GCQ26", "2026-08", std::string("2026-08-27"), {}};
    for (const char* d : {"2026-03-02", "2026-03-04"}) aug.bars.push_back(ContractBar{day(d), 2100, 2100, 2100, 2100, 0});
    generator::write_contract_bars(c, "gold", {aug});
  });
  // The session comes from the market as a whole, while each row keeps its own bar date. For
  // 2026-03-03 the session is that day, but August's row is dated 2026-03-02; for Sunday
  // 2026-03-01 August has no earlier bar and is absent.
  struct Case {
    const char* query;
    const char* session;
    std::vector<std::pair<std::string, std::string>> contracts;  // contract, its bar's date
  } cases[] = {
      {"", "2026-03-06", {{"GCJ26", "2026-03-06"}, {"GCM26", "2026-03-06"}, {"GCQ26", "2026-03-04"}}},
      {"&date=2026-03-03", "2026-03-03", {{"GCJ26", "2026-03-03"}, {"GCM26", "2026-03-03"}, {"GCQ26", "2026-03-02"}}},
      {"&date=2026-03-01", "2026-02-27", {{"GCJ26", "2026-02-27"}, {"GCM26", "2026-02-27"}}},  // August not yet traded
      {"&date=2026-02-25", "2026-02-25", {{"GCG26", "2026-02-25"}, {"GCJ26", "2026-02-25"}, {"GCM26", "2026-02-25"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto a = get(std::string("/api/curve?market=gold") + c.query);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body["date"], c.session);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& row : a.body["contracts"]) got.emplace_back(row["contract"], row["bar_date"]);
    EXPECT_EQ(got, c.contracts);
    // The held price takes part in the shape too: on 2026-03-06 the closes are 2054, 2059 and
    // August's 2100.
    EXPECT_EQ(a.body["shape"], "contango");
  }
  const auto a = get("/api/curve?market=gold");
  EXPECT_EQ(a.body["contracts"][2]["close"], 2100);
  // From 2026-03-06 to 2026-08-27 is 174 days; counting from August's own bar on 2026-03-04 would
  // give 176.
  EXPECT_EQ(a.body["contracts"][2]["days_to_expiry"], 174);  // counted from the curve's day
}

// Crude oil's May 2020 contract settled at -37.63 on 2020-04-20: the price stays on the curve, in
// the spread and in the delivery month's year.
TEST_F(TermStructureTest, NegativeSettlesAreKept) {
  archive::connect(db(), [&](archive::Connection& c) {
    // May's last bar falls on its expiry day and still counts, so all three of its closes are
    // expected in the delivery-month view.
    ContractBars may{"CLK20", "2020-05", std::string("2020-04-21"), {}}, june{"CLM20", "2020-06", std::string("2020-05-19"), {}};
    for (auto [d, close] : {std::pair{"2020-04-17", 18.27}, {"2020-04-20", -37.63}, {"2020-04-21", 10.01}})
      may.bars.push_back(ContractBar{day(d), close, close, close, close, 1000});
    for (auto [d, close] : {std::pair{"2020-04-17", 25.03}, {"2020-04-20", 20.43}, {"2020-04-21", 11.57}})
      june.bars.push_back(ContractBar{day(d), close, close, close, close, 1000});
    generator::write_contract_bars(c, "wti_crude", {may, june});
  });
  const auto curve = get("/api/curve?market=wti_crude&date=2020-04-20");
  ASSERT_EQ(curve.status, 200) << curve.body;
  ASSERT_EQ(curve.body["contracts"].size(), 2u);
  EXPECT_EQ(curve.body["contracts"][0]["close"], -37.63);
  // -37.63 is below 20.43, so the curve rises. A shape taken from the ratio of the two prices
  // would get the sign wrong here.
  EXPECT_EQ(curve.body["shape"], "contango");
  const auto spread = get("/api/contract-spread?market=wti_crude&front=CLK20&back=CLM20");
  ASSERT_EQ(spread.status, 200) << spread.body;
  ASSERT_EQ(spread.body["rows"].size(), 3u);
  // -37.63 - 20.43 = -58.06. EXPECT_EQ compares exactly, so a stray last digit from the
  // subtraction would fail.
  EXPECT_EQ(spread.body["rows"][1]["spread"], -58.06);
  const auto k = get("/api/delivery-seasonal?market=wti_crude&month=K");
  EXPECT_EQ(k.body["years"][0]["closes"], json({18.27, -37.63, 10.01}));
}

// An archive that is there but cannot be read is a server error with the reason on every route,
// never empty data or an unknown contract.
TEST_F(TermStructureTest, UnreadableArchiveAnswers500WithTheReason) {
  const std::vector<std::string> targets = {"/api/curve?market=gold", "/api/curve?market=gold&date=2026-02-02",
                                            "/api/contract-spread?market=gold&front=GCJ26&back=GCM26",
                                            "/api/market-contracts?market=gold", "/api/delivery-seasonal?market=gold&month=J"};
  // Does the same split as get() but passes a 20 ms busy timeout, so the locked reads give up
  // quickly. The targets here must contain a '?', as there is no check for a missing one.
  const auto answer = [&](const std::string& target) {
    const auto q = target.find('?');
    return term_structure_answer(std::string_view(target).substr(0, q), QueryParams(std::string_view(target).substr(q + 1)),
                                 db(), /*busy_timeout_ms=*/20);
  };
  // Busy: a writer holds the file exclusively.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db().string().c_str(), &writer), SQLITE_OK);
  // Under write-ahead logging BEGIN EXCLUSIVE alone still lets readers in; the exclusive locking
  // mode is what shuts them out. The UPDATE makes the writer really change the file, and is rolled
  // back later.
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                                 "UPDATE contract_bars SET volume = 1 WHERE contract_symbol = 'GCZ25';",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  for (const auto& t : targets) {
    const auto a = answer(t);
    EXPECT_EQ(a.status, 500) << t << " " << a.body;
    // value() falls back to an empty string when there is no error member, so a wrong answer fails
    // the check and the loop goes on to the next route.
    EXPECT_NE(a.body.value("error", "").find("archive cannot be read"), std::string::npos) << t << " " << a.body;
  }
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  // In exclusive locking mode the end of a transaction does not release the file lock, so the
  // connection must be closed before the reads below can succeed.
  sqlite3_close(writer);
  // The same requests succeed at once, so a failed read is not remembered.
  for (const auto& t : targets) EXPECT_EQ(answer(t).status, 200) << t;

  // Not a database at all.
  std::filesystem::remove(db().string() + "-wal");
  std::filesystem::remove(db().string() + "-shm");
  { std::ofstream(db(), std::ios::binary | std::ios::trunc) << std::string(4096, 'x'); }
  // The file exists and opens, but its 4096 bytes lack the SQLite header, so the failure shows
  // only on reading. It must give the same answer as a locked file.
  for (const auto& t : targets) {
    const auto a = answer(t);
    EXPECT_EQ(a.status, 500) << t << " " << a.body;
    EXPECT_NE(a.body.value("error", "").find("archive cannot be read"), std::string::npos) << t << " " << a.body;
  }
}

// The writer keeps its transaction open across the first read, so the order of the steps is the
// test: insert, read the old state, commit, read the new one.
TEST_F(TermStructureTest, ReadsTheLastCommitWhileARefreshWrites) {
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db().string().c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer,
                         "BEGIN IMMEDIATE; INSERT INTO contract_bars (market_key, date, contract_symbol, close, expiry) "
                         "VALUES ('gold', '2026-03-09', 'GCJ26', 2500, '2026-04-28');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The uncommitted bar of 2026-03-09 must neither show up nor block the read.
  EXPECT_EQ(get("/api/curve?market=gold").body["date"], "2026-03-06");
  ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
  // Seen without any reset, so each request looks at the archive afresh.
  EXPECT_EQ(get("/api/curve?market=gold").body["date"], "2026-03-09");
}

// Goes through the full handler to check what get() skips: the headers and the serialized text. It
// uses its own directory, not the fixture, because no archive may exist.
TEST(TermStructureRoutes, AnswerJsonWithNoStoreAndEmptyDataWithoutAnArchive) {
  testing::TempDir root;
  std::filesystem::create_directories(root.path() / "ff_data");
  DashboardHandler h(ServerRoots{root.path(), root.path()}, default_services(), 8000);
  // Without an archive the listings are empty, but a spread names contracts and none is known, so
  // it is refused. The date is checked even though there is nothing to look up: February 2026 has
  // no 30th. The body parts rely on the space the serializer puts after a colon.
  struct Case {
    const char* target;
    int status;
    const char* body_part;
  } cases[] = {
      {"/api/curve?market=gold", 200, "\"contracts\": []"},
      {"/api/market-contracts?market=gold", 200, "\"contracts\": []"},
      {"/api/contract-spread?market=gold&front=GCG26&back=GCJ26", 400, "unknown contract"},
      {"/api/curve?market=gold&date=2026-02-30", 400, "YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = h.handle(Request{"GET", c.target, {}});
    EXPECT_EQ(r.status, c.status);
    // Copied into a map for lookup by name. A missing header reads as an empty string and fails
    // the comparison.
    std::map<std::string, std::string> headers(r.headers.begin(), r.headers.end());
    EXPECT_EQ(headers["Cache-Control"], "no-store");
    EXPECT_EQ(headers["Content-Type"], "application/json; charset=utf-8");
    EXPECT_NE(r.body.find(c.body_part), std::string::npos) << r.body;
  }
  // SQLite's default open mode creates a missing file, so a read that used it would leave an empty
  // archive behind.
  EXPECT_FALSE(std::filesystem::exists(root.path() / "ff_data" / "orvanta.db"));  // never created by a read
}

// Here the archive exists but holds nothing for this market. With no first date to compare
// against, an early date is not the 404 that gold gives, but an empty curve with a null date.
TEST_F(TermStructureTest, MarketWithoutBarsAnswersEmptyData) {
  const auto a = get("/api/curve?market=wti_crude&date=2026-01-05");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body["contracts"].empty());
  EXPECT_TRUE(a.body["date"].is_null());
}

}  // namespace
}  // namespace orvanta::app
