// Roll marking of seasonal histories. A continuous front-month series jumps overnight when it
// switches from the expiring contract to the next; because the contract calendar repeats, the
// jump lands on the same day every year and would read as a season. For each market, from its
// own data, this finds the session relative to the scheduled expiries that carries these jumps
// and sets `roll` on those bars, so the seasonal curves can take the overnight gap out.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bar.hpp"
#include "core/json.hpp"
#include "core/rows.hpp"
#include "market/catalogue.hpp"

namespace orvanta::screener {

inline constexpr int SEASONAL_ROLL_MAX_OFFSET = 5;
inline constexpr double SEASONAL_ROLL_MIN_GAP_RATIO = 2.0;
inline constexpr int SEASONAL_ROLL_MIN_ANCHORS = 8;

// A copy of `rows` with `roll` set on the roll sessions found, any earlier `roll` dropped. Rows
// out of date order, or without a clear roll gap, come back unmarked. Never modifies `rows`.
core::Series mark_seasonal_roll_days(std::string_view key, const market::MarketConfig& cfg,
                                     const core::Series& rows);
// The same for rows as JSON objects (other keys are kept as they are).
core::json mark_seasonal_roll_days(std::string_view key, const market::MarketConfig& cfg,
                                   const core::json& rows);
// The same on the rows themselves: a marked row ends with `roll: true` (its last member), any
// other row has no `roll`. The rows are left as they were when the marking fails.
void mark_seasonal_roll_days_in_place(std::string_view key, const market::MarketConfig& cfg, core::Rows& rows);
void mark_seasonal_roll_days_in_place(std::string_view key, const market::MarketConfig& cfg, core::json& rows);

namespace detail {

// |open / previous close - 1| per row; nullopt for the first row and where either price is not
// a positive number.
std::vector<std::optional<double>> overnight_gaps(const core::Series& rows);
std::vector<std::optional<double>> overnight_gaps(const core::Rows& rows);
std::vector<std::optional<double>> overnight_gaps(const core::json& rows);

// Indices of the first bar after each scheduled expiry (at most 7 days after it), ascending,
// for dates in order ("YYYY-MM-DD"; an empty text for a row without a readable date).
std::vector<int> seasonal_roll_anchors(std::string_view key, const market::MarketConfig& cfg,
                                       const std::vector<std::string>& dates);

struct RollOffset {
  int offset = 0;
  double ratio = 0;
};
// The offset -5 … +5 from the anchors whose mean gap stands out most against the series' mean.
std::optional<RollOffset> seasonal_roll_offset(const std::vector<std::optional<double>>& gaps,
                                               const std::vector<int>& anchors);

}  // namespace detail
}  // namespace orvanta::screener
