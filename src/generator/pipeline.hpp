// The refresh run of the generator process: gather every market's fresh data on a pool of
// worker threads, then write the dashboard data files from the gathered data set.
//
// Owns: the data set's records (MarketEntry), the generator's gateway profile, the progress
// merge and the small readers of stored files the write phase needs (3/3 log, policy rates,
// "as of" label). Must not call: the launcher or the HTTP server (the two processes meet only
// through ff_data). Thread safety: gathering runs on a pool whose workers share only the
// progress lock and values computed before the pool starts; writing runs on the main thread.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/rows.hpp"

namespace orvanta::core {
class Clock;
}
namespace orvanta::market {
struct MarketConfig;
}

namespace orvanta::generator {

using core::json;
struct ContractBars;

// Front contracts per market on the contract board.
inline constexpr int FRONT_CONTRACT_COUNT = 6;
inline constexpr const char* PROGRESS_FILE = "ff_data/refresh_progress.json";
inline constexpr const char* DATA_DIR = "ff_data";
// Beside ff_data/refresh.lock: the generator holds an operating-system lock on this file for as
// long as it runs, so a launcher can tell a running generator from a dead one even when the
// launcher that started it is gone (the kernel drops the lock when the generator ends, however
// it ends).
inline constexpr const char* GENERATOR_LOCK_FILE = "refresh.lock.generator";
// The exit status of a generator that found another one at work on the same data folder and
// left it alone.
inline constexpr int GENERATOR_BUSY_STATUS = 75;

// What gathering produces for one market. Its row series (the long series, the contract board,
// the COT rows, the calendar spread) travel as Rows, the same typed rows the write phase reads
// the previous local store into, converted once where gathering makes them; the small records
// travel in their JSON form (the form they are written in).
struct MarketEntry {
  json config = json::object();               // the market's catalogue record, "_key" set
  core::Rows contracts;                       // contract board rows
  json continuous_contract = json::object();  // descriptive members and, when resolved,
                                              // "_settled_by_date" (ISO date -> symbol); a
                                              // "history", "total_volume_series" or
                                              // "seasonal_history" array given here instead of
                                              // below is taken as that series
  core::Rows history;                         // main chart bars
  core::Rows total_volume;                    // summed volume rows
  core::Rows seasonal;                        // seasonal history bars (when due)
  core::Rows cot_series;                      // COT rows of the market's CFTC code
  core::Rows calendar_spread_series;          // fresh calendar spread rows
  json cot_detail = json::array();            // COT trader-group rows of the market's code
  // Every scanned contract's daily bars (generator/contract_bars.hpp); archive only.
  std::shared_ptr<const std::vector<ContractBars>> contract_bars;
};

// The catalogue record in its JSON form, "_key" first.
json market_config_json(const market::MarketConfig& cfg);

// Market key -> MarketEntry, in catalogue order.
using DataSet = std::vector<std::pair<std::string, MarketEntry>>;

// CFTC code -> COT rows (JSON array).
using CotMap = std::map<std::string, json>;

// Gathers every catalogue market (`count` front contracts each) on REFRESH_FETCH_WORKERS
// threads; the result is in catalogue order whatever the finishing order. An error escaping a
// market propagates after every other market has run.
DataSet gather_commodity_data(int count = FRONT_CONTRACT_COUNT);

// Writes the category files, data_quality.json, screener.json, three_three_log.json, the
// archive and last config.js into `data_dir`; returns the path of config.js. Throws when a
// market cannot be assembled or a required file cannot be written.
std::filesystem::path generate_html(const DataSet& dataset,
                                    const std::filesystem::path& data_dir = DATA_DIR);

// Merges `fields` into ff_data/refresh_progress.json (relative to the working directory).
// Never fails.
void write_refresh_progress(const json& fields);

// The stored 3/3 log object; an empty object when missing, unreadable or not an object.
json read_three_three_log(const std::filesystem::path& path);

// The "fxRates" member of an existing config.js, or nullopt.
std::optional<json> previous_fx_rates(const std::filesystem::path& config_path);

// "Sep 12, 2026": the board settled session, else the latest last-bar date of the gathered
// histories, else today's local date.
std::string data_as_of_label(const std::optional<std::string>& board_settled,
                             const DataSet& dataset);

// The `--run-generator` role: gather (6 front contracts) and write; returns the exit status
// (0 on success, non-zero when an error escaped either phase).
int run_generator_role();

// The development entry of the generator, framed by its own console lines; returns the exit
// status.
int commodity_dashboard_main();

namespace detail {
// data_as_of_label with an injected clock for "today".
std::string data_as_of_label(const std::optional<std::string>& board_settled, const DataSet& dataset,
                             const core::Clock& clock);
}  // namespace detail

}  // namespace orvanta::generator
