#include "screener/screener.hpp"

#include <algorithm>
#include <limits>

#include "core/atomic_file.hpp"
#include "core/price.hpp"
#include "market/catalogue.hpp"
#include "screener/seasonal.hpp"

namespace orvanta::screener {
namespace {

const core::json NULL_JSON = nullptr;
using detail::member;

std::optional<double> number_of(const core::json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<int> day_number(std::optional<core::Days> d) {
  if (!d) return std::nullopt;
  return static_cast<int>(d->time_since_epoch().count());
}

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
  const int lo_day = anchor - days;
  WindowStats s;
  bool any = false;
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    if (!it->day_number) continue;
    const int d = *it->day_number;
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

int screener_score(const core::json& row) {
  int score = 0;
  for (auto key : SCORE_SIGNALS) score += detail::signal_dir(member(row, key));
  return score;
}

void write_screener_file(const std::filesystem::path& path, const core::json& rows) {
  core::write_atomic(path, core::dump_json(rows));
}

namespace detail {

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

std::optional<double> cot_net(const core::json& row) {
  const auto& net = member(row, "cot_net");
  if (!net.is_null()) return number_of(net);
  return number_of(member(row, "comm_net"));
}

std::vector<CotPoint> cot_points(const core::json& rows) {
  std::vector<CotPoint> out;
  if (!rows.is_array()) return out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    CotPoint p;
    if (auto d = core::row_date(row)) {
      p.date = core::iso(*d);
      p.day_number = day_number(d);
    }
    p.net = cot_net(row);
    out.push_back(std::move(p));
  }
  return out;
}

std::optional<std::string> cot_hedge_signal(std::span<const CotPoint> points, int days, bool sorted) {
  auto s = window_stats(points, days, sorted);
  if (!s) return std::nullopt;
  if (s->hi == s->lo) return "neutral";
  const double mid = (s->lo + s->hi) / 2;
  return s->last >= mid ? "bullish" : "bearish";
}

std::optional<double> cot_hedge_position(std::span<const CotPoint> points, int days) {
  auto s = window_stats(points, days, false);
  if (!s || s->hi == s->lo) return std::nullopt;
  return core::round_half_even((s->last - s->lo) / (s->hi - s->lo), 4);
}

std::optional<std::string> screener_cot_hedge_signal(const core::json& rows, int days) {
  return cot_hedge_signal(cot_points(rows), days);
}

std::optional<double> screener_cot_hedge_position(const core::json& rows, int days) {
  return cot_hedge_position(cot_points(rows), days);
}

std::optional<std::string> screener_structure_signal(const core::json& contracts,
                                                     const core::json& spread_rows,
                                                     const std::optional<std::string>& price_date) {
  if (spread_rows.is_array()) {
    for (auto it = spread_rows.rbegin(); it != spread_rows.rend(); ++it) {
      auto spread = number_of(member(*it, "spread"));
      if (!spread) continue;
      auto spread_day = day_number(core::row_date(*it));
      auto price_day = price_date ? day_number(core::coerce_iso_date(*price_date)) : std::nullopt;
      if (spread_day && price_day && *price_day - *spread_day <= SPREAD_SIGNAL_MAX_LAG_DAYS) {
        return *spread > 0 ? "premium" : "discount";
      }
      break;  // the latest spread is stale or undated: the board decides
    }
  }
  if (!contracts.is_array()) return std::nullopt;
  std::vector<double> lasts;
  for (const auto& row : contracts) {
    if (auto last = number_of(member(row, "last"))) lasts.push_back(*last);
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
  const core::json& contracts = member(fields, "contracts");
  const core::json& cot = member(fields, "cot_series");
  const core::json& spread = member(fields, "calendar_spread_series");
  const core::Rows& history = payload.history_rows();

  const bool has_board = contracts.is_array() && !contracts.empty();
  const core::json& front = has_board ? contracts.front() : NULL_JSON;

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
  const auto hedge_prev =
      points.empty() ? std::nullopt : detail::cot_hedge_signal(all.first(points.size() - 1));
  std::optional<double> hedge_pos;
  if (hedge && *hedge != "neutral") hedge_pos = detail::cot_hedge_position(all);
  core::json cot_label = nullptr;
  if (cot.is_array() && !cot.empty()) cot_label = member(cot.back(), "cot_label");

  std::optional<std::string> price_date;
  if (!history.empty()) price_date = history.iso_day(history.size() - 1);
  const auto structure = detail::screener_structure_signal(contracts, spread, price_date);

  core::json row = core::json::object();
  row["key"] = key;
  row["display_name"] = member(fields, "display_name");
  row["category"] = category;
  row["slug"] = market::category_slug(category);
  row["last"] = member(front, "last");
  row["change_pct"] = member(front, "change_pct");
  row["seasonal"] = optional_text(seasonal);
  row["cot_hedge"] = optional_text(hedge);
  row["cot_hedge_prev"] = optional_text(hedge_prev);
  row["cot_label"] = cot_label;
  row["cot_hedge_pos"] = hedge_pos ? core::json(*hedge_pos) : core::json(nullptr);
  row["structure"] = optional_text(structure);
  row["seasonal_event"] = event ? to_json(*event) : core::json(nullptr);
  row["score"] = screener_score(row);
  return row;
}

}  // namespace

core::json build_screener_summary(const core::PayloadsByCategory& by_cat, std::optional<core::Days> today,
                                  const SeasonalModels* models) {
  core::json rows = core::json::array();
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
