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

}  // namespace

const std::vector<core::Days> CFTC_KNOWN_RELEASE_DATES = known_release_dates();

core::ZonedTime cot_now_et(const core::Clock& clock) {
  double now = clock.now();
  try {
    return core::in_zone(now, "America/New_York");
  } catch (const std::exception&) {
    // No time-zone database: Eastern Standard Time all year.
    auto secs = static_cast<long long>(std::floor(now)) - 5 * 3600;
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
  int back = ((core::weekday_index(release) - 1) % 7 + 7) % 7;
  return release - days{back};
}

std::vector<CotRelease> released_cot_reports(const core::ZonedTime& now) {
  int year = year_of(now.date);
  std::vector<CotRelease> out;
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
      bool upcoming = d > now.date || (d == now.date && !at_or_after_release_time(now));
      if (upcoming && (!best || d < *best)) best = d;
    }
  }
  return best;
}

}  // namespace orvanta::sources
