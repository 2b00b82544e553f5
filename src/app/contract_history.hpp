// The single-contract history service: a contract's own settled daily history, fetched lazily
// from Yahoo on the first request and kept in ff_data/contract_history/ until the next refresh.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/bar.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"

namespace orvanta::app {

inline constexpr double CONTRACT_HISTORY_RETRY_SECONDS = 600;

// Fetches a symbol's daily bars for a period word with a priority; nullopt when the gateway
// declined. Throws when the request fails.
using HistoryFetcher = std::function<std::optional<core::Series>(
    const std::string& symbol, const std::string& period, const std::string& priority)>;

class ContractHistoryService {
 public:
  // `data_root` holds ff_data; the clock decides the settled cutoff and `fetched_at`.
  ContractHistoryService(std::filesystem::path data_root, HistoryFetcher fetcher,
                         core::Clock& clock = core::system_clock());

  // The history object (symbol, period, source, contract_type, history, settled_through,
  // fetched_at), from the cache when it is current. Throws when the Yahoo request fails.
  core::json get(const std::string& symbol, const std::string& period = "5y",
                 const std::string& priority = "interactive");

  std::filesystem::path cache_file(const std::string& symbol, const std::string& period) const;

 private:
  std::filesystem::path data_root_;
  HistoryFetcher fetcher_;
  core::Clock& clock_;
};

// Whether a cached object still serves the settled session `cutoff` at `now`.
bool contract_history_is_current(const core::json& cached, const std::string& cutoff, double now);

// The real fetcher: the gateway's chart call over its shared session, bars cleaned (rounded
// prices, whole volumes, leading placeholders cut, nothing after the settled cutoff).
HistoryFetcher gateway_history_fetcher(core::Clock& clock = core::system_clock());

}  // namespace orvanta::app
