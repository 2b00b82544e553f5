// Synthetic daily histories for the screener tests and benchmarks: weekday bars with a price
// given as a function of the date.
#pragma once
#include <cmath>
#include <functional>
#include <string>

#include "core/dates.hpp"
#include "core/json.hpp"
#include "screener/seasonal.hpp"

namespace orvanta::screener::testing {

inline core::Days day(const std::string& iso) { return *core::parse_iso_date(iso); }

// Weekday bars from `first` to `last` inclusive; price(day of year, year) gives the close,
// the open equals the close.
inline core::json weekday_history(const std::string& first, const std::string& last,
                                  const std::function<double(int, int)>& price) {
  core::json rows = core::json::array();
  for (core::Days d = day(first); d <= day(last); d += date::days{1}) {
    if (core::weekday_index(d) >= 5) continue;
    const date::year_month_day ymd{d};
    const double p = price(doy_or_feb28(d), static_cast<int>(ymd.year()));
    core::json bar = core::json::object();
    bar["date"] = core::iso(d);
    bar["open"] = p;
    bar["high"] = p;
    bar["low"] = p;
    bar["close"] = p;
    bar["volume"] = 1000;
    rows.push_back(bar);
  }
  return rows;
}

// A linear ramp of `height` from day `from` to day `to`, flat elsewhere.
inline double ramp(int doy, int from, int to, double height) {
  if (doy <= from) return 0;
  if (doy >= to) return height;
  return height * (doy - from) / (to - from);
}

// Every year: +10 % between days 60 and 105, back down between 200 and 250.
inline double strong_season(int doy, int /*year*/) {
  return 100.0 + ramp(doy, 60, 105, 10.0) - ramp(doy, 200, 250, 10.0);
}

}  // namespace orvanta::screener::testing
