// GET /api/continuous: a market's back-adjusted continuous contract built from the archive's
// single-contract bars (table contract_bars), continued before them on its `=F` history (table
// ohlcv_bars), with the roll table.
//
//   /api/continuous?market=KEY&rule=calendar|volume&adjust=ratio|difference|none&depth=1|2
//
// Defaults: rule calendar, adjust ratio, depth 1. Any other value, an unknown market or a
// missing one answers 400; nothing from the query reaches SQL except the validated market key,
// and that only as a bound parameter. Every answer opens its own read-only SQLite connection and
// reads inside one read transaction, so a refresh writing the archive at the same time is neither
// blocked nor seen half-done; nothing is shared between requests. No archive file, or no rows for
// the market yet: 200 with empty bars. An archive that cannot be read: 500 with the reason.
#pragma once
#include <filesystem>
#include <string_view>

#include "core/json.hpp"
#include "series/continuous_contract.hpp"

namespace orvanta::app {

class QueryParams;

struct ContinuousAnswer {
  int status = 200;
  core::json body;
};

bool is_continuous_path(std::string_view path);

ContinuousAnswer continuous_answer(const QueryParams& query, const std::filesystem::path& db,
                                   int busy_timeout_ms = 5000);

// The builder's input for `key` from an open archive connection's rows, exposed for the
// benchmark and tests: the listed chain over the span held (calendar expiries, first notice days,
// the archived bars by symbol), the `=F` history and its scheduled rolls (the seasonal roll
// marking's offset from each expiry, or the first session after it when no offset stands out).
struct ContinuousRows {
  struct ContractRow {
    std::string symbol;
    std::optional<std::string> expiry;
    series::PriceBar bar;
  };
  std::vector<ContractRow> contract_bars;  // any order
  std::vector<series::PriceBar> continuous;  // ascending
};
series::ContinuousInput continuous_input(std::string_view key, const ContinuousRows& rows);

}  // namespace orvanta::app
