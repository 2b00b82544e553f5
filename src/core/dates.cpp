/*
 * Reads and formats ISO dates and converts between epoch seconds and wall time. The text readers
 * all end in parse_iso_ymd, which checks both form and calendar; the coerce functions add
 * tolerance for trailing text, and the iso_day and row functions build on those. Conversions for a
 * named zone use the rule table and throw on an unknown name, while local_date follows the
 * machine's own zone.
 */
#include "core/dates.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "core/time_zones.hpp"
#include "platform/system.hpp"

namespace orvanta::core {
namespace {

class SystemClock : public Clock {
 public:
  double now() const override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  // The steady clock's starting point is arbitrary, so only differences between two readings mean
  // anything.
  double monotonic() const override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  void sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

std::optional<long long> plausible_epoch_seconds(double seconds) {
  constexpr double FIRST = -2'208'988'800.0;  // 1900-01-01
  constexpr double LAST = 7'258'118'400.0;    // 2200-01-01
  // The range is tested before the cast because converting a double that does not fit is
  // undefined. The first bound is included and the last is not.
  if (!std::isfinite(seconds) || seconds < FIRST || seconds >= LAST) return std::nullopt;
  // Rounds down rather than toward zero, so -0.5 becomes -1, the second that contains it.
  return static_cast<long long>(std::floor(seconds));
}

std::optional<Days> parse_iso_date(std::string_view t) {
  auto ymd = parse_iso_ymd(t);
  if (!ymd) return std::nullopt;
  return Days{*ymd};
}

std::optional<Days> coerce_iso_date(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  if (text.size() > 10 && text[10] >= '0' && text[10] <= '9') return std::nullopt;
  return parse_iso_date(text.substr(0, 10));
}

std::optional<Days> coerce_iso_date(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return coerce_iso_date(std::string_view(value.get_ref<const std::string&>()));
}

std::optional<std::string> iso_day(std::string_view text) {
  // A readable day is exactly its first ten characters, so they are the ISO text.
  if (!coerce_iso_date(text)) return std::nullopt;
  return std::string(text.substr(0, 10));
}

std::optional<std::string> iso_day(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return iso_day(std::string_view(value.get_ref<const std::string&>()));
}

namespace {

// Returns a pointer into the row, valid only while the row lives unchanged.
const json* date_member(const json& row) {
  if (!row.is_object()) return nullptr;
  auto it = row.find("date");
  return it == row.end() ? nullptr : &*it;
}

}  // namespace

std::optional<Days> row_date(const json& row) {
  const json* d = date_member(row);
  return d ? coerce_iso_date(*d) : std::nullopt;
}

std::optional<std::string> row_iso_day(const json& row) {
  const json* d = date_member(row);
  return d ? iso_day(*d) : std::nullopt;
}

std::optional<date::year_month_day> parse_iso_ymd(std::string_view t) {
  // The fixed length is checked first, which keeps every index below within the text.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  auto num = [&](size_t pos, size_t len, int& out) {
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      // Only digits pass, so signs and spaces are refused, as in "2026-+1-05".
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y, m, d;
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return std::nullopt;
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)},
                           date::day{static_cast<unsigned>(d)}};
  // Refuses days the calendar lacks: 2026-02-29 fails, while 2028-02-29 passes.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::string iso(const date::year_month_day& ymd) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string iso(Days d) { return iso(date::year_month_day{d}); }

int weekday_index(Days d) {
  unsigned iso_wd = date::weekday{d}.iso_encoding();  // Monday = 1 … Sunday = 7
  return static_cast<int>(iso_wd) - 1;
}

namespace {

const TimeZone& zone_named(std::string_view name) {
  const TimeZone* z = find_zone(name);
  if (!z) throw std::runtime_error("unknown time zone: " + std::string(name));
  return *z;
}

}  // namespace

ZonedTime in_zone(double epoch_seconds, std::string_view zone) {
  const long long utc = static_cast<long long>(std::floor(epoch_seconds));
  // The offset is looked up for this very instant, so daylight saving time is taken into account.
  const long long local = utc + zone_offset(zone_named(zone), utc).seconds;
  // Plain integer division rounds toward zero, which would put times before 1970 on the wrong day.
  // For local = -1 the day is -1 and the remainder 86,399, giving 23:59:59 on 1969-12-31.
  const long long day = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  const long long sec = local - day * 86400;
  return ZonedTime{Days{date::days{day}}, static_cast<int>(sec / 3600), static_cast<int>(sec / 60 % 60),
                   static_cast<int>(sec % 60)};
}

Days local_date(double epoch_seconds) {
  const std::tm tm = platform::local_tm(static_cast<std::time_t>(epoch_seconds));
  // The tm structure counts years from 1900 and months from 0.
  return Days{date::year{tm.tm_year + 1900} / date::month{static_cast<unsigned>(tm.tm_mon + 1)} /
              date::day{static_cast<unsigned>(tm.tm_mday)}};
}

double zoned_to_epoch(Days d, int hour, int minute, std::string_view zone) {
  // Counts the wall time as if it were UTC: 1970-01-02 09:30 gives 86,400 + 34,200 = 120,600.
  // local_to_utc then applies the zone's offset.
  const long long local = d.time_since_epoch().count() * 86400LL + hour * 3600 + minute * 60;
  return static_cast<double>(local_to_utc(zone_named(zone), local));
}

}  // namespace orvanta::core
