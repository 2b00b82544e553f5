/*
 * Fetches, stores and shapes the weekly positions of the trader groups in three CFTC reports. The
 * spec table from make_specs drives these steps: it names the columns to query, fixes the position
 * of a group inside a week and orders the output. Answer rows become weeks per market code, weeks
 * become flat archive rows and back, and load_cot_detail_for_refresh merges fetched rows with
 * stored ones. For output, cot_detail_market_json turns one market's weeks into columns with net,
 * weekly change and index. Both readers keep a group's values only when long and short are
 * present, and report_json relies on that.
 */
#include "sources/cot_detail.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "core/console.hpp"
#include "core/http.hpp"
#include "core/upstream.hpp"
#include "core/url.hpp"
#include "sources/csv.hpp"
#include "core/text.hpp"

namespace orvanta::sources {
namespace fs = std::filesystem;

// ---- Groups and their keys -------------------------------------------------------------------
//
// The answer keys keep the service's own spelling: `swap__positions_short_all` (double "_"),
// legacy `noncomm_postions_spread_all` and `change_in_noncomm_spead_all`, `_all` present or
// missing per column. Never derive them from the text file's header names.

namespace {

using K = std::array<std::string_view, COT_FIELD_COUNT>;

// Shared by the three reports. The twelve keys run long, short, spread for positions, then
// changes, shares and trader counts, and their places must match the F_ constants. An empty key
// marks a column this group does not have; it is left out of the query and of the output.
const CotGroupSpec NONREPT{"nonrept", "Non-Reportables",
                           K{"nonrept_positions_long_all", "nonrept_positions_short_all", "",
                             "change_in_nonrept_long_all", "change_in_nonrept_short_all", "",
                             "pct_of_oi_nonrept_long_all", "pct_of_oi_nonrept_short_all", "", "", "", ""}};

// The order of groups within a report is a contract: CotDetailWeek::groups is indexed by it.
// Archive rows name their group by key, so reordering does not break stored data, but renaming a
// key makes cot_detail_from_rows drop the old rows. The order of the reports sets the order of
// requests and archive rows.
std::vector<CotReportSpec> make_specs() {
  CotReportSpec disagg{"disaggregated", "72hh-3qpy", DISAGGREGATED, {}};
  disagg.groups = {
      {"prod_merc", "Producer/Merchant",
       K{"prod_merc_positions_long", "prod_merc_positions_short", "", "change_in_prod_merc_long",
         "change_in_prod_merc_short", "", "pct_of_oi_prod_merc_long", "pct_of_oi_prod_merc_short", "",
         "traders_prod_merc_long_all", "traders_prod_merc_short_all", ""}},
      {"swap", "Swap Dealers",
       K{"swap_positions_long_all", "swap__positions_short_all", "swap__positions_spread_all",
         "change_in_swap_long_all", "change_in_swap_short_all", "change_in_swap_spread_all",
         "pct_of_oi_swap_long_all", "pct_of_oi_swap_short_all", "pct_of_oi_swap_spread_all",
         "traders_swap_long_all", "traders_swap_short_all", "traders_swap_spread_all"}},
      {"m_money", "Managed Money",
       K{"m_money_positions_long_all", "m_money_positions_short_all", "m_money_positions_spread",
         "change_in_m_money_long_all", "change_in_m_money_short_all", "change_in_m_money_spread",
         "pct_of_oi_m_money_long_all", "pct_of_oi_m_money_short_all", "pct_of_oi_m_money_spread",
         "traders_m_money_long_all", "traders_m_money_short_all", "traders_m_money_spread_all"}},
      {"other_rept", "Other Reportables",
       K{"other_rept_positions_long", "other_rept_positions_short", "other_rept_positions_spread",
         "change_in_other_rept_long", "change_in_other_rept_short", "change_in_other_rept_spread",
         "pct_of_oi_other_rept_long", "pct_of_oi_other_rept_short", "pct_of_oi_other_rept_spread",
         "traders_other_rept_long_all", "traders_other_rept_short", "traders_other_rept_spread"}},
      NONREPT,
  };
  CotReportSpec tff{"tff", "gpe5-46if", TFF, {}};
  tff.groups = {
      {"dealer", "Dealer/Intermediary",
       K{"dealer_positions_long_all", "dealer_positions_short_all", "dealer_positions_spread_all",
         "change_in_dealer_long_all", "change_in_dealer_short_all", "change_in_dealer_spread_all",
         "pct_of_oi_dealer_long_all", "pct_of_oi_dealer_short_all", "pct_of_oi_dealer_spread_all",
         "traders_dealer_long_all", "traders_dealer_short_all", "traders_dealer_spread_all"}},
      {"asset_mgr", "Asset Manager/Institutional",
       K{"asset_mgr_positions_long", "asset_mgr_positions_short", "asset_mgr_positions_spread",
         "change_in_asset_mgr_long", "change_in_asset_mgr_short", "change_in_asset_mgr_spread",
         "pct_of_oi_asset_mgr_long", "pct_of_oi_asset_mgr_short", "pct_of_oi_asset_mgr_spread",
         "traders_asset_mgr_long_all", "traders_asset_mgr_short_all", "traders_asset_mgr_spread"}},
      {"lev_money", "Leveraged Funds",
       K{"lev_money_positions_long", "lev_money_positions_short", "lev_money_positions_spread",
         "change_in_lev_money_long", "change_in_lev_money_short", "change_in_lev_money_spread",
         "pct_of_oi_lev_money_long", "pct_of_oi_lev_money_short", "pct_of_oi_lev_money_spread",
         "traders_lev_money_long_all", "traders_lev_money_short_all", "traders_lev_money_spread"}},
      {"other_rept", "Other Reportables",
       K{"other_rept_positions_long", "other_rept_positions_short", "other_rept_positions_spread",
         "change_in_other_rept_long", "change_in_other_rept_short", "change_in_other_rept_spread",
         "pct_of_oi_other_rept_long", "pct_of_oi_other_rept_short", "pct_of_oi_other_rept_spread",
         "traders_other_rept_long_all", "traders_other_rept_short", "traders_other_rept_spread"}},
      NONREPT,
  };
  CotReportSpec legacy{"legacy", "6dca-aqww", LEGACY, {}};
  legacy.groups = {
      {"comm", "Commercial",
       K{"comm_positions_long_all", "comm_positions_short_all", "", "change_in_comm_long_all",
         "change_in_comm_short_all", "", "pct_of_oi_comm_long_all", "pct_of_oi_comm_short_all", "",
         "traders_comm_long_all", "traders_comm_short_all", ""}},
      {"noncomm", "Non-Commercial",
       K{"noncomm_positions_long_all", "noncomm_positions_short_all", "noncomm_postions_spread_all",
         "change_in_noncomm_long_all", "change_in_noncomm_short_all", "change_in_noncomm_spead_all",
         "pct_of_oi_noncomm_long_all", "pct_of_oi_noncomm_short_all", "pct_of_oi_noncomm_spread",
         "traders_noncomm_long_all", "traders_noncomm_short_all", "traders_noncomm_spread_all"}},
      NONREPT,
  };
  return {disagg, tff, legacy};
}

// Shares keep their decimals while the other fields are whole numbers; both reading and writing
// ask here.
bool is_pct(int field) { return field == F_PCT_LONG || field == F_PCT_SHORT || field == F_PCT_SPREAD; }

// A number of the answer: positions and counts truncated to whole numbers, shares as given.
std::optional<double> read_number(const json& row, std::string_view key, bool fraction) {
  if (key.empty()) return std::nullopt;
  auto it = row.find(std::string(key));
  if (it == row.end()) return std::nullopt;  // null values are left out of the row
  if (fraction) {
    if (it->is_number()) {
      double v = it->get<double>();
      return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
    }
    if (!it->is_string()) return std::nullopt;
    std::string s;
    // Thousands separators are removed before parsing, so "1,234.5" is read as 1234.5.
    for (char c : core::strip(it->get_ref<const std::string&>()))
      if (c != ',') s.push_back(c);
    return parse_decimal(s);
  }
  auto v = to_int(*it);
  return v ? std::optional<double>(static_cast<double>(*v)) : std::nullopt;
}

// Whole-number fields are written as JSON integers, though they are held as doubles in memory. A
// missing value becomes null and not 0, since 0 is a real position.
json number_or_null(const std::optional<double>& v, bool fraction) {
  if (!v) return nullptr;
  if (fraction) return *v;
  return static_cast<long long>(std::llround(*v));
}

// Reads archive rows, where values are already JSON numbers. Text is not converted here, unlike in
// read_number, which handles the service's answers.
std::optional<double> number_at(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

std::string text_at(const json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Weeks by date, the later one winning, ascending, the last `keep`.
std::vector<CotDetailWeek> finish_weeks(std::map<std::string, CotDetailWeek> by_date) {
  std::vector<CotDetailWeek> out;
  // ISO dates sort as text in time order, so the map runs from oldest to newest and the surplus is
  // skipped at its start: three weeks over the limit drop the three oldest.
  const size_t skip = by_date.size() > static_cast<size_t>(COT_DETAIL_MAX_WEEKS)
                          ? by_date.size() - COT_DETAIL_MAX_WEEKS
                          : 0;
  size_t i = 0;
  for (auto& [d, w] : by_date)
    if (i++ >= skip) out.push_back(std::move(w));
  return out;
}

}  // namespace

const std::vector<CotReportSpec>& cot_report_specs() {
  // Built once on first use and not changed later, so the pointers that cot_report_spec returns
  // stay valid.
  static const std::vector<CotReportSpec> specs = make_specs();
  return specs;
}

const CotReportSpec* cot_report_spec(std::string_view key) {
  for (const auto& s : cot_report_specs())
    if (s.key == key) return &s;
  return nullptr;
}

// ---- Records ---------------------------------------------------------------------------------

json cot_detail_to_rows(const CotDetail& detail) {
  // Writes one row per report, group and week, in that order. The week's totals are repeated in
  // the rows of all its groups, which lets cot_detail_from_rows rebuild a week from any of them.
  json rows = json::array();
  for (const auto& spec : cot_report_specs()) {
    auto it = detail.find(std::string(spec.key));
    if (it == detail.end()) continue;
    for (size_t g = 0; g < spec.groups.size(); ++g) {
      for (const auto& week : it->second) {
        json r = json::object();
        r["report"] = std::string(spec.key);
        r["grp"] = std::string(spec.groups[g].key);
        r["date"] = week.date;
        r["oi"] = number_or_null(week.oi, false);
        r["oi_change"] = number_or_null(week.oi_change, false);
        r["traders_total"] = number_or_null(week.traders_total, false);
        // An absent group still gets its row, with nulls in the twelve fields. So a week keeps its
        // date and open interest in the archive even when no group has values.
        const bool present = g < week.groups.size() && week.groups[g].has_value();
        for (int f = 0; f < COT_FIELD_COUNT; ++f)
          r[std::string(COT_FIELD_NAMES[f])] = present ? number_or_null((*week.groups[g])[f], is_pct(f)) : json(nullptr);
        rows.push_back(std::move(r));
      }
    }
  }
  return rows;
}

// Reverses cot_detail_to_rows and also cleans: rows with an unknown report or group or an unusable
// date are dropped, repeated dates are merged and the week limit is applied. Input that is not an
// array gives an empty result.
CotDetail cot_detail_from_rows(const json& rows) {
  std::map<std::string, std::map<std::string, CotDetailWeek>> by_report;
  if (rows.is_array()) {
    for (const auto& r : rows) {
      if (!r.is_object()) continue;
      const CotReportSpec* spec = cot_report_spec(text_at(r, "report"));
      const std::string grp = text_at(r, "grp");
      const std::string date = text_at(r, "date");
      // The date text itself becomes the map key, so it must have the ten-character form; a longer
      // spelling of the same day would create a second week and upset the sorting.
      if (!spec || !parse_cftc_date(date) || date.size() != 10) continue;
      size_t g = 0;
      while (g < spec->groups.size() && spec->groups[g].key != grp) ++g;
      if (g == spec->groups.size()) continue;
      CotDetailWeek& w = by_report[std::string(spec->key)][date];
      // An empty date marks a week just created by the lookup above. Its group slots are sized
      // here once, before w.groups[g] is written, and later rows of the same week fill the other
      // slots.
      if (w.date.empty()) {
        w.date = date;
        w.groups.assign(spec->groups.size(), std::nullopt);
      }
      w.oi = number_at(r, "oi");
      w.oi_change = number_at(r, "oi_change");
      w.traders_total = number_at(r, "traders_total");
      CotGroupValues v;
      for (int f = 0; f < COT_FIELD_COUNT; ++f) v[f] = number_at(r, std::string(COT_FIELD_NAMES[f]).c_str());
      // A row lacking a side leaves its slot as it was, while the totals above are overwritten by
      // every accepted row.
      if (v[F_LONG] && v[F_SHORT]) w.groups[g] = v;
    }
  }
  CotDetail out;
  for (auto& [report, weeks] : by_report) out.emplace(report, finish_weeks(std::move(weeks)));
  return out;
}

// ---- Parsing and fetching --------------------------------------------------------------------

std::map<std::string, std::vector<CotDetailWeek>> parse_cot_detail_rows(const CotReportSpec& spec,
                                                                        const json& rows) {
  std::map<std::string, std::map<std::string, CotDetailWeek>> by_code;
  if (rows.is_array()) {
    for (const auto& row : rows) {
      if (!row.is_object()) continue;
      auto code_it = row.find("cftc_contract_market_code");
      auto date_it = row.find("report_date_as_yyyy_mm_dd");
      if (code_it == row.end() || !code_it->is_string() || date_it == row.end() || !date_it->is_string()) continue;
      const std::string code(core::strip(code_it->get_ref<const std::string&>()));
      const auto date = parse_cftc_date(date_it->get_ref<const std::string&>());
      if (code.empty() || !date) continue;
      // The week is built complete from a single answer row, as the service delivers all groups of
      // a report side by side, unlike the archive with its row per group.
      CotDetailWeek w;
      w.date = *date;
      w.oi = read_number(row, "open_interest_all", false);
      w.oi_change = read_number(row, "change_in_open_interest_all", false);
      w.traders_total = read_number(row, "traders_tot_all", false);
      // Every group adds exactly one slot, filled or empty, so the slot positions keep matching
      // spec.groups.
      for (const auto& group : spec.groups) {
        CotGroupValues v;
        for (int f = 0; f < COT_FIELD_COUNT; ++f) v[f] = read_number(row, group.keys[f], is_pct(f));
        // Without both sides the group says nothing about positioning this week.
        if (v[F_LONG] && v[F_SHORT]) w.groups.emplace_back(v);
        else w.groups.emplace_back(std::nullopt);
      }
      // A second row for the same code and date replaces the first one entirely; nothing is merged
      // between them.
      by_code[code].insert_or_assign(*date, std::move(w));
    }
  }
  std::map<std::string, std::vector<CotDetailWeek>> out;
  for (auto& [code, weeks] : by_code) out.emplace(code, finish_weeks(std::move(weeks)));
  return out;
}

// For a limit of N weeks the query starts 7N + 28 days before today. finish_weeks later trims what
// is too much.
std::string cot_detail_first_date(core::Days today) {
  // A few weeks beyond the kept span cover holiday shifts and the release lag.
  return core::iso(today - date::days{7 * (COT_DETAIL_MAX_WEEKS + 4)});
}

namespace {

// Builds the query for one report. Two codes A and B give in('A','B'), joined with a lower date
// bound so that the service does not send its whole history. Without the column list the service
// returns full rows, which parse the same way because columns are looked up by name.
std::string detail_url(const CotReportSpec& spec, const std::vector<std::string>& codes,
                       const std::string& first_date, bool with_select) {
  std::string where = "cftc_contract_market_code in(";
  for (size_t i = 0; i < codes.size(); ++i) where += (i ? ",'" : "'") + codes[i] + "'";
  where += ") AND report_date_as_yyyy_mm_dd >= '" + first_date + "'";
  std::string select = "report_date_as_yyyy_mm_dd,cftc_contract_market_code,open_interest_all,"
                       "change_in_open_interest_all,traders_tot_all";
  std::set<std::string_view> seen;
  // A column named twice across the groups is requested once.
  for (const auto& g : spec.groups)
    for (auto key : g.keys)
      if (!key.empty() && seen.insert(key).second) select += "," + std::string(key);
  std::vector<std::pair<std::string, std::string>> params{{"$limit", std::to_string(CFTC_ROW_LIMIT)}};
  if (with_select) params.emplace_back("$select", select);
  params.emplace_back("$where", where);
  // Newest first, so that the row limit would cut off old weeks.
  params.emplace_back("$order", "report_date_as_yyyy_mm_dd DESC");
  std::string url = fmt::format("{}/resource/{}.json", core::upstream_base(core::Upstream::CftcReporting),
                                spec.dataset_id);
  for (size_t i = 0; i < params.size(); ++i)
    url += (i ? "&" : "?") + core::form_encode(params[i].first) + "=" + core::form_encode(params[i].second);
  return url;
}

// Returns the raw response and does not throw on an error status as get_public_text does, because
// fetch_cot_detail has to see a 400 to retry.
core::HttpResponse get_detail(core::HttpClient& client, const std::string& url) {
  core::HttpRequest req;
  req.url = url;
  req.headers.emplace_back("User-Agent", std::string(CFTC_USER_AGENT));
  req.timeout_seconds = CFTC_TIMEOUT_SECONDS;
  return client.get(req);
}

}  // namespace

// Sends one request per report, or two after a refused column list. The try block sits inside the
// loop, so a report that fails costs a warning and the remaining ones are still fetched. The
// caller sees a failure only as a report key missing under a code.
CotDetailFetch fetch_cot_detail(core::HttpClient& client, const std::vector<std::string>& codes,
                                const std::string& first_date) {
  CotDetailFetch out;
  if (codes.empty()) return out;
  for (const auto& spec : cot_report_specs()) {
    try {
      auto res = get_detail(client, detail_url(spec, codes, first_date, true));
      ++out.requests;
      if (res.status == 400) {
        // A column the service does not know refuses the whole query: ask for whole rows.
        core::gen_warn(fmt::format("CFTC {} groups: column list refused, asking for whole rows", spec.name));
        res = get_detail(client, detail_url(spec, codes, first_date, false));
        ++out.requests;
      }
      if (res.status == 0) throw std::runtime_error(res.error.empty() ? "no answer" : res.error);
      if (!res.ok()) throw std::runtime_error(fmt::format("HTTP {}", res.status));
      auto doc = core::parse_json(drop_invalid_utf8(res.body));
      if (!doc || !doc->is_array()) throw std::runtime_error("answer is not a JSON array of rows");
      // An entry for a code is created only along with weeks, so the market count in the message
      // below covers codes with at least one report.
      for (auto& [code, weeks] : parse_cot_detail_rows(spec, *doc))
        if (!weeks.empty()) out.detail[code][std::string(spec.key)] = std::move(weeks);
    } catch (const std::exception& e) {
      core::gen_warn(fmt::format("CFTC {} groups failed: {}", spec.name, e.what()));
    }
  }
  const std::string loaded = fmt::format("CFTC COT groups: {} markets loaded ({} requests)", out.detail.size(), out.requests);
  out.detail.empty() ? core::gen_warn(loaded) : core::gen_ok(loaded);
  return out;
}

// ---- The refresh's groups --------------------------------------------------------------------

CotDetailRowsMap stored_cot_detail_by_code(const fs::path& data_dir, const CotArchiveOpener& open_archive,
                                           const std::vector<CotMarket>& markets) {
  // The round trip through weeks normalises old rows. Rows of which nothing usable remains become
  // an empty array, which does not count as stored data for that code.
  return stored_cot_rows_by_code(data_dir, open_archive, markets,
                                 [](json rows) { return cot_detail_to_rows(cot_detail_from_rows(rows)); });
}

CotDetailRowsMap load_cot_detail_for_refresh(bool fetched, const std::function<CotDetailRowsMap()>& fetch,
                                             const std::function<CotDetailRowsMap()>& stored) {
  // The archive is read in every case: without a fetch it is the answer, and with one it fills the
  // gaps. Only with `fetched` false and something stored does `fetch` stay uncalled.
  CotDetailRowsMap kept = stored();
  if (!fetched && !kept.empty()) return kept;
  if (!fetched) core::gen_info("no stored COT groups found, fetching them");
  CotDetailRowsMap fresh = fetch();
  size_t reused = 0;
  // Per report: a code the fetch brought some reports for still keeps the stored weeks of a
  // report that did not answer for it (one failed request must not blank a group column).
  std::map<std::string, size_t> reports_reused;
  for (auto& [code, rows] : kept) {
    // emplace leaves an existing fresh entry untouched. If the code was not fetched at all, its
    // stored rows are taken over whole; otherwise the merge below works report by report.
    auto [it, added] = fresh.emplace(code, rows);
    if (added) {
      ++reused;
      continue;
    }
    json& merged = it->second;
    if (!merged.is_array() || !rows.is_array()) continue;
    std::set<std::string> fresh_reports;
    for (const auto& r : merged)
      if (r.is_object()) fresh_reports.insert(text_at(r, "report"));
    std::set<std::string> taken;
    json extra = json::array();
    for (const auto& r : rows) {
      if (!r.is_object()) continue;
      const std::string report = text_at(r, "report");
      // A report with any fresh row is taken from the fetch alone, so stored and fresh weeks of
      // one report do not mix. If the fetch brought tff and legacy while disaggregated failed,
      // just the stored disaggregated rows are added.
      if (report.empty() || fresh_reports.count(report)) continue;
      taken.insert(report);
      extra.push_back(r);
    }
    if (extra.empty()) continue;
    for (auto& r : extra) merged.push_back(std::move(r));
    // The appended rows sit behind the fresh ones, out of report order. Rebuilding through weeks
    // restores the order of cot_detail_to_rows and applies the week limit again.
    merged = cot_detail_to_rows(cot_detail_from_rows(merged));
    for (const auto& report : taken) ++reports_reused[report];
  }
  if (reused > 0) core::gen_info(fmt::format("COT groups of {} markets kept from the archive", reused));
  for (const auto& [report, markets] : reports_reused) {
    const CotReportSpec* spec = cot_report_spec(report);
    core::gen_info(fmt::format("CFTC {} groups missing from this fetch: {} markets keep their stored weeks",
                               spec ? spec->name : std::string_view(report), markets));
  }
  return fresh;
}

CotDetailRowsMap fetch_cot_detail_rows(const std::vector<CotMarket>& markets) {
  // The local date may differ from the New York date by a day, which the spare weeks in
  // cot_detail_first_date absorb.
  const auto today = core::local_date(core::system_clock().now());
  auto fetched = fetch_cot_detail(https_context(), wanted_cftc_codes(markets), cot_detail_first_date(today));
  CotDetailRowsMap out;
  for (const auto& [code, detail] : fetched.detail) out.emplace(code, cot_detail_to_rows(detail));
  return out;
}

// ---- COT index -------------------------------------------------------------------------------

namespace {

// Where `v` stands between the window's low and high, 0-100 to one decimal; none for a flat window.
std::optional<double> index_in_range(double v, double lo, double hi) {
  // A flat window has no position to report, and dividing by its width would be a division by
  // zero.
  if (hi <= lo) return std::nullopt;
  // Scaling by 1000 before rounding keeps one decimal: 30 between 10 and 70 is 0.3333, then 333,
  // then 33.3.
  return std::round((v - lo) / (hi - lo) * 1000.0) / 10.0;
}

}  // namespace

// Computes the index with a window measured in calendar days, so missing weeks do not stretch it
// further into the past. Dates must be ascending and as many as the net values; with differing
// lengths all results are empty. The result has one entry per input, which keeps it aligned with
// the other columns.
std::vector<std::optional<double>> cot_index_series(const std::vector<std::string>& dates,
                                                    const std::vector<std::optional<double>>& net, int weeks) {
  std::vector<std::optional<double>> out(net.size());
  if (weeks < 1 || dates.size() != net.size()) return out;
  std::vector<std::optional<core::Days>> days;
  days.reserve(dates.size());
  for (const auto& d : dates) days.push_back(core::parse_iso_date(d));
  // The last `weeks` report weeks reach back 7 * (weeks - 1) days; a report dated a day or two
  // off its usual weekday (a holiday week) still counts in its week.
  const long long reach = 7LL * (weeks - 1) + 3;
  size_t values = 0;
  for (size_t i = 0; i < net.size(); ++i) {
    if (net[i]) ++values;
    // An index needs at least `weeks` net values up to this point, counted over the whole series
    // and not just inside the window.
    if (!net[i] || !days[i] || values < static_cast<size_t>(weeks)) continue;
    double lo = *net[i], hi = *net[i];
    // Walks backwards from the week before i. The test happens before the decrement, so the
    // unsigned counter ends at 0 without wrapping.
    for (size_t j = i; j-- > 0;) {
      if (!days[j]) continue;
      // Dates ascend, so everything before this week is older still and the walk can stop. Entries
      // without a net or a readable date are passed over instead.
      if ((*days[i] - *days[j]).count() > reach) break;
      if (!net[j]) continue;
      lo = std::min(lo, *net[j]);
      hi = std::max(hi, *net[j]);
    }
    out[i] = index_in_range(*net[i], lo, hi);
  }
  return out;
}

// The variant without dates takes one entry as one week. Missing values use up a place in the
// window but do not take part in the range. With 3 weeks and net values 10, 70 and 30, the first
// two results are empty and the third is 33.3.
std::vector<std::optional<double>> cot_index_series(const std::vector<std::optional<double>>& net, int weeks) {
  std::vector<std::optional<double>> out(net.size());
  if (weeks < 1) return out;
  for (size_t i = 0; i < net.size(); ++i) {
    if (!net[i] || i + 1 < static_cast<size_t>(weeks)) continue;
    double lo = *net[i], hi = *net[i];
    for (size_t j = i + 1 - static_cast<size_t>(weeks); j <= i; ++j) {
      if (!net[j]) continue;
      lo = std::min(lo, *net[j]);
      hi = std::max(hi, *net[j]);
    }
    out[i] = index_in_range(*net[i], lo, hi);
  }
  return out;
}

// Both limits are inclusive. An empty result means either no index or one between the limits.
std::optional<std::string> cot_index_extreme(const std::optional<double>& index) {
  if (!index) return std::nullopt;
  if (*index >= COT_INDEX_EXTREME_HIGH) return "high";
  if (*index <= COT_INDEX_EXTREME_LOW) return "low";
  return std::nullopt;
}

// ---- File form -------------------------------------------------------------------------------

namespace {

// Missing values become nulls and are not skipped, so position i belongs to the same date in all
// columns.
json column(const std::vector<std::optional<double>>& values, bool fraction) {
  json a = json::array();
  for (const auto& v : values) a.push_back(number_or_null(v, fraction));
  return a;
}

// Builds the columns of one report, all parallel to `dates`, and beside them a `latest` block with
// the values of the final week. Empty input is allowed and gives empty columns and nulls.
json report_json(const CotReportSpec& spec, const std::vector<CotDetailWeek>& weeks) {
  json dates = json::array();
  std::vector<std::optional<double>> oi, oi_change, traders_total;
  for (const auto& w : weeks) {
    dates.push_back(w.date);
    oi.push_back(w.oi);
    oi_change.push_back(w.oi_change);
    traders_total.push_back(w.traders_total);
  }
  json r = json::object();
  r["dates"] = std::move(dates);
  r["oi"] = column(oi, false);
  r["oi_change"] = column(oi_change, false);
  r["traders_total"] = column(traders_total, false);
  json groups = json::object();
  json latest_groups = json::object();
  for (size_t g = 0; g < spec.groups.size(); ++g) {
    const CotGroupSpec& gs = spec.groups[g];
    std::array<std::vector<std::optional<double>>, COT_FIELD_COUNT> fields;
    std::vector<std::optional<double>> net, net_change;
    for (size_t i = 0; i < weeks.size(); ++i) {
      const auto& v = g < weeks[i].groups.size() ? weeks[i].groups[g] : std::nullopt;
      for (int f = 0; f < COT_FIELD_COUNT; ++f) fields[f].push_back(v ? (*v)[f] : std::nullopt);
      // Both sides are dereferenced unchecked. That holds because the parsers leave a group empty
      // unless long and short are present; new code that fills CotDetailWeek must do the same.
      net.push_back(v ? std::optional<double>(*(*v)[F_LONG] - *(*v)[F_SHORT]) : std::nullopt);
      // The weekly change of the net: the report's own changes, else last week's row.
      std::optional<double> change;
      // Published changes of +100 long and -50 short give a net change of 150. Without them, a net
      // of 350 after 500 gives -150. The first row has no predecessor and stays null unless the
      // report states its changes.
      if (v && (*v)[F_CHANGE_LONG] && (*v)[F_CHANGE_SHORT]) change = *(*v)[F_CHANGE_LONG] - *(*v)[F_CHANGE_SHORT];
      else if (net.back() && i > 0 && net[i - 1]) change = *net.back() - *net[i - 1];
      net_change.push_back(change);
    }
    std::vector<std::string> week_dates;
    week_dates.reserve(weeks.size());
    for (const auto& w : weeks) week_dates.push_back(w.date);
    const auto idx_short = cot_index_series(week_dates, net, COT_INDEX_SHORT_WEEKS);
    const auto idx_long = cot_index_series(week_dates, net, COT_INDEX_LONG_WEEKS);
    json cols = json::object();
    json last = json::object();
    // Writes a field twice, as a column and as its final value. The latter may be null: it belongs
    // to the last week and does not reach back to an earlier known value.
    auto put = [&](std::string_view name, const std::vector<std::optional<double>>& values, bool fraction) {
      cols[std::string(name)] = column(values, fraction);
      last[std::string(name)] = values.empty() ? json(nullptr) : number_or_null(values.back(), fraction);
    };
    for (int f = 0; f < COT_FIELD_COUNT; ++f) {
      if (gs.keys[f].empty()) continue;  // not reported by this group
      put(COT_FIELD_NAMES[f], fields[f], is_pct(f));
      // The derived columns follow once both sides are written. All groups have a short key, so
      // the net is present for each of them.
      if (f == F_SHORT) {
        put("net", net, false);
        put("net_change", net_change, false);
      }
    }
    // These key names are fixed text and do not follow the week constants used above, so changing
    // a constant leaves the names as they are.
    put("index_26", idx_short, true);
    put("index_156", idx_long, true);
    auto extreme = [](const std::optional<double>& v) {
      auto e = cot_index_extreme(v);
      return e ? json(*e) : json(nullptr);
    };
    // back() on an empty vector is undefined, hence the check for a report without weeks.
    last["extreme_26"] = extreme(idx_short.empty() ? std::nullopt : idx_short.back());
    last["extreme_156"] = extreme(idx_long.empty() ? std::nullopt : idx_long.back());
    groups[std::string(gs.key)] = std::move(cols);
    latest_groups[std::string(gs.key)] = std::move(last);
  }
  r["groups"] = std::move(groups);
  json latest = json::object();
  latest["date"] = weeks.empty() ? json(nullptr) : json(weeks.back().date);
  latest["oi"] = weeks.empty() ? json(nullptr) : number_or_null(weeks.back().oi, false);
  latest["groups"] = std::move(latest_groups);
  r["latest"] = std::move(latest);
  return r;
}

}  // namespace

json cot_detail_market_json(const CotDetail& detail, std::string_view cftc_code, std::string_view category) {
  json m = json::object();
  m["cftc_code"] = std::string(core::strip(cftc_code));
  json primary = nullptr;
  // Picks the report to show first by the same category preference as the main COT series,
  // skipping reports without weeks. For "Currencies" that is legacy, then tff, then disaggregated.
  // The null test keeps the first hit. As the order covers all datasets, `primary` is null exactly
  // when `reports` is empty.
  for (const auto& ds : dataset_order_for(category)) {
    for (const auto& spec : cot_report_specs()) {
      if (spec.name == ds.name && primary.is_null()) {
        auto it = detail.find(std::string(spec.key));
        if (it != detail.end() && !it->second.empty()) primary = std::string(spec.key);
      }
    }
  }
  m["primary"] = primary;
  json reports = json::object();
  for (const auto& spec : cot_report_specs()) {
    auto it = detail.find(std::string(spec.key));
    if (it == detail.end() || it->second.empty()) continue;
    reports[std::string(spec.key)] = report_json(spec, it->second);
  }
  m["reports"] = std::move(reports);
  return m;
}

// Describes the reports independently of any market. Its report and group keys are those used in
// cot_detail_market_json, so a reader can find labels by key, and the array preserves the group
// order of the spec.
json cot_detail_reports_json() {
  json out = json::object();
  for (const auto& spec : cot_report_specs()) {
    json groups = json::array();
    for (const auto& g : spec.groups)
      groups.push_back(json{{"key", std::string(g.key)},
                            {"label", std::string(g.label)},
                            {"spread", g.has_spread()},
                            {"traders", g.has_traders()}});
    out[std::string(spec.key)] = json{{"name", std::string(spec.name)}, {"groups", std::move(groups)}};
  }
  return out;
}

}  // namespace orvanta::sources
