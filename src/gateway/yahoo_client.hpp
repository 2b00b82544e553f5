// The generator's door to Yahoo Finance daily data, and the dead-symbol memo.
//
// YahooFinanceClient turns a symbol and a period word into DailyBar rows or a ContractQuote. Each
// worker thread has its own client (yf_client()), whose caches live as long as the thread, so one
// refresh never asks Yahoo twice for the same symbol. Every request goes through the process-wide
// gateway at priority "bulk".
//
// The dead-symbol memo is a small persisted map of expired single contracts that Yahoo answered
// with no data; a refresh skips such a symbol for REPROBE_DAYS, then probes it once more.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/bar.hpp"
#include "core/dates.hpp"
#include "core/json.hpp"
#include "gateway/gateway.hpp"
#include "gateway/yahoo_api.hpp"
#include "market/contracts.hpp"

namespace orvanta::gateway {

using core::Days;

// ---- quote record ----------------------------------------------------------------------------

// The settled quote of one contract as the contract board shows it. JSON keys in this order:
// last, change, change_pct, volume, open_interest, available, source.
struct ContractQuote {
  std::optional<double> last;
  std::optional<double> change;
  std::optional<double> change_pct;
  std::optional<long long> volume;
  std::optional<double> open_interest;  // always null from Yahoo (open interest is the CFTC's)
  bool available = false;
  std::optional<std::string> source;  // "yfinance"; later "previous_local_store"
  bool operator==(const ContractQuote&) const = default;
};
core::json to_json(const ContractQuote& q);

// The empty quote: every field null, available false. Copy it; never hand out a reference.
inline const ContractQuote BLANK{};

// ---- the client -------------------------------------------------------------------------------

// Fetches one symbol's daily chart for a period word and interval; may throw.
using ChartFetcher = std::function<BarTable(const std::string& symbol, const std::string& period,
                                            const std::string& interval)>;

struct YahooClientOptions {
  std::shared_ptr<YahooGateway> gateway;  // default: the process-wide gateway at each request
  ChartFetcher fetcher;                   // default: fetch_chart over the gateway's session
  const core::Clock* clock = nullptr;     // default: the system clock (local date, New York time)
  std::string source_label = "Yahoo Finance";  // label of the warning lines
};

class YahooFinanceClient {
 public:
  explicit YahooFinanceClient(YahooClientOptions options = {});

  // The daily chart of `symbol` for `period`: from the frame cache (exact key, or cut from a
  // wider cached answer), else fetched through the gateway at priority bulk and cached.
  // nullopt when the gateway declined (nothing cached). Fetch errors propagate.
  std::optional<BarTable> history(const std::string& symbol, const std::string& period,
                                  const std::string& interval = "1d");

  // The contract's settled quote; BLANK when unusable. Always a fresh copy.
  ContractQuote quote(const std::string& yf_symbol, bool quiet = false);

  // Settled daily bars in ascending order. A declined request or a rate limit raises
  // RateLimitedError; other errors raise when `raise_errors`, else give an empty list (with a
  // warning line unless `quiet`). An empty list with raise_errors means Yahoo had no rows.
  core::Series chart_history(const std::string& yf_continuous, const std::string& period = "5y",
                             bool quiet = false, bool raise_errors = false);

  std::size_t cached_tables() const { return frames_.size(); }

 private:
  std::shared_ptr<YahooGateway> gw() const;
  YahooClientOptions opt_;
  std::map<std::tuple<std::string, std::string, std::string>, BarTable> frames_;
  std::map<std::string, ContractQuote> quotes_;
};

// This thread's client, created on first use and kept for the thread's life.
YahooFinanceClient& yf_client();
// Destroys this thread's client (its caches); a worker calls it before it ends. A thread that
// never calls it keeps its client until the process ends.
void release_yf_client();

// Converts the rows whose four prices are present into DailyBars (prices rounded, volume
// truncated to an integer or null).
core::Series bars_from_table(const BarTable& table);

// ---- dead-symbol memo -----------------------------------------------------------------------

inline constexpr const char* DEAD_SYMBOLS_PATH = "ff_data/yf_dead_symbols.json";
inline constexpr int REPROBE_DAYS = 30;

// symbol → {"confirmed": "YYYY-MM-DD"}; malformed entries are kept as they are.
using DeadMemo = core::json;

namespace dead_symbols {
// Never fails: a missing, unreadable or malformed file, or a non-object, gives an empty memo.
DeadMemo load(const std::filesystem::path& path);
// Atomic write on one line with keys sorted; any file-system error is swallowed.
void save(const std::filesystem::path& path, const DeadMemo& memo);
// Confirmed less than REPROBE_DAYS days before `today` (or later than today).
bool is_dead(const DeadMemo& memo, const std::string& symbol, Days today);
// Records `today` for a contract whose expiry lies strictly before today; false otherwise.
bool record_empty(DeadMemo& memo, const std::string& symbol, const std::optional<std::string>& expiry,
                  Days today);
}  // namespace dead_symbols

// The process-wide memo (one mutex, held for single lookups and updates).
void load_dead_memo(const std::filesystem::path& path = DEAD_SYMBOLS_PATH);
void save_dead_memo(const std::filesystem::path& path = DEAD_SYMBOLS_PATH);
bool is_dead_symbol(const std::string& symbol, std::optional<Days> today = std::nullopt);
DeadMemo dead_memo_snapshot();
// True when the candidate has a symbol that the process-wide memo holds as dead.
bool skip_dead_contract(const std::string& yf_symbol, std::optional<Days> today = std::nullopt);
// After a successful single-contract request: rows → forget the symbol; none → record_empty.
void note_contract_result(const std::string& yf_symbol, const std::optional<std::string>& expiry,
                          bool has_rows, std::optional<Days> today = std::nullopt);
// The same for a contract record (its yf_symbol and expiry).
bool skip_dead_contract(const market::ContractMonth& contract, std::optional<Days> today = std::nullopt);
void note_contract_result(const market::ContractMonth& contract, const core::Series& rows,
                          std::optional<Days> today = std::nullopt);

}  // namespace orvanta::gateway
