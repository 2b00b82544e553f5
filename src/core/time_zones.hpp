// Time zones from a compiled-in rule table, the same on every platform (Windows has no tz
// database). It holds the zones exchanges report (America/New_York first, which settlement
// cut-offs are reckoned in) with their standard offset and daylight-saving rule:
//   - US rules, exact from 1967 on (1974/75 energy-crisis dates included; 1987 and 2007 changes);
//   - EU rules, exact from 1996 on (last Sunday of March to last Sunday of October, 01:00 UTC),
//     applied to earlier years as well;
//   - no daylight saving for the Asian exchange zones and UTC.
// The US and EU rules are checked hour by hour against the system tz database by the tests.
// Thread-safe: the table is constant.
#pragma once
#include <string_view>

namespace orvanta::core {

struct TimeZone {
  std::string_view name;
  int standard_offset;  // seconds east of UTC
  enum class Dst { none, us, eu } dst;
  std::string_view standard_abbrev;
  std::string_view daylight_abbrev;
};

// The zone of that IANA name, or nullptr when the table does not hold it.
const TimeZone* find_zone(std::string_view name);

struct ZoneOffset {
  int seconds = 0;  // east of UTC, daylight saving included
  std::string_view abbrev;
};
// The offset in force at a UTC instant (whole seconds since the Unix epoch).
ZoneOffset zone_offset(const TimeZone& zone, long long utc_seconds);
// The UTC instant of a local wall time (seconds since the epoch of the local calendar): the
// earliest one when the wall time occurs twice; a wall time that a clock change skips is read one
// hour later.
long long local_to_utc(const TimeZone& zone, long long local_seconds);

}  // namespace orvanta::core
