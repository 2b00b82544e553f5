/*
 * Finds the newest session whose end-of-day prices count as settled, by New York wall-clock time
 * and a caller-supplied session-day test, and wraps it for the API.
 */
#include "app/settled_eod.hpp"

#include <fmt/format.h>

#include "market/catalogue.hpp"

namespace orvanta::app {

std::string settle_ready_text() {
  return fmt::format("{:02}:{:02}", market::YF_EOD_SETTLE_READY_ET.hour, market::YF_EOD_SETTLE_READY_ET.minute);
}

bool weekday_session(core::Days day) { return core::weekday_index(day) < 5; }

core::Days latest_settled_eod_date(double epoch, const SessionDayTest& is_session_day) {
  const core::ZonedTime ny = core::in_zone(epoch, "America/New_York");
  auto previous_session = [&](core::Days d) {
    // Bounded walk: a calendar closes for days at most, never for a month.
    for (int i = 0; i < 31; ++i) {
      d -= date::days{1};
      if (is_session_day(d)) break;
    }
    return d;
  };
  if (!is_session_day(ny.date)) return previous_session(ny.date);
  const auto ready = market::YF_EOD_SETTLE_READY_ET;
  // Compared in minutes of the day: with ready time 17:30 (1050), Monday 10:00 (600) walks back to
  // Friday under weekday_session, while 17:30 exactly already answers Monday.
  if (ny.hour * 60 + ny.minute < ready.hour * 60 + ready.minute)
    return previous_session(ny.date);
  return ny.date;
}

core::json settled_eod_payload(double epoch, const SessionDayTest& is_session_day) {
  return {{"settled_eod", core::iso(latest_settled_eod_date(epoch, is_session_day))},
          {"settle_ready_et", settle_ready_text()}};
}

}  // namespace orvanta::app
