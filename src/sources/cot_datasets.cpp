/*
 * Decides in which order the datasets are tried for a market category and converts one dataset's
 * JSON answer into COT rows grouped by market code.
 */
#include "sources/cot_datasets.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace orvanta::sources {

std::vector<CftcDataset> dataset_order_for(std::string_view category) {
  std::vector<std::string_view> preferred(DEFAULT_CFTC_PREFERENCE.begin(), DEFAULT_CFTC_PREFERENCE.end());
  // The category must match exactly; an unknown one keeps the default order.
  for (const auto& p : CFTC_CATEGORY_PREFERENCE) {
    if (p.category == category) {
      preferred.assign(p.datasets.begin(), p.datasets.end());
      break;
    }
  }
  std::vector<CftcDataset> order;
  for (auto name : preferred) {
    for (const auto& d : CFTC_DATASETS) {
      if (d.name == name) order.push_back(d);
    }
  }
  // Appending the rest makes every dataset a candidate: "Currencies" gives Legacy, TFF and then
  // Disaggregated.
  for (const auto& d : CFTC_DATASETS) {
    if (std::find(preferred.begin(), preferred.end(), d.name) == preferred.end()) order.push_back(d);
  }
  return order;
}

namespace {

// Missing, non-text and blank values all count as absent, which lets callers fall back with one
// test.
std::optional<std::string> text_field(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  auto t = core::strip(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

namespace detail {

CotSeriesMap parse_cftc_dataset_rows(const CftcDataset& dataset, const json& rows) {
  CotSeriesMap out;
  if (!rows.is_array()) return out;
  const std::string long_field(dataset.long_field), short_field(dataset.short_field);
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto code = text_field(row, "cftc_contract_market_code");
    auto date_text = text_field(row, "report_date_as_yyyy_mm_dd");
    auto date = date_text ? parse_cftc_date(*date_text) : std::nullopt;
    auto field = [&](const std::string& key) -> std::optional<long long> {
      auto it = row.find(key);
      return it == row.end() ? std::nullopt : to_int(*it);
    };
    auto lng = field(long_field);
    auto sht = field(short_field);
    // A row needs code, date and both sides, since a net cannot be formed without them. Open
    // interest may be missing and is passed on as such.
    if (!code || !date || !lng || !sht) continue;
    auto market = text_field(row, "contract_market_name");
    if (!market) market = text_field(row, "market_and_exchange_names");
    // Rows stay in answer order here; fetch_cftc_dataset hands the result to finish_cot_result.
    out[*code].push_back(make_cot_row(*date, field("open_interest_all"), *lng, *sht, dataset.label,
                                      dataset.name, market ? *market : *code));
  }
  return out;
}

}  // namespace detail

}  // namespace orvanta::sources
