/*
 * Builds the daily price difference between the front contract and the next listed one, and
 * converts that series to and from JSON. build_calendar_spread_series picks a lead per day by
 * volume, smooths the leads with stabilised_front_chain, looks up the close of the following chain
 * index and trims the result with three filters. The functions keep no state between calls, and
 * the filters and the front selection expect their input in date order.
 */
#include "series/spread.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "core/dates.hpp"
#include "core/price.hpp"

namespace orvanta::series {
namespace {

constexpr std::size_t SPREAD_MAX_ROWS = market::YF_TOTAL_VOLUME_MAX_POINTS;

bool has_close(const ContractLegRow& leg) { return std::isfinite(leg.close); }


// Removes binary noise left by the subtraction: 70.1 - 69.8 is stored as 0.3.
double round6(double v) { return core::round_half_even(v, 6); }

}  // namespace

core::json to_json(const SpreadRow& row) {
  core::json j = core::json::object();
  j["date"] = row.date;
  j["spread"] = row.spread;
  j["front_contract"] = row.front_contract;
  j["next_contract"] = row.next_contract;
  j["front_close"] = row.front_close;
  j["next_close"] = row.next_close;
  j["source"] = row.source;
  return j;
}

std::optional<SpreadRow> spread_row_from_json(const core::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto date = core::get_string(j, "date");
  auto spread = core::get_number(j, "spread");
  if (!date || !core::coerce_iso_date(*date) || !spread) return std::nullopt;
  SpreadRow row;
  row.date = *date;
  row.spread = *spread;
  row.front_contract = core::get_string(j, "front_contract").value_or("");
  row.next_contract = core::get_string(j, "next_contract").value_or("");
  // NaN marks a missing close. The spike filter then has no tolerance to measure with and keeps
  // the row.
  row.front_close = core::get_number(j, "front_close").value_or(std::nan(""));
  row.next_close = core::get_number(j, "next_close").value_or(std::nan(""));
  row.source = core::get_string(j, "source").value_or("");
  return row;
}

core::json spread_series_to_json(const std::vector<SpreadRow>& rows) {
  return detail::rows_to_json(rows);
}

std::vector<SpreadRow> spread_series_from_json(const core::json& arr) {
  return detail::rows_from_json<SpreadRow>(arr, spread_row_from_json);
}

// With confirm_days 3, the leads 1, 2, 1, 2, 2, 3 give the fronts 1, 1, 1, 2, 2, 2. The first 2
// fails because a 1 follows it, the second holds over 2, 2, 3, and the final 3 has too few
// sessions after it.
std::map<std::string, int> stabilised_front_chain(
    const std::vector<std::pair<std::string, int>>& leads, int confirm_days) {
  std::map<std::string, int> fronts;
  std::optional<int> front;
  const std::size_t window = static_cast<std::size_t>(std::max(confirm_days, 1));
  for (std::size_t i = 0; i < leads.size(); ++i) {
    const int lead = leads[i].second;
    if (!front) {
      // The window includes the lead's own day and must fit in the data, so a roll on the newest
      // sessions stays unconfirmed until more days arrive and can then change those days' fronts.
      front = lead;
    } else if (lead > *front && i + window <= leads.size()) {
      bool held = true;
      // A still later contract also confirms the move, hence the comparison with >= and not
      // equality.
      for (std::size_t k = i; k < i + window; ++k) held = held && leads[k].second >= lead;
      if (held) front = lead;
    }
    fronts[leads[i].first] = *front;
  }
  return fronts;
}

std::vector<SpreadRow> drop_spread_spike_reverts(const std::vector<SpreadRow>& rows, double pct) {
  // A spike needs a neighbour on both sides, so the first and last rows are kept unjudged.
  if (rows.size() < 3) return rows;
  std::vector<SpreadRow> out;
  out.reserve(rows.size());
  out.push_back(rows.front());
  for (std::size_t i = 1; i + 1 < rows.size(); ++i) {
    const SpreadRow& row = rows[i];
    // The absolute value keeps the tolerance positive when a price is negative.
    const double front = std::isfinite(row.front_close) ? std::fabs(row.front_close) : 0.0;
    const double tol = pct * front;
    bool drop = false;
    if (tol > 0) {
      // Neighbours come from the input and not from the kept rows, so a dropped row still serves
      // in the test of the next one.
      const double d_in = row.spread - rows[i - 1].spread;
      const double d_out = rows[i + 1].spread - row.spread;
      // With a tolerance of 2, spreads of 1, 6, 1.5 drop the 6: it moves by 5 and then by -4.5,
      // and its neighbours differ by just 0.5. A jump that stays at its new level is kept.
      drop = std::fabs(d_in) > tol && std::fabs(d_out) > tol && d_in * d_out < 0 &&
             std::fabs(rows[i + 1].spread - rows[i - 1].spread) <= tol;
    }
    if (!drop) out.push_back(row);
  }
  out.push_back(rows.back());
  return out;
}

std::pair<std::string, std::string> spread_pair(const SpreadRow& row) {
  return {row.front_contract, row.next_contract};
}

std::vector<SpreadRow> trailing_same_pair_spread(const std::vector<SpreadRow>& rows) {
  if (rows.empty()) return rows;
  // The walk back stops at the first other pair, so an older run of the same pair is not joined
  // on.
  const auto pair = spread_pair(rows.back());
  std::size_t start = rows.size() - 1;
  while (start > 0 && spread_pair(rows[start - 1]) == pair) --start;
  return {rows.begin() + static_cast<std::ptrdiff_t>(start), rows.end()};
}

std::vector<SpreadRow> trailing_contiguous_spread(const std::vector<SpreadRow>& rows,
                                                  int max_gap_days) {
  if (rows.size() < 2) return rows;
  // Going from the newest row backwards finds the latest gap first. A gap of exactly max_gap_days
  // is accepted, and a pair with an unreadable date is not taken as a gap.
  for (std::size_t i = rows.size() - 1; i > 0; --i) {
    auto cur = core::coerce_iso_date(rows[i].date);
    auto prev = core::coerce_iso_date(rows[i - 1].date);
    if (cur && prev && (*cur - *prev).count() > max_gap_days)
      return {rows.begin() + static_cast<std::ptrdiff_t>(i), rows.end()};
  }
  return rows;
}

std::vector<SpreadRow> build_calendar_spread_series(const CandidateLegsByDay& candidate_legs,
                                                    const DeferredLegByDay& deferred_legs,
                                                    const SettledLegsByDay& settled_legs) {
  // The listed chain: every chain index the scan saw with a usable close.
  std::set<int> listed;
  for (const auto& [day, legs] : candidate_legs)
    for (const auto& leg : legs)
      if (leg.chain_index && has_close(leg)) listed.insert(*leg.chain_index);
  for (const auto& [day, leg] : deferred_legs)
    if (leg.chain_index && has_close(leg)) listed.insert(*leg.chain_index);
  for (const auto& [day, by_chain] : settled_legs)
    for (const auto& [chain, leg] : by_chain) listed.insert(chain);

  std::vector<std::pair<std::string, int>> leads;
  // The pointers refer to legs inside candidate_legs, which must stay unchanged until the rows are
  // built.
  std::map<std::string, std::vector<const ContractLegRow*>> day_legs;
  for (const auto& [day, legs] : candidate_legs) {
    std::vector<const ContractLegRow*> sorted;
    for (const auto& leg : legs)
      if (has_close(leg)) sorted.push_back(&leg);
    if (sorted.empty()) continue;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
      return expiry_sort_value(a->expiry) < expiry_sort_value(b->expiry);
    });
    const ContractLegRow* lead = sorted.front();
    // Legs are sorted by expiry and the comparison is strict, so equal volumes leave the nearer
    // expiry in the lead.
    for (const auto* leg : sorted)
      if (leg->roll_basis_volume > lead->roll_basis_volume) lead = leg;
    if (lead->roll_basis_volume <= 0) lead = sorted.front();
    // Skipping the day before both insertions keeps leads and day_legs in step, which the
    // day_legs.at lookup below relies on.
    if (!lead->chain_index) continue;
    leads.emplace_back(day, *lead->chain_index);
    day_legs.emplace(day, std::move(sorted));
  }

  const auto fronts = stabilised_front_chain(leads);
  std::vector<SpreadRow> rows;
  for (const auto& [day, front_chain] : fronts) {
    const auto& legs = day_legs.at(day);
    // A plain copy: clang 14 cannot capture a structured binding in a lambda.
    auto front_it = std::find_if(legs.begin(), legs.end(), [&, front = front_chain](const auto* leg) {
      return leg->chain_index == front;
    });
    // The smoothed front can differ from the day's own lead and may have no leg that day, in which
    // case the day gets no row.
    if (front_it == legs.end()) continue;
    // Chain indexes may have holes: with 3, 5, 6 listed, front 3 pairs with 5. A front that is
    // last in the list has no partner.
    auto succ = listed.upper_bound(front_chain);
    if (succ == listed.end()) continue;
    const int target = *succ;

    std::optional<std::pair<std::string, double>> next;  // (contract symbol, close)
    auto cand = std::find_if(legs.begin(), legs.end(),
                             [&](const auto* leg) { return leg->chain_index == target; });
    // The target stays fixed while the sources are tried in turn. The day's single deferred leg
    // may belong to another index, and then the settled closes are tried, so a farther contract
    // never replaces a missing one.
    if (cand != legs.end()) {
      next.emplace((*cand)->contract_symbol, (*cand)->close);
    } else if (auto d = deferred_legs.find(day);
               d != deferred_legs.end() && has_close(d->second) && d->second.chain_index == target) {
      next.emplace(d->second.contract_symbol, d->second.close);
    } else if (auto s = settled_legs.find(day); s != settled_legs.end()) {
      if (auto leg = s->second.find(target); leg != s->second.end())
        next.emplace(leg->second.contract_symbol, leg->second.close);
    }
    if (!next) continue;

    const ContractLegRow& front = **front_it;
    SpreadRow row;
    row.date = day;
    row.spread = round6(front.close - next->second);
    row.front_contract = front.contract_symbol;
    row.next_contract = next->first;
    row.front_close = round6(front.close);
    row.next_close = round6(next->second);
    rows.push_back(std::move(row));
  }

  // Spikes go first, so that a single bad row with another pair cannot cut the same-pair run
  // short.
  rows = trailing_contiguous_spread(trailing_same_pair_spread(drop_spread_spike_reverts(rows)));
  if (rows.size() > SPREAD_MAX_ROWS)
    rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(SPREAD_MAX_ROWS));
  return rows;
}

}  // namespace orvanta::series
