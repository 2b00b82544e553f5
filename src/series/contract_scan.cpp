/*
 * Scans a market's contracts one by one and turns their daily bars into volume sums and the legs
 * of the calendar spread. fetch_yfinance_liquid_continuous_history builds the chain and fills
 * unset hooks, scan_contract_histories sorts each contract's bars into day maps, and
 * finish_liquid_continuous_history derives the three results from those maps and the main chart.
 * Bars are normalised first, so the later tests see rounded prices and a volume that is present.
 * The scan reaches the network and the dead-symbol memo through its hooks, and its early stop
 * depends on chain order.
 */
#include "series/contract_scan.hpp"

#include <cmath>

#include "core/price.hpp"
#include "gateway/gateway.hpp"
#include "gateway/yahoo_client.hpp"
#include "series/continuous.hpp"

namespace orvanta::series {
namespace {

std::optional<core::Days> day_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return core::coerce_iso_date(*text);
}

// (day - expiry) in days, or nullopt when either cannot be read.
std::optional<long long> days_from_expiry(const market::ContractMonth& c, const std::string& day) {
  auto e = day_of(c.expiry);
  auto d = day_of(day);
  if (!e || !d) return std::nullopt;
  // Negative before expiry: 2026-03-10 against an expiry of 2026-03-20 gives -10.
  return (*d - *e).count();
}

ContractLegRow make_leg(const core::DailyBar& bar, const market::ContractMonth& c) {
  ContractLegRow leg;
  leg.date = bar.date;
  leg.open = bar.open;
  leg.high = bar.high;
  leg.low = bar.low;
  leg.close = bar.close;
  leg.volume = bar.volume.value_or(0);
  leg.yf_symbol = c.yf_symbol;
  leg.contract_symbol = c.contract_symbol;
  leg.chain_index = c.chain_index;
  leg.contract_label = c.delivery_month_label.empty() ? c.label : c.delivery_month_label;
  leg.delivery_month = c.delivery_month;
  leg.expiry = c.expiry;
  // build_calendar_spread_series picks the day's lead by this field, so it has to carry the day's
  // volume.
  leg.roll_basis_volume = leg.volume;
  return leg;
}

}  // namespace

std::optional<core::DailyBar> clean_contract_history_row(const core::DailyBar& bar,
                                                         const std::optional<std::string>& date) {
  const std::string& d = bar.date.empty() && date ? *date : bar.date;
  if (d.empty()) return std::nullopt;
  // One infinite or NaN price rejects the whole bar, since a partly usable bar could still end up
  // as a leg.
  for (double v : {bar.open, bar.high, bar.low, bar.close})
    if (!std::isfinite(v)) return std::nullopt;
  core::DailyBar c;
  c.date = d;
  c.open = core::round_price(bar.open);
  c.high = core::round_price(bar.high);
  c.low = core::round_price(bar.low);
  c.close = core::round_price(bar.close);
  c.volume = bar.volume.value_or(0);
  return c;
}

bool history_row_looks_tradable(const core::DailyBar& b) {
  // Exact equality is enough because the scan passes bars whose prices are already rounded.
  const bool flat = b.open == b.high && b.high == b.low && b.low == b.close;
  return b.volume.value_or(0) >= market::YF_LIQUID_CONTINUOUS_MIN_VOLUME && !flat;
}

bool contract_is_active_for_day(const market::ContractMonth& c, const std::string& day) {
  auto delta = days_from_expiry(c, day);
  if (!delta) return true;
  // Both ends are inclusive: with 180 and 5 days, a delta of -180 or 5 is active, while -181 is
  // pre-active and 6 is neither.
  return *delta >= -market::YF_LIQUID_ACTIVE_DAYS_BEFORE_EXPIRY &&
         *delta <= market::YF_LIQUID_ACTIVE_DAYS_AFTER_EXPIRY;
}

bool contract_is_pre_active_for_day(const market::ContractMonth& c, const std::string& day) {
  auto delta = days_from_expiry(c, day);
  return delta && *delta < -market::YF_LIQUID_ACTIVE_DAYS_BEFORE_EXPIRY;
}

std::vector<TotalVolumeRow> total_volume_rows_from_by_date(
    const std::map<std::string, DayVolume>& by_date, const std::string& method) {
  std::vector<TotalVolumeRow> rows;
  rows.reserve(by_date.size());
  for (const auto& [day, sum] : by_date) {
    if (sum.volume <= 0) continue;
    TotalVolumeRow r;
    r.date = day;
    r.volume = sum.volume;
    r.source = CONTRACT_SUM_SOURCE;
    r.method = method;
    r.contract_count = static_cast<long long>(sum.contracts.size());
    rows.push_back(std::move(r));
  }
  return rows;
}

ContractScanResult scan_contract_histories(const std::vector<market::ContractMonth>& chain,
                                           const ContractScanHooks& hooks) {
  ContractScanResult out;
  int empty_streak = 0;
  for (const auto& contract : chain) {
    if (contract.yf_symbol.empty() || (hooks.is_dead && hooks.is_dead(contract))) continue;
    core::Series bars;
    // Counted before the call, so a request that throws is included.
    ++out.requested;
    try {
      // fetch_history has to be set: an empty std::function throws here, and the catch below would
      // treat that like a failed request.
      bars = hooks.fetch_history(contract);
    } catch (...) {
      continue;  // a failed request says nothing about the contract
    }
    if (hooks.note_result && !(hooks.cooldown_active && hooks.cooldown_active()))
      hooks.note_result(contract, bars);

    bool active_traded = false;
    for (const auto& raw : bars) {
      auto bar = clean_contract_history_row(raw);
      if (!bar) continue;
      const std::string& day = bar->date;
      const long long volume = bar->volume.value_or(0);
      // Volume is summed before the activity and tradability tests, so flat bars and bars outside
      // the window still count towards the day's total.
      if (volume > 0) {
        auto& sum = out.day_volume[day];
        sum.volume += volume;
        sum.contracts.insert(contract.yf_symbol);
      }
      const bool active = contract_is_active_for_day(contract, day);
      const bool pre_active = !active && contract_is_pre_active_for_day(contract, day);
      if (!history_row_looks_tradable(*bar)) {
        // An untraded bar can still carry a settlement close, which the spread may need for its
        // next leg. The chain index is the map key, so a contract without one cannot be kept.
        if (contract.chain_index && bar->close > 0 && (active || pre_active))
          out.settled_legs[day][*contract.chain_index] =
              SettledLeg{contract.contract_symbol, *contract.chain_index, bar->close};
        continue;
      }
      if (active) {
        out.candidate_legs[day].push_back(make_leg(*bar, contract));
        active_traded = true;
      } else if (pre_active) {
        // One deferred leg is kept per day, the one with the nearest expiry. The strict comparison
        // lets the first contract scanned win a tie, and an unreadable expiry sorts last.
        auto it = out.deferred_legs.find(day);
        if (it == out.deferred_legs.end())
          out.deferred_legs.emplace(day, make_leg(*bar, contract));
        else if (expiry_sort_value(contract.expiry) < expiry_sort_value(it->second.expiry))
          it->second = make_leg(*bar, contract);
      }
    }
    // Leading empty contracts cannot end the scan: after 30 of them the streak is 30, but
    // active_contracts is still 0. The first active contract then resets the streak.
    if (active_traded) {
      ++out.active_contracts;
      empty_streak = 0;
    } else if (++empty_streak >= market::YF_LIQUID_CONTINUOUS_EMPTY_STOP &&
               out.active_contracts > 0) {
      break;
    }
  }
  return out;
}

LiquidContinuousHistory finish_liquid_continuous_history(const market::MarketConfig& cfg,
                                                         const core::Series& fallback_history,
                                                         const ContractScanResult& scan,
                                                         const VolumeMerge& merge) {
  LiquidContinuousHistory out;
  // The spread is built before the branch because the dollar index keeps it too.
  out.spread = build_calendar_spread_series(scan.candidate_legs, scan.deferred_legs,
                                            scan.settled_legs);
  if (is_dollar_index_proxy(cfg)) {
    out.history = fallback_history;
    return out;
  }
  out.history = clean_continuous_history(fallback_history);
  auto rows = total_volume_rows_from_by_date(scan.day_volume, CONTRACT_SCAN_VOLUME_METHOD);
  const std::size_t cap = market::YF_TOTAL_VOLUME_MAX_POINTS;
  // Rows are in date order, so erasing from the front keeps the newest: 1500 rows with a cap of
  // 1300 lose the first 200.
  if (rows.size() > cap) rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(cap));
  out.total_volume = merge ? merge(rows, fallback_history) : std::move(rows);
  return out;
}

LiquidContinuousHistory fetch_yfinance_liquid_continuous_history(
    gateway::YahooFinanceClient& client, const market::MarketConfig& cfg,
    const core::Series& fallback_history, const std::string& period, int count,
    const LiquidScanOptions& options) {
  const auto chain = market::build_total_volume_contract_candidates(
      cfg, market::YF_LIQUID_CONTINUOUS_LOOKBACK_MONTHS, market::YF_LIQUID_CONTINUOUS_FORWARD_MONTHS,
      count, options.today);
  // Without a chain the fallback history goes back as it came, not cleaned.
  if (chain.empty()) return LiquidContinuousHistory{fallback_history, {}, {}};

  const auto today = options.today;
  ContractScanHooks hooks = options.hooks;
  if (!hooks.is_dead)
    hooks.is_dead = [today](const market::ContractMonth& c) {
      return gateway::skip_dead_contract(c, today);
    };
  // The lambda holds client and period by reference, which works because the scan ends before this
  // function returns. Failures must throw: an empty series returned instead would reach
  // note_result and lengthen the empty streak.
  if (!hooks.fetch_history)
    hooks.fetch_history = [&client, &period](const market::ContractMonth& c) {
      return client.chart_history(c.yf_symbol, period, /*quiet=*/true, /*raise_errors=*/true);
    };
  if (!hooks.cooldown_active)
    hooks.cooldown_active = [] { return gateway::gateway()->cooldown_active(); };
  if (!hooks.note_result)
    hooks.note_result = [today](const market::ContractMonth& c, const core::Series& rows) {
      gateway::note_contract_result(c, rows, today);
    };
  return finish_liquid_continuous_history(cfg, fallback_history,
                                          scan_contract_histories(chain, hooks), options.merge);
}

}  // namespace orvanta::series
