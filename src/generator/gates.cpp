/*
 * Decides whether newly fetched rows or those stored by the previous run are kept, and reads the
 * stored payloads that such a comparison needs. For a history, series_dates reduces the rows to
 * sorted distinct days, series_health measures them, and history_looks_worse compares the two
 * measures; the choose functions then return the winning rows with the reason. Contract quotes and
 * spreads follow shorter rules of their own, without the health measure. The JSON overloads
 * convert to core::Rows and go through the same comparison, so a rule has to be changed in one
 * place only. No state is kept between calls.
 */
#include "generator/gates.hpp"

#include <algorithm>
#include <set>

#include "core/atomic_file.hpp"

namespace orvanta::generator {
namespace fs = std::filesystem;

namespace {

int days_between(core::Days a, core::Days b) { return static_cast<int>((b - a).count()); }

// Scans all rows instead of trusting the last one, so unordered rows still give their newest day.
// Rows without a readable date are passed over; nullopt means that none had one.
std::optional<core::Days> last_day(const core::Rows& rows) {
  std::optional<core::Days> last;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (auto d = rows.date(i); d && (!last || *d > *last)) last = d;
  return last;
}

long long points_of(const json& health) { return core::get_int(health, "points").value_or(0); }

bool is_priced(std::string_view kind) { return kind == KIND_PRICE || kind == KIND_VOLUME; }

}  // namespace

// The prefix test comes first, so the name has at least five characters when the suffix is cut;
// substr would throw on a start beyond the end. Ten is the length of the prefix plus that of the
// suffix.
bool is_category_file_name(std::string_view name) {
  return name.rfind("data_", 0) == 0 && name.size() >= 10 && name.substr(name.size() - 5) == ".json" &&
         name != "data_quality.json";
}

void read_market_payloads_file(const fs::path& path, core::CategoryFileReader& reader,
                               std::map<std::string, core::Payload>& out) {
  std::string text;
  if (!core::read_file(path, text)) return;
  auto payloads = reader.parse(text);
  text = std::string();  // the text is as large as the payloads: let it go before they are moved
  if (!payloads) return;
  for (auto& [key, payload] : *payloads) out[key] = std::move(payload);
}

void read_market_payloads_file(const fs::path& path, std::map<std::string, json>& out) {
  core::CategoryFileReader reader;
  std::map<std::string, core::Payload> payloads;
  read_market_payloads_file(path, reader, payloads);
  for (auto& [key, payload] : payloads) out[key] = payload.to_json();
}

std::map<std::string, json> load_existing_market_payloads(const fs::path& data_dir) {
  std::map<std::string, json> out;
  std::error_code ec;
  // With the error_code form a missing directory does not throw: a first run simply gets an empty
  // map. An error further on ends the loop and keeps what was read until then.
  fs::directory_iterator it(data_dir, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_category_file_name(it->path().filename().string())) read_market_payloads_file(it->path(), out);
  }
  return out;
}

std::vector<core::Days> series_dates(const core::Rows& rows) {
  std::vector<core::Days> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (auto d = rows.date(i)) out.push_back(*d);
  // Stored and fresh series are nearly always in date order already.
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  // std::unique drops only neighbouring equals, so the dates must be sorted by now. Two rows of
  // the same day therefore count as one point in the health record.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<core::Days> series_dates(const json& rows) { return series_dates(core::Rows::from_json(rows)); }

namespace {

// Needs ascending dates. The first pair compared is (from, from + 1), so the distance leading up
// to `from` is left out; an empty or single-date range gives 0.
int max_gap(const std::vector<core::Days>& dates, size_t from) {
  int gap = 0;
  for (size_t i = from + 1; i < dates.size(); ++i) gap = std::max(gap, days_between(dates[i - 1], dates[i]));
  return gap;
}

// The window is counted back from the series' own last date, not from today, so age alone adds no
// gap. With 1095 days and a last date of 2024-06-28 it starts at 2021-06-29; a hole that straddles
// the start is not measured.
int recent_gap(const std::vector<core::Days>& dates, int window) {
  if (dates.size() < 2) return 0;
  const core::Days start = dates.back() - date::days{window};
  const size_t from = static_cast<size_t>(std::lower_bound(dates.begin(), dates.end(), start) - dates.begin());
  if (dates.size() - from < 2) return 0;
  return max_gap(dates, from);
}

}  // namespace

int recent_max_gap_days(const core::Rows& rows, int window) { return recent_gap(series_dates(rows), window); }

int recent_max_gap_days(const json& rows, int window) {
  return recent_max_gap_days(core::Rows::from_json(rows), window);
}

json series_health(const core::Rows& rows, std::string_view kind) {
  const auto dates = series_dates(rows);
  json h = json::object();
  // This record has a null end and no recent_gap_days. Code that reads those must test the points
  // first, as history_looks_worse does.
  if (dates.empty()) {
    h["status"] = "missing";
    h["points"] = 0;
    h["years"] = 0;
    h["start"] = nullptr;
    h["end"] = nullptr;
    h["max_gap_days"] = nullptr;
    return h;
  }
  // The dates are sorted: a year is counted at its first date.
  long long year_count = 0;
  core::Days next_year{};
  for (auto d : dates) {
    // The year_count test lets the first date through even when it lies before 1970, where
    // next_year starts out. For 2020-12-30, 2021-01-04 and 2021-06-01 the limit moves to
    // 2021-01-01, then 2022-01-01, and the third date is skipped: two years.
    if (year_count > 0 && d < next_year) continue;
    ++year_count;
    next_year = core::Days{(date::year_month_day{d}.year() + date::years{1}) / date::January / 1};
  }
  const auto points = static_cast<long long>(dates.size());
  const int whole_gap = max_gap(dates, 0);
  std::string status = "ok";
  // Years are calendar years touched, however few dates each has. A price series of 800 days over
  // five years is limited because it misses the 900 points, although its years suffice. The
  // generic kind has no minimum.
  if ((kind == KIND_PRICE && (points < 900 || year_count < 4)) || (kind == KIND_SEASONAL && year_count < 15) ||
      (kind == KIND_VOLUME && points < 180))
    status = "limited_history";
  // Runs after the length test so that "gappy" replaces "limited_history" when both apply. It
  // looks at the whole series: a gap of 21 days still passes, 22 does not.
  if (is_priced(kind) && whole_gap > 21) status = "gappy";
  h["status"] = status;
  h["points"] = points;
  h["years"] = year_count;
  h["start"] = core::iso(dates.front());
  h["end"] = core::iso(dates.back());
  h["max_gap_days"] = whole_gap;
  h["recent_gap_days"] = recent_gap(dates, YF_HISTORY_GAP_WINDOW_DAYS);
  return h;
}

json series_health(const json& rows, std::string_view kind) { return series_health(core::Rows::from_json(rows), kind); }

// The tests run in order and the first that applies supplies the reason. The two emptiness tests
// must stay on top, because the date parsing below them reads "end" as a string and an empty
// series has null there.
GateVerdict history_looks_worse(const core::Rows& fresh, const core::Rows& previous, std::string_view kind) {
  GateVerdict v;
  v.fresh = series_health(fresh, kind);
  v.previous = series_health(previous, kind);
  const long long fresh_points = points_of(v.fresh), prev_points = points_of(v.previous);
  auto verdict = [&](bool previous_wins, const char* reason) {
    v.previous_wins = previous_wins;
    v.reason = reason;
    return v;
  };
  // When both sides are empty this test answers first, so the empty fresh series is chosen.
  if (prev_points == 0) return verdict(false, "no_previous_history");
  if (fresh_points == 0) return verdict(true, "fresh_history_missing");
  const auto fresh_end = core::parse_iso_date(v.fresh["end"].get<std::string>());
  const auto prev_end = core::parse_iso_date(v.previous["end"].get<std::string>());
  // Positive when the stored history ends later. A fresh end of 2024-03-01 against a stored
  // 2024-03-08 is 7 days and passes; a stored 2024-03-09 makes it 8 and the stored history wins.
  if (days_between(*fresh_end, *prev_end) > 7) return verdict(true, "fresh_history_older_than_local_store");
  const double keep = kind == KIND_SEASONAL ? 0.9 : 0.75;
  // Against 1000 stored points a price series needs 750 to pass, so 749 loses; a seasonal series
  // needs 900.
  if (static_cast<double>(fresh_points) < static_cast<double>(prev_points) * keep)
    return verdict(true, "fresh_history_materially_shorter");
  // Up to two years may be lost: 18 fresh against 20 stored passes (20 < 20 is false), 17 does not
  // (19 < 20).
  if (kind == KIND_SEASONAL &&
      core::get_int(v.fresh, "years").value_or(0) + 2 < core::get_int(v.previous, "years").value_or(0))
    return verdict(true, "fresh_seasonal_years_materially_shorter");
  // A fresh gap counts against the fresh rows only if the stored ones are clearly better, at 14
  // days or less. A hole present in both histories therefore does not hold back the new data.
  if (is_priced(kind) && core::get_int(v.fresh, "recent_gap_days").value_or(0) > 21 &&
      core::get_int(v.previous, "recent_gap_days").value_or(0) <= 14)
    return verdict(true, "fresh_history_has_large_gaps");
  return verdict(false, "fresh_history_accepted");
}

GateVerdict history_looks_worse(const json& fresh, const json& previous, std::string_view kind) {
  return history_looks_worse(core::Rows::from_json(fresh), core::Rows::from_json(previous), kind);
}

namespace {

// The choice of the JSON forms: the verdict over the rows, the chosen JSON array itself.
SeriesChoice choice_of(GateVerdict v, json&& chosen) {
  SeriesChoice c;
  // Anything but an array, such as null for a market without stored data, becomes an empty array,
  // so readers of the choice can rely on the type.
  c.series = chosen.is_array() ? std::move(chosen) : json::array();
  c.used = v.previous_wins ? "previous_local_store" : "fresh_api";
  c.reason = std::move(v.reason);
  c.fresh = std::move(v.fresh);
  c.previous = std::move(v.previous);
  return c;
}

}  // namespace

SeriesRowsChoice choose_fresh_or_previous_series(core::Rows&& fresh, core::Rows&& previous, std::string_view kind) {
  GateVerdict v = history_looks_worse(fresh, previous, kind);
  SeriesRowsChoice c;
  // The verdict must be complete before this move, since it measures both row sets. Only the
  // winner is moved from; the other argument stays intact with the caller.
  c.series = std::move(v.previous_wins ? previous : fresh);
  c.used = v.previous_wins ? "previous_local_store" : "fresh_api";
  c.reason = std::move(v.reason);
  c.fresh = std::move(v.fresh);
  c.previous = std::move(v.previous);
  return c;
}

SeriesChoice choose_fresh_or_previous_series(const json& fresh, const json& previous, std::string_view kind) {
  GateVerdict v = history_looks_worse(fresh, previous, kind);
  json chosen = v.previous_wins ? previous : fresh;
  return choice_of(std::move(v), std::move(chosen));
}

SeriesChoice choose_fresh_or_previous_series(json&& fresh, json&& previous, std::string_view kind) {
  GateVerdict v = history_looks_worse(fresh, previous, kind);
  json& chosen = v.previous_wins ? previous : fresh;
  return choice_of(std::move(v), std::move(chosen));
}

std::optional<json> settled_contract_for_history(const core::Rows& history, const json& by_date,
                                                 const json& previous) {
  if (history.empty()) return std::nullopt;
  auto last_day = history.iso_day(history.size() - 1);
  if (!last_day) return std::nullopt;
  const std::string& day = *last_day;
  auto stamp = [&](const std::string& symbol) {
    json s = json::object();
    s["yf_symbol"] = symbol;
    s["date"] = day;
    return s;
  };
  if (by_date.is_object()) {
    if (auto symbol = core::get_string(by_date, day); symbol && !symbol->empty()) return stamp(*symbol);
  }
  if (previous.is_object()) {
    auto symbol = core::get_string(previous, "yf_symbol");
    // The earlier stamp is reused only for the very day the history ends on. If the history ends
    // on 2024-05-03 and the stamp says 2024-05-02, the result is nullopt rather than an outdated
    // contract.
    if (symbol && !symbol->empty() && core::row_iso_day(previous) == day) return stamp(*symbol);
  }
  return std::nullopt;
}

std::optional<json> settled_contract_for_history(const json& history, const json& by_date, const json& previous) {
  // Only the last row is read: it alone is converted.
  core::Rows last;
  // Leaves `last` empty for a non-array or an empty history, which the Rows form answers with
  // nullopt.
  if (history.is_array() && !history.empty()) last.push_json(history.back());
  return settled_contract_for_history(last, by_date, previous);
}

core::Rows choose_fresh_or_previous_contracts(const core::Rows& fresh, const core::Rows& previous) {
  using Key = core::Rows::Key;
  const Key prev_symbol = previous.key("yf_symbol"), prev_available = previous.key("available");
  std::map<std::string_view, std::size_t> by_symbol;  // the last stored row of each symbol
  for (std::size_t i = 0; i < previous.size(); ++i)
    if (auto symbol = previous.text(i, prev_symbol)) by_symbol[*symbol] = i;
  static constexpr const char* kQuoteFields[] = {"last", "change", "change_pct", "volume", "open_interest",
                                                 "available"};
  const Key symbol_key = fresh.key("yf_symbol"), available = fresh.key("available");
  core::Rows out;
  out.reserve(fresh.size());
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    out.push_row(fresh, i);
    auto symbol = fresh.text(i, symbol_key);
    // The fresh board fixes which contracts appear and in what order. A row stays as fetched if
    // its quote is available or it has no symbol to look up; stored contracts absent from the
    // fresh board are not added.
    if (fresh.flag(i, available) || !symbol) continue;
    auto it = by_symbol.find(*symbol);
    if (it == by_symbol.end() || !previous.flag(it->second, prev_available)) continue;
    // The stored quote's fields (null where it has none) replace the fresh row's.
    const std::size_t row = out.size() - 1;
    // "available" is one of the copied fields, so the row becomes available along with its quote.
    // Keys are looked up separately in `out` and `previous`, as each Rows has its own.
    for (const char* field : kQuoteFields)
      out.set(row, out.add_key(field), previous.value(it->second, previous.key(field)).value_or(json(nullptr)));
    out.set(row, out.add_key("source"), json("previous_local_store"));
  }
  return out;
}

core::Rows choose_fresh_or_previous_spread(core::Rows&& fresh, core::Rows&& previous) {
  const auto prev_last = last_day(previous);
  // Without a dated stored row there is nothing to fall back on, so the fresh rows are returned
  // even when empty.
  if (!prev_last) return std::move(fresh);
  const auto fresh_last = last_day(fresh);
  // A tie goes to the fresh rows. Otherwise the stored series is taken whole; the two are not
  // merged by day.
  if (fresh_last && *fresh_last >= *prev_last) return std::move(fresh);
  const core::Rows::Key source = previous.add_key("source");
  const json tag("previous_local_store");
  for (std::size_t i = 0; i < previous.size(); ++i)
    if (previous.is_object(i)) previous.set(i, source, tag);
  return std::move(previous);
}

}  // namespace orvanta::generator
