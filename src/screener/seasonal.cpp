#include "screener/seasonal.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "core/numbers.hpp"

namespace orvanta::screener {
namespace {

constexpr std::array<int, 13> CUMULATIVE_DAYS{0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
constexpr std::array<int, 13> MONTH_LENGTH{0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool two_digits(std::string_view t, std::size_t pos, int& out) {
  if (t.size() < pos + 2) return false;
  const char a = t[pos], b = t[pos + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return false;
  out = (a - '0') * 10 + (b - '0');
  return true;
}

// Common-year day of year of (month, day); February 29 reads as 58.
int day_of_year(int month, int day) {
  if (month == 2 && day == 29) return 58;
  return CUMULATIVE_DAYS[static_cast<std::size_t>(month)] + day - 1;
}

long floor_div(long a, long b) {
  long q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int wrap(long i) {
  long r = i % DAYS_PER_YEAR;
  if (r < 0) r += DAYS_PER_YEAR;
  return static_cast<int>(r);
}

double curve_range(const SeasonalCurve& c) {
  auto [lo, hi] = std::minmax_element(c.begin(), c.end());
  return *hi - *lo;
}

// Cleaned bar: day, close, open as stored (has_open tells whether it was; only a marked bar
// needs it), roll flag. Only strict "YYYY-MM-DD" dates pass, so ordering by day number is the
// same as ordering by date text.
struct CleanBar {
  double close = 0;
  double open = 0;
  int day_number = 0;
  bool has_open = false;
  bool roll = false;
};

// The bar of a day when its close is a number.
std::optional<CleanBar> clean_bar_on(core::Days day, std::optional<double> close, std::optional<double> open,
                                     bool roll) {
  if (!close) return std::nullopt;
  CleanBar b;
  b.close = *close;
  b.open = open.value_or(0.0);
  b.has_open = open.has_value();
  b.day_number = static_cast<int>(day.time_since_epoch().count());
  b.roll = roll;
  return b;
}

// The bar when its close is a number and its date reads.
std::optional<CleanBar> clean_bar(std::string_view date_text, std::optional<double> close,
                                  std::optional<double> open, bool roll) {
  if (!close) return std::nullopt;
  auto parsed = core::parse_iso_ymd(date_text.substr(0, 10));
  if (!parsed) return std::nullopt;
  return clean_bar_on(core::Days{*parsed}, close, open, roll);
}

// Roll-adjusted levels from cleaned bars fed in date order, handed to `sink.add(level, day)`.
// A marked bar moves by its own session instead of the overnight jump. Isolated outliers (below
// half of both neighbours or above twice both; the first and last bar stay) are left out, so
// each bar is settled once the next one is known; the neighbours are the bars as fed, outliers
// or not.
// The last three bars live in a ring: the next bar is cleaned straight into its slot (`next`)
// and `add` takes it, so no bar is copied.
template <class Sink>
class LevelBuilder {
 public:
  explicit LevelBuilder(Sink& sink) : sink_(sink) {}

  CleanBar& next() { return *next_; }
  void add() {
    if (fed_ > 0) settle(fed_ > 1 ? before_ : nullptr, next_);
    CleanBar* free = before_;
    before_ = current_;
    current_ = next_;
    next_ = free;
    ++fed_;
  }
  void add(const CleanBar& b) {
    next() = b;
    add();
  }

  void finish() {
    if (fed_ > 0) settle(fed_ > 1 ? before_ : nullptr, nullptr);
  }

 private:
  void settle(const CleanBar* before, const CleanBar* after) {
    const CleanBar& b = *current_;
    if (before && after) {
      const double prev = before->close, next = after->close, c = b.close;
      if (prev != 0 && next != 0 &&
          ((c < prev * 0.5 && c < next * 0.5) || (c > prev * 2 && c > next * 2))) {
        return;
      }
    }
    if (b.close <= 0) return;
    if (b.roll && has_prev_close_) {
      factor_ *= b.has_open ? prev_close_ / b.open : prev_close_ / b.close;
    }
    sink_.add(b.close * factor_, b.day_number);
    prev_close_ = b.close;
    has_prev_close_ = true;
  }

  Sink& sink_;
  std::array<CleanBar, 3> ring_{};
  CleanBar* before_ = &ring_[0];
  CleanBar* current_ = &ring_[1];
  CleanBar* next_ = &ring_[2];
  std::size_t fed_ = 0;
  double factor_ = 1.0;
  double prev_close_ = 0;  // close of the last bar kept
  bool has_prev_close_ = false;
};

// Levels collected as level rows.
struct LevelRowSink {
  std::vector<LevelRow> rows;
  void add(double level, int day_number) {
    const date::year_month_day ymd{core::Days{date::days{day_number}}};
    rows.push_back({level, static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                    static_cast<int>(static_cast<unsigned>(ymd.day())), day_number});
  }
  void clear() { rows.clear(); }
  void reserve(core::Days, core::Days, std::size_t n) { rows.reserve(n); }
};

// Feeds cleaned bars to a level builder over `sink` in date order (a stable sort first when they
// are not).
template <class Sink>
void feed_levels(std::vector<CleanBar> bars, Sink& sink) {
  auto by_date = [](const CleanBar& a, const CleanBar& b) { return a.day_number < b.day_number; };
  if (!std::is_sorted(bars.begin(), bars.end(), by_date)) std::stable_sort(bars.begin(), bars.end(), by_date);
  if (!bars.empty()) {
    sink.reserve(core::Days{date::days{bars.front().day_number}}, core::Days{date::days{bars.back().day_number}},
                 bars.size());
  }
  LevelBuilder<Sink> builder(sink);
  for (const auto& b : bars) builder.add(b);
  builder.finish();
}

// Directions of a curve on `days` consecutive days: path[0 … days - 1 + SEASONAL_LOOKAHEAD_DAYS]
// are its levels from the first day on, `range` is the curve's range. A day's direction is that
// of the move over its look-ahead when the move is large enough and at least 62 % of the steps
// on the way go the same way; the steps that rise and fall are counted once for all days.
void directions_on_path(const double* path, int days, double range, int* out) {
  if (range < 0.5) {
    std::fill(out, out + days, 0);
    return;
  }
  const double min_move = std::max(0.35, std::min(1.15, range * 0.12));
  // rises[j] / falls[j]: steps among path[0 … j] that rise / fall.
  std::array<int, DAYS_PER_YEAR + SEASONAL_LOOKAHEAD_DAYS> rises, falls;
  const int steps = days + SEASONAL_LOOKAHEAD_DAYS;
  rises[0] = falls[0] = 0;
  for (int j = 1; j < steps; ++j) {
    const double step = path[j] - path[j - 1];
    rises[j] = rises[j - 1] + (step > 0);
    falls[j] = falls[j - 1] + (step < 0);
  }
  for (int d = 0; d < days; ++d) {
    const int end = d + SEASONAL_LOOKAHEAD_DAYS;
    const double move = path[end] - path[d];
    if (std::fabs(move) < min_move) {
      out[d] = 0;
      continue;
    }
    const int direction = move > 0 ? 1 : -1;
    const int steady = direction > 0 ? rises[end] - rises[d] : falls[end] - falls[d];
    const double consistency = static_cast<double>(steady) / SEASONAL_LOOKAHEAD_DAYS;
    out[d] = consistency < 0.62 ? 0 : direction;
  }
}

VoteSequence raw_votes(const SeasonalCurves& curves) {
  // Each curve's path over the year and one look-ahead past its end: day d reads
  // path[d … d + SEASONAL_LOOKAHEAD_DAYS].
  std::array<int, DAYS_PER_YEAR> bull{}, bear{}, votes;
  std::array<double, DAYS_PER_YEAR + SEASONAL_LOOKAHEAD_DAYS> path;
  for (const auto& c : curves) {
    for (std::size_t i = 0; i < path.size(); ++i) path[i] = detail::seasonal_path_at(c, static_cast<long>(i));
    directions_on_path(path.data(), DAYS_PER_YEAR, curve_range(c), votes.data());
    for (std::size_t d = 0; d < DAYS_PER_YEAR; ++d) {
      bull[d] += votes[d] > 0;
      bear[d] += votes[d] < 0;
    }
  }
  VoteSequence raw{};
  for (std::size_t d = 0; d < DAYS_PER_YEAR; ++d) {
    raw[d] = bull[d] >= 3 && bear[d] == 0 ? 1 : (bear[d] >= 3 && bull[d] == 0 ? -1 : 0);
  }
  return raw;
}

}  // namespace

core::json to_json(const SeasonalEvent& e) {
  core::json j = core::json::object();
  j["type"] = e.type;
  j["date"] = e.date;
  j["direction"] = e.direction;
  return j;
}

namespace {

// The members of a stored row the engine reads, their keys found once per series.
struct InputKeys {
  core::Rows::Key date, close, open, roll;
  explicit InputKeys(const core::Rows& rows)
      : date(rows.key("date")), close(rows.key("close")), open(rows.key("open")), roll(rows.key("roll")) {}
};

// Row i as a cleaned bar: a close that reads as a number and a date text whose first ten
// characters are a strict "YYYY-MM-DD" (whatever follows them). The rare cases (a close or date
// stored as text, a roll mark) take the general path.
bool clean_row_general(const core::Rows& rows, std::size_t i, const InputKeys& k, CleanBar& out) {
  const auto close = detail::real_member(rows, i, k.close);
  if (!close) return false;
  // Only a marked bar's open is ever read.
  const bool roll = rows.flag(i, k.roll);
  const auto open = roll ? detail::positive_member(rows, i, k.open) : std::nullopt;
  std::optional<CleanBar> bar;
  if (const auto day = rows.exact_day(i, k.date)) {
    bar = clean_bar_on(*day, close, open, roll);
  } else if (const auto date = rows.text(i, k.date)) {
    bar = clean_bar(*date, close, open, roll);
  }
  if (!bar) return false;
  out = *bar;
  return true;
}

inline bool clean_row(const core::Rows& rows, std::size_t i, const InputKeys& k, CleanBar& out) {
  const auto close = rows.number(i, k.close);
  const auto day = rows.exact_day(i, k.date);
  if (!close || !day || rows.flag(i, k.roll)) [[unlikely]] return clean_row_general(rows, i, k, out);
  out.close = *close;
  out.open = 0;
  out.day_number = static_cast<int>(day->time_since_epoch().count());
  out.has_open = false;
  out.roll = false;
  return true;
}

// The levels of stored rows handed to `sink`: straight from the rows in one walk while they are
// in date order (as stored histories are); rows out of order clear the sink and go through the
// sorting path instead.
template <class Sink>
void feed_rows(const core::Rows& rows, Sink& sink) {
  const InputKeys k(rows);
  const std::size_t n = rows.size();
  if (n == 0) return;
  if (const auto first = rows.date(0), last = rows.date(n - 1); first && last && *first <= *last) {
    sink.reserve(*first, *last, n);
  }
  {
    LevelBuilder<Sink> builder(sink);
    int last_day = std::numeric_limits<int>::min();
    std::size_t i = 0;
    for (; i < n; ++i) {
      CleanBar& b = builder.next();
      if (!clean_row(rows, i, k, b)) continue;
      if (b.day_number < last_day) break;
      last_day = b.day_number;
      builder.add();
    }
    if (i == n) {
      builder.finish();
      return;
    }
  }
  sink.clear();
  std::vector<CleanBar> bars;
  bars.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (CleanBar b; clean_row(rows, i, k, b)) bars.push_back(b);
  }
  feed_levels(std::move(bars), sink);
}

std::vector<CleanBar> clean_bars(const std::vector<SeasonalInputBar>& rows) {
  std::vector<CleanBar> bars;
  bars.reserve(rows.size());
  for (const auto& r : rows) {
    if (auto b = clean_bar(r.date, r.close, r.open, r.roll)) bars.push_back(*b);
  }
  return bars;
}

}  // namespace

std::vector<SeasonalInputBar> seasonal_input_from_rows(const core::Rows& rows) {
  std::vector<SeasonalInputBar> out;
  out.reserve(rows.size());
  const InputKeys k(rows);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto date = rows.text(i, k.date);
    if (!date) continue;
    SeasonalInputBar bar;
    bar.date = std::string(*date);
    bar.close = detail::real_member(rows, i, k.close);
    bar.open = detail::positive_member(rows, i, k.open);
    bar.roll = rows.flag(i, k.roll);
    out.push_back(std::move(bar));
  }
  return out;
}

std::vector<SeasonalInputBar> seasonal_input_from_json(const core::json& rows) {
  return seasonal_input_from_rows(core::Rows::from_json(rows));
}

std::vector<SeasonalInputBar> seasonal_input_from_series(const core::Series& rows) {
  std::vector<SeasonalInputBar> out;
  out.reserve(rows.size());
  for (const auto& b : rows) {
    SeasonalInputBar bar;
    bar.date = b.date;
    if (std::isfinite(b.close)) bar.close = b.close;
    if (b.open > 0 && std::isfinite(b.open)) bar.open = b.open;
    bar.roll = b.roll.value_or(false);
    out.push_back(std::move(bar));
  }
  return out;
}

std::optional<int> screener_doy(std::string_view text) {
  int month = 0, day = 0;
  if (!two_digits(text, 5, month) || !two_digits(text, 8, day)) return std::nullopt;
  if (month < 1 || month > 12) return std::nullopt;
  if (month == 2 && day == 29) return std::nullopt;
  if (day < 1 || day > MONTH_LENGTH[static_cast<std::size_t>(month)]) return std::nullopt;
  return day_of_year(month, day);
}

int doy_or_feb28(core::Days d) {
  const date::year_month_day ymd{d};
  return day_of_year(static_cast<int>(static_cast<unsigned>(ymd.month())),
                     static_cast<int>(static_cast<unsigned>(ymd.day())));
}

std::string_view direction_word(int v) {
  return v > 0 ? "bullish" : (v < 0 ? "bearish" : "neutral");
}

core::Days local_today() { return core::local_date(core::system_clock().now()); }

namespace detail {

std::optional<double> text_to_real(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return std::nullopt;
  const std::size_t e = s.find_last_not_of(" \t\r\n");
  const char* first = s.data() + b;
  const char* last = s.data() + e + 1;
  if (*first == '+') ++first;
  double d = 0;
  auto res = core::parse_double(first, last, d);
  if (res.ec != std::errc{} || res.ptr != last || !std::isfinite(d)) return std::nullopt;
  return d;
}

std::optional<double> real_member(const core::Rows& rows, std::size_t i, core::Rows::Key k) {
  if (auto d = rows.number(i, k)) return d;
  if (auto t = rows.text(i, k)) return text_to_real(*t);
  return std::nullopt;
}

std::optional<double> positive_member(const core::Rows& rows, std::size_t i, core::Rows::Key k) {
  auto d = real_member(rows, i, k);
  if (!d || !(*d > 0)) return std::nullopt;
  return d;
}

std::vector<LevelRow> seasonal_level_rows(const std::vector<SeasonalInputBar>& rows) {
  LevelRowSink sink;
  feed_levels(clean_bars(rows), sink);
  return std::move(sink.rows);
}

std::vector<LevelRow> seasonal_level_rows(const core::Rows& rows) {
  LevelRowSink sink;
  feed_rows(rows, sink);
  return std::move(sink.rows);
}

std::vector<LevelRow> seasonal_level_rows(const core::json& rows) {
  return seasonal_level_rows(core::Rows::from_json(rows));
}

}  // namespace detail

namespace {

// The latest complete year of a history whose last row is on `day_number`: that row's year when
// the row is on or after 15 December, else the year before.
int latest_full_year_after(int day_number) {
  const date::year_month_day ymd{core::Days{date::days{day_number}}};
  const int year = static_cast<int>(ymd.year());
  return static_cast<unsigned>(ymd.month()) * 100 + static_cast<unsigned>(ymd.day()) >= 1215 ? year : year - 1;
}

// One usable year of levels, indexed to 100 at its first row and filled forward across days
// without a row.
struct YearPath {
  int year = 0;
  SeasonalCurve path;
};

// Levels fed in date order, kept as the paths of the usable years (in year order): a year is
// usable with at least 120 rows, its first row by the end of March at a non-zero level, and no
// gap over SEASONAL_MAX_GAP_DAYS between its rows. Each row lands in its year's path as it
// comes; a year found unusable is dropped when it ends.
class YearPaths {
 public:
  // Room for the years between two days (the first and last of a history), so that adding a
  // year never moves the paths already built.
  void reserve(core::Days first, core::Days last, std::size_t /*rows*/) {
    const int span = (date::year_month_day{last}.year() - date::year_month_day{first}.year()).count() + 1;
    if (span > 0) years_.reserve(static_cast<std::size_t>(std::min(span, 400)));
  }

  void add(double level, int day_number) {
    if (day_number >= year_end_) [[unlikely]] start_year(level, day_number);
    else if (day_number - last_day_ > SEASONAL_MAX_GAP_DAYS) steady_ = false;
    last_day_ = day_number;
    ++year_rows_;
    if (!path_) return;
    // Common-year day of year; 29 February has none.
    int doy = day_number - year_start_;
    if (doy >= feb29_) {
      if (doy == feb29_) return;
      --doy;
    }
    put(doy, level / base_ * 100.0);
  }
  void clear() {
    years_.clear();
    path_ = nullptr;
    year_start_ = year_end_ = std::numeric_limits<int>::min();
  }

  // The paths of the usable years, once every level is fed.
  std::vector<YearPath>& finish() {
    close_year();
    return years_;
  }
  bool empty() const { return year_end_ == std::numeric_limits<int>::min(); }
  // The latest complete year: the last row's year when that row is on or after 15 December.
  int latest_full_year() const { return latest_full_year_after(last_day_); }

 private:
  [[gnu::noinline]] void start_year(double level, int day_number) {
    close_year();
    const date::year_month_day ymd{core::Days{date::days{day_number}}};
    const date::year y = ymd.year();
    year_start_ = static_cast<int>(core::Days{y / date::January / 1}.time_since_epoch().count());
    year_end_ = static_cast<int>(core::Days{(y + date::years{1}) / date::January / 1}.time_since_epoch().count());
    feb29_ = y.is_leap() ? 59 : DAYS_PER_YEAR;
    steady_ = true;
    year_rows_ = 0;
    base_ = level;
    if (static_cast<unsigned>(ymd.month()) <= 3 && level != 0) {
      YearPath& yp = years_.emplace_back();
      yp.year = static_cast<int>(y);
      path_ = yp.path.data();
      written_ = -1;
      carry_ = carry_before_ = 100.0;
    }
  }
  // The path is filled forward as it is written: days without a row take the value of the last
  // day before them that has one (100 before the first), and a later row of the same day
  // replaces the earlier one. A value that is no number counts as no row.
  void put(int doy, double v) {
    if (doy > written_) {
      carry_before_ = carry_;
      std::fill(path_ + written_ + 1, path_ + doy, carry_);
      written_ = doy;
    }
    carry_ = std::isnan(v) ? carry_before_ : v;
    path_[doy] = carry_;
  }
  void close_year() {
    if (!path_) return;
    if (!steady_ || year_rows_ < 120) {
      path_ = nullptr;
      years_.pop_back();
      return;
    }
    std::fill(path_ + written_ + 1, path_ + DAYS_PER_YEAR, carry_);
    path_ = nullptr;
  }

  std::vector<YearPath> years_;
  double* path_ = nullptr;  // the current year's path while the year can still be usable
  int written_ = -1;        // the last day written on it
  double carry_ = 100.0;    // the value of that day
  double carry_before_ = 100.0;  // the value of the days before it
  double base_ = 0;
  int year_rows_ = 0;
  int year_start_ = std::numeric_limits<int>::min(), year_end_ = std::numeric_limits<int>::min();
  int feb29_ = DAYS_PER_YEAR;  // day index of 29 February in the current year (none: past the year)
  int last_day_ = 0;
  bool steady_ = true;
};

// The smoothed average of the usable years between first_year and latest_full; nullopt when
// there is none. Years are summed in year order, so a window's curve does not depend on which
// other windows were built from the same paths.
std::optional<detail::WindowCurve> window_curve_of(const std::vector<YearPath>& years, int first_year,
                                                   int latest_full) {
  std::array<double, DAYS_PER_YEAR> sum{};
  int used = 0;
  for (const auto& yp : years) {
    if (yp.year < first_year || yp.year > latest_full) continue;
    // Two days per step, which compilers turn into one vector addition.
    static_assert(DAYS_PER_YEAR % 2 == 1);
    for (std::size_t d = 0; d + 1 < DAYS_PER_YEAR; d += 2) {
      sum[d] += yp.path[d];
      sum[d + 1] += yp.path[d + 1];
    }
    sum[DAYS_PER_YEAR - 1] += yp.path[DAYS_PER_YEAR - 1];
    ++used;
  }
  if (used == 0) return std::nullopt;

  SeasonalCurve raw;
  for (std::size_t d = 0; d < DAYS_PER_YEAR; ++d) raw[d] = sum[d] / used;
  // Beyond its ends the raw curve continues by whole years of drift, so smoothing near
  // 1 January and 31 December does not mix the two ends of the year.
  const double drift = raw[DAYS_PER_YEAR - 1] - raw[0];
  std::array<double, DAYS_PER_YEAR + 6> extended;
  for (int i = -3; i < DAYS_PER_YEAR + 3; ++i) {
    extended[static_cast<std::size_t>(i + 3)] =
        raw[static_cast<std::size_t>(wrap(i))] + static_cast<double>(floor_div(i, DAYS_PER_YEAR)) * drift;
  }
  detail::WindowCurve out;
  out.years = used;
  // Each day's seven-day mean, summed in order; four days at a time so that their sums run side
  // by side instead of one after another.
  auto mean_at = [&](std::size_t d) {
    double s = 0;
    for (std::size_t k = 0; k < 7; ++k) s += extended[d + k];
    return s / 7.0;
  };
  std::size_t d = 0;
  for (; d + 4 <= DAYS_PER_YEAR; d += 4) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (std::size_t k = 0; k < 7; ++k) {
      s0 += extended[d + k];
      s1 += extended[d + 1 + k];
      s2 += extended[d + 2 + k];
      s3 += extended[d + 3 + k];
    }
    out.curve[d] = s0 / 7.0;
    out.curve[d + 1] = s1 / 7.0;
    out.curve[d + 2] = s2 / 7.0;
    out.curve[d + 3] = s3 / 7.0;
  }
  for (; d < DAYS_PER_YEAR; ++d) out.curve[d] = mean_at(d);
  return out;
}

}  // namespace

namespace detail {

int seasonal_latest_full_year(const std::vector<LevelRow>& levels) { return latest_full_year_after(levels.back().day_number); }

std::optional<WindowCurve> seasonal_window_curve(const std::vector<LevelRow>& levels, int window,
                                                 int latest_full) {
  YearPaths years;
  for (const auto& r : levels) years.add(r.level, r.day_number);
  return window_curve_of(years.finish(), latest_full - window + 1, latest_full);
}

double seasonal_path_at(const SeasonalCurve& curve, long i) {
  const double carry = 2 * curve[DAYS_PER_YEAR - 1] - curve[DAYS_PER_YEAR - 2] - curve[0];
  return curve[static_cast<std::size_t>(wrap(i))] + static_cast<double>(floor_div(i, DAYS_PER_YEAR)) * carry;
}

std::vector<double> seasonal_path(const SeasonalCurve& curve, long start, int days) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(days) + 1);
  for (long i = start; i <= start + days; ++i) out.push_back(seasonal_path_at(curve, i));
  return out;
}

int seasonal_curve_direction(const SeasonalCurve& curve, int day) {
  std::array<double, SEASONAL_LOOKAHEAD_DAYS + 1> path;
  for (int k = 0; k <= SEASONAL_LOOKAHEAD_DAYS; ++k) path[static_cast<std::size_t>(k)] = seasonal_path_at(curve, day + k);
  int direction = 0;
  directions_on_path(path.data(), 1, curve_range(curve), &direction);
  return direction;
}

int seasonal_aggregate_dir(const SeasonalCurves& curves, int day) {
  int bull = 0, bear = 0;
  for (const auto& c : curves) {
    const int v = seasonal_curve_direction(c, day);
    if (v > 0) ++bull;
    if (v < 0) ++bear;
  }
  if (bull >= 3 && bear == 0) return 1;
  if (bear >= 3 && bull == 0) return -1;
  return 0;
}

std::vector<SeasonRun> seasonal_runs(const VoteSequence& votes) {
  std::vector<SeasonRun> runs;
  auto zero = std::find(votes.begin(), votes.end(), 0);
  if (std::all_of(votes.begin(), votes.end(), [](int v) { return v == 0; })) return runs;
  const int start = zero == votes.end() ? 0 : static_cast<int>(zero - votes.begin());
  std::optional<SeasonRun> cur;
  for (int k = 0; k < DAYS_PER_YEAR; ++k) {
    const int day = (start + k) % DAYS_PER_YEAR;
    const int v = votes[static_cast<std::size_t>(day)];
    if (cur && v == cur->value) {
      ++cur->length;
      continue;
    }
    if (cur) runs.push_back(*cur);
    cur.reset();
    if (v != 0) cur = SeasonRun{day, 1, v};
  }
  if (cur) runs.push_back(*cur);
  return runs;
}

VoteSequence seasonal_confirmed_votes(const VoteSequence& raw, int min_run) {
  VoteSequence out = raw;
  for (const auto& run : seasonal_runs(raw)) {
    if (run.length >= min_run) continue;
    for (int k = 0; k < run.length; ++k) out[static_cast<std::size_t>((run.start + k) % DAYS_PER_YEAR)] = 0;
  }
  return out;
}

VoteSequence seasonal_smear(const VoteSequence& votes) {
  VoteSequence out{};
  for (int d = 0; d < DAYS_PER_YEAR; ++d) {
    bool up = false, down = false;
    for (int k = 0; k <= SEASONAL_WINDOW_DAYS; ++k) {
      const int v = votes[static_cast<std::size_t>(wrap(d - k))];
      up = up || v > 0;
      down = down || v < 0;
    }
    out[static_cast<std::size_t>(d)] = up && !down ? 1 : (down && !up ? -1 : 0);
  }
  return out;
}

}  // namespace detail

namespace {

// The season share with each curve's range given (ranges[i] of curves[i]).
double season_share(const SeasonalCurves& curves, const std::vector<double>& ranges, long first, long last,
                    int direction) {
  if (curves.empty()) return 0.0;
  double total = 0;
  for (std::size_t i = 0; i < curves.size(); ++i) {
    const double range = ranges[i];
    if (range == 0) continue;
    const long end = last + SEASONAL_LOOKAHEAD_DAYS;
    total += (detail::seasonal_path_at(curves[i], end) - detail::seasonal_path_at(curves[i], first)) * direction / range;
  }
  return total / static_cast<double>(curves.size());
}

std::vector<double> curve_ranges(const SeasonalCurves& curves) {
  std::vector<double> out;
  out.reserve(curves.size());
  for (const auto& c : curves) out.push_back(curve_range(c));
  return out;
}

}  // namespace

namespace detail {

double seasonal_season_share(const SeasonalCurves& curves, long first, long last, int direction) {
  return season_share(curves, curve_ranges(curves), first, last, direction);
}

VoteSequence seasonal_drop_minor_seasons(const VoteSequence& confirmed, const SeasonalCurves& curves) {
  const std::vector<double> ranges = curve_ranges(curves);
  VoteSequence kept = confirmed;
  for (const auto& run : seasonal_runs(seasonal_smear(confirmed))) {
    int first_voted = -1, last_voted = -1;
    for (int k = 0; k < run.length; ++k) {
      if (confirmed[static_cast<std::size_t>((run.start + k) % DAYS_PER_YEAR)] == run.value) {
        if (first_voted < 0) first_voted = k;
        last_voted = k;
      }
    }
    const bool stays = run.length >= SEASONAL_MIN_SEASON_DAYS && first_voted >= 0 &&
                       season_share(curves, ranges, run.start + first_voted, run.start + last_voted,
                                    run.value) >= SEASONAL_MIN_SEASON_SHARE;
    if (stays) continue;
    // Drop the season together with the votes in the days before it that seeded the smear.
    for (int k = -SEASONAL_WINDOW_DAYS; k < run.length; ++k) {
      auto& v = kept[static_cast<std::size_t>(wrap(run.start + k))];
      if (v == run.value) v = 0;
    }
  }
  return kept;
}

std::string seasonal_signal_at(const SeasonalCurves& curves, int day) {
  if (curves.size() < 4) return "neutral";
  return std::string(direction_word(seasonal_gated_sequence(curves)[static_cast<std::size_t>(wrap(day))]));
}

std::optional<SeasonalEvent> seasonal_event_from(const VoteSequence& gated, core::Days today) {
  const int cur = gated[static_cast<std::size_t>(doy_or_feb28(today))];
  for (int d = 1; d <= DAYS_PER_YEAR; ++d) {
    const core::Days fut = today + date::days{d};
    const int next = gated[static_cast<std::size_t>(doy_or_feb28(fut))];
    if (next == cur) continue;
    if (cur == 0) return SeasonalEvent{"onset", core::iso(fut), std::string(direction_word(next))};
    return SeasonalEvent{"offset", core::iso(fut), std::string(direction_word(cur))};
  }
  return std::nullopt;
}

}  // namespace detail

namespace {

// The distinct curves of the year paths of a history; every window ends at the latest full
// year, so the same year paths serve them all.
std::optional<SeasonalCurves> distinct_curves_of(YearPaths& paths) {
  if (paths.empty()) return std::nullopt;
  const int latest_full = paths.latest_full_year();
  const auto& years = paths.finish();
  std::vector<std::pair<int, SeasonalCurve>> by_years;  // keyed by years used, in first place
  std::array<int, 4> windows{SEASONAL_WINDOWS[0], SEASONAL_WINDOWS[1], SEASONAL_WINDOWS[2],
                             SEASONAL_MAX_WINDOW};
  for (int w : windows) {
    auto wc = window_curve_of(years, latest_full - w + 1, latest_full);
    if (!wc) continue;
    auto same = std::find_if(by_years.begin(), by_years.end(),
                             [&](const auto& p) { return p.first == wc->years; });
    if (same != by_years.end()) same->second = wc->curve;
    else by_years.emplace_back(wc->years, wc->curve);
  }
  SeasonalCurves out;
  out.reserve(by_years.size());
  for (auto& p : by_years) out.push_back(p.second);
  return out;
}

}  // namespace

std::optional<SeasonalCurves> seasonal_distinct_curves(const std::vector<SeasonalInputBar>& rows) {
  YearPaths paths;
  feed_levels(clean_bars(rows), paths);
  return distinct_curves_of(paths);
}

std::optional<SeasonalCurves> seasonal_distinct_curves(const core::Rows& history) {
  YearPaths paths;
  feed_rows(history, paths);
  return distinct_curves_of(paths);
}

std::optional<SeasonalCurves> seasonal_distinct_curves(const core::json& history) {
  return seasonal_distinct_curves(core::Rows::from_json(history));
}

std::optional<SeasonalCurves> seasonal_distinct_curves(const core::Series& history) {
  return seasonal_distinct_curves(seasonal_input_from_series(history));
}

VoteSequence seasonal_gated_sequence(const SeasonalCurves& curves) {
  if (curves.size() < 4) return VoteSequence{};
  const VoteSequence confirmed = detail::seasonal_confirmed_votes(raw_votes(curves));
  return detail::seasonal_smear(detail::seasonal_drop_minor_seasons(confirmed, curves));
}

SeasonalModel seasonal_model(std::optional<SeasonalCurves> curves) {
  SeasonalModel m;
  m.curves = std::move(curves);
  if (m.curves && m.curves->size() >= 4) m.gated = seasonal_gated_sequence(*m.curves);
  return m;
}

SeasonalModel seasonal_model(const core::Rows& history) {
  return seasonal_model(seasonal_distinct_curves(history));
}

SeasonalModel seasonal_model(const core::json& history) { return seasonal_model(core::Rows::from_json(history)); }

SeasonalModels build_seasonal_models(const core::PayloadsByCategory& by_cat) {
  SeasonalModels out;
  for (const auto& [category, markets] : by_cat) {
    for (const auto& [key, payload] : markets) out.insert_or_assign(key, seasonal_model(payload.seasonal_rows()));
  }
  return out;
}

SeasonalModels build_seasonal_models(const core::json& by_cat) { return build_seasonal_models(detail::payloads_of(by_cat)); }

core::PayloadsByCategory detail::payloads_of(const core::json& by_cat) {
  core::PayloadsByCategory out;
  if (!by_cat.is_object()) return out;
  for (const auto& [category, markets] : by_cat.items()) {
    if (markets.is_object()) out.emplace_back(category, core::category_payloads_from_json(core::json(markets)));
  }
  return out;
}

std::optional<std::string> seasonal_signal(const SeasonalModel& model, core::Days today) {
  if (!model.curves || model.curves->empty()) return std::nullopt;
  if (!model.gated) return "neutral";
  return std::string(direction_word((*model.gated)[static_cast<std::size_t>(doy_or_feb28(today))]));
}

std::optional<SeasonalEvent> seasonal_event(const SeasonalModel& model, core::Days today) {
  if (!model.gated) return std::nullopt;
  return detail::seasonal_event_from(*model.gated, today);
}

std::optional<std::string> screener_seasonal_signal(const core::json& history,
                                                    const std::optional<SeasonalCurves>& curves,
                                                    std::optional<core::Days> today) {
  const core::Days day = today.value_or(local_today());
  if (curves) return seasonal_signal(seasonal_model(curves), day);
  return seasonal_signal(seasonal_model(history), day);
}

std::optional<SeasonalEvent> screener_seasonal_event(const core::json& history,
                                                     std::optional<core::Days> today,
                                                     const std::optional<SeasonalCurves>& curves) {
  const core::Days day = today.value_or(local_today());
  if (curves) return seasonal_event(seasonal_model(curves), day);
  return seasonal_event(seasonal_model(history), day);
}

}  // namespace orvanta::screener
