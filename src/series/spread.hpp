// Calendar spread series: per day, the settled close of the volume-led front contract minus the
// settled close of the next listed contract after it.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "market/catalogue.hpp"
#include "series/scan_records.hpp"

namespace orvanta::series {

inline constexpr const char* SPREAD_SOURCE = "yfinance_liquid_contracts";

// Keys in the order date, spread, front_contract, next_contract, front_close, next_close, source.
struct SpreadRow {
  std::string date;
  double spread = 0;
  std::string front_contract;
  std::string next_contract;
  double front_close = 0;  // NaN when a stored row lacks it (written as null)
  double next_close = 0;
  std::string source = SPREAD_SOURCE;
};

core::json to_json(const SpreadRow& row);
// Tolerant read: nullopt without a readable date or a numeric spread; the date text is kept as
// stored.
std::optional<SpreadRow> spread_row_from_json(const core::json& j);
core::json spread_series_to_json(const std::vector<SpreadRow>& rows);
std::vector<SpreadRow> spread_series_from_json(const core::json& arr);

// Builds the series from the scan's day maps: volume lead per day, stabilised front, next leg
// by preference candidate → deferred → settled, then the spike filter, the same-pair rule, the
// contiguity rule and the last 1300 rows.
std::vector<SpreadRow> build_calendar_spread_series(const CandidateLegsByDay& candidate_legs,
                                                    const DeferredLegByDay& deferred_legs = {},
                                                    const SettledLegsByDay& settled_legs = {});

// (day, lead chain index) in date order → day → front chain index. The front only moves
// forward, and only to a lead that the following `confirm_days` sessions all hold.
std::map<std::string, int> stabilised_front_chain(
    const std::vector<std::pair<std::string, int>>& leads,
    int confirm_days = market::SPREAD_ROLL_CONFIRM_DAYS);

// Drops single rows that jump away by more than pct × front close and come back.
std::vector<SpreadRow> drop_spread_spike_reverts(const std::vector<SpreadRow>& rows,
                                                 double pct = market::SPREAD_SPIKE_REVERT_PCT);
// The trailing run of rows with the last row's (front, next) pair.
std::vector<SpreadRow> trailing_same_pair_spread(const std::vector<SpreadRow>& rows);
std::pair<std::string, std::string> spread_pair(const SpreadRow& row);
// The rows after the latest calendar gap longer than max_gap_days.
std::vector<SpreadRow> trailing_contiguous_spread(const std::vector<SpreadRow>& rows,
                                                  int max_gap_days = market::SPREAD_MAX_GAP_DAYS);

}  // namespace orvanta::series
