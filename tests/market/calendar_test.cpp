#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/dates.hpp"
#include "market/calendar.hpp"
#include "market/catalogue.hpp"
#include "market/contract_specs.hpp"
#include "market/contracts.hpp"

using namespace orvanta::market;
using orvanta::core::iso;
using orvanta::core::parse_iso_date;

namespace {

Days D(const char* text) { return *parse_iso_date(text); }

std::vector<std::string> holiday_texts(int year) {
  std::vector<std::string> out;
  for (Days d : us_market_holidays(year)) out.push_back(iso(d));
  return out;
}

std::string expiry_text(std::string_view key, int year, int month) {
  auto e = compute_expiry(expiry_rule_for(key), year, month);
  return e ? iso(*e) : "none";
}

int month_index(Days d) {
  date::year_month_day ymd{d};
  return static_cast<int>(ymd.year()) * 12 + static_cast<int>(unsigned(ymd.month())) - 1;
}

}  // namespace

TEST(Holidays, FullListsOfSampleYears) {
  struct Case { int year; std::vector<std::string> holidays; };
  const Case cases[] = {
      {2021, {"2021-01-01", "2021-01-18", "2021-02-15", "2021-04-02", "2021-05-31", "2021-06-18",
              "2021-07-05", "2021-09-06", "2021-11-25", "2021-12-24", "2021-12-31"}},
      // 1 January 2022 is a Saturday: observed on 2021-12-31, so 2022 has no New Year holiday.
      {2022, {"2022-01-17", "2022-02-21", "2022-04-15", "2022-05-30", "2022-06-20", "2022-07-04",
              "2022-09-05", "2022-11-24", "2022-12-26"}},
      {2026, {"2026-01-01", "2026-01-19", "2026-02-16", "2026-04-03", "2026-05-25", "2026-06-19",
              "2026-07-03", "2026-09-07", "2026-11-26", "2026-12-25"}},
  };
  for (const auto& c : cases) EXPECT_EQ(holiday_texts(c.year), c.holidays) << c.year;
}

TEST(Holidays, JuneteenthIsObservedEveryYear) {
  for (int y = 1990; y <= 2040; ++y) {
    const Days observed_day = observed(Days{date::year{y} / 6 / 19});
    EXPECT_TRUE(is_holiday(observed_day)) << y;
    EXPECT_FALSE(is_business_day(observed_day)) << y;
  }
}

TEST(Holidays, MemoIsStableAndSafeAcrossThreads) {
  const auto* first = &us_market_holidays(2031);
  EXPECT_EQ(first, &us_market_holidays(2031));
  // Several threads fill the memo for the same years at once and must agree.
  std::vector<std::vector<std::size_t>> counts(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back([t, &counts] {
      for (int y = 2100; y < 2300; ++y) counts[t].push_back(us_market_holidays(y).size());
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 1; t < counts.size(); ++t) EXPECT_EQ(counts[t], counts[0]);
}

TEST(Calendar, Easter) {
  struct Case { int year; const char* date; };
  for (const auto& c : {Case{2008, "2008-03-23"}, Case{2021, "2021-04-04"},
                        Case{2024, "2024-03-31"}, Case{2026, "2026-04-05"},
                        Case{2038, "2038-04-25"}, Case{2285, "2285-03-22"}}) {
    EXPECT_EQ(iso(easter(c.year)), c.date);
  }
}

TEST(Calendar, ObservedDay) {
  EXPECT_EQ(iso(observed(D("2026-07-04"))), "2026-07-03");  // Saturday -> Friday
  EXPECT_EQ(iso(observed(D("2027-07-04"))), "2027-07-05");  // Sunday -> Monday
  EXPECT_EQ(iso(observed(D("2026-12-25"))), "2026-12-25");  // Friday stays
}

TEST(Calendar, NthWeekday) {
  EXPECT_EQ(iso(nth_weekday(2026, 3, 2, 3)), "2026-03-18");   // third Wednesday
  EXPECT_EQ(iso(nth_weekday(2026, 5, 0, -1)), "2026-05-25");  // last Monday
  EXPECT_EQ(iso(nth_weekday(2026, 5, 6, 0)), "2026-05-31");   // last Sunday is the last day
  EXPECT_EQ(iso(nth_weekday(2026, 3, 6, 1)), "2026-03-01");   // the 1st itself
  // The n-th weekday is not kept inside the month.
  EXPECT_EQ(iso(nth_weekday(2026, 2, 0, 5)), "2026-03-02");
}

TEST(Calendar, BusinessDayStepping) {
  // Zero steps return the start even when it is not a business day.
  EXPECT_EQ(iso(add_business_days(D("2026-03-14"), 0)), "2026-03-14");
  struct Case { const char* from; int n; const char* to; };
  const Case cases[] = {
      {"2026-07-02", 1, "2026-07-06"},   // over the observed Independence Day and a weekend
      {"2026-01-05", -1, "2026-01-02"},
      {"2021-12-30", 1, "2022-01-03"},   // 2021-12-31 is a holiday of 2021
      {"2026-03-14", 1, "2026-03-16"},   // from a Saturday
      {"2026-03-14", -1, "2026-03-13"},
      {"2026-03-16", -5, "2026-03-09"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso(add_business_days(D(c.from), c.n)), c.to) << c.from;
  EXPECT_EQ(iso(business_day_before(D("2026-01-02"))), "2025-12-31");
  EXPECT_EQ(iso(business_day_before(D("2026-03-16"))), "2026-03-13");
  EXPECT_EQ(iso(last_business_day_of_month(2026, 2)), "2026-02-27");
  EXPECT_EQ(iso(last_business_day_of_month(2021, 12)), "2021-12-30");
  EXPECT_EQ(iso(nth_last_business_day_of_month(2026, 3, 1)), "2026-03-31");
  EXPECT_EQ(iso(nth_last_business_day_of_month(2026, 3, 7)), "2026-03-23");
}

TEST(Calendar, PrevMonth) {
  EXPECT_EQ(prev_month(2026, 1), std::make_pair(2025, 12));
  EXPECT_EQ(prev_month(2026, 3, 0), std::make_pair(2026, 3));
  EXPECT_EQ(prev_month(2026, 3, 2), std::make_pair(2026, 1));
  EXPECT_EQ(prev_month(2026, 2, 14), std::make_pair(2024, 12));
}

TEST(ComputeExpiry, ExamplesOfEveryRuleKind) {
  struct Case { const char* key; int year, month; const char* expiry; };
  const Case cases[] = {
      // bd_before_25th_prev_month: the 25th anchors even when it is a holiday.
      {"wti_crude", 2025, 12, "2025-11-20"},
      {"wti_crude", 2026, 1, "2025-12-22"},
      // nth_weekday_of_delivery: a holiday third Friday moves to the business day before.
      {"es_sp500", 2026, 6, "2026-06-18"},
      {"es_sp500", 2008, 3, "2008-03-20"},
      {"es_sp500", 2026, 3, "2026-03-20"},
      // nth_bd_of_delivery: the count starts on the first business day (1 January is a holiday).
      {"lean_hogs", 2026, 1, "2026-01-15"},
      {"lean_hogs", 2026, 2, "2026-02-13"},
      // bd_before_third_wednesday with n 2 and n 1.
      {"eur_fx", 2026, 3, "2026-03-16"},
      {"cad_fx", 2026, 3, "2026-03-17"},
      {"usdx", 2026, 6, "2026-06-15"},
      // last_bd_of_prev_month with k 2, 1 and 0.
      {"brent_crude", 2026, 3, "2026-01-30"},
      {"sugar", 2026, 3, "2026-02-27"},
      {"class_iii_milk", 2026, 1, "2026-01-30"},
      // bd_before_last_notice: the 7th last business day is 2026-03-23.
      {"coffee", 2026, 3, "2026-03-20"},
      // nth_last_bd_of_delivery.
      {"gold", 2026, 2, "2026-02-25"},
      {"cotton", 2026, 3, "2026-03-24"},
      {"zb_tbond", 2026, 3, "2026-03-20"},
      {"bitcoin", 2026, 7, "2026-07-31"},
      // bd_before_1st_of_delivery, counting back over the New Year.
      {"natural_gas", 2026, 1, "2025-12-29"},
      // bd_before_15th_of_delivery: the 15th is a Sunday.
      {"corn", 2026, 3, "2026-03-13"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expiry_text(c.key, c.year, c.month), c.expiry) << c.key << " " << c.year << "-"
                                                             << c.month;
  }
}

TEST(ComputeExpiry, MissingParamsTakeTheirDefaults) {
  struct Case { const char* kind; const char* expiry; };
  // Delivery March 2026.
  const Case cases[] = {
      {"nth_last_bd_of_delivery", "2026-03-27"},     // n 3
      {"nth_bd_of_delivery", "2026-03-02"},          // n 1
      {"nth_weekday_of_delivery", "2026-03-20"},     // third Friday
      {"bd_before_third_wednesday", "2026-03-16"},   // n 2
      {"bd_before_25th_prev_month", "2026-02-20"},   // n 3
      {"bd_before_1st_of_delivery", "2026-02-25"},   // n 3
      {"last_bd_of_prev_month", "2026-02-27"},       // k 1
      {"bd_before_last_notice", "2026-03-20"},       // bd_before_eom 7
  };
  for (const auto& c : cases) {
    auto e = compute_expiry(ExpiryRule{c.kind}, 2026, 3);
    ASSERT_TRUE(e.has_value()) << c.kind;
    EXPECT_EQ(iso(*e), c.expiry) << c.kind;
  }
}

TEST(ComputeExpiry, NoRuleOrUnknownKindGivesNothing) {
  EXPECT_FALSE(compute_expiry(std::nullopt, 2026, 3).has_value());
  EXPECT_FALSE(compute_expiry(ExpiryRule{"third_full_moon"}, 2026, 3).has_value());
  EXPECT_FALSE(compute_expiry(ExpiryRule{""}, 2026, 3).has_value());
  EXPECT_FALSE(compute_expiry(ExpiryRule{"nth_last_bd_of_delivery"}, 2026, 13).has_value());
  EXPECT_FALSE(compute_expiry(expiry_rule_for("palladium"), 2026, 3).has_value());
}

// Markets worded "N-th business day before the last business day of the delivery month" expire
// on that day: N business days counted back from the last business day, which is not counted.
TEST(ComputeExpiry, CountBackFromTheLastBusinessDayFollowsTheWording) {
  struct Case { const char* key; int year, month; const char* expiry; };
  const Case cases[] = {
      // Last business day 2026-12-31; Christmas is skipped on the way back.
      {"zb_tbond", 2026, 12, "2026-12-21"},
      {"zn_10y", 2026, 12, "2026-12-21"},
      {"zn_10y", 2026, 3, "2026-03-20"},
      // Last business day 2026-06-30; the count passes over Juneteenth (2026-06-19).
      {"zb_tbond", 2026, 6, "2026-06-18"},
      {"cocoa", 2026, 3, "2026-03-16"},
      {"cocoa", 2026, 12, "2026-12-15"},
      // Last business day wording is unchanged: the 5-year and 2-year notes.
      {"zf_5y", 2026, 12, "2026-12-31"},
      {"zt_2y", 2026, 3, "2026-03-31"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expiry_text(c.key, c.year, c.month), c.expiry) << c.key << " " << c.year << "-" << c.month;
  }
  // Every market with that wording, over two years of months: the expiry lies exactly N
  // business days before the month's last business day.
  const std::pair<const char*, int> words[] = {{"7th", 7}, {"Eleventh", 11}};
  int worded = 0;
  for (const auto& entry : CONTRACT_SPECS) {
    for (const auto& [word, n] : words) {
      if (entry.spec.expiration != std::string(word) + " business day before the last business day of the delivery month") continue;
      ++worded;
      for (int y = 2026; y <= 2027; ++y) {
        for (int mo = 1; mo <= 12; ++mo) {
          EXPECT_EQ(expiry_text(entry.key, y, mo), iso(add_business_days(last_business_day_of_month(y, mo), -n)))
              << entry.key << " " << y << "-" << mo;
        }
      }
    }
  }
  EXPECT_EQ(worded, 3);
}

TEST(FirstNoticeDay, WhereNoticesComeBeforeTheLastTradingDay) {
  struct Case { const char* key; int year, month; const char* day; };
  const Case cases[] = {
      // Last business day of the month before delivery (over the New Year, and a holiday 31 Dec).
      {"zb_tbond", 2027, 3, "2027-02-26"},
      {"zn_10y", 2026, 12, "2026-11-30"},
      {"gold", 2026, 2, "2026-01-30"},
      {"corn", 2027, 1, "2026-12-31"},
      {"corn", 2022, 1, "2021-12-30"},
      // 7 (coffee) and 10 (cocoa) business days before the first business day of the month;
      // 1 January 2026 is a holiday, so the count starts on 2 January and passes Christmas.
      {"coffee", 2026, 3, "2026-02-19"},
      {"cocoa", 2026, 3, "2026-02-13"},  // past Presidents' Day (2026-02-16)
      {"cocoa", 2026, 1, "2025-12-17"},
      // The 5th last business day of the month before (cotton).
      {"cotton", 2026, 3, "2026-02-23"},
      // Cash-settled, or notices only after trading ends: none.
      {"wti_crude", 2026, 3, "none"},
      {"es_sp500", 2026, 3, "none"},
      {"eur_fx", 2026, 3, "none"},
      {"gold", 2026, 13, "none"},
  };
  for (const auto& c : cases) {
    const auto d = first_notice_day(c.key, c.year, c.month);
    EXPECT_EQ(d ? iso(*d) : "none", c.day) << c.key << " " << c.year << "-" << c.month;
  }
  // Wherever there is one, it comes before the last trading day.
  for (const auto& m : COMMODITIES) {
    for (int mo : m.contract_months) {
      const auto fnd = first_notice_day(m.key, 2027, mo);
      if (fnd) EXPECT_LT(*fnd, *compute_expiry(expiry_rule_for(m.key), 2027, mo)) << m.key << " " << mo;
    }
  }
}

// Every market's next 24 contract expiries, and those of every listed month over several
// decades, are business days in the delivery month or the month before (Brent: two months
// before; the dairy contract: the delivery month itself), strictly increasing along the chain.
TEST(ComputeExpiry, EveryMarketExpiresOnABusinessDayNearItsDeliveryMonth) {
  auto allowed_offsets = [](std::string_view key) -> std::set<int> {
    if (key == "brent_crude") return {-2};
    if (key == "wti_crude" || key == "natural_gas" || key == "sugar" || key == "gasoline") {
      return {-1};
    }
    return {0};
  };
  for (const auto& m : COMMODITIES) {
    SCOPED_TRACE(std::string(m.key));
    const auto rule = expiry_rule_for(m.key);
    ASSERT_TRUE(rule.has_value());
    const auto allowed = allowed_offsets(m.key);
    auto check = [&](int year, int month) -> std::optional<Days> {
      auto e = compute_expiry(rule, year, month);
      if (!e) {
        ADD_FAILURE() << "no expiry for " << year << "-" << month;
        return std::nullopt;
      }
      EXPECT_TRUE(is_business_day(*e)) << iso(*e);
      const int offset = month_index(*e) - (year * 12 + month - 1);
      EXPECT_TRUE(allowed.count(offset)) << year << "-" << month << " -> " << iso(*e);
      return e;
    };
    // The next 24 listed delivery months from March 2026 (beyond the chain builder's
    // 60-month horizon for quarterly markets).
    std::vector<std::pair<int, int>> next;
    for (int i = 0; next.size() < 24; ++i) {
      const int y = 2026 + (2 + i) / 12, mo = (2 + i) % 12 + 1;
      if (m.contract_months.contains(mo)) next.emplace_back(y, mo);
    }
    std::optional<Days> previous;
    for (auto [y, mo] : next) {
      const auto e = check(y, mo);
      if (previous && e) {
        EXPECT_LT(*previous, *e);
      }
      previous = e;
    }
    for (int y = 1995; y <= 2060; ++y) {
      for (int mo : m.contract_months) check(y, mo);
    }
  }
}

TEST(RollDates, ExpiriesInsideTheHistoryWindow) {
  const MarketConfig& gold = market_config("gold");
  const std::vector<std::string> dates{"2026-01-05", "not a date", "2026-03-10T00:00:00", "2026-02-02"};
  // Window 2026-01-05 .. 2026-03-10 + 60 days = 2026-05-09.
  const auto rolls = build_roll_dates("gold", gold, dates);
  EXPECT_EQ(rolls, (std::vector<RollDate>{{"2026-02-25", "G26"}, {"2026-04-28", "J26"}}));
  EXPECT_EQ(orvanta::core::dump_json(roll_dates_to_json(rolls)),
            R"([{"date": "2026-02-25", "code": "G26"}, {"date": "2026-04-28", "code": "J26"}])");
  // Without forward days the right edge is the last bar.
  EXPECT_EQ(build_roll_dates("gold", gold, dates, 0).size(), 1u);
}

TEST(RollDates, DeliveryYearsStopAtTheWindowEndYear) {
  const MarketConfig& brent = market_config("brent_crude");
  // Window ends 2026-11-30, the expiry of the January 2027 contract, which is not listed.
  const auto rolls = build_roll_dates("brent_crude", brent,
                                      std::vector<std::string>{"2026-09-01", "2026-10-01"});
  EXPECT_EQ(rolls, (std::vector<RollDate>{{"2026-09-30", "X26"}, {"2026-10-30", "Z26"}}));
}

TEST(RollDates, EmptyWithoutHistoryMonthsOrSpec) {
  const MarketConfig& gold = market_config("gold");
  const std::vector<std::string> dates{"2026-01-05", "2026-03-10"};
  EXPECT_TRUE(build_roll_dates("gold", gold, std::vector<std::string>{}).empty());
  EXPECT_TRUE(build_roll_dates("gold", gold, std::vector<std::string>{"garbage"}).empty());
  MarketConfig no_months = gold;
  no_months.contract_months = {};
  EXPECT_TRUE(build_roll_dates("gold", no_months, dates).empty());
  EXPECT_TRUE(build_roll_dates("palladium", gold, dates).empty());
}

TEST(RollDates, AcceptsSeriesAndJsonRows) {
  const MarketConfig& es = market_config("es_sp500");
  orvanta::core::Series series;
  for (const char* d : {"2026-03-02", "2026-06-30"}) {
    orvanta::core::DailyBar bar;
    bar.date = d;
    series.push_back(bar);
  }
  const std::vector<RollDate> expected{{"2026-03-20", "H26"}, {"2026-06-18", "M26"}};
  EXPECT_EQ(build_roll_dates("es_sp500", es, series, 0), expected);
  const auto rows = orvanta::core::json::parse(
      R"([{"date": "2026-03-02"}, {"close": 1}, 5, {"date": null}, {"date": "2026-06-30"}])");
  EXPECT_EQ(build_roll_dates("es_sp500", es, rows, 0), expected);
}

TEST(RollDates, StoredRowsReadTheirDates) {
  const MarketConfig& es = market_config("es_sp500");
  // A day with a time after it marks the window's edge; rows without a readable date are skipped.
  const auto rows = orvanta::core::Rows::from_json(orvanta::core::json::parse(
      R"([5, {"date": "2026-03-20T18:00:00", "roll": true}, {"date": "2026-09-180"}, {"date": "2026-06-18 09:30"}])"));
  const std::vector<RollDate> expected{{"2026-03-20", "H26"}, {"2026-06-18", "M26"}};
  EXPECT_EQ(build_roll_dates("es_sp500", es, rows, 0), expected);
  EXPECT_TRUE(build_roll_dates("es_sp500", es, orvanta::core::Rows(), 0).empty());
}
