// Every trader group of the three CFTC reports (disaggregated, traders in financial futures,
// legacy) per market and week, and the COT index of each group. The groups sit beside the
// one-cohort COT series (cot.hpp), which stays as it is: they have their own fetch (one request
// per report, fetched in the same weeks as the COT series), their own archive rows and their
// own data file.
//
// Rows travel in one flat form, the archive's: one object per (report, group, week) with the
// week's open interest and the group's twelve fields, null where the report gives nothing. A
// group whose long or short column is missing from a week's answer is null for that week (all
// twelve fields null); the week and the market stay.
//
// Everything here runs on the generator's main thread before the worker pool starts.
#pragma once
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "sources/cot.hpp"

namespace orvanta::core {
class HttpClient;
}

namespace orvanta::sources {

// ---- Groups and their keys -------------------------------------------------------------------

// The twelve fields of a group, in this order everywhere (archive columns, file keys).
enum CotField : int {
  F_LONG, F_SHORT, F_SPREAD,
  F_CHANGE_LONG, F_CHANGE_SHORT, F_CHANGE_SPREAD,
  F_PCT_LONG, F_PCT_SHORT, F_PCT_SPREAD,
  F_TRADERS_LONG, F_TRADERS_SHORT, F_TRADERS_SPREAD,
  COT_FIELD_COUNT
};
inline constexpr std::array<std::string_view, COT_FIELD_COUNT> COT_FIELD_NAMES{
    "long", "short", "spread", "change_long", "change_short", "change_spread",
    "pct_long", "pct_short", "pct_spread", "traders_long", "traders_short", "traders_spread"};

// One trader group: its answer key per field, empty where the report has no such column
// (no spreading for producer/merchant and commercial, no trader counts for non-reportables).
struct CotGroupSpec {
  std::string_view key;    // "m_money", ...
  std::string_view label;  // "Managed Money", ...
  std::array<std::string_view, COT_FIELD_COUNT> keys;
  bool has_spread() const { return !keys[F_LONG].empty() && !keys[F_SPREAD].empty(); }
  bool has_traders() const { return !keys[F_TRADERS_LONG].empty(); }
};

struct CotReportSpec {
  std::string_view key;         // "disaggregated", "tff", "legacy"
  std::string_view dataset_id;  // resource id on the reporting service
  std::string_view name;        // the dataset name of CFTC_DATASETS
  std::vector<CotGroupSpec> groups;
};

// Disaggregated, TFF, legacy: the order of CFTC_DATASETS.
const std::vector<CotReportSpec>& cot_report_specs();
const CotReportSpec* cot_report_spec(std::string_view key);

// Weeks kept per market and report, as for the COT series.
inline constexpr int COT_DETAIL_MAX_WEEKS = CFTC_MAX_ROWS_PER_CODE;

// ---- Records ---------------------------------------------------------------------------------

using CotGroupValues = std::array<std::optional<double>, COT_FIELD_COUNT>;

struct CotDetailWeek {
  std::string date;
  std::optional<double> oi, oi_change, traders_total;
  // One entry per group of the report, in the report's documented column order; nullopt: not reported that week.
  std::vector<std::optional<CotGroupValues>> groups;
};

using CotDetail = std::map<std::string, std::vector<CotDetailWeek>>;  // report key -> weeks, ascending
using CotDetailMap = std::map<std::string, CotDetail>;                // CFTC code -> reports
using CotDetailRowsMap = std::map<std::string, json>;                 // CFTC code -> archive rows

// Archive rows (report, grp, date, oi, oi_change, traders_total, then the twelve fields),
// ordered by report, group, date.
json cot_detail_to_rows(const CotDetail& detail);
// The inverse; unknown reports and groups are skipped, each report keeps its last
// COT_DETAIL_MAX_WEEKS weeks. A group of a week without a row, or with neither long nor short,
// is null.
CotDetail cot_detail_from_rows(const json& rows);

// ---- Parsing and fetching --------------------------------------------------------------------

// Rows of one report's answer: code -> weeks, one per date (the later row wins), ascending,
// the last COT_DETAIL_MAX_WEEKS.
std::map<std::string, std::vector<CotDetailWeek>> parse_cot_detail_rows(const CotReportSpec& spec,
                                                                        const json& rows);

struct CotDetailFetch {
  CotDetailMap detail;
  int requests = 0;
};
// One request per report for `codes`, weeks from `first_date` on. A report whose `$select` the
// service refuses (HTTP 400, a column it does not know) is asked once more without `$select`;
// a report that fails is reported by one line and counts as empty.
CotDetailFetch fetch_cot_detail(core::HttpClient& client, const std::vector<std::string>& codes,
                                const std::string& first_date);
// The first report date asked for at `today`: enough weeks for COT_DETAIL_MAX_WEEKS reports.
std::string cot_detail_first_date(core::Days today);

// ---- The refresh's groups --------------------------------------------------------------------

// Code -> archive rows of every catalogue market with a code not yet in the map (the first
// market of a code), each report trimmed to its last weeks. `open_archive` hands a reader of
// one market's cot_detail rows; any failure keeps what was read.
CotDetailRowsMap stored_cot_detail_by_code(const std::filesystem::path& data_dir,
                                           const CotArchiveOpener& open_archive,
                                           const std::vector<CotMarket>& markets = catalogue_cot_markets());

// The groups of this run, from the same weekly decision as the COT series: when the series was
// fetched, the groups are fetched too; otherwise they are read back from the archive, and
// fetched when the archive holds none. Codes the fetch missed keep their stored rows, and so do
// the reports of a code that the fetch did not bring (a failed report request), with a line.
CotDetailRowsMap load_cot_detail_for_refresh(bool fetched, const std::function<CotDetailRowsMap()>& fetch,
                                             const std::function<CotDetailRowsMap()>& stored);
// The real fetch: every wanted code through the shared client, from cot_detail_first_date.
CotDetailRowsMap fetch_cot_detail_rows(const std::vector<CotMarket>& markets = catalogue_cot_markets());

// ---- COT index -------------------------------------------------------------------------------

inline constexpr int COT_INDEX_SHORT_WEEKS = 26;
inline constexpr int COT_INDEX_LONG_WEEKS = 156;
inline constexpr double COT_INDEX_EXTREME_HIGH = 90.0;
inline constexpr double COT_INDEX_EXTREME_LOW = 10.0;

// Per week: the net scaled 0-100 between its minimum and maximum over the last `weeks` weeks
// (this one included), rounded to one decimal. Null while fewer than `weeks` weeks exist, when
// this week's net is null, or when the window is flat (minimum = maximum). Null nets inside the
// window are left out of the minimum and maximum.
std::vector<std::optional<double>> cot_index_series(const std::vector<std::optional<double>>& net, int weeks);
// The same over report weeks by their dates (ascending, one per week): the window is the last
// `weeks` report weeks by date, so a week missing from the rows shortens it instead of reaching
// one week further back; null while fewer than `weeks` weekly values exist.
std::vector<std::optional<double>> cot_index_series(const std::vector<std::string>& dates,
                                                    const std::vector<std::optional<double>>& net, int weeks);
// "high" at or above 90, "low" at or below 10, else nothing.
std::optional<std::string> cot_index_extreme(const std::optional<double>& index);

// ---- File form -------------------------------------------------------------------------------

// One market's entry of cot_detail.json: per report its dates, open interest and per group the
// columns (long, short, spread where reported, net, net_change, the changes, shares of open
// interest, trader counts where reported, index_26, index_156) and the latest week with its
// extremes. `primary` names the report the market's COT series comes from by preference.
json cot_detail_market_json(const CotDetail& detail, std::string_view cftc_code, std::string_view category);
// The file's description of the reports and their groups.
json cot_detail_reports_json();

}  // namespace orvanta::sources
