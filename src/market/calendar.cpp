/*
 * Derives exchange dates in layers. Weekday and Easter arithmetic produces a year's holiday list,
 * the list decides what a business day is, and business-day stepping yields expiries, notice days
 * and month ends. The roll-date builders sit on top: each overload reduces its history to a first
 * and last date, then one shared routine collects the expiries inside that window. Weekdays count
 * from Monday 0 to Sunday 6 throughout. The holiday memo is the only state, filled one year at a
 * time under its lock.
 */
#include "market/calendar.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "market/contracts.hpp"

namespace orvanta::market {
namespace {

using date::day;
using date::days;
using date::last;
using date::year_month_day;

// Does no range check of its own, so the month and day passed in must exist.
Days make_date(int y, int m, int d) {
  return Days{date::year{y} / static_cast<unsigned>(m) / static_cast<unsigned>(d)};
}

Days last_of_month(int y, int m) {
  return Days{date::year{y} / date::month{static_cast<unsigned>(m)} / last};
}

int year_of(Days d) { return static_cast<int>(year_month_day{d}.year()); }

// The % operator keeps the sign of its left side, so adding b folds a negative remainder back into
// 0..b-1: for a = -2 and b = 7 the result is 5. b must be positive.
int floor_mod(int a, int b) { return ((a % b) + b) % b; }

bool valid_month(int month) { return month >= 1 && month <= 12; }

std::vector<Days> compute_holidays(int y) {
  std::vector<Days> out;
  auto add_if_in_year = [&](Days d) {
    // Observing can push a day over the year end. Only days of y itself are kept, because
    // is_holiday searches the list of the day's own year.
    if (year_of(d) == y) out.push_back(d);
  };
  // New Year's Day of this year and of the next: a Saturday 1 January is observed on the
  // Friday before, which belongs to the previous year.
  add_if_in_year(observed(make_date(y, 1, 1)));
  // 1 January 2022 is a Saturday, so it enters the 2021 list as 31 December 2021 and the filter
  // keeps it out of the 2022 list.
  add_if_in_year(observed(make_date(y + 1, 1, 1)));
  out.push_back(nth_weekday(y, 1, 0, 3));         // Martin Luther King Jr. Day
  out.push_back(nth_weekday(y, 2, 0, 3));         // Presidents' Day
  // Easter is a Sunday, so two days earlier is the Friday: 5 April 2026 gives 3 April.
  out.push_back(easter(y) - days{2});             // Good Friday
  out.push_back(nth_weekday(y, 5, 0, -1));        // Memorial Day
  out.push_back(observed(make_date(y, 6, 19)));   // Juneteenth
  out.push_back(observed(make_date(y, 7, 4)));    // Independence Day
  out.push_back(nth_weekday(y, 9, 0, 1));         // Labor Day
  out.push_back(nth_weekday(y, 11, 3, 4));        // Thanksgiving
  out.push_back(observed(make_date(y, 12, 25)));  // Christmas
  // The days above are not added in date order, while is_holiday relies on a binary search and
  // unique only drops equal neighbours.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Year -> that year's holidays. Entries are built once under the lock and never modified or
// removed, so references handed out stay valid for the life of the process.
struct HolidayMemo {
  std::mutex mutex;
  std::map<int, std::unique_ptr<const std::vector<Days>>> years;
};

HolidayMemo& holiday_memo() {
  // A function-local static is built on first use, and the language makes that first use
  // thread-safe.
  static HolidayMemo memo;
  return memo;
}

}  // namespace

Days nth_weekday(int year, int month, int weekday, int n) {
  if (n > 0) {
    Days first = make_date(year, month, 1);
    // Days from the 1st to the first wanted weekday, 0 to 6. For the third Friday of June 2026 the
    // 1st is a Monday, so the shift is 4, and 4 + 14 days lead to the 19th.
    int shift = floor_mod(weekday - core::weekday_index(first), 7);
    return first + days{shift + (n - 1) * 7};
  }
  Days lastd = last_of_month(year, month);
  // Steps back from the month's last day. 31 May 2026 is a Sunday (6), so the last Monday lies 6
  // days earlier, on the 25th.
  return lastd - days{floor_mod(core::weekday_index(lastd) - weekday, 7)};
}

Days observed(Days d) {
  switch (core::weekday_index(d)) {
    // 4 July 2026 is a Saturday and is observed on Friday the 3rd.
    case 5: return d - days{1};
    case 6: return d + days{1};
    default: return d;
  }
}

// Integer-only Gregorian Easter calculation in which every division must truncate. For 2026, a =
// 12, h = 12, l = 2 and m = 0, so the sum is 128: 128 / 31 gives month 4, and 128 % 31 + 1 gives
// day 5, hence 5 April.
Days easter(int y) {
  int a = y % 19, b = y / 100, c = y % 100, d = b / 4, e = b % 4;
  int f = (b + 8) / 25, g = (b - f + 1) / 3;
  int h = (19 * a + b - d - g + 15) % 30;
  int i = c / 4, k = c % 4;
  int l = (32 + 2 * e + 2 * i - h - k) % 7;
  int m = (a + 11 * h + 22 * l) / 451;
  int month = (h + l - 7 * m + 114) / 31;
  int dd = ((h + l - 7 * m + 114) % 31) + 1;
  return make_date(y, month, dd);
}

const std::vector<Days>& us_market_holidays(int year) {
  HolidayMemo& memo = holiday_memo();
  // The lock stays held while a new year is computed. The mutex is not recursive, so
  // compute_holidays must not call is_holiday or anything else that returns here.
  std::lock_guard<std::mutex> lock(memo.mutex);
  // A year asked for the first time gets an empty pointer here, which the next line fills. The
  // vector lives behind that pointer, so later insertions do not move it.
  auto& slot = memo.years[year];
  if (!slot) slot = std::make_unique<const std::vector<Days>>(compute_holidays(year));
  return *slot;
}

bool is_holiday(Days d) {
  const auto& hs = us_market_holidays(year_of(d));
  return std::binary_search(hs.begin(), hs.end(), d);
}

bool is_business_day(Days d) { return core::weekday_index(d) < 5 && !is_holiday(d); }

Days add_business_days(Days d, int n) {
  // Walks one calendar day at a time and counts down only on business days. One step forward from
  // Thursday 2 July 2026 passes the observed holiday and the weekend and ends on Monday the 6th.
  const days step{n > 0 ? 1 : -1};
  int remaining = std::abs(n);
  while (remaining > 0) {
    d += step;
    if (is_business_day(d)) --remaining;
  }
  return d;
}

Days last_business_day_of_month(int year, int month) {
  Days d = last_of_month(year, month);
  while (!is_business_day(d)) d -= days{1};
  return d;
}

Days nth_last_business_day_of_month(int year, int month, int n) {
  // The last business day already counts as the first from the end, so n = 3 needs two steps back.
  // An n below 1 would step forward into the next month.
  return add_business_days(last_business_day_of_month(year, month), -(n - 1));
}

Days business_day_before(Days d) {
  d -= days{1};
  while (!is_business_day(d)) d -= days{1};
  return d;
}

std::pair<int, int> prev_month(int year, int month, int k) {
  month -= k;
  // Carries whole years until the month is back in 1..12: January 2026 less one month is 0, which
  // becomes December 2025. The second loop does the same for a negative k, where the month runs
  // past 12.
  while (month <= 0) {
    month += 12;
    --year;
  }
  while (month > 12) {
    month -= 12;
    ++year;
  }
  return {year, month};
}

std::optional<Days> compute_expiry(const ExpiryRule& rule, int y, int m) {
  // Stops an invalid month before any rule builds a date from it.
  if (!valid_month(m)) return std::nullopt;
  const std::string_view kind = rule.kind;
  if (kind == "nth_last_bd_of_delivery") {
    return nth_last_business_day_of_month(y, m, rule.param("n", 3));
  }
  if (kind == "nth_bd_of_delivery") {
    Days d = make_date(y, m, 1);
    // Moves to the month's first business day, which counts as day one. Without this step, n = 1
    // would return the 1st even on a weekend or holiday.
    if (!is_business_day(d)) d = add_business_days(d, 1);
    return add_business_days(d, rule.param("n", 1) - 1);
  }
  if (kind == "nth_weekday_of_delivery") {
    Days d = nth_weekday(y, m, rule.param("weekday", 4), rule.param("n", 3));
    // The third Friday of June 2026 is the 19th, the Juneteenth holiday, so the expiry moves back
    // to Thursday the 18th.
    return is_business_day(d) ? d : business_day_before(d);
  }
  if (kind == "bd_before_third_wednesday") {
    // Weekday 2 is Wednesday. In June 2026 the third one is the 17th, and with n = 2 the expiry is
    // Monday the 15th.
    return add_business_days(nth_weekday(y, m, 2, 3), -rule.param("n", 2));
  }
  if (kind == "bd_before_25th_prev_month") {
    auto [py, pm] = prev_month(y, m, 1);
    // For July 2026 delivery and n = 3, counting back from Thursday 25 June gives Monday 22 June.
    return add_business_days(make_date(py, pm, 25), -rule.param("n", 3));
  }
  if (kind == "bd_before_1st_of_delivery") {
    // The 1st itself is not counted: for July 2026 and n = 3 the days 30, 29 and 26 June are, so
    // the expiry is the 26th.
    return add_business_days(make_date(y, m, 1), -rule.param("n", 3));
  }
  if (kind == "bd_before_15th_of_delivery") {
    return business_day_before(make_date(y, m, 15));
  }
  if (kind == "last_bd_of_prev_month") {
    auto [py, pm] = prev_month(y, m, rule.param("k", 1));
    return last_business_day_of_month(py, pm);
  }
  if (kind == "bd_before_last_notice") {
    // One business day before the 7th last is the 8th last: for June 2026, the 22nd leads back
    // over the weekend and the holiday on the 19th to the 18th.
    return business_day_before(nth_last_business_day_of_month(y, m, rule.param("bd_before_eom", 7)));
  }
  return std::nullopt;
}

std::optional<Days> compute_expiry(const std::optional<ExpiryRule>& rule, int y, int m) {
  if (!rule) return std::nullopt;
  return compute_expiry(*rule, y, m);
}

std::optional<Days> first_notice_day(std::string_view key, int y, int m) {
  if (!valid_month(m)) return std::nullopt;
  // Last business day of the month before delivery: COMEX/NYMEX metals, CBOT grains and
  // Treasury futures.
  static constexpr std::array<std::string_view, 12> month_before{
      "gold",     "silver", "copper",   "platinum", "corn",   "wheat",
      "soybeans", "soybean_oil", "zb_tbond", "zn_10y", "zf_5y", "zt_2y"};
  auto [py, pm] = prev_month(y, m, 1);
  if (std::find(month_before.begin(), month_before.end(), key) != month_before.end()) {
    return last_business_day_of_month(py, pm);
  }
  // ICE softs: a number of business days before the first business day of the delivery month
  // (coffee 7, cocoa 10), or the 5th last business day of the month before (cotton).
  if (key == "coffee" || key == "cocoa") {
    Days first = make_date(y, m, 1);
    // The count back starts from the first business day. 1 August 2026 is a Saturday, so for that
    // month it starts from Monday the 3rd.
    if (!is_business_day(first)) first = add_business_days(first, 1);
    return add_business_days(first, key == "coffee" ? -7 : -10);
  }
  // For July 2026 delivery the last five business days of June are 24, 25, 26, 29 and 30, so
  // notice starts on the 24th.
  if (key == "cotton") return nth_last_business_day_of_month(py, pm, 5);
  return std::nullopt;
}

core::json to_json(const RollDate& r) {
  core::json out = core::json::object();
  out["date"] = r.date;
  out["code"] = r.code;
  return out;
}

core::json roll_dates_to_json(const std::vector<RollDate>& rolls) {
  core::json out = core::json::array();
  for (const auto& r : rolls) out.push_back(to_json(r));
  return out;
}

namespace {

// The first and last of the readable dates of rows 0..n-1 read through `date_at(i)`.
template <class DateAt>
std::optional<std::pair<Days, Days>> date_span(std::size_t n, DateAt date_at) {
  // Tracks minimum and maximum separately, so the rows may come in any order. Both stay unset
  // until a date can be read, and the first readable one sets both.
  std::optional<Days> d0, d1;
  for (std::size_t i = 0; i < n; ++i) {
    auto d = date_at(i);
    if (!d) continue;
    if (!d0 || *d < *d0) d0 = d;
    if (!d1 || *d > *d1) d1 = d;
  }
  if (!d0) return std::nullopt;
  return std::make_pair(*d0, *d1);
}

std::vector<RollDate> roll_dates_in(std::string_view key, const MarketConfig& cfg,
                                    const std::optional<std::pair<Days, Days>>& span, int forward_days) {
  const std::optional<ExpiryRule> rule = expiry_rule_for(key);
  std::vector<int> months;
  for (int m : cfg.contract_months) {
    if (valid_month(m)) months.push_back(m);
  }
  // Sorting and removing duplicates gives one marker per delivery month and year even if the
  // catalogue row lists a month twice.
  std::sort(months.begin(), months.end());
  months.erase(std::unique(months.begin(), months.end()), months.end());
  if (!rule || months.empty() || !span) return {};
  const Days lo = span->first;
  const Days hi = span->second + days{forward_days};

  std::vector<RollDate> out;
  for (int y = year_of(lo); y <= year_of(hi); ++y) {
    for (int m : months) {
      auto e = compute_expiry(*rule, y, m);
      // The test is on the expiry, not the delivery month, and both window ends are included. A
      // contract delivered within the covered years is still dropped when it expires before the
      // first history date.
      if (!e || *e < lo || *e > hi) continue;
      // An empty root leaves just the month letter and year as the code.
      out.push_back({core::iso(*e), build_contract_symbol("", y, m)});
    }
  }
  // ISO dates sort as text in calendar order. The stable sort keeps contracts that expire on the
  // same day in delivery order.
  std::stable_sort(out.begin(), out.end(),
                   [](const RollDate& a, const RollDate& b) { return a.date < b.date; });
  return out;
}

}  // namespace

std::vector<RollDate> build_roll_dates(std::string_view key, const MarketConfig& cfg,
                                       const std::vector<std::string>& dates, int forward_days) {
  // The overloads differ only in how row i yields its date; the window and the expiries come from
  // the shared routine.
  return roll_dates_in(key, cfg, date_span(dates.size(), [&](std::size_t i) { return core::coerce_iso_date(dates[i]); }),
                       forward_days);
}

std::vector<RollDate> build_roll_dates(std::string_view key, const MarketConfig& cfg,
                                       const core::Series& history, int forward_days) {
  return roll_dates_in(
      key, cfg, date_span(history.size(), [&](std::size_t i) { return core::coerce_iso_date(history[i].date); }),
      forward_days);
}

std::vector<RollDate> build_roll_dates(std::string_view key, const MarketConfig& cfg, const core::Rows& history,
                                       int forward_days) {
  return roll_dates_in(key, cfg, date_span(history.size(), [&](std::size_t i) { return history.date(i); }),
                       forward_days);
}

std::vector<RollDate> build_roll_dates(std::string_view key, const MarketConfig& cfg,
                                       const core::json& history, int forward_days) {
  return build_roll_dates(key, cfg, core::Rows::from_json(history), forward_days);
}

}  // namespace orvanta::market
