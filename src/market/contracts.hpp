// Contract months and symbols: the forward chain of a market's front-contract board and the
// wider universe of past and future contracts, computed from the catalogue, the calendar and
// today's date (passed in, so chains are reproducible). Nothing is fetched.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dates.hpp"
#include "core/json.hpp"
#include "market/catalogue.hpp"

namespace orvanta::market {

using core::Days;

// One contract of a chain; fields in their written order.
struct ContractMonth {
  std::string yf_symbol;          // "GCQ26.CMX"
  std::string contract_symbol;    // "GCQ26"
  std::optional<int> chain_index;  // only in the total-volume universe
  std::string label;              // "Aug 2026"
  std::string month_code;         // "Q"
  int year = 0;
  int month = 0;
  std::string delivery_month;          // "2026-08"
  std::string delivery_month_label;    // same as label
  std::string contract_type = "single_expiry_month";
  std::optional<std::string> expiry_month;  // "YYYY-MM" of the last trading day
  std::optional<std::string> expiry;        // ISO last trading day
};

// Keys in field order; chain_index only when set; expiry_month/expiry null when unknown.
core::json to_json(const ContractMonth& c);
core::json contract_months_to_json(const std::vector<ContractMonth>& chain);

// The machine's local calendar date now.
Days today_local();

// Up to `count` (year, month) pairs of listed months in order, from the first day of `start`'s
// month on; gives up after examining 60 months.
std::vector<std::pair<int, int>> next_contract_months(std::span<const int> listed, int count,
                                                      Days start);
std::vector<std::pair<int, int>> next_contract_months(std::span<const int> listed,
                                                      int count = 6);

// Root + month letter + two-digit year + "." + exchange suffix ("GCQ26.CMX").
std::string build_yf_symbol(std::string_view root, std::string_view exchange, int year,
                            int month);
// Root + month letter + two-digit year ("GCQ26").
std::string build_contract_symbol(std::string_view root, int year, int month);

// The ContractMonth of (year, month) for `cfg` (expiry from the spec of cfg.key, if any).
ContractMonth make_contract_month(const MarketConfig& cfg, int year, int month,
                                  std::optional<int> chain_index = std::nullopt);

// Up to `count` not-yet-expired contracts of the forward chain (a contract expiring on
// `today` is kept). `today` defaults to the local date.
std::vector<ContractMonth> build_contract_list(const MarketConfig& cfg, int count = 6,
                                               std::optional<Days> today = std::nullopt);
std::vector<ContractMonth> build_contract_candidates(const MarketConfig& cfg,
                                                     int count = YF_CONTRACT_LOOKAHEAD,
                                                     std::optional<Days> today = std::nullopt);
// Every listed contract month from the first day of the month `lookback_months` before today
// up to today plus `forward_months` (day clamped), oldest first, at most `max_contracts`, each
// with its chain_index. Expired contracts stay. Empty without root, exchange or months.
std::vector<ContractMonth> build_total_volume_contract_candidates(
    const MarketConfig& cfg, int lookback_months = YF_TOTAL_VOLUME_LOOKBACK_MONTHS,
    int forward_months = YF_TOTAL_VOLUME_FORWARD_MONTHS,
    int max_contracts = YF_TOTAL_VOLUME_MAX_CONTRACTS, std::optional<Days> today = std::nullopt);

// Calendar-month arithmetic: `d` moved by `months` (signed), day clamped to the month's length.
Days add_months(Days d, int months);

}  // namespace orvanta::market
