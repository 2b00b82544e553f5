/*
 * Builds the daily volume and open-interest series of a market by merging rows from several
 * sources into one row per day. Typed and JSON rows are first reduced to a day and a positive
 * whole value; a map keyed by day then removes duplicates and puts the days in date order, and
 * only the newest `max_points` days are kept. The merges take their inputs in a fixed order,
 * because a tie goes to the row considered later. The volume merge ends by marking runs of
 * implausibly low volume, and stored rows that carry this mark are left out of a later merge.
 * Volumes cached per contract are summed by day on a separate path that reads JSON files.
 */
#include "generator/reconcile.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "core/atomic_file.hpp"
#include "core/dates.hpp"
#include "core/price.hpp"
#include "market/catalogue.hpp"
#include "market/contracts.hpp"
#include "market/settled_rules.hpp"

namespace orvanta::generator {
namespace {

using market::median;
using market::YF_VOLUME_SUSPECT_LOOKBACK;
using market::YF_VOLUME_SUSPECT_MIN_REFERENCE;
using market::YF_VOLUME_SUSPECT_MIN_RUN;
using market::YF_VOLUME_SUSPECT_RATIO;
using market::YF_VOLUME_SUSPECT_RECENT_DAYS;

// This text is both written into marked rows and matched by merge_volume_series to leave stored
// ones out. If it changed, rows stored under the old text would take part in the merge again as
// rows of an ordinary source.
constexpr const char* kSuspectSource = "yfinance_volume_suspect_low";
constexpr const char* kSuspectMethod = "suspect_missing_active_contract_volume";

// A whole number from a JSON value (fractions truncated); nullopt for null or non-numbers.
std::optional<long long> whole(const json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return core::json_whole_int(v);
  if (v.is_number_float()) return core::truncated_int(v.get<double>());
  // A text counts as a number when it parses as a decimal: "1250.7" gives 1250, and a text that
  // does not parse gives nullopt.
  if (v.is_string()) {
    const auto d = core::parse_decimal(v.get_ref<const std::string&>());
    if (!d) return std::nullopt;
    return core::truncated_int(*d);
  }
  return std::nullopt;
}

std::optional<long long> field_whole(const json& row, const char* key) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(key);
  return it == row.end() ? std::nullopt : whole(*it);
}

// The row's day (as "YYYY-MM-DD") and its positive whole value, or nullopt.
std::optional<std::pair<std::string, long long>> day_and_value(const json& row, const char* key) {
  auto date = core::row_iso_day(row);
  if (!date) return std::nullopt;
  auto value = field_whole(row, key);
  if (!value || *value <= 0) return std::nullopt;
  return std::make_pair(std::move(*date), *value);
}

// merge_volume_series compares ranks only when at least one of the two sources is neither of these
// names. There a named source beats any other source, and two others tie at 0.
int volume_rank(std::string_view s) {
  if (s == "yfinance_continuous_volume") return 1;
  if (s == "yfinance_contract_sum") return 2;
  return 0;
}

// The keys are "YYYY-MM-DD" texts, whose text order is date order, so skipping from the front
// drops the oldest days: 5 days with `max_points` 3 skip 2. A limit of zero or less gives an empty
// array. The rows are moved out, so the map's values must not be used afterwards.
json keep_last(std::map<std::string, json>& by_day, int max_points) {
  json out = json::array();
  size_t skip = by_day.size() > static_cast<size_t>(std::max(max_points, 0))
                    ? by_day.size() - static_cast<size_t>(std::max(max_points, 0))
                    : 0;
  for (auto& [day, row] : by_day) {
    if (skip) { --skip; continue; }
    out.push_back(std::move(row));
  }
  return out;
}

using Key = core::Rows::Key;

// Member `k` of row `i` read as `whole` reads it: the typed read serves the usual whole number,
// the member's JSON value only a fraction or a text.
std::optional<long long> whole_at(const core::Rows& rows, std::size_t i, Key k) {
  if (auto w = rows.whole(i, k)) return w;
  auto v = rows.value(i, k);
  return v ? whole(*v) : std::nullopt;
}

struct DayValue {
  core::Days day;
  long long value;
};

// Row `i`'s day and the positive whole value of member `k`, or nullopt.
std::optional<DayValue> day_and_value(const core::Rows& rows, std::size_t i, Key k) {
  auto day = rows.date(i);
  if (!day) return std::nullopt;
  auto value = whole_at(rows, i, k);
  if (!value || *value <= 0) return std::nullopt;
  return DayValue{*day, *value};
}

// The earliest day of `rows` that can still be among the last `max_points` days of a merge they
// take part in: when the rows hold `max_points` later days of their own, those fill the window
// whatever else is merged. None (every row can) when they hold no more than `max_points` days.
std::optional<core::Days> first_reachable_day(const core::Rows& rows, Key k, int max_points) {
  if (max_points <= 0 || rows.size() <= static_cast<size_t>(max_points)) return std::nullopt;
  std::vector<core::Days> days;
  days.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (auto dv = day_and_value(rows, i, k)) days.push_back(dv->day);
  // A price history is nearly always in date order already.
  if (!std::is_sorted(days.begin(), days.end())) std::sort(days.begin(), days.end());
  // Repeated days must go before the count. Days 1, 2, 2, 3 with `max_points` 3 are three distinct
  // days and need no bound; counted as four, they would give day 2 as the bound and lose day 1.
  // `unique` removes only neighbours, hence the sort before it.
  days.erase(std::unique(days.begin(), days.end()), days.end());
  if (days.size() <= static_cast<size_t>(max_points)) return std::nullopt;
  // With 10 distinct days and `max_points` 3 this is index 7, the third day from the end.
  return days[days.size() - static_cast<size_t>(max_points)];
}

// Turns each bar with a day and a positive volume into a row, in the order of the bars and without
// merging repeated days. `first_day` is inclusive; nullopt keeps every day.
core::Rows volume_rows_from(const core::Rows& bars, std::string_view source, std::string_view method,
                            std::optional<int> contract_count, std::optional<core::Days> first_day) {
  core::Rows out;
  const Key volume = bars.key("volume");
  const Key k_date = out.add_key("date"), k_volume = out.add_key("volume"), k_source = out.add_key("source"),
            k_method = out.add_key("method");
  // The member is added only when a count was given, and the loop tests the same condition, so
  // NO_KEY is never written through.
  const Key k_count = contract_count ? out.add_key("contract_count") : core::Rows::NO_KEY;
  for (std::size_t i = 0; i < bars.size(); ++i) {
    auto dv = day_and_value(bars, i, volume);
    if (!dv || (first_day && dv->day < *first_day)) continue;
    out.begin_row();
    out.add_day(k_date, dv->day);
    out.add(k_volume, dv->value);
    out.add(k_source, source);
    out.add(k_method, method);
    if (contract_count) out.add(k_count, static_cast<long long>(*contract_count));
  }
  return out;
}

}  // namespace

core::Rows volume_series_from_history(const core::Rows& bars, std::string_view source, std::string_view method,
                                      std::optional<int> contract_count) {
  return volume_rows_from(bars, source, method, contract_count, std::nullopt);
}

json volume_series_from_history(const json& bars, std::string_view source, std::string_view method,
                                std::optional<int> contract_count) {
  // The converted argument selects the typed overload, so this does not call itself.
  return volume_series_from_history(core::Rows::from_json(bars), source, method, contract_count).to_json();
}

// Rows without a day or with an open interest of zero or less are dropped. Order and repeated days
// stay as they are; merge_oi_series settles the repeats.
core::Rows oi_series_from_cot(const core::Rows& cot_rows) {
  core::Rows out;
  const Key oi = cot_rows.key("oi");
  const Key k_date = out.add_key("date"), k_oi = out.add_key("oi"), k_source = out.add_key("source"),
            k_method = out.add_key("method");
  for (std::size_t i = 0; i < cot_rows.size(); ++i) {
    auto dv = day_and_value(cot_rows, i, oi);
    if (!dv) continue;
    out.begin_row();
    out.add_day(k_date, dv->day);
    out.add(k_oi, dv->value);
    out.add(k_source, "cftc_cot");
    out.add(k_method, "weekly_total_open_interest_from_cftc_cot");
  }
  return out;
}

core::Rows merge_oi_series(const core::Rows& stored, const core::Rows& cot_series, int max_points) {
  // The row held for each day; a COT row replaces a stored row of the same day unless that one
  // ranks higher.
  struct Held {
    const core::Rows* rows;
    std::size_t i;
    int rank;
  };
  std::map<core::Days, Held> by_day;
  auto consider = [&](const core::Rows& rows) {
    const Key oi = rows.key("oi"), source = rows.key("source");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      auto dv = day_and_value(rows, i, oi);
      if (!dv) continue;
      // A row without a source compares unequal and gets rank 0.
      const Held candidate{&rows, i, rows.text(i, source) == std::optional<std::string_view>("cftc_cot") ? 1 : 0};
      auto [it, added] = by_day.try_emplace(dv->day, candidate);
      // Equal ranks go to the later row. Rows from oi_series_from_cot all have rank 1, so they
      // replace any stored row of their day; among stored rows, one with another source cannot
      // displace a "cftc_cot" row.
      if (!added && candidate.rank >= it->second.rank) it->second = candidate;
    }
  };
  consider(stored);
  // Kept in a named local because `by_day` holds pointers into it until the last loop has copied
  // the rows.
  const core::Rows from_cot = oi_series_from_cot(cot_series);
  consider(from_cot);
  const std::size_t limit = static_cast<std::size_t>(std::max(max_points, 0));
  // The map runs from the oldest day to the newest, so the skipped entries are the oldest ones.
  std::size_t skip = by_day.size() > limit ? by_day.size() - limit : 0;
  core::Rows out;
  out.reserve(by_day.size() - skip);
  for (const auto& [day, held] : by_day) {
    if (skip) { --skip; continue; }
    out.push_row(*held.rows, held.i);
  }
  return out;
}

// Between two rows of these sources the merge compares the volumes themselves, not the ranks.
bool is_yfinance_volume_source(std::string_view s) {
  return s == "yfinance_continuous_volume" || s == "yfinance_contract_sum";
}

// Rows must come oldest first: each volume is judged against the median of earlier normal volumes,
// and a run is a stretch of neighbouring rows. The first pass finds the latest day, the second
// flags single rows, and the third marks only runs that are long enough. "volume" itself is not
// changed.
core::Rows mark_suspect_yfinance_volume_holes(core::Rows rows) {
  const Key volume = rows.key("volume");
  const std::size_t n = rows.size();
  std::vector<std::optional<core::Days>> days(n);
  std::optional<core::Days> latest;
  for (std::size_t i = 0; i < n; ++i) {
    days[i] = rows.date(i);
    if (days[i] && (!latest || *days[i] > *latest)) latest = days[i];
  }
  std::optional<core::Days> recent_start;
  if (latest) recent_start = *latest - date::days{YF_VOLUME_SUSPECT_RECENT_DAYS};

  std::vector<double> reference;
  std::vector<bool> suspect(n, false);
  for (size_t i = 0; i < n; ++i) {
    auto vol = whole_at(rows, i, volume);
    // A row without a readable volume stays unflagged and therefore ends a run.
    if (!vol) continue;
    const size_t lookback = static_cast<size_t>(YF_VOLUME_SUSPECT_LOOKBACK);
    size_t from = reference.size() > lookback ? reference.size() - lookback : 0;
    auto ref = median(std::vector<double>(reference.begin() + static_cast<long>(from), reference.end()));
    const std::optional<core::Days>& day = days[i];
    // Only recent days are judged, and only against a reference large enough to mean something.
    // With a ratio of 0.1 and a median of 50000, for example, a volume of 4000 is flagged and 6000
    // is not.
    bool is_suspect = day && recent_start && *day >= *recent_start && ref && *ref >= static_cast<double>(YF_VOLUME_SUSPECT_MIN_REFERENCE) &&
                      *vol > 0 && static_cast<double>(*vol) < YF_VOLUME_SUSPECT_RATIO * *ref;
    suspect[i] = is_suspect;
    // Flagged volumes stay out of the reference; otherwise a long hole would pull the median down
    // until its own low volumes looked normal. Volumes below the minimum reference are left out
    // too.
    if (!is_suspect && *vol >= YF_VOLUME_SUSPECT_MIN_REFERENCE)
      reference.push_back(static_cast<double>(*vol));
  }
  const json suspect_source(kSuspectSource), suspect_method(kSuspectMethod), flag(true);
  for (size_t i = 0; i < n;) {
    if (!suspect[i]) { ++i; continue; }
    size_t j = i;
    while (j < n && suspect[j]) ++j;
    // The run is rows `i` up to but not including `j`. With a minimum run of 3, flagged rows 4 and
    // 5 alone stay unmarked, while rows 4 to 6 are all marked.
    if (j - i >= static_cast<size_t>(YF_VOLUME_SUSPECT_MIN_RUN)) {
      const Key k_raw = rows.add_key("raw_volume"), k_source = rows.add_key("source"),
                k_method = rows.add_key("method"), k_suspect = rows.add_key("suspect");
      for (size_t k = i; k < j; ++k) {
        // The value is present, since a row is flagged only after its volume was read.
        rows.set(k, k_raw, *rows.value(k, volume));
        rows.set(k, k_source, suspect_source);
        rows.set(k, k_method, suspect_method);
        rows.set(k, k_suspect, flag);
      }
    }
    i = j;
  }
  return rows;
}

json mark_suspect_yfinance_volume_holes(const json& rows) {
  return mark_suspect_yfinance_volume_holes(core::Rows::from_json(rows)).to_json();
}

// The fallback goes first, then the stored rows, then the fresh ones, so a fresh row wins every
// tie. A stored contract sum of 1200 stays against a fresh continuous volume of 900 but gives way
// to one of 1200. A stored row of any other source gives way to a fresh Yahoo row whatever the
// volumes.
core::Rows merge_volume_series(const core::Rows& stored, const core::Rows& fresh, const core::Rows* fallback_history,
                               int max_points) {
  // The row held for each day, decided first: a row is copied only once it is kept, and most
  // days are seen up to three times.
  struct Held {
    const core::Rows* rows;
    std::size_t i;
    long long volume;
    // The key belongs to this row's own `rows`, so it travels with the row: the other candidate
    // for the day may come from a different Rows object.
    Key source;
  };
  std::map<core::Days, Held> by_day;
  auto consider = [&](const core::Rows& rows, auto&& left_out) {
    const Key volume = rows.key("volume"), source = rows.key("source");
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (left_out(rows, i, source)) continue;
      auto dv = day_and_value(rows, i, volume);
      if (!dv) continue;
      const Held candidate{&rows, i, dv->value, source};
      auto [it, added] = by_day.try_emplace(dv->day, candidate);
      if (added) continue;
      const Held& held = it->second;
      const std::string_view held_src = held.rows->text(held.i, held.source).value_or(""),
                             new_src = rows.text(i, source).value_or("");
      bool replace;
      if (is_yfinance_volume_source(held_src) && is_yfinance_volume_source(new_src))
        replace = dv->value >= held.volume;
      else
        replace = volume_rank(new_src) >= volume_rank(held_src);
      if (replace) it->second = candidate;
    }
  };
  auto none = [](const core::Rows&, std::size_t, Key) { return false; };
  // Only the fallback's days that can reach the kept window are turned into rows: a long price
  // history would otherwise be converted in full to keep its last `max_points` days.
  core::Rows fallback;
  // `fallback` is declared outside this block because `by_day` points into it until the last loop.
  if (fallback_history) {
    fallback = volume_rows_from(*fallback_history, "yfinance_continuous_volume", "continuous_contract_volume_fallback",
                                1, first_reachable_day(*fallback_history, fallback_history->key("volume"), max_points));
    consider(fallback, none);
  }
  const Key estimated = stored.key("estimated");
  // Estimated, gap-filled and suspect rows do not compete, so their day falls to the fallback or
  // fresh row, or is missing when neither has one.
  consider(stored, [&](const core::Rows& rows, std::size_t i, Key source) {
    if (rows.flag(i, estimated)) return true;
    const std::string_view src = rows.text(i, source).value_or("");
    return src == "yfinance_volume_gap_fill" || src == kSuspectSource;
  });
  consider(fresh, none);

  const std::size_t limit = static_cast<std::size_t>(std::max(max_points, 0));
  std::size_t skip = by_day.size() > limit ? by_day.size() - limit : 0;
  core::Rows out;
  out.reserve(by_day.size() - skip);
  const Key k_date = out.add_key("date"), k_volume = out.add_key("volume");
  for (const auto& [day, held] : by_day) {
    if (skip) { --skip; continue; }
    out.push_row(*held.rows, held.i);
    // The kept row with its day and whole volume as read.
    out.set(out.size() - 1, k_date, json(core::iso(day)));
    // A volume held as a fraction or a text becomes a plain whole number here.
    out.set(out.size() - 1, k_volume, json(held.volume));
  }
  // Marking runs after the cut, so its reference volumes come only from the kept days.
  return mark_suspect_yfinance_volume_holes(std::move(out));
}

json merge_volume_series(const json& stored, const json& fresh, const json* fallback_history, int max_points) {
  // The optional owns the converted rows, which keeps the pointer passed below valid for the whole
  // call.
  std::optional<core::Rows> fallback;
  if (fallback_history) fallback = core::Rows::from_json(*fallback_history);
  return merge_volume_series(core::Rows::from_json(stored), core::Rows::from_json(fresh),
                             fallback ? &*fallback : nullptr, max_points)
      .to_json();
}

// Each run of other characters becomes one underscore: "GC=F" stays as it is, and "a / b" becomes
// "a_b". The result is part of a cache file name, so a change here means that files under the old
// names are no longer found.
std::string safe_cache_token(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '=' || c == '-';
    if (ok) { out.push_back(ch); in_run = false; }
    else if (!in_run) { out.push_back('_'); in_run = true; }
  }
  return out;
}

// Adds up the volumes of all the symbols for each day: 300 and 200 on one day give a volume of 500
// and a contract count of 2. A symbol whose file is absent, unreadable or of another shape is
// skipped, so a sum covers only the contracts that could be read.
json cached_contract_volume_from_symbols(const std::filesystem::path& data_dir, const std::vector<std::string>& symbols,
                                         std::string_view period) {
  const auto folder = data_dir / "contract_history";
  // With the error code, a failed folder check gives an empty series instead of an exception.
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return json::array();
  std::map<std::string, std::pair<long long, std::set<std::string>>> by_day;
  for (const auto& sym : symbols) {
    if (sym.empty()) continue;
    std::string text;
    // The symbol "ABC.X" with the period "1y" reads "ABC.X_1y.json".
    if (!core::read_file(folder / (safe_cache_token(sym) + "_" + safe_cache_token(period) + ".json"), text)) continue;
    auto parsed = core::parse_json(text);
    if (!parsed || !parsed->is_object()) continue;
    auto hist = parsed->find("history");
    if (hist == parsed->end() || !hist->is_array()) continue;
    for (const auto& row : *hist) {
      auto dv = day_and_value(row, "volume");
      if (!dv) continue;
      // Volume is added for every row read, while the set counts each symbol once, however many
      // rows it has for the day.
      auto& slot = by_day[dv->first];
      slot.first += dv->second;
      slot.second.insert(sym);
    }
  }
  std::map<std::string, json> rows;
  for (auto& [day, agg] : by_day)
    rows.emplace(day, json{{"date", day}, {"volume", agg.first}, {"source", "yfinance_contract_sum"},
                           {"method", "cached_summed_yfinance_single_contract_histories"},
                           {"contract_count", static_cast<int>(agg.second.size())}});
  return keep_last(rows, market::YF_TOTAL_VOLUME_MAX_POINTS);
}

}  // namespace orvanta::generator

namespace orvanta::generator {

// Chooses the symbols whose cached files are summed. A market with the index proxy format returns
// an empty series before any candidate is built.
json cached_contract_volume_series(const std::filesystem::path& data_dir, const market::MarketConfig& cfg,
                                   std::string_view period, std::optional<core::Days> today) {
  if (cfg.chart_format == "dxy_index_proxy") return json::array();
  auto candidates = market::build_total_volume_contract_candidates(
      cfg, market::YF_TOTAL_VOLUME_LOOKBACK_MONTHS, market::YF_TOTAL_VOLUME_FORWARD_MONTHS,
      market::YF_TOTAL_VOLUME_MAX_CONTRACTS, today);
  // The look-ahead list is used only when the window of past and coming months yields no
  // candidate; the two lists are never combined.
  if (candidates.empty()) candidates = market::build_contract_candidates(cfg, market::YF_TOTAL_VOLUME_LOOKAHEAD, today);
  std::vector<std::string> symbols;
  for (const auto& c : candidates)
    if (!c.yf_symbol.empty()) symbols.push_back(c.yf_symbol);
  return cached_contract_volume_from_symbols(data_dir, symbols, period);
}

}  // namespace orvanta::generator
