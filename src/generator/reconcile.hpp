// Total volume and open interest accumulated day by day across runs: rows of several sources are
// merged into one dated series per market with a fixed precedence, long collapses of the data
// source's volume are flagged (never filled), and volume summed from the cached single-contract
// histories is added. Rows are flat objects (`date`, `volume`/`oi`, `source`, `method`, ...); the
// series work on stored rows (core::Rows), the volume series' JSON forms on the same rows
// converted.
//
// Owns: the source precedence of volume and open-interest rows. Reads the single-contract
// history cache in the data folder; must not call any fetcher or writer. Thread safety: no
// shared state, safe from any thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bar.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/rows.hpp"
#include "market/catalogue.hpp"

namespace orvanta::generator {

using core::json;

inline constexpr int OI_MAX_POINTS = 1300;

// Volume rows from bars with a usable day and a positive whole volume.
core::Rows volume_series_from_history(const core::Rows& bars, std::string_view source, std::string_view method,
                                      std::optional<int> contract_count = std::nullopt);
json volume_series_from_history(const json& bars, std::string_view source, std::string_view method,
                                std::optional<int> contract_count = std::nullopt);
// Open-interest rows ("cftc_cot") from COT rows with a usable day and a positive whole `oi`.
core::Rows oi_series_from_cot(const core::Rows& cot_rows);
// One row per day from the stored rows and the open interest of `cot_series` (a COT row's wins
// over a stored row of another source); the last `max_points` days kept.
core::Rows merge_oi_series(const core::Rows& stored, const core::Rows& cot_series, int max_points = OI_MAX_POINTS);
bool is_yfinance_volume_source(std::string_view source);
// The rows with every run of at least three recent data-source volumes far below the reference
// of the volumes before them flagged (`suspect`, `raw_volume`, suspect source and method).
core::Rows mark_suspect_yfinance_volume_holes(core::Rows rows);
json mark_suspect_yfinance_volume_holes(const json& rows);
// One row per day from the stored rows (legacy estimates and suspect rows left out), the fresh
// rows and the volumes of `fallback_history`: a larger data-source volume wins, else the higher
// ranked source; the last `max_points` days kept, suspect holes marked.
core::Rows merge_volume_series(const core::Rows& stored, const core::Rows& fresh,
                               const core::Rows* fallback_history = nullptr, int max_points = 1300);
json merge_volume_series(const json& stored, const json& fresh, const json* fallback_history = nullptr,
                         int max_points = 1300);
std::string safe_cache_token(std::string_view text);
// Sums the `history` volumes of the cached files "<symbol>_<period>.json" found in
// `<data_dir>/contract_history` for the given contract symbols.
json cached_contract_volume_from_symbols(const std::filesystem::path& data_dir,
                                         const std::vector<std::string>& yf_symbols,
                                         std::string_view period = "5y");
// The same for a market's total-volume candidate contracts (none for the dollar-index proxy).
json cached_contract_volume_series(const std::filesystem::path& data_dir, const market::MarketConfig& cfg,
                                   std::string_view period = "5y",
                                   std::optional<core::Days> today = std::nullopt);

}  // namespace orvanta::generator
