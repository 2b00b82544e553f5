// The contract board (the first listed contracts of a market that Yahoo really prices, each
// with its settled quote) and the settled-contract resolution (which single contract each of
// the last settled bars of an exchange continuous chart was priced from).
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/bar.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"
#include "gateway/yahoo_api.hpp"
#include "gateway/yahoo_client.hpp"
#include "market/catalogue.hpp"
#include "market/contracts.hpp"

namespace orvanta::series {

// One board row: the contract's fields followed by its quote's fields.
struct ContractRow {
  market::ContractMonth contract;
  gateway::ContractQuote quote;
};

core::json to_json(const ContractRow& row);
core::json contract_rows_to_json(const std::vector<ContractRow>& rows);

// Quotes one contract (quietly); BLANK-like (available false) when Yahoo has no usable quote.
using QuoteFn = std::function<gateway::ContractQuote(const std::string& yf_symbol)>;

// The board from an ordered candidate list: priced candidates in order until `count`, then the
// unpriced ones (with BLANK quotes) in their order to fill up; one console line; sorted by
// (year, month).
// `no_answer`, when given, is asked after each unpriced quote: the short cause when that quote's
// requests got no answer at all ("no connection to Yahoo"), else empty. Such contracts are
// counted as not fetched, with their cause, rather than as missing or expired.
using NoAnswerFn = std::function<std::string()>;
std::vector<ContractRow> select_board(const std::vector<market::ContractMonth>& candidates,
                                      const QuoteFn& quote, int count, const NoAnswerFn& no_answer = {});

// The board of `cfg` from max(7, count) candidates quoted through the worker's client.
std::vector<ContractRow> select_yfinance_contracts(gateway::YahooFinanceClient& client,
                                                   const market::MarketConfig& cfg, int count = 6,
                                                   std::optional<core::Days> today = std::nullopt);

// ---- settled-contract resolution -------------------------------------------------------------

struct SettlementRow {
  std::string date;  // YYYY-MM-DD
  double close = 0;  // rounded by round_price
};

// One row per bar of the table whose close is present.
std::vector<SettlementRow> settlement_rows(const gateway::BarTable& table);

// Equal up to floating-point noise, never a tick apart.
bool same_settle(double a, double b);

// A contract's settlement rows, or nullopt when the read failed (a throw counts as failure).
using SettlementFetcher =
    std::function<std::optional<std::vector<SettlementRow>>(const std::string& yf_symbol)>;
// True when the dead-symbol memo marks the symbol dead today.
using DeadSymbolTest = std::function<bool(const std::string& yf_symbol)>;

// Symbols to try for `last_day`, in order: board rows by (expiry, symbol), then the calendar
// months at offsets 0, 1, 2, 3, -1 from last_day's month whose last trading day is not before
// last_day; dead symbols removed.
std::vector<std::string> settled_contract_candidates(const market::MarketConfig& cfg,
                                                     const std::vector<ContractRow>& board,
                                                     const std::string& last_day,
                                                     const DeadSymbolTest& is_dead = {});

// Date → Yahoo single-contract symbol for the last 5 bars of the continuous history whose
// close a contract's settlement matches. Empty for a continuous symbol not ending in "=F".
// `fetcher` (for offline use) defaults to "1mo" reads through the worker's client; `is_dead`
// defaults to the process-wide memo.
std::map<std::string, std::string> resolve_settled_contracts(
    const market::MarketConfig& cfg, const core::Series& history,
    const std::vector<ContractRow>& board, const SettlementFetcher& fetcher,
    const DeadSymbolTest& is_dead = {});
std::map<std::string, std::string> resolve_settled_contracts(
    gateway::YahooFinanceClient& client, const market::MarketConfig& cfg,
    const core::Series& history, const std::vector<ContractRow>& board,
    const SettlementFetcher& fetcher = {});

}  // namespace orvanta::series
