#include "generator/assembly.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>

#include "core/console.hpp"
#include "generator/contract_bars.hpp"
#include "generator/gates.hpp"
#include "generator/payload_members.hpp"
#include "generator/reconcile.hpp"
#include "market/calendar.hpp"
#include "market/catalogue.hpp"
#include "market/contract_specs.hpp"
#include "market/settled_rules.hpp"
#include "screener/roll_marking.hpp"

namespace orvanta::generator {

using detail::object_at;
using detail::object_with_room;
using detail::text_of;

namespace {

const core::Rows kNoRows;

// The member `key` of `obj` when it is an object, else `fallback`.
json& object_member(json& obj, const char* key, json& fallback) {
  if (obj.is_object())
    if (auto it = obj.find(key); it != obj.end() && it->is_object()) return *it;
  return fallback;
}

// The held rows, moved out, or an empty series.
core::Rows take_rows(std::optional<core::Rows>& rows) { return rows ? std::move(*rows) : core::Rows(); }

// The rows dated on or before `cutoff` (or undated); the rows themselves when none is later.
core::Rows cap_rows(core::Rows rows, std::optional<core::Days> cutoff) {
  return market::cap_series_to_date(std::move(rows), cutoff);
}

// The board session as the cut-off of a series of which earlier runs stored `stored`: never
// before the stored series' last session. Those rows were settled when they were written; a run
// whose vote comes out earlier (most markets' fresh answers failed and the few left vote for an
// earlier day) caps its own new rows, never the sessions already stored.
std::optional<core::Days> cutoff_keeping(std::optional<core::Days> board, const core::Rows& stored) {
  if (!board) return board;
  for (std::size_t i = stored.size(); i-- > 0;)
    if (auto d = stored.date(i)) return std::max(*board, *d);
  return board;
}

// The rows without the unsettled tail.
core::Rows drop_unsettled_tail(core::Rows rows, const core::ZonedTime& now_et) {
  market::drop_unsettled_tail(rows, now_et);
  return rows;
}

long long count_rows(const core::Rows& rows, const std::function<bool(std::size_t)>& pred) {
  long long n = 0;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (pred(i)) ++n;
  return n;
}

template <class Choice>
json quality_of_choice(const Choice& c) {
  json q = json::object();
  q["used"] = c.used;
  q["reason"] = c.reason;
  q["health"] = nullptr;  // set once the written series is final
  q["fresh"] = c.fresh;
  q["previous"] = c.previous;
  return q;
}

// ---- The payload's parts, each chosen local-first next to the reading of its stored side ------

// Contract board: fresh quotes, an unavailable one replaced by the stored quote of its symbol.
core::Rows contracts_part(const core::Rows& fresh, const core::Rows& previous, const std::string& display_name) {
  core::Rows contracts = choose_fresh_or_previous_contracts(fresh, previous);
  long long reused = 0;
  for (size_t i = 0; i < contracts.size() && i < fresh.size(); ++i)
    if (!contracts.same_row(i, fresh, i)) ++reused;
  if (reused > 0)
    core::gen_info(fmt::format("{}: {} contract quote{} reused from previous refresh (fresh Yahoo quote unavailable)",
                               display_name, reused, reused == 1 ? "" : "s"));
  return contracts;
}

// Open interest: the stored CFTC rows revised by this run's COT.
core::Rows open_interest_part(core::Rows stored, const core::Rows& fresh_cot) {
  const core::Rows::Key source = stored.key("source");
  stored.keep_if([&](std::size_t i) { return stored.text(i, source) == std::optional<std::string_view>("cftc_cot"); });
  return merge_oi_series(stored, fresh_cot);
}

// Calendar spread: the fresh rows capped to the board session unless they end before the stored
// ones.
core::Rows spread_part(core::Rows&& fresh, core::Rows&& stored, std::optional<core::Days> board,
                       const std::string& display_name) {
  core::Rows spread = choose_fresh_or_previous_spread(cap_rows(std::move(fresh), board), std::move(stored));
  if (!spread.empty() &&
      spread.text(0, spread.key("source")) == std::optional<std::string_view>("previous_local_store"))
    core::gen_info(fmt::format("{}: calendar spread reused from previous refresh (fresh scan reached no further)",
                               display_name));
  return spread;
}

// COT rows of this run, else the stored ones.
core::Rows cot_part(core::Rows&& fresh, core::Rows&& stored) {
  return !fresh.empty() ? std::move(fresh) : std::move(stored);
}

// Price history: fresh or stored by the gate, then cut to settled sessions and the board session;
// the descriptive members of the continuous contract follow the chosen side.
struct PricePart {
  core::Rows history;
  json descriptive;
  json quality;
};
PricePart price_part(core::Rows&& fresh, core::Rows&& stored, const json& fresh_cc, const json& prev_cc,
                     const AssemblyContext& ctx) {
  const auto cutoff = cutoff_keeping(ctx.board_settled, stored);
  auto price = choose_fresh_or_previous_series(std::move(fresh), std::move(stored), KIND_PRICE);
  static constexpr const char* kDescriptive[] = {"format", "label", "yf_symbol", "tv_symbol",
                                                 "risk_symbol", "risk_role", "source", "roll_method"};
  PricePart out;
  out.descriptive = object_with_room(std::size(kDescriptive) + 5);
  for (const char* field : kDescriptive) {
    if (price.used == "previous_local_store" && prev_cc.contains(field)) out.descriptive[field] = prev_cc[field];
    else if (fresh_cc.contains(field)) out.descriptive[field] = fresh_cc[field];
  }
  out.history = cap_rows(drop_unsettled_tail(std::move(price.series), ctx.now_et), cutoff);
  out.quality = quality_of_choice(price);
  out.quality["health"] = series_health(out.history, KIND_PRICE);
  return out;
}

// Seasonal history: fresh when gathered, else stored, else the price history; roll days marked.
struct SeasonalPart {
  core::Rows seasonal;
  json quality;
};
SeasonalPart seasonal_part(const std::string& key, const market::MarketConfig& catalogue,
                           const std::string& display_name, core::Rows&& fresh, core::Rows&& stored,
                           const core::Rows& history) {
  SeasonalPart out;
  core::Rows& seasonal = out.seasonal;
  json& quality = out.quality;
  if (!fresh.empty()) {
    auto c = choose_fresh_or_previous_series(std::move(fresh), std::move(stored), KIND_SEASONAL);
    quality = quality_of_choice(c);
    seasonal = std::move(c.series);
  } else if (!stored.empty()) {
    quality = quality_of_choice(SeriesChoice{json::array(), "previous_local_store", "yearly_refresh_not_due",
                                             series_health(kNoRows, KIND_SEASONAL),
                                             series_health(stored, KIND_SEASONAL)});
    seasonal = std::move(stored);
  } else {
    seasonal = history;
    quality = quality_of_choice(SeriesChoice{json::array(), "price_history_fallback",
                                             "no_dedicated_seasonal_history_available",
                                             series_health(history, KIND_SEASONAL),
                                             series_health(kNoRows, KIND_SEASONAL)});
  }
  try {
    screener::mark_seasonal_roll_days_in_place(key, catalogue, seasonal);
  } catch (const std::exception& e) {
    core::gen_warn(fmt::format("{}: seasonal roll days not marked ({})", display_name, e.what()));
  }
  const json health = series_health(seasonal, KIND_SEASONAL);
  const long long years = core::get_int(health, "years").value_or(0);
  quality["health"] = health;
  quality["has_5y"] = years >= 5;
  quality["has_15y"] = years >= 15;
  quality["has_40y"] = years >= 40;
  const core::Rows::Key roll = seasonal.key("roll");
  quality["roll_adjusted_bars"] = count_rows(seasonal, [&](std::size_t i) { return seasonal.flag(i, roll); });
  return out;
}

// Total volume: stored rows, this run's rows and the cached single-contract sums, reconciled
// against the written price history.
struct VolumePart {
  core::Rows volume;
  json quality;
};
VolumePart volume_part(core::Rows&& fresh, const core::Rows& stored, const core::Rows& history,
                       const market::MarketConfig& catalogue, const AssemblyContext& ctx) {
  for (const auto& row : cached_contract_volume_series(ctx.data_dir, catalogue)) fresh.push_json(row);
  VolumePart out;
  core::Rows& volume = out.volume;
  volume = cap_rows(merge_volume_series(stored, fresh, &history), cutoff_keeping(ctx.board_settled, stored));
  out.quality = json::object();
  out.quality["health"] = series_health(volume, KIND_VOLUME);
  const core::Rows::Key estimated = volume.key("estimated"), suspect = volume.key("suspect"),
                        source = volume.key("source");
  out.quality["estimated_points"] = count_rows(volume, [&](std::size_t i) { return volume.flag(i, estimated); });
  out.quality["suspect_points"] = count_rows(volume, [&](std::size_t i) {
    return volume.flag(i, suspect) || volume.text(i, source) == std::optional<std::string_view>("yfinance_volume_suspect_low");
  });
  return out;
}

// First notice day of every board contract, for the market view's contract calendar; empty for
// markets without notices before the last trading day.
json first_notice_part(const std::string& key, const core::Rows& contracts) {
  json first_notice = json::array();
  const core::Rows::Key k_year = contracts.key("year"), k_month = contracts.key("month"),
                        k_symbol = contracts.key("contract_symbol");
  for (std::size_t i = 0; i < contracts.size(); ++i) {
    const auto year = contracts.whole(i, k_year), month = contracts.whole(i, k_month);
    const auto symbol = contracts.text(i, k_symbol);
    if (!year || !month || !symbol) continue;
    if (auto d = market::first_notice_day(key, static_cast<int>(*year), static_cast<int>(*month)))
      first_notice.push_back(json{{"contract", *symbol}, {"first_notice_day", core::iso(*d)}});
  }
  return first_notice;
}

}  // namespace

void adopt_json_series(MarketEntry& entry) {
  json& cc = entry.continuous_contract;
  if (!cc.is_object()) return;
  struct Member {
    const char* name;
    core::Rows* rows;
  };
  for (const Member m : {Member{"history", &entry.history}, Member{"total_volume_series", &entry.total_volume},
                         Member{"seasonal_history", &entry.seasonal}}) {
    auto it = cc.find(m.name);
    if (it == cc.end()) continue;
    if (it->is_array() && m.rows->empty()) *m.rows = core::Rows::from_json(*it);
    cc.erase(it);
  }
}

AssembledMarket assemble_market(const std::string& key, const MarketEntry& entry, const json& previous,
                                const AssemblyContext& ctx) {
  MarketEntry copy(entry);
  adopt_json_series(copy);
  return assemble_market(key, std::move(copy), core::Payload::from_json(previous), ctx);
}

AssembledMarket assemble_market(const std::string& key, MarketEntry&& entry, core::Payload&& stored,
                                const AssemblyContext& ctx) {
  adopt_json_series(entry);
  const market::MarketConfig& catalogue = market::market_config(key);
  const json& cfg = entry.config;
  const std::string display_name = text_of(cfg, "display_name", catalogue.known() ? catalogue.display_name : key);
  const std::string category = text_of(cfg, "category", catalogue.category);
  json& previous = stored.fields;
  // The gathered and stored series are moved, not copied: each is written or dropped here.
  json no_cc = json::object(), no_prev_cc = json::object();
  json& fresh_cc = entry.continuous_contract.is_object() ? entry.continuous_contract : no_cc;
  json& prev_cc = object_member(previous, "continuous_contract", no_prev_cc);

  // The parts, in the order their console lines appear. Open interest reads this run's COT rows
  // before the COT part may move them. The stored parts are moved: each is written or dropped.
  json specs = market::public_spec_json(key);
  core::Rows contracts = contracts_part(entry.contracts, stored.contracts_rows(), display_name);
  core::Rows daily_oi = open_interest_part(take_rows(stored.daily_oi), entry.cot_series);
  core::Rows spread = spread_part(std::move(entry.calendar_spread_series), take_rows(stored.calendar_spread),
                                  ctx.board_settled, display_name);
  core::Rows cot = cot_part(std::move(entry.cot_series), take_rows(stored.cot));
  PricePart price = price_part(std::move(entry.history), take_rows(stored.history), fresh_cc, prev_cc, ctx);
  const core::Rows& history = price.history;
  const auto stamp = settled_contract_for_history(history, object_at(fresh_cc, "_settled_by_date"),
                                                  object_at(prev_cc, "settled_contract"));
  SeasonalPart seasonal = seasonal_part(key, catalogue, display_name, std::move(entry.seasonal),
                                        take_rows(stored.seasonal), history);
  VolumePart volume = volume_part(std::move(entry.total_volume), stored.total_volume_rows(), history, catalogue, ctx);
  json roll_dates = market::roll_dates_to_json(market::build_roll_dates(key, catalogue, history));
  json first_notice = first_notice_part(key, contracts);

  AssembledMarket out;
  out.index_entry = json::object();
  out.index_entry["display_name"] = display_name;
  out.index_entry["category"] = category;
  out.index_entry["slug"] = market::category_slug(category);

  json oi_quality = json::object();
  oi_quality["health"] = series_health(daily_oi, KIND_GENERIC);
  oi_quality["latest_source"] =
      daily_oi.empty() ? json(nullptr) : daily_oi.value(daily_oi.size() - 1, daily_oi.key("source")).value_or(nullptr);
  json cot_quality = json::object();
  cot_quality["health"] = series_health(cot, KIND_GENERIC);
  out.quality = object_with_room(7);
  out.quality["display_name"] = display_name;
  out.quality["category"] = category;
  out.quality["price"] = price.quality;
  out.quality["seasonal"] = seasonal.quality;
  out.quality["volume"] = volume.quality;
  out.quality["open_interest"] = std::move(oi_quality);
  out.quality["cot"] = std::move(cot_quality);

  // The three series keep their places in the continuous contract as null members; the payload
  // holds their rows.
  json cc = std::move(price.descriptive);
  cc["history"] = nullptr;
  cc["total_volume_series"] = nullptr;
  cc["seasonal_history"] = nullptr;
  if (stamp) cc["settled_contract"] = *stamp;
  cc["data_quality"] = json{{"price", std::move(price.quality)},
                            {"seasonal", std::move(seasonal.quality)},
                            {"volume", std::move(volume.quality)}};

  json& p = out.payload.fields = object_with_room(13);
  p["display_name"] = display_name;
  p["category"] = category;
  p["currency"] = text_of(cfg, "currency", catalogue.currency);
  p["unit"] = text_of(cfg, "unit", catalogue.unit);
  p["tick_decimals"] = core::get_int(cfg, "tick_decimals").value_or(catalogue.tick_decimals);
  // The held parts keep their places as null members too.
  p["contracts"] = nullptr;
  p["continuous_contract"] = std::move(cc);
  p["daily_oi_series"] = nullptr;
  p["calendar_spread_series"] = nullptr;
  p["cot_series"] = nullptr;
  p["specs"] = std::move(specs);
  p["roll_dates"] = std::move(roll_dates);
  p["first_notice_days"] = std::move(first_notice);
  out.payload.history = std::move(price.history);
  out.payload.total_volume = std::move(volume.volume);
  out.payload.seasonal = std::move(seasonal.seasonal);
  out.payload.contracts = std::move(contracts);
  out.payload.daily_oi = std::move(daily_oi);
  out.payload.calendar_spread = std::move(spread);
  out.payload.cot = std::move(cot);
  return out;
}

}  // namespace orvanta::generator
