/*
 * Turns the weekly CFTC disaggregated text file into producer/merchant net rows grouped by
 * contract code. The fetch downloads the body, refuses an HTML page and passes the text to the
 * parser, which locates its columns by header name or, without a header, by fixed position. Rows
 * of non-physical catalogue markets and rows lacking a code, date or position are dropped. The
 * layout the parser found travels back through a pointer and becomes part of the source label
 * given to finish_cot_result.
 */
#include "sources/cot_legacy.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/upstream.hpp"
#include "sources/cot_client.hpp"
#include "sources/cot_datasets.hpp"
#include "sources/csv.hpp"

namespace orvanta::sources {

namespace {

// Leading columns of the weekly disaggregated futures-only file, which has no header line (the
// yearly files carry the same columns with a header).
constexpr std::array<std::string_view, 10> LEGACY_FILE_COLUMNS{
    "Market_and_Exchange_Names", "As_of_Date_In_Form_YYMMDD", "Report_Date_as_YYYY-MM-DD",
    "CFTC_Contract_Market_Code", "CFTC_Market_Code", "CFTC_Region_Code", "CFTC_Commodity_Code",
    "Open_Interest_All", "Prod_Merc_Positions_Long_All", "Prod_Merc_Positions_Short_All"};

struct LegacyColumns {
  size_t code, date, oi, lng, sht;
};
// The largest size_t lies beyond the end of a row, so the bounds check in cell() turns a missing
// column into an empty cell without a special case.
constexpr size_t NO_COLUMN = static_cast<size_t>(-1);

std::optional<size_t> column_index(const CsvRow& header, std::string_view name) {
  for (size_t i = 0; i < header.size(); ++i) {
    if (core::strip(header[i]) == name) return i;
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

// Empty input gives an empty map and leaves *layout untouched. Rows are appended in file order,
// with no sorting or removal of duplicate dates here.
CotSeriesMap parse_cftc_legacy_txt(std::string_view text, const std::vector<CotMarket>& markets,
                                   LegacyLayout* layout) {
  auto rows = parse_csv(text);
  CotSeriesMap out;
  if (rows.empty()) return out;
  LegacyColumns cols{};
  size_t first = 0;
  // The code column's name in the first row is what marks a header. Otherwise that row is already
  // data, so `first` stays 0.
  if (column_index(rows[0], "CFTC_Contract_Market_Code")) {
    const auto& h = rows[0];
    auto code = column_index(h, "CFTC_Contract_Market_Code");
    auto date = column_index(h, "Report_Date_as_YYYY-MM-DD");
    if (!date) date = column_index(h, "Report_Date_as_MM_DD_YYYY");
    auto oi = column_index(h, "Open_Interest_All");
    auto lng = column_index(h, "Prod_Merc_Positions_Long_All");
    auto sht = column_index(h, "Prod_Merc_Positions_Short_All");
    if (!date || !lng || !sht)
      throw std::runtime_error("legacy file header lacks a report date or position column");
    // Open interest is optional: without its column the rows still carry the positions.
    cols = {*code, *date, oi ? *oi : NO_COLUMN, *lng, *sht};
    first = 1;
    if (layout) *layout = oi ? LegacyLayout::Header : LegacyLayout::HeaderWithoutOpenInterest;
  } else {
    if (layout) *layout = LegacyLayout::ColumnOrder;
    auto at = [](std::string_view name) {
      return static_cast<size_t>(std::find(LEGACY_FILE_COLUMNS.begin(), LEGACY_FILE_COLUMNS.end(), name) -
                                 LEGACY_FILE_COLUMNS.begin());
    };
    // These resolve to positions 3, 2, 7, 8 and 9. A name absent from the table would give 10, one
    // past its end, so the spellings must match exactly.
    cols = {at("CFTC_Contract_Market_Code"), at("Report_Date_as_YYYY-MM-DD"), at("Open_Interest_All"),
            at("Prod_Merc_Positions_Long_All"), at("Prod_Merc_Positions_Short_All")};
  }
  // The file carries the producer/merchant cohort only, the commercial side of physical
  // commodities alone: catalogue markets of other categories (financials and crypto, whose
  // preference does not name the disaggregated dataset explicitly first) get nothing here.
  auto physical = [](std::string_view category) {
    for (const auto& p : CFTC_CATEGORY_PREFERENCE) {
      if (p.category == category) return p.datasets.front() == DISAGGREGATED;
    }
    return false;
  };
  // This is an exclusion list: a code in the file that belongs to no catalogue market is not in it
  // and is still parsed.
  std::set<std::string> skipped;
  for (const auto& [code, category] : code_to_category(markets)) {
    if (!physical(category)) skipped.insert(code);
  }
  auto cell = [](const CsvRow& row, size_t i) { return i < row.size() ? std::string_view(row[i]) : std::string_view(); };
  for (size_t r = first; r < rows.size(); ++r) {
    const auto& row = rows[r];
    std::string code(core::strip(cell(row, cols.code)));
    if (code.empty() || skipped.count(code)) continue;
    auto date = parse_cftc_date(cell(row, cols.date));
    auto lng = to_int(cell(row, cols.lng));
    auto sht = to_int(cell(row, cols.sht));
    // Open interest is not tested here, so a row without it is kept.
    if (!date || !lng || !sht) continue;
    out[code].push_back(make_cot_row(*date, to_int(cell(row, cols.oi)), *lng, *sht, "Producer/Merchant Net",
                                     LEGACY_TXT, code));
  }
  return out;
}

std::string_view legacy_layout_text(LegacyLayout layout) {
  switch (layout) {
    case LegacyLayout::Header: return "header line";
    case LegacyLayout::HeaderWithoutOpenInterest: return "header line without open interest";
    case LegacyLayout::ColumnOrder: break;
  }
  return "column order, no header";
}

}  // namespace detail

CotSeriesMap fetch_cftc_cot_legacy_txt(core::HttpClient& client, const std::vector<CotMarket>& markets) {
  auto url = core::upstream_base(core::Upstream::CftcWebsite) + "/dea/newcot/f_disagg.txt";
  auto body = detail::get_public_text(client, url, CFTC_USER_AGENT, CFTC_TIMEOUT_SECONDS);
  // This must precede parsing, because a page without the header name would be read by column
  // order instead of failing.
  if (detail::looks_like_html(body)) throw std::runtime_error("answer is an HTML page, not the report file");
  // This value stands when the body is empty, as the parser then returns before setting it.
  detail::LegacyLayout layout = detail::LegacyLayout::ColumnOrder;
  auto parsed = detail::parse_cftc_legacy_txt(body, markets, &layout);
  return finish_cot_result(parsed, fmt::format("{}, {}", LEGACY_TXT, detail::legacy_layout_text(layout)));
}

}  // namespace orvanta::sources
