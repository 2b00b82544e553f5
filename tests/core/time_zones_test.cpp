#include "core/time_zones.hpp"

#include <cstdlib>
#include <ctime>

#include <date/date.h>
#include <gtest/gtest.h>

#include "core/dates.hpp"

using namespace orvanta::core;

namespace {

long long utc_of(int y, unsigned m, unsigned d, int hh, int mm) {
  const date::sys_days day = date::year{y} / date::month{m} / date::day{d};
  return day.time_since_epoch().count() * 86400LL + hh * 3600 + mm * 60;
}

}  // namespace

TEST(TimeZones, WallTimesAroundTheNewYorkClockChanges) {
  struct Case {
    const char* name;
    int y;
    unsigned m, d;
    int hh, mm;
    long long utc;  // expected instant of that New York wall time
  };
  const Case cases[] = {
      {"summer evening crosses the UTC date", 2026, 6, 30, 23, 30, utc_of(2026, 7, 1, 3, 30)},
      {"winter", 2026, 1, 15, 12, 0, utc_of(2026, 1, 15, 17, 0)},
      {"skipped hour reads one hour later", 2026, 3, 8, 2, 30, utc_of(2026, 3, 8, 7, 30)},
      {"repeated hour reads as its first, daylight, occurrence", 2026, 11, 1, 1, 30, utc_of(2026, 11, 1, 5, 30)},
      {"first hour after the autumn change", 2026, 11, 1, 2, 0, utc_of(2026, 11, 1, 7, 0)},
      {"2006 still changed in April", 2006, 3, 20, 12, 0, utc_of(2006, 3, 20, 17, 0)},
      {"1974 daylight saving in January", 1974, 1, 10, 12, 0, utc_of(1974, 1, 10, 16, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Days day = date::year{c.y} / date::month{c.m} / date::day{c.d};
    EXPECT_EQ(static_cast<long long>(zoned_to_epoch(day, c.hh, c.mm, "America/New_York")), c.utc);
  }
  EXPECT_EQ(find_zone("Mars/Olympus_Mons"), nullptr);
  EXPECT_THROW(in_zone(0, "Mars/Olympus_Mons"), std::runtime_error);
}

#ifndef _WIN32
// Every hour over the years the rules claim, against the system tz database read through the C
// library (TZ and localtime_r).
TEST(TimeZones, MatchTheSystemTzDatabaseHourByHour) {
  struct Span {
    const char* zone;
    int from, to;
  };
  const Span spans[] = {{"America/New_York", 1967, 2040}, {"America/Chicago", 1967, 2040},
                        {"Europe/London", 1996, 2040},    {"Europe/Berlin", 1996, 2040},
                        {"Asia/Tokyo", 1970, 2040},       {"UTC", 1970, 2040}};
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  for (const auto& s : spans) {
    SCOPED_TRACE(s.zone);
    const TimeZone* zone = find_zone(s.zone);
    ASSERT_NE(zone, nullptr);
    ::setenv("TZ", s.zone, 1);
    ::tzset();
    int mismatches = 0;
    for (long long t = utc_of(s.from, 1, 1, 0, 0); t < utc_of(s.to, 1, 1, 0, 0) && mismatches < 5; t += 3600) {
      std::time_t tt = static_cast<std::time_t>(t);
      std::tm tm{};
      ::localtime_r(&tt, &tm);
      const long long local = utc_of(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                     static_cast<unsigned>(tm.tm_mday), tm.tm_hour, tm.tm_min) + tm.tm_sec;
      const ZoneOffset ours = zone_offset(*zone, t);
      if (ours.seconds != local - t) {
        ++mismatches;
        ADD_FAILURE() << "at " << t << ": ours " << ours.seconds << ", tz database " << (local - t);
      }
      // The wall time maps back to this instant, or to the earlier one when it occurs twice.
      const long long back = local_to_utc(*zone, local);
      if (back != t && !(back == t - 3600 && zone_offset(*zone, back).seconds == ours.seconds + 3600)) {
        ++mismatches;
        ADD_FAILURE() << "wall time of " << t << " maps back to " << back;
      }
    }
  }
  if (saved) ::setenv("TZ", saved_tz.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}
#endif
