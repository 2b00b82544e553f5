// The 3/3 log: each market's full-alignment periods (all three screener signals agreeing,
// score ±3), rebuilt at every refresh from a reconstruction over the market's calendar-spread
// days, the periods stored by earlier refreshes (which reach further back than any series),
// and today's live score.
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/payload.hpp"
#include "screener/screener.hpp"
#include "screener/seasonal.hpp"

namespace orvanta::screener {

// How long the current seasonal verdict holds.
struct SeasonalRunway {
  int days = 0;           // 1 … 365
  std::string until;      // ISO date of the change
  std::string direction;  // the verdict that holds until then
  friend bool operator==(const SeasonalRunway&, const SeasonalRunway&) = default;
};
core::json to_json(const SeasonalRunway& r);  // keys days, until, direction

// The new log: market key → {active, periods[, runway]}, markets in `by_cat` order, only
// markets with at least one period. `previous` is the stored log ({} or null when none);
// `today` is an ISO date (default the local date). `models`, when given, are the markets'
// seasonal models shared with the screener (a market missing from them has its model built
// here). Malformed stored entries may throw.
core::json build_three_three_log(const core::PayloadsByCategory& by_cat, const core::json& screener_rows,
                                 const core::json& previous = core::json::object(),
                                 std::optional<std::string> today = std::nullopt,
                                 const SeasonalModels* models = nullptr);
core::json build_three_three_log(const core::json& by_cat, const core::json& screener_rows,
                                 const core::json& previous = core::json::object(),
                                 std::optional<std::string> today = std::nullopt,
                                 const SeasonalModels* models = nullptr);

// Periods reconstructed over the payload's spread days, oldest first (the last may be open).
core::json build_three_three_periods(const core::Payload& payload,
                                     const std::optional<SeasonalCurves>& curves = std::nullopt);
core::json build_three_three_periods(const core::json& payload,
                                     const std::optional<SeasonalCurves>& curves = std::nullopt);

// Stored periods before the window start, then the reconstruction (all copies).
core::json merge_three_three_periods(const core::json& stored, const core::json& reconstructed,
                                     const std::optional<std::string>& window_start);

// Days until the market's seasonal verdict changes, from `today` (default the local date);
// nullopt without four curves or with a neutral verdict today.
std::optional<SeasonalRunway> seasonal_runway(const core::Payload& payload,
                                              std::optional<core::Days> today = std::nullopt,
                                              const std::optional<SeasonalCurves>& curves = std::nullopt);
std::optional<SeasonalRunway> seasonal_runway(const core::json& payload,
                                              std::optional<core::Days> today = std::nullopt,
                                              const std::optional<SeasonalCurves>& curves = std::nullopt);

// three_three_log.json: two-blank indentation. Written atomically; errors propagate.
void write_three_three_log(const std::filesystem::path& path, const core::json& log);

namespace detail {

// Earliest spread date (first ten characters) with a spread value, or nullopt.
std::optional<std::string> spread_window_start(const core::Payload& payload);
std::optional<std::string> spread_window_start(const core::json& payload);
// The market's gated seasonal sequence, or nullopt with fewer than four distinct curves.
std::optional<VoteSequence> three_three_seasonal_sequence(
    const core::Payload& payload, const std::optional<SeasonalCurves>& curves = std::nullopt);
std::optional<VoteSequence> three_three_seasonal_sequence(
    const core::json& payload, const std::optional<SeasonalCurves>& curves = std::nullopt);
// "bullish", "bearish" or "neutral" on the calendar day of an ISO date (29 February reads 28).
std::string three_three_seasonal_at(const VoteSequence& gated, std::string_view iso_date);
// Alignment on a past day: "bullish" (+3), "bearish" (-3) or nullopt (not aligned, or no
// spread that day).
std::optional<std::string> three_three_at(const VoteSequence& gated,
                                          const std::map<std::string, double>& spread_by_date,
                                          const core::Rows& cot_rows, const std::string& day);
// Reconstructed periods of a payload over a given gated sequence (none without one).
core::json three_three_reconstruct(const core::Payload& payload, const std::optional<VoteSequence>& gated);
core::json three_three_reconstruct(const core::json& payload, const std::optional<VoteSequence>& gated);
// The runway of a gated sequence from `today`, or nullopt when today is neutral.
std::optional<SeasonalRunway> seasonal_runway_from(const std::optional<VoteSequence>& gated,
                                                   core::Days today);

}  // namespace detail
}  // namespace orvanta::screener
