/*
 * Answers offset questions from a constant table and date arithmetic alone. find_zone() hands out
 * a table entry, zone_offset() asks in_daylight() whether a UTC instant falls within that year's
 * daylight span, and local_to_utc() inverts this by trying candidate offsets against
 * zone_offset(). Dates are day numbers counted from 1970-01-01 and instants are seconds from the
 * same start, so a day number times 86400 gives its midnight.
 */
#include "core/time_zones.hpp"

#include <array>

namespace orvanta::core {
namespace {

constexpr int H = 3600;

constexpr std::array<TimeZone, 20> ZONES{{
    {"UTC", 0, TimeZone::Dst::none, "UTC", "UTC"},
    {"Etc/UTC", 0, TimeZone::Dst::none, "UTC", "UTC"},
    {"GMT", 0, TimeZone::Dst::none, "GMT", "GMT"},
    {"America/New_York", -5 * H, TimeZone::Dst::us, "EST", "EDT"},
    {"US/Eastern", -5 * H, TimeZone::Dst::us, "EST", "EDT"},
    {"America/Chicago", -6 * H, TimeZone::Dst::us, "CST", "CDT"},
    {"US/Central", -6 * H, TimeZone::Dst::us, "CST", "CDT"},
    {"America/Denver", -7 * H, TimeZone::Dst::us, "MST", "MDT"},
    {"America/Los_Angeles", -8 * H, TimeZone::Dst::us, "PST", "PDT"},
    {"Europe/London", 0, TimeZone::Dst::eu, "GMT", "BST"},
    {"Europe/Dublin", 0, TimeZone::Dst::eu, "GMT", "IST"},
    {"Europe/Berlin", 1 * H, TimeZone::Dst::eu, "CET", "CEST"},
    {"Europe/Paris", 1 * H, TimeZone::Dst::eu, "CET", "CEST"},
    {"Europe/Amsterdam", 1 * H, TimeZone::Dst::eu, "CET", "CEST"},
    {"Europe/Zurich", 1 * H, TimeZone::Dst::eu, "CET", "CEST"},
    {"Asia/Tokyo", 9 * H, TimeZone::Dst::none, "JST", "JST"},
    {"Asia/Singapore", 8 * H, TimeZone::Dst::none, "+08", "+08"},
    {"Asia/Hong_Kong", 8 * H, TimeZone::Dst::none, "HKT", "HKT"},
    {"Asia/Shanghai", 8 * H, TimeZone::Dst::none, "CST", "CST"},
    {"Asia/Kolkata", 5 * H + 1800, TimeZone::Dst::none, "IST", "IST"},
}};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
constexpr long long days_from_civil(long long y, unsigned m, unsigned d) {
  // January and February count to the previous year, so a leap day comes last and cannot shift the
  // months before it. For 1970-01-01 y becomes 1969, doy 306 and doe 135080; four eras of 146097
  // days plus that make 719468, hence day 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Plain division rounds towards zero; this rounds down, so second -1 falls on day -1, not day 0.
constexpr long long floor_div(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The civil year of a day number.
constexpr long long year_of(long long days) {
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  // Months count from March here, so mp 10 and 11 are January and February of the next civil year.
  return static_cast<long long>(yoe) + era * 400 + (mp >= 10 ? 1 : 0);
}

// Weekday of a day number, Sunday = 0.
constexpr unsigned weekday(long long days) { return static_cast<unsigned>(((days + 4) % 7 + 7) % 7); }

// The n-th (1-based) Sunday of a month, or its last Sunday when n is 0.
constexpr long long sunday(long long y, unsigned m, unsigned n) {
  if (n == 0) {
    const long long last = days_from_civil(m == 12 ? y + 1 : y, m == 12 ? 1 : m + 1, 1) - 1;
    return last - weekday(last);
  }
  const long long first = days_from_civil(y, m, 1);
  // March 2024 begins on a Friday (5): two days on is the first Sunday, the 3rd, and n = 2 gives
  // the 10th.
  return first + (7 - weekday(first)) % 7 + 7 * (n - 1);
}

struct Span {
  long long start_day, end_day;  // daylight time from 02:00 local on start to 02:00 local on end
};

// US daylight-saving dates of a year; none before 1967.
bool us_span(long long y, Span& s) {
  if (y < 1967) return false;
  // The two special years must be tested before the wider y < 1987 range, which would swallow
  // them.
  if (y == 1974) s = {days_from_civil(1974, 1, 6), sunday(1974, 10, 0)};
  else if (y == 1975) s = {days_from_civil(1975, 2, 23), sunday(1975, 10, 0)};
  else if (y < 1987) s = {sunday(y, 4, 0), sunday(y, 10, 0)};
  else if (y < 2007) s = {sunday(y, 4, 1), sunday(y, 10, 0)};
  else s = {sunday(y, 3, 2), sunday(y, 11, 1)};
  return true;
}

bool in_daylight(const TimeZone& zone, long long utc) {
  switch (zone.dst) {
    case TimeZone::Dst::none:
      return false;
    case TimeZone::Dst::us: {
      // The change happens at 02:00 local standard time (start) and 02:00 local daylight time (end).
      const long long local_std = utc + zone.standard_offset;
      Span s{};
      if (!us_span(year_of(floor_div(local_std, 86400)), s)) return false;
      const long long start = s.start_day * 86400 + 2 * H;
      const long long end = s.end_day * 86400 + 2 * H - H;  // 02:00 daylight is 01:00 standard
      return local_std >= start && local_std < end;
    }
    case TimeZone::Dst::eu: {
      // EU zones change at the same UTC instant, so no zone offset enters here.
      const long long y = year_of(floor_div(utc, 86400));
      const long long start = sunday(y, 3, 0) * 86400 + 1 * H;
      const long long end = sunday(y, 10, 0) * 86400 + 1 * H;
      return utc >= start && utc < end;
    }
  }
  return false;
}

}  // namespace

// Compares case-sensitively; the pointer refers to the static table and needs no release.
const TimeZone* find_zone(std::string_view name) {
  for (const auto& z : ZONES)
    if (z.name == name) return &z;
  return nullptr;
}

ZoneOffset zone_offset(const TimeZone& zone, long long utc_seconds) {
  if (in_daylight(zone, utc_seconds)) return {zone.standard_offset + H, zone.daylight_abbrev};
  return {zone.standard_offset, zone.standard_abbrev};
}

long long local_to_utc(const TimeZone& zone, long long local_seconds) {
  // A skipped time fails both offsets in the first round: 02:30 on 2024-03-10 in New York matches
  // neither -4 h nor -5 h. The second round reads 03:30, which at -4 h is 07:30 UTC.
  for (long long local : {local_seconds, local_seconds + H}) {
    // The daylight reading is the earlier instant; take it when it is what the zone shows then.
    for (int offset : {zone.standard_offset + H, zone.standard_offset}) {
      const long long utc = local - offset;
      if (zone_offset(zone, utc).seconds == offset) return utc;
    }
  }
  return local_seconds - zone.standard_offset;
}

}  // namespace orvanta::core
