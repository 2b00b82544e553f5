// Weekly Commitments of Traders from the CFTC: the release calendar that decides whether a new
// report is out, the three datasets of the public reporting service with the per-category
// dataset preference, the legacy weekly file as fallback, and the stored series read back from
// the end-of-day archive.
#pragma once
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dates.hpp"
#include "core/json.hpp"

namespace orvanta::core {
class HttpClient;
}

namespace orvanta::sources {

using core::json;

// ---- Records ---------------------------------------------------------------------------------

// One weekly report of one market. The comm_* fields of the JSON form repeat cot_*.
struct CotRow {
  std::string date;               // report (position) date, YYYY-MM-DD
  std::optional<long long> oi;    // total open interest
  long long cot_net = 0;          // cot_long - cot_short
  long long cot_long = 0;
  long long cot_short = 0;
  std::string cot_label;          // "Producer/Merchant Net", ...
  std::string cot_report;         // dataset name or "Legacy TXT"
  std::string market;             // CFTC market name, else the code
};

// Keys in order: date, oi, cot_net, cot_long, cot_short, cot_label, cot_report, market,
// comm_net, comm_long, comm_short.
json to_json(const CotRow& row);

using CotSeries = std::vector<CotRow>;               // ascending by date, one row per date
using CotSeriesMap = std::map<std::string, CotSeries>;  // CFTC contract market code -> series
using CotJsonMap = std::map<std::string, json>;        // code -> JSON array of rows

CotJsonMap to_json(const CotSeriesMap& map);

// ---- Datasets and preference -----------------------------------------------------------------

struct CftcDataset {
  std::string_view id;           // resource path on the reporting service
  std::string_view name;
  std::string_view label;
  std::string_view long_field;
  std::string_view short_field;
};

inline constexpr std::array<CftcDataset, 3> CFTC_DATASETS{{
    {"72hh-3qpy", "Disaggregated Futures Only", "Producer/Merchant Net", "prod_merc_positions_long",
     "prod_merc_positions_short"},
    {"gpe5-46if", "TFF Futures Only", "Leveraged Funds Net", "lev_money_positions_long",
     "lev_money_positions_short"},
    {"6dca-aqww", "Legacy Futures Only", "Commercial Net", "comm_positions_long_all",
     "comm_positions_short_all"},
}};

inline constexpr std::string_view DISAGGREGATED = "Disaggregated Futures Only";
inline constexpr std::string_view TFF = "TFF Futures Only";
inline constexpr std::string_view LEGACY = "Legacy Futures Only";
inline constexpr std::string_view LEGACY_TXT = "Legacy TXT";

struct CftcPreference {
  std::string_view category;
  std::array<std::string_view, 2> datasets;
};
inline constexpr std::array<CftcPreference, 8> CFTC_CATEGORY_PREFERENCE{{
    {"Energy", {DISAGGREGATED, LEGACY}},
    {"Metals", {DISAGGREGATED, LEGACY}},
    {"Agriculture", {DISAGGREGATED, LEGACY}},
    {"Softs", {DISAGGREGATED, LEGACY}},
    {"Livestock/Dairy", {DISAGGREGATED, LEGACY}},
    {"Indices", {LEGACY, TFF}},
    {"Bonds", {LEGACY, TFF}},
    {"Currencies", {LEGACY, TFF}},
}};
inline constexpr std::array<std::string_view, 3> DEFAULT_CFTC_PREFERENCE{DISAGGREGATED, TFF, LEGACY};

inline constexpr int CFTC_ROW_LIMIT = 50000;
inline constexpr int CFTC_MAX_ROWS_PER_CODE = 260;  // five years of weeks
inline constexpr double CFTC_TIMEOUT_SECONDS = 30.0;
inline constexpr std::string_view CFTC_USER_AGENT = "Mozilla/5.0";

// The category's datasets: its preferred ones, then the rest in CFTC_DATASETS order.
std::vector<CftcDataset> dataset_order_for(std::string_view category);

// The part of a catalogue market the COT fetch needs.
struct CotMarket {
  std::string key;
  std::string category;
  std::string cftc_code;  // may be empty
};
// Every catalogue market in catalogue order.
const std::vector<CotMarket>& catalogue_cot_markets();

// Distinct trimmed non-empty codes, sorted.
std::vector<std::string> wanted_cftc_codes(const std::vector<CotMarket>& markets = catalogue_cot_markets());
// Trimmed code -> category of the (first) market carrying it.
std::map<std::string, std::string> code_to_category(
    const std::vector<CotMarket>& markets = catalogue_cot_markets());

// ---- Parsing helpers -------------------------------------------------------------------------

// Null/empty -> nothing; thousands commas removed, read as a decimal number, truncated.
std::optional<long long> to_int(const json& value);
std::optional<long long> to_int(std::string_view text);
// ISO with or without a time part, or M/D/YYYY; anything else -> nothing.
std::optional<std::string> parse_cftc_date(std::string_view value);

// ---- Release calendar ------------------------------------------------------------------------

struct ReleaseTime {
  int hour;
  int minute;
};
inline constexpr ReleaseTime CFTC_COT_RELEASE_TIME_ET{15, 45};
// The published 2026 release calendar (holiday delays move a release to the next Monday).
extern const std::vector<core::Days> CFTC_KNOWN_RELEASE_DATES;

// Current New York wall time (UTC-5 when the time-zone database is unavailable).
core::ZonedTime cot_now_et(const core::Clock& clock);
// Embedded dates for a year that has them, else every Friday of the year.
std::vector<core::Days> cot_release_dates_for_year(int year);
// The Tuesday on or before the release date.
core::Days cot_report_date_for_release(core::Days release);

struct CotRelease {
  core::Days release_date;
  core::Days report_date;
  bool operator==(const CotRelease&) const = default;
};
// Releases of the previous, current and next year already out at `now`, ascending.
std::vector<CotRelease> released_cot_reports(const core::ZonedTime& now);
std::optional<CotRelease> latest_released_cot_report(const core::ZonedTime& now);
// Earliest release after today, or today while it is before the release time.
std::optional<core::Days> next_cot_release(const core::ZonedTime& now);

// ---- Refresh decision ------------------------------------------------------------------------

struct CotRefreshStatus {
  bool should_refresh = false;
  std::optional<std::string> stored;
  std::optional<std::string> release_date;
  std::optional<std::string> report_date;
  std::optional<std::string> next_release;
  std::string reason;
};

inline constexpr std::string_view REASON_NO_STORED = "no stored CFTC COT data found";
inline constexpr std::string_view REASON_INVALID_STORED = "stored CFTC date is invalid";
inline constexpr std::string_view REASON_NO_WINDOW = "no CFTC release window has opened yet";
inline constexpr std::string_view REASON_NEW_REPORT = "new weekly CFTC report released";
inline constexpr std::string_view REASON_CURRENT = "stored CFTC COT is current";

// Decision against the newest stored report date (scanned once per process from the data
// files in `data_dir`) and the release calendar at the clock's time.
CotRefreshStatus cot_refresh_status(const std::filesystem::path& data_dir = "ff_data",
                                    const core::Clock& clock = core::system_clock());

// ---- Fetching --------------------------------------------------------------------------------

// The one client for every request to the CFTC and the BIS, built on first use.
core::HttpClient& https_context();

// One dataset for `codes`; code -> finished series. Throws std::runtime_error when the request
// fails or the answer is not a JSON array of rows (429, HTML challenge page, ...).
CotSeriesMap fetch_cftc_dataset(core::HttpClient& client, const CftcDataset& dataset,
                                const std::vector<std::string>& codes);
// One row per date (the later row wins), ascending, the last 260; prints the loaded line.
CotSeriesMap finish_cot_result(const CotSeriesMap& map, std::string_view source_name);
// The three datasets combined by category preference.
CotSeriesMap fetch_cftc_cot_api(core::HttpClient& client,
                                const std::vector<CotMarket>& markets = catalogue_cot_markets());
// The legacy weekly file; physical markets only. Throws std::runtime_error on a failed fetch.
CotSeriesMap fetch_cftc_cot_legacy_txt(core::HttpClient& client,
                                       const std::vector<CotMarket>& markets = catalogue_cot_markets());
// API, else the legacy file; fetched once per process, later calls answer the same map.
const CotSeriesMap& fetch_cftc_cot();
const CotSeriesMap& fetch_cftc_cot(core::HttpClient& client,
                                   const std::vector<CotMarket>& markets = catalogue_cot_markets());

// ---- Stored series ---------------------------------------------------------------------------

// Reads one market's stored COT rows (JSON array, ascending by date) from an open archive.
using CotRowsReader = std::function<json(std::string_view market_key)>;
// Opens the archive of a data folder, runs `work` with a reader, closes it. May throw.
using CotArchiveOpener =
    std::function<void(const std::filesystem::path& data_dir, const std::function<void(const CotRowsReader&)>& work)>;

// Code -> `shape(stored rows)` for each market whose code (trimmed) is not yet in the map and
// whose shaped rows are a non-empty array; the first market of a code decides. Without an
// opener, or when the archive fails, what was gathered so far (possibly nothing).
CotJsonMap stored_cot_rows_by_code(const std::filesystem::path& data_dir, const CotArchiveOpener& open_archive,
                                   const std::vector<CotMarket>& markets,
                                   const std::function<json(json rows)>& shape);

// Code -> stored series for each catalogue market with a code not yet in the map. Without an
// opener, or when the archive fails, what was gathered so far (possibly nothing).
CotJsonMap stored_cot_series_by_code(const std::filesystem::path& data_dir = "ff_data",
                                     const CotArchiveOpener& open_archive = {},
                                     const std::vector<CotMarket>& markets = catalogue_cot_markets());

// ---- The refresh's COT map -------------------------------------------------------------------

// Prints the decision line and fetches or reuses the stored series (fetching after all when
// nothing is stored). `fetch` and `stored` are called at most once.
CotJsonMap load_cot_for_refresh(const CotRefreshStatus& status,
                                const std::function<CotJsonMap()>& fetch,
                                const std::function<CotJsonMap()>& stored);
// The same with the real decision, fetch and archive reader.
CotJsonMap load_cot_for_refresh(const std::filesystem::path& data_dir,
                                const CotArchiveOpener& open_archive);

// The market's rows by its code (trimmed); an empty array when it has none.
json cot_series_for(const CotJsonMap& map, std::string_view cftc_code);

namespace detail {
// GET with the given User-Agent and timeout; the body cleaned to UTF-8. Throws
// std::runtime_error with the transport error or "HTTP {status}" when the answer is not 2xx.
std::string get_public_text(core::HttpClient& client, const std::string& url, std::string_view user_agent,
                            double timeout_seconds);
// Newest cot_series date over the data_*.json files of `data_dir` (uncached).
std::optional<std::string> scan_stored_cot_date(const std::filesystem::path& data_dir);
// The decision for a given stored date and New York time.
CotRefreshStatus cot_refresh_decision(const std::optional<std::string>& stored,
                                      const core::ZonedTime& now_et);
// Rows of one dataset answer (unfinished).
CotSeriesMap parse_cftc_dataset_rows(const CftcDataset& dataset, const json& rows);
// How the legacy weekly file named its columns.
enum class LegacyLayout { Header, HeaderWithoutOpenInterest, ColumnOrder };
std::string_view legacy_layout_text(LegacyLayout layout);
// Rows of the legacy weekly file, header line or not (unfinished); `layout` tells which was
// found. A header without the open-interest column still gives rows, their oi null.
CotSeriesMap parse_cftc_legacy_txt(std::string_view text, const std::vector<CotMarket>& markets,
                                   LegacyLayout* layout = nullptr);
// Forgets the per-process stored date and fetched map (tests).
void reset_cot_process_state();
}  // namespace detail

}  // namespace orvanta::sources
