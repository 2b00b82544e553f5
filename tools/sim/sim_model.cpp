/*
 * Produces repeatable synthetic futures prices, trader positioning reports and policy rates. World
 * builds one MarketSim per commodity, and resolve turns symbol text into the SymbolInfo that bars
 * and last_bars need. A price is a base level times the exponential of a mean-reverting random
 * path, a seasonal wave and, for dated contracts, a carry term. Random draws are hashes of seeds,
 * texts, dates or indices rather than the state of a running generator, so the order of queries
 * does not change the answers. The only lazily built state in a market is its path, filled once on
 * first use.
 */
#include "sim_model.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <numbers>

#include "market/calendar.hpp"
#include "market/contract_specs.hpp"

namespace orvanta::sim {
namespace {

using date::days;

constexpr double PI2 = 2.0 * std::numbers::pi;
// The random path covers these calendar days; bars are only served up to "today".
const Days PATH_START = date::sys_days{date::year{1998} / 1 / 1};
const Days PATH_END = date::sys_days{date::year{2047} / 12 / 31};
// The pull is weak: a deviation halves in about 231 sessions (ln 2 / 0.003). The path's long-run
// spread is roughly vol / sqrt(2 * 0.003), or 13 daily moves, so a volatility of 0.021 wanders by
// about 0.27 in log terms.
constexpr double MEAN_REVERSION = 0.003;  // per session, on the log level
constexpr int ROLL_WINDOW_DAYS = 7;       // the front loses the volume lead this close to expiry
constexpr int PLACEHOLDER_DAYS = 45;      // flat placeholder bars right after listing
constexpr int LISTING_DAYS = 760;         // a contract is listed this long before its expiry

// Keeps the top 53 bits, as many as a double holds exactly, so the result lies in [0, 1) and never
// rounds up to 1.
double unit(std::uint64_t h) { return static_cast<double>(h >> 11) * 0x1.0p-53; }

// Box-Muller transform: one hash is split into two uniforms by two different xor constants, then
// turned into a standard normal value. The lower clamp on u1 is needed because unit can return 0,
// whose logarithm is minus infinity.
double gauss(std::uint64_t h) {
  double u1 = unit(mix64(h ^ 0x51ed270b2a1f3c3dULL));
  double u2 = unit(mix64(h ^ 0x2545f4914f6cdd1dULL));
  if (u1 < 1e-300) u1 = 1e-300;
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(PI2 * u2);
}

// Days since 1970-01-01, used both as a hash input and as the time axis of the slow cycles.
// Shifting this origin would change the generated data.
long long day_number(Days d) { return d.time_since_epoch().count(); }

// Weekday indices count from Monday as 0, so Saturday (5) and Sunday (6) fail the test. Holidays
// still pass and must be checked separately.
bool is_weekday(Days d) { return core::weekday_index(d) < 5; }

// One row of market parameters, matched by root in the MarketSim constructor. An empty start
// selects DEFAULT_HISTORY_START.
struct Profile {
  std::string_view root;
  double price;
  double vol;
  double volume;
  std::string_view start;
};

// Price level, daily volatility, front-month volume and first history day per Yahoo root.
constexpr Profile PROFILES[] = {
    {"CL", 75, 0.021, 350000, ""},      {"BZ", 80, 0.019, 150000, ""},
    {"NG", 3.2, 0.03, 250000, ""},      {"GC", 2000, 0.011, 200000, ""},
    {"SI", 25, 0.018, 70000, ""},       {"HG", 4.0, 0.015, 80000, ""},
    {"PL", 950, 0.015, 20000, ""},      {"ZC", 450, 0.015, 250000, ""},
    {"ZW", 560, 0.018, 100000, ""},     {"ZS", 1150, 0.014, 150000, ""},
    {"ZL", 48, 0.016, 80000, ""},       {"SB", 20, 0.019, 90000, ""},
    {"KC", 200, 0.02, 30000, ""},       {"RB", 2.3, 0.022, 80000, ""},
    {"CT", 78, 0.016, 30000, ""},       {"OJ", 300, 0.022, 2000, ""},
    {"CC", 4500, 0.02, 25000, ""},      {"LE", 180, 0.009, 40000, ""},
    {"GF", 250, 0.01, 12000, ""},       {"HE", 85, 0.016, 45000, ""},
    {"DC", 18, 0.012, 1500, ""},        {"ES", 5500, 0.011, 1500000, ""},
    {"NQ", 19000, 0.014, 600000, ""},   {"YM", 40000, 0.01, 150000, ""},
    {"RTY", 2100, 0.014, 150000, ""},   {"DX", 104, 0.005, 20000, ""},
    {"6E", 1.08, 0.005, 200000, ""},    {"6B", 1.27, 0.006, 90000, ""},
    {"6C", 0.74, 0.005, 80000, ""},     {"6J", 0.0068, 0.006, 150000, ""},
    {"6S", 1.12, 0.006, 40000, ""},     {"6A", 0.66, 0.007, 100000, ""},
    {"6N", 0.61, 0.007, 30000, ""},     {"ZB", 118, 0.008, 350000, ""},
    {"ZN", 110, 0.005, 1500000, ""},    {"ZF", 107, 0.003, 800000, ""},
    {"ZT", 103, 0.0015, 500000, ""},    {"BTC", 60000, 0.035, 15000, "2017-12-18"},
    {"ETH", 3000, 0.045, 8000, "2021-02-08"},
};
constexpr std::string_view DEFAULT_HISTORY_START = "2000-08-30";

struct BasisProfile {
  std::string_view category;
  double mean;
  double amp;
};
// Annualised carry of the curve: mean and swing (contango above zero, backwardation below).
constexpr BasisProfile BASIS[] = {
    {"Energy", 0.0, 0.18},      {"Metals", 0.03, 0.025},    {"Agriculture", 0.02, 0.12},
    {"Softs", 0.0, 0.12},       {"Livestock/Dairy", 0.0, 0.12}, {"Indices", 0.015, 0.015},
    {"Currencies", 0.0, 0.02},  {"Bonds", -0.01, 0.015},    {"Crypto", 0.07, 0.05},
};

// Only compares the calendar date, so a December 24 on a weekend also returns true; bars drops
// weekends before it matters. The November case finds the fourth Thursday and matches the Friday
// after it.
bool is_half_day(Days d) {
  date::year_month_day ymd{d};
  int y = static_cast<int>(ymd.year());
  unsigned m = static_cast<unsigned>(ymd.month());
  unsigned dd = static_cast<unsigned>(ymd.day());
  if (m == 12 && dd == 24) return true;
  if (m == 7 && dd == 3) return true;
  if (m == 11) {
    Days thanksgiving = market::nth_weekday(y, 11, 3, 4);
    if (d == thanksgiving + days{1}) return true;
  }
  return false;
}

// Halves round away from zero, as std::round does. With 2 decimals, 71.238 becomes 7123.8, then
// 7124, then 71.24.
double round_to(double v, int decimals) {
  double f = std::pow(10.0, decimals);
  return std::round(v * f) / f;
}

}  // namespace

// SplitMix64 step: each operation is reversible modulo 2^64, so different inputs never collide.
// Adding the constant first keeps an input of 0 from mapping to 0. Changing any constant here
// changes the whole simulated world.
std::uint64_t mix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Chains the bytes through mix64, so their order matters, and the seed separates the streams. The
// unsigned char loop variable stops bytes above 127 from being sign-extended into the upper bits
// of the hash.
std::uint64_t hash_text(std::string_view text, std::uint64_t seed) {
  std::uint64_t h = mix64(seed ^ 0xcbf29ce484222325ULL);
  for (unsigned char c : text) h = mix64(h ^ c);
  return h;
}

double SimClock::now() const {
  std::lock_guard lock(mu_);
  if (fixed_) return *fixed_;
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Passing nullopt hands control back to the system clock. The mutex is shared with now and fixed,
// so a reader on another thread sees either the old setting or the new one.
void SimClock::set_fixed(std::optional<double> epoch) {
  std::lock_guard lock(mu_);
  fixed_ = epoch;
}

std::optional<double> SimClock::fixed() const {
  std::lock_guard lock(mu_);
  return fixed_;
}

// The second field is minutes since local midnight, 0 to 1439, which session_forming and the
// partial-bar formula both rely on.
NyTime ny_time(double epoch) {
  auto z = core::in_zone(epoch, "America/New_York");
  return {z.date, z.hour * 60 + z.minute};
}

// A session counts as forming from New York midnight until 17:30, minute 1050. Holidays are not
// looked at here; bars filters them out before calling.
bool session_forming(Days date, double now) {
  NyTime t = ny_time(now);
  return t.date == date && is_weekday(date) && t.minutes < 17 * 60 + 30;
}

std::string zone_of_suffix(std::string_view suffix) {
  if (suffix == "CME" || suffix == "CBT") return "America/Chicago";
  return "America/New_York";
}

// ---- MarketSim ------------------------------------------------------------------------------

MarketSim::MarketSim(const market::MarketConfig& cfg, std::uint64_t seed, std::optional<Days> diverge_after)
    : cfg_(cfg), seed_(hash_text(cfg.yf_root, seed)), diverge_after_(diverge_after) {
  // An unmatched root leaves the price, volatility and volume members at their declared defaults
  // and uses the default history start.
  std::string_view start = DEFAULT_HISTORY_START;
  for (const auto& p : PROFILES) {
    if (p.root == cfg.yf_root) {
      p_.base_price = p.price;
      p_.daily_vol = p.vol;
      base_volume_ = p.volume;
      if (!p.start.empty()) start = p.start;
    }
  }
  // The parsed date is dereferenced without a test, so each start string in the table has to be a
  // valid ISO date.
  history_start_ = *core::parse_iso_date(start);
  // Seasonal swing strong enough to show in most years, weaker than a year of noise.
  double k = 5.0 + 4.0 * unit(mix64(seed_ ^ 11));
  // k lies in [5, 9), so a daily volatility of 0.021 gives a yearly log swing between 0.105 and
  // 0.189. The half-year wave gets 40 percent of that. Each parameter has its own salt (11 to 15),
  // so that one draw can change without moving the others.
  p_.season_a1 = k * p_.daily_vol;
  p_.season_p1 = PI2 * unit(mix64(seed_ ^ 12));
  p_.season_a2 = 0.4 * p_.season_a1;
  p_.season_p2 = PI2 * unit(mix64(seed_ ^ 13));
  for (const auto& b : BASIS) {
    if (b.category == cfg.category) {
      p_.basis_mean = b.mean;
      p_.basis_amp = b.amp;
    }
  }
  // The carry cycle lasts 400 to 1000 days, independent of the calendar year, so contango and
  // backwardation do not return in the same season each time.
  p_.basis_period = 400.0 + 600.0 * unit(mix64(seed_ ^ 14));
  p_.basis_phase = PI2 * unit(mix64(seed_ ^ 15));

  auto rule = market::expiry_rule_for(cfg.key);
  // Covers the same years as the random path. If the expiry rule yields no date, the 15th of the
  // contract month stands in, so each listed month still gets an entry.
  for (int y = 1998; y <= 2047; ++y) {
    for (int m : cfg.contract_months) {
      auto e = market::compute_expiry(rule, y, m);
      Days expiry = e ? *e : Days{date::year{y} / m / 15};
      contracts_.push_back({y, m, expiry, expiry - days{LISTING_DAYS}});
    }
  }
  // nearest_contract runs a binary search over this order, and positions in the vector serve as
  // contract indices throughout, including in SymbolInfo. The vector must therefore not be
  // reordered or inserted into once indices have been handed out.
  std::stable_sort(contracts_.begin(), contracts_.end(),
                   [](const SimContract& a, const SimContract& b) { return a.expiry < b.expiry; });
}

ExchangeInfo MarketSim::exchange() const {
  ExchangeInfo info;
  info.exchange_name = std::string(cfg_.yf_exchange);
  std::string_view s = cfg_.yf_exchange;
  info.full_exchange_name = s == "NYM"   ? "NY Mercantile"
                            : s == "CMX" ? "COMEX"
                            : s == "CBT" ? "Chicago Board of Trade"
                            : s == "NYB" ? "ICE Futures"
                                         : "Chicago Mercantile Exchange";
  info.timezone_name = zone_of_suffix(s);
  info.currency = cfg_.currency == "USc" ? "USX" : std::string(cfg_.currency);
  info.instrument_type = "FUTURE";
  return info;
}

// Builds the log deviation for each calendar day once; call_once makes concurrent first callers
// wait for the finished vector. Weekend days repeat the last value so that a date maps to a slot
// by plain subtraction. Weekday holidays still take a step, which shows up as a larger move on the
// next session.
const std::vector<double>& MarketSim::path() const {
  std::call_once(path_once_, [this] {
    long long n = day_number(PATH_END) - day_number(PATH_START) + 1;
    path_.resize(static_cast<std::size_t>(n));
    // The starting level is drawn from [-0.15, 0.15).
    double x = 0.3 * (unit(mix64(seed_ ^ 21)) - 0.5);
    for (long long i = 0; i < n; ++i) {
      Days d = PATH_START + days{i};
      if (is_weekday(d)) {
        // The second world draws its own steps after its divergence day.
        const std::uint64_t s = diverge_after_ && d > *diverge_after_ ? mix64(seed_ ^ 0xd1e7ULL) : seed_;
        // Each step is hashed from its day index, not from the previous draw. Two worlds with the
        // same seed thus match exactly up to the divergence day, and the second continues from
        // that shared level without a jump.
        x += -MEAN_REVERSION * x + p_.daily_vol * gauss(mix64(s ^ static_cast<std::uint64_t>(i) * 0x9e37ULL));
      }
      path_[static_cast<std::size_t>(i)] = x;
    }
  });
  return path_;
}

// Dates outside the path take its first or last value instead of reading out of bounds.
double MarketSim::spot_deviation(Days d) const {
  const auto& p = path();
  long long i = std::clamp<long long>(day_number(d) - day_number(PATH_START), 0,
                                      static_cast<long long>(p.size()) - 1);
  return p[static_cast<std::size_t>(i)];
}

// The seasonal phase restarts on January 1, so a given day of the year gets nearly the same
// seasonal push each year.
double MarketSim::spot_log(Days d) const {
  date::year_month_day ymd{d};
  auto jan1 = date::sys_days{ymd.year() / 1 / 1};
  double phase = PI2 * static_cast<double>((d - jan1).count()) / 365.25;
  return spot_deviation(d) + p_.season_a1 * std::sin(phase + p_.season_p1) +
         p_.season_a2 * std::sin(2.0 * phase + p_.season_p2);
}

// Cost-of-carry pricing. The annual basis depends only on the date, so all contracts share one
// curve that day, and tau scales it by years to expiry. With a basis of 0.10 and 73 days left, tau
// is 0.2 and the price is exp(0.02), about 2 percent, above spot. At expiry tau is 0 and the
// contract meets spot.
double MarketSim::fut_price_raw(int ci, Days d) const {
  double t = static_cast<double>(day_number(d) - day_number(PATH_START));
  double basis = p_.basis_mean + p_.basis_amp * std::sin(PI2 * t / p_.basis_period + p_.basis_phase);
  double tau = static_cast<double>((contracts_[static_cast<std::size_t>(ci)].expiry - d).count()) /
               365.0;
  return p_.base_price * std::exp(spot_log(d) + basis * std::max(0.0, tau));
}

double MarketSim::finish_price(double raw) const {
  // Tick-rounded, then carried through a 32-bit float as Yahoo's answers are.
  double r = round_to(raw, std::max(cfg_.tick_decimals, 0));
  // A price that rounds to nothing becomes the smallest representable step, so no zero price gets
  // out: with 2 decimals, 0.004 rounds to 0.00 and is returned as about 0.01.
  if (r <= 0) r = std::pow(10.0, -std::max(cfg_.tick_decimals, 0));
  return static_cast<double>(static_cast<float>(r));
}

double MarketSim::contract_close(int ci, Days d) const {
  return finish_price(fut_price_raw(ci, d));
}

double MarketSim::spot_close(Days d) const {
  return finish_price(p_.base_price * std::exp(spot_log(d)));
}

// First contract whose expiry is on or after d, so a contract is still the nearest on its expiry
// day. Returns -1 once the list is exhausted, which callers must check before indexing.
int MarketSim::nearest_contract(Days d) const {
  auto it = std::lower_bound(contracts_.begin(), contracts_.end(), d,
                             [](const SimContract& c, Days v) { return c.expiry < v; });
  if (it == contracts_.end()) return -1;
  return static_cast<int>(it - contracts_.begin());
}

// Moves on to the following contract when 7 or fewer days remain: for an expiry on the 20th, the
// 12th still gives the front and the 13th gives the next. The last contract in the list has no
// successor and keeps the lead.
int MarketSim::lead_contract(Days d) const {
  int n = nearest_contract(d);
  if (n < 0) return n;
  const auto& c = contracts_[static_cast<std::size_t>(n)];
  if ((c.expiry - d).count() <= ROLL_WINDOW_DAYS &&
      n + 1 < static_cast<int>(contracts_.size())) {
    return n + 1;
  }
  return n;
}

// How many contracts, counted from the nearest, trade on a normal day. Markets with more delivery
// months get more active ones.
int MarketSim::traded_depth() const {
  std::size_t per_year = cfg_.contract_months.size();
  if (per_year >= 12) return 6;
  if (per_year >= 5) return 4;
  return 3;
}

// Gives each contract a share of the front-month volume, then applies lognormal noise that is
// fixed per date and contract. The result is at least 1 unless the contract has expired or none is
// left, where it is 0.
long long MarketSim::contract_volume(int ci, Days d) const {
  int n = nearest_contract(d);
  int lead = lead_contract(d);
  if (n < 0 || ci < n) return 0;
  double share;
  if (ci == n && lead != n) {
    double left = static_cast<double>((contracts_[static_cast<std::size_t>(n)].expiry - d).count());
    // The front fades as expiry nears: 0.04 + 0.5 * 7 / 7 = 0.54 of the lead's share when the
    // window opens, and 0.04 on the last day.
    share = 0.04 + 0.5 * left / ROLL_WINDOW_DAYS;
  } else {
    // The leader has share 1, the next 0.33, the one after about 0.11. The branch above has taken
    // the fading front, so the exponent is never negative here.
    share = std::pow(0.33, ci - lead);
  }
  std::uint64_t h = mix64(seed_ ^ mix64(static_cast<std::uint64_t>(day_number(d)) * 131 +
                                        static_cast<std::uint64_t>(ci)));
  double v = base_volume_ * share * std::exp(0.3 * gauss(h));
  if (is_half_day(d)) v *= 0.45;
  return std::max(1LL, static_cast<long long>(v));
}

// Daily rows are stamped at local midnight of the exchange zone, but half days at 09:30. Code that
// turns a stamp back into a date must use the same zone.
double MarketSim::stamp_for(Days d) const {
  std::string zone = zone_of_suffix(cfg_.yf_exchange);
  if (is_half_day(d)) return core::zoned_to_epoch(d, 9, 30, zone);
  return core::zoned_to_epoch(d, 0, 0, zone);
}

std::optional<SimBar> MarketSim::contract_bar(int ci, Days d, double now, Days today,
                                              bool forming) const {
  const auto& c = contracts_[static_cast<std::size_t>(ci)];
  // Both the listing day and the expiry day get a bar. Anything outside that life, or after today,
  // has none.
  if (d < c.listed || d > c.expiry || d > today) return std::nullopt;
  SimBar bar;
  bar.date = d;
  bar.stamp = stamp_for(d);
  int n = nearest_contract(d);
  int rank = ci - n;
  double close = contract_close(ci, d);
  std::uint64_t h = mix64(seed_ ^ mix64(static_cast<std::uint64_t>(day_number(d)) * 977 +
                                        static_cast<std::uint64_t>(ci) * 7 + 3));
  // Early rows repeat the listing-day close with zero volume, so prices do not move until the
  // placeholder period ends. This test comes first and overrides the traded and forming logic.
  if (d < c.listed + days{PLACEHOLDER_DAYS}) {
    double flat = contract_close(ci, c.listed);
    bar.open = bar.high = bar.low = bar.close = flat;
    bar.volume = 0;
    return bar;
  }
  bool traded = rank >= 0 && rank < traded_depth();
  // A contract beyond the traded depth still prints on about one day in 20, with a volume of 1 to
  // 9. On its other days it gets a flat row at the model close with zero volume.
  bool stray_trade = !traded && (h % 20 == 0);
  if (!traded && !stray_trade) {
    bar.open = bar.high = bar.low = bar.close = close;
    bar.volume = 0;
    return bar;
  }
  Days prev_day = market::business_day_before(d);
  double prev = prev_day >= c.listed ? contract_close(ci, prev_day) : close;
  double vol = p_.daily_vol;
  long long volume = traded ? contract_volume(ci, d) : static_cast<long long>(1 + (h >> 8) % 9);
  if (forming) {
    NyTime t = ny_time(now);
    // Fraction of the day's move shown so far: 0.1 at midnight, 0.5 at minute 525, just under 0.9
    // at 17:29. With a previous close of 80 and a final close of 82, minute 525 shows 81. Volume
    // is scaled by the same fraction, and the full values appear once the session stops forming.
    double f = std::clamp(0.1 + 0.8 * t.minutes / 1050.0, 0.05, 0.9);
    close = finish_price(prev + f * (close - prev));
    volume = std::max(1LL, static_cast<long long>(static_cast<double>(volume) * f));
    bar.stamp = now;
    bar.forming = true;
  }
  // The open depends only on the previous close and the day's hash, so it stays put while a
  // forming bar's close moves. The xor values 1, 2 and 3 give open, high and low separate draws.
  double open = finish_price(prev * (1.0 + 0.3 * vol * gauss(h ^ 1)));
  double hi = std::max(open, close) * (1.0 + 0.5 * vol * std::abs(gauss(h ^ 2)));
  double lo = std::min(open, close) * (1.0 - 0.5 * vol * std::abs(gauss(h ^ 3)));
  bar.open = open;
  bar.close = close;
  // Rounding is applied after the excursion, so open and close are included again to guarantee low
  // <= open, close <= high.
  bar.high = std::max({finish_price(hi), open, close});
  bar.low = std::min({finish_price(lo), open, close});
  // A traded bar should not look like a flat placeholder, so a zero range is widened upwards by
  // one daily volatility.
  if (bar.high == bar.low) bar.high = finish_price(bar.high * (1.0 + vol));
  bar.volume = volume;
  return bar;
}

// Same construction as a traded contract bar, but on the spot price, without carry or expiry, and
// with volume 0.
std::optional<SimBar> MarketSim::index_bar(Days d, double now, bool forming) const {
  SimBar bar;
  bar.date = d;
  bar.stamp = stamp_for(d);
  double close = spot_close(d);
  double prev = spot_close(market::business_day_before(d));
  std::uint64_t h = mix64(seed_ ^ mix64(static_cast<std::uint64_t>(day_number(d)) * 313 + 5));
  if (forming) {
    NyTime t = ny_time(now);
    double f = std::clamp(0.1 + 0.8 * t.minutes / 1050.0, 0.05, 0.9);
    close = finish_price(prev + f * (close - prev));
    bar.stamp = now;
    bar.forming = true;
  }
  double vol = p_.daily_vol;
  double open = finish_price(prev * (1.0 + 0.3 * vol * gauss(h ^ 1)));
  bar.open = open;
  bar.close = close;
  bar.high = std::max({finish_price(std::max(open, close) * (1.0 + 0.5 * vol * std::abs(gauss(h ^ 2)))), open, close});
  bar.low = std::min({finish_price(std::min(open, close) * (1.0 - 0.5 * vol * std::abs(gauss(h ^ 3)))), open, close});
  bar.volume = 0;
  return bar;
}

// Returns rows in ascending date order, at most one per day, after cutting the range to today and
// to the history of the symbol. For a contract, contract_index must be valid, because it is used
// without a bounds check.
std::vector<SimBar> MarketSim::bars(const SymbolInfo& sym, Days from, Days to, double now) const {
  std::vector<SimBar> out;
  Days today = ny_time(now).date;
  Days last = std::min(to, today);
  Days first = std::max(from, sym.kind == SymbolKind::Contract ? PATH_START : history_start_);
  if (sym.kind == SymbolKind::Contract) {
    const auto& c = contracts_[static_cast<std::size_t>(sym.contract_index)];
    first = std::max(first, c.listed);
    last = std::min(last, c.expiry);
  }
  if (last < first) return out;
  // Five of seven days are weekdays; the extra 2 covers ranges that do not start on a week
  // boundary.
  out.reserve(static_cast<std::size_t>((last - first).count() * 5 / 7 + 2));
  for (Days d = first; d <= last; d += days{1}) {
    if (!is_weekday(d)) continue;
    if (market::is_holiday(d)) {
      // Yahoo lists some exchange holidays as rows with null in every array.
      if (d != today && mix64(seed_ ^ static_cast<std::uint64_t>(day_number(d))) % 3 == 0) {
        SimBar b;
        b.date = d;
        b.stamp = stamp_for(d);
        b.null_bar = true;
        out.push_back(b);
      }
      continue;
    }
    bool forming = d == today && session_forming(d, now);
    std::optional<SimBar> bar;
    switch (sym.kind) {
      case SymbolKind::Contract:
        bar = contract_bar(sym.contract_index, d, now, today, forming);
        break;
      case SymbolKind::CashIndex:
        bar = index_bar(d, now, forming);
        break;
      // Inside the roll window the two choices differ: today's forming row can come from the next
      // contract while yesterday's came from the expiring one. After 17:30 today's row switches
      // back to the nearest contract, so its price can jump.
      case SymbolKind::Continuous: {
        // Settled bars follow the nearest contract; the forming bar the volume leader.
        int ci = forming ? lead_contract(d) : nearest_contract(d);
        if (ci >= 0) bar = contract_bar(ci, d, now, today, forming);
        if (bar && !forming && d < Days{date::year{2008} / 1 / 1}) {
          // Old continuous rows sometimes lack a volume.
          auto h = mix64(seed_ ^ static_cast<std::uint64_t>(day_number(d)) ^ 0xabcdef);
          // Drops the volume of about one row in 97 and leaves the prices in place; readers have
          // to treat volume as optional.
          if (h % 97 == 0) bar->volume.reset();
        }
        break;
      }
    }
    if (bar) out.push_back(*bar);
  }
  return out;
}

// Walks back from the newest row and skips null holiday rows. The 21-day window holds 15 weekdays,
// enough to find two real bars across a holiday stretch. For an expired contract the window ends
// at its expiry. The last bar may still be forming, and either field stays empty if no row fills
// it.
MarketSim::LastBars MarketSim::last_bars(const SymbolInfo& sym, double now) const {
  Days today = ny_time(now).date;
  Days to = today;
  if (sym.kind == SymbolKind::Contract) {
    to = std::min(to, contracts_[static_cast<std::size_t>(sym.contract_index)].expiry);
  }
  auto rows = bars(sym, to - days{21}, to, now);
  LastBars out;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (it->null_bar) continue;
    if (!out.last) {
      out.last = *it;
    } else {
      out.previous = *it;
      break;
    }
  }
  return out;
}

// ---- World ----------------------------------------------------------------------------------

World::World(std::uint64_t seed, std::optional<Days> diverge_after) : seed_(seed) {
  for (const auto& cfg : market::COMMODITIES) {
    // Held by pointer so that a market's address never changes: resolve hands out raw pointers,
    // which remain valid only as long as this World exists.
    markets_.push_back(std::make_unique<MarketSim>(cfg, seed, diverge_after));
  }
}

const MarketSim* World::market_by_cftc_code(std::string_view code) const {
  for (const auto& m : markets_) {
    if (m->config().cftc_code == code) return m.get();
  }
  return nullptr;
}

// Tries three forms in order: a continuous symbol ending in =F, a cash index, then a dated
// contract. An unknown =F root fails at once and does not fall through to the other forms.
std::optional<SymbolInfo> World::resolve(std::string_view symbol, Days today) const {
  SymbolInfo info;
  info.symbol = std::string(symbol);
  if (symbol.size() > 2 && symbol.ends_with("=F")) {
    std::string_view root = symbol.substr(0, symbol.size() - 2);
    for (const auto& m : markets_) {
      if (m->config().yf_root == root) {
        info.kind = SymbolKind::Continuous;
        info.market = m.get();
        return info;
      }
    }
    return std::nullopt;
  }
  for (const auto& m : markets_) {
    if (!m->config().risk_symbol.empty() && m->config().risk_symbol == symbol) {
      info.kind = SymbolKind::CashIndex;
      info.market = m.get();
      return info;
    }
  }
  auto dot = symbol.rfind('.');
  // The dated form is root, month letter, two year digits, dot, exchange, so CLZ26.NYM splits into
  // CL, Z, 26 and NYM. At least four characters before the dot leave one for the root and keep the
  // indexing below in range.
  if (dot == std::string_view::npos || dot < 4) return std::nullopt;
  std::string_view suffix = symbol.substr(dot + 1);
  std::string_view body = symbol.substr(0, dot);
  std::string_view root = body.substr(0, body.size() - 3);
  char letter = body[body.size() - 3];
  std::string_view yy = body.substr(body.size() - 2);
  if (!std::isdigit(static_cast<unsigned char>(yy[0])) ||
      !std::isdigit(static_cast<unsigned char>(yy[1]))) {
    return std::nullopt;
  }
  int month = 0;
  for (int mm = 1; mm <= 12; ++mm) {
    if (market::month_code(mm) == letter) month = mm;
  }
  if (month == 0) return std::nullopt;
  int this_year = static_cast<int>(date::year_month_day{today}.year());
  int year = 2000 + (yy[0] - '0') * 10 + (yy[1] - '0');
  // Two-digit years more than 30 years ahead fall in the previous century. When today is in 2026,
  // 56 means 2056 while 98 becomes 1998.
  if (year > this_year + 30) year -= 100;
  for (const auto& m : markets_) {
    const auto& cfg = m->config();
    if (cfg.yf_root != root || cfg.yf_exchange != suffix) continue;
    const auto& cs = m->contracts();
    for (std::size_t i = 0; i < cs.size(); ++i) {
      if (cs[i].year != year || cs[i].month != month) continue;
      const auto& c = cs[i];
      if (c.listed > today) return std::nullopt;  // not listed yet
      // Hashing the symbol rather than the date makes availability consistent: a contract purged
      // early stays purged on later days.
      std::uint64_t h = hash_text(symbol, seed_);
      if (c.expiry + days{730} < today) return std::nullopt;               // purged long ago
      if (c.expiry + days{30} < today && h % 5 == 0) return std::nullopt;  // purged early
      int rank = static_cast<int>(i) - m->nearest_contract(today);
      // Applies only while the contract is two or more places behind the nearest, so a hidden
      // symbol starts to resolve as it moves up the curve.
      if (rank >= 2 && h % 23 == 0) return std::nullopt;  // listed but not priced by Yahoo
      info.kind = SymbolKind::Contract;
      info.market = m.get();
      info.contract_index = static_cast<int>(i);
      return info;
    }
  }
  return std::nullopt;
}

// ---- Commitments of Traders -----------------------------------------------------------------

namespace {
// These are release Mondays, not report dates; released_report_dates matches them against the
// report Tuesday plus six days.
const std::array<Days, 6> DELAYED_RELEASES_2026{
    Days{date::year{2026} / 1 / 5},  Days{date::year{2026} / 6 / 22},
    Days{date::year{2026} / 7 / 6},  Days{date::year{2026} / 11 / 16},
    Days{date::year{2026} / 11 / 30}, Days{date::year{2026} / 12 / 28},
};
}  // namespace

// Lists the report Tuesdays whose release moment, 15:45 New York time, has passed. The usual
// release is the Friday three days later; a Friday holiday moves it to Monday.
std::vector<Days> released_report_dates(Days first, double now) {
  std::vector<Days> out;
  Days today = ny_time(now).date;
  // First Tuesday on or after `first`.
  Days d = first;
  while (core::weekday_index(d) != 1) d += days{1};
  for (; d <= today; d += days{7}) {
    Days release = d + days{3};
    // The year is taken from the release, not the report: the report of 2025-12-30 would come out
    // on Friday 2026-01-02, so the 2026 list applies and moves it to Monday 2026-01-05.
    if (date::year_month_day{release}.year() == date::year{2026}) {
      // The CFTC's published 2026 calendar: delayed releases come out on the next Monday.
      if (std::find(DELAYED_RELEASES_2026.begin(), DELAYED_RELEASES_2026.end(), d + days{6}) !=
          DELAYED_RELEASES_2026.end()) {
        release = d + days{6};
      }
    } else if (market::is_holiday(release)) {
      release = d + days{6};
    }
    if (core::zoned_to_epoch(release, 15, 45, "America/New_York") <= now) out.push_back(d);
  }
  return out;
}

// The noise is seeded by the market code and date alone, so worlds with different seeds share it
// and differ through the price deviation of their paths.
CotWeek cot_week(const MarketSim& m, Days report_date) {
  CotWeek w;
  w.report_date = report_date;
  std::uint64_t h = hash_text(m.config().cftc_code,
                              static_cast<std::uint64_t>(day_number(report_date)) * 7919);
  // Each k is a separate draw; reusing a number would make two series move together.
  auto g = [&](int k) { return gauss(mix64(h ^ static_cast<std::uint64_t>(k))); };
  double t = static_cast<double>(day_number(report_date));
  double oi = m.base_volume() * 3.0 *
              (1.0 + 0.15 * std::sin(PI2 * t / 365.25 + static_cast<double>(h % 7))) *
              std::exp(0.04 * g(1));
  // Hedgers sell into strength and buy weakness: their net follows the price deviation.
  double z = std::tanh(m.spot_deviation(report_date) / 0.12);
  // Turns a share of open interest into whole contracts, with negative shares cut to 0 and
  // fractions dropped.
  auto part = [&](double share) { return static_cast<long long>(std::max(0.0, share) * oi); };
  w.open_interest = static_cast<long long>(oi);
  // z runs from -1 to 1, and a deviation of 0.12 gives about 0.76. Before noise, the producer net
  // is -0.06 - 0.26 * z, about -0.26 of open interest there, while the managed money net is 0.04 +
  // 0.18 * z, about +0.18.
  w.prod_long = part(0.34 - 0.12 * z + 0.02 * g(2));
  w.prod_short = part(0.40 + 0.14 * z + 0.02 * g(3));
  w.swap_long = part(0.08 + 0.01 * g(4));
  w.swap_short = part(0.10 + 0.01 * g(5));
  w.swap_spread = part(0.03);
  w.mm_long = part(0.16 + 0.10 * z + 0.02 * g(6));
  w.mm_short = part(0.12 - 0.08 * z + 0.02 * g(7));
  w.mm_spread = part(0.05);
  w.other_long = part(0.07);
  w.other_short = part(0.05);
  w.other_spread = part(0.02);
  w.nonrept_long = part(0.06);
  w.nonrept_short = part(0.07);
  // The broad groups are summed from the already truncated parts, so they equal their components
  // exactly.
  w.comm_long = w.prod_long + w.swap_long;
  w.comm_short = w.prod_short + w.swap_short;
  w.noncomm_long = w.mm_long + w.other_long;
  w.noncomm_short = w.mm_short + w.other_short;
  w.noncomm_spread = w.mm_spread + w.other_spread;
  // A second breakdown of the same open interest, with its own draws from 8 upwards so that it
  // does not disturb the first one.
  w.dealer_long = part(0.14 - 0.05 * z + 0.02 * g(8));
  w.dealer_short = part(0.24 + 0.06 * z + 0.02 * g(9));
  w.asset_long = part(0.36 + 0.02 * g(10));
  w.asset_short = part(0.11 + 0.02 * g(11));
  w.lev_long = part(0.13 + 0.09 * z + 0.02 * g(12));
  w.lev_short = part(0.16 - 0.09 * z + 0.02 * g(13));
  w.dealer_spread = part(0.02 + 0.005 * g(14));
  w.asset_spread = part(0.03 + 0.005 * g(15));
  w.lev_spread = part(0.04 + 0.01 * g(16));
  w.tff_other_long = part(0.06 + 0.01 * g(17));
  w.tff_other_short = part(0.05 + 0.01 * g(18));
  w.tff_other_spread = part(0.01);
  w.traders_total = 80 + static_cast<int>(h % 300);
  return w;
}

// ---- Policy rates ---------------------------------------------------------------------------

namespace {
// step, start and floor are integers in thousandths of a percent, so repeated steps add no
// rounding error; mid and amp are in percent. A start of 125 means 0.125 percent.
struct RateProfile {
  std::string_view area;
  std::string_view label;
  int step;   // thousandths of a percent
  int start;  // level on 2010-01-01
  int floor;
  double mid, amp;
};
constexpr RateProfile RATES[] = {
    {"US", "United States", 250, 125, 125, 2.5, 2.6},
    {"GB", "United Kingdom", 250, 500, 250, 2.5, 2.6},
    {"XM", "Euro area", 250, 0, -500, 1.2, 2.2},
    {"JP", "Japan", 100, 0, -100, 0.1, 0.4},
    {"CH", "Switzerland", 250, 250, -750, 0.3, 1.5},
    {"AU", "Australia", 250, 3750, 100, 2.8, 2.4},
    {"CA", "Canada", 250, 250, 250, 2.3, 2.2},
    {"NZ", "New Zealand", 250, 2500, 250, 3.0, 2.6},
};
}  // namespace

std::string bis_area_label(std::string_view area) {
  for (const auto& r : RATES) {
    if (r.area == area) return std::string(r.label);
  }
  return std::string(area);
}

// Returns only actual changes, in date order, starting with the level on 2010-01-01 even if until
// is earlier. An unknown area gives an empty list. A later until extends the same schedule without
// altering its earlier entries.
std::vector<std::pair<Days, double>> rate_schedule(std::string_view area, Days until,
                                                   std::uint64_t seed) {
  std::vector<std::pair<Days, double>> out;
  const RateProfile* prof = nullptr;
  for (const auto& r : RATES) {
    if (r.area == area) prof = &r;
  }
  if (!prof) return out;
  // Decision meetings every six to seventeen weeks; a meeting moves the rate one step towards a
  // slowly cycling target, or holds.
  const Days origin = Days{date::year{2010} / 1 / 1};
  std::uint64_t h = hash_text(area, seed ^ 0xb15ULL);
  Days meeting = origin;
  int level = prof->start;
  out.emplace_back(origin, level / 1000.0);
  double phase = PI2 * unit(mix64(h ^ 1));
  for (int k = 1;; ++k) {
    std::uint64_t hk = mix64(h ^ static_cast<std::uint64_t>(k) * 0x9e37ULL);
    meeting += days{42 + static_cast<int>(hk % 78)};
    if (meeting > until) break;
    double t = static_cast<double>((meeting - origin).count());
    double target = prof->mid + prof->amp * std::sin(PI2 * t / (7.5 * 365.25) + phase);
    double gap = target - level / 1000.0;
    // A move needs a gap above half a step, since a smaller one would overshoot to a worse
    // distance, and then happens 65 percent of the time. At 1.125 with a target of 1.5 and a step
    // of 0.25, the gap of 0.375 exceeds 0.125 and the rate can go to 1.375.
    if (std::abs(gap) > prof->step / 2000.0 && (hk >> 20) % 100 < 65) {
      level = std::max(level + (gap > 0 ? prof->step : -prof->step), prof->floor);
      // A cut held back by the floor leaves the level unchanged and adds no entry. Comparing
      // doubles exactly works because both sides are the same integer division.
      if (level / 1000.0 != out.back().second) out.emplace_back(meeting, level / 1000.0);
    }
  }
  return out;
}

// The last change on or before d is the rate in force, so a decision counts from its own day.
// Dates before 2010 get the starting level. The schedule is rebuilt on each call, which matters
// when looping over many days.
std::optional<double> policy_rate(std::string_view area, Days d, std::uint64_t seed) {
  auto s = rate_schedule(area, d, seed);
  if (s.empty()) return std::nullopt;
  return s.back().second;
}

}  // namespace orvanta::sim
