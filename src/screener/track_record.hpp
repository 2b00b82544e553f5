// Signal track record: every past screener signal as it was knowable on its day, and what the
// market did next.
//
// For each session day D of a market's long daily history:
//   - seasonal: the seasonal engine's verdict from curves built only from years before D's year
//     (roll sessions found from those years alone, too), so no year ever sees itself or a later
//     one; each year's curves are built once;
//   - cot_hedge: the hedger signal over the COT reports released before D. A report is dated by
//     its Tuesday position date but is public only from its release (Friday 15:45 New York, or
//     the day the CFTC calendar moves it to); the release comes after the day's settlement, so
//     the first session that can act on it is the one after the release day;
//   - structure: the sign of the latest calendar spread dated on or before D, when it is at most
//     SPREAD_SIGNAL_MAX_LAG_DAYS old;
//   - score: the sum of the three, formed only when none of them is missing.
// What followed is the move over the next 5, 20 and 60 sessions, in percent, on the
// roll-adjusted level the seasonal engine reads (a contract roll is not a move).
//
// Pure computation; no state, safe to call from any thread on distinct inputs.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/payload.hpp"
#include "screener/screener.hpp"
#include "screener/seasonal.hpp"

namespace orvanta::screener {

// Sessions ahead over which a day's move is measured.
inline constexpr std::array<int, 3> TRACK_RECORD_HORIZONS{5, 20, 60};
// The horizon (index into TRACK_RECORD_HORIZONS) on which an episode is judged.
inline constexpr std::size_t TRACK_RECORD_JUDGED = 1;
// Fewer judged episodes than this give no share ("too few cases").
inline constexpr int TRACK_RECORD_MIN_EPISODES = 8;
// Two-sided 90 % normal quantile for the Wilson interval of a share.
inline constexpr double TRACK_RECORD_WILSON_Z = 1.6448536269514722;
inline constexpr std::string_view TRACK_RECORD_TOO_FEW = "too few cases";

// What one market's track record is computed from.
struct TrackRecordInput {
  std::string key;                        // market key (its contract calendar marks the rolls)
  std::vector<SeasonalInputBar> bars;     // daily bars, any order; a `roll` mark is ignored
  std::vector<detail::CotPoint> cot;      // COT reports dated by their position (report) date
  std::map<std::string, double> spreads;  // calendar spread by day "YYYY-MM-DD"
};

// A market's seasonal history followed by the bars of its price history dated after it, its COT
// series and its calendar spread series.
TrackRecordInput track_record_input(const std::string& key, const core::Payload& payload);

// One session day. Signal values are directions: +1 bullish/premium, -1 bearish/discount,
// 0 neutral; nullopt where the signal cannot be formed that day.
struct TrackRecordDay {
  std::string date;  // "YYYY-MM-DD"
  std::optional<int> seasonal, cot_hedge, structure, score;
  std::array<std::optional<double>, 3> moves;  // percent over TRACK_RECORD_HORIZONS sessions
  std::uint64_t inputs = 0;  // digest of everything the day's signals were computed from
};

struct MarketTrackRecord {
  std::string key;
  std::vector<TrackRecordDay> days;  // ascending
  std::vector<double> levels;        // roll-adjusted level of each day
};

MarketTrackRecord market_track_record(const TrackRecordInput& input);

// The first session that may use a report with this position date: the day after its release.
core::Days cot_first_usable_day(core::Days report_date);
// The release date of a report with this position date by the CFTC calendar.
core::Days cot_release_for_report(core::Days report_date);

// The four signals of a day, in this order.
enum class TrackSignal { seasonal, cot_hedge, structure, score };
std::optional<int> signal_of(const TrackRecordDay& day, TrackSignal which);

// Consecutive days with one value of a signal.
struct Episode {
  int value = 0;
  std::size_t first = 0;   // index of its first day
  std::size_t length = 0;  // days
  std::optional<double> move;  // judged-horizon move from its first day
};
std::vector<Episode> signal_episodes(const std::vector<TrackRecordDay>& days, TrackSignal which);

// The 90 % Wilson interval of k successes in n trials (n > 0).
std::pair<double, double> wilson_interval(int k, int n, double z = TRACK_RECORD_WILSON_Z);

struct SignalStats {
  int days = 0;
  int episodes = 0;
  int judged = 0;  // episodes whose judged-horizon move is known
  int paid = 0;    // judged episodes whose move went the signal's way
  std::optional<double> share, low, high;  // only with a direction and enough judged episodes
  std::optional<double> mean_move, median_move;  // over judged episodes, percent
  bool too_few = false;  // a direction, but fewer than TRACK_RECORD_MIN_EPISODES judged episodes
};
// Statistics of the episodes (and the days) of one value; `direction` is the way that value
// points (0: no way, no share).
SignalStats signal_stats(const std::vector<Episode>& episodes, int value, int direction, int days);
core::json to_json(const SignalStats& s);

// The whole file: markets in the order given, each with today's signals (from its screener row),
// statistics per signal value and per score, the scored days with their moves, and its 3/3
// periods (from the log) with the move from start to end; then the statistics over all markets.
core::json track_record_document(const std::vector<MarketTrackRecord>& markets, const core::json& screener_rows,
                                 const core::json& three_three_log);

}  // namespace orvanta::screener
