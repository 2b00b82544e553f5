/*
 * These tests check how COT reports become rows, using in-memory data and one fixture file, with
 * no network. They begin with the small helpers that clean a cell, a date or a contract code and
 * that choose the dataset order. They then feed whole inputs to the JSON and text parsers, which
 * both return a map from contract code to rows. A map of the same type goes to finish_cot_result,
 * which orders, deduplicates and trims each series.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/dates.hpp"
#include "sources/cot_datasets.hpp"
#include "sources/cot_legacy.hpp"
#include "sources/cot_rows.hpp"

namespace orvanta::sources {
namespace {

// The category decides whether the text parser keeps a market: Energy and Metals rows pass, while
// Currencies and Crypto rows are dropped. Codes are text because some contain a letter, and the
// last entry has no code at all.
const std::vector<CotMarket> MARKETS{
    {"wti_crude", "Energy", "067651"},   {"gold", "Metals", "088691"},
    {"eur_fx", "Currencies", "099741"}, {"es_sp500", "Indices", "13874A"},
    {"bitcoin", "Crypto", "133741"},    {"no_code", "Energy", ""},
};

// Fractions are cut toward zero, so "1234.9" gives 1234 and "-3.7" gives -3, not -4. The whole
// cell has to be a number: "12abc" gives no value instead of 12. An unusable cell gives nullopt,
// which keeps it distinct from a real zero.
TEST(CotParse, ToInt) {
  struct Case {
    json in;
    std::optional<long long> out;
  } cases[] = {
      {"1,234", 1234}, {"1234.9", 1234}, {"-270", -270}, {"  419121", 419121}, {"-3.7", -3},
      {"", std::nullopt}, {"n/a", std::nullopt}, {".", std::nullopt}, {"nan", std::nullopt},
      {"12abc", std::nullopt}, {nullptr, std::nullopt}, {19404, 19404}, {7.9, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(to_int(c.in), c.out) << c.in.dump();
}

// Every accepted form ends as the same zero-padded ISO text, so later code can compare and sort
// dates as strings. Digits without separators are refused, as are impossible months such as 13.
TEST(CotParse, ParseCftcDate) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"2026-09-08T00:00:00.000", "2026-09-08"},
      {"09/08/2026", "2026-09-08"},
      {"9/8/2026", "2026-09-08"},
      {"\"2026-09-08\"", "2026-09-08"},
      {" 2026-09-08 00:00:00", "2026-09-08"},
      {"20260908", std::nullopt},
      {"260908", std::nullopt},
      {"", std::nullopt},
      {"13/40/2026", std::nullopt},
      {"a/b/c", std::nullopt},
      // Days the calendar lacks (both forms), a short ISO field, a leap day.
      {"2026-02-30T00:00:00.000", std::nullopt},
      {"02/30/2026", std::nullopt},
      {"2026-9-08", std::nullopt},
      {"2024-02-29", "2024-02-29"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cftc_date(c.in), c.out) << c.in;
}

// The order is a preference list, with the first dataset being the one a category would rather
// use. Crypto puts the disaggregated set first, yet the simulator test gets its rows from TFF, the
// second choice.
TEST(CotParse, DatasetOrderByCategory) {
  auto names = [](std::string_view category) {
    std::vector<std::string_view> out;
    for (const auto& d : dataset_order_for(category)) out.push_back(d.name);
    return out;
  };
  using V = std::vector<std::string_view>;
  EXPECT_EQ(names("Energy"), (V{DISAGGREGATED, LEGACY, TFF}));
  EXPECT_EQ(names("Livestock/Dairy"), (V{DISAGGREGATED, LEGACY, TFF}));
  EXPECT_EQ(names("Currencies"), (V{LEGACY, TFF, DISAGGREGATED}));
  EXPECT_EQ(names("Bonds"), (V{LEGACY, TFF, DISAGGREGATED}));
  EXPECT_EQ(names("Crypto"), (V{DISAGGREGATED, TFF, LEGACY}));
}

// Trimming has to come before deduplication: "067651 " and " 067651" become one code, and the
// blank code becomes empty and is left out. Sorting then puts "001602" first although it came
// second.
TEST(CotParse, WantedCodesAreTrimmedDistinctSorted) {
  std::vector<CotMarket> markets{{"a", "Energy", "067651 "}, {"b", "Metals", "001602"},
                                 {"c", "Energy", " 067651"}, {"d", "Energy", "  "}};
  EXPECT_EQ(wanted_cftc_codes(markets), (std::vector<std::string>{"001602", "067651"}));
}

// Of the seven array entries three survive. The others lack a short position, lack a code, have an
// unreadable date or are not an object, and each is skipped without losing its neighbours.
TEST(CotParse, SocrataRowsAreStringsWithNullsLeftOut) {
  const auto& disagg = CFTC_DATASETS[0];
  auto rows = json::parse(R"([
    {"report_date_as_yyyy_mm_dd": "2026-09-08T00:00:00.000", "cftc_contract_market_code": "067651  ",
     "contract_market_name": "CRUDE OIL, LIGHT SWEET", "open_interest_all": "1912345",
     "prod_merc_positions_long": "419121", "prod_merc_positions_short": "651234"},
    {"report_date_as_yyyy_mm_dd": "2026-09-01T00:00:00.000", "cftc_contract_market_code": "067651",
     "market_and_exchange_names": "CRUDE OIL - NYMEX ",
     "prod_merc_positions_long": "1,000", "prod_merc_positions_short": "0"},
    {"report_date_as_yyyy_mm_dd": "2026-08-25T00:00:00.000", "cftc_contract_market_code": "067651",
     "prod_merc_positions_long": "5"},
    {"report_date_as_yyyy_mm_dd": "2026-09-08T00:00:00.000",
     "prod_merc_positions_long": "5", "prod_merc_positions_short": "6"},
    {"report_date_as_yyyy_mm_dd": "garbage", "cftc_contract_market_code": "088691",
     "prod_merc_positions_long": "5", "prod_merc_positions_short": "6"},
    {"report_date_as_yyyy_mm_dd": "2026-09-08T00:00:00.000", "cftc_contract_market_code": "088691",
     "prod_merc_positions_long": "5", "prod_merc_positions_short": "6"},
    "not an object"
  ])");
  auto map = detail::parse_cftc_dataset_rows(disagg, rows);
  ASSERT_EQ(map.size(), 2u);
  const auto& wti = map.at("067651");
  ASSERT_EQ(wti.size(), 2u);
  // The net is long minus short: 419121 - 651234 = -232113. Comparing the dumped text also pins
  // the key order, and for this dataset the comm_ fields repeat the cot_ values.
  EXPECT_EQ(core::dump_json(to_json(wti[0])),
            R"({"date": "2026-09-08", "oi": 1912345, "cot_net": -232113, "cot_long": 419121, )"
            R"("cot_short": 651234, "cot_label": "Producer/Merchant Net", )"
            R"("cot_report": "Disaggregated Futures Only", "market": "CRUDE OIL, LIGHT SWEET", )"
            R"("comm_net": -232113, "comm_long": 419121, "comm_short": 651234})");
  // A missing open interest leaves the field empty and does not drop the row, unlike a missing
  // long or short position.
  EXPECT_FALSE(wti[1].oi.has_value());
  // Without contract_market_name the longer exchange name is used, with its trailing blank
  // removed.
  EXPECT_EQ(wti[1].market, "CRUDE OIL - NYMEX");
  EXPECT_EQ(wti[1].cot_long, 1000);
  EXPECT_EQ(map.at("088691")[0].market, "088691");  // no name: the code
}

TEST(CotParse, FinishKeepsLaterRowPerDateSortsAndCaps) {
  CotSeriesMap map;
  auto row = [](std::string d, long long lng) {
    CotRow r;
    r.date = std::move(d);
    r.cot_long = lng;
    return r;
  };
  map["A"] = {row("2026-09-08", 1), row("2026-09-01", 2), row("2026-09-08", 3)};
  for (int i = 0; i < 300; ++i) {
    // The dates are a week apart and cot_long holds the row's index, so the checks below can tell
    // which rows the cap removed.
    map["B"].push_back(row(core::iso(core::Days{date::year{2020} / 1 / 7} + date::days{7 * i}), i));
  }
  // An empty series must vanish from the result, which is also why the printed summary counts two
  // markets and not three.
  map["C"] = {};
  ::testing::internal::CaptureStdout();
  auto out = finish_cot_result(map, "Test Source");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "   ✓ CFTC COT (Test Source): 2 markets loaded\n");
  ASSERT_EQ(out.at("A").size(), 2u);
  EXPECT_EQ(out.at("A")[0].date, "2026-09-01");
  EXPECT_EQ(out.at("A")[1].cot_long, 3);  // the later row of the same date wins
  ASSERT_EQ(out.at("B").size(), 260u);
  // The cap drops the oldest rows: 300 - 260 = 40, so indexes 40 to 299 remain.
  EXPECT_EQ(out.at("B").front().cot_long, 40);
  EXPECT_EQ(out.at("B").back().cot_long, 299);
  EXPECT_FALSE(out.count("C"));
}

// Binary mode hands line endings to the parser unchanged. A file that cannot be opened gives an
// empty string, so the failure shows up in the caller's assertions.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(ORVANTA_TEST_DATA_DIR) + "/sources/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CotParse, HeaderlessWeeklyFileReadsByColumnOrder) {
  // 191 columns, quoted names with commas, right-aligned numbers, ISO and M/D/Y dates; the
  // currency market is skipped (producer/merchant is not its commercial side).
  auto map = detail::parse_cftc_legacy_txt(read_fixture("f_disagg_weekly.txt"), MARKETS);
  ASSERT_EQ(map.size(), 2u);
  ASSERT_EQ(map.at("067651").size(), 2u);
  const auto& first = map.at("067651")[0];
  EXPECT_EQ(first.date, "2026-09-08");
  EXPECT_EQ(first.oi, 1912345);
  EXPECT_EQ(first.cot_long, 419121);
  EXPECT_EQ(first.cot_short, 651234);
  EXPECT_EQ(first.cot_label, "Producer/Merchant Net");
  EXPECT_EQ(first.cot_report, "Legacy TXT");
  // The market field holds the contract code here, although the file has quoted names.
  EXPECT_EQ(first.market, "067651");
  EXPECT_EQ(map.at("088691")[0].date, "2026-09-08");  // from 09/08/2026
  EXPECT_FALSE(map.count("099741"));
}

// The header's name for the date column does not fix the format of its values. Both passes mix
// M/D/Y and ISO dates under one column name, and both have to parse.
TEST(CotParse, LegacyFileWithHeaderLineAcceptsBothDateColumns) {
  for (std::string date_col : {"Report_Date_as_YYYY-MM-DD", "Report_Date_as_MM_DD_YYYY"}) {
    std::string text =
        "Market_and_Exchange_Names,CFTC_Contract_Market_Code," + date_col +
        ",Open_Interest_All,Prod_Merc_Positions_Long_All,Prod_Merc_Positions_Short_All\n"
        "\"GOLD, COMEX\",088691,09/08/2026,   500000,   10000,   60000\n"
        "\"BITCOIN, CME\",133741,2026-09-08,1,2,3\n"
        "\"UNLISTED\",999999,2026-09-08,.,4,5\n"
        "\"BROKEN\",088691,2026-09-01,1,.,5\n";
    auto map = detail::parse_cftc_legacy_txt(text, MARKETS);
    ASSERT_EQ(map.size(), 2u) << date_col;  // bitcoin (Crypto) skipped, unlisted code passes
    // The "BROKEN" row has "." as its long position, so only the first gold row stays, with a net
    // of 10000 - 60000 = -50000.
    EXPECT_EQ(map.at("088691").size(), 1u);
    EXPECT_EQ(map.at("088691")[0].cot_net, -50000);
    // The same "." in the open interest column only empties that field, and the row is kept.
    EXPECT_FALSE(map.at("999999")[0].oi.has_value());
  }
}

TEST(CotParse, LegacyFileLayoutIsNamedAndOpenInterestIsOptional) {
  // This row has five fields to match the header without open interest. Long is its fourth column
  // here but the fifth in the next case, so both give the same net only if columns are found by
  // name.
  const std::string row_values = "\"GOLD, COMEX\",088691,2026-09-08,   10000,   60000\n";
  struct Case {
    std::string text;
    detail::LegacyLayout layout;
    std::optional<long long> oi;
  } cases[] = {
      {"Market_and_Exchange_Names,CFTC_Contract_Market_Code,Report_Date_as_YYYY-MM-DD,"
       "Prod_Merc_Positions_Long_All,Prod_Merc_Positions_Short_All\n" + row_values,
       detail::LegacyLayout::HeaderWithoutOpenInterest, std::nullopt},
      {"Market_and_Exchange_Names,CFTC_Contract_Market_Code,Report_Date_as_YYYY-MM-DD,Open_Interest_All,"
       "Prod_Merc_Positions_Long_All,Prod_Merc_Positions_Short_All\n"
       "\"GOLD, COMEX\",088691,2026-09-08,  500000,   10000,   60000\n",
       detail::LegacyLayout::Header, 500000},
      {read_fixture("f_disagg_weekly.txt"), detail::LegacyLayout::ColumnOrder, std::nullopt},
  };
  for (const auto& c : cases) {
    // The first two cases expect a different layout from this starting value, so they pass only if
    // the parser writes through the pointer.
    auto layout = detail::LegacyLayout::ColumnOrder;
    auto map = detail::parse_cftc_legacy_txt(c.text, MARKETS, &layout);
    EXPECT_EQ(layout, c.layout);
    ASSERT_TRUE(map.count("088691"));
    // The fixture's figures are checked in the headerless test, so its case here covers just the
    // layout and the presence of gold, and its oi entry is not compared.
    if (c.layout != detail::LegacyLayout::ColumnOrder) {
      EXPECT_EQ(map.at("088691")[0].oi, c.oi);
      EXPECT_EQ(map.at("088691")[0].cot_net, -50000);
    }
  }
  EXPECT_EQ(detail::legacy_layout_text(detail::LegacyLayout::HeaderWithoutOpenInterest),
            "header line without open interest");
  EXPECT_EQ(detail::legacy_layout_text(detail::LegacyLayout::ColumnOrder), "column order, no header");
}

}  // namespace
}  // namespace orvanta::sources
