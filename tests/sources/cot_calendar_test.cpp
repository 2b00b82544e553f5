/*
 * Checks the weekly release calendar that decides whether stored COT data is out of date. A New
 * York time picks the latest release that has opened, the release gives its report Tuesday, and
 * the stored date is compared with that Tuesday. Times are passed in or come from a fake clock, so
 * results do not depend on the day of the run. The stored date found by the folder scan is kept
 * for the process, which is why the status test resets that state before and after.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "core/dates.hpp"
#include "sources/cot_archive.hpp"
#include "sources/cot_calendar.hpp"
#include "support/temp_dir.hpp"

namespace orvanta::sources {
namespace {

core::Days day(int y, unsigned m, unsigned d) { return core::Days{date::year{y} / m / d}; }

// The numbers are taken as New York wall-clock time, with no conversion and with seconds at zero.
core::ZonedTime et(int y, unsigned m, unsigned d, int hh, int mm) {
  return core::ZonedTime{day(y, m, d), hh, mm, 0};
}

using Opt = std::optional<std::string>;

// The release opens at 15:45 exactly: at 15:44 on Friday 09-11 the latest release is still 09-04
// with report 09-01, and one minute later it is 09-11 with report 09-08. A stored date later than
// the expected report counts as current, so the comparison is not one of equality. On Saturday
// 2026-01-03 the latest release lies in the previous year's list and the next one in the new
// year's.
TEST(CotCalendar, RefreshDecisionCases) {
  struct Case {
    const char* name;
    Opt stored;
    core::ZonedTime now;
    bool refresh;
    std::string_view reason;
    Opt release, report, next;
  } cases[] = {
      {"friday before the release time", "2026-09-01", et(2026, 9, 11, 15, 44), false, REASON_CURRENT,
       "2026-09-04", "2026-09-01", "2026-09-11"},
      {"friday at the release time", "2026-09-01", et(2026, 9, 11, 15, 45), true, REASON_NEW_REPORT,
       "2026-09-11", "2026-09-08", "2026-09-18"},
      {"holiday-delayed monday release", "2026-06-16", et(2026, 6, 22, 16, 0), false, REASON_CURRENT,
       "2026-06-22", "2026-06-16", "2026-06-26"},
      {"saturday: previous year's fridays", "2025-12-23", et(2026, 1, 3, 10, 0), false, REASON_CURRENT,
       "2025-12-26", "2025-12-23", "2026-01-05"},
      {"nothing stored", std::nullopt, et(2026, 9, 11, 15, 45), true, REASON_NO_STORED, "2026-09-11",
       "2026-09-08", "2026-09-18"},
      {"stored date unreadable", "2026-9-1", et(2026, 9, 11, 15, 45), true, REASON_INVALID_STORED,
       "2026-09-11", "2026-09-08", "2026-09-18"},
      {"stored newer than any release", "2026-09-15", et(2026, 9, 11, 15, 45), false, REASON_CURRENT,
       "2026-09-11", "2026-09-08", "2026-09-18"},
  };
  for (const auto& c : cases) {
    auto s = detail::cot_refresh_decision(c.stored, c.now);
    EXPECT_EQ(s.should_refresh, c.refresh) << c.name;
    EXPECT_EQ(s.reason, c.reason) << c.name;
    // The stored text is handed back as it came in, even when it could not be read as a date.
    EXPECT_EQ(s.stored, c.stored) << c.name;
    EXPECT_EQ(s.release_date, c.release) << c.name;
    EXPECT_EQ(s.report_date, c.report) << c.name;
    EXPECT_EQ(s.next_release, c.next) << c.name;
  }
}

TEST(CotCalendar, ReportDateIsTheTuesdayOnOrBefore) {
  // The three inputs step back three, six and zero days, so a release that falls on a Tuesday is
  // its own report date.
  EXPECT_EQ(cot_report_date_for_release(day(2026, 9, 11)), day(2026, 9, 8));   // Friday
  EXPECT_EQ(cot_report_date_for_release(day(2026, 6, 22)), day(2026, 6, 16));  // Monday
  EXPECT_EQ(cot_report_date_for_release(day(2026, 9, 8)), day(2026, 9, 8));    // Tuesday
}

TEST(CotCalendar, YearsWithoutEmbeddedDatesUseEveryFriday) {
  auto y2027 = cot_release_dates_for_year(2027);
  // A 365-day year is 52 weeks and one day, so a year that starts on a Friday also ends on one and
  // has 53.
  ASSERT_EQ(y2027.size(), 53u);  // 2027 starts on a Friday
  EXPECT_EQ(y2027.front(), day(2027, 1, 1));
  EXPECT_EQ(y2027.back(), day(2027, 12, 31));
  // Weekday numbers start with Monday as 0, so 4 is Friday.
  for (auto d : y2027) EXPECT_EQ(core::weekday_index(d), 4);

  auto y2026 = cot_release_dates_for_year(2026);
  EXPECT_EQ(y2026.size(), 52u);
  // The 2026 list starts and ends on a Monday, so it cannot be produced by stepping through
  // Fridays.
  EXPECT_EQ(y2026.front(), day(2026, 1, 5));
  EXPECT_EQ(y2026.back(), day(2026, 12, 28));
  // The last 2026 release is followed by the first Friday of 2027.
  EXPECT_EQ(next_cot_release(et(2026, 12, 29, 9, 0)), day(2027, 1, 1));
}

TEST(CotCalendar, NewYorkTimeFromTheClock) {
  // 2026-09-11 19:45 UTC is 15:45 EDT.
  core::FakeClock clock(core::zoned_to_epoch(day(2026, 9, 11), 19, 45, "UTC"));
  auto now = cot_now_et(clock);
  EXPECT_EQ(now.date, day(2026, 9, 11));
  EXPECT_EQ(now.hour, 15);
  EXPECT_EQ(now.minute, 45);
}

// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next line runs. An existing file is overwritten, which the process-state test below relies on.
void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

TEST(CotCalendar, StoredDateScanSkipsWhatItCannotRead) {
  orvanta::testing::TempDir dir;
  // The time part is cut off, so the second entry counts as 2026-09-01, the newest date in the
  // readable files.
  write(dir / "data_energy.json",
        R"({"wti_crude": {"cot_series": [{"date": "2026-08-25"}, {"date": "2026-09-01T00:00:00"}]},)"
        R"( "brent_crude": {"cot_series": []}})");
  write(dir / "data_metals.json", R"({"gold": {"cot_series": [{"date": "2026-08-18"}]}})");
  write(dir / "data_quality.json", R"({"generated": "text", "gold": {"price": {}}})");
  write(dir / "data_softs.json", R"({"sugar": {"cot_series": [{"date": "2026-12-)");  // truncated
  // The top level is a list and not an object of markets, so its far later date must not win. The
  // next file holds the same date but lacks the data_ prefix.
  write(dir / "data_list.json", R"([{"cot_series": [{"date": "2099-01-01"}]}])");
  write(dir / "other.json", R"({"x": {"cot_series": [{"date": "2099-01-01"}]}})");
  EXPECT_EQ(detail::scan_stored_cot_date(dir.path()), "2026-09-01");
  EXPECT_EQ(detail::scan_stored_cot_date(dir / "missing"), std::nullopt);
}

TEST(CotCalendar, StatusScansTheDataFolderOncePerProcess) {
  detail::reset_cot_process_state();
  orvanta::testing::TempDir dir;
  write(dir / "data_energy.json", R"({"wti_crude": {"cot_series": [{"date": "2026-09-01"}]}})");
  core::FakeClock clock(core::zoned_to_epoch(day(2026, 9, 11), 15, 44, "America/New_York"));
  auto first = cot_refresh_status(dir.path(), clock);
  EXPECT_EQ(first.stored, "2026-09-01");
  EXPECT_FALSE(first.should_refresh);
  write(dir / "data_energy.json", R"({"wti_crude": {"cot_series": [{"date": "2026-09-08"}]}})");
  // The minute moves the clock from 15:44 to 15:45, when the 09-08 report becomes due. The
  // decision is worked out again on this call, but against the remembered 09-01.
  clock.advance(60);
  auto second = cot_refresh_status(dir.path(), clock);
  EXPECT_EQ(second.stored, "2026-09-01");  // not rescanned
  EXPECT_TRUE(second.should_refresh);
  // Clears the remembered date so that later tests in the same process do not see it.
  detail::reset_cot_process_state();
}

}  // namespace
}  // namespace orvanta::sources
