/*
 * Works out when weekly COT reports come out and which position date a release covers, along two
 * separate paths. The rule path derives a release from a position date and the computed federal
 * holidays. The calendar path takes the embedded 2026 dates, or plain Fridays for other years, and
 * compares them with a New York wall time to tell released from upcoming. That time is a
 * parameter, such as cot_now_et returns, so the comparisons read no clock themselves. The two
 * paths share no data, so a change to one does not reach the other.
 */
#include "sources/cot_calendar.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>

namespace orvanta::sources {
using date::days;

namespace {

std::vector<core::Days> known_release_dates() {
  // Month -> release days of the 2026 calendar.
  static constexpr std::array<std::array<int, 6>, 12> days_2026{{
      {5, 9, 16, 23, 30},
      {6, 13, 20, 27},
      {6, 13, 20, 27},
      {3, 10, 17, 24},
      {1, 8, 15, 22, 29},
      {5, 12, 22, 26},
      {6, 10, 17, 24, 31},
      {7, 14, 21, 28},
      {4, 11, 18, 25},
      {2, 9, 16, 23, 30},
      {6, 16, 20, 30},
      {4, 11, 18, 28},
  }};
  std::vector<core::Days> out;
  for (unsigned m = 1; m <= 12; ++m) {
    for (int d : days_2026[m - 1]) {
      // Months with fewer than six releases are padded with zeros by the array initialiser, so the
      // first zero ends the month.
      if (d == 0) break;
      out.emplace_back(date::year{2026} / date::month{m} / date::day{static_cast<unsigned>(d)});
    }
  }
  return out;
}

bool at_or_after_release_time(const core::ZonedTime& now) {
  return now.hour > CFTC_COT_RELEASE_TIME_ET.hour ||
         (now.hour == CFTC_COT_RELEASE_TIME_ET.hour && now.minute >= CFTC_COT_RELEASE_TIME_ET.minute);
}

int year_of(core::Days d) { return static_cast<int>(date::year_month_day{d}.year()); }

// The date library counts weekdays from Sunday = 0, so 1 is Monday and 4 is Thursday here, unlike
// core::weekday_index with Monday = 0.
core::Days nth_weekday(int year, unsigned month, unsigned weekday, unsigned n) {
  return core::Days{date::year{year} / date::month{month} / date::weekday{weekday}[n]};
}

core::Days observed(core::Days d) {
  const int wd = core::weekday_index(d);  // Monday = 0
  if (wd == 5) return d - days{1};
  if (wd == 6) return d + days{1};
  return d;
}

// The holidays whose dates belong to `year` before observation (31 December of the year before
// may carry one of them).
std::vector<core::Days> holidays_of(int year) {
  auto fixed = [&](unsigned m, unsigned d) {
    return observed(core::Days{date::year{year} / date::month{m} / date::day{d}});
  };
  std::vector<core::Days> out{
      fixed(1, 1),                                                     // New Year's Day
      nth_weekday(year, 1, 1, 3),                                      // Martin Luther King Jr. Day
      nth_weekday(year, 2, 1, 3),                                      // Washington's Birthday
      core::Days{date::year{year} / date::May / date::Monday[date::last]},  // Memorial Day
      fixed(7, 4),                                                     // Independence Day
      nth_weekday(year, 9, 1, 1),                                      // Labor Day
      nth_weekday(year, 10, 1, 2),                                     // Columbus Day
      fixed(11, 11),                                                   // Veterans Day
      nth_weekday(year, 11, 4, 4),                                     // Thanksgiving Day
      fixed(12, 25),                                                   // Christmas Day
  };
  if (year >= 2021) out.push_back(fixed(6, 19));  // Juneteenth
  return out;
}

}  // namespace

std::vector<core::Days> us_federal_holidays(int year) {
  std::vector<core::Days> out;
  // The next year is needed for its New Year's Day: 1 January 2022 was a Saturday, so
  // holidays_of(2022) yields 31 December 2021. The year filter then puts that day into 2021 and
  // keeps it out of 2022.
  for (int y : {year, year + 1})
    for (core::Days d : holidays_of(y))
      if (year_of(d) == year) out.push_back(d);
  std::sort(out.begin(), out.end());
  return out;
}

core::Days cot_release_by_rule(core::Days report) {
  // The Friday of the report's week (Monday-based), and the Tuesday before it.
  const int wd = core::weekday_index(report);
  // C++ keeps the sign of a remainder, hence the second modulo: a Tuesday gives 3 days, a Saturday
  // gives -1 and so 6.
  const core::Days friday = report + days{((4 - wd) % 7 + 7) % 7};
  const core::Days tuesday = friday - days{3};
  // The Tuesday and the Friday can lie in different years. The report of 30 December 2025 meets
  // New Year's Day on Thursday, so its release moves from Friday 2 January to Monday 5 January
  // 2026.
  for (int y : {year_of(tuesday), year_of(friday)}) {
    for (core::Days h : us_federal_holidays(y))
      if (h >= tuesday && h <= friday) return friday + days{3};
  }
  return friday;
}

std::vector<core::Days> cot_release_dates_by_rule(int year) {
  std::vector<core::Days> out;
  // Reports from the last Tuesdays of the year before can be released in this one.
  core::Days t{date::year{year - 1} / date::December / date::Tuesday[date::last]};
  // One Tuesday of the old year is enough: the one before it is 24 December at the latest, and
  // even its delayed release falls by 30 December.
  for (; year_of(t) <= year; t += days{7}) {
    const core::Days r = cot_release_by_rule(t);
    if (year_of(r) == year) out.push_back(r);
  }
  return out;
}

const std::vector<core::Days> CFTC_KNOWN_RELEASE_DATES = known_release_dates();

core::ZonedTime cot_now_et(const core::Clock& clock) {
  double now = clock.now();
  try {
    return core::in_zone(now, "America/New_York");
  } catch (const std::exception&) {
    // No time-zone database: Eastern Standard Time all year.
    auto secs = static_cast<long long>(std::floor(now)) - 5 * 3600;
    // Division rounded down, so times before 1970 work too: -1 second gives day -1 and a rest of
    // 86399, which is 23:59:59.
    long long day = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    long long rest = secs - day * 86400;
    return core::ZonedTime{core::Days{days{day}}, static_cast<int>(rest / 3600),
                           static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60)};
  }
}

std::vector<core::Days> cot_release_dates_for_year(int year) {
  std::vector<core::Days> out;
  for (auto d : CFTC_KNOWN_RELEASE_DATES) {
    if (year_of(d) == year) out.push_back(d);
  }
  if (!out.empty()) return out;
  core::Days d{date::year{year} / date::January / date::Friday[1]};
  for (; year_of(d) == year; d += days{7}) out.push_back(d);
  return out;
}

core::Days cot_report_date_for_release(core::Days release) {
  // Days back to Tuesday: a Friday release gives 3, and a delayed Monday one gives 6, so 5 January
  // 2026 leads to 30 December 2025.
  int back = ((core::weekday_index(release) - 1) % 7 + 7) % 7;
  return release - days{back};
}

std::vector<CotRelease> released_cot_reports(const core::ZonedTime& now) {
  int year = year_of(now.date);
  std::vector<CotRelease> out;
  // The previous year keeps a result available in early January, before the new year's first
  // release is out.
  for (int y = year - 1; y <= year + 1; ++y) {
    for (auto d : cot_release_dates_for_year(y)) {
      if (d < now.date || (d == now.date && at_or_after_release_time(now)))
        out.push_back({d, cot_report_date_for_release(d)});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const CotRelease& a, const CotRelease& b) { return a.release_date < b.release_date; });
  return out;
}

std::optional<CotRelease> latest_released_cot_report(const core::ZonedTime& now) {
  auto all = released_cot_reports(now);
  if (all.empty()) return std::nullopt;
  return all.back();
}

std::optional<core::Days> next_cot_release(const core::ZonedTime& now) {
  int year = year_of(now.date);
  std::optional<core::Days> best;
  for (int y = year - 1; y <= year + 1; ++y) {
    for (auto d : cot_release_dates_for_year(y)) {
      // The exact opposite of the test in released_cot_reports, so a date is either released or
      // upcoming and changes sides at the release minute.
      bool upcoming = d > now.date || (d == now.date && !at_or_after_release_time(now));
      if (upcoming && (!best || d < *best)) best = d;
    }
  }
  return best;
}

}  // namespace orvanta::sources
