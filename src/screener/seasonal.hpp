// Seasonal direction engine: turns a market's long daily history into one verdict per day of
// the year (+1 up, -1 down, 0 nothing). Up to four average-year curves (last 5, 10, 15 full
// years and all years) vote on whether a strong, steady move lies in the next 21 days; three of
// four must agree with none against, and the votes then pass a flicker filter, a trailing
// smear and a season gate that drops short or faint seasons.
#pragma once
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bar.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/payload.hpp"
#include "core/rows.hpp"

namespace orvanta::screener {

inline constexpr std::array<int, 3> SEASONAL_WINDOWS{5, 10, 15};
inline constexpr int SEASONAL_MAX_WINDOW = 100;
inline constexpr int SEASONAL_MAX_GAP_DAYS = 21;
inline constexpr int SEASONAL_LOOKAHEAD_DAYS = 21;
inline constexpr int SEASONAL_MIN_RUN_DAYS = 3;
inline constexpr int SEASONAL_WINDOW_DAYS = 3;
inline constexpr int SEASONAL_MIN_SEASON_DAYS = 14;
inline constexpr double SEASONAL_MIN_SEASON_SHARE = 0.25;

inline constexpr int DAYS_PER_YEAR = 365;  // day-of-year numbering without 29 February

// An average year indexed to 100 at its start and smoothed, one value per day of year.
using SeasonalCurve = std::array<double, DAYS_PER_YEAR>;
// Distinct curves in window order (5, 10, 15 years, all years); at most four.
using SeasonalCurves = std::vector<SeasonalCurve>;
// Votes in {+1, -1, 0} by day of year, read circularly.
using VoteSequence = std::array<int, DAYS_PER_YEAR>;

// The next change of the gated sequence after today.
struct SeasonalEvent {
  std::string type;       // "onset" or "offset"
  std::string date;       // ISO date of the change
  std::string direction;  // "bullish" or "bearish"
  friend bool operator==(const SeasonalEvent&, const SeasonalEvent&) = default;
};
core::json to_json(const SeasonalEvent& e);  // keys type, date, direction

// One bar of a seasonal history as the engine reads it.
struct SeasonalInputBar {
  std::string date;            // as stored (first ten characters are used)
  std::optional<double> close;  // nullopt when null or not a number
  std::optional<double> open;   // nullopt unless a positive number
  bool roll = false;
};
// Tolerant readers: rows that are not objects, or lack a date text, are left out. Close and
// open may also be numeric text.
std::vector<SeasonalInputBar> seasonal_input_from_rows(const core::Rows& rows);
std::vector<SeasonalInputBar> seasonal_input_from_json(const core::json& rows);
std::vector<SeasonalInputBar> seasonal_input_from_series(const core::Series& rows);

// A level row: date and roll-adjusted level.
struct LevelRow {
  double level = 0;
  int year = 0, month = 0, day = 0;
  int day_number = 0;  // days since 1970-01-01
};

// Distinct curves of a seasonal history: nullopt when no row is usable, otherwise between 0
// and 4 curves.
std::optional<SeasonalCurves> seasonal_distinct_curves(const std::vector<SeasonalInputBar>& rows);
std::optional<SeasonalCurves> seasonal_distinct_curves(const core::Rows& history);
std::optional<SeasonalCurves> seasonal_distinct_curves(const core::json& history);
std::optional<SeasonalCurves> seasonal_distinct_curves(const core::Series& history);

// The gated sequence (all 0 with fewer than four curves).
VoteSequence seasonal_gated_sequence(const SeasonalCurves& curves);

// A market's seasonal model: its distinct curves and the gated sequence over them. Building it
// is the costly part of the engine, so a refresh builds it once per market and the screener
// row, the seasonal event and the 3/3 log all read the same one.
struct SeasonalModel {
  std::optional<SeasonalCurves> curves;  // nullopt when no row of the history is usable
  std::optional<VoteSequence> gated;     // nullopt with fewer than four distinct curves
};
SeasonalModel seasonal_model(const core::Rows& history);
SeasonalModel seasonal_model(const core::json& history);
SeasonalModel seasonal_model(std::optional<SeasonalCurves> curves);

// Models by market key for every market of `by_cat` (category name → market key → payload),
// read from each payload's continuous_contract.seasonal_history.
using SeasonalModels = std::map<std::string, SeasonalModel, std::less<>>;
SeasonalModels build_seasonal_models(const core::PayloadsByCategory& by_cat);
SeasonalModels build_seasonal_models(const core::json& by_cat);

// Today's signal and the next event of a model; the same answers as the history-based
// functions below.
std::optional<std::string> seasonal_signal(const SeasonalModel& model, core::Days today);
std::optional<SeasonalEvent> seasonal_event(const SeasonalModel& model, core::Days today);

// Today's seasonal signal ("bullish", "bearish", "neutral"), or nullopt without usable history
// (no curves at all). `curves`, when given, are used instead of building them from `history`.
// `today` defaults to the local date.
std::optional<std::string> screener_seasonal_signal(
    const core::json& history, const std::optional<SeasonalCurves>& curves = std::nullopt,
    std::optional<core::Days> today = std::nullopt);

// The next onset or offset of the gated sequence within 365 days after today, or nullopt
// (fewer than four curves, or no change).
std::optional<SeasonalEvent> screener_seasonal_event(
    const core::json& history, std::optional<core::Days> today = std::nullopt,
    const std::optional<SeasonalCurves>& curves = std::nullopt);

// Day of year 0-364 of a date text "YYYY-MM-DD" (29 February has none).
std::optional<int> screener_doy(std::string_view date_text);
// Day of year of a calendar date, 58 for 29 February.
int doy_or_feb28(core::Days d);
// "bullish" / "bearish" / "neutral" for +1 / -1 / anything else.
std::string_view direction_word(int v);

// The machine's local date now.
core::Days local_today();

namespace detail {

// The payloads of the categories of `by_cat` (category name → market key → payload) that are
// objects, for the functions that take the JSON form; other categories hold no market.
core::PayloadsByCategory payloads_of(const core::json& by_cat);

// Numeric text (blanks around it and a leading '+' allowed) as a finite real number.
std::optional<double> text_to_real(std::string_view text);
// Member `k` of row `i` as a finite real number when it is a number or numeric text.
std::optional<double> real_member(const core::Rows& rows, std::size_t i, core::Rows::Key k);
// The same when it is greater than 0.
std::optional<double> positive_member(const core::Rows& rows, std::size_t i, core::Rows::Key k);

// Cleaned, roll-adjusted level rows of a history (sorted by date; outliers dropped).
std::vector<LevelRow> seasonal_level_rows(const std::vector<SeasonalInputBar>& rows);
std::vector<LevelRow> seasonal_level_rows(const core::Rows& rows);
std::vector<LevelRow> seasonal_level_rows(const core::json& rows);
// Latest complete year of level rows (the last row's year when it is on/after 15 December).
int seasonal_latest_full_year(const std::vector<LevelRow>& levels);

struct WindowCurve {
  SeasonalCurve curve;
  int years = 0;
};
std::optional<WindowCurve> seasonal_window_curve(const std::vector<LevelRow>& levels, int window,
                                                 int latest_full);

// Level on path index i, continuing across the year end from where December ends.
double seasonal_path_at(const SeasonalCurve& curve, long i);
// Levels on day indices start … start + days (days + 1 values).
std::vector<double> seasonal_path(const SeasonalCurve& curve, long start, int days);

int seasonal_curve_direction(const SeasonalCurve& curve, int day);
int seasonal_aggregate_dir(const SeasonalCurves& curves, int day);

struct SeasonRun {
  int start = 0;
  int length = 0;
  int value = 0;
  friend bool operator==(const SeasonRun&, const SeasonRun&) = default;
};
std::vector<SeasonRun> seasonal_runs(const VoteSequence& votes);
VoteSequence seasonal_confirmed_votes(const VoteSequence& raw,
                                      int min_run = SEASONAL_MIN_RUN_DAYS);
VoteSequence seasonal_smear(const VoteSequence& votes);
double seasonal_season_share(const SeasonalCurves& curves, long first, long last, int direction);
VoteSequence seasonal_drop_minor_seasons(const VoteSequence& confirmed,
                                         const SeasonalCurves& curves);
std::string seasonal_signal_at(const SeasonalCurves& curves, int day);
// The first change of a gated sequence within 365 days after `today`, or nullopt.
std::optional<SeasonalEvent> seasonal_event_from(const VoteSequence& gated, core::Days today);

}  // namespace detail
}  // namespace orvanta::screener
