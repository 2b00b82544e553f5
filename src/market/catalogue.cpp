/*
 * Holds the fixed table of markets and the lookups on it. A market is found by its exact key,
 * either as a pointer that may be null or as a reference that falls back to an empty
 * configuration, and its category text can be turned into a lowercase slug. The table is
 * constant-initialised, so code running during static initialisation elsewhere can already read
 * it. The keys are also compared as literals by the notice-day rules of the calendar, so renaming
 * one here changes results there without a compile error. CFTC codes are text because many start
 * with a zero and some end in a letter.
 */
#include "market/catalogue.hpp"

#include <algorithm>
#include <cctype>

namespace orvanta::market {

// Designated initialisers leave the optional fields at their defaults on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// clang-format off
constinit const std::array<MarketConfig, MARKET_COUNT> COMMODITIES{{
    {.key = "wti_crude", .display_name = "WTI Crude Oil", .category = "Energy", .tv_symbol = "NYMEX:CL1!",
     .yf_root = "CL", .yf_exchange = "NYM", .currency = "USD", .unit = "bbl",
     .tick_decimals = 2, .contract_months = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, .cftc_code = "067651",
     .yf_continuous = "CL=F"},
    {.key = "brent_crude", .display_name = "Brent Crude Oil", .category = "Energy", .tv_symbol = "ICEEUR:BRN1!",
     .yf_root = "BZ", .yf_exchange = "NYM", .currency = "USD", .unit = "bbl",
     .tick_decimals = 2, .contract_months = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, .cftc_code = "06765T",
     .yf_continuous = "BZ=F"},
    {.key = "natural_gas", .display_name = "Natural Gas (Henry Hub)", .category = "Energy", .tv_symbol = "NYMEX:NG1!",
     .yf_root = "NG", .yf_exchange = "NYM", .currency = "USD", .unit = "MMBtu",
     .tick_decimals = 3, .contract_months = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, .cftc_code = "023651",
     .yf_continuous = "NG=F"},
    {.key = "gold", .display_name = "Gold", .category = "Metals", .tv_symbol = "COMEX:GC1!",
     .yf_root = "GC", .yf_exchange = "CMX", .currency = "USD", .unit = "troy oz",
     .tick_decimals = 1, .contract_months = {2, 4, 6, 8, 10, 12}, .cftc_code = "088691",
     .yf_continuous = "GC=F"},
    {.key = "silver", .display_name = "Silver", .category = "Metals", .tv_symbol = "COMEX:SI1!",
     .yf_root = "SI", .yf_exchange = "CMX", .currency = "USD", .unit = "troy oz",
     .tick_decimals = 3, .contract_months = {3, 5, 7, 9, 12}, .cftc_code = "084691",
     .yf_continuous = "SI=F"},
    {.key = "copper", .display_name = "Copper", .category = "Metals", .tv_symbol = "COMEX:HG1!",
     .yf_root = "HG", .yf_exchange = "CMX", .currency = "USD", .unit = "lbs",
     .tick_decimals = 4, .contract_months = {3, 5, 7, 9, 12}, .cftc_code = "085692",
     .yf_continuous = "HG=F"},
    {.key = "platinum", .display_name = "Platinum", .category = "Metals", .tv_symbol = "NYMEX:PL1!",
     .yf_root = "PL", .yf_exchange = "NYM", .currency = "USD", .unit = "troy oz",
     .tick_decimals = 1, .contract_months = {1, 4, 7, 10}, .cftc_code = "076651",
     .yf_continuous = "PL=F"},
    {.key = "corn", .display_name = "Corn", .category = "Agriculture", .tv_symbol = "CBOT:ZC1!",
     .yf_root = "ZC", .yf_exchange = "CBT", .currency = "USc", .unit = "bu",
     .tick_decimals = 2, .contract_months = {3, 5, 7, 9, 12}, .cftc_code = "002602",
     .yf_continuous = "ZC=F"},
    {.key = "wheat", .display_name = "Wheat (Chicago SRW)", .category = "Agriculture", .tv_symbol = "CBOT:ZW1!",
     .yf_root = "ZW", .yf_exchange = "CBT", .currency = "USc", .unit = "bu",
     .tick_decimals = 2, .contract_months = {3, 5, 7, 9, 12}, .cftc_code = "001602",
     .yf_continuous = "ZW=F"},
    {.key = "soybeans", .display_name = "Soybeans", .category = "Agriculture", .tv_symbol = "CBOT:ZS1!",
     .yf_root = "ZS", .yf_exchange = "CBT", .currency = "USc", .unit = "bu",
     .tick_decimals = 2, .contract_months = {1, 3, 5, 7, 8, 9, 11}, .cftc_code = "005602",
     .yf_continuous = "ZS=F"},
    {.key = "soybean_oil", .display_name = "Soybean Oil", .category = "Agriculture", .tv_symbol = "CBOT:ZL1!",
     .yf_root = "ZL", .yf_exchange = "CBT", .currency = "USc", .unit = "lbs",
     .tick_decimals = 2, .contract_months = {1, 3, 5, 7, 8, 9, 10, 12}, .cftc_code = "007601",
     .yf_continuous = "ZL=F"},
    {.key = "sugar", .display_name = "Sugar #11", .category = "Softs", .tv_symbol = "ICEUS:SB1!",
     .yf_root = "SB", .yf_exchange = "NYB", .currency = "USc", .unit = "lbs",
     .tick_decimals = 2, .contract_months = {3, 5, 7, 10}, .cftc_code = "080732",
     .yf_continuous = "SB=F"},
    {.key = "coffee", .display_name = "Coffee (Arabica)", .category = "Softs", .tv_symbol = "ICEUS:KC1!",
     .yf_root = "KC", .yf_exchange = "NYB", .currency = "USc", .unit = "lbs",
     .tick_decimals = 2, .contract_months = {3, 5, 7, 9, 12}, .cftc_code = "083731",
     .yf_continuous = "KC=F"},
    {.key = "gasoline", .display_name = "RBOB Gasoline", .category = "Energy", .tv_symbol = "NYMEX:RB1!",
     .yf_root = "RB", .yf_exchange = "NYM", .currency = "USD", .unit = "gal",
     .tick_decimals = 4, .contract_months = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, .cftc_code = "111659",
     .yf_continuous = "RB=F"},
    {.key = "cotton", .display_name = "Cotton #2", .category = "Softs", .tv_symbol = "ICEUS:CT1!",
     .yf_root = "CT", .yf_exchange = "NYB", .currency = "USc", .unit = "lbs",
     .tick_decimals = 2, .contract_months = {3, 5, 7, 10, 12}, .cftc_code = "033661",
     .yf_continuous = "CT=F"},
    {.key = "orange_juice", .display_name = "Orange Juice (FCOJ-A)", .category = "Softs", .tv_symbol = "ICEUS:OJ1!",
     .yf_root = "OJ", .yf_exchange = "NYB", .currency = "USc", .unit = "lbs",
     .tick_decimals = 2, .contract_months = {1, 3, 5, 7, 9, 11}, .cftc_code = "040701",
     .yf_continuous = "OJ=F"},
    {.key = "cocoa", .display_name = "Cocoa", .category = "Softs", .tv_symbol = "ICEUS:CC1!",
     .yf_root = "CC", .yf_exchange = "NYB", .currency = "USD", .unit = "metric ton",
     .tick_decimals = 0, .contract_months = {3, 5, 7, 9, 12}, .cftc_code = "073732",
     .yf_continuous = "CC=F"},
    {.key = "live_cattle", .display_name = "Live Cattle", .category = "Livestock/Dairy", .tv_symbol = "CME:LE1!",
     .yf_root = "LE", .yf_exchange = "CME", .currency = "USc", .unit = "lbs",
     .tick_decimals = 3, .contract_months = {2, 4, 6, 8, 10, 12}, .cftc_code = "057642",
     .yf_continuous = "LE=F"},
    {.key = "feeder_cattle", .display_name = "Feeder Cattle", .category = "Livestock/Dairy", .tv_symbol = "CME:GF1!",
     .yf_root = "GF", .yf_exchange = "CME", .currency = "USc", .unit = "lbs",
     .tick_decimals = 3, .contract_months = {1, 3, 4, 5, 8, 9, 10, 11}, .cftc_code = "061641",
     .yf_continuous = "GF=F"},
    {.key = "lean_hogs", .display_name = "Lean Hogs", .category = "Livestock/Dairy", .tv_symbol = "CME:HE1!",
     .yf_root = "HE", .yf_exchange = "CME", .currency = "USc", .unit = "lbs",
     .tick_decimals = 3, .contract_months = {2, 4, 5, 6, 7, 8, 10, 12}, .cftc_code = "054642",
     .yf_continuous = "HE=F"},
    {.key = "class_iii_milk", .display_name = "Class III Milk", .category = "Livestock/Dairy", .tv_symbol = "CME:DC1!",
     .yf_root = "DC", .yf_exchange = "CME", .currency = "USD", .unit = "cwt",
     .tick_decimals = 2, .contract_months = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, .cftc_code = "052641",
     .yf_continuous = "DC=F"},
    {.key = "es_sp500", .display_name = "E-mini S&P 500", .category = "Indices", .tv_symbol = "CME_MINI:ES1!",
     .yf_root = "ES", .yf_exchange = "CME", .currency = "USD", .unit = "index pts",
     .tick_decimals = 2, .contract_months = {3, 6, 9, 12}, .cftc_code = "13874A",
     .yf_continuous = "ES=F"},
    {.key = "nq_nasdaq", .display_name = "E-mini Nasdaq 100", .category = "Indices", .tv_symbol = "CME_MINI:NQ1!",
     .yf_root = "NQ", .yf_exchange = "CME", .currency = "USD", .unit = "index pts",
     .tick_decimals = 2, .contract_months = {3, 6, 9, 12}, .cftc_code = "209742",
     .yf_continuous = "NQ=F"},
    {.key = "ym_dow", .display_name = "E-mini Dow ($5)", .category = "Indices", .tv_symbol = "CBOT_MINI:YM1!",
     .yf_root = "YM", .yf_exchange = "CBT", .currency = "USD", .unit = "index pts",
     .tick_decimals = 0, .contract_months = {3, 6, 9, 12}, .cftc_code = "124603",
     .yf_continuous = "YM=F"},
    {.key = "rty_russell", .display_name = "E-mini Russell 2000", .category = "Indices", .tv_symbol = "CME_MINI:RTY1!",
     .yf_root = "RTY", .yf_exchange = "CME", .currency = "USD", .unit = "index pts",
     .tick_decimals = 2, .contract_months = {3, 6, 9, 12}, .cftc_code = "239742",
     .yf_continuous = "RTY=F"},
    {.key = "usdx", .display_name = "US Dollar Index", .category = "Currencies", .tv_symbol = "ICEUS:DX1!",
     .yf_root = "DX", .yf_exchange = "NYB", .currency = "USD", .unit = "index pts",
     .tick_decimals = 3, .contract_months = {3, 6, 9, 12}, .cftc_code = "098662",
     .yf_continuous = "DX-Y.NYB", .chart_format = "dxy_index_proxy",
     .chart_label = "US Dollar Index (DXY)",
     .chart_method = "Yahoo Finance US Dollar Index cash/index proxy",
     .risk_symbol = "DX-Y.NYB", .risk_role = "usd_index"},
    {.key = "eur_fx", .display_name = "Euro FX", .category = "Currencies", .tv_symbol = "CME:6E1!",
     .yf_root = "6E", .yf_exchange = "CME", .currency = "USD", .unit = "per EUR",
     .tick_decimals = 5, .contract_months = {3, 6, 9, 12}, .cftc_code = "099741",
     .yf_continuous = "6E=F"},
    {.key = "gbp_fx", .display_name = "British Pound", .category = "Currencies", .tv_symbol = "CME:6B1!",
     .yf_root = "6B", .yf_exchange = "CME", .currency = "USD", .unit = "per GBP",
     .tick_decimals = 4, .contract_months = {3, 6, 9, 12}, .cftc_code = "096742",
     .yf_continuous = "6B=F"},
    {.key = "cad_fx", .display_name = "Canadian Dollar", .category = "Currencies", .tv_symbol = "CME:6C1!",
     .yf_root = "6C", .yf_exchange = "CME", .currency = "USD", .unit = "per CAD",
     .tick_decimals = 5, .contract_months = {3, 6, 9, 12}, .cftc_code = "090741",
     .yf_continuous = "6C=F"},
    {.key = "jpy_fx", .display_name = "Japanese Yen", .category = "Currencies", .tv_symbol = "CME:6J1!",
     .yf_root = "6J", .yf_exchange = "CME", .currency = "USD", .unit = "per JPY",
     .tick_decimals = 7, .contract_months = {3, 6, 9, 12}, .cftc_code = "097741",
     .yf_continuous = "6J=F"},
    {.key = "chf_fx", .display_name = "Swiss Franc", .category = "Currencies", .tv_symbol = "CME:6S1!",
     .yf_root = "6S", .yf_exchange = "CME", .currency = "USD", .unit = "per CHF",
     .tick_decimals = 4, .contract_months = {3, 6, 9, 12}, .cftc_code = "092741",
     .yf_continuous = "6S=F"},
    {.key = "aud_fx", .display_name = "Australian Dollar", .category = "Currencies", .tv_symbol = "CME:6A1!",
     .yf_root = "6A", .yf_exchange = "CME", .currency = "USD", .unit = "per AUD",
     .tick_decimals = 4, .contract_months = {3, 6, 9, 12}, .cftc_code = "232741",
     .yf_continuous = "6A=F"},
    {.key = "nzd_fx", .display_name = "New Zealand Dollar", .category = "Currencies", .tv_symbol = "CME:6N1!",
     .yf_root = "6N", .yf_exchange = "CME", .currency = "USD", .unit = "per NZD",
     .tick_decimals = 4, .contract_months = {3, 6, 9, 12}, .cftc_code = "112741",
     .yf_continuous = "6N=F"},
    {.key = "zb_tbond", .display_name = "30-Year U.S. T-Bond", .category = "Bonds", .tv_symbol = "CBOT:ZB1!",
     .yf_root = "ZB", .yf_exchange = "CBT", .currency = "USD", .unit = "pts (1/32)",
     .tick_decimals = 4, .contract_months = {3, 6, 9, 12}, .cftc_code = "020601",
     .yf_continuous = "ZB=F"},
    {.key = "zn_10y", .display_name = "10-Year U.S. T-Note", .category = "Bonds", .tv_symbol = "CBOT:ZN1!",
     .yf_root = "ZN", .yf_exchange = "CBT", .currency = "USD", .unit = "pts (1/32)",
     .tick_decimals = 4, .contract_months = {3, 6, 9, 12}, .cftc_code = "043602",
     .yf_continuous = "ZN=F"},
    {.key = "zf_5y", .display_name = "5-Year U.S. T-Note", .category = "Bonds", .tv_symbol = "CBOT:ZF1!",
     .yf_root = "ZF", .yf_exchange = "CBT", .currency = "USD", .unit = "pts (1/128)",
     .tick_decimals = 4, .contract_months = {3, 6, 9, 12}, .cftc_code = "044601",
     .yf_continuous = "ZF=F"},
    {.key = "zt_2y", .display_name = "2-Year U.S. T-Note", .category = "Bonds", .tv_symbol = "CBOT:ZT1!",
     .yf_root = "ZT", .yf_exchange = "CBT", .currency = "USD", .unit = "pts (1/128)",
     .tick_decimals = 4, .contract_months = {3, 6, 9, 12}, .cftc_code = "042601",
     .yf_continuous = "ZT=F"},
    {.key = "bitcoin", .display_name = "Bitcoin", .category = "Crypto", .tv_symbol = "CME:BTC1!",
     .yf_root = "BTC", .yf_exchange = "CME", .currency = "USD", .unit = "per BTC",
     .tick_decimals = 2, .contract_months = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, .cftc_code = "133741",
     .yf_continuous = "BTC=F"},
    {.key = "ethereum", .display_name = "Ethereum", .category = "Crypto", .tv_symbol = "CME:ETH1!",
     .yf_root = "ETH", .yf_exchange = "CME", .currency = "USD", .unit = "per ETH",
     .tick_decimals = 2, .contract_months = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, .cftc_code = "146021",
     .yf_continuous = "ETH=F"},
}};
// clang-format on
#pragma GCC diagnostic pop

const MarketConfig* find_market(std::string_view key) {
  // Scans the table from the top and compares keys byte for byte, so "Gold" does not find "gold".
  // The first match wins, which means a second row with the same key could never be reached. The
  // cost grows with the table, but nothing has to be kept sorted: rows can be added or moved
  // without touching this lookup.
  auto it = std::find_if(COMMODITIES.begin(), COMMODITIES.end(),
                         [&](const MarketConfig& m) { return m.key == key; });
  // Turns the iterator into a plain pointer to the table row itself, not to a copy. The table has
  // static storage, so the pointer stays valid for the whole run and must not be freed. A caller
  // has to test for null before using it, since an unknown key ends here as nullptr.
  return it == COMMODITIES.end() ? nullptr : &*it;
}

// The variant for callers that want to read fields without a null test. An unknown key raises no
// error and returns a configuration with default fields, so a misspelled key shows up only as
// missing data further on. Code that must tell an unknown market from a known one should call
// find_market instead.
const MarketConfig& market_config(std::string_view key) {
  // Has to be static because a reference to it is returned; a plain local would be gone when the
  // function ends. All failed lookups share this one object, and being constexpr it needs no
  // run-time construction and cannot be modified. MarketConfig must therefore stay usable in
  // constant expressions, which the constinit table requires as well.
  static constexpr MarketConfig kEmpty{};
  const MarketConfig* found = find_market(key);
  // Both branches are const objects of the same type, so the conditional yields a reference to one
  // of them and copies nothing.
  return found ? *found : kEmpty;
}

// Maps the text one character at a time, so "Livestock/Dairy" becomes "livestock_dairy" and
// "Energy" becomes "energy". The mapping cannot be reversed: "A B" and "A/B" both give "a_b", so
// two categories that differ only in such characters would share a slug. The categories in the
// table above all give different ones. An empty category gives an empty slug.
std::string category_slug(std::string_view category) {
  std::string out;
  // Enough for text without an ampersand, where each character yields exactly one. Each "&" adds
  // two more, and the string then grows by itself.
  out.reserve(category.size());
  // Works on bytes, not on letters. The lowercase branch casts to unsigned char first, because
  // passing a negative char to std::tolower is undefined behaviour, and bytes above 127 are
  // negative where char is signed.
  for (char c : category) {
    // Both kinds of slash are replaced, so the slug never contains a path separator. Runs are not
    // collapsed: "A & B" becomes "a_and_b", while "A / B" becomes "a___b". Punctuation other than
    // the characters tested here passes through unchanged.
    if (c == ' ' || c == '/' || c == '\\') out.push_back('_');
    else if (c == '&') out += "and";
    else out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace orvanta::market
