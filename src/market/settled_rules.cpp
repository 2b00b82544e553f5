/*
 * Decides which daily bars count as settled and which session the markets agree on. Two decisions
 * feed the cutting functions: the New York clock gives the latest settled weekday, and volume
 * measured against the median of recent positive volumes tells a full session from a partial one.
 * For the board, each history is reduced to at most one vote, and the votes are then counted into
 * one date. Series, raw JSON and stored rows all reach the same vote code through small date and
 * volume readers, so a rule changed there changes for every form.
 */
#include "market/settled_rules.hpp"

#include <algorithm>
#include <map>

#include "market/catalogue.hpp"

namespace orvanta::market {

std::optional<Days> bar_date(const core::DailyBar& bar) { return coerce_iso_date(std::string_view(bar.date)); }

std::optional<Days> bar_date(const core::json& row) { return core::row_date(row); }

// Stops at the first bar that moved or traded, so flat bars later in the series stay. A series
// made up entirely of such bars comes back empty.
core::Series trim_leading_flat(const core::Series& bars) {
  std::size_t i = 0;
  for (; i < bars.size(); ++i) {
    const auto& b = bars[i];
    const bool flat = b.open == b.high && b.high == b.low && b.low == b.close;
    const bool no_volume = !b.volume || *b.volume == 0;
    if (!(flat && no_volume)) break;
  }
  return core::Series(bars.begin() + static_cast<std::ptrdiff_t>(i), bars.end());
}

core::ZonedTime eastern_now(const core::Clock& clock) {
  return core::in_zone(clock.now(), "America/New_York");
}

Days latest_settled_eod_date(std::optional<core::ZonedTime> now_et) {
  const core::ZonedTime now = now_et ? *now_et : eastern_now();
  const auto ready = market::YF_EOD_SETTLE_READY_ET;
  const bool weekday = core::weekday_index(now.date) < 5;
  // The minute counts only within the ready hour itself: with 17:30 as the limit, 18:05 passes on
  // the hour alone and 17:29 fails.
  const bool settled = now.hour > ready.hour || (now.hour == ready.hour && now.minute >= ready.minute);
  if (weekday && settled) return now.date;
  // Steps back at least one day, then over the weekend: a Monday morning tries Sunday, then
  // Saturday, and settles on Friday.
  Days d = now.date - date::days{1};
  while (core::weekday_index(d) >= 5) d -= date::days{1};
  return d;
}

// Takes its own copy because sorting reorders the list. For example 4, 1, 3, 2 sorts to 1, 2, 3, 4
// and gives 2.5.
std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

namespace detail {

std::size_t reference_window() { return static_cast<std::size_t>(market::YF_VOLUME_SUSPECT_LOOKBACK); }

std::optional<double> row_volume(const core::DailyBar& bar) {
  if (!bar.volume) return std::nullopt;
  return static_cast<double>(*bar.volume);
}

std::optional<double> row_volume(const core::json& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("volume");
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool is_partial_volume(std::optional<double> last_volume, const std::vector<double>& reference) {
  const auto ref = median(reference);
  const bool zero = !last_volume || *last_volume == 0;
  // A missing volume is treated like zero. The median's size does not matter here; three earlier
  // bars that traded are enough to call the bar partial.
  if (zero) return reference.size() >= 3;
  // Thinly traded markets are not judged by ratio, since a small median makes low volumes
  // ordinary. With a median of 20000 and a ratio of 15 %, a volume of 2500 is partial and 3500 is
  // not.
  if (*last_volume > 0 && ref &&
      *ref >= static_cast<double>(market::YF_VOLUME_SUSPECT_MIN_REFERENCE))
    return *last_volume < market::YF_VOLUME_SUSPECT_RATIO * *ref;
  return false;
}

}  // namespace detail

namespace {

// The vote over one market's rows 0..n-1 (bars, raw JSON rows or stored rows), read through
// `date_at(i)` and `volume_at(i)`: the date of the newest row whose volume reaches the board
// ratio of the reference median. That row's date is the vote, read from the row itself: a
// qualifying row with an unreadable date casts no vote (an earlier row does not stand in for it).
template <class DateAt, class VolumeAt>
std::optional<Days> vote_of(std::size_t n, DateAt date_at, VolumeAt volume_at) {
  if (n < 10) return std::nullopt;
  const std::size_t last = n - 1;
  const std::size_t lookback = static_cast<std::size_t>(market::YF_VOLUME_SUSPECT_LOOKBACK);
  std::vector<double> reference;
  // The newest row is left out so that a forming bar cannot lower its own yardstick. The
  // comparison guards the unsigned subtraction: with a lookback of 20, 30 rows use 9 to 28, while
  // 12 rows use 0 to 10.
  for (std::size_t i = last >= lookback ? last - lookback : 0; i < last; ++i)
    if (auto v = volume_at(i); v && *v > 0) reference.push_back(*v);
  const auto ref = median(reference);
  // No median exists when no row in the window traded; such a market abstains, as does one whose
  // median is too small.
  if (!ref || *ref < static_cast<double>(market::YF_VOLUME_SUSPECT_MIN_REFERENCE)) return std::nullopt;
  // Testing before decrementing visits n-1 down to 0 without wrapping the unsigned index. The scan
  // may go back past the reference window.
  for (std::size_t i = n; i-- > 0;) {
    if (auto v = volume_at(i); v && *v >= market::YF_EOD_BOARD_SETTLE_MIN_RATIO * *ref) return date_at(i);
  }
  return std::nullopt;
}

template <class Row>
std::optional<Days> vote_of(const std::vector<Row>& history) {
  return vote_of(
      history.size(), [&](std::size_t i) { return bar_date(history[i]); },
      [&](std::size_t i) { return detail::row_volume(history[i]); });
}

template <class History>
std::optional<Days> elect(const std::vector<const History*>& histories) {
  std::map<Days, std::pair<int, std::size_t>> votes;  // date → (count, order of first vote)
  std::size_t order = 0;
  for (const auto* h : histories) {
    if (!h) continue;
    auto vote = board_vote(*h);
    if (!vote) continue;
    // A date already present keeps its original order number and only its count grows. The counter
    // still advances on every vote, so the numbers may have gaps but keep their order.
    auto [it, fresh] = votes.try_emplace(*vote, 0, order++);
    ++it->second.first;
  }
  if (votes.empty()) return std::nullopt;
  auto best = votes.begin();
  for (auto it = votes.begin(); it != votes.end(); ++it) {
    const auto& [count, first] = it->second;
    // The map runs by date, not by vote, so ties need the stored order: votes for Tuesday, Monday,
    // Monday, Tuesday give two each, and Tuesday wins because it was named first.
    if (count > best->second.first || (count == best->second.first && first < best->second.second))
      best = it;
  }
  return best->first;
}

}  // namespace

std::optional<Days> board_vote(const core::Series& history) { return vote_of(history); }

std::optional<Days> board_vote(const core::json& rows) {
  if (!rows.is_array()) return std::nullopt;
  // Borrows the array inside the JSON value, so the rows are not copied.
  return vote_of(rows.get_ref<const core::json::array_t&>());
}

std::optional<Days> board_vote(const core::Rows& rows) {
  const auto volume = rows.key("volume");
  return vote_of(
      rows.size(), [&](std::size_t i) { return rows.date(i); }, [&](std::size_t i) { return rows.number(i, volume); });
}

std::optional<Days> board_settled_eod_date(const std::vector<const core::Series*>& histories) {
  return elect(histories);
}

std::optional<Days> board_settled_eod_date(const std::vector<const core::json*>& histories) {
  return elect(histories);
}

std::optional<Days> board_settled_eod_date(const std::vector<core::Series>& histories) {
  std::vector<const core::Series*> ptrs;
  ptrs.reserve(histories.size());
  // The pointers refer to the caller's elements, which outlive this call.
  for (const auto& h : histories) ptrs.push_back(&h);
  return board_settled_eod_date(ptrs);
}

std::optional<Days> board_settled_eod_date(const std::vector<const core::Rows*>& histories) {
  return elect(histories);
}

void drop_unsettled_tail(core::Rows& rows, const core::ZonedTime& now_et) {
  const auto volume = rows.key("volume");
  // The length is worked out completely before the cut, so the readers see the rows untouched.
  rows.truncate(detail::settled_length(
      rows.size(), latest_settled_eod_date(now_et), [&](std::size_t i) { return rows.date(i); },
      [&](std::size_t i) { return rows.number(i, volume); }));
}

core::Rows cap_series_to_date(core::Rows rows, std::optional<Days> cutoff) {
  if (!cutoff) return rows;
  auto kept = [&](std::size_t i) {
    auto d = rows.date(i);
    return !d || *d <= *cutoff;
  };
  // Looks for the first row past the cut-off; without one, the rows go back without a filtering
  // pass. Otherwise every row is tested, so later rows need not sit together at the end.
  std::size_t first_later = 0;
  while (first_later < rows.size() && kept(first_later)) ++first_later;
  if (first_later == rows.size()) return rows;
  rows.keep_if(kept);
  return rows;
}

}  // namespace orvanta::market
