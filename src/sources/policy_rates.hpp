// The eight major central-bank policy rates from the BIS statistics service (dataflow
// WS_CBPOL), one request per refresh, and the `fxRates` block the dashboard's currency view
// reads from config.js.
#pragma once
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dates.hpp"
#include "core/json.hpp"

namespace orvanta::core {
class HttpClient;
}

namespace orvanta::sources {

using core::json;

struct CurrencyArea {
  std::string_view currency;
  std::string_view area;  // BIS reference area
};
// Also the key order of the fxRates block.
inline constexpr std::array<CurrencyArea, 8> CURRENCY_TO_AREA{{
    {"USD", "US"}, {"GBP", "GB"}, {"EUR", "XM"}, {"JPY", "JP"},
    {"CHF", "CH"}, {"AUD", "AU"}, {"CAD", "CA"}, {"NZD", "NZ"},
}};

enum class RateDisplay { Plain, Band };

struct RatePresentation {
  std::string_view currency;
  std::string_view central_bank;
  std::string_view label;
  RateDisplay display;
};
inline constexpr std::array<RatePresentation, 8> PRESENTATION{{
    {"USD", "Federal Reserve", "Fed Funds Target Midpoint", RateDisplay::Band},
    {"EUR", "European Central Bank", "Deposit Facility Rate", RateDisplay::Plain},
    {"GBP", "Bank of England", "Bank Rate", RateDisplay::Plain},
    {"JPY", "Bank of Japan", "Overnight Call Rate", RateDisplay::Plain},
    {"CHF", "Swiss National Bank", "Policy Rate", RateDisplay::Plain},
    {"AUD", "Reserve Bank of Australia", "Cash Rate Target", RateDisplay::Plain},
    {"CAD", "Bank of Canada", "Overnight Target", RateDisplay::Plain},
    {"NZD", "Reserve Bank of New Zealand", "Official Cash Rate", RateDisplay::Plain},
}};

inline constexpr int LOOKBACK_YEARS = 5;
inline constexpr std::string_view BIS_USER_AGENT = "Mozilla/5.0 (Orvanta FX rates refresh)";

struct FxRateEntry {
  double rate = 0;          // latest observation, percent
  std::string display;      // "3.50%" or, for a band, "4.25-4.50%"
  std::string central_bank;
  std::string label;
  std::string as_of;        // date of the last change, YYYY-MM-DD
};
// Keys in order: rate, display, centralBank, label, asOf.
json to_json(const FxRateEntry& entry);

// Currency -> entry in CURRENCY_TO_AREA order.
using FxRates = std::vector<std::pair<std::string, FxRateEntry>>;
json to_json(const FxRates& rates);

using Observation = std::pair<std::string, double>;  // (date, value)
using ObservationSeries = std::vector<Observation>;  // ascending by date

// Area -> observations; malformed, NaN and empty values are skipped.
std::map<std::string, ObservationSeries> parse_bis_csv(std::string_view text);
// Date of the newest change of value; the oldest date when it never changed; "" when empty.
std::string last_change_date(const ObservationSeries& series);
// All eight currencies or std::runtime_error naming the first missing one.
FxRates build_rates(const std::map<std::string, ObservationSeries>& series_by_area);
std::string format_display(std::string_view currency, double rate);
// Request address; `today` defaults to the machine's local date.
std::string bis_url(std::optional<core::Days> today = std::nullopt);

// The fxRates block, or nothing on any failure (one console line either way).
std::optional<json> fetch_fx_rates(double timeout_seconds = 30.0,
                                   std::optional<core::Days> today = std::nullopt);
std::optional<json> fetch_fx_rates(core::HttpClient& client, double timeout_seconds = 30.0,
                                   std::optional<core::Days> today = std::nullopt);

// The block config.js carries: the fetched one when it holds entries, else the previous one
// when it holds entries, else nothing (the key is then left out).
std::optional<json> fx_rates_for_config(const std::optional<json>& fetched,
                                        const std::optional<json>& previous);

}  // namespace orvanta::sources
