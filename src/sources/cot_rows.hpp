// The weekly Commitments of Traders row both CFTC sources give (the reporting service's datasets
// and the legacy weekly file), the finishing step every fetched series goes through, the
// catalogue markets that carry a CFTC code, and the text readers both sources share.
// Nothing here keeps state besides the catalogue list, built once on first use.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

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

inline constexpr int CFTC_MAX_ROWS_PER_CODE = 260;  // five years of weeks

// One row per date (the later row wins), ascending, the last 260; prints the loaded line.
CotSeriesMap finish_cot_result(const CotSeriesMap& map, std::string_view source_name);

// ---- Catalogue markets -----------------------------------------------------------------------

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

namespace detail {
// A row with cot_net = long - short.
CotRow make_cot_row(std::string date, std::optional<long long> oi, long long lng, long long sht,
                    std::string_view label, std::string_view report, std::string market);
}  // namespace detail

}  // namespace orvanta::sources
