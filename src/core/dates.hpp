// Calendar dates as ISO text ("YYYY-MM-DD") and day numbers, wall times in the zones of the rule
// table of core/time_zones.hpp, and the injectable clock every time-dependent part takes.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>

#include "core/json.hpp"

namespace orvanta::core {

using Days = date::sys_days;  // a calendar date

std::optional<Days> parse_iso_date(std::string_view text);  // strict "YYYY-MM-DD"
std::optional<date::year_month_day> parse_iso_ymd(std::string_view text);  // the same, as fields

// The date a stored date text starts with: its first ten characters read as strict
// "YYYY-MM-DD"; a time or other text may follow after a non-digit ("2026-12-15T10:00:00",
// "2026-12-15 10:00"). None for shorter or unreadable text, and when a digit follows the tenth
// character ("2026-12-150" is no day). This is how every layer reads the `date` of a stored row.
std::optional<Days> coerce_iso_date(std::string_view text);
// The same for a JSON value: strings are read as above; null, numbers and other kinds give none.
std::optional<Days> coerce_iso_date(const json& value);
inline std::optional<Days> coerce_iso_date(const std::string& text) {
  return coerce_iso_date(std::string_view(text));
}
inline std::optional<Days> coerce_iso_date(const char* text) {
  if (!text) return std::nullopt;
  return coerce_iso_date(std::string_view(text));
}
// The day read by coerce_iso_date as its "YYYY-MM-DD" text (the value's first ten characters),
// for callers that key or compare days as text.
std::optional<std::string> iso_day(std::string_view text);
std::optional<std::string> iso_day(const json& value);
inline std::optional<std::string> iso_day(const std::string& text) { return iso_day(std::string_view(text)); }
inline std::optional<std::string> iso_day(const char* text) {
  if (!text) return std::nullopt;
  return iso_day(std::string_view(text));
}
// The `date` member of a stored row read by coerce_iso_date; none when the row is no object or
// has no readable date.
std::optional<Days> row_date(const json& row);
std::optional<std::string> row_iso_day(const json& row);
std::string iso(Days d);
std::string iso(const date::year_month_day& ymd);
int weekday_index(Days d);  // Monday = 0 … Sunday = 6

// The whole epoch second of an instant, when it is finite and lies between the years 1900 and
// 2200; an upstream stamp outside that span is garbage (and would overflow the day arithmetic).
std::optional<long long> plausible_epoch_seconds(double seconds);

// Wall-clock and monotonic time plus sleeping, injected so tests run on fake time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() const = 0;        // seconds since the Unix epoch
  virtual double monotonic() const = 0;  // seconds, never goes back
  virtual void sleep(double seconds) = 0;
};

Clock& system_clock();

// Fake clock for tests: sleeping advances both clocks.
class FakeClock : public Clock {
 public:
  explicit FakeClock(double start = 1'780'000'000.0) : now_(start) {}
  double now() const override { return now_; }
  double monotonic() const override { return now_; }
  void sleep(double seconds) override { now_ += seconds; slept_ += seconds; }
  void advance(double seconds) { now_ += seconds; }
  void set(double t) { now_ = t; }
  double slept() const { return slept_; }
 private:
  double now_;
  double slept_ = 0;
};

// Local date and time of an instant in a named zone ("America/New_York"); unknown zones throw.
struct ZonedTime {
  Days date;
  int hour = 0, minute = 0, second = 0;
};
ZonedTime in_zone(double epoch_seconds, std::string_view zone);
// The machine's local date of an instant ("today").
Days local_date(double epoch_seconds);
// Epoch seconds of a local wall time in a zone (earliest instant when ambiguous).
double zoned_to_epoch(Days date, int hour, int minute, std::string_view zone);

}  // namespace orvanta::core
