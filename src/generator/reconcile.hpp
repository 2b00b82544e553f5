// Total volume and open interest accumulated day by day across runs: rows of several sources are
// merged into one dated series per market with a fixed precedence, long collapses of the data
// source's volume are flagged (never filled), and volume summed from the cached single-contract
// histories is added. Rows are JSON objects (`date`, `volume`/`oi`, `source`, `method`, ...).
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bar.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"
#include "market/catalogue.hpp"

namespace orvanta::generator {

using core::json;

inline constexpr int OI_MAX_POINTS = 1300;

// Volume rows from bars with a usable day and a positive whole volume.
json volume_series_from_history(const json& bars, std::string_view source, std::string_view method,
                                std::optional<int> contract_count = std::nullopt);
// Open-interest rows ("cftc_cot") from COT rows.
json oi_series_from_cot(const json& cot_rows);
json merge_oi_series(const json& stored, const json& cot_series, int max_points = OI_MAX_POINTS);
bool is_yfinance_volume_source(std::string_view source);
json mark_suspect_yfinance_volume_holes(const json& rows);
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
