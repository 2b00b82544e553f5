// The services behind the launcher's JSON API. The HTTP layer validates requests and calls these;
// each member has an honest default (see default_services) so every route answers with its
// documented status and body before the real service is plugged in.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace orvanta::app {

using core::json;

// Why the page asks for Yahoo data: "interactive" or "preload" (bulk cannot be requested
// through the API).
inline constexpr const char* PRIORITY_INTERACTIVE = "interactive";
inline constexpr const char* PRIORITY_PRELOAD = "preload";

struct ApiServices {
  // GET /api/refresh-status
  std::function<json()> refresh_status;
  // POST /api/refresh (trigger "manual")
  std::function<json(const std::string& trigger)> start_refresh;
  // GET /api/version
  std::function<json()> version;
  // GET /api/settled-eod
  std::function<json()> settled_eod;
  // GET /api/risk-notice
  std::function<json()> risk_notice;
  // POST /api/risk-notice-ack; throws when the acknowledgement cannot be stored.
  std::function<json()> record_risk_notice_ack;
  // GET /api/contract-history; throws when the history cannot be fetched.
  std::function<json(const std::string& symbol, const std::string& period,
                     const std::string& priority)> contract_history;
  // GET /api/live-quote, list form: {"quotes": {symbol: quote view}}.
  std::function<json(const std::vector<std::string>& symbols, const std::string& priority)> live_quotes;
  // GET /api/live-quote, single form: {symbol, price, day, open, high, low, state}.
  std::function<json(const std::string& symbol)> live_quote;
  // Whole seconds of the live cooldown still to run, 0 when none runs.
  std::function<int()> live_cooldown_retry_after;
};

// Services that answer without the real backends: refresh unavailable, live quotes unknown
// (all fields null), contract history failing with a clear text, no cooldown. Members that the
// launcher owns itself (status, version, risk notice, settled session) are filled by it.
ApiServices default_services();

// The quote view of a symbol that has never been fetched: every field null.
json empty_quote_view();

}  // namespace orvanta::app
