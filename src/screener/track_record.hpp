// Signal track record: every past screener signal as it was knowable on its day, and what the
// market did next.
//
// For each session day D of a market's long daily history:
//   - seasonal: the seasonal engine's verdict from curves built only from years before D's year
//     (roll sessions found from those years alone, too), so no year ever sees itself or a later
//     one; each year's curves are built once;
//   - cot_hedge: the hedger signal over the COT reports released before D. A report is dated by
//     its Tuesday position date but is public only from its release (the Friday of its week, the
//     Monday after when a federal holiday falls on its Tuesday to Friday); the release comes after
//     the day's settlement, so the first session that can act on it is the one after the release
//     day. A latest usable report more than COT_SIGNAL_MAX_AGE_DAYS old (a series that stopped)
//     gives no signal;
//   - structure: the sign of the latest calendar spread dated on or before D, when it is at most
//     SPREAD_SIGNAL_MAX_LAG_DAYS old. The spreads come from the archived single-contract bars:
//     on each day the volume-led front (rolled forward only once the session after a higher lead
//     confirmed it, so a roll is known one session late, never early) and the next listed
//     contract, both with a traded bar that day;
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
// A COT verdict whose latest report is older than three report weeks is no signal.
inline constexpr int COT_SIGNAL_MAX_AGE_DAYS = 21;
// Consecutive days of one value further apart than this start a new episode.
inline constexpr int TRACK_RECORD_EPISODE_MAX_GAP_DAYS = 7;
// The version of the rules a day's signals are computed by; part of every day's inputs digest,
// so a change of the rules rewrites the stored days it reaches.
inline constexpr std::uint64_t TRACK_RECORD_RULES_VERSION = 2;

// One archived daily bar of a single contract.
struct ArchivedContractBar {
  std::int32_t day = 0;  // days since 1970-01-01
  double open = 0, high = 0, low = 0, close = 0;
  long long volume = 0;
};

// One contract of a market with its archived bars (ascending).
struct ArchivedContract {
  std::string contract_symbol;        // "GCQ26"
  std::string delivery_month;         // "2026-08": the chain order
  std::optional<std::string> expiry;  // last trading day, ISO
  std::vector<ArchivedContractBar> bars;
};

// One day's calendar spread from archived bars: front close minus next close.
struct PointInTimeSpread {
  std::int32_t day = 0;
  double spread = 0;
  std::string front_contract, next_contract;
};

// The calendar spread of every day on which the day's front and next contract both have a
// traded bar, each day decided from bars dated on or before it:
//   - the day's candidates are the traded bars (volume of at least 1, not a flat placeholder) of
//     contracts in their activity window (180 days before expiry to 5 after); the lead is the one
//     with the most volume (the nearer expiry on a tie);
//   - the front starts at the first day's lead and moves forward only, to a higher lead once the
//     next session's lead holds it too (the spread builder's confirmation, taken on the session
//     that confirms it instead of the one before);
//   - the next contract is the one after the front in delivery order among the contracts listed
//     by then (with any bar on or before the day), with a traded bar that day: a candidate, or
//     the day's traded bar of a contract still before its activity window.
// The spike filter, the same-pair and the contiguity rules of the displayed series read later
// sessions and are not applied. `first_day`, when given, is the first day on which the archive
// can name the front (before it an earlier contract that the archive lacks may have led).
std::vector<PointInTimeSpread> point_in_time_spreads(const std::vector<ArchivedContract>& contracts,
                                                     std::optional<std::int32_t> first_day = std::nullopt);

// The first day the archived contracts of market `key` can name the front: the day after the
// expiry of the listed month before the earliest archived one (nullopt without a calendar).
std::optional<std::int32_t> archived_front_first_day(const std::string& key,
                                                     const std::vector<ArchivedContract>& contracts);

// What one market's track record is computed from.
struct TrackRecordInput {
  std::string key;                        // market key (its contract calendar marks the rolls)
  std::vector<SeasonalInputBar> bars;     // daily bars, any order; a `roll` mark is ignored
  std::vector<detail::CotPoint> cot;      // COT reports dated by their position (report) date
  // The archived single-contract bars the structure signal is read from. Without any, the
  // `spreads` map (calendar spread by day "YYYY-MM-DD") is read instead.
  std::vector<ArchivedContract> contracts;
  std::map<std::string, double> spreads;
};

// A market's seasonal history followed by the bars of its price history dated after it, its COT
// series and its archived single-contract bars. The market file's calendar spread series is not
// read: it is built with filters that look at later sessions.
TrackRecordInput track_record_input(const std::string& key, const core::Payload& payload,
                                    std::vector<ArchivedContract> contracts = {});

// One session day. Signal values are directions: +1 bullish/premium, -1 bearish/discount,
// 0 neutral; nullopt where the signal cannot be formed that day.
struct TrackRecordDay {
  std::string date;  // "YYYY-MM-DD"
  std::optional<int> seasonal, cot_hedge, structure, score;
  std::array<std::optional<double>, 3> moves;  // percent over TRACK_RECORD_HORIZONS sessions
  std::uint64_t inputs = 0;  // digest of the rules, the day's inputs and its three signals
  // Signals (bit 1 << TrackSignal) whose inputs do not reach this day in memory (no COT report
  // out yet in the series held, no archived contract bar): a stored value of them is kept.
  unsigned unreached = 0;
};

struct MarketTrackRecord {
  std::string key;
  std::vector<TrackRecordDay> days;  // ascending
  std::vector<double> levels;        // roll-adjusted level of each day
};

MarketTrackRecord market_track_record(const TrackRecordInput& input);

// A stored day as the archive holds it.
struct StoredTrackDay {
  std::string date;
  std::optional<int> seasonal, cot_hedge, structure, score;
  std::uint64_t inputs = 0;
};
// Local first: a computed day that lacks a signal its inputs no longer reach in memory takes the
// stored day's signals and digest (so it is not rewritten and its statistics stay). Returns the
// number of days taken from `stored` (any order).
int keep_stored_days(MarketTrackRecord& market, const std::vector<StoredTrackDay>& stored);

// The first session that may use a report with this position date: the day after its release.
core::Days cot_first_usable_day(core::Days report_date);
// The release date of a report with this position date by the CFTC calendar.
core::Days cot_release_for_report(core::Days report_date);

// The four signals of a day, in this order.
enum class TrackSignal { seasonal, cot_hedge, structure, score };
std::optional<int> signal_of(const TrackRecordDay& day, TrackSignal which);

// Consecutive days with one value of a signal; a missing day or a gap of more than
// TRACK_RECORD_EPISODE_MAX_GAP_DAYS calendar days between two days ends it.
struct Episode {
  int value = 0;
  std::size_t first = 0;   // index of its first day
  std::size_t length = 0;  // days
  std::optional<double> move;  // judged-horizon move from its first day
  bool finished = false;       // a later day of the record follows it (it is not today's)
};
std::vector<Episode> signal_episodes(const std::vector<TrackRecordDay>& days, TrackSignal which);

// The 90 % Wilson interval of k successes in n trials (n > 0).
std::pair<double, double> wilson_interval(int k, int n, double z = TRACK_RECORD_WILSON_Z);

// Only finished episodes count: today's episode is not yet a case "seen before".
struct SignalStats {
  int days = 0;      // days of the finished episodes
  int episodes = 0;  // finished episodes
  int judged = 0;    // finished episodes whose judged-horizon move is known
  int paid = 0;    // judged episodes whose move went the signal's way
  std::optional<double> share, low, high;  // only with a direction and enough judged episodes
  std::optional<double> mean_move, median_move;  // over judged episodes, percent
  bool too_few = false;  // a direction, but fewer than TRACK_RECORD_MIN_EPISODES judged episodes
};
// Statistics of the finished episodes of one value; `direction` is the way that value points
// (0: no way, no share).
SignalStats signal_stats(const std::vector<Episode>& episodes, int value, int direction);
core::json to_json(const SignalStats& s);

// The whole file: markets in the order given, each with today's signals (the record's own last
// day: its date, the three signals, the score or null and the names of the missing signals),
// statistics per signal value and per score, the scored days with their moves, and its 3/3
// periods (the episodes of a score of ±3, from the first day the score reached it) with the move
// from start to end; then the statistics over all markets.
core::json track_record_document(const std::vector<MarketTrackRecord>& markets);

}  // namespace orvanta::screener
