// The US exchange calendar shared by every market: holidays, business-day stepping, the last
// trading day of a contract month from its expiry rule, and the scheduled roll dates inside a
// price history. Pure calendar-date arithmetic; the only shared state is the per-year holiday
// memo, which is safe to use from any number of threads.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bar.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"
#include "core/rows.hpp"
#include "market/catalogue.hpp"
#include "market/contract_specs.hpp"

namespace orvanta::market {

using core::Days;

// The n-th `weekday` (Monday 0 … Sunday 6) of the month for n > 0 (not checked to stay inside
// the month); the last such weekday for n <= 0.
Days nth_weekday(int year, int month, int weekday, int n);
// The day a fixed-date holiday falling on `d` is observed: Saturday -> Friday before,
// Sunday -> Monday after, otherwise `d`.
Days observed(Days d);
// Easter Sunday of `year` (Gregorian calendar).
Days easter(int year);
// The US market holidays of `year`, ascending. Computed once per year and memoised for the
// life of the process; the returned reference stays valid and unchanged.
const std::vector<Days>& us_market_holidays(int year);
bool is_holiday(Days d);
// Monday to Friday and not a holiday.
bool is_business_day(Days d);
// The day reached after counting n business days forward (n > 0) or back (n < 0); the start
// is never counted and n == 0 returns it unchanged, business day or not.
Days add_business_days(Days d, int n);
Days last_business_day_of_month(int year, int month);
// n == 1 is the last business day.
Days nth_last_business_day_of_month(int year, int month, int n);
// The nearest business day strictly before `d`.
Days business_day_before(Days d);
// (year, month) of the month k months earlier (k == 0: the same month).
std::pair<int, int> prev_month(int year, int month, int k = 1);

// The last trading day of the contract delivered in (year, month), or nullopt without a rule
// or for an unknown rule kind.
std::optional<Days> compute_expiry(const std::optional<ExpiryRule>& rule, int year, int month);
std::optional<Days> compute_expiry(const ExpiryRule& rule, int year, int month);

// The first notice day of `key`'s contract delivered in (year, month): the first day the
// exchange may assign delivery notices to holders of long positions, for the physically
// delivered contracts whose notices can arrive while the contract still trades (metals, grains,
// Treasuries, coffee, cocoa, cotton). Nullopt for every other market (cash-settled, or notices
// only after the last trading day) and for an invalid month.
std::optional<Days> first_notice_day(std::string_view key, int year, int month);

// A scheduled front-month roll: the expiring contract's last trading day and its code, the
// month letter and two-digit delivery year ("M26").
struct RollDate {
  std::string date;
  std::string code;
  friend bool operator==(const RollDate&, const RollDate&) = default;
};
core::json to_json(const RollDate& r);
core::json roll_dates_to_json(const std::vector<RollDate>& rolls);

// Roll markers of a market's continuous chart: every contract expiry from the earliest history
// date to the latest plus `forward_days`, for delivery years from the first date's year to the
// window end's year, sorted by date. Empty without a spec rule for `key`, without contract
// months, or without a readable date (the first ten characters of each row's `date`).
std::vector<RollDate> build_roll_dates(std::string_view key, const MarketConfig& cfg,
                                       const std::vector<std::string>& dates,
                                       int forward_days = 60);
std::vector<RollDate> build_roll_dates(std::string_view key, const MarketConfig& cfg,
                                       const core::Series& history, int forward_days = 60);
// History given as stored rows (their `date` members); rows without a readable one are ignored.
std::vector<RollDate> build_roll_dates(std::string_view key, const MarketConfig& cfg,
                                       const core::Rows& history, int forward_days = 60);
// History given as JSON rows (objects with a "date" text); other rows are ignored.
std::vector<RollDate> build_roll_dates(std::string_view key, const MarketConfig& cfg,
                                       const core::json& history, int forward_days = 60);

}  // namespace orvanta::market
