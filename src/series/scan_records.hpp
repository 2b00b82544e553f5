// Records produced by the single-contract scan: daily total-volume rows, the per-day legs that
// the calendar spread is built from, and the day maps that carry them.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/rows.hpp"

namespace orvanta::series {

inline constexpr const char* CONTRACT_SUM_SOURCE = "yfinance_contract_sum";
inline constexpr const char* CONTRACT_SCAN_VOLUME_METHOD =
    "summed_yfinance_single_contract_histories_for_volume_led_continuous";

// One day of a market's total volume. Keys in the order date, volume, source, method,
// contract_count, then the suspect-marking flags raw_volume and suspect when present.
struct TotalVolumeRow {
  std::string date;
  long long volume = 0;
  std::string source = CONTRACT_SUM_SOURCE;
  std::string method;
  std::optional<long long> contract_count;
  std::optional<long long> raw_volume;
  std::optional<bool> suspect;
};

core::json to_json(const TotalVolumeRow& row);
// Tolerant read: nullopt without a readable date or a numeric volume (a fraction is truncated);
// the date text is kept as stored.
std::optional<TotalVolumeRow> total_volume_row_from_json(const core::json& j);
core::json total_volume_series_to_json(const std::vector<TotalVolumeRow>& rows);
// The same rows as typed Rows, without a JSON value in between.
core::Rows total_volume_series_to_rows(const std::vector<TotalVolumeRow>& rows);
std::vector<TotalVolumeRow> total_volume_series_from_json(const core::json& arr);

// A traded bar of a contract inside (or before) its activity window, with the contract's
// identity. Keys in the order of the fields.
struct ContractLegRow {
  std::string date;
  double open = 0, high = 0, low = 0, close = 0;
  long long volume = 0;
  std::string source = "yfinance_liquid_contract";
  std::string yf_symbol;
  std::string contract_symbol;
  std::optional<int> chain_index;
  std::string contract_label;
  std::string delivery_month;
  std::optional<std::string> expiry;
  std::string roll_basis = "highest_volume";
  long long roll_basis_volume = 0;
};

core::json to_json(const ContractLegRow& leg);

// The close of a contract that settled a day without trading.
struct SettledLeg {
  std::string contract_symbol;
  int chain_index = 0;
  double close = 0;
};

// Day maps keyed by ISO date (so iteration is date order).
using CandidateLegsByDay = std::map<std::string, std::vector<ContractLegRow>>;  // scan order
using DeferredLegByDay = std::map<std::string, ContractLegRow>;
using SettledLegsByDay = std::map<std::string, std::map<int, SettledLeg>>;

namespace detail {
// A list of rows as a JSON array, and back with the rows that `read` accepts.
template <class Row>
core::json rows_to_json(const std::vector<Row>& rows) {
  core::json arr = core::json::array();
  for (const auto& r : rows) arr.push_back(to_json(r));
  return arr;
}
template <class Row, class Read>
std::vector<Row> rows_from_json(const core::json& arr, Read read) {
  std::vector<Row> out;
  if (!arr.is_array()) return out;
  for (const auto& j : arr)
    if (std::optional<Row> r = read(j)) out.push_back(std::move(*r));
  return out;
}
}  // namespace detail

// Day number of an expiry for ordering; 99999999 when missing or unreadable.
long long expiry_sort_value(const std::optional<std::string>& expiry);

}  // namespace orvanta::series
