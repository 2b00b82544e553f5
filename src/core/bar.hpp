// One daily bar of a price series. Series are vectors in ascending date order, one bar per
// session, settled sessions only.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/rows.hpp"

namespace orvanta::core {

struct DailyBar {
  std::string date;  // "YYYY-MM-DD"
  double open = 0, high = 0, low = 0, close = 0;  // rounded by round_price
  std::optional<long long> volume;                 // null when unknown
  std::optional<std::string> source;               // tag such as "yfinance_continuous_fallback"
  std::optional<bool> roll;                        // roll-session mark of seasonal histories
};

using Series = std::vector<DailyBar>;

// Keys in the order date, open, high, low, close, volume[, source][, roll].
json to_json(const DailyBar& bar);
// Tolerant read: nullopt when the date or any of the four prices is missing or not a number.
std::optional<DailyBar> bar_from_json(const json& j);
json series_to_json(const Series& s);
// The same rows as typed Rows, without a JSON value in between.
Rows series_to_rows(const Series& s);
Series series_from_json(const json& arr);  // unreadable rows are skipped

}  // namespace orvanta::core
