// Screener: one lean row per market with three directional signals (seasonal tendency,
// commercial hedgers' positioning, term structure) and their signed sum -3 … +3. A score of
// ±3 is full agreement (a "3/3" setup).
#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/payload.hpp"
#include "screener/seasonal.hpp"

namespace orvanta::screener {

// The signals the score sums, in this order.
inline constexpr std::array<std::string_view, 3> SCORE_SIGNALS{"seasonal", "cot_hedge", "structure"};
// A calendar spread older than this many days before the price date no longer decides the
// term structure; the contract board does.
inline constexpr int SPREAD_SIGNAL_MAX_LAG_DAYS = 7;
// Days of COT history, back from the latest report, that the hedger signal ranks against.
inline constexpr int COT_WINDOW_DAYS = 182;

// One row per market of `by_cat` (category name → market key → market payload, as written to
// the category files), in category order and market order. Keys: key, display_name,
// category, slug, last, change_pct, seasonal, cot_hedge, cot_hedge_prev, cot_label,
// cot_hedge_pos, structure, seasonal_event, score. `today` defaults to the local date.
// `models`, when given, are the markets' seasonal models (see build_seasonal_models); a market
// missing from them has its model built here.
core::json build_screener_summary(const core::PayloadsByCategory& by_cat,
                                  std::optional<core::Days> today = std::nullopt,
                                  const SeasonalModels* models = nullptr);
core::json build_screener_summary(const core::json& by_cat,
                                  std::optional<core::Days> today = std::nullopt,
                                  const SeasonalModels* models = nullptr);

// Sum of the directions of the SCORE_SIGNALS values of `row` (missing keys count 0).
int screener_score(const core::json& row);

// screener.json: the rows on one line. Written atomically; errors propagate.
void write_screener_file(const std::filesystem::path& path, const core::json& rows);

namespace detail {

// The member `key` of an object, or a null value for a missing key or a non-object.
const core::json& member(const core::json& obj, std::string_view key);

// +1 for "bullish"/"premium", -1 for "bearish"/"discount", 0 for anything else.
int signal_dir(const core::json& value);
int signal_word_dir(std::string_view word);

// Row `i`'s net position: `cot_net`, or `comm_net` when that is null or absent.
std::optional<double> cot_net(const core::Rows& rows, std::size_t i);

// A COT row reduced to what the hedger signal reads.
struct CotPoint {
  std::string date;               // the row's day as "YYYY-MM-DD"; empty when unreadable
  std::optional<int> day_number;  // parsed date, days since 1970-01-01
  std::optional<double> net;
};
std::vector<CotPoint> cot_points(const core::Rows& rows);

// Hedger signal over points (the last point anchors the window), "bullish", "bearish",
// "neutral" or nullopt. `sorted` promises ascending date texts and allows an early stop.
std::optional<std::string> cot_hedge_signal(std::span<const CotPoint> points, int days = COT_WINDOW_DAYS,
                                            bool sorted = false);
std::optional<double> cot_hedge_position(std::span<const CotPoint> points, int days = COT_WINDOW_DAYS);

std::optional<std::string> screener_cot_hedge_signal(const core::Rows& rows, int days = COT_WINDOW_DAYS);
std::optional<double> screener_cot_hedge_position(const core::Rows& rows, int days = COT_WINDOW_DAYS);

// "premium" / "discount" from a fresh calendar spread, else from the board's first two quoted
// rows; nullopt when neither answers.
std::optional<std::string> screener_structure_signal(const core::Rows& contracts, const core::Rows& spread_rows,
                                                     const std::optional<std::string>& price_date = std::nullopt);

}  // namespace detail
}  // namespace orvanta::screener
