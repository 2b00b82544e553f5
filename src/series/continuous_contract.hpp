// Back-adjusted continuous contracts built from single-contract daily bars: one series per roll
// rule, adjustment and depth, in which every bar says which contract it holds and where its
// price comes from, with the table of the rolls that joined the contracts.
//
// Roll rules:
//   calendar  the held contract is left at the close of the session N business days before its
//             first notice day where the market has one (default N = 2), else before its last
//             trading day (default N = 5);
//   volume    the next contract is taken once it out-traded the held one on 2 consecutive
//             sessions (decided at the close of the second, held from the next session); the
//             series never rolls back, and the calendar rule still applies as the backstop.
//   There is no open-interest rule: the archive holds no open interest per contract.
// Adjustment is backward, so the latest value is a real settle: none (raw splice), difference
// (each earlier segment shifted by the roll gap in points) or ratio (scaled by the roll gap's
// ratio). A ratio cannot cross a zero or negative settle: such a segment, and any segment whose
// scale would not be positive, is shifted instead and names why (`fallback`).
//
// Before the single-contract bars begin, the series continues on the market's `=F` history:
// its rolls sit on the scheduled roll sessions the caller passes in, with the gap estimated by
// that session's overnight gap and flagged with the band of the market's usual overnight gap.
// A second-month series has no such history and begins with the contract bars.
//
// Pure computation on its arguments; no shared state, safe from any number of threads.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dates.hpp"

namespace orvanta::series {

using core::Days;

inline constexpr int CONTINUOUS_FIRST_NOTICE_SESSIONS = 2;
inline constexpr int CONTINUOUS_LAST_TRADE_SESSIONS = 5;
inline constexpr int CONTINUOUS_VOLUME_SESSIONS = 2;

enum class RollRule { calendar, volume };
enum class Adjustment { none, difference, ratio };
enum class BarSource { contract, continuous };  // a contract's own bar, or the `=F` history

std::string_view name(RollRule r);    // "calendar", "volume"
std::string_view name(Adjustment a);  // "none", "difference", "ratio"
std::string_view name(BarSource s);   // "contract", "=F"
std::optional<RollRule> parse_roll_rule(std::string_view text);
std::optional<Adjustment> parse_adjustment(std::string_view text);

struct PriceBar {
  Days day{};
  double open = 0, high = 0, low = 0, close = 0;
  long long volume = 0;
};

// One listed contract of the chain, in expiry order. `bars` ascending, one per day; a contract
// of the chain with no bars is a hole the series cannot cross on contract bars.
struct ChainContract {
  std::string symbol;                 // "CLK20"
  Days last_trade{};                  // last trading day
  std::optional<Days> first_notice;   // first notice day where the market has one
  std::vector<PriceBar> bars;
};

// A roll of the `=F` history: `session` is its first bar on the new contract.
struct ScheduledRoll {
  Days session{};
  std::string from, to;
};

struct ContinuousInput {
  std::vector<ChainContract> chain;     // ascending by last trading day
  std::vector<PriceBar> continuous;     // the `=F` history, ascending
  std::vector<ScheduledRoll> scheduled; // its rolls, ascending
  std::string continuous_contract;      // what `=F` holds where no scheduled roll says (e.g. "CL=F")
};

struct ContinuousOptions {
  RollRule rule = RollRule::calendar;
  Adjustment adjust = Adjustment::ratio;
  int depth = 1;                        // 1 front, 2 second month
  std::optional<int> sessions;          // the calendar rule's N (default by market, see above)
};

struct ContinuousBar {
  Days day{};
  double open = 0, high = 0, low = 0, close = 0;  // adjusted
  double held_close = 0;                          // the held contract's own close (or `=F`'s)
  long long held_volume = 0;
  std::string contract;
  BarSource source = BarSource::contract;
  int segment = 0;                                // index into ContinuousSeries::segments
};

struct ContinuousRoll {
  Days day{};                  // the last session on `from`; `to` is held from the next one
  std::string from, to;
  double from_close = 0, to_close = 0;  // both on `day` (estimated: `=F`'s close and next open)
  double gap_points = 0;                // to - from
  std::optional<double> gap_percent;    // (to / from - 1) * 100; none when from <= 0
  std::string rule;                     // "calendar", "volume", "archive start", "=F roll"
  std::string detail;                   // why it fired, in words
  bool estimated = false;
  std::optional<double> band_percent;   // estimated only: the usual overnight gap, in percent
  Adjustment adjustment = Adjustment::none;  // how the segment before it was joined
};

struct ContinuousSegment {
  std::string contract;
  BarSource source = BarSource::contract;
  Days first{}, last{};
  Adjustment method = Adjustment::none;  // ratio, difference, or none
  double factor = 1;                     // adjusted = price * factor + offset
  double offset = 0;
  std::string fallback;                  // why a ratio series shifts this segment; empty otherwise
};

struct ContinuousSeries {
  std::vector<ContinuousBar> bars;
  std::vector<ContinuousRoll> rolls;
  std::vector<ContinuousSegment> segments;
  std::optional<Days> contract_start;  // first session on contract bars
  int sessions_before = 0;             // the calendar rule's N in effect
  bool first_notice = false;           // whether it counts from first notice
};

// The calendar rule's N for a chain: 2 before first notice when its contracts have one, else 5
// before the last trading day.
int default_roll_sessions(bool has_first_notice);

// The session at whose close the calendar rule leaves `c` (a business day, holidays skipped).
Days calendar_roll_day(const ChainContract& c, int sessions);

ContinuousSeries build_continuous_contract(const ContinuousInput& input, const ContinuousOptions& options);

// Mean |open / previous close - 1| of the `=F` bars, leaving out the scheduled roll sessions;
// 0 when nothing is measurable.
double usual_overnight_gap(const std::vector<PriceBar>& bars, const std::vector<ScheduledRoll>& scheduled);

}  // namespace orvanta::series
