/*
 * Gathers, cleans and describes a market's continuous price history. Fetching, cleaning and the
 * choice of a long seasonal series are separate steps for the caller to combine, and
 * build_continuous_contract puts the price history and the configured labels into one record for
 * to_json. Exceptions from a fetch turn into an empty series or the caller's fallback. The last
 * part reads which year each market's stored seasonal data reaches, once per process, and from
 * that decides whether a new download is due.
 */
#include "series/continuous.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/dates.hpp"
#include "core/price.hpp"
#include "gateway/gateway.hpp"
#include "gateway/yahoo_client.hpp"

namespace orvanta::series {
namespace {

// An empty configuration text means "not set" and ends up as null in the JSON through opt_json.
std::optional<std::string> opt_text(std::string_view v) {
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

core::json opt_json(const std::optional<std::string>& v) {
  return v ? core::json(*v) : core::json(nullptr);
}

// Zero and negative closes are refused because the spike test divides by these values.
bool usable_close(double v) { return std::isfinite(v) && v > 0; }

}  // namespace

core::json to_json(const ContinuousContract& r) {
  core::json j = core::json::object();
  j["format"] = r.format;
  j["label"] = r.label;
  j["yf_symbol"] = r.yf_symbol;
  j["tv_symbol"] = opt_json(r.tv_symbol);
  j["risk_symbol"] = opt_json(r.risk_symbol);
  j["risk_role"] = opt_json(r.risk_role);
  j["source"] = r.source;
  j["roll_method"] = r.roll_method;
  j["history"] = core::series_to_json(r.history);
  j["total_volume_series"] = total_volume_series_to_json(r.total_volume_series);
  j["seasonal_history"] = core::series_to_json(r.seasonal_history);
  return j;
}

bool is_dollar_index_proxy(const market::MarketConfig& cfg) {
  return cfg.chart_format == DOLLAR_INDEX_PROXY_FORMAT;
}

core::Series drop_spike_revert_outliers(const core::Series& bars, double jump,
                                        double neighbor_tol) {
  // Also keeps a single bar from being added twice, once as the front and once as the back.
  if (bars.size() < 3) return bars;
  core::Series out;
  out.reserve(bars.size());
  out.push_back(bars.front());
  for (std::size_t i = 1; i + 1 < bars.size(); ++i) {
    // Neighbours come from the input, not from `out`, so dropping one bar does not change how the
    // next is judged.
    const double p0 = bars[i - 1].close, p1 = bars[i].close, p2 = bars[i + 1].close;
    bool drop = false;
    if (usable_close(p0) && usable_close(p1) && usable_close(p2)) {
      // The positive product means the middle close lies above both neighbours or below both; a
      // bar within a steady climb or fall gives a negative one.
      drop = std::fabs(p1 - p0) / p0 >= jump && std::fabs(p1 - p2) / p2 >= jump &&
             std::fabs(p2 - p0) / p0 <= neighbor_tol && (p1 - p0) * (p1 - p2) > 0;
    }
    if (!drop) out.push_back(bars[i]);
  }
  // The newest bar has no later neighbour to judge it by, so a spike there stays until another bar
  // follows.
  out.push_back(bars.back());
  return out;
}

// The map sorts the bars by date and keeps the last one given for a repeated date. A bar lacking
// any of its four prices is left out whole, while a missing volume becomes 0.
core::Series clean_continuous_history(const core::Series& bars) {
  std::map<std::string, core::DailyBar> by_date;
  for (const auto& b : bars) {
    if (b.date.empty() || !std::isfinite(b.open) || !std::isfinite(b.high) ||
        !std::isfinite(b.low) || !std::isfinite(b.close))
      continue;
    core::DailyBar c;
    c.date = b.date;
    c.open = core::round_price(b.open);
    c.high = core::round_price(b.high);
    c.low = core::round_price(b.low);
    c.close = core::round_price(b.close);
    c.volume = b.volume.value_or(0);
    c.source = CONTINUOUS_FALLBACK_SOURCE;
    by_date[c.date] = std::move(c);
  }
  core::Series out;
  out.reserve(by_date.size());
  for (auto& [date, bar] : by_date) out.push_back(std::move(bar));
  const std::size_t cap = market::YF_PRICE_HISTORY_MAX_POINTS;
  // The oldest bars go first. The cap comes before the spike filter, so the result can be a little
  // shorter than the cap.
  if (out.size() > cap) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(cap));
  return drop_spike_revert_outliers(out);
}

core::Series fetch_chart_history(gateway::YahooFinanceClient& client, const std::string& symbol,
                                 const std::string& period) {
  try {
    // The client prints its own warning for a failed request and answers an empty list.
    return client.chart_history(symbol, period, /*quiet=*/false, /*raise_errors=*/false);
  } catch (const gateway::RateLimitedError&) {
    return {};  // rate limited or declined: the stored history stands in
  } catch (const std::exception& e) {
    core::gen_warn("chart history " + symbol + ": " + e.what());
    return {};
  }
}

// The symbol is returned even when the history is empty, so the caller can still name the series.
std::pair<std::string, core::Series> fetch_price_chart_history(gateway::YahooFinanceClient& client,
                                                               const market::MarketConfig& cfg,
                                                               const std::string& period) {
  std::string symbol(cfg.yf_continuous);
  if (symbol.empty()) return {symbol, {}};
  return {symbol, fetch_chart_history(client, symbol, period)};
}

core::Series fetch_seasonal_price_history(gateway::YahooFinanceClient& client,
                                          const market::MarketConfig& cfg,
                                          const core::Series& fallback) {
  if (cfg.yf_continuous.empty()) return fallback;
  core::Series answer;
  try {
    answer = client.chart_history(std::string(cfg.yf_continuous), "max", /*quiet=*/true,
                                  /*raise_errors=*/false);
  } catch (const std::exception&) {
    answer.clear();  // a rate limit or decline counts as an empty answer
  }
  return choose_seasonal_history(answer, fallback);
}

// Lengths are compared after the spike filter. Against a fallback of 3000 bars, a filtered answer
// of 2999 loses and one of 3000 wins if it also reaches SEASONAL_MIN_BARS. A short answer is still
// returned when there is no fallback.
core::Series choose_seasonal_history(const core::Series& max_answer, const core::Series& fallback) {
  core::Series filtered = drop_spike_revert_outliers(max_answer);
  if (filtered.size() >= std::max(SEASONAL_MIN_BARS, fallback.size())) return filtered;
  if (!fallback.empty()) return fallback;
  return filtered;
}

// seasonal_history is not filled here; a caller that wants it in the JSON must assign it before
// to_json.
ContinuousContract build_continuous_contract(const market::MarketConfig& cfg,
                                             const std::string& continuous_symbol,
                                             const core::Series& history,
                                             const std::vector<TotalVolumeRow>& total_volume) {
  ContinuousContract r;
  r.format = cfg.chart_format.empty() ? "continuous_front_month" : std::string(cfg.chart_format);
  // A configured label wins; otherwise a root such as "GC" gives "GC1! Continuous Contract".
  if (!cfg.chart_label.empty())
    r.label = cfg.chart_label;
  else if (!cfg.yf_root.empty())
    r.label = std::string(cfg.yf_root) + "1! Continuous Contract";
  else
    r.label = "Continuous Contract";
  r.yf_symbol = continuous_symbol;
  r.tv_symbol = opt_text(cfg.tv_symbol);
  r.risk_symbol = opt_text(cfg.risk_symbol);
  r.risk_role = opt_text(cfg.risk_role);
  r.roll_method = cfg.chart_method.empty() ? "Yahoo Finance Continuous Front-Month Future"
                                           : std::string(cfg.chart_method);
  r.history = history;
  r.total_volume_series = total_volume;
  return r;
}

namespace detail {

// Maps each market key to the year of its last stored seasonal bar. A missing folder gives an
// empty table, and a file that cannot be read or parsed is skipped.
std::map<std::string, std::string> scan_stored_seasonal_years(const std::filesystem::path& data_dir) {
  std::map<std::string, std::string> table;
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(data_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= 10 && name.starts_with("data_") && name.ends_with(".json"))
      files.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the file with the later name win when two hold
  // the same market.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::string text;
    if (!core::read_file(path, text)) continue;
    auto doc = core::parse_json(text);
    if (!doc || !doc->is_object()) continue;
    for (const auto& [key, entry] : doc->items()) {
      if (!entry.is_object()) continue;
      auto cc = entry.find("continuous_contract");
      if (cc == entry.end() || !cc->is_object()) continue;
      auto seasonal = cc->find("seasonal_history");
      // An absent or empty series leaves the year found in an earlier file in place.
      if (seasonal == cc->end() || !seasonal->is_array() || seasonal->empty()) continue;
      // An unreadable last date still wins over an earlier file: the year is then unknown.
      const auto day = core::row_iso_day(seasonal->back());
      table[key] = day ? day->substr(0, 4) : std::string();
    }
  }
  return table;
}

// The length and digit checks mean std::stoi cannot throw; the empty text stored for an unreadable
// date comes back as nullopt.
std::optional<int> stored_year(const std::map<std::string, std::string>& table,
                               std::string_view key) {
  auto it = table.find(std::string(key));
  if (it == table.end() || it->second.size() != 4) return std::nullopt;
  for (char c : it->second)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return std::stoi(it->second);
}

// An unknown year counts as due. A stored 2025 is due once the current year is 2026, and a stored
// 2026 is not due until 2027.
bool seasonal_refresh_due(std::optional<int> stored, int current_year) {
  return !stored || *stored < current_year;
}

}  // namespace detail

namespace {
// The stored-year table: built from the previous run's files on first use, read-only after.
const std::map<std::string, std::string>& stored_seasonal_years(const std::filesystem::path& dir) {
  // Only the first call's folder is scanned; later calls get the same table whatever folder they
  // pass. Threads arriving during the scan wait for it, and if it throws, the next call tries
  // again.
  static std::once_flag once;
  static std::map<std::string, std::string> table;
  std::call_once(once, [&] { table = detail::scan_stored_seasonal_years(dir); });
  return table;
}
}  // namespace

std::optional<int> cached_seasonal_last_year(std::string_view key,
                                             const std::filesystem::path& data_dir) {
  return detail::stored_year(stored_seasonal_years(data_dir), key);
}

bool should_refresh_seasonal(std::string_view key, const std::filesystem::path& data_dir) {
  // The year is taken from the local date, so a refresh falls due at the local turn of the year.
  const auto today = date::year_month_day{core::local_date(core::system_clock().now())};
  return detail::seasonal_refresh_due(cached_seasonal_last_year(key, data_dir),
                                      static_cast<int>(today.year()));
}

}  // namespace orvanta::series
