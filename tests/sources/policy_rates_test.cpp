/*
 * These tests follow policy rates from BIS CSV text to the block stored in the config.
 * parse_bis_csv groups dated values by area, and build_rates turns them into one entry per
 * currency or throws if an area is missing. fetch_fx_rates puts an HTTP request in front of both
 * and reduces any of the tested failures to a printed line and an empty result.
 * fx_rates_for_config then falls back to the previous block. FakeHttp supplies the responses, so
 * no network is used.
 */
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sources/fake_http.hpp"
#include "sources/policy_rates.hpp"

namespace orvanta::sources {
namespace {

using ::testing::HasSubstr;
using testing::FakeHttp;

core::Days day(int y, unsigned m, unsigned d) { return core::Days{date::year{y} / m / d}; }

// Gives a braced list a type, which EXPECT_EQ cannot deduce by itself.
ObservationSeries series(std::initializer_list<Observation> obs) { return obs; }

// The result is the date on which the latest value took effect, not the latest date: 5.25, 5.25,
// 5.5, 5.5 gives the third day. Going back to an earlier value counts as a change, a series that
// never changes gives its first date, and an empty one gives an empty string.
TEST(PolicyRates, LastChangeDate) {
  struct Case {
    ObservationSeries in;
    std::string out;
  } cases[] = {
      {series({{"2026-01-01", 5.25}, {"2026-01-02", 5.25}, {"2026-01-03", 5.5}, {"2026-01-04", 5.5}}),
       "2026-01-03"},
      {series({{"2026-01-01", 0.1}, {"2026-01-02", 0.1}, {"2026-01-03", 0.1}}), "2026-01-01"},
      {series({{"2026-01-01", 1.0}, {"2026-01-02", 2.0}, {"2026-01-03", 1.0}}), "2026-01-03"},
      {series({{"2026-01-01", 4.0}}), "2026-01-01"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(last_change_date(c.in), c.out);
}

// The USD rate is the midpoint of a range 0.25 wide, so 4.375 is shown as 4.375 - 0.125 to 4.375 +
// 0.125. Other currencies show the single rate with two decimals.
TEST(PolicyRates, DisplayForms) {
  EXPECT_EQ(format_display("USD", 4.375), "4.25-4.50%");
  EXPECT_EQ(format_display("USD", 0.125), "0.00-0.25%");
  EXPECT_EQ(format_display("EUR", 2.0), "2.00%");
  EXPECT_EQ(format_display("GBP", 3.5), "3.50%");
  EXPECT_EQ(format_display("CHF", -0.75), "-0.75%");
}

// The input starts with a byte order mark, which must not spoil the header, and lists US dates out
// of order. "NaN" and "inf" count as malformed even though number parsers often accept them.
TEST(PolicyRates, ParseSkipsMalformedRowsAndSortsByDate) {
  auto parsed = parse_bis_csv(
      "\xEF\xBB\xBF" "FREQ,REF_AREA,TIME_PERIOD,OBS_VALUE\r\n"
      "D,US,2026-01-03,4.375\r\n"
      "D,US,2026-01-01,4.625\r\n"
      "D,US,2026-01-02,NaN\r\n"
      "D,US,2026-01-04,\r\n"
      "D,,2026-01-05,1.0\r\n"
      "D,GB,,1.0\r\n"
      "D,GB,2026-01-01,inf\r\n"
      "D,GB,2026-01-02,abc\r\n"
      "D,JP, 2026-01-02 , 0.75 \r\n");
  // Every GB row is bad, so GB gets no key at all instead of an empty series.
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed.at("US"), series({{"2026-01-01", 4.625}, {"2026-01-03", 4.375}}));
  EXPECT_EQ(parsed.at("JP"), series({{"2026-01-02", 0.75}}));
}

// OBS_VALUE comes before TIME_PERIOD here, so reading by position would mix them up. An area given
// as "XM: Euro area" is stored under the part before the colon.
TEST(PolicyRates, ParseReadsColumnsByNameAndLabelledAreas) {
  auto parsed = parse_bis_csv(
      "DATAFLOW,KEY,OBS_VALUE,TIME_PERIOD,REF_AREA,TITLE\n"
      "\"BIS:WS_CBPOL(1.0)\",D.XM,2.0,2026-01-01,\"XM: Euro area\",\"Policy rate, daily\"\n");
  ASSERT_EQ(parsed.count("XM"), 1u);
  EXPECT_EQ(parsed.at("XM"), series({{"2026-01-01", 2.0}}));
}

std::string full_basket_csv(bool with_nz) {
  std::string csv = "FREQ,REF_AREA,TIME_PERIOD,OBS_VALUE\n";
  for (const auto& [currency, area] : CURRENCY_TO_AREA) {
    if (area == "NZ" && !with_nz) continue;
    csv += "D," + std::string(area) + ",2026-09-01,2.0\n";
    // Only the US value changes on the second day. That gives USD an asOf of 2026-09-02, while the
    // other currencies keep 2026-09-01, the start of their unchanged rate.
    csv += "D," + std::string(area) + ",2026-09-02," + (area == "US" ? "4.375" : "2.0") + "\n";
  }
  return csv;
}

TEST(PolicyRates, BuildRatesInCurrencyOrder) {
  auto rates = build_rates(parse_bis_csv(full_basket_csv(true)));
  ASSERT_EQ(rates.size(), 8u);
  std::vector<std::string> keys;
  for (const auto& [c, e] : rates) keys.push_back(c);
  // The keys must keep this order and not be sorted alphabetically.
  EXPECT_EQ(keys, (std::vector<std::string>{"USD", "GBP", "EUR", "JPY", "CHF", "AUD", "CAD", "NZD"}));
  EXPECT_EQ(core::dump_json(to_json(rates)["USD"]),
            R"({"rate": 4.375, "display": "4.25-4.50%", "centralBank": "Federal Reserve", )"
            R"("label": "Fed Funds Target Midpoint", "asOf": "2026-09-02"})");
  EXPECT_EQ(core::dump_json(to_json(rates)["NZD"]),
            R"({"rate": 2.0, "display": "2.00%", "centralBank": "Reserve Bank of New Zealand", )"
            R"("label": "Official Cash Rate", "asOf": "2026-09-01"})");
}

TEST(PolicyRates, MissingAreaRefusesThePartialBasket) {
  try {
    build_rates(parse_bis_csv(full_basket_csv(false)));
    // Without this line the test would pass when nothing is thrown.
    ADD_FAILURE() << "partial basket accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "BIS response missing currency NZD (area NZ)");
  }
}

TEST(PolicyRates, RequestAddressLooksFiveYearsBack) {
  // The variable redirects requests to another host, as the simulator tests do, so it has to be
  // unset before the public address can be compared.
  unsetenv("ORVANTA_UPSTREAM");
  // The start is 1 January of the year five years back, 2026 - 5 = 2021, whatever the day and
  // month.
  EXPECT_EQ(bis_url(day(2026, 9, 12)),
            "https://stats.bis.org/api/v1/data/BIS,WS_CBPOL,1.0/D.US+GB+XM+JP+CH+AU+CA+NZ"
            "?startPeriod=2021-01-01&detail=dataonly&format=csv");
}

TEST(PolicyRates, FetchReportsSuccessAndFailureOnOneLine) {
  unsetenv("ORVANTA_UPSTREAM");
  struct Case {
    long status;
    std::string body;
    bool ok;
    std::string line;
  } cases[] = {
      {200, full_basket_csv(true), true, "   · FX policy rates: fetched 8 from BIS\n"},
      {200, full_basket_csv(false), false,
       "   · FX policy rates: BIS fetch failed (BIS response missing currency NZD (area NZ)); "
       "keeping previous values\n"},
      {404, "NoRecordsFound", false, "   · FX policy rates: BIS fetch failed (HTTP 404); keeping previous values\n"},
      {0, "", false,
       "   · FX policy rates: BIS fetch failed (Connection refused); keeping previous values\n"},
  };
  for (const auto& c : cases) {
    FakeHttp http;
    // Status 0 marks the case with no route, for which FakeHttp answers with its "Connection
    // refused" error.
    if (c.status) http.route("/api/v1/data/BIS,WS_CBPOL,1.0/", c.status, c.body);
    ::testing::internal::CaptureStdout();
    auto rates = fetch_fx_rates(http, 12.5, day(2026, 9, 12));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(rates.has_value(), c.ok);
    // Exactly one request is expected even in the failing cases, so a failure is not retried.
    ASSERT_EQ(http.requests.size(), 1u);
    EXPECT_EQ(http.requests[0].timeout_seconds, 12.5);
    // The user agent is looked up by position, so it has to stay the first header of the request.
    EXPECT_EQ(http.requests[0].headers[0].second, "Mozilla/5.0 (Orvanta FX rates refresh)");
  }
}

// An empty object counts as no data on either side: an empty fresh block gives way to the previous
// one, and an empty previous block gives nullopt.
TEST(PolicyRates, ConfigFallsBackToPreviousBlock) {
  json fresh = json::object({{"USD", json::object({{"rate", 4.375}})}});
  json previous = json::object({{"USD", json::object({{"rate", 5.0}})}});
  EXPECT_EQ(fx_rates_for_config(fresh, previous), fresh);
  EXPECT_EQ(fx_rates_for_config(std::nullopt, previous), previous);
  EXPECT_EQ(fx_rates_for_config(json::object(), previous), previous);
  EXPECT_EQ(fx_rates_for_config(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(fx_rates_for_config(std::nullopt, json::object()), std::nullopt);
}

}  // namespace
}  // namespace orvanta::sources
