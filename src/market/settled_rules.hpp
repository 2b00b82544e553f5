// Settled-session rules: every stored bar is a settled end-of-day price, never an intraday
// snapshot. Reading a row's date, cutting leading placeholder bars, deciding which New York
// session is the latest settled one, cutting a forming bar off the end of a series, electing one
// settled session for the whole board of markets and capping series to it, and the median.
//
// Owns: the rules and their thresholds' use (the thresholds themselves are catalogue constants).
// Used by the Yahoo data client (trimming each fetched chart), the generator's write phase
// (board vote, capping) and the contract-history service; it sits below all three so none of
// them reaches into another for it. Must not call: any fetcher, file or the network; it reads
// nothing but its arguments and, in eastern_now, the clock.
// Thread safety: pure functions, safe from any thread at once.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/bar.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/price.hpp"
#include "core/rows.hpp"

namespace orvanta::market {

using core::Days;

using core::coerce_iso_date;

// A row's `date` as a calendar date, or none.
std::optional<Days> bar_date(const core::DailyBar& bar);
std::optional<Days> bar_date(const core::json& row);
template <class Row>
  requires requires(const Row& r) { r.date; }
std::optional<Days> bar_date(const Row& row) {
  return coerce_iso_date(std::string_view(row.date));
}

// The series without its leading bars that are flat (open = high = low = close) and have no
// volume (null or 0).
core::Series trim_leading_flat(const core::Series& bars);

// The time now in America/New_York.
core::ZonedTime eastern_now(const core::Clock& clock = core::system_clock());

// Latest settled session: today (New York) on a weekday from 17:30 on, else the weekday before.
// Only weekends are skipped; exchange holidays count as session days here.
Days latest_settled_eod_date(std::optional<core::ZonedTime> now_et = std::nullopt);

// The median; none for an empty list; an even count gives the mean of the two middle values.
std::optional<double> median(std::vector<double> values);

namespace detail {
// Number of bars before the last whose volumes form the reference (20).
std::size_t reference_window();
std::optional<double> row_volume(const core::DailyBar& bar);
std::optional<double> row_volume(const core::json& row);
template <class Row>
  requires requires(const Row& r) { r.volume; }
std::optional<double> row_volume(const Row& row) {
  if (!row.volume) return std::nullopt;
  return static_cast<double>(*row.volume);
}
// Whether the last bar (the cut-off session itself) is a partial by its volume against the
// positive volumes of the bars before it.
bool is_partial_volume(std::optional<double> last_volume, const std::vector<double>& reference);
}  // namespace detail

namespace detail {
// The number of leading rows that stay once the unsettled tail is cut, for rows 0..n-1 read
// through `date_at(i)` and `volume_at(i)`. Only the rows after `cutoff` and the reference window
// before the last kept row are read.
template <class DateAt, class VolumeAt>
std::size_t settled_length(std::size_t n, Days cutoff, DateAt date_at, VolumeAt volume_at) {
  while (n > 0) {
    auto d = date_at(n - 1);
    if (!d || *d <= cutoff) break;
    --n;
  }
  if (n > 0) {
    auto d = date_at(n - 1);
    if (d && *d >= cutoff) {
      std::vector<double> reference;
      const std::size_t window = reference_window();
      const std::size_t from = n - 1 >= window ? n - 1 - window : 0;
      for (std::size_t i = from; i + 1 < n; ++i)
        if (auto v = volume_at(i); v && *v > 0) reference.push_back(*v);
      if (is_partial_volume(volume_at(n - 1), reference)) --n;
    }
  }
  return n;
}
}  // namespace detail

// A new list without the unsettled tail: bars dated after the latest settled session are
// removed from the end; then a last bar dated on the cut-off is removed when its volume marks it
// as a partial (zero against at least 3 references, or below 15 % of a reference median of at
// least 10000). A bar before the cut-off is never removed; an unreadable last date stops both.
template <class Row>
std::vector<Row> drop_unsettled_tail(const std::vector<Row>& rows,
                                     std::optional<core::ZonedTime> now_et = std::nullopt) {
  if (rows.empty()) return rows;
  const std::size_t n = detail::settled_length(
      rows.size(), latest_settled_eod_date(now_et), [&](std::size_t i) { return bar_date(rows[i]); },
      [&](std::size_t i) { return detail::row_volume(rows[i]); });
  return std::vector<Row>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n));
}
// The same rule on stored rows, cut in place: only the trailing rows it can remove and the
// reference window before them are read, whatever the length of the series.
void drop_unsettled_tail(core::Rows& rows, const core::ZonedTime& now_et);

// Every row dated on or before the cut-off, or with an unreadable date; unchanged without one.
template <class Row>
std::vector<Row> cap_series_to_date(const std::vector<Row>& rows, std::optional<Days> cutoff) {
  if (!cutoff || rows.empty()) return rows;
  std::vector<Row> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto d = bar_date(r);
    if (!d || *d <= *cutoff) out.push_back(r);
  }
  return out;
}
// The same on stored rows: the rows themselves when none is dated after the cut-off.
core::Rows cap_series_to_date(core::Rows rows, std::optional<Days> cutoff);

// One market's vote: the date of its last full session, or none when it does not vote. The JSON
// form reads the raw rows as stored: a qualifying row with an unreadable date casts no vote.
std::optional<Days> board_vote(const core::Series& history);
std::optional<Days> board_vote(const core::json& rows);
std::optional<Days> board_vote(const core::Rows& rows);
// The board settled session elected by the markets' votes (in market order); a missing history
// (nullptr) does not vote. None when nobody votes; ties go to the date voted for first.
std::optional<Days> board_settled_eod_date(const std::vector<const core::Series*>& histories);
std::optional<Days> board_settled_eod_date(const std::vector<const core::json*>& histories);
std::optional<Days> board_settled_eod_date(const std::vector<core::Series>& histories);
std::optional<Days> board_settled_eod_date(const std::vector<const core::Rows*>& histories);

}  // namespace orvanta::market
