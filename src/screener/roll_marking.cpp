#include "screener/roll_marking.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "core/dates.hpp"
#include "market/calendar.hpp"
#include "market/contract_specs.hpp"
#include "screener/seasonal.hpp"

namespace orvanta::screener {
namespace {

std::optional<double> gap(std::optional<double> open, std::optional<double> prev_close) {
  if (!open || !prev_close) return std::nullopt;
  return std::fabs(*open / *prev_close - 1.0);
}

std::optional<double> positive(double v) {
  if (!(v > 0) || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A row's day for the marking: its day number, or NO_DAY when it has no readable date (which
// sorts first, so a series holding such a row after a dated one is out of order).
constexpr int NO_DAY = std::numeric_limits<int>::min();

int day_number(std::optional<core::Days> d) { return d ? static_cast<int>(d->time_since_epoch().count()) : NO_DAY; }

// Indices of the first bar after each scheduled expiry (at most 7 days after it), ascending, for
// rows with these day numbers in order.
std::vector<int> anchors_on_days(std::string_view key, const market::MarketConfig& cfg, const std::vector<int>& days) {
  const auto rule = market::expiry_rule_for(key);
  if (!rule || cfg.contract_months.empty() || days.empty()) return {};
  if (days.front() == NO_DAY || days.back() == NO_DAY) return {};
  const std::set<int> months(cfg.contract_months.begin(), cfg.contract_months.end());
  const int y0 = static_cast<int>(date::year_month_day{core::Days{date::days{days.front()}}}.year());
  const int y1 = static_cast<int>(date::year_month_day{core::Days{date::days{days.back()}}}.year()) + 1;
  const int n = static_cast<int>(days.size());
  std::set<int> anchors;
  for (int year = y0; year <= y1; ++year) {
    for (int month : months) {
      const auto expiry = market::compute_expiry(*rule, year, month);
      if (!expiry) continue;
      const int expiry_day = day_number(*expiry);
      const int i = static_cast<int>(std::upper_bound(days.begin(), days.end(), expiry_day) - days.begin());
      if (i <= 0 || i >= n) continue;
      // A longer hole after the expiry is not a roll the series can show.
      if (days[static_cast<std::size_t>(i)] - expiry_day <= 7) anchors.insert(i);
    }
  }
  return {anchors.begin(), anchors.end()};
}

// Indices of the roll sessions of rows with these days and gaps, or none when the series
// is out of order or shows no clear roll gap.
std::vector<int> roll_indices(std::string_view key, const market::MarketConfig& cfg, const std::vector<int>& days,
                              const std::vector<std::optional<double>>& gaps) {
  if (!std::is_sorted(days.begin(), days.end())) return {};
  const auto anchors = anchors_on_days(key, cfg, days);
  const auto found = detail::seasonal_roll_offset(gaps, anchors);
  if (!found || found->ratio < SEASONAL_ROLL_MIN_GAP_RATIO) return {};
  std::vector<int> out;
  const int n = static_cast<int>(days.size());
  for (int anchor : anchors) {
    const int j = anchor + found->offset;
    if (j > 0 && j < n) out.push_back(j);
  }
  return out;
}

// What the marking reads of each row, in one walk over the rows: its day, its overnight gap and
// whether it holds a `roll` member.
struct RowsScan {
  std::vector<int> days;
  std::vector<std::optional<double>> gaps;
  std::vector<std::size_t> with_roll;
};

RowsScan scan_rows(const core::Rows& rows) {
  const std::size_t n = rows.size();
  const auto open = rows.key("open"), close = rows.key("close"), roll = rows.key("roll");
  RowsScan s;
  s.days.reserve(n);
  s.gaps.resize(n);
  std::optional<double> prev_close;
  for (std::size_t i = 0; i < n; ++i) {
    s.days.push_back(day_number(rows.date(i)));
    if (i > 0) s.gaps[i] = gap(detail::positive_member(rows, i, open), prev_close);
    prev_close = detail::positive_member(rows, i, close);
    if (rows.has(i, roll)) s.with_roll.push_back(i);
  }
  return s;
}

}  // namespace

namespace detail {

std::vector<std::optional<double>> overnight_gaps(const core::Series& rows) {
  std::vector<std::optional<double>> out(rows.size());
  for (std::size_t i = 1; i < rows.size(); ++i) {
    out[i] = gap(positive(rows[i].open), positive(rows[i - 1].close));
  }
  return out;
}

std::vector<std::optional<double>> overnight_gaps(const core::Rows& rows) { return scan_rows(rows).gaps; }

std::vector<std::optional<double>> overnight_gaps(const core::json& rows) {
  return overnight_gaps(core::Rows::from_json(rows));
}

std::vector<int> seasonal_roll_anchors(std::string_view key, const market::MarketConfig& cfg,
                                       const std::vector<std::string>& dates) {
  std::vector<int> days;
  days.reserve(dates.size());
  for (const auto& d : dates) days.push_back(day_number(core::parse_iso_date(d)));
  return anchors_on_days(key, cfg, days);
}

std::optional<RollOffset> seasonal_roll_offset(const std::vector<std::optional<double>>& gaps,
                                               const std::vector<int>& anchors) {
  double sum = 0;
  int usable = 0;
  for (const auto& g : gaps) {
    if (g) {
      sum += *g;
      ++usable;
    }
  }
  if (static_cast<int>(anchors.size()) < SEASONAL_ROLL_MIN_ANCHORS || usable == 0) return std::nullopt;
  const double base = sum / usable;
  if (base <= 0) return std::nullopt;
  const int n = static_cast<int>(gaps.size());
  std::optional<RollOffset> best;
  for (int k = -SEASONAL_ROLL_MAX_OFFSET; k <= SEASONAL_ROLL_MAX_OFFSET; ++k) {
    double s = 0;
    int count = 0;
    for (int anchor : anchors) {
      const int j = anchor + k;
      if (j <= 0 || j >= n || !gaps[static_cast<std::size_t>(j)]) continue;
      s += *gaps[static_cast<std::size_t>(j)];
      ++count;
    }
    if (count < SEASONAL_ROLL_MIN_ANCHORS) continue;
    const double ratio = s / count / base;
    if (!best || ratio > best->ratio) best = RollOffset{k, ratio};
  }
  return best;
}

}  // namespace detail

core::Series mark_seasonal_roll_days(std::string_view key, const market::MarketConfig& cfg,
                                     const core::Series& rows) {
  core::Series out = rows;
  std::vector<int> days;
  days.reserve(out.size());
  for (auto& bar : out) {
    bar.roll.reset();
    days.push_back(day_number(core::coerce_iso_date(bar.date)));
  }
  for (int j : roll_indices(key, cfg, days, detail::overnight_gaps(out))) out[static_cast<std::size_t>(j)].roll = true;
  return out;
}

core::json mark_seasonal_roll_days(std::string_view key, const market::MarketConfig& cfg,
                                   const core::json& rows) {
  core::json out = rows.is_array() ? rows : core::json::array();
  mark_seasonal_roll_days_in_place(key, cfg, out);
  return out;
}

namespace {

// Whether the stored `roll` members (of the rows `with_roll`) can stay where they are: every
// row holding one is marked again and has it as its last member, where setting it anew would
// put it.
bool roll_members_stay(const core::Rows& rows, const std::vector<std::size_t>& with_roll,
                       const std::vector<bool>& marked) {
  const core::Rows::Key roll = rows.key("roll");
  for (std::size_t i : with_roll)
    if (!marked[i] || rows.last_key(i) != roll) return false;
  return true;
}

}  // namespace

void mark_seasonal_roll_days_in_place(std::string_view key, const market::MarketConfig& cfg, core::Rows& rows) {
  const std::size_t n = rows.size();
  const RowsScan scan = scan_rows(rows);
  // Found before any row changes, so a failure leaves the rows as they were.
  const std::vector<int> marks = roll_indices(key, cfg, scan.days, scan.gaps);
  std::vector<bool> marked(n, false);
  for (int j : marks) marked[static_cast<std::size_t>(j)] = rows.is_object(static_cast<std::size_t>(j));

  if (!roll_members_stay(rows, scan.with_roll, marked)) {
    const core::Rows::Key roll = rows.key("roll");
    for (std::size_t i : scan.with_roll) rows.erase(i, roll);
  }
  if (marks.empty()) return;
  const auto roll = rows.add_key("roll");
  const core::json yes = true;
  for (std::size_t i = 0; i < n; ++i)
    if (marked[i]) rows.set(i, roll, yes);
}

void mark_seasonal_roll_days_in_place(std::string_view key, const market::MarketConfig& cfg, core::json& rows) {
  if (!rows.is_array()) return;
  core::Rows marked = core::Rows::from_json(rows);
  mark_seasonal_roll_days_in_place(key, cfg, marked);
  rows = marked.to_json();
}

}  // namespace orvanta::screener
