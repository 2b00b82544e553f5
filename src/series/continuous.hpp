// A market's continuous price history (the exchange's continuous front-month series as Yahoo
// serves it), its long seasonal history fetched about once a calendar year, and the
// ContinuousContract record that carries both.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bar.hpp"
#include "core/json.hpp"
#include "market/catalogue.hpp"
#include "series/scan_records.hpp"

namespace orvanta::gateway {
class YahooFinanceClient;
}

namespace orvanta::series {

inline constexpr const char* CONTINUOUS_FALLBACK_SOURCE = "yfinance_continuous_fallback";
inline constexpr const char* DOLLAR_INDEX_PROXY_FORMAT = "dxy_index_proxy";
inline constexpr std::size_t SEASONAL_MIN_BARS = 260;

// One market's continuous series. to_json writes the keys in the order of the fields below;
// settled_by_date is never written (the pipeline turns it into `settled_contract`).
struct ContinuousContract {
  std::string format;                      // chart_format, else "continuous_front_month"
  std::string label;                       // chart_label, else "<root>1! Continuous Contract"
  std::string yf_symbol;                   // the continuous symbol requested
  std::optional<std::string> tv_symbol;
  std::optional<std::string> risk_symbol;  // dollar index only
  std::optional<std::string> risk_role;    // dollar index only
  std::string source = "yfinance";
  std::string roll_method;                 // chart_method, else the continuous default
  core::Series history;
  std::vector<TotalVolumeRow> total_volume_series;
  core::Series seasonal_history;
  // Date → Yahoo single-contract symbol that settled that bar; nullopt when resolution failed.
  std::optional<std::map<std::string, std::string>> settled_by_date;
};

core::json to_json(const ContinuousContract& record);

// True for the market whose main chart is the cash dollar index rather than a futures
// continuation: its history is kept exactly as Yahoo returns it and it has no summed volume.
bool is_dollar_index_proxy(const market::MarketConfig& cfg);

// The chart history of `symbol` through the client: failures print a warning and give an empty
// list; a rate limit or a declined request gives an empty list silently.
core::Series fetch_chart_history(gateway::YahooFinanceClient& client, const std::string& symbol,
                                 const std::string& period = "20y");
// (the market's continuous symbol, its bars).
std::pair<std::string, core::Series> fetch_price_chart_history(
    gateway::YahooFinanceClient& client, const market::MarketConfig& cfg,
    const std::string& period = "20y");

// Removes one-day prints that jump at least `jump` away from both neighbours and whose
// neighbours agree within `neighbor_tol`. Decisions use the input neighbours; the first and
// last bars always stay; nothing is filled in.
core::Series drop_spike_revert_outliers(const core::Series& bars, double jump = 0.06,
                                        double neighbor_tol = 0.03);

// The cleaned continuous price history: bars without a date or a numeric price dropped, prices
// rounded, missing volume 0, source "yfinance_continuous_fallback", one bar per date (the later
// wins) in date order, the last 5200 bars, then the spike filter.
core::Series clean_continuous_history(const core::Series& bars);

// The long seasonal history: the "max" answer (spike-filtered) when it holds at least
// max(260, fallback size) bars, else the fallback bars, else whatever the answer holds.
core::Series fetch_seasonal_price_history(gateway::YahooFinanceClient& client,
                                          const market::MarketConfig& cfg,
                                          const core::Series& fallback);
core::Series choose_seasonal_history(const core::Series& max_answer, const core::Series& fallback);

// Whether the market's long seasonal history is due for its yearly refresh: no stored year,
// or a stored year before the current local year. The stored years come from the data files
// of the previous run, scanned once per process (the first call's folder counts).
bool should_refresh_seasonal(std::string_view key,
                             const std::filesystem::path& data_dir = "ff_data");
std::optional<int> cached_seasonal_last_year(std::string_view key,
                                             const std::filesystem::path& data_dir = "ff_data");

// The record, without seasonal history and settled map.
ContinuousContract build_continuous_contract(const market::MarketConfig& cfg,
                                             const std::string& continuous_symbol,
                                             const core::Series& history,
                                             const std::vector<TotalVolumeRow>& total_volume);

namespace detail {
// Market key → year ("YYYY") of the last stored seasonal bar's readable date, from every
// "data_*.json" object file in `data_dir` (later files win; an unreadable date gives an empty
// year). Unreadable files are skipped.
std::map<std::string, std::string> scan_stored_seasonal_years(const std::filesystem::path& data_dir);
std::optional<int> stored_year(const std::map<std::string, std::string>& table, std::string_view key);
bool seasonal_refresh_due(std::optional<int> stored_year, int current_year);
}  // namespace detail

}  // namespace orvanta::series
