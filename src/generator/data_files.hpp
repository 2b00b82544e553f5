// The write phase of a refresh: every market merged local-first with the previous run's files
// (assembly.hpp), capped to the board settled session, then one step per file in this order: the
// category files, data_quality.json, screener.json, three_three_log.json, the archive, the COT
// trader groups and last config.js (with the policy rates), then the progress file's "done".
//
// Owns: the order of the steps and what each file holds at the top level. Reads the previous
// run's files once each, through the category-file reader. Must not call: Yahoo, the CFTC or the
// gateway for data (only the BIS fetch for the policy rates, and the gateway's tally when no
// fresh Yahoo data came). Thread safety: runs on the generator's main thread after gathering;
// nothing here is shared.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/payload.hpp"
#include "generator/assembly.hpp"
#include "generator/pipeline.hpp"

namespace orvanta::generator {

inline constexpr std::string_view QUALITY_POLICY =
    "Fresh API data is rejected when it would materially shorten, age, or gap a healthier local EoD history.";

// What the write phase takes from outside: time, the policy-rate fetch and the progress file.
struct WriteOptions {
  const core::Clock* clock = nullptr;  // nullptr: the system clock
  // The fxRates block of this run, or nullopt when the fetch failed (default: the BIS fetch).
  std::function<std::optional<json>()> fetch_fx_rates;
  std::filesystem::path progress_file = PROGRESS_FILE;
  // Why Yahoo gave nothing, asked only when no market got fresh Yahoo data (default: the
  // gateway's tally of this process's Yahoo answers).
  std::function<std::string()> outage_cause;
  // Where the outage line goes instead of the console, so the caller can print it as the
  // refresh's last line; empty when the refresh got fresh Yahoo data.
  std::string* outage_line = nullptr;
  // Whether the data come from the simulator (default: ORVANTA_UPSTREAM is set).
  std::optional<bool> simulated;
};

std::filesystem::path generate_html(const DataSet& dataset, const std::filesystem::path& data_dir,
                                    const WriteOptions& options);
// The same, giving up the data set: each market's gathered series are released once the market
// is assembled, which keeps the refresh's peak memory near the larger of the two instead of
// their sum. The files written are the same.
std::filesystem::path generate_html(DataSet&& dataset, const std::filesystem::path& data_dir,
                                    const WriteOptions& options);

// Category names in sidebar order: the popularity list first, then other categories by their
// number of markets with open interest, their summed latest open interest, then name.
std::vector<std::string> sidebar_order(const core::PayloadsByCategory& by_cat);

// "window.__CONFIG__ = {...};\n"
std::string config_js_text(const json& config);

namespace detail {
// The board settled session elected from the gathered continuous histories.
std::optional<core::Days> board_settled_session(const DataSet& dataset);
// Whether any gathered market brought fresh Yahoo data: a price bar or an available contract quote.
bool has_fresh_yahoo_data(const DataSet& dataset);
// The newest session date among the written price histories, if any.
std::optional<std::string> newest_session(const core::PayloadsByCategory& by_cat);
// The console line of a refresh that got no fresh Yahoo data.
std::string outage_line(const std::string& cause, const std::optional<std::string>& stored_through);
// Local date and time of an instant: "YYYY-MM-DDTHH:MM:SS" and "YYYYMMDDHHMMSS".
std::string local_iso_datetime(double epoch_seconds);
std::string local_compact_datetime(double epoch_seconds);
}  // namespace detail

}  // namespace orvanta::generator
