// Trader groups of the three COT reports: parsing of full-width answer rows, the archive-row
// form, the weekly decision, the fetch and the COT index.
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/dates.hpp"
#include "core/http.hpp"
#include "sources/cot_detail.hpp"
#include "sources/fake_http.hpp"

namespace orvanta::sources {
namespace {

using ::testing::HasSubstr;
using testing::FakeHttp;

// Returns the rows stored under one dataset id. A file that cannot be opened leaves the text
// empty, and parsing then throws, so a wrong data folder shows up as an error and not as an empty
// result.
json fixture_rows(const std::string& dataset) {
  std::ifstream in(std::string(ORVANTA_TEST_DATA_DIR) + "/sources/cot_detail_rows.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str()).at(dataset);
}

// Groups in a week have no names of their own: position g in the week belongs to position g in the
// spec. The result refers into the week passed in, so that week must outlive it. A null group or
// an unknown key throws, which ends the test instead of comparing garbage.
const CotGroupValues& group(const CotDetailWeek& w, const CotReportSpec& spec, std::string_view key) {
  for (size_t g = 0; g < spec.groups.size(); ++g)
    if (spec.groups[g].key == key) return w.groups.at(g).value();
  throw std::runtime_error("no group " + std::string(key));
}

// Every column a group reports is read from a full-width row written from the service's real
// keys; only keys whose value was null in the real answer (and so are left out) stay null.
TEST(CotDetailParse, FullWidthRowsOfEachReportFillEveryReportedColumn) {
  struct Case {
    std::string report, dataset, code, date;
    std::set<std::string> absent;  // group/field pairs missing from the row
  } cases[] = {
      {"disaggregated", "72hh-3qpy", "088691", "2026-09-22", {}},
      {"tff", "gpe5-46if", "232741", "2025-08-05",
       {"dealer/traders_short", "dealer/traders_spread", "other_rept/traders_short", "other_rept/traders_spread"}},
      {"legacy", "6dca-aqww", "088691", "2026-09-22", {}},
  };
  for (const auto& c : cases) {
    const CotReportSpec& spec = *cot_report_spec(c.report);
    // The result is keyed by market code, and each market holds its weeks.
    auto parsed = parse_cot_detail_rows(spec, fixture_rows(c.dataset));
    ASSERT_EQ(parsed.size(), 1u) << c.report;
    const CotDetailWeek& w = parsed.at(c.code).at(0);
    EXPECT_EQ(w.date, c.date);
    ASSERT_EQ(w.groups.size(), spec.groups.size());
    for (size_t g = 0; g < spec.groups.size(); ++g) {
      ASSERT_TRUE(w.groups[g].has_value()) << c.report << " " << spec.groups[g].key;
      for (int f = 0; f < COT_FIELD_COUNT; ++f) {
        const std::string name = std::string(spec.groups[g].key) + "/" + std::string(COT_FIELD_NAMES[f]);
        // An empty key in the spec means the report has no such column, so the field has to stay
        // null even though the group itself is present.
        const bool reported = !spec.groups[g].keys[f].empty();
        // A field is expected only if the spec names a column and the row is not listed as lacking
        // it. Both directions are checked, so a value that turns up in the wrong field fails as
        // well.
        const bool expect = reported && !c.absent.count(name);
        EXPECT_EQ((*w.groups[g])[f].has_value(), expect) << c.report << " " << name;
      }
    }
  }
}

TEST(CotDetailParse, QuirkyKeysLandInTheirGroups) {
  const auto& disagg = *cot_report_spec("disaggregated");
  // The week is copied into a local, which keeps the references returned by group() valid for the
  // checks below.
  const auto d = parse_cot_detail_rows(disagg, fixture_rows("72hh-3qpy")).at("088691").at(0);
  EXPECT_EQ(d.oi, 406456);
  EXPECT_EQ(d.oi_change, -3120);
  EXPECT_EQ(d.traders_total, 301);
  // The field is an optional, and an empty optional is unequal to any number, so this check also
  // proves that the value was found.
  EXPECT_EQ(group(d, disagg, "prod_merc")[F_LONG], 18200);
  EXPECT_FALSE(group(d, disagg, "prod_merc")[F_SPREAD].has_value());  // no spreading column
  EXPECT_EQ(group(d, disagg, "swap")[F_SHORT], 150412);                // swap__positions_short_all
  EXPECT_EQ(group(d, disagg, "swap")[F_SPREAD], 25796);                // swap__positions_spread_all
  EXPECT_EQ(group(d, disagg, "m_money")[F_SPREAD], 36294);             // no _all
  EXPECT_EQ(group(d, disagg, "m_money")[F_TRADERS_SPREAD], 77);        // with _all
  // The value is unwrapped here because the floating-point comparison takes plain doubles.
  EXPECT_DOUBLE_EQ(*group(d, disagg, "m_money")[F_PCT_LONG], 32.4);
  EXPECT_EQ(group(d, disagg, "other_rept")[F_TRADERS_SHORT], 58);      // no _all
  EXPECT_FALSE(group(d, disagg, "nonrept")[F_TRADERS_LONG].has_value());
  // Crop-year columns (_1, _old) never stand in for the all-months figures.
  EXPECT_EQ(group(d, disagg, "prod_merc")[F_LONG], 18200);

  const auto& legacy = *cot_report_spec("legacy");
  const auto l = parse_cot_detail_rows(legacy, fixture_rows("6dca-aqww")).at("088691").at(0);
  EXPECT_EQ(group(l, legacy, "noncomm")[F_SPREAD], 49105);         // "postions", not the Old column
  EXPECT_EQ(group(l, legacy, "noncomm")[F_CHANGE_SPREAD], -629);   // "spead"
  EXPECT_DOUBLE_EQ(*group(l, legacy, "noncomm")[F_PCT_SPREAD], 12.1);  // no _all
  EXPECT_EQ(group(l, legacy, "comm")[F_SHORT], 245208);

  const auto& tff = *cot_report_spec("tff");
  const auto t = parse_cot_detail_rows(tff, fixture_rows("gpe5-46if")).at("232741").at(0);
  EXPECT_EQ(group(t, tff, "lev_money")[F_TRADERS_SPREAD], 11);  // traders_lev_money_spread
  EXPECT_EQ(group(t, tff, "asset_mgr")[F_LONG], 78210);
}

TEST(CotDetailParse, AGroupWithoutItsColumnsIsNullForTheWeekAndTheMarketStays) {
  const auto& spec = *cot_report_spec("disaggregated");
  json rows = fixture_rows("72hh-3qpy");
  // The second week starts as a full copy, so whatever is null in it afterwards comes from the
  // three edits below.
  json older = rows[0];
  older["report_date_as_yyyy_mm_dd"] = "2026-09-15T00:00:00.000";
  // Long without short gives no net position, so losing one side makes the whole group null and
  // not just the one field.
  older.erase("m_money_positions_short_all");  // managed money loses one side
  older.erase("traders_swap_spread_all");      // a single count missing
  older["swap_positions_long_all"] = "n/a";    // unreadable: swap dealers null too
  // The older week is appended after the newer one but is expected first, so the weeks come back
  // in ascending date order and not in row order.
  rows.push_back(older);
  // The code is valid but the date is not, so this row is dropped without disturbing the other
  // weeks of the same market.
  rows.push_back(json{{"report_date_as_yyyy_mm_dd", "garbage"}, {"cftc_contract_market_code", "088691"}});
  auto weeks = parse_cot_detail_rows(spec, rows).at("088691");
  ASSERT_EQ(weeks.size(), 2u);
  EXPECT_EQ(weeks[0].date, "2026-09-15");
  EXPECT_FALSE(weeks[0].groups[2].has_value());  // m_money
  EXPECT_FALSE(weeks[0].groups[1].has_value());  // swap
  EXPECT_TRUE(weeks[0].groups[0].has_value());   // prod_merc unaffected
  // Open interest belongs to the week and not to a group, so it survives when groups are null.
  EXPECT_EQ(weeks[0].oi, 406456);
  EXPECT_TRUE(weeks[1].groups[2].has_value());
}

TEST(CotDetailRows, ArchiveFormRoundTripsAndKeepsTheLastWeeks) {
  const auto& spec = *cot_report_spec("legacy");
  CotDetail detail;
  auto& weeks = detail["legacy"];
  for (int i = 0; i < 300; ++i) {
    CotDetailWeek w;
    // Steps in whole weeks from Tuesday 2020-01-07, which gives 300 distinct dates in ascending
    // order.
    w.date = core::iso(core::Days{date::year{2020} / 1 / 7} + date::days{7 * i});
    w.oi = 1000 + i;
    // Starts with as many null groups as the spec has, since the position in this list is what
    // identifies a group. Only the first one is ever filled here.
    w.groups.assign(spec.groups.size(), std::nullopt);
    CotGroupValues v;
    v[F_LONG] = 10 + i;
    v[F_SHORT] = 5;
    v[F_PCT_LONG] = 12.5;
    if (i % 10) w.groups[0] = v;  // every tenth week the commercials are missing
    weeks.push_back(w);
  }
  const json rows = cot_detail_to_rows(detail);
  // Writing does not shorten the history: all 300 weeks are turned into rows, one per group, and a
  // null group is written too so that it can be told apart from a week that never existed.
  EXPECT_EQ(rows.size(), 300u * spec.groups.size());  // a null group keeps its row
  const CotDetail back = cot_detail_from_rows(rows);
  const auto& kept = back.at("legacy");
  // The limit is applied on reading. 300 - 260 = 40, so weeks 40 to 299 remain, and the last one
  // has open interest 1000 + 299 = 1299.
  ASSERT_EQ(kept.size(), 260u);
  EXPECT_EQ(kept.front().date, weeks[40].date);
  EXPECT_EQ(kept.back().oi, 1299);
  // 40 is a multiple of ten, so its first group was null and must come back as null. Week 41
  // follows with a long value of 10 + 41 = 51.
  EXPECT_FALSE(kept[0].groups[0].has_value());  // week 40
  EXPECT_EQ((*kept[1].groups[0])[F_LONG], 51);
  EXPECT_DOUBLE_EQ(*(*kept[1].groups[0])[F_PCT_LONG], 12.5);
  // Rows of the kept weeks give the same rows again.
  EXPECT_EQ(cot_detail_to_rows(cot_detail_from_rows(cot_detail_to_rows(back))), cot_detail_to_rows(back));
}

TEST(CotDetailLoad, FollowsTheCotSeriesDecision) {
  // The rows are bare numbers because they only have to show their origin: 1 and 2 are stored, 3
  // is fetched.
  const CotDetailRowsMap stored{{"067651", json::array({1})}, {"088691", json::array({2})}};
  const CotDetailRowsMap fresh{{"067651", json::array({3})}};
  struct Case {
    bool fetched;
    CotDetailRowsMap stored;
    int fetches;
    CotDetailRowsMap expected;
  } cases[] = {
      {true, stored, 1, {{"067651", json::array({3})}, {"088691", json::array({2})}}},  // gaps keep stored
      {false, stored, 0, stored},                                                       // reuse week
      {false, {}, 1, fresh},                                                            // nothing stored
  };
  // After a fetch, markets it did not return are filled from the stored map, so 088691 keeps its
  // 2. Without a fetched series the stored rows are used and no request is made, unless there are
  // none, in which case the fetch runs after all.
  for (const auto& c : cases) {
    int fetches = 0;
    ::testing::internal::CaptureStdout();
    // Both sources are passed as functions, so the loader decides which of them runs, and the
    // counter shows whether it asked for a fetch.
    auto out = load_cot_detail_for_refresh(
        c.fetched, [&] { ++fetches; return fresh; }, [&] { return c.stored; });
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(fetches, c.fetches);
    EXPECT_EQ(out, c.expected);
  }
}

// One report's request failed this run: its groups come from the archive's stored weeks, the
// reports that answered from the fetch, with one line naming the report.
TEST(CotDetailLoad, AFailedReportKeepsItsStoredWeeks) {
  // Builds the archive rows of one market from report names and week dates. The level goes into
  // the long field of every group: 5 marks stored data and 7 marks fetched data, so one number
  // later tells where a report came from.
  const auto rows = [](std::map<std::string, std::vector<const char*>> reports, double level) {
    CotDetail d;
    for (auto& [report, dates] : reports) {
      const auto& spec = *cot_report_spec(report);
      for (const char* date : dates) {
        CotDetailWeek w;
        w.date = date;
        w.oi = 1000;
        CotGroupValues v{};
        v[F_LONG] = level;
        v[F_SHORT] = 1;
        w.groups.assign(spec.groups.size(), v);
        d[report].push_back(w);
      }
    }
    return cot_detail_to_rows(d);
  };
  // The second market has no stored legacy weeks, only TFF.
  const CotDetailRowsMap stored{{"232741", rows({{"tff", {"2026-09-15"}}, {"legacy", {"2026-09-15"}}}, 5)},
                                {"099741", rows({{"tff", {"2026-09-15"}}}, 5)}};
  struct Case {
    const char* name;
    CotDetailRowsMap fresh;
    std::map<std::string, std::vector<std::string>> dates;  // report -> weeks of 232741
    double tff_long;
    bool line;
  } cases[] = {
      {"TFF failed", {{"232741", rows({{"legacy", {"2026-09-15", "2026-09-22"}}}, 7)}, {"099741", rows({{"legacy", {"2026-09-22"}}}, 7)}},
       {{"legacy", {"2026-09-15", "2026-09-22"}}, {"tff", {"2026-09-15"}}}, 5, true},
      {"all answered", {{"232741", rows({{"tff", {"2026-09-22"}}, {"legacy", {"2026-09-22"}}}, 7)}, {"099741", rows({{"tff", {"2026-09-22"}}}, 7)}},
       {{"legacy", {"2026-09-22"}}, {"tff", {"2026-09-22"}}}, 7, false},
  };
  // In the first case no fetched market has TFF rows, so the report counts as failed and both
  // markets take it from the store. In the second case TFF arrived, and the fetched weeks replace
  // the stored ones as a whole: 2026-09-15 is gone and not merged in. The same holds for legacy.
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    const auto out = load_cot_detail_for_refresh(true, [&] { return c.fresh; }, [&] { return stored; });
    const std::string console = ::testing::internal::GetCapturedStdout();
    const CotDetail got = cot_detail_from_rows(out.at("232741"));
    std::map<std::string, std::vector<std::string>> dates;
    for (const auto& [report, weeks] : got)
      for (const auto& w : weeks) dates[report].push_back(w.date);
    EXPECT_EQ(dates, c.dates) << c.name;
    // Stops here if the report is missing, because the next line would throw on the lookup.
    ASSERT_TRUE(got.count("tff")) << c.name;
    EXPECT_EQ(*(*got.at("tff").back().groups[0])[F_LONG], c.tff_long) << c.name;
    EXPECT_EQ(cot_detail_from_rows(out.at("099741")).count("tff"), 1u) << c.name;
    // The count covers both markets, and the message is printed once for the report and not once
    // per market.
    const bool line = console.find("   · CFTC TFF Futures Only groups missing from this fetch: 2 markets keep their stored weeks\n") !=
                      std::string::npos;
    EXPECT_EQ(line, c.line) << c.name << "\n" << console;
  }
}

TEST(CotDetailFetch, OneRequestPerReportAndARefusedColumnListAsksForWholeRows) {
  // The variable would redirect the requests to another host, so a value left in the environment
  // is removed first.
  unsetenv("ORVANTA_UPSTREAM");
  FakeHttp http;
  // This route matches only a request with a column list. The repeat without the list does not
  // match it and gets the full rows from the next route.
  http.route("72hh-3qpy.json?%24limit=50000&%24select=", 400, R"({"code":"query.soql.no-such-column"})");
  http.route("72hh-3qpy.json", 200, fixture_rows("72hh-3qpy").dump());
  http.route("gpe5-46if.json", 503, "<html>down</html>");
  http.route("6dca-aqww.json", 200, fixture_rows("6dca-aqww").dump());
  ::testing::internal::CaptureStdout();
  auto got = fetch_cot_detail(http, {"088691", "232741"}, "2021-09-01");
  auto out = ::testing::internal::GetCapturedStdout();
  // The first report takes two requests, the refused one and its repeat. TFF and legacy take one
  // each, so a 503 is not asked again: only the refused column list leads to a second request.
  EXPECT_EQ(got.requests, 4);
  ASSERT_EQ(http.requests.size(), 4u);
  // Requests are recorded in the order they were sent: 0 and 1 are disaggregated, 2 is TFF and 3
  // is legacy.
  const std::string& first = http.requests[0].url;
  EXPECT_THAT(first, HasSubstr("%24select=report_date_as_yyyy_mm_dd%2Ccftc_contract_market_code%2C"));
  EXPECT_THAT(first, HasSubstr("swap__positions_short_all"));
  // Decoded, the filter names both market codes and keeps report dates from 2021-09-01 on, that
  // day included.
  EXPECT_THAT(first, HasSubstr("%24where=cftc_contract_market_code+in%28%27088691%27%2C%27232741%27%29+AND+"
                               "report_date_as_yyyy_mm_dd+%3E%3D+%272021-09-01%27"));
  EXPECT_THAT(http.requests[1].url, ::testing::Not(HasSubstr("%24select")));
  EXPECT_THAT(http.requests[3].url, HasSubstr("noncomm_postions_spread_all"));
  // 232741 is absent because the only report that had rows for it failed. The failure is printed
  // and does not stop the reports after it.
  ASSERT_EQ(got.detail.size(), 1u);
  EXPECT_EQ(got.detail.at("088691").size(), 2u);  // disaggregated and legacy
  EXPECT_THAT(out, HasSubstr("   ⚠  CFTC TFF Futures Only groups failed: HTTP 503\n"));
  EXPECT_THAT(out, HasSubstr("   ✓ CFTC COT groups: 1 markets loaded (4 requests)\n"));
}

TEST(CotIndex, CasesTable) {
  using V = std::vector<std::optional<double>>;
  // Gives n values 0, step, 2 * step and so on, so the last one is the highest for a positive step
  // and the lowest for a negative one.
  auto series = [](int n, double step) {
    V v;
    for (int i = 0; i < n; ++i) v.push_back(step * i);
    return v;
  };
  // The index places the last value between the lowest and highest of the window on a scale from 0
  // to 100. With 0 and 200 as limits, 50 gives 25. In the three-year case the highest value is
  // 154, so 140 / 154 gives 90.9 after rounding to one decimal. A flat window has no range to
  // divide by and gives null, as does a null in the current week.
  struct Case {
    const char* name;
    V net;
    int weeks;
    std::optional<double> last;
    std::optional<std::string> extreme;
  } cases[] = {
      {"fewer weeks than the window", series(25, 1.0), 26, std::nullopt, std::nullopt},
      {"flat history", V(30, 500.0), 26, std::nullopt, std::nullopt},
      {"new high", series(30, 10.0), 26, 100.0, "high"},
      {"new low", series(30, -10.0), 26, 0.0, "low"},
      {"middle of the range", [] { V v(26, 0.0); v[3] = 200.0; v[25] = 50.0; return v; }(), 26, 25.0, std::nullopt},
      {"only the window counts", [] { V v(40, 0.0); v[0] = 1000.0; v[20] = 100.0; v[39] = 90.0; return v; }(), 26,
       90.0, "high"},
      {"null weeks left out", [] { V v(26, std::nullopt); v[0] = 0.0; v[10] = 100.0; v[25] = 10.0; return v; }(),
       26, 10.0, "low"},
      {"this week null", [&] { V v = series(26, 1.0); v[25] = std::nullopt; return v; }(), 26, std::nullopt,
       std::nullopt},
      {"three years", [&] { V v = series(156, 1.0); v[155] = 140.0; return v; }(), 156, 90.9, "high"},
  };
  for (const auto& c : cases) {
    auto idx = cot_index_series(c.net, c.weeks);
    // The index has one entry per input week, null where it cannot be worked out, so it can stand
    // beside the dates as a column.
    ASSERT_EQ(idx.size(), c.net.size()) << c.name;
    EXPECT_EQ(idx.back(), c.last) << c.name;
    EXPECT_EQ(cot_index_extreme(idx.back()), c.extreme) << c.name;
  }
  // The limits belong to the extremes: 10.0 is low and 90.0 is high, while 10.1 is neither.
  EXPECT_EQ(cot_index_extreme(10.0), "low");

  // By report dates: the window is the last N report weeks, whatever rows are missing.
  struct Dated {
    const char* name;
    std::vector<std::string> dates;
    V net;
    int weeks;
    std::optional<double> last;
  };
  // Lists n Tuesdays from 2026-01-06 and leaves out the given week numbers. After a left-out week,
  // row numbers fall one behind week numbers.
  const auto tuesdays = [](int n, std::vector<int> missing = {}) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
      if (std::find(missing.begin(), missing.end(), i) == missing.end())
        out.push_back(core::iso(*core::parse_iso_date("2026-01-06") + date::days{7 * i}));
    return out;
  };
  // 30 weeks, week 20 missing: the last 26 report weeks are weeks 4..29; week 3's 1000 lies
  // outside them, though a window of 26 rows would reach it.
  V gap(29, 0.0);
  gap[3] = 1000.0;
  gap[10] = 100.0;
  gap[28] = 50.0;
  V shifted = gap;
  shifted[3] = 0.0;
  shifted[4] = 1000.0;  // week 4, reported a day early (a holiday week), is inside
  // Week 29 is 2026-07-28, and 25 weeks before it is 2026-02-03. Week 4 is moved to 02-02, so a
  // strict cut at that day would lose it. It must still count: its 1000 becomes the highest value
  // and 50 / 1000 gives 5.
  auto early = tuesdays(30, {20});
  early[4] = core::iso(*core::parse_iso_date(early[4]) - date::days{1});
  // The last case has 25 rows spread over 26 weeks and gets no index. The missing-week case also
  // has just 25 rows inside its window, but 29 in total.
  const Dated dated[] = {
      {"full weeks", tuesdays(30), series(30, 10.0), 26, 100.0},
      {"a missing week", tuesdays(30, {20}), gap, 26, 50.0},
      {"a week reported a day early", early, shifted, 26, 5.0},
      {"25 weekly values", tuesdays(26, {20}), series(25, 1.0), 26, std::nullopt},
  };
  for (const auto& c : dated) {
    auto idx = cot_index_series(c.dates, c.net, c.weeks);
    ASSERT_EQ(idx.size(), c.net.size()) << c.name;
    EXPECT_EQ(idx.back(), c.last) << c.name;
  }
  EXPECT_EQ(cot_index_extreme(10.1), std::nullopt);
  EXPECT_EQ(cot_index_extreme(90.0), "high");
}

TEST(CotDetailFile, MarketEntryCarriesColumnsIndexAndLatestWeek) {
  const auto& spec = *cot_report_spec("disaggregated");
  CotDetail detail;
  detail["disaggregated"] = parse_cot_detail_rows(spec, fixture_rows("72hh-3qpy")).at("088691");
  detail["legacy"] = parse_cot_detail_rows(*cot_report_spec("legacy"), fixture_rows("6dca-aqww")).at("088691");
  // The code is passed with a leading blank, which must not stop the market from being recognised
  // and must not reach the output.
  const json m = cot_detail_market_json(detail, " 088691", "Metals");
  EXPECT_EQ(m["cftc_code"], "088691");
  EXPECT_EQ(m["primary"], "disaggregated");
  const json& mm = m["reports"]["disaggregated"]["groups"]["m_money"];
  // Net is long minus short, here 108736. The columns are arrays with one entry per week, and the
  // fixture has a single week.
  EXPECT_EQ(mm["net"], json::array({131711 - 22975}));
  EXPECT_EQ(mm["net_change"], json::array({5104 + 1788}));
  // One week is too short for a 26-week index, so the place is filled with null and the column
  // keeps the same length as the others.
  EXPECT_EQ(mm["index_26"], json::array({nullptr}));
  EXPECT_TRUE(mm.contains("spread"));
  const json& pm = m["reports"]["disaggregated"]["groups"]["prod_merc"];
  // A column the report does not have is left out completely, unlike a value that is merely
  // unknown, which is written as null.
  EXPECT_FALSE(pm.contains("spread"));
  EXPECT_FALSE(m["reports"]["legacy"]["groups"]["nonrept"].contains("traders_long"));
  const json& latest = m["reports"]["legacy"]["latest"];
  EXPECT_EQ(latest["date"], "2026-09-22");
  // Commercials are net short here: 58831 - 245208 = -186377.
  EXPECT_EQ(latest["groups"]["comm"]["net"], 58831 - 245208);
  EXPECT_TRUE(latest["groups"]["comm"]["extreme_26"].is_null());
  // The main report depends on the category: the same data that puts disaggregated first for
  // Metals puts legacy first for Indices.
  EXPECT_EQ(cot_detail_market_json(detail, "088691", "Indices")["primary"], "legacy");
}

}  // namespace
}  // namespace orvanta::sources
