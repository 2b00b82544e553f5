// The launcher's live quote service: the fetch function behind the live quote cache, the answer
// builders of GET /api/live-quote, and the factory of the launcher's browser-like session.
// Live values are display-only: they include the still-forming bar and are never stored.
//
// Single contracts go out in one batch quote request; continuous "=F" symbols always take the
// per-symbol chart path, because Yahoo's quote endpoint prices them from another contract than
// their own chart series and the live candle must continue the chart the page draws.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "gateway/gateway.hpp"
#include "gateway/live_cache.hpp"
#include "gateway/yahoo_api.hpp"

namespace orvanta::gateway {

// The live row of a chart answer: its last bar (the forming one included) with day, price and
// open/high/low rounded, open cleared when outside the bar's own range; state null. None when
// the table is empty or the last bar has no close.
std::optional<QuoteRow> live_row_from_table(const BarTable& table);

// The "5d" daily chart of `symbol` through `session` (the default client when null), as a live
// row; none when there is no usable bar. Throws as fetch_chart does.
std::optional<QuoteRow> live_quote_row(const std::string& symbol, core::HttpClient* session);

using LiveRowFetch = std::function<std::optional<QuoteRow>(const std::string& symbol,
                                                           core::HttpClient* session)>;

// The fetch function of the live cache. Throws RateLimitedError "Yahoo rate limit (batch quote)"
// when the batch was rate limited or left the gateway cooling down, and passes on a rate limit
// of any chart request (dropping what was gathered). Other per-symbol failures skip the symbol.
std::map<std::string, QuoteRow> live_fetch_many(YahooGateway& gw, const std::vector<std::string>& symbols,
                                                std::string_view priority = PRIORITY_INTERACTIVE,
                                                const LiveRowFetch& row_fetch = live_quote_row);
// The same through the process-wide gateway.
std::map<std::string, QuoteRow> live_fetch_many(const std::vector<std::string>& symbols,
                                                std::string_view priority = PRIORITY_INTERACTIVE);

// The launcher's shared session: browser-like with LIVE_FETCH_TIMEOUT_SECONDS, without the
// timeout when it cannot be built with one, nullptr when it cannot be built at all.
std::shared_ptr<core::HttpClient> build_live_session();

// Answer builders of /api/live-quote.
// {"symbol", "price", "day", "open", "high", "low", "state"} through the cache's get.
core::json live_quote_payload(LiveQuoteCache& cache, const std::string& symbol);
// {"quotes": {symbol: {"day", "price", "open", "high", "low", "state"}}} through get_many.
core::json live_quotes_payload(LiveQuoteCache& cache, const std::vector<std::string>& symbols,
                               std::string_view priority = PRIORITY_INTERACTIVE);
// Whole seconds of the cache's cooldown still to run, 0 when none runs.
int live_cooldown_retry_after(LiveQuoteCache& cache);

// The launcher's one cache: installed at start, or created on first use over live_fetch_many
// with the process-wide gateway.
std::shared_ptr<LiveQuoteCache> live_cache();
void install_live_cache(std::shared_ptr<LiveQuoteCache> cache);

// The builders over the launcher's cache.
core::json live_quote_payload(const std::string& symbol);
core::json live_quotes_payload(const std::vector<std::string>& symbols,
                               std::string_view priority = PRIORITY_INTERACTIVE);
int live_cooldown_retry_after();

}  // namespace orvanta::gateway
