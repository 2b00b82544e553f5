/*
 * Fetches central-bank policy rates from the BIS and shapes them into the block the dashboard
 * configuration carries. fetch_fx_rates drives the work: bis_url builds the request, parse_bis_csv
 * groups the answer into one sorted series per area, build_rates picks the latest value and the
 * last change for each currency, and to_json writes the result. Lower steps report trouble by
 * throwing, and fetch_fx_rates turns that into an empty result. fx_rates_for_config then chooses
 * between the new block and the previous one.
 */
#include "sources/policy_rates.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "core/console.hpp"
#include "core/http.hpp"
#include "core/upstream.hpp"
#include "sources/cot_client.hpp"
#include "sources/csv.hpp"
#include "core/text.hpp"

namespace orvanta::sources {

json to_json(const FxRateEntry& e) {
  json j = json::object();
  j["rate"] = e.rate;
  j["display"] = e.display;
  j["centralBank"] = e.central_bank;
  j["label"] = e.label;
  j["asOf"] = e.as_of;
  return j;
}

json to_json(const FxRates& rates) {
  json j = json::object();
  for (const auto& [currency, entry] : rates) j[currency] = to_json(entry);
  return j;
}

namespace {

// Labelled variants write "US: United States"; the code is the part before ": ".
std::string code_part(std::string_view value) {
  auto t = core::strip(value);
  auto colon = t.find(": ");
  return std::string(colon == std::string_view::npos ? t : core::strip(t.substr(0, colon)));
}

// Searched by name because PRESENTATION and CURRENCY_TO_AREA list the currencies in different
// orders. A currency added to one table needs an entry in the other, or this throws and the whole
// refresh yields nothing.
const RatePresentation& presentation_of(std::string_view currency) {
  for (const auto& p : PRESENTATION) {
    if (p.currency == currency) return p;
  }
  throw std::invalid_argument(fmt::format("no presentation for currency {}", currency));
}

}  // namespace

std::map<std::string, ObservationSeries> parse_bis_csv(std::string_view text) {
  std::map<std::string, ObservationSeries> out;
  auto rows = parse_csv(text);
  if (rows.empty()) return out;
  const auto& header = rows[0];
  auto index = [&](std::string_view name) -> std::optional<size_t> {
    for (size_t i = 0; i < header.size(); ++i) {
      // The first header cell may carry a byte-order mark.
      auto cell = core::strip(header[i]);
      if (cell.starts_with("\xEF\xBB\xBF")) cell.remove_prefix(3);
      if (cell == name) return i;
    }
    return std::nullopt;
  };
  // Columns are found by name, so their order is free. A missing column reads as empty cells,
  // which skips every row; build_rates then throws on the empty map.
  auto area_col = index("REF_AREA"), period_col = index("TIME_PERIOD"), value_col = index("OBS_VALUE");
  auto cell = [](const CsvRow& row, std::optional<size_t> i) {
    return i && *i < row.size() ? std::string_view(row[*i]) : std::string_view();
  };
  for (size_t r = 1; r < rows.size(); ++r) {
    auto area = code_part(cell(rows[r], area_col));
    std::string period(core::strip(cell(rows[r], period_col)));
    auto value = parse_decimal(cell(rows[r], value_col));
    if (area.empty() || period.empty() || !value) continue;
    out[area].emplace_back(std::move(period), *value);
  }
  for (auto& [area, series] : out) {
    // Ascending order is what makes back() the newest observation later on. The sort is stable, so
    // rows with the same date keep their file order.
    std::stable_sort(series.begin(), series.end(),
                     [](const Observation& a, const Observation& b) { return a.first < b.first; });
  }
  return out;
}

std::string last_change_date(const ObservationSeries& series) {
  if (series.empty()) return {};
  // Walks back from the newest pair: values 5.25, 5.50, 5.50 return the date of the second, where
  // 5.50 began. The empty check above keeps size() - 1 from wrapping.
  for (size_t i = series.size() - 1; i > 0; --i) {
    if (series[i].second != series[i - 1].second) return series[i].first;
  }
  return series.front().first;
}

std::string format_display(std::string_view currency, double rate) {
  // A band is stored as its midpoint and shown a quarter point wide: 4.375 gives "4.25-4.50%".
  if (presentation_of(currency).display == RateDisplay::Band)
    return fmt::format("{:.2f}-{:.2f}%", rate - 0.125, rate + 0.125);
  return fmt::format("{:.2f}%", rate);
}

FxRates build_rates(const std::map<std::string, ObservationSeries>& series_by_area) {
  FxRates out;
  for (const auto& [currency, area] : CURRENCY_TO_AREA) {
    auto it = series_by_area.find(std::string(area));
    // One missing area rejects the whole answer, so callers get every currency or none. The empty
    // check also protects back() below.
    if (it == series_by_area.end() || it->second.empty())
      throw std::runtime_error(fmt::format("BIS response missing currency {} (area {})", currency, area));
    const auto& p = presentation_of(currency);
    FxRateEntry e;
    e.rate = it->second.back().second;
    e.display = format_display(currency, e.rate);
    e.central_bank = p.central_bank;
    e.label = p.label;
    e.as_of = last_change_date(it->second);
    out.emplace_back(std::string(currency), std::move(e));
  }
  return out;
}

std::string bis_url(std::optional<core::Days> today) {
  core::Days day = today ? *today : core::local_date(core::system_clock().now());
  // A day in 2025 asks for data from 2020-01-01. A rate unchanged since before the start gets the
  // first date in the window as its as_of, not the true date of change.
  int year = static_cast<int>(date::year_month_day{day}.year()) - LOOKBACK_YEARS;
  std::string areas;
  for (const auto& [currency, area] : CURRENCY_TO_AREA) {
    // Gives one key for all areas, beginning US+GB+XM, so a single request covers them.
    if (!areas.empty()) areas += "+";
    areas += area;
  }
  return fmt::format("{}/api/v1/data/BIS,WS_CBPOL,1.0/D.{}?startPeriod={}-01-01&detail=dataonly&format=csv",
                     core::upstream_base(core::Upstream::Bis), areas, year);
}

std::optional<json> fetch_fx_rates(double timeout_seconds, std::optional<core::Days> today) {
  return fetch_fx_rates(https_context(), timeout_seconds, today);
}

std::optional<json> fetch_fx_rates(core::HttpClient& client, double timeout_seconds,
                                   std::optional<core::Days> today) {
  // Building the address, parsing and build_rates sit inside the try as well, so an incomplete
  // answer ends like a failed download. The success line is printed only after build_rates has
  // accepted the data.
  try {
    auto body = detail::get_public_text(client, bis_url(today), BIS_USER_AGENT, timeout_seconds);
    auto rates = build_rates(parse_bis_csv(body));
    core::gen_info(fmt::format("FX policy rates: fetched {} from BIS", rates.size()));
    return to_json(rates);
  } catch (const std::exception& e) {
    core::gen_info(fmt::format("FX policy rates: BIS fetch failed ({}); keeping previous values", e.what()));
    return std::nullopt;
  }
}

std::optional<json> fx_rates_for_config(const std::optional<json>& fetched, const std::optional<json>& previous) {
  // An empty object or a JSON null counts as no data, so a fetched {} falls through to the
  // previous block.
  auto usable = [](const std::optional<json>& v) { return v && v->is_object() && !v->empty(); };
  if (usable(fetched)) return fetched;
  if (usable(previous)) return previous;
  return std::nullopt;
}

}  // namespace orvanta::sources
