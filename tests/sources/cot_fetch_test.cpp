/*
 * Runs the COT download and its fallbacks against a fake HTTP peer and compares results, request
 * URLs and console lines. Three datasets are fetched and combined by market category. If they
 * yield nothing, a plain text file serves the physical markets, and the outcome is kept for the
 * process. The remaining tests cover reading stored series through a supplied archive reader and
 * the choice between stored and fetched data. Because the kept outcome is shared state, the
 * fixture clears it around each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/http.hpp"
#include "sources/cot_archive.hpp"
#include "sources/cot_client.hpp"
#include "sources/cot_legacy.hpp"
#include "sources/cot_detail.hpp"
#include "sources/fake_http.hpp"

namespace orvanta::sources {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::FakeHttp;

// The last market has no code, so it can never be requested or matched. That is why full coverage
// of this list means three markets.
const std::vector<CotMarket> MARKETS{
    {"wti_crude", "Energy", "067651"},
    {"eur_fx", "Currencies", "099741"},
    {"jpy_fx", "Currencies", "097741"},
    {"no_code", "Energy", ""},
};

// Makes one row in the shape of the service's answer, with the numbers as quoted text, so the
// parser has to convert them. The long and short columns are parameters because the datasets name
// them differently: legacy uses the _all ending and the other two do not.
std::string socrata_row(const std::string& code, const std::string& date, const std::string& long_field,
                        const std::string& short_field, long long lng, long long sht) {
  return "{\"report_date_as_yyyy_mm_dd\": \"" + date + "T00:00:00.000\", \"cftc_contract_market_code\": \"" +
         code + "\", \"contract_market_name\": \"M " + code + "\", \"open_interest_all\": \"1000\", \"" +
         long_field + "\": \"" + std::to_string(lng) + "\", \"" + short_field + "\": \"" + std::to_string(sht) +
         "\"}";
}

std::string disagg(const std::string& code, long long lng) {
  return socrata_row(code, "2026-09-08", "prod_merc_positions_long", "prod_merc_positions_short", lng, 1);
}
std::string tff(const std::string& code, long long lng) {
  return socrata_row(code, "2026-09-08", "lev_money_positions_long", "lev_money_positions_short", lng, 1);
}
std::string legacy(const std::string& code, long long lng) {
  return socrata_row(code, "2026-09-08", "comm_positions_long_all", "comm_positions_short_all", lng, 1);
}

// A fresh object, and so a fresh FakeHttp with no routes or recorded requests, is created for each
// test. The process-wide map is not part of that object and would carry over, so it is reset on
// both sides.
class CotFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ORVANTA_UPSTREAM");
    detail::reset_cot_process_state();
  }
  void TearDown() override { detail::reset_cot_process_state(); }
  FakeHttp http;
};

TEST_F(CotFetch, DatasetQueryIsExact) {
  setenv("ORVANTA_UPSTREAM", "http://127.0.0.1:8900", 1);
  http.route("/resource/72hh-3qpy.json", 200, "[]");
  ::testing::internal::CaptureStdout();
  // The plus sign in the last code must be sent as %2B, because a bare + in a query stands for a
  // space. The expected URL has both: + around the words of the filter and %2B inside the code.
  fetch_cftc_dataset(http, CFTC_DATASETS[0], {"067651", "13874A", "13874+"});
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(http.requests.size(), 1u);
  const auto& req = http.requests[0];
  EXPECT_EQ(req.url,
            "http://127.0.0.1:8900/resource/72hh-3qpy.json?%24limit=50000"
            "&%24select=report_date_as_yyyy_mm_dd%2Ccftc_contract_market_code%2Ccontract_market_name%2C"
            "market_and_exchange_names%2Copen_interest_all%2Cprod_merc_positions_long%2Cprod_merc_positions_short"
            "&%24where=cftc_contract_market_code+in%28%27067651%27%2C%2713874A%27%2C%2713874%2B%27%29"
            "&%24order=report_date_as_yyyy_mm_dd+DESC");
  EXPECT_EQ(req.timeout_seconds, 30.0);
  ASSERT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(req.headers[0], (std::pair<std::string, std::string>{"User-Agent", "Mozilla/5.0"}));
  // A failed ASSERT above would leave the function before this line, in which case SetUp of the
  // next test removes the variable.
  unsetenv("ORVANTA_UPSTREAM");

  // Empties the record so that the check below sees only what the call without codes sends.
  http.requests.clear();
  EXPECT_TRUE(fetch_cftc_dataset(http, CFTC_DATASETS[0], {}).empty());
  EXPECT_TRUE(http.requests.empty());  // no codes, no request
}

TEST_F(CotFetch, FailedAnswersRaiseInsteadOfGivingRows) {
  struct Case {
    long status;
    std::string body;
    std::string error;
  } cases[] = {
      {429, "Too Many Requests", "HTTP 429"},
      {200, "<!DOCTYPE html><html><body>Checking your browser</body></html>", "HTML"},
      {200, "{\"error\": true, \"message\": \"query.soql.no-such-column\"}", "not a JSON array"},
      {200, "[{\"cftc_contract_market_code\": \"0676", "not a JSON array"},  // truncated
      {0, "", "Connection refused"},
  };
  // Status 200 alone does not make an answer usable: an HTML page, a JSON object and a truncated
  // list have to raise too. Status 0 registers no route, so the fake peer answers as if nothing
  // were listening. Without the exception a broken answer would look like a dataset with no rows.
  for (const auto& c : cases) {
    FakeHttp peer;
    if (c.status) peer.route("/resource/", c.status, c.body);
    try {
      fetch_cftc_dataset(peer, CFTC_DATASETS[2], {"067651"});
      // Reached only if the call returned, which would otherwise let the case pass unnoticed.
      ADD_FAILURE() << "no error for " << c.body;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

TEST_F(CotFetch, CurrencyMarketPrefersLegacyThenTff) {
  // The datasets overlap: 099741 appears in all three and 067651 in two. The long values 10 to 31
  // are distinct, so a result shows which row was chosen.
  http.route("/resource/72hh-3qpy.json", 200, "[" + disagg("067651", 10) + "," + disagg("099741", 11) + "]");
  http.route("/resource/gpe5-46if.json", 200, "[" + tff("099741", 20) + "," + tff("097741", 21) + "]");
  http.route("/resource/6dca-aqww.json", 200, "[" + legacy("099741", 30) + "," + legacy("067651", 31) + "]");
  ::testing::internal::CaptureStdout();
  auto map = fetch_cftc_cot_api(http, MARKETS);
  auto out = ::testing::internal::GetCapturedStdout();
  // The market without a code is not counted and is not reported as uncovered either.
  ASSERT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("067651")[0].cot_report, "Disaggregated Futures Only");  // physical: disaggregated
  EXPECT_EQ(map.at("067651")[0].cot_long, 10);
  EXPECT_EQ(map.at("099741")[0].cot_report, "Legacy Futures Only");         // currency: legacy first
  EXPECT_EQ(map.at("099741")[0].cot_label, "Commercial Net");
  EXPECT_EQ(map.at("097741")[0].cot_report, "TFF Futures Only");            // no legacy rows: TFF
  EXPECT_EQ(map.at("097741")[0].cot_label, "Leveraged Funds Net");
  EXPECT_THAT(out, HasSubstr("   ✓ CFTC COT (Public Reporting API combined): 3 markets loaded\n"));
  EXPECT_THAT(out, Not(HasSubstr("No CFTC series")));
}

TEST_F(CotFetch, FailedDatasetIsReportedAndUncoveredCodesListed) {
  http.route("/resource/72hh-3qpy.json", 200, "[" + disagg("067651", 10) + "]");
  // 097741 could only have come from this dataset or from legacy, which has no row for it, so this
  // failure leaves it uncovered while the other two markets still load.
  http.route("/resource/gpe5-46if.json", 429, "Too Many Requests");
  http.route("/resource/6dca-aqww.json", 200, "[" + legacy("099741", 30) + "]");
  ::testing::internal::CaptureStdout();
  auto map = fetch_cftc_cot_api(http, MARKETS);
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(map.size(), 2u);
  EXPECT_THAT(out, HasSubstr("   ⚠  CFTC TFF Futures Only failed: HTTP 429\n"));
  EXPECT_THAT(out, HasSubstr("   ⚠  No CFTC series for: 097741\n"));
}

// Every CFTC source down or empty: each line that loaded 0 markets says so without a tick, so
// the console claims no success.
TEST_F(CotFetch, ALineThatLoadedNoMarketsCarriesNoTick) {
  // The path is shared by all three datasets, so this one route takes them all down.
  http.route("/resource/", 503, "unavailable");
  // The file answers normally but has no line that can be used, which counts as nothing loaded and
  // not as a failed request.
  http.route("/dea/newcot/f_disagg.txt", 200, "nothing of use\n");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(fetch_cftc_cot(http, MARKETS).empty());
  EXPECT_TRUE(fetch_cot_detail(http, {"067651"}, "2021-09-01").detail.empty());
  const auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("   ⚠  CFTC COT (Public Reporting API combined): 0 markets loaded\n"));
  EXPECT_THAT(out, HasSubstr("   ⚠  CFTC COT (Legacy TXT, column order, no header): 0 markets loaded\n"));
  EXPECT_THAT(out, HasSubstr("   ⚠  CFTC COT groups: 0 markets loaded (3 requests)\n"));
  EXPECT_THAT(out, Not(HasSubstr("✓")));
}

TEST_F(CotFetch, AllDatasetsDownFallsBackToLegacyFileForPhysicalMarketsOnce) {
  http.route("/resource/", 503, "unavailable");
  // Both lines are well formed, but the second is a currency. The text file serves physical
  // markets only, so the second line must not produce an entry.
  http.route("/dea/newcot/f_disagg.txt", 200,
             "\"CRUDE OIL, LIGHT SWEET - NYMEX\",260908,2026-09-08,\"067651\",\"067  \",\"01\",\"67\","
             "  1912345,   419121,   651234\n"
             "\"EURO FX - CME\",260908,2026-09-08,\"099741\",\"099  \",\"01\",\"99\",  700000,  100,  200\n");
  ::testing::internal::CaptureStdout();
  auto map = fetch_cftc_cot(http, MARKETS);
  auto out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("067651")[0].cot_report, "Legacy TXT");
  EXPECT_THAT(out, HasSubstr("   ✓ CFTC COT (Legacy TXT, column order, no header): 1 markets loaded\n"));
  // The codes are listed in sorted order, not in the order of the market list, where 099741 comes
  // before 097741.
  EXPECT_THAT(out, HasSubstr("   ⚠  No CFTC series for: 067651, 097741, 099741\n"));  // the API step's line

  auto requests = http.requests.size();
  EXPECT_EQ(fetch_cftc_cot(http, MARKETS).size(), 1u);
  EXPECT_EQ(http.requests.size(), requests);  // later calls answer the kept map
}

TEST_F(CotFetch, LegacyFileChallengePageLeavesAnEmptyMap) {
  // Empty lists are valid answers, so nothing has failed here. The fallback still runs, because it
  // depends on the combined map being empty.
  http.route("/resource/", 200, "[]");
  http.route("/dea/newcot/f_disagg.txt", 200, "<html><head><title>Just a moment...</title></head></html>");
  ::testing::internal::CaptureStdout();
  auto map = fetch_cftc_cot(http, MARKETS);
  auto out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(map.empty());
  EXPECT_THAT(out, HasSubstr("   ⚠  CFTC Legacy-TXT failed: answer is an HTML page"));
  http.route("/dea/newcot/f_disagg.txt", 200, "");
  // The count is taken before the second call. If an empty result were treated as not yet loaded,
  // each later call would send the requests again.
  auto requests = http.requests.size();
  EXPECT_TRUE(fetch_cftc_cot(http, MARKETS).empty());  // the empty map is kept too
  EXPECT_EQ(http.requests.size(), requests);
}

TEST_F(CotFetch, StoredSeriesFromTheArchiveReader) {
  const std::vector<CotMarket> markets{{"wti_crude", "Energy", "067651"},
                                       {"wti_mini", "Energy", " 067651"},
                                       {"gold", "Metals", "088691"},
                                       {"silver", "Metals", "084691"},
                                       {"eur_fx", "Currencies", "099741"}};
  std::vector<std::string> asked;
  // Stands in for the archive: it checks the folder it is given and hands the work function a
  // reader that records which market keys are asked for.
  auto opener = [&](const std::filesystem::path& dir, const std::function<void(const CotRowsReader&)>& work) {
    EXPECT_EQ(dir, std::filesystem::path("some_dir"));
    work([&](std::string_view key) -> json {
      asked.emplace_back(key);
      if (key == "wti_crude") return json::parse(R"([{"date": "2026-09-01", "cot_net": 5.0}])");
      if (key == "silver") throw std::runtime_error("disk I/O error");
      return json::array();
    });
  };
  auto map = stored_cot_series_by_code("some_dir", opener, markets);
  // wti_mini has the same code as wti_crude once the blank is trimmed, and that code already has
  // rows, so it is not read. Gold is read but is empty and gets no entry. The error on silver ends
  // the reading before eur_fx, yet what was found earlier is kept.
  EXPECT_EQ(asked, (std::vector<std::string>{"wti_crude", "gold", "silver"}));  // code taken once; stops at error
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("067651")[0]["cot_net"], 5.0);
  // An empty opener means there is no archive to read, which gives an empty map and no exception.
  EXPECT_TRUE(stored_cot_series_by_code("some_dir", {}, markets).empty());
}

TEST_F(CotFetch, StoredSeriesKeepsTheLastWeeksLikeAFetchedOne) {
  // The archive keeps every week it received; 300 archived weeks give the last 260.
  json rows = json::array();
  for (int i = 0; i < 300; ++i)
    rows.push_back(json{{"date", core::iso(core::Days{date::year{2020} / 1 / 7} + date::days{7 * i})},
                        {"cot_net", static_cast<double>(i)}});
  auto opener = [&](const std::filesystem::path&, const std::function<void(const CotRowsReader&)>& work) {
    work([&](std::string_view) { return rows; });
  };
  auto map = stored_cot_series_by_code("d", opener, {{"wti_crude", "Energy", "067651"}});
  const json& kept = map.at("067651");
  // 300 - 260 = 40, so the oldest kept row is number 40 and the newest is still the last one
  // archived.
  ASSERT_EQ(kept.size(), 260u);
  EXPECT_EQ(kept.front()["cot_net"], 40.0);
  EXPECT_EQ(kept.back()["date"], rows.back()["date"]);
}

TEST_F(CotFetch, DecisionLinesAndFallbackToFetch) {
  // The two maps differ only in their date, so the date in the result tells which source was used.
  CotJsonMap fetched{{"067651", json::array({json::object({{"date", "2026-09-08"}})})}};
  CotJsonMap stored{{"067651", json::array({json::object({{"date", "2026-09-01"}})})}};
  struct Case {
    // The status is filled by position: refresh flag, stored date, release, report, next release
    // and reason. The dates share a type, so a changed member order would still compile and would
    // put dates in the wrong places.
    CotRefreshStatus status;
    bool archive_has_rows;
    std::string expected_out;
    std::string expected_date;
  } cases[] = {
      {{true, "2026-09-01", "2026-09-11", "2026-09-08", "2026-09-18", std::string(REASON_NEW_REPORT)}, true,
       "-> Loading CFTC COT report (release 2026-09-11, report date 2026-09-08)...\n", "2026-09-08"},
      {{true, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::string(REASON_NO_STORED)}, true,
       "-> Loading CFTC COT report (no stored CFTC COT data found)...\n", "2026-09-08"},
      {{false, "2026-09-01", "2026-09-04", "2026-09-01", "2026-09-11", std::string(REASON_CURRENT)}, true,
       "-> CFTC COT report: reusing stored data (stored CFTC COT is current; next release 2026-09-11 "
       "after 15:45 ET)\n",
       "2026-09-01"},
      {{false, "2026-09-01", std::nullopt, std::nullopt, std::nullopt, std::string(REASON_NO_WINDOW)}, false,
       "-> CFTC COT report: reusing stored data (no CFTC release window has opened yet)\n"
       "   · no stored COT found, fetching instead\n",
       "2026-09-08"},
  };
  // The stored rows are used only if the decision says so and the archive has some. In the last
  // case the decision is to reuse but the archive is empty, so the loader says so and fetches.
  for (const auto& c : cases) {
    int fetches = 0;
    ::testing::internal::CaptureStdout();
    auto map = load_cot_for_refresh(
        c.status, [&] { ++fetches; return fetched; },
        [&] { return c.archive_has_rows ? stored : CotJsonMap{}; });
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected_out);
    // The lookup trims the code, so a trailing blank still finds the market. An empty or unknown
    // code gives an empty list instead of an error, so callers need no check of their own.
    EXPECT_EQ(cot_series_for(map, "067651 ")[0]["date"], c.expected_date);
    EXPECT_LE(fetches, 1);
    EXPECT_EQ(cot_series_for(map, "").size(), 0u);
    EXPECT_EQ(cot_series_for(map, "999999").size(), 0u);
  }
}

}  // namespace
}  // namespace orvanta::sources
