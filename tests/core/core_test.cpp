/*
 * Checks the shared helpers for prices, JSON, file writes, dates and upstream settings, mostly by
 * running tables of inputs against expected results. There is no common fixture: tests that touch
 * files make their own temporary directory. Two tests change state of the whole process, one the
 * numeric locale and one the environment variables, and undo or clear it before they end. Those
 * two must not share a process with tests running at the same time on other threads.
 */
#include <sys/stat.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/atomic_file.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/price.hpp"
#include "core/upstream.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace orvanta::core;
using orvanta::testing::TempDir;

// The cases show four decimals from 1 upwards, six for 0.0123456789 and eight for 0.006512345678,
// so small prices keep their significant digits. The sign plays no part: -2.123456 becomes
// -2.1235.
TEST(RoundPrice, DecimalsFollowMagnitude) {
  struct Case { double in, out; };
  const Case cases[] = {
      {1234.567891, 1234.5679}, {0.5, 0.5}, {0.006512345678, 0.00651235},
      {1.00005, 1.0001}, {-2.123456, -2.1235}, {0.0123456789, 0.012346}, {0.0, 0.0},
      {5471.89013671875, 5471.8901}, {2.675, 2.675},
      {0.125, 0.125}, {1.00015, 1.0002},  // 1.00015 is stored above the tie
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round_price(c.in), c.out) << c.in;
  // Exact binary ties go to the even digit.
  EXPECT_DOUBLE_EQ(round_half_even(0.5, 0), 0.0);
  // 0.5 and 1.5 are both exact in binary, so they are true ties: one goes down to 0, the other up
  // to 2.
  EXPECT_DOUBLE_EQ(round_half_even(1.5, 0), 2.0);
  // 1.03125 is 33/32 and therefore exact, halfway between 1.0312 and 1.0313; the even last digit
  // wins.
  EXPECT_DOUBLE_EQ(round_half_even(1.03125, 4), 1.0312);
}

// The whole text must be a number, with no spaces or trailing characters. A leading plus is
// allowed but not a second sign after it. "1e999" is too large for a double and gives no value,
// not infinity, and the words and hex form that strtod takes are refused.
TEST(ParseDecimal, StrictTextOnly) {
  struct Case { const char* in; std::optional<double> out; };
  const Case cases[] = {
      {"1.5", 1.5}, {"-0.25", -0.25}, {"+3", 3.0}, {"1e3", 1000.0}, {"42", 42.0}, {".5", 0.5},
      {"", std::nullopt}, {"+", std::nullopt}, {"+-1", std::nullopt}, {"1,5", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"abc", std::nullopt}, {"1e999", std::nullopt},
      {"inf", std::nullopt}, {"nan", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.in), c.out) << '"' << c.in << '"';
}

// Prices read and round the same under a locale whose decimal mark is a comma. The locale is
// built for the test (only its number category) so the machine needs no installed locales.
TEST(ParseDecimal, IndependentOfTheProcessLocale) {
  TempDir dir;
  {
    // The inner block closes the stream, so the source is fully on disk before localedef reads it.
    std::ofstream src(dir / "comma.src");
    src << "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U002E>\"\ngrouping 3\nEND LC_NUMERIC\n";
  }
  // -c makes localedef write its output despite warnings, and the slash in the output path makes
  // it a plain directory, not an entry in the system's locale archive.
  const std::string cmd = "localedef -c -i '" + (dir / "comma.src").string() + "' -f ANSI_X3.4-1968 '" +
                          (dir / "comma").string() + "' >/dev/null 2>&1";
  (void)std::system(cmd.c_str());
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  // LOCPATH tells the C library where to look for "comma", and is needed only while setlocale
  // loads it.
  const bool switched = std::setlocale(LC_NUMERIC, "comma") != nullptr;
  ::unsetenv("LOCPATH");
  // When setlocale fails it leaves the locale as it was, so the skip has nothing to restore.
  if (!switched) GTEST_SKIP() << "localedef could not build a comma-decimal locale here";
  // All results are taken first and the locale is put back before any check, so neither failure
  // messages nor later tests run with a decimal comma.
  const double c_library = std::strtod("2.5", nullptr);  // reads "2" under this locale
  const auto ours = parse_decimal("2.5");
  const double rounded = round_half_even(2.675, 2);
  const double price = round_price(1234.567891);
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(c_library, 2.0);  // the locale really is in force
  EXPECT_EQ(ours, 2.5);
  // 2.675 is stored slightly below the tie, so it rounds down to 2.67 and not to the even digit
  // 2.68.
  EXPECT_DOUBLE_EQ(rounded, 2.67);
  EXPECT_DOUBLE_EQ(price, 1234.5679);
}

// Keys come out in the order they were added, b before a. 2.0 keeps its fraction, so it stays a
// floating-point number when read back, and text outside ASCII is written as it is.
TEST(Json, OneLineFormWithSpacedSeparators) {
  json j = json::object();
  j["b"] = 1;
  j["a"] = json::array({1.5, 2.0, nullptr, "Zürich", 1e-05});
  j["c"] = json::object();
  // JSON has no NaN, so it is written as null.
  j["d"] = std::nan("");
  EXPECT_EQ(dump_json(j), R"({"b": 1, "a": [1.5, 2.0, null, "Zürich", 1e-05], "c": {}, "d": null})");
  EXPECT_EQ(dump_json(json("a\"b\n\x01")), R"("a\"b\n\u0001")");
  EXPECT_EQ(dump_json_indent(json::object({{"x", json::array({1})}})), "{\n  \"x\": [\n    1\n  ]\n}");
  // Broken text gives an empty result instead of an exception.
  EXPECT_FALSE(parse_json("{\"a\": ").has_value());
}

// Integers read from stored or received files: a number outside long long's range, a fraction
// or a non-number is "no value", never a cast (1e+300 in a refresh lock was undefined behaviour).
TEST(Json, IntegerReadsRejectOutOfRangeAndFractions) {
  struct Case {
    const char* text;
    std::optional<long long> want;
  };
  // A number written with a fraction point or exponent passes if its value is whole, so 1.2345e6
  // reads as 1234500. 9223372036854775808 is one above the largest long long, and a plain cast of
  // 18446744073709551615 would typically turn it into -1. Numbers inside quotes are not converted.
  const Case cases[] = {
      {R"({"v": 42})", 42},
      {R"({"v": -7})", -7},
      {R"({"v": 1700000000.0})", 1700000000},
      {R"({"v": 1.2345e6})", 1234500},
      {R"({"v": 9223372036854775807})", 9223372036854775807LL},
      {R"({"v": -9223372036854775808})", std::numeric_limits<long long>::min()},
      {R"({"v": 9223372036854775808})", std::nullopt},
      {R"({"v": 18446744073709551615})", std::nullopt},
      {R"({"v": 1e+300})", std::nullopt},
      {R"({"v": -1e+300})", std::nullopt},
      {R"({"v": 9.3e18})", std::nullopt},
      {R"({"v": 2.5})", std::nullopt},
      {R"({"v": "12"})", std::nullopt},
      {R"({"v": null})", std::nullopt},
      {R"({"w": 1})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(get_int(*parsed, "v"), c.want) << c.text;
  }
  // truncated_int drops the fraction, while whole_int at the end refuses a number that has one.
  EXPECT_EQ(truncated_int(1234.9), 1234);
  // The range is lopsided: -2^63 is the smallest long long and fits, but 2^63 is one above the
  // largest. As doubles both are exact, so the upper bound has to be exclusive.
  EXPECT_EQ(truncated_int(-9.2233720368547758e18), std::numeric_limits<long long>::min());
  EXPECT_EQ(truncated_int(9.2233720368547758e18), std::nullopt);
  EXPECT_EQ(truncated_int(std::nan("")), std::nullopt);
  EXPECT_EQ(whole_int(0.5), std::nullopt);
}

// Mode 0600 is set after the first write because it differs from the 0644 of a new file, so a
// replacement that lost the old mode would be noticed.
TEST(AtomicWrite, ReplacesAndKeepsModeAndLeavesNoTempOnFailure) {
  TempDir dir;
  const fs::path target = dir / "data.json";
  write_atomic(target, std::string_view("old"));
  ::chmod(target.c_str(), 0600);
  // The callback fails after writing some text. The exception must reach the caller, and the
  // target must still hold its old content, which is read back next.
  EXPECT_THROW(write_atomic(target, [](std::ostream& os) {
                 os << "partial";
                 throw std::runtime_error("body failed");
               }),
               std::runtime_error);
  std::string text;
  ASSERT_TRUE(read_file(target, text));
  EXPECT_EQ(text, "old");
  write_atomic(target, std::string_view("new"));
  ASSERT_TRUE(read_file(target, text));
  EXPECT_EQ(text, "new");
  struct stat st{};
  ::stat(target.c_str(), &st);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) { (void)e; ++entries; }
  // Only data.json may remain after two good writes and a failed one. The count has to come before
  // fresh.txt is added.
  EXPECT_EQ(entries, 1);
  // A new file gets 0644.
  write_atomic(dir / "fresh.txt", std::string_view("x"));
  ::stat((dir / "fresh.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A one-byte file last modified `age_seconds` ago.
static void touch_aged(const fs::path& path, int age_seconds) {
  std::ofstream(path) << "x";
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

// A file must match both the name pattern and the age: 4000 seconds is old enough, 10 is not. A
// young part file may belong to a write still going on, so it stays.
TEST(AtomicWrite, SweepDeletesOnlyOldPartFiles) {
  TempDir dir;
  auto touch = [&](const std::string& name, int age) { touch_aged(dir / name, age); };
  touch(".tmp_old.part", 4000);
  touch(".tmp_new.part", 10);
  touch(".progress_abc.tmp", 4000);
  touch("data.json", 4000);
  sweep_stale_temp_files(dir.path());
  EXPECT_FALSE(fs::exists(dir / ".tmp_old.part"));
  EXPECT_TRUE(fs::exists(dir / ".tmp_new.part"));
  EXPECT_TRUE(fs::exists(dir / ".progress_abc.tmp"));
  EXPECT_TRUE(fs::exists(dir / "data.json"));
  sweep_stale_temp_files(dir / "missing");  // never fails
}

// The counterpart for progress files. Each sweep leaves the other's temporaries alone, however
// old, and the finished refresh_progress.json is kept as well.
TEST(AtomicWrite, ProgressSweepDeletesOnlyOldProgressTemporaries) {
  TempDir dir;
  auto touch = [&](const std::string& name, int age) { touch_aged(dir / name, age); };
  touch(".progress_old.tmp", 4000);
  touch(".progress_new.tmp", 10);
  touch(".tmp_old.part", 4000);
  touch("refresh_progress.json", 4000);
  sweep_stale_progress_temp_files(dir.path());
  EXPECT_FALSE(fs::exists(dir / ".progress_old.tmp"));
  EXPECT_TRUE(fs::exists(dir / ".progress_new.tmp"));
  EXPECT_TRUE(fs::exists(dir / ".tmp_old.part"));
  EXPECT_TRUE(fs::exists(dir / "refresh_progress.json"));
}

TEST(AtomicWrite, MergeJsonFileOverlaysFieldsAndSurvivesGarbage) {
  TempDir dir;
  const fs::path p = dir / "ff_data" / "refresh_progress.json";
  // The ff_data folder does not exist yet, so the merge has to create it.
  merge_json_file(p, json{{"state", "running"}, {"done", 0}});
  merge_json_file(p, json{{"done", 3}});
  std::string text;
  ASSERT_TRUE(read_file(p, text));
  // The second merge changed done in place and kept state, along with the key order.
  EXPECT_EQ(text, R"({"state": "running", "done": 3})");
  // Content that does not parse counts as no content: the next merge leaves only its own fields
  // and does not fail.
  write_atomic(p, std::string_view("[1,"));
  merge_json_file(p, json{{"state", "done"}});
  ASSERT_TRUE(read_file(p, text));
  EXPECT_EQ(text, R"({"state": "done"})");
  std::vector<std::thread> threads;
  // Each thread adds its own key to the same file. If read, change and write were not one guarded
  // step, two threads could start from the same text and one key would be lost. i is captured by
  // value because the loop goes on changing it.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { merge_json_file(p, json{{"k" + std::to_string(i), i}}); });
  for (auto& t : threads) t.join();
  auto parsed = parse_json(text);
  ASSERT_TRUE(read_file(p, text));
  // The eight keys k0 to k7 plus the state field from before.
  EXPECT_EQ(parse_json(text)->size(), 9u);
}

TEST(Dates, IsoParsingAndZones) {
  // 2026 is no leap year, while 2028 below is, so its 29 February parses and the next day is 1
  // March.
  EXPECT_FALSE(parse_iso_date("2026-02-29").has_value());
  EXPECT_FALSE(parse_iso_date("2026-1-01").has_value());
  auto d = parse_iso_date("2028-02-29");
  ASSERT_TRUE(d);
  EXPECT_EQ(iso(*d + date::days{1}), "2028-03-01");
  EXPECT_EQ(weekday_index(*parse_iso_date("2026-12-14")), 0);  // a Monday
  // 2026-07-01 03:30 UTC is still 30 June in New York.
  double t = zoned_to_epoch(*parse_iso_date("2026-06-30"), 23, 30, "America/New_York");
  auto z = in_zone(t, "America/New_York");
  EXPECT_EQ(iso(z.date), "2026-06-30");
  EXPECT_EQ(z.hour, 23);
  // The same instant falls on a different day in each zone, so a date taken from a timestamp needs
  // its zone named.
  EXPECT_EQ(iso(in_zone(t, "UTC").date), "2026-07-01");
}

// The one reader of stored `date` values: the first ten characters as a strict calendar day,
// with a time or other text allowed after a non-digit.
TEST(Dates, StoredDateReaderTable) {
  struct Case {
    json value;
    std::optional<std::string> day;
  };
  // Only text can hold a date: the number 20261215 is refused although its digits look like one.
  // In "+026-12-15" the length and dashes fit, but a sign is no digit.
  const Case cases[] = {
      {nullptr, std::nullopt},
      {20261215, std::nullopt},
      {20261215.5, std::nullopt},
      {true, std::nullopt},
      {json::array({"2026-12-15"}), std::nullopt},
      {"", std::nullopt},
      {"2026-12-1", std::nullopt},
      {"2026-02-30", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-12-15", "2026-12-15"},
      {"2028-02-29", "2028-02-29"},
      {"2026-12-15T10:00:00", "2026-12-15"},
      {"2026-12-15T00:00:00.000-05:00", "2026-12-15"},
      {"2026-12-15 junk", "2026-12-15"},
      {"2026-12-150", std::nullopt},  // a day followed by a digit is a longer number
      {"20261215", std::nullopt},
      {" 2026-12-15", std::nullopt},
      {"2026-1-5", std::nullopt},
      {"2026/12/15", std::nullopt},
      {"+026-12-15", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(iso_day(c.value), c.day);
    const auto d = coerce_iso_date(c.value);
    // iso_day gives text and coerce_iso_date a date, so the date is formatted back to compare both
    // with one expected value.
    EXPECT_EQ(d ? std::optional<std::string>(iso(*d)) : std::nullopt, c.day);
    if (c.value.is_string()) {
      EXPECT_EQ(iso_day(c.value.get<std::string>()), c.day);  // the text overloads agree
      EXPECT_EQ(coerce_iso_date(c.value.get<std::string>()), d);
    }
    // A stored row reads its `date` member the same way.
    EXPECT_EQ(row_iso_day(json{{"date", c.value}, {"close", 1}}), c.day);
    EXPECT_EQ(row_date(json{{"date", c.value}}), d);
  }
  // A row without a date member, or a value that is not an object, gives no date and does not
  // throw.
  EXPECT_EQ(row_date(json{{"close", 1}}), std::nullopt);
  EXPECT_EQ(row_date(json::array({"2026-12-15"})), std::nullopt);
  EXPECT_EQ(row_iso_day(json("2026-12-15")), std::nullopt);  // a bare text is no row
  // The cast selects the overload for C strings; a null pointer is accepted there and means no
  // date.
  EXPECT_EQ(coerce_iso_date(static_cast<const char*>(nullptr)), std::nullopt);
}

// Plain http is accepted for loopback hosts only, https for a remote host as well.
TEST(Upstream, OverrideAcceptsLoopbackHttpOnly) {
  EXPECT_TRUE(upstream_override_acceptable("http://127.0.0.1:8900"));
  EXPECT_TRUE(upstream_override_acceptable("http://localhost:1"));
  EXPECT_TRUE(upstream_override_acceptable("https://mirror.example"));
  EXPECT_FALSE(upstream_override_acceptable("http://10.0.0.1:80"));
  // What stands before the '@' is user information, so the host here is evil.example. The loopback
  // address must be matched against the parsed host, not the start of the text.
  EXPECT_FALSE(upstream_override_acceptable("http://127.0.0.1@evil.example/"));
  EXPECT_FALSE(upstream_override_acceptable("ftp://127.0.0.1"));
  EXPECT_FALSE(upstream_override_acceptable("http://127.0.0.1.example.com:80"));
  EXPECT_FALSE(upstream_override_acceptable("http://127.0.0.256"));
  EXPECT_TRUE(upstream_override_acceptable("http://127.1.2.3:9"));
}

// The faster refresh pace is for a loopback simulator only: a remote mirror keeps the real pace.
TEST(Upstream, RateOverrideOnlyForLoopbackUpstreams) {
  // A null pointer stands for a variable that is not set. Both must be present for a rate to
  // result.
  struct Case { const char* upstream; const char* rate; std::optional<double> expected; };
  // The https mirror is a valid upstream but still gets no rate. For a loopback one the rate must
  // be a number above zero and below some upper limit, which 1e9 exceeds.
  const Case cases[] = {
      {"http://127.0.0.1:8900", "200", 200.0},
      {"http://localhost:1/", "12.5", 12.5},
      {"https://mirror.example", "200", std::nullopt},
      {"http://10.0.0.1:80", "200", std::nullopt},
      {"http://127.0.0.1@evil.example/", "200", std::nullopt},
      {nullptr, "200", std::nullopt},
      {"http://127.0.0.1:8900", nullptr, std::nullopt},
      {"http://127.0.0.1:8900", "0", std::nullopt},
      {"http://127.0.0.1:8900", "-5", std::nullopt},
      {"http://127.0.0.1:8900", "1e9", std::nullopt},
      {"http://127.0.0.1:8900", "fast", std::nullopt},
  };
  for (const Case& c : cases) {
    // Both variables are set or removed for each row, so no value from the row before carries
    // over.
    c.upstream ? ::setenv("ORVANTA_UPSTREAM", c.upstream, 1) : ::unsetenv("ORVANTA_UPSTREAM");
    c.rate ? ::setenv("ORVANTA_UPSTREAM_RATE", c.rate, 1) : ::unsetenv("ORVANTA_UPSTREAM_RATE");
    EXPECT_EQ(upstream_rate_override(), c.expected) << (c.upstream ? c.upstream : "(unset)") << " " << (c.rate ? c.rate : "(unset)");
  }
  ::unsetenv("ORVANTA_UPSTREAM");
  ::unsetenv("ORVANTA_UPSTREAM_RATE");
}
