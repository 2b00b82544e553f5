// The latest settled end-of-day session (New York time, settle-ready at 17:30) and its API answer.
#pragma once
#include <functional>
#include <string>

#include "core/dates.hpp"
#include "core/json.hpp"

namespace orvanta::app {

using SessionDayTest = std::function<bool(core::Days)>;

// The settle-ready time (market::YF_EOD_SETTLE_READY_ET) as the API reports it, "HH:MM".
std::string settle_ready_text();

// Monday to Friday; the exchange calendar's holiday test replaces it when available.
bool weekday_session(core::Days day);

// The latest settled session at `epoch` (judged in America/New_York).
core::Days latest_settled_eod_date(double epoch, const SessionDayTest& is_session_day);

// {"settled_eod": ISO date, "settle_ready_et": "17:30"}
core::json settled_eod_payload(double epoch, const SessionDayTest& is_session_day);

}  // namespace orvanta::app
