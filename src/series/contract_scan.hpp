// The single-contract scan: the five-year daily history of every contract of a market from a
// year back to eighteen months ahead gives the market's daily total volume, the per-day legs of
// the calendar spread, and (built from the main chart) the cleaned continuous price history.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/bar.hpp"
#include "core/dates.hpp"
#include "market/catalogue.hpp"
#include "market/contracts.hpp"
#include "series/scan_records.hpp"
#include "series/spread.hpp"

namespace orvanta::gateway {
class YahooFinanceClient;
}

namespace orvanta::series {

// A bar normalised for the scan: prices rounded, volume an integer (0 when missing). nullopt
// without a date (the bar's own, else `date`) or with a price that is not a number.
std::optional<core::DailyBar> clean_contract_history_row(
    const core::DailyBar& bar, const std::optional<std::string>& date = std::nullopt);
// Volume of at least 1 and not a flat placeholder (open = high = low = close).
bool history_row_looks_tradable(const core::DailyBar& clean_bar);
// Active from 180 days before the contract's expiry to 5 days after it; a contract without a
// readable expiry, or a day that cannot be read, is active and never pre-active.
bool contract_is_active_for_day(const market::ContractMonth& contract, const std::string& day);
bool contract_is_pre_active_for_day(const market::ContractMonth& contract, const std::string& day);

// Volume summed over a day's contracts.
struct DayVolume {
  long long volume = 0;
  std::set<std::string> contracts;  // Yahoo symbols with a positive volume that day
};
// One row per day in date order (source "yfinance_contract_sum", contract_count the number of
// contributing contracts); days without a positive sum are left out.
std::vector<TotalVolumeRow> total_volume_rows_from_by_date(
    const std::map<std::string, DayVolume>& by_date, const std::string& method);

// What the scan asks of the outside world, replaceable for offline use.
struct ContractScanHooks {
  // True when the dead-symbol memo marks the contract's symbol dead today.
  std::function<bool(const market::ContractMonth&)> is_dead;
  // The contract's daily history; throws on any failure (decline, rate limit, other error).
  std::function<core::Series(const market::ContractMonth&)> fetch_history;
  // True while the gateway's breaker cools down (answers are then not recorded in the memo).
  std::function<bool()> cooldown_active;
  // Records a successful answer in the dead-symbol memo.
  std::function<void(const market::ContractMonth&, const core::Series&)> note_result;
};

struct ContractScanResult {
  std::map<std::string, DayVolume> day_volume;
  CandidateLegsByDay candidate_legs;
  DeferredLegByDay deferred_legs;
  SettledLegsByDay settled_legs;
  int active_contracts = 0;  // contracts with at least one traded bar inside their window
  int requested = 0;         // history requests made
};

// Walks the chain in order, stopping after 24 consecutive answered contracts without an active
// traded bar once one contract had one. Skipped (dead) and failed contracts count nowhere.
ContractScanResult scan_contract_histories(const std::vector<market::ContractMonth>& chain,
                                           const ContractScanHooks& hooks);

// The three results of the scan.
struct LiquidContinuousHistory {
  core::Series history;                      // cleaned continuous price history
  std::vector<TotalVolumeRow> total_volume;  // merged total volume (empty for the dollar index)
  std::vector<SpreadRow> spread;             // calendar spread series
};

// Merges the fresh contract-sum rows with the volume of the main chart (per day the larger
// wins, suspect runs marked). The reconciliation code lives in the generator library, which
// sits above this one, so the pipeline hands it in; without it the contract-sum rows are
// returned as they are.
using VolumeMerge = std::function<std::vector<TotalVolumeRow>(
    const std::vector<TotalVolumeRow>& fresh, const core::Series& fallback_history)>;

// Steps after the scan: the spread from the day maps; for the dollar index the fallback
// history unchanged and no volume; otherwise the cleaned history and the last 1300 total-volume
// rows passed through `merge`.
LiquidContinuousHistory finish_liquid_continuous_history(const market::MarketConfig& cfg,
                                                         const core::Series& fallback_history,
                                                         const ContractScanResult& scan,
                                                         const VolumeMerge& merge);

struct LiquidScanOptions {
  VolumeMerge merge;              // see VolumeMerge
  std::optional<core::Days> today;  // default: the local date
  ContractScanHooks hooks;        // unset members are bound to the client, memo and gateway
};

// The whole scan for one market through the worker's client. `fallback_history` is the
// market's 20-year main chart.
LiquidContinuousHistory fetch_yfinance_liquid_continuous_history(
    gateway::YahooFinanceClient& client, const market::MarketConfig& cfg,
    const core::Series& fallback_history, const std::string& period = "5y",
    int count = market::YF_LIQUID_CONTINUOUS_MAX_CONTRACTS, const LiquidScanOptions& options = {});

}  // namespace orvanta::series
