// The compiled-in market catalogue: one MarketConfig per futures market in a fixed order, the
// month tables, the categories and every tuning constant the series builders, merge gates and
// refresh pipeline read. Everything here is a constant (constant-initialised, so it is safe to
// use from any static initialiser); nothing is loaded or computed at run time.
#pragma once
#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace orvanta::market {

// An ascending list of delivery months (1-12), stored inline so catalogue records stay
// literal types. Iterates as ints; converts to std::span<const int>.
class MonthList {
 public:
  constexpr MonthList() = default;
  constexpr MonthList(std::initializer_list<int> months) {
    for (int m : months) {
      if (size_ < values_.size()) values_[size_++] = m;
    }
  }
  constexpr const int* begin() const { return values_.data(); }
  constexpr const int* end() const { return values_.data() + size_; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr int operator[](std::size_t i) const { return values_[i]; }
  constexpr bool contains(int month) const {
    for (int m : *this) {
      if (m == month) return true;
    }
    return false;
  }
  constexpr operator std::span<const int>() const { return {values_.data(), size_}; }
  friend constexpr bool operator==(const MonthList& a, const MonthList& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t i = 0; i < a.size_; ++i) {
      if (a.values_[i] != b.values_[i]) return false;
    }
    return true;
  }

 private:
  std::array<int, 12> values_{};
  std::size_t size_ = 0;
};

// One market's catalogue record. Texts point at static storage; an empty text means "absent"
// for the optional fields (chart_*, risk_*), which only the US Dollar Index carries.
struct MarketConfig {
  // The market key. Catalogue records carry it from the start; a record built elsewhere
  // without it has no contract specification for the chain builders (no expiry dates).
  std::string_view key;
  std::string_view display_name;
  std::string_view category;
  std::string_view tv_symbol;    // "NYMEX:CL1!"
  std::string_view yf_root;      // "CL"
  std::string_view yf_exchange;  // "NYM"
  std::string_view currency;     // "USD" or "USc"
  std::string_view unit;
  int tick_decimals = 0;
  MonthList contract_months;
  std::string_view cftc_code;
  std::string_view yf_continuous;  // "CL=F"
  // Optional fields (usdx only).
  std::string_view chart_format;  // "dxy_index_proxy"
  std::string_view chart_label;
  std::string_view chart_method;
  std::string_view risk_symbol;
  std::string_view risk_role;

  // False for the empty record answered for an unknown key.
  constexpr bool known() const { return !key.empty() || !display_name.empty(); }
};

inline constexpr std::size_t MARKET_COUNT = 39;

// All markets in catalogue order (the order of the refresh and of markets inside a category).
extern const std::array<MarketConfig, MARKET_COUNT> COMMODITIES;

// The record of `key`, or nullptr when the catalogue has none.
const MarketConfig* find_market(std::string_view key);
// The record of `key`, or an empty record (no fields, no months) when the catalogue has none.
const MarketConfig& market_config(std::string_view key);

// Data-file slug of a category name: lower case, blanks and slashes to "_", "&" to "and". The
// category files (data_<slug>.json), the index and the screener rows all use it.
std::string category_slug(std::string_view category);

// Categories in order of first appearance in COMMODITIES, with their data-file slugs.
struct Category {
  std::string_view name;
  std::string_view slug;
};
inline constexpr std::array<Category, 9> CATEGORIES{{
    {"Energy", "energy"},
    {"Metals", "metals"},
    {"Agriculture", "agriculture"},
    {"Softs", "softs"},
    {"Livestock/Dairy", "livestock_dairy"},
    {"Indices", "indices"},
    {"Currencies", "currencies"},
    {"Bonds", "bonds"},
    {"Crypto", "crypto"},
}};

// Sidebar order of the categories on the dashboard.
inline constexpr std::array<std::string_view, 9> CATEGORY_POPULARITY{
    "Indices", "Crypto", "Metals", "Energy", "Currencies", "Agriculture", "Bonds", "Softs",
    "Livestock/Dairy"};

// Month number (1-12) to futures month letter and three-letter English name; index 0 unused.
inline constexpr std::array<char, 13> MONTH_CODES{'\0', 'F', 'G', 'H', 'J', 'K', 'M',
                                                  'N',  'Q', 'U', 'V', 'X', 'Z'};
inline constexpr std::array<std::string_view, 13> MONTH_NAMES{
    "", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Letter of `month` (1-12); '\0' outside that range.
constexpr char month_code(int month) {
  return month >= 1 && month <= 12 ? MONTH_CODES[static_cast<std::size_t>(month)] : '\0';
}
// Name of `month` (1-12); "" outside that range.
constexpr std::string_view month_name(int month) {
  return month >= 1 && month <= 12 ? MONTH_NAMES[static_cast<std::size_t>(month)] : "";
}

// A wall-clock time of day.
struct TimeOfDay {
  int hour = 0;
  int minute = 0;
};

// ---- Tuning constants ----------------------------------------------------------------------
// Contract candidates generated for the front-contract board (more than the six shown).
inline constexpr int YF_CONTRACT_LOOKAHEAD = 7;
// Forward candidates used when the total-volume universe is empty.
inline constexpr int YF_TOTAL_VOLUME_LOOKAHEAD = 18;
// Total-volume contract universe: months back, months forward, contract cap.
inline constexpr int YF_TOTAL_VOLUME_LOOKBACK_MONTHS = 24;
inline constexpr int YF_TOTAL_VOLUME_FORWARD_MONTHS = 18;
inline constexpr int YF_TOTAL_VOLUME_MAX_CONTRACTS = 64;
// Most recent points kept in total-volume, calendar-spread and merged volume series.
inline constexpr int YF_TOTAL_VOLUME_MAX_POINTS = 1300;
// Most recent bars kept in the cleaned continuous price history of the contract scan.
inline constexpr int YF_PRICE_HISTORY_MAX_POINTS = 5200;
// History period requested for one contract's quote.
inline constexpr std::string_view YF_QUOTE_PERIOD = "5y";
// A quote whose last bar is older than this many days counts as unavailable.
inline constexpr int YF_QUOTE_MAX_STALE_DAYS = 10;
// Bars kept from the quote history before the quote is derived.
inline constexpr int YF_QUOTE_TAIL_BARS = 24;
// Trailing continuous bars matched to single contracts when resolving the settled contract.
inline constexpr int YF_SETTLED_CONTRACT_TRAILING_BARS = 5;
// Suspect-volume tests: reference length, ratio, minimum reference, minimum run, recent window.
inline constexpr int YF_VOLUME_SUSPECT_LOOKBACK = 20;
inline constexpr double YF_VOLUME_SUSPECT_RATIO = 0.15;
inline constexpr long long YF_VOLUME_SUSPECT_MIN_REFERENCE = 10000;
inline constexpr int YF_VOLUME_SUSPECT_MIN_RUN = 3;
inline constexpr int YF_VOLUME_SUSPECT_RECENT_DAYS = 420;
// Trailing window (days) in which a series' largest gap is measured for the health comparison.
inline constexpr int YF_HISTORY_GAP_WINDOW_DAYS = 1095;
// New York time from which a weekday's session counts as settled.
inline constexpr TimeOfDay YF_EOD_SETTLE_READY_ET{17, 30};
// Share of the reference median a bar's volume needs to count in the board-wide settle vote.
inline constexpr double YF_EOD_BOARD_SETTLE_MIN_RATIO = 0.5;
// Single-contract scan universe: months back, months forward.
inline constexpr int YF_LIQUID_CONTINUOUS_LOOKBACK_MONTHS = 12;
inline constexpr int YF_LIQUID_CONTINUOUS_FORWARD_MONTHS = 18;
// The scan stops after this many answered contracts without an active bar, once one had one.
inline constexpr int YF_LIQUID_CONTINUOUS_EMPTY_STOP = 24;
// Cap on the candidate contracts of the single-contract scan.
inline constexpr int YF_LIQUID_CONTINUOUS_MAX_CONTRACTS = 72;
// A contract bar with less volume (or open = high = low = close) is not tradable.
inline constexpr long long YF_LIQUID_CONTINUOUS_MIN_VOLUME = 1;
// A contract is active from this many days before its expiry to this many days after.
inline constexpr int YF_LIQUID_ACTIVE_DAYS_BEFORE_EXPIRY = 180;
inline constexpr int YF_LIQUID_ACTIVE_DAYS_AFTER_EXPIRY = 5;
// Worker threads gathering markets in parallel during a refresh.
inline constexpr int REFRESH_FETCH_WORKERS = 4;
// Calendar-spread series: spike-and-revert tolerance (share of the front close), largest gap
// inside the trailing stretch, sessions a later lead contract must hold before the front rolls.
inline constexpr double SPREAD_SPIKE_REVERT_PCT = 0.02;
inline constexpr int SPREAD_MAX_GAP_DAYS = 7;
inline constexpr int SPREAD_ROLL_CONFIRM_DAYS = 2;
// Token bucket of the Yahoo gateway in the generator process.
inline constexpr int YF_GATEWAY_CAPACITY = 30;
inline constexpr double YF_GATEWAY_REFILL_PER_SEC = 6.0;

}  // namespace orvanta::market
