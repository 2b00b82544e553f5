// The CFTC's weekly release calendar in New York time: the release dates of a year, the report
// (position) date each release covers, and which releases are out at a given moment.
#pragma once
#include <optional>
#include <vector>

#include "core/dates.hpp"

namespace orvanta::sources {

struct ReleaseTime {
  int hour;
  int minute;
};
inline constexpr ReleaseTime CFTC_COT_RELEASE_TIME_ET{15, 45};
// The published 2026 release calendar (holiday delays move a release to the next Monday).
extern const std::vector<core::Days> CFTC_KNOWN_RELEASE_DATES;

// US federal holidays of a year on their observed dates (a Saturday holiday on the Friday
// before, a Sunday one on the Monday after), Juneteenth from 2021 on. New Year's Day of the
// next year observed on 31 December belongs to the year it falls in.
std::vector<core::Days> us_federal_holidays(int year);
// The release of the report with this position date by the CFTC's rule: the Friday of its week,
// or the Monday after when a federal holiday falls on the Tuesday to Friday of that week (a
// Monday holiday moves nothing). It reproduces the published 2026 calendar and holds for every
// year; the signal track record dates every report by it.
core::Days cot_release_by_rule(core::Days report_date);
// Every release date of a year by that rule, ascending.
std::vector<core::Days> cot_release_dates_by_rule(int year);

// Current New York wall time (UTC-5 when the time-zone database is unavailable).
core::ZonedTime cot_now_et(const core::Clock& clock);
// Embedded dates for a year that has them, else every Friday of the year.
std::vector<core::Days> cot_release_dates_for_year(int year);
// The Tuesday on or before the release date.
core::Days cot_report_date_for_release(core::Days release);

struct CotRelease {
  core::Days release_date;
  core::Days report_date;
  bool operator==(const CotRelease&) const = default;
};
// Releases of the previous, current and next year already out at `now`, ascending.
std::vector<CotRelease> released_cot_reports(const core::ZonedTime& now);
std::optional<CotRelease> latest_released_cot_report(const core::ZonedTime& now);
// Earliest release after today, or today while it is before the release time.
std::optional<core::Days> next_cot_release(const core::ZonedTime& now);

}  // namespace orvanta::sources
