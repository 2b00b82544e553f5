/*
 * Checks the market catalogue as plain table data: the order and keys of the markets, the
 * categories drawn from them, the shape of each record, and the lookups by key and by month
 * number. Expected values are written out by hand and compared with COMMODITIES, CATEGORIES and
 * CATEGORY_POPULARITY, so a change to those tables has to be repeated here. The tests share no
 * mutable state and can run in any order. ASSERT is used where later lines index into a list,
 * because a failing EXPECT would carry on into the indexing.
 */
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "market/catalogue.hpp"

using namespace orvanta::market;

// Slugs are lower case, with slash, backslash and space each turned into an underscore and the
// ampersand spelled out: "Oil & Gas" gives "oil_and_gas". An empty name gives an empty slug.
TEST(CategorySlug, CategoryNamesToFileSlugs) {
  const std::pair<const char*, const char*> cases[] = {
      {"Livestock/Dairy", "livestock_dairy"}, {"Energy", "energy"}, {"Oil & Gas", "oil_and_gas"},
      {"A\\B", "a_b"}, {"A\\B C", "a_b_c"}, {"Softs", "softs"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(category_slug(in), out) << in;
}

// Position counts as well as content: the contract specs are matched to this table index by index,
// and a test below expects gold at index 3.
TEST(Catalogue, MarketsInCatalogueOrder) {
  const std::vector<std::string_view> expected{
      "wti_crude",    "brent_crude", "natural_gas",  "gold",          "silver",
      "copper",       "platinum",    "corn",         "wheat",         "soybeans",
      "soybean_oil",  "sugar",       "coffee",       "gasoline",      "cotton",
      "orange_juice", "cocoa",       "live_cattle",  "feeder_cattle", "lean_hogs",
      "class_iii_milk", "es_sp500",  "nq_nasdaq",    "ym_dow",        "rty_russell",
      "usdx",         "eur_fx",      "gbp_fx",       "cad_fx",        "jpy_fx",
      "chf_fx",       "aud_fx",      "nzd_fx",       "zb_tbond",      "zn_10y",
      "zf_5y",        "zt_2y",       "bitcoin",      "ethereum"};
  // Ends the test on a size mismatch, so the loop cannot index past the end of COMMODITIES.
  ASSERT_EQ(COMMODITIES.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(COMMODITIES[i].key, expected[i]);
}

TEST(Catalogue, CategoriesInOrderOfFirstAppearanceWithSlugs) {
  std::vector<std::string_view> seen;
  std::vector<std::string_view> energy;
  for (const auto& m : COMMODITIES) {
    // A linear search keeps the order of first appearance; a std::set would sort the names and
    // lose it.
    if (std::find(seen.begin(), seen.end(), m.category) == seen.end()) seen.push_back(m.category);
    if (m.category == "Energy") energy.push_back(m.key);
  }
  const std::vector<std::string_view> expected{"Energy",  "Metals",     "Agriculture",
                                               "Softs",   "Livestock/Dairy", "Indices",
                                               "Currencies", "Bonds",  "Crypto"};
  EXPECT_EQ(seen, expected);
  ASSERT_EQ(CATEGORIES.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(CATEGORIES[i].name, expected[i]);
    // Ties the stored slug to the slug function, so the two cannot drift apart when a category is
    // renamed.
    EXPECT_EQ(CATEGORIES[i].slug, category_slug(expected[i]));
  }
  EXPECT_EQ(CATEGORIES[4].slug, "livestock_dairy");
  // gasoline sits among the softs in the table but is the fourth Energy market.
  EXPECT_EQ(energy, (std::vector<std::string_view>{"wti_crude", "brent_crude", "natural_gas",
                                                   "gasoline"}));
  // The sidebar order is a permutation of the categories in use.
  std::vector<std::string_view> pop(CATEGORY_POPULARITY.begin(), CATEGORY_POPULARITY.end());
  // Both lists are sorted before comparing, so order is ignored while a missing, extra or repeated
  // category still fails.
  std::sort(pop.begin(), pop.end());
  std::vector<std::string_view> names = expected;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(pop, names);
  EXPECT_EQ(CATEGORY_POPULARITY.front(), "Indices");
}

TEST(Catalogue, EveryRecordIsWellFormed) {
  // Lives outside the loop so that each code is compared with those of all earlier markets.
  std::set<std::string_view> codes;
  for (const auto& m : COMMODITIES) {
    SCOPED_TRACE(std::string(m.key));
    EXPECT_FALSE(m.display_name.empty());
    EXPECT_TRUE(m.currency == "USD" || m.currency == "USc");
    // Six characters, not six digits: Brent's code ends in a letter.
    EXPECT_EQ(m.cftc_code.size(), 6u);
    EXPECT_TRUE(codes.insert(m.cftc_code).second) << "duplicate CFTC code " << m.cftc_code;
    // The checks below read the first and last month, which an empty list does not have.
    ASSERT_FALSE(m.contract_months.empty());
    EXPECT_TRUE(std::is_sorted(m.contract_months.begin(), m.contract_months.end()));
    // is_sorted accepts equal neighbours, so this second check is what rules out a repeated month.
    // Together they make the months strictly ascending, and the two bounds that follow then cover
    // the whole list.
    EXPECT_TRUE(std::adjacent_find(m.contract_months.begin(), m.contract_months.end()) ==
                m.contract_months.end());
    EXPECT_GE(m.contract_months[0], 1);
    EXPECT_LE(*(m.contract_months.end() - 1), 12);
    // tv symbols are exchange-prefixed continuous symbols ending in "1!".
    EXPECT_NE(m.tv_symbol.find(':'), std::string_view::npos);
    EXPECT_TRUE(m.tv_symbol.ends_with("1!"));
    // The dollar index is the one market with its own chart and risk fields and with a continuous
    // symbol that is not built from its root. A second exception would need its own branch here.
    if (m.key == "usdx") {
      EXPECT_EQ(m.yf_continuous, "DX-Y.NYB");
      EXPECT_EQ(m.chart_format, "dxy_index_proxy");
      EXPECT_EQ(m.chart_label, "US Dollar Index (DXY)");
      EXPECT_EQ(m.chart_method, "Yahoo Finance US Dollar Index cash/index proxy");
      EXPECT_EQ(m.risk_symbol, "DX-Y.NYB");
      EXPECT_EQ(m.risk_role, "usd_index");
    } else {
      // The usual continuous symbol is the root plus "=F", so gold's root GC gives "GC=F".
      EXPECT_EQ(m.yf_continuous, std::string(m.yf_root) + "=F");
      EXPECT_TRUE(m.chart_format.empty() && m.chart_label.empty() && m.chart_method.empty() &&
                  m.risk_symbol.empty() && m.risk_role.empty());
    }
  }
}

TEST(Catalogue, SampleRecordsCarryTheirTableValues) {
  const MarketConfig& gold = market_config("gold");
  EXPECT_EQ(gold.display_name, "Gold");
  EXPECT_EQ(gold.tv_symbol, "COMEX:GC1!");
  EXPECT_EQ(gold.yf_root, "GC");
  EXPECT_EQ(gold.yf_exchange, "CMX");
  EXPECT_EQ(gold.unit, "troy oz");
  EXPECT_EQ(gold.tick_decimals, 1);
  EXPECT_EQ(gold.contract_months, (MonthList{2, 4, 6, 8, 10, 12}));
  EXPECT_EQ(gold.cftc_code, "088691");

  // The two exchange fields are independent: Brent has an ICEEUR prefix in tv_symbol but NYM in
  // yf_exchange.
  const MarketConfig& brent = market_config("brent_crude");
  EXPECT_EQ(brent.tv_symbol, "ICEEUR:BRN1!");
  EXPECT_EQ(brent.yf_exchange, "NYM");
  EXPECT_EQ(brent.cftc_code, "06765T");

  EXPECT_EQ(market_config("es_sp500").cftc_code, "13874A");
  EXPECT_EQ(market_config("ym_dow").display_name, "E-mini Dow ($5)");
  EXPECT_EQ(market_config("soybeans").contract_months, (MonthList{1, 3, 5, 7, 8, 9, 11}));
  EXPECT_EQ(market_config("feeder_cattle").contract_months, (MonthList{1, 3, 4, 5, 8, 9, 10, 11}));
  EXPECT_EQ(market_config("zf_5y").unit, "pts (1/128)");
  EXPECT_EQ(market_config("cocoa").currency, "USD");
  EXPECT_EQ(market_config("corn").currency, "USc");

  // Covers the spread of price precision, from 0 decimals to 7, where a wrong table value would be
  // easy to overlook.
  struct Decimals { std::string_view key; int decimals; };
  for (const auto& c : {Decimals{"jpy_fx", 7}, Decimals{"cocoa", 0}, Decimals{"ym_dow", 0},
                        Decimals{"eur_fx", 5}, Decimals{"natural_gas", 3}}) {
    EXPECT_EQ(market_config(c.key).tick_decimals, c.decimals) << c.key;
  }
}

// There are two lookups for two needs: find_market reports a missing key as a null pointer, while
// market_config returns an empty record that can be read without a null check and is told apart by
// known().
TEST(Catalogue, UnknownKeyIsAnEmptyRecord) {
  EXPECT_EQ(find_market("palladium"), nullptr);
  EXPECT_EQ(find_market(""), nullptr);
  const MarketConfig& none = market_config("palladium");
  EXPECT_FALSE(none.known());
  EXPECT_TRUE(none.contract_months.empty());
  EXPECT_TRUE(none.yf_root.empty());
  ASSERT_NE(find_market("gold"), nullptr);
  EXPECT_TRUE(find_market("gold")->known());
  // Compares addresses, so the lookup has to return the table's own record and not a copy.
  EXPECT_EQ(find_market("gold"), &COMMODITIES[3]);
}

TEST(Catalogue, MonthTables) {
  const std::string codes = "FGHJKMNQUVXZ";
  const std::vector<std::string_view> names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Months count from 1 and the expected lists from 0, hence the minus one: month 3 reads index 2,
  // which is H and Mar.
  for (int m = 1; m <= 12; ++m) {
    EXPECT_EQ(month_code(m), codes[static_cast<std::size_t>(m - 1)]);
    EXPECT_EQ(month_name(m), names[static_cast<std::size_t>(m - 1)]);
  }
  // Numbers just outside 1 to 12 give a null character or an empty name instead of reading beyond
  // the table.
  EXPECT_EQ(month_code(0), '\0');
  EXPECT_EQ(month_code(13), '\0');
  EXPECT_EQ(month_name(13), "");
}
