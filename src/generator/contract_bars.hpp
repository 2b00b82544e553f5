// Single-contract daily bars kept in the archive: the contract scan already reads the five-year
// daily history of every listed contract of a market, so the refresh keeps those bars (table
// contract_bars) instead of throwing them away after summing their volume. They give the forward
// curve of any past session and the spread between any two contracts.
//
// Capture happens on each market's worker thread into that market's own record (no sharing);
// the write happens in the archive step's one transaction on the generator's main thread.
// Writes are upserts keyed by (market, contract, date) and nothing is ever deleted, so a fresh
// answer that reaches back less far never shortens a contract's stored history.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/bar.hpp"
#include "core/dates.hpp"
#include "generator/pipeline.hpp"
#include "series/contract_scan.hpp"

namespace orvanta::gateway {
class YahooFinanceClient;
}

namespace orvanta::generator {

namespace archive {
class Connection;
}

inline constexpr const char* CONTRACT_BAR_SOURCE = "yfinance_single_contract";

// One settled daily bar of one contract, compact (a refresh holds several hundred thousand).
struct ContractBar {
  std::int32_t day = 0;  // days since 1970-01-01
  double open = 0, high = 0, low = 0, close = 0;
  long long volume = 0;
};

// One contract's bars as the scan received them (cleaned, ascending; a zero or negative settle
// is a real price and kept).
struct ContractBars {
  std::string contract_symbol;   // "GCQ26"
  std::string delivery_month;    // "2026-08"
  std::optional<std::string> expiry;  // last trading day, ISO
  std::vector<ContractBar> bars;
};

using ContractBarSet = std::vector<ContractBars>;

// The cleaned bars of one answer (unreadable rows left out, one bar per date, ascending).
ContractBars contract_bars_from_history(const market::ContractMonth& contract, const core::Series& history);

// Scan hooks whose history fetch is the client's (the same request the scan makes anyway) and
// which also appends every answer to `sink`. Other hooks stay unset (bound to their defaults).
series::ContractScanHooks capturing_scan_hooks(gateway::YahooFinanceClient& client, const std::string& period,
                                               ContractBarSet& sink);

// Creates the table and its date index when missing.
void ensure_contract_bars_table(archive::Connection& c);

// Upserts the bars of `set` dated on or before `last_day` (when given: the board's settled
// session, so an unsettled bar of today is never stored). Returns the number of rows written.
std::int64_t write_contract_bars(archive::Connection& c, const std::string& market_key, const ContractBarSet& set,
                                 std::optional<std::int32_t> last_day = std::nullopt);

std::int64_t count_contract_bars(archive::Connection& c);

// The last day whose single-contract bars may be stored: the board's settled session, but never
// past the latest session whose settle time has passed in New York (`now_et`), so a refresh
// during the trading day does not store the still-forming session as a settle.
core::Days settled_contract_bar_day(const std::optional<core::Days>& board_settled, const core::ZonedTime& now_et);

// The archive step's part for the whole data set: every market's captured bars up to `last_day`
// (all of them without one). Returns the number of rows written.
std::int64_t write_dataset_contract_bars(archive::Connection& c, const DataSet& dataset,
                                         const std::optional<core::Days>& last_day);

}  // namespace orvanta::generator
