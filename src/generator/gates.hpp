// Local-first gates: whether this run's fresh data or the previous run's stored data is written,
// per market and per series, plus the health measure reported in data_quality.json.
// The series functions work on stored rows (core::Rows); their JSON forms read the same rows
// converted. None raises on bad rows.
//
// Owns: the choice between fresh and stored rows and the health record. Must not call: any
// fetcher, the archive or a writer of files (the category-file readers here only read). Thread
// safety: pure functions, safe from any thread.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/payload.hpp"
#include "core/rows.hpp"

namespace orvanta::generator {

using core::json;

// Trailing window of the recent-gap measure.
inline constexpr int YF_HISTORY_GAP_WINDOW_DAYS = 1095;

// Series kinds of the health measure and the gate.
inline constexpr std::string_view KIND_PRICE = "price";
inline constexpr std::string_view KIND_SEASONAL = "seasonal";
inline constexpr std::string_view KIND_VOLUME = "volume";
inline constexpr std::string_view KIND_GENERIC = "generic";


// Market key -> previous MarketPayload, from every data_*.json file of `data_dir` except
// data_quality.json; unreadable files and non-object contents are skipped.
std::map<std::string, json> load_existing_market_payloads(const std::filesystem::path& data_dir);
// Whether a file name is a category file ("data_<slug>.json", not data_quality.json).
bool is_category_file_name(std::string_view name);
// Adds the payloads of one category file to `out` (a later file's market replaces an earlier one);
// an unreadable file or non-object content adds nothing.
void read_market_payloads_file(const std::filesystem::path& path, std::map<std::string, json>& out);
// The same, with the long series held as Rows, through `reader` (which keeps its buffers between
// files).
void read_market_payloads_file(const std::filesystem::path& path, core::CategoryFileReader& reader,
                               std::map<std::string, core::Payload>& out);

// The distinct readable dates of the rows (first ten characters of "date"), ascending.
std::vector<core::Days> series_dates(const core::Rows& rows);
std::vector<core::Days> series_dates(const json& rows);

// Largest distance in days between consecutive dates within `window` days before the series'
// own last date; 0 with fewer than two dates in the window.
int recent_max_gap_days(const core::Rows& rows, int window = YF_HISTORY_GAP_WINDOW_DAYS);
int recent_max_gap_days(const json& rows, int window = YF_HISTORY_GAP_WINDOW_DAYS);

// The series health record: status, points, years, start, end, max_gap_days, recent_gap_days.
json series_health(const core::Rows& rows, std::string_view kind = KIND_GENERIC);
json series_health(const json& rows, std::string_view kind = KIND_GENERIC);

struct GateVerdict {
  bool previous_wins = false;
  json fresh;     // health of the fresh rows
  json previous;  // health of the previous rows
  std::string reason;
};
GateVerdict history_looks_worse(const core::Rows& fresh, const core::Rows& previous, std::string_view kind);
GateVerdict history_looks_worse(const json& fresh, const json& previous, std::string_view kind);

struct SeriesRowsChoice {
  core::Rows series;  // the chosen rows
  std::string used;   // "fresh_api" or "previous_local_store"
  std::string reason;
  json fresh;
  json previous;
};
// The chosen rows are moved into the choice, not copied.
SeriesRowsChoice choose_fresh_or_previous_series(core::Rows&& fresh, core::Rows&& previous, std::string_view kind);

struct SeriesChoice {
  json series = json::array();  // the chosen rows (a copy)
  std::string used;             // "fresh_api" or "previous_local_store"
  std::string reason;
  json fresh;
  json previous;
};
SeriesChoice choose_fresh_or_previous_series(const json& fresh, const json& previous,
                                             std::string_view kind);
// The same, taking the rows: the chosen ones are moved into the choice, not copied.
SeriesChoice choose_fresh_or_previous_series(json&& fresh, json&& previous, std::string_view kind);

// The contract the written history ends on: {"yf_symbol", "date"} or nullopt. The symbol is
// `by_date`'s for the last row's day, else the previous stamp's when it names that day.
std::optional<json> settled_contract_for_history(const core::Rows& history, const json& by_date,
                                                 const json& previous);
std::optional<json> settled_contract_for_history(const json& history, const json& by_date,
                                                 const json& previous);

// Fresh board rows, an unavailable quote replaced by the previous run's available quote of the
// same symbol (tagged "previous_local_store").
core::Rows choose_fresh_or_previous_contracts(const core::Rows& fresh, const core::Rows& previous);

// Fresh spread rows unless they end before the stored ones; then the stored rows, tagged
// "previous_local_store". The chosen rows are moved into the result, not copied.
core::Rows choose_fresh_or_previous_spread(core::Rows&& fresh, core::Rows&& previous);

}  // namespace orvanta::generator
