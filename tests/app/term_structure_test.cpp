// The curve, contract-spread and delivery-month routes over a small real archive file.
#include <gtest/gtest.h>

#include <sqlite3.h>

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

std::int32_t day(const char* iso) {
  return static_cast<std::int32_t>(core::parse_iso_date(iso)->time_since_epoch().count());
}

// Weekday sessions from `first` to `last` at closes base, base + step, ...
ContractBars contract(const char* symbol, const char* delivery, const char* expiry, const char* first,
                      const char* last, double base, double step = 1) {
  ContractBars c{symbol, delivery, std::string(expiry), {}};
  double close = base;
  for (std::int32_t d = day(first); d <= day(last); ++d) {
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
  void SetUp() override {
    std::filesystem::create_directories(root.path() / "ff_data");
    archive::connect(db(), [&](archive::Connection& c) {
      generator::write_contract_bars(c, "gold", {contract("GCG26", "2026-02", "2026-02-25", "2026-01-05", "2026-03-06", 2000),
                                                 contract("GCJ26", "2026-04", "2026-04-28", "2026-01-05", "2026-03-06", 2010),
                                                 contract("GCM26", "2026-06", "2026-06-26", "2026-01-12", "2026-03-06", 2020),
                                                 contract("GCZ25", "2025-12", "2025-12-29", "2026-01-05", "2026-01-06", 1900)});
    });
  }
  std::filesystem::path db() const { return root.path() / "ff_data" / "orvanta.db"; }
  TermStructureAnswer get(std::string_view target) const {
    const auto q = target.find('?');
    return term_structure_answer(target.substr(0, q), QueryParams(q == std::string_view::npos ? "" : target.substr(q + 1)),
                                 db());
  }
  testing::TempDir root;
};

TEST_F(TermStructureTest, BadInputAnswersAnErrorText) {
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
    ASSERT_TRUE(a.body.contains("error")) << a.body;
    EXPECT_NE(a.body["error"].get<std::string>().find(c.error_part), std::string::npos) << a.body;
  }
  EXPECT_EQ(get("/api/curve?market=gold&date=2025-12-31").body["first_date"], "2026-01-05");
  // The table is untouched by the hostile parameters.
  EXPECT_EQ(get("/api/market-contracts?market=gold").body["contracts"].size(), 4u);
}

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
    for (const auto& row : a.body["contracts"]) got.push_back(row["contract"]);
    EXPECT_EQ(got, c.contracts);
  }
  // 2026-01-12 is the fifth session: February 2004, April 2014, June's first bar 2020.
  const auto a = get("/api/curve?market=gold&date=2026-01-12");
  ASSERT_EQ(a.body["contracts"].size(), 3u);
  const json& feb = a.body["contracts"][0];
  EXPECT_EQ(feb["close"], 2005);
  EXPECT_EQ(feb["volume"], 100);
  EXPECT_EQ(feb["expiry"], "2026-02-25");
  EXPECT_EQ(feb["days_to_expiry"], 44);
  EXPECT_EQ(a.body["contracts"][2]["close"], 2020);
  EXPECT_EQ(a.body["shape"], "contango");
  EXPECT_EQ(a.body["first_date"], "2026-01-05");
  EXPECT_EQ(a.body["requested_date"], "2026-01-12");
}

TEST_F(TermStructureTest, SpreadCoversOnlySessionsBothContractsSettled) {
  const auto a = get("/api/contract-spread?market=gold&front=GCM26&back=GCG26");
  ASSERT_EQ(a.status, 200) << a.body;
  const json& rows = a.body["rows"];
  ASSERT_EQ(rows.size(), 40u);  // June from 2026-01-12 to 2026-03-06
  EXPECT_EQ(rows.front()["date"], "2026-01-12");
  EXPECT_EQ(rows.front()["spread"], 15);  // 2020 - 2005
  EXPECT_EQ(rows.back()["date"], "2026-03-06");
  for (const auto& r : rows)
    EXPECT_DOUBLE_EQ(r["spread"].get<double>(), r["front_close"].get<double>() - r["back_close"].get<double>());
  EXPECT_EQ(a.body["back_expiry"], "2026-02-25");

  const auto z = get("/api/delivery-seasonal?market=gold&month=Z");
  ASSERT_EQ(z.status, 200) << z.body;
  ASSERT_EQ(z.body["years"].size(), 1u);
  EXPECT_EQ(z.body["years"][0]["year"], 2025);
  EXPECT_EQ(z.body["years"][0]["dates"], json({"2026-01-05", "2026-01-06"}));
  EXPECT_EQ(z.body["years"][0]["closes"], json({1900, 1901}));
}

TEST_F(TermStructureTest, ReadsTheLastCommitWhileARefreshWrites) {
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer,
                         "BEGIN IMMEDIATE; INSERT INTO contract_bars (market_key, date, contract_symbol, close, expiry) "
                         "VALUES ('gold', '2026-03-09', 'GCJ26', 2500, '2026-04-28');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(get("/api/curve?market=gold").body["date"], "2026-03-06");
  ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
  EXPECT_EQ(get("/api/curve?market=gold").body["date"], "2026-03-09");
}

TEST(TermStructureRoutes, AnswerJsonWithNoStoreAndEmptyDataWithoutAnArchive) {
  testing::TempDir root;
  std::filesystem::create_directories(root.path() / "ff_data");
  DashboardHandler h(ServerRoots{root.path(), root.path()}, default_services(), 8000);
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
    std::map<std::string, std::string> headers(r.headers.begin(), r.headers.end());
    EXPECT_EQ(headers["Cache-Control"], "no-store");
    EXPECT_EQ(headers["Content-Type"], "application/json; charset=utf-8");
    EXPECT_NE(r.body.find(c.body_part), std::string::npos) << r.body;
  }
  EXPECT_FALSE(std::filesystem::exists(root.path() / "ff_data" / "orvanta.db"));  // never created by a read
}

TEST_F(TermStructureTest, MarketWithoutBarsAnswersEmptyData) {
  const auto a = get("/api/curve?market=wti_crude&date=2026-01-05");
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body["contracts"].empty());
  EXPECT_TRUE(a.body["date"].is_null());
}

}  // namespace
}  // namespace orvanta::app
