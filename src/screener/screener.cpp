/*
 * Builds the screener summary, a JSON array with one row per market in the payload map. Each row
 * joins a seasonal signal and event, a hedge signal from the net positions, a structure signal
 * from spreads or contract prices, and fields copied from the payload. Position rows are first
 * turned into dated points, which a shared window scan reduces to low, high and last. The signals
 * go into the row as words, and the score is then read back from those words, so it has to come
 * last.
 */
#include "screener/screener.hpp"

#include <algorithm>
#include <limits>

#include "core/atomic_file.hpp"
#include "core/price.hpp"
#include "market/catalogue.hpp"
#include "screener/seasonal.hpp"

namespace orvanta::screener {
namespace {

// One object with static lifetime, so that `member` can return a reference even when there is
// nothing to refer to.
const core::json NULL_JSON = nullptr;
using detail::member;

// Plain day counts let windows and lags be simple integer subtraction.
std::optional<int> day_number(std::optional<core::Days> d) {
  if (!d) return std::nullopt;
  return static_cast<int>(d->time_since_epoch().count());
}

// The infinities make the first net replace both bounds; the values mean nothing until one net has
// been seen.
struct WindowStats {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  double last = 0;
};

// Nets of the points dated within `days` before the last point's date (inclusive), lowest,
// highest and the last in point order; nullopt when the anchor does not parse or the window
// is empty.
std::optional<WindowStats> window_stats(std::span<const detail::CotPoint> points, int days, bool sorted) {
  if (points.empty() || !points.back().day_number) return std::nullopt;
  const int anchor = *points.back().day_number;
  // Both ends count: with the anchor on day 100 and `days` 10, days 90 to 100 are in the window.
  const int lo_day = anchor - days;
  WindowStats s;
  bool any = false;
  // Walking backwards makes the first usable net the latest in point order. That may be an earlier
  // point than the anchor, when the anchor has a date but no net.
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    if (!it->day_number) continue;
    const int d = *it->day_number;
    // Only date order guarantees that everything further back is older too; without it the walk
    // must go on and skip points one by one.
    if (d < lo_day && sorted) break;
    if (d < lo_day || d > anchor || !it->net) continue;
    if (!any) s.last = *it->net;
    any = true;
    s.lo = std::min(s.lo, *it->net);
    s.hi = std::max(s.hi, *it->net);
  }
  if (!any) return std::nullopt;
  return s;
}

}  // namespace

// Sums +1, -1 or 0 per signal key; a missing, null or unknown value adds 0.
int screener_score(const core::json& row) {
  int score = 0;
  for (auto key : SCORE_SIGNALS) score += detail::signal_dir(member(row, key));
  return score;
}

void write_screener_file(const std::filesystem::path& path, const core::json& rows) {
  core::write_atomic(path, core::dump_json(rows));
}

namespace detail {

// The reference points into `obj` or to the shared null, so `obj` must outlive its use.
const core::json& member(const core::json& obj, std::string_view key) {
  if (!obj.is_object()) return NULL_JSON;
  auto it = obj.find(key);
  return it == obj.end() ? NULL_JSON : *it;
}

int signal_dir(const core::json& value) {
  return value.is_string() ? signal_word_dir(value.get_ref<const std::string&>()) : 0;
}

int signal_word_dir(std::string_view s) {
  if (s == "bullish" || s == "premium") return 1;
  if (s == "bearish" || s == "discount") return -1;
  return 0;
}

namespace {

// Row `i`'s net position through the keys of `cot_net` and `comm_net`.
std::optional<double> net_of(const core::Rows& rows, std::size_t i, core::Rows::Key net, core::Rows::Key comm) {
  // `comm_net` stands in only when `cot_net` is absent or null. A `cot_net` that is present but
  // yields no number leaves the row without a net.
  if (rows.has(i, net) && !rows.is_null(i, net)) return rows.number(i, net);
  return rows.number(i, comm);
}

}  // namespace

std::optional<double> cot_net(const core::Rows& rows, std::size_t i) {
  return net_of(rows, i, rows.key("cot_net"), rows.key("comm_net"));
}

// Keeps one point per row, even without date or net, so the last point always belongs to the last
// row, whose date anchors the window.
std::vector<CotPoint> cot_points(const core::Rows& rows) {
  std::vector<CotPoint> out;
  out.reserve(rows.size());
  const core::Rows::Key net = rows.key("cot_net"), comm = rows.key("comm_net");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    CotPoint p;
    if (auto d = rows.date(i)) {
      p.date = core::iso(*d);
      p.day_number = day_number(d);
    }
    p.net = net_of(rows, i, net, comm);
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::string> cot_hedge_signal(std::span<const CotPoint> points, int days, bool sorted) {
  auto s = window_stats(points, days, sorted);
  if (!s) return std::nullopt;
  // A flat window, such as one holding a single net, has no upper or lower half.
  if (s->hi == s->lo) return "neutral";
  const double mid = (s->lo + s->hi) / 2;
  // With nets from 100 to 300 the middle is 200; a last net of exactly 200 is bullish.
  return s->last >= mid ? "bullish" : "bearish";
}

std::optional<double> cot_hedge_position(std::span<const CotPoint> points, int days) {
  auto s = window_stats(points, days, false);
  // Equal bounds would divide by zero below.
  if (!s || s->hi == s->lo) return std::nullopt;
  // A last net of 250 between 100 and 300 gives 150 / 200 = 0.75.
  return core::round_half_even((s->last - s->lo) / (s->hi - s->lo), 4);
}

std::optional<std::string> screener_cot_hedge_signal(const core::Rows& rows, int days) {
  return cot_hedge_signal(cot_points(rows), days);
}

std::optional<double> screener_cot_hedge_position(const core::Rows& rows, int days) {
  return cot_hedge_position(cot_points(rows), days);
}

std::optional<std::string> screener_structure_signal(const core::Rows& contracts, const core::Rows& spread_rows,
                                                     const std::optional<std::string>& price_date) {
  const core::Rows::Key spread_key = spread_rows.key("spread");
  // Looks for the latest row with a numeric spread; the test before the decrement keeps the
  // unsigned index from wrapping, also for no rows.
  for (std::size_t i = spread_rows.size(); i-- > 0;) {
    auto spread = spread_rows.number(i, spread_key);
    if (!spread) continue;
    auto spread_day = day_number(spread_rows.date(i));
    auto price_day = price_date ? day_number(core::coerce_iso_date(*price_date)) : std::nullopt;
    // The lag has no lower bound, so a spread dated after the price day passes as well. Without a
    // price date the board decides.
    if (spread_day && price_day && *price_day - *spread_day <= SPREAD_SIGNAL_MAX_LAG_DAYS) {
      return *spread > 0 ? "premium" : "discount";
    }
    break;  // the latest spread is stale or undated: the board decides
  }
  // Compares the first two contracts that have a `last`, in board order: 80 then 79 is a premium,
  // while equal prices give a discount.
  std::vector<double> lasts;
  const core::Rows::Key last_key = contracts.key("last");
  for (std::size_t i = 0; i < contracts.size(); ++i) {
    if (auto last = contracts.number(i, last_key)) lasts.push_back(*last);
    if (lasts.size() == 2) break;
  }
  if (lasts.size() < 2) return std::nullopt;
  return lasts[0] > lasts[1] ? "premium" : "discount";
}

}  // namespace detail

namespace {

core::json optional_text(const std::optional<std::string>& s) {
  return s ? core::json(*s) : core::json(nullptr);
}

core::json screener_row(const std::string& category, const std::string& key, const core::Payload& payload,
                        core::Days today, const SeasonalModels* models) {
  const core::json& fields = payload.fields;
  const core::Rows& contracts = payload.contracts_rows();
  const core::Rows& cot = payload.cot_rows();
  const core::Rows& spread = payload.calendar_spread_rows();
  const core::Rows& history = payload.history_rows();

  // A member of the board's first row, null when there is none.
  auto front = [&](const char* name) {
    if (contracts.empty()) return core::json(nullptr);
    // An absent member becomes null, so the row keeps the same keys for each market.
    return contracts.value(0, contracts.key(name)).value_or(nullptr);
  };

  // One market's model serves both its signal and its event.
  std::optional<SeasonalModel> own;
  const SeasonalModel* model = nullptr;
  if (models) {
    if (auto it = models->find(key); it != models->end()) model = &it->second;
  }
  if (!model) model = &own.emplace(seasonal_model(payload.seasonal_rows()));
  const auto seasonal = seasonal_signal(*model, today);
  const auto event = seasonal_event(*model, today);

  const auto points = detail::cot_points(cot);
  const std::span<const detail::CotPoint> all(points);
  const auto hedge = detail::cot_hedge_signal(all);
  // Dropping the last point moves the window's anchor to the point before it, giving the signal as
  // it stood one row earlier.
  const auto hedge_prev =
      points.empty() ? std::nullopt : detail::cot_hedge_signal(all.first(points.size() - 1));
  std::optional<double> hedge_pos;
  if (hedge && *hedge != "neutral") hedge_pos = detail::cot_hedge_position(all);
  core::json cot_label = nullptr;
  if (!cot.empty()) cot_label = cot.value(cot.size() - 1, cot.key("cot_label")).value_or(nullptr);

  std::optional<std::string> price_date;
  if (!history.empty()) price_date = history.iso_day(history.size() - 1);
  const auto structure = detail::screener_structure_signal(contracts, spread, price_date);

  core::json row = core::json::object();
  row["key"] = key;
  row["display_name"] = member(fields, "display_name");
  row["category"] = category;
  row["slug"] = market::category_slug(category);
  row["last"] = front("last");
  row["change_pct"] = front("change_pct");
  row["seasonal"] = optional_text(seasonal);
  row["cot_hedge"] = optional_text(hedge);
  row["cot_hedge_prev"] = optional_text(hedge_prev);
  row["cot_label"] = cot_label;
  row["cot_hedge_pos"] = hedge_pos ? core::json(*hedge_pos) : core::json(nullptr);
  row["structure"] = optional_text(structure);
  row["seasonal_event"] = event ? to_json(*event) : core::json(nullptr);
  // Reads the signals from `row` itself, so they must already be set.
  row["score"] = screener_score(row);
  return row;
}

}  // namespace

core::json build_screener_summary(const core::PayloadsByCategory& by_cat, std::optional<core::Days> today,
                                  const SeasonalModels* models) {
  core::json rows = core::json::array();
  // Fixed once before the loop, so all markets are judged on the same day.
  const core::Days day = today.value_or(local_today());
  for (const auto& [category, markets] : by_cat) {
    for (const auto& [key, payload] : markets) rows.push_back(screener_row(category, key, payload, day, models));
  }
  return rows;
}

core::json build_screener_summary(const core::json& by_cat, std::optional<core::Days> today,
                                  const SeasonalModels* models) {
  return build_screener_summary(detail::payloads_of(by_cat), today, models);
}

}  // namespace orvanta::screener
